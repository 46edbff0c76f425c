/*
 * Decides whether an endpoint stays on this host and loads CURVE keys from disk. parseEndpoint
 * splits the endpoint text and sets the loopback flag; timeEndpointFor builds the neighbouring
 * address from that result, so it needs an info that parsed successfully. Both key loaders go
 * through readKeyLine, which checks the length of the text, and decodeKey, which checks the Z85
 * itself. Nothing is cached, so a changed key file or folder mode counts from the next call on.
 */
#include "net/StreamSecurity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zmq.h>

namespace ServerModel {
namespace {
namespace fs = std::filesystem;
// Z85 writes 4 bytes as 5 characters, so the 32 bytes of a CurveKey take 32 / 4 * 5 = 40.
constexpr std::size_t Z85_KEY_CHARS = 40;
constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted form
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

// Judges the folder, not the socket, which need not exist yet. Mode 0700 passes; 0750 fails
// because 0750 & 077 leaves 050. A folder that cannot be examined counts as not owner-only.
bool ownerOnlyFolderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    struct stat st {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The first line of a small key file, blanks trimmed.
std::optional<std::string> readKeyLine(const fs::path& file, std::string& problem) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        problem = fmt::format("missing file {}", file.string());
        return std::nullopt;
    }
    // With an error code, file_size reports failure as the largest possible value, so a file whose
    // size cannot be read is refused here too.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > MAX_KEY_FILE_BYTES) {
        problem = fmt::format("{} is not a key file", file.string());
        return std::nullopt;
    }
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        problem = fmt::format("cannot read {}", file.string());
        return std::nullopt;
    }
    // Trimming "\r" lets files with Windows line ends through. A blank line becomes the empty
    // string and fails the length check below.
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    if (line.size() != Z85_KEY_CHARS) {
        problem = fmt::format("{} holds no key (one line of {} Z85 characters)", file.string(),
                              Z85_KEY_CHARS);
        return std::nullopt;
    }
    return line;
}

std::optional<CurveKey> decodeKey(const std::string& z85) {
    CurveKey key{};
    // The length must be tested first: zmq_z85_decode writes 4 bytes for every 5 characters it is
    // given, so longer text would run past the 32 bytes of key.
    if (z85.size() != Z85_KEY_CHARS || zmq_z85_decode(key.data(), z85.c_str()) == nullptr)
        return std::nullopt;
    return key;
}
}  // namespace

std::optional<EndpointInfo> parseEndpoint(const std::string& endpoint, std::string& problem) {
    const auto sep = endpoint.find("://");
    if (sep == std::string::npos) {
        problem = fmt::format("'{}' is not an endpoint (tcp://HOST:PORT or ipc://PATH)", endpoint);
        return std::nullopt;
    }
    EndpointInfo info;
    info.transport = endpoint.substr(0, sep);
    const std::string rest = endpoint.substr(sep + 3);
    if (info.transport == "ipc") {
        if (rest.empty()) {
            problem = "ipc:// needs a path";
            return std::nullopt;
        }
        info.host = rest;
        info.loopback = ownerOnlyFolderOf(rest);
        return info;
    }
    if (info.transport == "inproc") {
        info.host = rest;
        info.loopback = true;
        return info;
    }
    if (info.transport != "tcp") {
        problem = fmt::format("'{}': the publisher takes tcp:// or ipc:// endpoints", endpoint);
        return std::nullopt;
    }
    // The last colon separates the port, so "[::1]:5555" splits into "[::1]" and "5555". The host
    // keeps its brackets, which timeEndpointFor needs to write a valid address again.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        problem = fmt::format("'{}' needs a host and a port (tcp://HOST:PORT)", endpoint);
        return std::nullopt;
    }
    info.host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "5555x" leaves end at 'x' and is
    // refused, as is the wildcard "*". A number too large for long saturates and fails the range
    // test.
    if (port.empty() || *end != '\0' || p < 1 || p > 65534) {
        problem = fmt::format(
            "'{}': the port must be 1 to 65534 (the next one is the time service's)", endpoint);
        return std::nullopt;
    }
    info.port = static_cast<int>(p);
    info.loopback = isLoopbackHost(info.host);
    return info;
}

// The ipc form stays in the same folder, so the owner-only judgement made for the main socket
// holds for this one as well.
std::string timeEndpointFor(const EndpointInfo& info) {
    if (info.transport == "tcp") return fmt::format("tcp://{}:{}", info.host, info.port + 1);
    return fmt::format("{}://{}.time", info.transport, info.host);
}

std::string defaultKeysFolder() {
    std::string base;
    // A variable that is set but empty counts as unset here and for XDG_CONFIG_HOME.
    if (const char* d = std::getenv("KEST_CERT_DIR"); d && *d) {
        base = d;
    } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
        base = std::string(x) + "/kest/certs";
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : ".") + "/.config/kest/certs";
    }
    return (fs::path(base) / "stream").string();
}

// Tells only that the file exists; loadServerKeys may still refuse it for its mode or content.
bool hasServerSecret(const std::string& folder) {
    std::error_code ec;
    return fs::exists(fs::path(folder) / "server.secret", ec);
}

std::optional<ServerKeys> loadServerKeys(const std::string& folder, std::string& problem) {
    const fs::path file = fs::path(folder) / "server.secret";
    struct stat st {};
    // A failed stat falls through on purpose: readKeyLine then reports the missing file.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        problem = fmt::format("{} may be read by others than its owner: chmod 600 {}",
                              file.string(), file.string());
        return std::nullopt;
    }
    const auto secret = readKeyLine(file, problem);
    if (!secret) return std::nullopt;
    char publicKey[Z85_KEY_CHARS + 1] = {};
    // The public half is computed from the secret, so server.public is not read and cannot
    // disagree with it.
    if (!decodeKey(*secret) || zmq_curve_public(publicKey, secret->c_str()) != 0) {
        problem = fmt::format("{} holds no valid CURVE secret key", file.string());
        return std::nullopt;
    }
    return ServerKeys{publicKey, *secret};
}

std::vector<CurveKey> loadAllowedClients(const std::string& folder, std::string* skipped) {
    std::vector<CurveKey> keys;
    const fs::path dir = fs::path(folder) / "allowed";
    std::error_code ec;
    // No folder means an empty list, not an error.
    if (!fs::is_directory(dir, ec)) return keys;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".public") files.push_back(entry.path());
    // Directory order is unspecified; sorting gives the same key order and the same `skipped` text
    // on every run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::string problem;
        const auto line = readKeyLine(f, problem);
        const auto key = line ? decodeKey(*line) : std::nullopt;
        if (key) {
            keys.push_back(*key);
        } else if (skipped) {
            *skipped += (skipped->empty() ? "" : "; ") + (problem.empty() ? f.string() : problem);
        }
    }
    return keys;
}

std::string keyFingerprint(const std::string& publicZ85) {
    const auto key = decodeKey(publicZ85);
    if (!key) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key->data(), key->size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "";
    std::string hex;
    // Two digits per byte keep leading zeros (10 becomes "0a"), so the length stays fixed.
    for (unsigned i = 0; i < 8 && i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace ServerModel

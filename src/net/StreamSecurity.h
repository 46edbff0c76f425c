#pragma once
// What the stream publisher needs to decide and load before it binds: whether
// an endpoint stays on this host (loopback, or an ipc:// socket in an
// owner-only folder), the time service's endpoint beside it, and the CURVE
// keys: the server's key pair and the public keys of the clients it lets in.
//
// Key files (docs/network-stream.md, "Keys"): one line each, the key in
// ZeroMQ's Z85 text (40 characters). In the keys folder: server.secret (mode
// 0600: refused when group or others may read it), server.public, and the
// allowed clients' public keys as allowed/NAME.public. Failures say which file
// is missing or wrong.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ServerModel {

struct EndpointInfo {
    std::string transport;  // "tcp", "ipc", "inproc"
    std::string host;       // tcp: the address or name; ipc: the path
    int port = 0;           // tcp only
    bool loopback = false;  // stays on this host without CURVE
};

// nullopt, with the reason in `problem`, for an endpoint the publisher does
// not take (tcp needs host:port with a port from 1 to 65534: the next port is
// the time service's).
std::optional<EndpointInfo> parseEndpoint(const std::string& endpoint, std::string& problem);
// The time service's endpoint: tcp port + 1, or the ipc path + ".time".
std::string timeEndpointFor(const EndpointInfo& info);

using CurveKey = std::array<std::uint8_t, 32>;

struct ServerKeys {
    std::string publicZ85;
    std::string secretZ85;
};

// ${KEST_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/kest/certs}/stream
std::string defaultKeysFolder();
// The server's key pair from folder/server.secret; nullopt with the reason
// (naming the file) when it is missing, unreadable, readable by others or not
// a key.
std::optional<ServerKeys> loadServerKeys(const std::string& folder, std::string& problem);
bool hasServerSecret(const std::string& folder);
// The allowed clients' keys (folder/allowed/*.public; unreadable or malformed
// files are skipped and named in `skipped`).
std::vector<CurveKey> loadAllowedClients(const std::string& folder, std::string* skipped = nullptr);
// The first 8 bytes of the SHA-256 of the 32-byte key, in hex (16 characters).
std::string keyFingerprint(const std::string& publicZ85);

}  // namespace ServerModel

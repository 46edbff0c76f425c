/*
 * Builds JSON objects as text and appends them, one per line, to a file. A JsonLine gathers its
 * fields in one string; EventSidecar::write() takes the closed object, adds the newline and sends
 * it to the descriptor that create() opened. An open error is returned by create(), while a write
 * error stays in problem_ and blocks further writes until the next create(). With no file open,
 * write() drops the line without setting problem_.
 */
#include "record/EventSidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/Text.h"

namespace ServerModel {

std::string JsonLine::quoted(std::string_view text) { return KestLib::jsonQuoted(text); }

void JsonLine::key(std::string_view k) {
    // text_ starts as "{", so anything longer already holds a field and needs a comma.
    if (text_.size() > 1) text_ += ',';
    text_ += quoted(k);
    text_ += ':';
}

JsonLine& JsonLine::add(std::string_view k, std::string_view text) {
    key(k);
    text_ += quoted(text);
    return *this;
}
JsonLine& JsonLine::add(std::string_view k, std::int64_t number) {
    key(k);
    text_ += std::to_string(number);
    return *this;
}
JsonLine& JsonLine::add(std::string_view k, std::uint64_t number) {
    key(k);
    text_ += std::to_string(number);
    return *this;
}
JsonLine& JsonLine::add(std::string_view k, double number) {
    key(k);
    // JSON has no NaN or infinity; null keeps the line parsable.
    text_ += std::isfinite(number) ? fmt::format("{}", number) : std::string("null");
    return *this;
}
JsonLine& JsonLine::add(std::string_view k, bool value) {
    key(k);
    text_ += value ? "true" : "false";
    return *this;
}
JsonLine& JsonLine::raw(std::string_view k, std::string_view json) {
    key(k);
    text_ += json;
    return *this;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One or two bytes remain. Missing bits count as zero and '=' fills the group to four
    // characters: the single byte 77 gives indexes 19 and 16, hence "TQ==".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += two ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

EventSidecar::~EventSidecar() {
    close();
}

std::string EventSidecar::create(const std::string& path, bool overwrite) {
    // Releases any earlier descriptor, which the open below would otherwise leak.
    close();
    path_ = path;
    problem_.clear();
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    fd_ = ::open(path.c_str(), flags, 0600);
    if (fd_ < 0) return path + ": " + std::strerror(errno);
    ::fchmod(fd_, 0600);  // an overwritten file keeps no wider mode
    return "";
}

void EventSidecar::write(const JsonLine& line) {
    if (fd_ < 0 || !problem_.empty()) return;
    const std::string text = line.str() + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk.
            problem_ = path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void EventSidecar::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated close(), such as the destructor's, harmless: the old number may by then
    // belong to another file.
    fd_ = -1;
}

}  // namespace ServerModel

#pragma once
// The host side of a link to the emulator, for tests: a TCP listener on
// 127.0.0.1 (port 0) or a connection to a virtual USB bridge socket, a sender
// of command transactions on the wire codec, and a receiver that cuts the
// emulator's bytes into transactions by the host's rules (garbage skipped and
// counted). Blocking calls with time-outs; no threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/wire/Wire.h"

namespace kesttest {

using Bytes = std::vector<std::uint8_t>;

struct PeerMessage {
    bool stream = false;
    KestLib::Wire::MessageHeader header;  // response messages
    std::uint32_t tic = 0;                // stream messages: tic of the first sample set
    Bytes payload;                        // response payload, or the stream message's sample bytes

    std::uint32_t errorCode() const {
        return payload.size() >= 4 ? KestLib::Wire::readU32(payload.data()) : 0;
    }
    std::int16_t sample(std::size_t i) const {
        return KestLib::Wire::readI16(payload.data() + 2 * i);
    }
};

struct PeerTransaction {
    KestLib::Wire::TransactionHeader header;
    std::optional<std::array<std::uint8_t, 16>> status;
    std::vector<PeerMessage> messages;
    Bytes raw;
};

// Parses one whole transaction (header at offset 0); none when malformed.
inline std::optional<PeerTransaction> parsePeerTransaction(std::span<const std::uint8_t> b) {
    using namespace KestLib::Wire;
    if (b.size() < TRANSACTION_HEADER_SIZE) return std::nullopt;
    PeerTransaction t;
    t.header = TransactionHeader::read(b.data());
    if (!isValidReceivedHeader(t.header) || b.size() != t.header.totalSize()) return std::nullopt;
    t.raw.assign(b.begin(), b.end());
    std::size_t off = TRANSACTION_HEADER_SIZE;
    if (t.header.hasStatusBlock()) {
        if (b.size() < off + STATUS_STRUCTURE_SIZE) return std::nullopt;
        std::array<std::uint8_t, 16> s{};
        std::memcpy(s.data(), b.data() + off, 16);
        t.status = s;
        off += STATUS_STRUCTURE_SIZE;
    }
    for (unsigned i = 0; i < t.header.numberOfMessages; ++i) {
        if (off + 8 > b.size()) return std::nullopt;
        PeerMessage m;
        if (readU16(b.data() + off) == STREAM_RESPONSE) {
            const std::size_t len = readU16(b.data() + off + 2);
            if (len < 4 || off + 4 + len > b.size()) return std::nullopt;
            m.stream = true;
            m.tic = readU32(b.data() + off + 4);
            m.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(off + 8),
                             b.begin() + static_cast<std::ptrdiff_t>(off + 4 + len));
            off += 4 + len;
        } else {
            m.header = MessageHeader::read(b.data() + off);
            if (off + m.header.totalSize() > b.size()) return std::nullopt;
            m.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(off + 8),
                             b.begin() + static_cast<std::ptrdiff_t>(off + m.header.totalSize()));
            off += m.header.totalSize();
        }
        t.messages.push_back(std::move(m));
    }
    if (off != b.size()) return std::nullopt;
    return t;
}

struct PeerCommand {
    std::uint16_t mainId = 0;
    std::uint16_t subId = 0;
    Bytes payload;
};

// A command transaction image.
inline Bytes buildCommandTransaction(std::uint16_t seq, const std::vector<PeerCommand>& commands,
                                     std::uint16_t& messageSeq) {
    using namespace KestLib::Wire;
    std::size_t len = 0;
    for (const auto& c : commands) len += 8 + c.payload.size();
    Bytes out(8 + len);
    TransactionHeader{TRANSACTION_ID, static_cast<std::uint16_t>(commands.size()), seq,
                      static_cast<std::uint16_t>(len)}
        .write(out.data());
    std::size_t off = 8;
    for (const auto& c : commands) {
        MessageHeader{c.mainId, c.subId, messageSeq++, static_cast<std::uint16_t>(c.payload.size())}
            .write(out.data() + off);
        if (!c.payload.empty())
            std::memcpy(out.data() + off + 8, c.payload.data(), c.payload.size());
        off += 8 + c.payload.size();
    }
    return out;
}

class SimPeer {
  public:
    static constexpr std::uint16_t kPendedSeq = 0xFFFC;
    static constexpr std::uint16_t kStreamSeq = 0xFFFA;

    explicit SimPeer(int fd) : fd_(fd) {}
    ~SimPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SimPeer(const SimPeer&) = delete;
    SimPeer& operator=(const SimPeer&) = delete;

    // Connects to a virtual USB bridge socket; retried up to timeoutMs.
    static int connectUnix(const std::string& path, int timeoutMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
            ::close(fd);
            if (std::chrono::steady_clock::now() >= until)
                throw std::runtime_error("cannot connect to " + path);
            ::poll(nullptr, 0, 10);
        }
    }

    void sendRaw(std::span<const std::uint8_t> bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    // True when the socket takes more bytes within timeoutMs (its buffers are not full).
    bool writable(int timeoutMs) {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLOUT) != 0;
    }
    // Sends the commands as one transaction; returns its header sequence number.
    std::uint16_t send(const std::vector<PeerCommand>& commands) {
        const std::uint16_t seq = nextTransactionSeq_++;
        if (nextTransactionSeq_ >= 0xFFF9) nextTransactionSeq_ = 1;
        sendRaw(buildCommandTransaction(seq, commands, nextMessageSeq_));
        return seq;
    }
    std::uint16_t nextMessageSeq() const { return nextMessageSeq_; }

    // The next transaction of any kind; none on time-out or when the link ended.
    std::optional<PeerTransaction> next(int timeoutMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            if (auto t = split()) return t;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
        }
    }
    // The response transaction with this header sequence number; pended reports
    // and stream transactions met on the way are kept (pended(), streamed()).
    std::optional<PeerTransaction> response(std::uint16_t seq, int timeoutMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            auto t = next(static_cast<int>(std::max<long>(0, left.count())));
            if (!t) return std::nullopt;
            if (t->header.sequenceNum == seq) return t;
            keep(std::move(*t));
        }
    }
    // One command; its response message (none on time-out).
    std::optional<PeerMessage> request(std::uint16_t mainId, std::uint16_t subId,
                                       Bytes payload = {}, int timeoutMs = 5000) {
        const auto t = response(send({{mainId, subId, std::move(payload)}}), timeoutMs);
        if (!t || t->messages.empty()) return std::nullopt;
        lastStatus_ = t->status ? t->status : lastStatus_;
        return t->messages.front();
    }
    // The next pended report (0xFFFC), from those kept or those still coming.
    std::optional<PeerTransaction> nextPended(int timeoutMs = 5000) {
        return nextKept(pended_, kPendedSeq, timeoutMs);
    }
    std::optional<PeerTransaction> nextStream(int timeoutMs = 5000) {
        return nextKept(streams_, kStreamSeq, timeoutMs);
    }

    // True when the emulator closed or reset the link within timeoutMs; the
    // errno of a reset (ECONNRESET) or 0 for an orderly close is kept.
    bool waitClosed(int timeoutMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            fill(static_cast<int>(left.count()));
        }
        return true;
    }
    int closeErrno() const { return closeErrno_; }
    std::uint64_t skippedBytes() const { return skipped_; }
    std::uint64_t reads() const { return reads_; }
    const std::optional<std::array<std::uint8_t, 16>>& lastStatus() const { return lastStatus_; }

  private:
    void keep(PeerTransaction t) {
        if (t.header.sequenceNum == kPendedSeq)
            pended_.push_back(std::move(t));
        else if (t.header.sequenceNum == kStreamSeq)
            streams_.push_back(std::move(t));
    }
    // The oldest of `kept` (those of `seq` met before), else the next of `seq` to come.
    std::optional<PeerTransaction> nextKept(std::deque<PeerTransaction>& kept, std::uint16_t seq,
                                            int timeoutMs) {
        if (kept.empty()) return response(seq, timeoutMs);
        auto t = std::move(kept.front());
        kept.pop_front();
        return t;
    }
    bool fill(int timeoutMs) {
        if (closed_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        std::uint8_t buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            closeErrno_ = n < 0 ? errno : 0;
            return false;
        }
        ++reads_;
        buffer_.insert(buffer_.end(), buf, buf + n);
        return true;
    }
    std::optional<PeerTransaction> split() {
        using namespace KestLib::Wire;
        while (buffer_.size() >= TRANSACTION_HEADER_SIZE) {
            const auto h = TransactionHeader::read(buffer_.data());
            if (!isValidReceivedHeader(h)) {
                buffer_.erase(buffer_.begin());
                ++skipped_;
                continue;
            }
            if (buffer_.size() < h.totalSize()) return std::nullopt;
            auto t = parsePeerTransaction(std::span(buffer_.data(), h.totalSize()));
            buffer_.erase(buffer_.begin(),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(h.totalSize()));
            if (t) return t;
            skipped_ += h.totalSize();
        }
        return std::nullopt;
    }

    int fd_;
    std::uint16_t nextTransactionSeq_ = 2;
    std::uint16_t nextMessageSeq_ = 0;
    Bytes buffer_;
    std::deque<PeerTransaction> pended_, streams_;
    std::optional<std::array<std::uint8_t, 16>> lastStatus_;
    std::uint64_t skipped_ = 0, reads_ = 0;
    bool closed_ = false;
    int closeErrno_ = 0;
};

// A TCP server socket on 127.0.0.1 with a system-chosen port, as the library's
// WiFi server is; accept() hands over the emulator's connection.
class PeerListener {
  public:
    PeerListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~PeerListener() { ::close(fd_); }
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The next connection, or -1 after timeoutMs.
    int accept(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kesttest

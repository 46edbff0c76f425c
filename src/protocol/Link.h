#pragma once
// The seams between the protocol and the links (USB bridge, TCP connection).
//
// Link: one live connection to the ENS. write() hands all bytes to the driver
// or socket, or fails; it never blocks longer than the bound it is given.
// Several threads may write at once: a link lets one writer at a time through,
// so bytes of two transactions never interleave. A write that cannot finish
// within its bound leaves the byte stream out of step with the device: it fails
// and the link closes itself (the owner of its receive side then reports the
// loss). A write that finds the link closed, lost, or stuck behind another
// write that cannot finish, writes nothing and fails at once with `noLink`.
//
// LinkProvider: the session manager's current connection, read by the command
// manager at every write.
//
// ProtocolPort: what a link's receive path and the session manager need from the
// protocol: the receive thread hands every complete transaction to
// processTransaction (on that thread, in arrival order) and tells endOfRead
// after the transactions of each read, a link coming up starts
// the transaction manager thread, a link that is lost is reported once, and a
// session stop clears the stimulation-in-progress flag.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace ServerModel {

struct LinkWriteResult {
    bool ok = false;          // every byte was written
    std::size_t written = 0;  // bytes handed to the driver or socket
    std::string status;       // "FT_OK", "FT_IO_ERROR", a socket error text, ...
    // Nothing was written because the link is closed, lost, or stuck behind a
    // write that cannot finish.
    bool noLink = false;
};

// Counters of the connection record, updated by stream processing.
struct ConnectionStats {
    std::atomic<std::int64_t> totalmsgs{0};
    std::atomic<std::int64_t> totalbytes{0};
    std::atomic<std::int64_t> starttime{0};  // 100-ns ticks, 0 until the first stream message
};

class Link {
  public:
    // The longest a write may take when its caller waits longer (or not at all).
    static constexpr std::chrono::milliseconds DEFAULT_WRITE_BOUND{2000};

    Link();
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    virtual bool isUsb() const = 0;
    virtual bool isConnected() const = 0;
    // Writes all of `bytes` within `bound`, on the caller's thread (contract above).
    virtual LinkWriteResult write(std::span<const std::uint8_t> bytes,
                                  std::chrono::milliseconds bound) = 0;
    LinkWriteResult write(std::span<const std::uint8_t> bytes) {
        return write(bytes, DEFAULT_WRITE_BOUND);
    }

    ConnectionStats& stats() { return stats_; }
    // Unique for the life of the process (waiters remember the link they wrote to).
    std::uint64_t id() const { return id_; }

    // Marks the loss of the link as reported; true only for the first call.
    bool markLossReported(const std::string& reason);
    bool lossReported() const { return lossReported_.load(); }
    std::string lossReason() const;

  private:
    ConnectionStats stats_;
    const std::uint64_t id_;
    std::atomic<bool> lossReported_{false};
    mutable std::mutex reasonMutex_;
    std::string lossReason_;
};

class LinkProvider {
  public:
    virtual ~LinkProvider() = default;
    // The current connection, or nullptr when there is none.
    virtual std::shared_ptr<Link> currentLink() = 0;
};

class ProtocolPort {
  public:
    virtual ~ProtocolPort() = default;
    // Processes the transaction whose validated header starts at `offset`;
    // `received` holds exactly the valid bytes of the read and the whole
    // transaction lies within it. Returns its full size, 8 + transactionLen.
    virtual std::size_t processTransaction(std::span<const std::uint8_t> received,
                                           std::size_t offset) = 0;
    // The transactions of one read of the link were processed (receive
    // thread): what was gathered from them may go on (the sets of a read
    // make one batch of the sample fan-out).
    virtual void endOfRead() {}
    virtual void startTransactionManager() = 0;
    virtual void setStimInProgress(bool inProgress) = 0;
    // `link` has gone (the peer closed or reset it, the driver failed, a write
    // could not finish): called once per link, on the thread that noticed it,
    // after the link stopped being the current connection.
    virtual void linkLost(const Link& /*link*/, const std::string& /*reason*/) {}
};

}  // namespace ServerModel

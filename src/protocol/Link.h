#pragma once
// The seams between the protocol and the links (USB bridge, TCP connection).
//
// Link: one live connection to the ENS. write() blocks until all bytes are
// handed to the driver or socket; the command manager calls it from several
// threads and serialises the calls per link, so bytes of two transactions never
// interleave. A link that is not connected writes nothing.
//
// LinkProvider: the session manager's current connection, read by the command
// manager at every write.
//
// ProtocolPort: what a link's receive path and the session manager need from the
// protocol: the receive thread hands every complete transaction to
// processTransaction (on that thread, in arrival order), a link coming up starts
// the transaction manager thread, and a session stop clears the
// stimulation-in-progress flag.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ServerModel {

struct LinkWriteResult {
    bool ok = false;          // every byte was written
    std::size_t written = 0;  // bytes handed to the driver or socket
    std::string status;       // "FT_OK", "FT_IO_ERROR", a socket error text, ...
};

// Counters of the connection record, updated by stream processing.
struct ConnectionStats {
    std::atomic<std::int64_t> totalmsgs{0};
    std::atomic<std::int64_t> totalbytes{0};
    std::atomic<std::int64_t> starttime{0};  // 100-ns ticks, 0 until the first stream message
};

class Link {
  public:
    virtual ~Link() = default;
    virtual bool isUsb() const = 0;
    virtual bool isConnected() const = 0;
    virtual LinkWriteResult write(std::span<const std::uint8_t> bytes) = 0;
    ConnectionStats& stats() { return stats_; }

  private:
    ConnectionStats stats_;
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
    virtual void startTransactionManager() = 0;
    virtual void setStimInProgress(bool inProgress) = 0;
};

}  // namespace ServerModel

#pragma once
// StreamMessageProcessor: the seam to sense stream processing.
//
// Contract: called on the receive thread for every stream message (id 0x2AFF)
// inside a received transaction, in arrival order. `received` holds the valid
// bytes of the read; the whole message, L + 4 bytes from `offset`, lies within
// it (the caller has checked). Returns the bytes the message occupies, L + 4;
// any other value stops the processing of that transaction. Must not block;
// the bytes are the caller's again when it returns. endOfRead follows, on the
// same thread, once the transactions of one read of the link were processed
// (also when none held a stream message). linkLost tells of a link lost while
// the session goes on
// (on the thread that noticed), linkRestored of the next link that came up
// after such a loss (on that link's set-up thread).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ServerModel {

class StreamMessageProcessor {
  public:
    virtual ~StreamMessageProcessor() = default;
    virtual std::size_t processStreamMessage(std::span<const std::uint8_t> received,
                                             std::size_t offset) = 0;
    virtual void endOfRead() {}
    // Streaming mode: while on, single-message transactions are not shown with
    // updateCommandResponse.
    virtual bool isStreamingMode() const { return false; }
    // Dump the next stream message together with its command status (only
    // while streaming).
    virtual void setGetCmdResp(bool /*value*/) {}
    virtual void linkLost(const std::string& /*reason*/) {}
    virtual void linkRestored() {}
};

}  // namespace ServerModel

#pragma once
// StreamMessageProcessor: the seam to sense stream processing.
//
// Contract: called on the receive thread for every stream message (id 0x2AFF)
// inside a received transaction, in arrival order. `received` holds the valid
// bytes of the read; the whole message, L + 4 bytes from `offset`, lies within
// it (the caller has checked). Returns the bytes the message occupies, L + 4;
// any other value stops the processing of that transaction. Must not block.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ServerModel {

class StreamMessageProcessor {
  public:
    virtual ~StreamMessageProcessor() = default;
    virtual std::size_t processStreamMessage(std::span<const std::uint8_t> received,
                                             std::size_t offset) = 0;
    // Streaming mode: while on, single-message transactions are not shown with
    // updateCommandResponse.
    virtual bool isStreamingMode() const { return false; }
    // Dump the next stream message together with its command status (only
    // while streaming).
    virtual void setGetCmdResp(bool /*value*/) {}
};

}  // namespace ServerModel

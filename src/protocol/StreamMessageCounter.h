#pragma once
// StreamMessageCounter: the stream processor in place until sensing installs
// its own: it counts stream messages and skips each by its declared length.

#include <atomic>
#include <cstdint>

#include "protocol/StreamMessageProcessor.h"

namespace ServerModel {

class StreamMessageCounter final : public StreamMessageProcessor {
  public:
    std::size_t processStreamMessage(std::span<const std::uint8_t> received,
                                     std::size_t offset) override;
    std::uint64_t count() const { return count_.load(); }

  private:
    std::atomic<std::uint64_t> count_{0};
};

}  // namespace ServerModel

/*
 * Counts stream messages without looking at their samples and returns each one's size, or 0 when
 * no message view is obtained; those are counted too.
 */
#include "protocol/StreamMessageCounter.h"

#include "protocol/wire/MessageView.h"

namespace ServerModel {

std::size_t StreamMessageCounter::processStreamMessage(std::span<const std::uint8_t> received,
                                                       std::size_t offset) {
    count_.fetch_add(1, std::memory_order_relaxed);
    const auto message = KestLib::Wire::StreamMessageView::at(received, offset);
    return message ? message->bytes.size() : 0;
}

}  // namespace ServerModel

// Arbitrary transaction images as an engineering tool hands them over: the
// checks a raw transaction passes before it is sent, and the readers of the
// answer it brings back, applied to the same bytes. No input may crash, hang or
// read out of bounds; an image is accepted exactly when its length field and
// its message headers account for every byte, as an independent walk finds.
//
// Input: byte 0 is the message sequence number looked for in the answer, then
// the image.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engineering/DeviceExchange.h"
#include "engineering/TestInterfaceImpl.h"
#include "kestlib.h"
#include "protocol/wire/Wire.h"

namespace {
namespace Wire = KestLib::Wire;

// The rule, walked with sizes that cannot wrap.
bool consistent(std::span<const std::uint8_t> image) {
    if (image.size() < Wire::TRANSACTION_HEADER_SIZE) return false;
    const long declared = 8L + Wire::readI16(image.data() + Wire::TRANSACTION_LEN_OFFSET);
    if (declared != static_cast<long>(image.size())) return false;
    const unsigned count = Wire::readU16(image.data() + Wire::NUM_MESSAGES_OFFSET);
    std::size_t at = Wire::TRANSACTION_HEADER_SIZE;
    for (unsigned i = 0; i < count; ++i) {
        if (image.size() - at < Wire::COMMON_MESSAGE_HEADER_SIZE) return false;
        at += Wire::COMMON_MESSAGE_HEADER_SIZE + Wire::readU16(image.data() + at + 6);
        if (at > image.size()) return false;
    }
    return at == image.size();
}

bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint16_t sequence = data[0];
    const std::span<const std::uint8_t> image(data + 1, size - 1);

    const int code = KestLib::TestInterfaceImpl::checkRawTransaction(image);
    if ((code == 0) != consistent(image)) __builtin_trap();
    if (code != 0 && code != RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN &&
        code != RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH)
        __builtin_trap();

    // The same bytes as an answer.
    if (const auto m = ServerModel::AnswerReader::responseTo(image, sequence)) {
        if (!within(m->bytes, image) || !within(m->payload, m->bytes)) __builtin_trap();
        if (m->header.sequenceNum != sequence) __builtin_trap();
    }
    (void)ServerModel::AnswerReader::deviceErrorCode(image);
    return 0;
}

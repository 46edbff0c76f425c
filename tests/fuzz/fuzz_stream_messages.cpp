// The network stream's readers of bytes from the network or from a publisher:
// the time service's answer to any request (the publisher's), and the message
// body readers a C++ subscriber uses. A TIME request is answered with its own
// first 12 bytes and the two times; anything else with INFO's text or an ERR
// text; a body that reads as samples holds exactly its values.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "net/NetWire.h"

namespace W = ServerModel::NetWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const std::string reply =
        W::answerTimeRequest(in, 111, [] { return std::int64_t{222}; }, [] { return "{}"; });
    if (size == 12 && std::memcmp(data, "TIME", 4) == 0) {
        if (reply.size() != 28 || std::memcmp(reply.data(), data, 12) != 0) __builtin_trap();
        std::int64_t t1 = 0, t2 = 0;
        std::memcpy(&t1, reply.data() + 12, 8);
        std::memcpy(&t2, reply.data() + 20, 8);
        if (t1 != 111 || t2 != 222) __builtin_trap();
    } else if (size == 4 && std::memcmp(data, "INFO", 4) == 0) {
        if (reply != "INFO{}") __builtin_trap();
    } else if (reply.rfind("ERR ", 0) != 0) {
        __builtin_trap();
    }

    if (const auto common = W::readCommon(in)) {
        if (common->headerBytes < W::COMMON_BYTES || common->headerBytes > size) __builtin_trap();
    }
    if (const auto h = W::readSamplesHeader(in)) {
        if (size != h->common.headerBytes + 2 * std::size_t{h->channels} * h->sets ||
            h->common.headerBytes < W::SAMPLES_HEADER_BYTES)
            __builtin_trap();
    }
    return 0;
}

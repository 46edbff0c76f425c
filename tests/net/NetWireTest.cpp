// The stream messages' bodies: what the publisher writes is what a subscriber
// reads back, and bodies of another format or size are refused.
#include <gtest/gtest.h>

#include <vector>

#include "net/NetWire.h"

namespace W = ServerModel::NetWire;

namespace {
// The fields include negative numbers and a tic just past 2^32, so a reader that drops the sign or
// the upper half of a field is caught. The sample values after the header stay zero.
std::vector<std::uint8_t> samplesBody(std::uint16_t channels, std::uint16_t sets) {
    std::vector<std::uint8_t> body(W::samplesBodyBytes(channels, sets));
    W::SamplesHeader h;
    h.common.deviceId = 0xA1B2C3D4u;
    h.common.sequence = 0x0102030405060708ull;
    h.common.monotonicNs = -5;
    h.common.realtimeNs = 1'700'000'000'000'000'000;
    h.firstIndex = 77;
    h.firstTic = (1ull << 32) + 3;
    h.stream = 2;
    h.channels = channels;
    h.sets = sets;
    h.rateHz = 1000;
    h.lostSets = -1;
    W::writeSamplesHeader(body, h);
    return body;
}
}  // namespace

TEST(NetWire, ASamplesHeaderReadsBackAsWritten) {
    const auto body = samplesBody(3, 2);
    // Fixed places subscribers in other languages decode.
    EXPECT_EQ(std::string(body.begin(), body.begin() + 4), "KSTM");
    EXPECT_EQ(body[6], 1);    // kind: samples
    EXPECT_EQ(body[12], 72);  // header bytes
    // 0x08 is the lowest byte of the sequence number 0x0102030405060708, so this pins both its
    // place and the little-endian order.
    EXPECT_EQ(body[16], 0x08);
    const auto h = W::readSamplesHeader(body);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->common.deviceId, 0xA1B2C3D4u);
    EXPECT_EQ(h->common.sequence, 0x0102030405060708ull);
    EXPECT_EQ(h->common.monotonicNs, -5);
    EXPECT_EQ(h->common.realtimeNs, 1'700'000'000'000'000'000);
    EXPECT_EQ(h->firstIndex, 77u);
    EXPECT_EQ(h->firstTic, (1ull << 32) + 3);
    EXPECT_EQ(h->stream, 2u);
    EXPECT_EQ(h->channels, 3);
    EXPECT_EQ(h->sets, 2);
    EXPECT_EQ(h->rateHz, 1000u);
    EXPECT_EQ(h->lostSets, -1);
}

TEST(NetWire, BodiesOfAnotherFormatOrSizeAreRefused) {
    struct Case {
        const char* name;
        std::size_t at;  // byte changed, or the size when `resize`
        std::uint8_t value;
        bool resize;
    };
    // A body of 3 channels and 2 sets is 72 + 2 * 3 * 2 = 84 bytes. A header length of 200
    // therefore points past the end, and the body one value short has 82 bytes.
    const Case cases[] = {{"magic", 0, 'X', false},
                          {"format version", 4, 2, false},
                          {"header bytes past the end", 12, 200, false},
                          {"one value short", W::samplesBodyBytes(3, 2) - 2, 0, true},
                          {"shorter than the header", 30, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh valid body, so a refusal can only come from the one change
        // made to it.
        auto body = samplesBody(3, 2);
        if (c.resize)
            body.resize(c.at);
        else
            body[c.at] = c.value;
        EXPECT_FALSE(W::readSamplesHeader(body).has_value());
    }
    // A JSON topic's body is no samples body.
    W::CommonHeader events;
    events.kind = W::Kind::Events;
    const std::string json = W::jsonBody(events, "{}");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()),
                                              json.size());
    // The common part reads the same for either kind of body, so a subscriber can read it first;
    // only the samples reader has to refuse this one.
    EXPECT_TRUE(W::readCommon(bytes).has_value());
    EXPECT_FALSE(W::readSamplesHeader(bytes).has_value());
}


/*
 * Checks the byte layout of transactions, commands and responses and the rules their sequence
 * numbers follow. An ordinary Transaction builds its image from a command list, while one made
 * with Transaction(true) takes a finished image through setByteBuffer and has its length fields
 * checked against it. Sequence numbers come from static counters in SequenceCounters that outlive
 * a test, so a test that expects exact numbers sets the counter before it builds or takes
 * anything.
 */
#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "protocol/wire/OneCommandTransaction.h"
#include "protocol/wire/SequenceCounters.h"

using namespace KestLib;
using kesttest::Bytes;

namespace {
Bytes hex(std::string_view s) {
    return StringToByteArray(s);
}
}  // namespace

TEST(WireFormat, EmptyTransactionEncodesToEightBytes) {
    Transaction t;
    // The header is four little-endian 16-bit fields: the FF 3A marker, the command count, the
    // sequence number and the length of what follows. With no number set, the third field holds
    // 0xFFF9, one of the values that session numbers skip.
    EXPECT_EQ(t.getByteBuffer(), hex("FF 3A 00 00 F9 FF 00 00"));
    EXPECT_EQ(t.getTransactionBufferLength(), 8);
    EXPECT_EQ(t.ToString(), "FF-3A-00-00-F9-FF-00-00");
    EXPECT_EQ(t.getFirstCommand(), nullptr);
    EXPECT_EQ(t.getFirstCommandId(), 0);
    EXPECT_EQ(t.getFirstSubCommandId(), 0);
}

TEST(WireFormat, OneCommandTransactionMatchesTheWorkedExample) {
    // Must come before the Command is built, as construction takes the number that the expected
    // image shows as zero. The length field reads 8, the bare command header, and the whole is 8 +
    // 8 = 16 bytes.
    SequenceCounters::setCommandSequenceNum(0);
    Transaction t;
    t.addCommand(std::make_shared<Command>(VER_STATUS, VER_STATUS_VERSIONS));
    t.setSequenceNumber(2);
    EXPECT_EQ(t.getByteBuffer(), hex("FF 3A 01 00 02 00 08 00 05 00 00 00 00 00 00 00"));
    EXPECT_EQ(t.computeTransactionLength(), 16);
    EXPECT_TRUE(t.isValidTransactionLength());
    EXPECT_TRUE(t.isValidCommandPayloadLengths());
}

TEST(WireFormat, CommandPayloadsAndTheirLengths) {
    Command empty(STIM, STIM_READ_REG);
    EXPECT_EQ(empty.getByteBuffer().size(), 8u);
    EXPECT_FALSE(empty.getPayloadBytes().has_value());

    Command c(STIM, STIM_WRITE_REG, 3);  // zero-filled
    EXPECT_EQ(*c.getPayloadBytes(), Bytes({0, 0, 0}));
    // Each setter replaces the payload and its length, whatever was there: 3 bytes become 2, then
    // 4, 1 and 46.
    c.setPayloadUshort(0x1234);
    EXPECT_EQ(*c.getPayloadBytes(), Bytes({0x34, 0x12}));
    c.setPayloadInt(-2);
    EXPECT_EQ(*c.getPayloadBytes(), Bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    c.setPayloadByte(7);
    EXPECT_EQ(c.getPayloadLength(), 1);
    c.setPayloadBytes(Bytes(46, 0xAB));
    EXPECT_EQ(c.getPayloadLength(), 46);
    const Bytes encoded = c.getByteBuffer();
    ASSERT_EQ(encoded.size(), 54u);
    EXPECT_EQ(Wire::readU16(encoded.data() + 6), 46);
    // The length field has 16 bits, so 70000 bytes cannot be described; cut down, it would read
    // 70000 - 65536 = 4464.
    EXPECT_THROW(c.setPayloadBytes(Bytes(70000)), KestError);
}

TEST(WireFormat, CommandSequenceNumbersWrapAt16Bits) {
    SequenceCounters::setCommandSequenceNum(65534);
    Command a(PING, PING_ONLY), b(PING, PING_ONLY), c(PING, PING_ONLY);
    EXPECT_EQ(a.getSequenceNum(), 65534);
    EXPECT_EQ(b.getSequenceNum(), 65535);
    EXPECT_EQ(c.getSequenceNum(), 0);
    // A copy keeps its source's number; a fresh one would have been 1.
    Command copy(b);
    EXPECT_EQ(copy.getSequenceNum(), 65535);
}

TEST(WireFormat, AddTransactionContentsKeepsOrderInFrontOrBehind) {
    Transaction base, other;
    auto b1 = base.addCommand(Command(STIM, 1));
    auto o1 = other.addCommand(Command(STIM, 2));
    auto o2 = other.addCommand(Command(STIM, 3));
    Transaction front = base, back = base;
    // The added commands go in front as a block and keep their order; pushing them to the front
    // one by one would give o2, o1, b1.
    front.addTransactionContents(other, false);
    back.addTransactionContents(other);
    EXPECT_EQ(front.getCommandList(), (std::vector{o1, o2, b1}));
    EXPECT_EQ(back.getCommandList(), (std::vector{b1, o1, o2}));
    EXPECT_TRUE(back.removeCommand(o1));
    EXPECT_EQ(back.CommandCount(), 2u);
}

TEST(WireFormat, EncodeIntoReusesAWarmBuffer) {
    Transaction t;
    t.addCommand(Command(STIM, STIM_WF_WRITE, 46));
    Bytes out;
    // Well above the 8 + 8 + 46 = 62 bytes needed, so no pass has to reallocate. Three passes also
    // show that encodeInto replaces the content, since appending would leave 186 bytes.
    out.reserve(1024);
    const auto* data = out.data();
    for (int i = 0; i < 3; ++i) t.encodeInto(out);
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out, t.getByteBuffer());
    auto& internal = t.encode();
    const auto* internalData = internal.data();
    t.encode();
    EXPECT_EQ(t.encode().data(), internalData);
}

TEST(WireFormat, OneCommandTransactionCarriesTheGivenSequence) {
    const Bytes payload{1, 2, 3};
    OneCommandTransaction t(STIM, STIM_WRITE_MODE, 0x1234, 3, payload);
    EXPECT_EQ(t.getCommandId(), STIM);
    EXPECT_EQ(t.getSubCommandId(), STIM_WRITE_MODE);
    EXPECT_EQ(t.getTransactionSequenceNum(), 0x1234);
    EXPECT_EQ(t.getCommandSequenceNum(), t.getFirstCommand()->getSequenceNum());
    EXPECT_EQ(*t.getFirstCommand()->getPayloadBytes(), payload);
}

TEST(WireFormat, CommandResponseReadsOneMessage) {
    const Bytes msg = kesttest::messageBytes({0x8001, 22, 9, kesttest::u32Payload(0xFEEEEE1D)});
    const auto r = CommandResponse::fromMessage(msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getCommandId(), 0x8001);
    EXPECT_TRUE(r->isErrorResponse());
    EXPECT_EQ(r->getSequenceNum(), 9);
    EXPECT_EQ(CommandResponse(*r).getByteBuffer(), kesttest::u32Payload(0xFEEEEE1D));
    // Ten bytes hold the 8-byte header and only two of the four payload bytes it announces.
    EXPECT_FALSE(CommandResponse::fromMessage(std::span(msg).first(10)));
}

TEST(RawTransaction, LengthFieldMustMatchTheImage) {
    Transaction t(true);
    Bytes image(30, 0);
    // The field counts the bytes after the 8-byte header, so a 30-byte image needs 22.
    Wire::writeU16(image.data() + 6, 20);
    t.setByteBuffer(image);
    EXPECT_FALSE(t.isValidTransactionLength());
    Wire::writeU16(image.data() + 6, 22);
    t.setByteBuffer(image);
    EXPECT_TRUE(t.isValidTransactionLength());
    Transaction ordinary;
    ordinary.setByteBuffer(image);  // no effect outside raw mode
    EXPECT_EQ(ordinary.getByteBuffer().size(), 8u);
}

TEST(RawTransaction, TakingTheBytesWritesTheManagerSequenceNumber) {
    SequenceCounters::setTransactionSeqNumber(0x0102);
    Transaction t(true);
    t.setByteBuffer(hex("FF 3A 01 00 99 99 08 00 05 00 00 00 00 00 00 00"));
    EXPECT_EQ(t.getByteBuffer(), hex("FF 3A 01 00 02 01 08 00 05 00 00 00 00 00 00 00"));
}

// The walk over the headers a raw image names must stop at the image's end;
// a header count or a payload length pointing beyond it is refused, never read.
TEST(RawTransaction, PayloadWalkStaysInsideTheImage) {
    struct Case {
        const char* name;
        std::string image;
        bool valid;
    };
    // The offsets decide each case: with 16 bytes after the header, a third message header would
    // start at offset 24, where the image ends; F0FF is a length of 65520; and 0C00 leaves 12
    // bytes, one header and half of another.
    const Case cases[] = {
        {"one message, exact", "FF3A 0100 0000 0C00  0100 0100 0000 0400 01020304", true},
        {"two messages, exact", "FF3A 0200 0000 1000  0000 0000 0000 0000  0000 0000 0000 0000",
         true},
        {"count names a header past the end",
         "FF3A 0300 0000 1000  0000 0000 0000 0000  0000 0000 0000 0000", false},
        {"huge count, short image", "FF3A FFFF 0000 0800  0000 0000 0000 0000", false},
        {"payload length past the end",
         "FF3A 0200 0000 1000  0000 0000 0000 F0FF  0000 0000 0000 0000", false},
        {"half a header at the end", "FF3A 0200 0000 0C00  0000 0000 0000 0000  0000 0000", false},
        {"shorter than a header", "FF3A 01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transaction t(true);
        t.setByteBuffer(hex(c.image));
        EXPECT_EQ(t.isValidCommandPayloadLengths(), c.valid);
    }
}

TEST(SequenceCounters, SessionNumbersSkipTheReservedValuesWhenWrapping) {
    struct Case {
        std::uint16_t start;
        std::vector<std::uint16_t> taken;
    };
    // The skipped values are 0xFFF9 to 0xFFFC, so 0xFFF8 is followed by 0xFFFD, and past 0xFFFF
    // the count goes on at 0.
    const Case cases[] = {
        {2, {2, 3, 4}},
        {0xFFF7, {0xFFF7, 0xFFF8, 0xFFFD, 0xFFFE, 0xFFFF, 0, 1}},
        {0xFFFA, {0xFFFD, 0xFFFE}},  // a counter left on a reserved value moves off it
    };
    for (const auto& c : cases) {
        SequenceCounters::setSessionTransactionSequenceNumber(c.start);
        for (std::uint16_t expected : c.taken) {
            const std::uint16_t got = SequenceCounters::takeSessionTransactionSequenceNumber();
            EXPECT_EQ(got, expected) << "from " << c.start;
            EXPECT_FALSE(SequenceCounters::isReservedTransactionSequence(got));
        }
    }
}

TEST(SequenceCounters, ManagerCounterCyclesFromOneTo0xFFF8) {
    SequenceCounters::setTransactionSeqNumber(1);
    std::uint16_t last = 1;
    // The cycle holds the 65528 values 1 to 0xFFF8. Were 0 part of it, this many steps would end
    // on 0.
    for (int i = 0; i < 0xFFF8; ++i) last = SequenceCounters::advanceTransactionSeqNumber();
    EXPECT_EQ(last, 1);  // 65528 writes from 1 bring it back to 1
    // 0xFFFB lies beyond the cycle, and the next step goes to 1 instead of counting on.
    SequenceCounters::setTransactionSeqNumber(0xFFFB);
    EXPECT_EQ(SequenceCounters::advanceTransactionSeqNumber(), 1);
}

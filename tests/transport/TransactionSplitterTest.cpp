#include <gtest/gtest.h>

#include <algorithm>

#include "TransportTestSupport.h"
#include "transport/TransactionSplitter.h"

using namespace kesttest;
using ServerModel::TransactionSplitter;

namespace {

// A header with raw field values, followed by `bodyBytes` bytes of 0x11.
Bytes rawHeader(std::uint16_t id, std::uint16_t count, std::uint16_t seq, std::uint16_t len,
                std::size_t bodyBytes) {
    // The length written in the header is independent of the bytes that follow, so a header can
    // promise more than the buffer holds.
    Bytes b(8 + bodyBytes, 0x11);
    KestLib::Wire::TransactionHeader{id, count, seq, len}.write(b.data());
    return b;
}

struct HeaderCase {
    const char* name;
    Bytes input;
    std::size_t processed;  // transactions handed on
    std::size_t reached;    // offset returned
    const char* logged;     // a line that must be logged, or ""
};
// Found by GoogleTest through the argument's namespace; a failure then shows the case name instead
// of a dump of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitterHeaders : public ::testing::TestWithParam<HeaderCase> {};

const Bytes kPing = transaction(3, {message(0, 1, 3)});  // 16 bytes

// A rejected header moves the search on by one byte, until fewer than 8 bytes are left: 16 bytes
// end at 9, and 4208 bytes at 4201. Count and length are signed 16-bit values, so 0xFFFF is -1 and
// 0x8000 is -32768. A length of 4199 is the largest accepted: 8 + 4199 = 4207. The straddling case
// has 16 + 18 = 34 bytes but needs 28 for its second transaction, so it stops at 16.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitterHeaders,
    ::testing::Values(
        HeaderCase{"Plain", kPing, 1, 16, ""},
        HeaderCase{"StatusBitHeaderAccepted", transaction(4, {message(0, 1, 4)}, 0xBAFF), 1, 32,
                   ""},
        HeaderCase{
            "ZeroCountIsNoHeader", rawHeader(0x3AFF, 0, 7, 8, 8), 0, 9,
            "Invalid Transaction Header!! (numberOfMessages = 0, sequenceNumber = 7, len = 8)"},
        HeaderCase{
            "NegativeCountIsNoHeader", rawHeader(0x3AFF, 0xFFFF, 7, 8, 8), 0, 9,
            "Invalid Transaction Header!! (numberOfMessages = -1, sequenceNumber = 7, len = 8)"},
        HeaderCase{
            "ZeroLengthIsNoHeader", rawHeader(0x3AFF, 1, 7, 0, 8), 0, 9,
            "Invalid Transaction Header!! (numberOfMessages = 1, sequenceNumber = 7, len = 0)"},
        HeaderCase{
            "Length4200IsNoHeader", rawHeader(0x3AFF, 1, 7, 4200, 4200), 0, 4201,
            "Invalid Transaction Header!! (numberOfMessages = 1, sequenceNumber = 7, len = 4200)"},
        HeaderCase{"NegativeLengthIsNoHeader", rawHeader(0x3AFF, 1, 7, 0x8000, 8), 0, 9,
                   "len = -32768)"},
        HeaderCase{"Length4199IsAHeader", rawHeader(0x3AFF, 1, 7, 4199, 4199), 1, 4207, ""},
        HeaderCase{"GarbageBeforeHeaderSkipped", concat({{0x01, 0x02, 0x3A}, kPing}), 1, 19,
                   "Reached end of connection.buffer, transaction header realignment needed, "
                   "skipped bytes = 3"},
        HeaderCase{"FewerThanEightTrailingBytesLeft", concat({kPing, {0xFF, 0x3A, 1, 0, 9}}), 1, 16,
                   ""},
        HeaderCase{"StraddlingTransactionLeft", concat({kPing, rawHeader(0x3AFF, 1, 9, 20, 10)}), 1,
                   16,
                   "Reached end of connection.buffer, transaction straddles two buffer reads, as "
                   "numBytesRead = 34, currentOffset = 16, expectedBytesForOneTransaction = 28, "
                   "delaying the processing of 18 bytes of the 34 bytes in the buffer!!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SplitterHeaders, ValidatesHeadersAndReportsTheOffsetReached) {
    LogCapture log;
    FakeProtocol protocol;
    TransactionSplitter splitter(protocol);
    const HeaderCase& c = GetParam();
    EXPECT_EQ(splitter.split(c.input), c.reached);
    EXPECT_EQ(protocol.transactions().size(), c.processed);
    if (*c.logged) {
        EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
}

TEST(Splitter, StraddleLogsTheAvailableBytes) {
    LogCapture log;
    FakeProtocol protocol;
    TransactionSplitter splitter(protocol);
    // The length field is 0x0010, so the whole transaction would take 8 + 16 = 24 bytes and only 9
    // are here. The header is valid at offset 0, so nothing is skipped or consumed.
    const Bytes partial = {0xFF, 0x3A, 0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0xAB};
    EXPECT_EQ(splitter.split(partial), 0u);
    EXPECT_TRUE(log.has("Last transaction processed/available is [FF-3A-01-00-02-00-10-00-AB]"));
    EXPECT_FALSE(log.has("skipped bytes"));
}

// The stream a link would receive: transactions of several shapes with garbage
// between them. Fed in two reads cut at every byte boundary, with the leftover
// carried in front of the second read as the links do, every transaction is
// processed exactly once, whole and in order, and each read's end is told
// after its transactions.
TEST(Splitter, TransactionCutAtEveryByteBoundaryIsProcessedExactlyOnce) {
    const Bytes a = transaction(10, {message(5, 0, 1, Bytes(24, 0x22))}, 0xBAFF);
    const Bytes b = transaction(11, {message(0, 1, 2), message(2, 3, 3, {1, 2, 3})});
    const Bytes c = transaction(12, {message(0x2AFF, 12, 0, Bytes(12, 0x33))});
    const Bytes stream = concat({a, {0x00, 0xFF}, b, c, {0xFF, 0x3A, 0x01}});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FakeProtocol protocol;
        TransactionSplitter splitter(protocol);
        // One receive buffer, as on a link: the second read lands behind the carry-over.
        Bytes buffer(stream.size());
        std::copy_n(stream.begin(), cut, buffer.begin());
        const std::size_t carry = splitter.splitKeepingRest(std::span(buffer.data(), cut));
        std::copy(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end(),
                  buffer.begin() + static_cast<std::ptrdiff_t>(carry));
        const std::size_t rest =
            splitter.splitKeepingRest(std::span(buffer.data(), carry + stream.size() - cut));
        ASSERT_EQ(rest, 3u) << "cut " << cut;  // the 3 trailing bytes stay, at the front
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0xFF, 0x3A, 0x01}))
            << "cut " << cut;
        EXPECT_EQ(protocol.transactions(), (std::vector<Bytes>{a, b, c})) << "cut " << cut;
        const std::size_t ends[] = {a.size(), a.size() + 2 + b.size(),
                                    a.size() + 2 + b.size() + c.size()};
        const auto inFirst = static_cast<std::size_t>(std::count_if(
            std::begin(ends), std::end(ends), [&](std::size_t e) { return e <= cut; }));
        EXPECT_EQ(protocol.readEnds(), (std::vector<std::size_t>{inFirst, 3})) << "cut " << cut;
    }
}

// An offset of 40 in a 16-byte buffer gives 16 back, so a caller that subtracts the result from
// the size gets 0 and not a wrapped unsigned number.
TEST(Splitter, OffsetBeyondTheBytesIsClamped) {
    FakeProtocol protocol;
    TransactionSplitter splitter(protocol);
    EXPECT_EQ(splitter.split(kPing, 40), kPing.size());
    EXPECT_TRUE(protocol.transactions().empty());
}

}  // namespace

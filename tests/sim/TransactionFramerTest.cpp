// The device's checks of what the host sends, and its transaction errors.

#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "protocol/wire/MessageIds.h"
#include "sim/TransactionFramer.h"

using namespace simtest;
using namespace KestLib;
using kestsim::FramedTransaction;
using kestsim::FrameError;
using kestsim::TransactionFramer;

namespace {
// The argument numbers the transaction, while the message inside carries its own sequence number,
// 3. Tests can thus tell transactions apart by seq alone.
Bytes ping(std::uint16_t seq = 7) {
    std::uint16_t msgSeq = 3;
    return kesttest::buildCommandTransaction(seq, {{PING, PING_ONLY, {}}}, msgSeq);
}
// Overwrites just the first two bytes, so any error must come from the leading code and not from
// the length or count.
Bytes withFirstField(std::uint16_t v) {
    Bytes b = ping();
    Wire::writeU16(b.data(), v);
    return b;
}
// Keeps the codes in event order, so comparing with an expected list checks their number and order
// too.
std::vector<std::uint32_t> errors(const std::vector<kestsim::FrameEvent>& events) {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) {
        if (auto* f = std::get_if<FrameError>(&e)) out.push_back(f->code);
    }
    return out;
}
std::size_t transactions(const std::vector<kestsim::FrameEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<FramedTransaction>(e);
    return n;
}
}  // namespace

struct FrameCase {
    const char* name;
    Bytes bytes;
    std::vector<std::uint32_t> errors;
    std::size_t transactions;
};

// gtest finds this overload through the parameter's type and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class FramerCases : public ::testing::TestWithParam<FrameCase> {};

// Everything arrives in one feed at time 0 and expire() is not called, so each expected error must
// come from feed() itself.
TEST_P(FramerCases, ChecksEveryTransactionBeforeItRuns) {
    TransactionFramer framer;
    const auto events = framer.feed(GetParam().bytes, Millis(0));
    EXPECT_EQ(errors(events), GetParam().errors);
    EXPECT_EQ(transactions(events), GetParam().transactions);
}

const std::uint32_t kBadCode = COM_PROC::COM_ERR_BAD_TRANSACTION_CODE;
const std::uint32_t kBadLen = COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN;

// The byte tables are little-endian: FF 3A reads as 0x3AFF, then come message count, sequence
// number and body length, two bytes each. 0xBAFF is that first field with its top bit set. Five
// garbage bytes count as one error, not five. In BadThenGood the header announces 8 body bytes,
// yet the good transaction follows at once; skipping those 8 would lose it. The names become test
// name suffixes, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FramerCases,
    ::testing::Values(
        FrameCase{"Good", ping(), {}, 1},
        FrameCase{"GarbageThenGood", cat({Bytes{1, 2, 3, 4, 5}, ping()}), {kBadCode}, 1},
        FrameCase{"StatusBitSetByHost", withFirstField(0xBAFF), {kBadCode}, 0},
        FrameCase{
            "ZeroMessages", {0xFF, 0x3A, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {kBadLen}, 0},
        FrameCase{"ZeroLength", {0xFF, 0x3A, 1, 0, 1, 0, 0, 0}, {kBadLen}, 0},
        // Two messages announced, one present: the whole transaction is dropped.
        FrameCase{"CountAboveMessages",
                  {0xFF, 0x3A, 2, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  {kBadLen},
                  0},
        // The message's payload length runs past the transaction.
        FrameCase{
            "PayloadPastEnd", {0xFF, 0x3A, 1, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 4, 0}, {kBadLen}, 0},
        // Length longer than its messages.
        FrameCase{"LengthAboveMessages",
                  {0xFF, 0x3A, 1, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA},
                  {kBadLen},
                  0},
        FrameCase{"BadThenGood", cat({Bytes{0xFF, 0x3A, 0, 0, 1, 0, 8, 0}, ping()}), {kBadLen}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransactionFramer, JoinsTransactionsSplitAcrossReadsWhateverTheCut) {
    const Bytes two = cat({ping(1), ping(2)});
    // Runs from 1 to size - 1, so both reads hold at least one byte and every cut falls once:
    // inside a header, inside a message and between the two transactions.
    for (std::size_t cut = 1; cut < two.size(); ++cut) {
        TransactionFramer framer;
        auto a = framer.feed(std::span(two).first(cut), Millis(0));
        auto b = framer.feed(std::span(two).subspan(cut), Millis(0));
        EXPECT_EQ(transactions(a) + transactions(b), 2u) << "cut at " << cut;
        EXPECT_TRUE(errors(a).empty() && errors(b).empty());
    }
}

TEST(TransactionFramer, DropsATransactionLeftIncompleteAfterTheTimeOut) {
    TransactionFramer framer(1024, Millis(1000));
    const Bytes t = ping(9);
    // Ten bytes cover the 8-byte header and two bytes of the message, so the sequence number is
    // already known and the error below can carry 9.
    framer.feed(std::span(t).first(10), Millis(100));
    // The deadline is the arrival time plus the time-out, 100 + 1000 = 1100, and it is inclusive:
    // 1099 expires nothing, 1100 does.
    EXPECT_EQ(framer.deadline(), Millis(1100));
    EXPECT_FALSE(framer.expire(Millis(1099)).has_value());
    const auto e = framer.expire(Millis(1100));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, kBadLen);
    EXPECT_EQ(e->seq, 9);
    EXPECT_FALSE(framer.deadline().has_value());
    EXPECT_EQ(transactions(framer.feed(ping(), Millis(2000))), 1u);  // the next one is fine
}

TEST(TransactionFramer, RefusesTransactionsAboveTheLimitWhole) {
    TransactionFramer framer(64);
    std::uint16_t seq = 0;
    // The 100-byte payload alone exceeds the limit of 64. Its bytes must be skipped along with the
    // header, or they would show up as a further error before the ping is framed.
    const Bytes big = kesttest::buildCommandTransaction(
        5, {{SENSE, SENSE_WRITE_SENSE_MUX_CFG, Bytes(100, 1)}}, seq);
    const auto events = framer.feed(cat({big, ping()}), Millis(0));
    EXPECT_EQ(errors(events), std::vector<std::uint32_t>{kBadLen});
    EXPECT_EQ(transactions(events), 1u);
}

using FramerDevice = DeviceFixture;

TEST_F(FramerDevice, AnswersAMalformedTransactionWithATransactionError) {
    // The header announces two messages but its 8 body bytes hold one. The sequence bytes 34 12
    // read as 0x1234, which the reply must repeat so the host can match it.
    const auto out = feed({0xFF, 0x3A, 2, 0, 0x34, 0x12, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.sequenceNum, 0x1234);
    ASSERT_EQ(out[0].messages.size(), 1u);
    EXPECT_EQ(out[0].messages[0].header.commandId, 0xBBEE);
    EXPECT_EQ(out[0].messages[0].errorCode(), kBadLen);
    EXPECT_EQ(model->commands().total(), 0u);  // nothing of it ran
}

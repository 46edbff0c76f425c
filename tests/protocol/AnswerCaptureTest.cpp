// A direct synchronised send keeps its own answer transaction, taken when it
// arrived: not a stream transaction, not a pended-command report and not
// another send's answer that arrives meanwhile.
#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"
#include "protocol/wire/MessageIds.h"

using namespace kesttest;
namespace K = KestLib;

namespace {
std::uint16_t headerSeq(std::span<const std::uint8_t> written) {
    return K::Wire::readU16(written.data() + K::Wire::TRANSACTION_SEQ_OFFSET);
}
}  // namespace

TEST(AnswerCapture, DirectSendKeepsItsOwnAnswerWhateverArrivesAroundIt) {
    ProtocolRig rig;
    Bytes own;
    rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t> written) {
        const std::uint16_t seq = headerSeq(written);
        // Stream traffic and a report under the same number, another answer, then its own.
        rig.receive(transactionOf(seq, {streamMessage(100, 16)}));
        rig.receive(responseTransaction(K::COM_PCER_TR_SEQ, {{K::STIM, K::STIM_NOW_ON_MS, 1, {}}}));
        rig.receive(responseTransaction(static_cast<std::uint16_t>(seq + 1),
                                        {{K::PING, K::PING_ONLY, 9, {}}}));
        own = answerTo(written);
        rig.receive(own);
        rig.receive(transactionOf(seq, {streamMessage(200, 16)}));
    };
    auto t = transactionWith(K::VER_STATUS, K::VER_STATUS_VERSIONS);
    ASSERT_TRUE(rig.cm.sendTransaction(t, "versions", true, 2000));
    EXPECT_EQ(t->answerTransaction(), own);
    EXPECT_NE(rig.cm.lastTransaction(), own);  // the last one received was stream traffic
}

TEST(AnswerCapture, LateAnswerOfAnEarlierSendIsNotTakenForTheNextOne) {
    ProtocolRig rig;
    std::vector<Bytes> written;
    rig.link->onWrite = [&](std::size_t index, std::span<const std::uint8_t> bytes) {
        written.emplace_back(bytes.begin(), bytes.end());
        if (index == 1) {
            rig.receive(answerTo(written[0]));  // the first one's answer, late
            rig.receive(answerTo(written[1]));
        }
    };
    auto first = transactionWith(K::SENSE, K::SENSE_READ_REG);
    EXPECT_FALSE(rig.cm.sendTransaction(first, "first", true, 20));
    auto second = transactionWith(K::STIM, K::STIM_READ_REG);
    ASSERT_TRUE(rig.cm.sendTransaction(second, "second", true, 2000));
    EXPECT_EQ(second->answerTransaction(), answerTo(written[1]));
    // The first one had given up: its late answer is nobody's.
    EXPECT_EQ(first->answerOutcome(), K::Transaction::AnswerOutcome::TimedOut);
    EXPECT_TRUE(first->answerTransaction().empty());
}

TEST(AnswerCapture, TransactionsTheirSendersLetGoAreForgotten) {
    ProtocolRig rig;
    for (int i = 0; i < 5; ++i) {
        auto t = transactionWith(K::PING, K::PING_ONLY);
        EXPECT_FALSE(rig.cm.sendTransaction(t, "ping", true, 1));  // never answered
    }
    rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t> bytes) {
        rig.receive(answerTo(bytes));
    };
    auto answered = transactionWith(K::PING, K::PING_ONLY);
    ASSERT_TRUE(rig.cm.sendTransaction(answered, "ping", true, 2000));
    EXPECT_FALSE(answered->answerTransaction().empty());
    EXPECT_EQ(rig.cm.answers().waitingCount(), 0u);
}

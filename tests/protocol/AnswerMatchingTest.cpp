// Answers reach the request they answer, and only it: a waiting send is
// released by a message with its sequence number, main id and sub id, by a
// transaction error or reject when it is the oldest waiter, by the loss of its
// link, or by its time-out; nothing else.

#include <gtest/gtest.h>

#include <future>

#include "ProtocolTestSupport.h"
#include "protocol/wire/SequenceCounters.h"

using namespace kesttest;
using Outcome = KestLib::Transaction::QueueOutcome;
using Answer = KestLib::Transaction::AnswerOutcome;
namespace K = KestLib;

namespace {
constexpr int kLongWaitMs = 20000;  // a safety net only: every wait here ends by an event

struct Key {
    std::uint16_t seq, id, sub;
};
Key keyOf(const Bytes& written) {
    const auto h = K::Wire::MessageHeader::read(written.data() + 8);
    return {h.sequenceNum, h.commandId, h.subCommandId};
}
Bytes answerWith(const Key& k, std::uint16_t id, const Bytes& payload = {}) {
    return responseTransaction(7, {{id, k.sub, k.seq, payload}});
}

// A direct synchronised send of a one-command transaction on its own thread.
struct DirectSend {
    DirectSend(ProtocolRig& rig, std::uint16_t id, std::uint16_t sub, int timeoutMs = kLongWaitMs)
        : t(transactionWith(id, sub)) {
        result = std::async(std::launch::async, [&rig, this, timeoutMs] {
            return rig.cm.sendTransaction(t, "direct", true, timeoutMs);
        });
    }
    bool done() const {
        return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }
    std::shared_ptr<K::Transaction> t;
    std::future<bool> result;
};
}  // namespace

TEST(AnswerMatching, OnlyTheOwnSequenceNumberMainIdAndSubIdRelease) {
    ProtocolRig rig;
    K::SequenceCounters::setCommandSequenceNum(0x0100);
    DirectSend send(rig, K::STIM, K::STIM_WRITE_MODE);
    ASSERT_TRUE(rig.link->waitForWrites(1));
    const Key own = keyOf(rig.link->write(0));
    // Messages that share some of the key but are not the answer: the
    // keep-alive ping's answer with the same number, another command's answer,
    // another sub id, another number, and a pended-command report of the command.
    const std::vector<Bytes> others = {
        responseTransaction(7, {{K::PING, K::PING_STIM_KEEP_ALIVE, own.seq, {}}}),
        responseTransaction(7, {{K::SENSE, own.sub, own.seq, {}}}),
        responseTransaction(7, {{K::STIM, K::STIM_READ_MODE, own.seq, {}}}),
        responseTransaction(7, {{K::STIM, own.sub, static_cast<std::uint16_t>(own.seq + 1), {}}}),
        responseTransaction(K::COM_PCER_TR_SEQ, {{K::STIM, own.sub, own.seq, {}}}),
        transactionOf(K::STREAM_UPLINK_SEQ, {streamMessage(5, 8)}),
    };
    for (const Bytes& other : others) rig.receive(other);
    EXPECT_FALSE(send.done());
    EXPECT_EQ(rig.cm.answers().waitingCount(), 1u);

    // The own answer, here an error response: released with its own code.
    rig.receive(answerWith(own, 0x8000 | K::STIM, u32Payload(0xFEEEEE1D)));
    EXPECT_TRUE(send.result.get());
    EXPECT_EQ(send.t->answerOutcome(), Answer::Answered);
    EXPECT_EQ(send.t->answerErrorCode(), static_cast<int>(0xFEEEEE1Du));
    EXPECT_EQ(keyOf(concat({Bytes(8), send.t->answerResponse()})).id, 0x8000 | K::STIM);
    // Taking the own code also consumes it as the last error code.
    EXPECT_EQ(rig.cm.takeAnswerErrorCode(*send.t), static_cast<int>(0xFEEEEE1Du));
    EXPECT_EQ(rig.cm.getAndClearLastErrorCode(), 0);
}

TEST(AnswerMatching, TwoSynchronisedSendsFromTwoThreadsEachGetTheirOwnAnswer) {
    ProtocolRig rig;
    DirectSend a(rig, K::STIM, K::STIM_DW_ON_OFF);
    ASSERT_TRUE(rig.link->waitForWrites(1));
    DirectSend b(rig, K::SENSE, K::SENSE_WRITE_REG);
    ASSERT_TRUE(rig.link->waitForWrites(2));
    const Key ka = keyOf(rig.link->write(0));
    const Key kb = keyOf(rig.link->write(1));
    ASSERT_EQ(ka.id, K::STIM);

    // The later send is answered first, without error; the earlier one then
    // with a device error that is its alone.
    rig.receive(answerWith(kb, K::SENSE, {0x0B}));
    EXPECT_TRUE(b.result.get());
    EXPECT_FALSE(a.done());
    rig.receive(answerWith(ka, 0x8000 | K::STIM, u32Payload(0xFEEEEE30)));
    EXPECT_TRUE(a.result.get());
    EXPECT_EQ(b.t->answerErrorCode(), 0);
    EXPECT_EQ(b.t->answerResponse(), messageBytes({K::SENSE, kb.sub, kb.seq, {0x0B}}));
    EXPECT_EQ(a.t->answerErrorCode(), static_cast<int>(0xFEEEEE30u));
    EXPECT_EQ(rig.cm.answers().waitingCount(), 0u);
}

TEST(AnswerMatching, LateAnswerToADroppedTransactionLeavesTheNextInFlight) {
    ProtocolRig rig;
    rig.start();
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 50, 1);
    auto b = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    rig.cm.sendTransaction(a, "a");
    rig.cm.sendTransaction(b, "b");
    ASSERT_TRUE(rig.written(1));
    rig.advance(60);  // a's only try times out: a is dropped, b is written
    ASSERT_TRUE(rig.written(2));
    EXPECT_EQ(a->queueOutcome(), Outcome::Dropped);
    EXPECT_EQ(a->answerOutcome(), Answer::TimedOut);

    const Key ka = keyOf(rig.link->write(0));
    rig.receive(answerWith(ka, K::STIM));  // same ids, a's number: not b's answer
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(b->queueOutcome(), Outcome::Pending);
    EXPECT_TRUE(b->CommInProgress.load());
    EXPECT_FALSE(b->getFirstCommand()->getResponse().has_value());

    rig.receive(answerWith(keyOf(rig.link->write(1)), K::STIM, {0x0B}));
    ASSERT_TRUE(eventually([&] { return b->queueOutcome() == Outcome::Answered; }));
    EXPECT_EQ(b->getFirstCommand()->getResponseBytes(), std::optional(Bytes{0x0B}));
}

TEST(AnswerMatching, TransactionErrorsAndRejectsAnswerTheOldestWaiterHeadFirst) {
    ProtocolRig rig;
    rig.start();
    DirectSend direct(rig, K::SENSE, K::SENSE_WRITE_REG);
    ASSERT_TRUE(rig.link->waitForWrites(1));
    auto head = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    head->HasQueuedSynchBehavior = true;
    auto awaited =
        std::async(std::launch::async, [&] { return rig.cm.sendTransaction(head, "head", true); });
    ASSERT_TRUE(rig.written(2));

    // The head goes first although the direct send waited longer.
    rig.receive(
        responseTransaction(9, {{0x8000 | K::Wire::TRANSACTION_RESP_ERR_ID, 0, 0,
                                 u32Payload(K::COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN)}}));
    EXPECT_TRUE(awaited.get());
    EXPECT_EQ(head->answerErrorCode(),
              static_cast<int>(K::COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN));
    EXPECT_EQ(rig.host.viewImpl.boxes().back().caption, "Transaction Error");
    EXPECT_FALSE(direct.done());

    // Then the oldest synchronised send. A reject is no device error code.
    rig.receive(responseTransaction(9, {{K::UNKNOWN_COMMAND, 0, 0, u32Payload(0x63)}}));
    EXPECT_TRUE(direct.result.get());
    EXPECT_EQ(direct.t->answerErrorCode(), 0);
    EXPECT_EQ(direct.t->answerResponse(),
              messageBytes({K::UNKNOWN_COMMAND, 0, 0, u32Payload(0x63)}));

    // With nobody waiting it answers nothing, and everything else still happens.
    rig.receive(responseTransaction(9, {{0x8000 | K::Wire::TRANSACTION_RESP_ERR_ID, 0, 0,
                                         u32Payload(K::COM_PROC::COM_ERR_BAD_TRANSACTION_CODE)}}));
    EXPECT_EQ(rig.cm.getAndClearLastErrorCode(),
              static_cast<int>(K::COM_PROC::COM_ERR_BAD_TRANSACTION_CODE));
}

TEST(AnswerMatching, AnErrorInATransactionThatAnswersARequestBelongsToThatRequest) {
    ProtocolRig rig;
    rig.start();
    auto head = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    rig.cm.sendTransaction(head, "head");
    ASSERT_TRUE(rig.written(1));
    DirectSend direct(rig, K::SENSE, K::SENSE_WRITE_REG);
    ASSERT_TRUE(rig.link->waitForWrites(2));
    const Key kd = keyOf(rig.link->write(1));
    // The direct send's answer with a reject after it: both are the direct send's.
    rig.receive(transactionOf(9, {messageBytes({K::SENSE, kd.sub, kd.seq, {}}),
                                  messageBytes({K::UNKNOWN_COMMAND, 0, 0, u32Payload(0x77)})}));
    EXPECT_TRUE(direct.result.get());
    EXPECT_EQ(direct.t->answerResponse(),
              messageBytes({K::UNKNOWN_COMMAND, 0, 0, u32Payload(0x77)}));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(head->queueOutcome(), Outcome::Pending);
}

TEST(AnswerMatching, AWriteBehindAStuckWriteFailsAtOnceWithTheNoLinkCode) {
    ProtocolRig rig;
    Bytes first = rig.cm.encodeCommandHeader(K::STIM, K::STIM_WRITE_MODE, 2);
    Bytes stop = rig.cm.encodeCommandHeader(K::EMERGENCY_STOP, 0, 0);
    rig.link->hold();  // the peer takes nothing: the first write does not return
    auto stuck = std::async(std::launch::async, [&] { return rig.cm.sendCommand(first); });
    ASSERT_TRUE(rig.link->waitForWriters(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // long enough to count as stuck
    std::vector<std::uint8_t> response;
    EXPECT_FALSE(rig.cm.sendCommandSynced(stop, response, kLongWaitMs, true));
    K::Transaction record;
    EXPECT_FALSE(rig.cm.sendCommandSynced(stop, kLongWaitMs, true, record));
    EXPECT_EQ(record.answerOutcome(), Answer::NoLink);
    EXPECT_EQ(rig.cm.sendCommand(stop, true), ServerModel::CommandManager::SEND_NO_CONNECTION);
    EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(rig.cm.answers().waitingCount(), 0u);
    rig.link->release();
    EXPECT_EQ(stuck.get(), ServerModel::CommandManager::SEND_OK);
    EXPECT_EQ(rig.link->writeCount(), 1u);  // nothing of the refused writes reached the link
}

TEST(AnswerMatching, AWriteIsBoundedByTheCallersTimeOutAndTheWriteBound) {
    ProtocolRig rig;
    rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t> bytes) {
        rig.receive(answerTo(bytes));
    };
    Bytes ping = rig.cm.encodeCommandHeader(K::PING, K::PING_ONLY, 0);
    const struct {
        int timeoutMs;
        int writeBoundMs;
        int expectedBoundMs;
    } cases[] = {{300, 2000, 300}, {10, 2000, 50}, {-1, 2000, 2000}, {5000, 700, 700}};
    for (const auto& c : cases) {
        rig.cm.setWriteBound(std::chrono::milliseconds(c.writeBoundMs));
        std::vector<std::uint8_t> response;
        EXPECT_TRUE(rig.cm.sendCommandSynced(ping, response, c.timeoutMs, true));
        EXPECT_EQ(rig.link->lastBound().count(), c.expectedBoundMs) << c.timeoutMs;
    }
}

TEST(AnswerMatching, LinkLossReleasesEveryWaiterAndDropsTheQueueAtOnce) {
    ProtocolRig rig;
    rig.start();
    rig.host.getVersionsResponse(2, 160, 1, 0, 0);
    rig.cm.setFirmwareMajorVersion(2);
    rig.cm.setFirmwareMinorVersion(160);
    DirectSend direct(rig, K::SENSE, K::SENSE_WRITE_REG);
    ASSERT_TRUE(rig.link->waitForWrites(1));
    auto queued = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    queued->HasQueuedSynchBehavior = true;
    auto awaited = std::async(std::launch::async,
                              [&] { return rig.cm.sendTransaction(queued, "queued", true); });
    ASSERT_TRUE(rig.written(2));

    rig.provider.set(nullptr);
    rig.cm.linkLost(*rig.link, "the ENS at 127.0.0.1:1 closed the connection");
    EXPECT_FALSE(direct.result.get());
    EXPECT_FALSE(awaited.get());
    EXPECT_EQ(direct.t->answerOutcome(), Answer::NoLink);
    EXPECT_EQ(queued->answerOutcome(), Answer::NoLink);
    EXPECT_EQ(rig.cm.FirmwareMajorVersion(), -1);
    EXPECT_EQ(rig.cm.FirmwareMinorVersion(), -1);
    EXPECT_EQ(rig.cm.noLinkText(),
              "The link to the ENS was lost: the ENS at 127.0.0.1:1 closed the connection");
    // The next command fails at once, as not sent.
    DirectSend next(rig, K::STIM, K::STIM_READ_MODE);
    EXPECT_FALSE(next.result.get());
    EXPECT_EQ(next.t->answerOutcome(), Answer::NoLink);
    auto later = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    later->HasQueuedSynchBehavior = true;
    EXPECT_FALSE(rig.cm.sendTransaction(later, "queued without link", true));
    EXPECT_EQ(later->answerOutcome(), Answer::NoLink);

    // A new link makes the loss history.
    rig.provider.set(rig.link);
    rig.cm.startTransactionManager();
    EXPECT_EQ(rig.cm.noLinkText(), "");
}

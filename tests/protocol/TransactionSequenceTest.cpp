/*
 * Drives a TransactionSequence by hand against a ProtocolRig, whose link's write callback plays
 * the device. InOrder records each completion and returns the next index, and drive feeds that
 * index back into sendTransaction until it turns negative, so the recorded calls show what
 * completed and in which order. The cases cover direct writes with an insertion under way, a
 * device that stays silent, and a transaction that goes through the manager's queue.
 */
#include <gtest/gtest.h>

#include <future>

#include "ProtocolTestSupport.h"
#include "protocol/TransactionSequence.h"

using namespace kesttest;
using ServerModel::EnsStatusInfo;
using ServerModel::TransactionSequence;
namespace K = KestLib;

namespace {
// Sends every transaction once, in order; optionally inserts a follow-up after
// the first one.
class InOrder final : public TransactionSequence {
  public:
    using TransactionSequence::TransactionSequence;
    int transactionCompleted(int index, std::span<const std::uint8_t> response,
                             const EnsStatusInfo&, int lastErrorCode) override {
        // An answer too short to hold a 16-bit id is recorded as -1, a value readU16 cannot give.
        calls.push_back(
            {index, lastErrorCode, response.size() >= 2 ? K::Wire::readU16(response.data()) : -1});
        if (lastErrorCode == TRANSACTION_SEQUENCE_TIMEOUT_ERROR) return lastErrorCode;
        if (insertFollowUp && index == 0) {
            // Cleared first so that the insertion happens once. With two transactions, inserting
            // at 1 moves the second to index 2, and the size read below becomes 3.
            insertFollowUp = false;
            insertTransaction(1, transactionWith(K::TEST, K::TEST_SRAM, 20000));
        }
        return index + 1 < static_cast<int>(TransactionList().size()) ? index + 1
                                                                      : TRANSACTION_SEQUENCE_OK;
    }
    struct Call {
        int index, errorCode, responseId;
    };
    std::vector<Call> calls;
    bool insertFollowUp = false;
};

int drive(TransactionSequence& s) {
    // The loop ends only on a negative value, so TRANSACTION_SEQUENCE_OK has to be negative as
    // well; an OK of 0 would send the first transaction again.
    int next = 0;
    while (next >= 0) next = s.sendTransaction(next);
    return next;
}
}  // namespace

TEST(TransactionSequence, SendsEachTransactionOnceInOrderWithInsertions) {
    ProtocolRig rig;
    rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t> bytes) {
        rig.receive(answerTo(bytes));  // the device answers every direct write at once
    };
    InOrder seq(rig.cm);
    seq.insertFollowUp = true;
    EXPECT_EQ(seq.addTransaction(transactionWith(K::VER_STATUS, K::VER_STATUS_VERSIONS, 20000)), 1);
    EXPECT_EQ(seq.addTransaction(transactionWith(K::AUTH, K::AUTH_GET_TIME, 20000)), 2);
    EXPECT_EQ(drive(seq), TransactionSequence::TRANSACTION_SEQUENCE_OK);
    ASSERT_EQ(seq.calls.size(), 3u);
    EXPECT_EQ(seq.calls[0].responseId, K::VER_STATUS);
    EXPECT_EQ(seq.calls[1].responseId, K::TEST);  // the inserted one came next
    EXPECT_EQ(seq.calls[2].responseId, K::AUTH);
    for (const auto& c : seq.calls) EXPECT_EQ(c.errorCode, 0);
    EXPECT_EQ(rig.link->writeCount(), 3u);
}

TEST(TransactionSequence, ATimeoutIsReportedAndTheDeviceErrorStaysReadable) {
    ProtocolRig rig;
    rig.receive(responseTransaction(1, {{0x8001, 1, 1, u32Payload(0xFEEEEE1D)}}));
    InOrder seq(rig.cm);
    seq.addTransaction(transactionWith(K::STIM, K::STIM_WRITE_MODE, 0));  // silent device, no wait
    EXPECT_EQ(drive(seq), TransactionSequence::TRANSACTION_SEQUENCE_TIMEOUT_ERROR);
    ASSERT_EQ(seq.calls.size(), 1u);
    EXPECT_EQ(seq.calls[0].errorCode, TransactionSequence::TRANSACTION_SEQUENCE_TIMEOUT_ERROR);
    // The device's error came in before the send and is kept apart from the timeout. The cast
    // gives the negative int with the same bits, -17895907.
    EXPECT_EQ(rig.cm.getAndClearLastErrorCode(), static_cast<int>(0xFEEEEE1Du));
    // The list holds one entry, so index 5 names nothing to send.
    EXPECT_EQ(seq.sendTransaction(5), TransactionSequence::TRANSACTION_OUT_OF_SEQUENCE_ERROR);
}

TEST(TransactionSequence, QueuedSynchronousTransactionsGoThroughTheQueue) {
    ProtocolRig rig;
    rig.start();
    rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t> bytes) {
        rig.receive(answerTo(bytes));  // answered while the manager thread writes
    };
    InOrder seq(rig.cm);
    auto t = transactionWith(K::AUTH, K::AUTH_GET_CHALLENGE, 20000);
    t->HasQueuedSynchBehavior = true;
    seq.addTransaction(t);
    EXPECT_EQ(drive(seq), TransactionSequence::TRANSACTION_SEQUENCE_OK);
    EXPECT_EQ(t->queueOutcome(), K::Transaction::QueueOutcome::Answered);
    ASSERT_TRUE(rig.settle());
}

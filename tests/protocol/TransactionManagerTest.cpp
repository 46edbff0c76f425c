#include <gtest/gtest.h>

#include <future>

#include "ProtocolTestSupport.h"
#include "base/ThreadName.h"
#include "protocol/wire/SequenceCounters.h"

using namespace kesttest;
using KestLib::Transaction;
using Outcome = KestLib::Transaction::QueueOutcome;
namespace K = KestLib;

namespace {
// The answer to queued transaction t (echoing its first command).
Bytes answerFor(const std::shared_ptr<Transaction>& t, const Bytes& payload = {}) {
    const auto& c = t->getFirstCommand();
    return responseTransaction(t->getSequenceNum(), {{c->getCommandId(), c->getSubCommandId(),
                                                      c->getSequenceNum(), payload}});
}
}  // namespace

TEST(TransactionManager, RetriesWhenResponseIsLostThenDropsAndWritesTheNextAtOnce) {
    LogCapture logs;
    ProtocolRig rig;
    rig.start();
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100, 3);
    auto b = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 100, 3);
    rig.cm.sendTransaction(a, "a");
    rig.cm.sendTransaction(b, "b");
    ASSERT_TRUE(rig.written(1));
    for (std::size_t n = 2; n <= 3; ++n) {
        rig.advance(120);
        ASSERT_TRUE(rig.written(n));
    }
    rig.advance(120);  // the third time-out: a is dropped and b goes out without any other event
    ASSERT_TRUE(rig.link->waitForWrites(4));

    const auto w = rig.link->writes();
    EXPECT_EQ(w[0].bytes, w[1].bytes);  // a retry writes the same bytes, same sequence numbers
    EXPECT_EQ(w[1].bytes, w[2].bytes);
    EXPECT_EQ(firstCommandId(w[0].bytes), K::STIM);
    EXPECT_EQ(firstCommandId(w[3].bytes), K::SENSE);
    for (int i = 1; i < 3; ++i) EXPECT_GT((w[i].clockTime - w[i - 1].clockTime).count(), 100);
    EXPECT_EQ(w[0].clockTime.count(), 1000);  // time-outs run on the injected monotonic clock
    EXPECT_EQ(a->queueOutcome(), Outcome::Dropped);
    EXPECT_EQ(b->queueOutcome(), Outcome::Pending);
    EXPECT_EQ(rig.cm.transactionQueue().size(), 1u);
    EXPECT_TRUE(logs.contains("CmdQ:  Command response not retrieved, removing from queue"));
    EXPECT_TRUE(
        logs.contains("CmdQ:  Command response timed out, retry count = 3 of total retries = 3, "
                      "1st cmd/sub = STIM:23"));
    EXPECT_TRUE(logs.contains("CmdQ:  Queue size is now 1"));
    // The loop runs on a thread named after its creator.
    EXPECT_TRUE(logs.contains("[transMgrThread" + std::to_string(K::currentThreadId()) + "] INFO"));
}

TEST(TransactionManager, RetryCountOneWritesOnceAndDropsAfterOneTimeout) {
    ProtocolRig rig;
    rig.start();
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 50, 1);
    rig.cm.sendTransaction(a, "a");
    ASSERT_TRUE(rig.written(1));
    rig.advance(60);
    ASSERT_TRUE(eventually([&] { return a->queueOutcome() == Outcome::Dropped; }));
    rig.advance(500);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 1u);
    EXPECT_TRUE(rig.cm.transactionQueue().empty());
    // The dropped transaction's commands leave the in-progress map with it, so a
    // late answer (or a wrapped sequence number) finds no stale entry.
    EXPECT_EQ(rig.cm.commandsInProgress().size(), 0u);
    rig.receive(answerFor(a));
    EXPECT_FALSE(a->getFirstCommand()->getResponse().has_value());
}

TEST(TransactionManager, AnswerRemovesTheHeadAndTheNextIsWrittenOnTheSameTurn) {
    LogCapture logs;
    ProtocolRig rig;
    rig.start();
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    auto b = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 100000);
    rig.cm.sendTransaction(a, "a");
    rig.cm.sendTransaction(b, "b");
    ASSERT_TRUE(rig.link->waitForWrites(1));
    ASSERT_TRUE(rig.settle());
    const std::size_t before = logs.lines().size();
    rig.receive(answerFor(a, {0x42}));
    ASSERT_TRUE(rig.link->waitForWrites(2));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(a->queueOutcome(), Outcome::Answered);
    EXPECT_EQ(*a->getFirstCommand()->getResponseBytes(), Bytes{0x42});
    const auto complete = logs.find("TMT:  transactionComplete here!!", before);
    const auto sendB = logs.find("CmdQ:  Calling oneTransaction.send()", complete);
    const auto nextWait = logs.find("TMT:  waiting for event", complete);
    ASSERT_NE(complete, std::string::npos);
    EXPECT_LT(sendB, nextWait);
}

// A received transaction that is not the answer to a written head must leave
// an unwritten head alone: here a transaction is queued just as an unrelated
// answer arrives, while the manager is busy writing a keep-alive ping.
TEST(TransactionManager, UnwrittenHeadIsNotRemovedByAnUnrelatedTransaction) {
    LogCapture logs;
    ProtocolRig rig;
    rig.start();
    rig.tmt().enableKeepAlive(490, 0);
    rig.tmt().setStimInProgress(true);
    rig.link->hold();
    rig.advance(490);
    ASSERT_TRUE(eventually([&] { return logs.contains("TMT:  keepAlivePing here!!"); }));
    auto b = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 100000);
    rig.cm.sendTransaction(b, "b");
    rig.receive(responseTransaction(7, {{K::PING, K::PING_STIM_KEEP_ALIVE, 1, {}}}));
    rig.link->release();
    ASSERT_TRUE(rig.link->waitForWrites(2));
    EXPECT_EQ(firstCommandId(rig.link->write(1)), K::SENSE);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(b->queueOutcome(), Outcome::Pending);
    EXPECT_TRUE(b->CommInProgress.load());
}

TEST(TransactionManager, StreamTransactionsAndPendedReportsDoNotAnswerTheHead) {
    ProtocolRig rig;
    rig.start();
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    rig.cm.sendTransaction(a, "a");
    ASSERT_TRUE(rig.link->waitForWrites(1));
    rig.receive(transactionOf(5, {streamMessage(100, 8)}));
    rig.receive(responseTransaction(K::COM_PCER_TR_SEQ, {{K::STIM, K::STIM_NOW_ON_MS, 3, {}}}));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(a->queueOutcome(), Outcome::Pending);
    rig.receive(answerFor(a));
    EXPECT_TRUE(eventually([&] { return a->queueOutcome() == Outcome::Answered; }));
}

TEST(TransactionManager, EventsAreHandledInPriorityOrder) {
    LogCapture logs;
    ProtocolRig rig;
    rig.start();
    rig.tmt().enableKeepAlive(490, 0);
    rig.tmt().setStimInProgress(true);
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    auto b = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 100000);
    rig.link->hold();  // the manager blocks writing a while the events pile up
    rig.cm.sendTransaction(a, "a");
    ASSERT_TRUE(eventually([&] { return logs.contains("CmdQ:  Calling oneTransaction.send()"); }));
    const std::size_t mark = logs.lines().size();
    rig.cm.sendTransaction(b, "b");  // checkQueueNow
    rig.advance(490);                // keepAlivePing
    rig.receive(answerFor(a));       // transactionComplete
    rig.link->release();
    ASSERT_TRUE(rig.link->waitForWrites(2));
    ASSERT_TRUE(rig.settle());
    const auto complete = logs.find("TMT:  transactionComplete here!!", mark);
    const auto keepAlive = logs.find("TMT:  keepAlivePing here!!", mark);
    const auto checkQueue = logs.find("TMT:  checkQueueNow here!!", mark);
    ASSERT_NE(checkQueue, std::string::npos);
    EXPECT_LT(complete, keepAlive);
    EXPECT_LT(keepAlive, checkQueue);
    EXPECT_EQ(rig.link->writeCount(), 2u);  // no ping while b waits for its answer
    EXPECT_EQ(firstCommandId(rig.link->write(1)), K::SENSE);
}

TEST(TransactionManager, KeepAlivePingsEvery490MsOnlyWhileStimulatingWithAnEmptyQueue) {
    ProtocolRig rig;
    rig.start();
    rig.tmt().enableKeepAlive(490, 0);
    rig.advance(1000);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 0u);  // no stimulation, no ping

    rig.tmt().setStimInProgress(true);
    rig.advance(489);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 0u);
    const std::uint16_t seq = K::SequenceCounters::transactionSeqNumber();
    rig.advance(1);
    ASSERT_TRUE(rig.written(1));
    const Bytes ping = rig.link->write(0);
    ASSERT_EQ(ping.size(), 16u);
    EXPECT_EQ(K::Wire::readU16(ping.data() + 8), K::PING);
    EXPECT_EQ(K::Wire::readU16(ping.data() + 10), K::PING_STIM_KEEP_ALIVE);
    EXPECT_EQ(K::Wire::readU16(ping.data() + 4), seq);  // both sequence numbers replaced
    EXPECT_EQ(K::Wire::readU16(ping.data() + 12), seq);
    EXPECT_EQ(K::SequenceCounters::transactionSeqNumber(), seq + 1);
    rig.advance(490);
    ASSERT_TRUE(rig.link->waitForWrites(2));

    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    rig.cm.sendTransaction(a, "a");
    ASSERT_TRUE(rig.written(3));
    rig.advance(490);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 3u);  // a is waiting for its answer: the tick sends nothing
    rig.receive(answerFor(a));
    ASSERT_TRUE(eventually([&] { return rig.cm.transactionQueue().empty(); }));
    rig.advance(490);
    ASSERT_TRUE(rig.link->waitForWrites(4));

    rig.tmt().setStimInProgress(false);
    rig.advance(5000);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 4u);
}

TEST(TransactionManager, SettingStimulationTwiceArmsTheKeepAliveTimerOnce) {
    ProtocolRig rig;
    rig.start();
    rig.tmt().enableKeepAlive(490, 0);
    rig.tmt().setStimInProgress(true);
    rig.advance(300);
    rig.tmt().setStimInProgress(true);  // must not restart the period
    rig.advance(190);
    EXPECT_TRUE(rig.link->waitForWrites(1));
}

TEST(TransactionManager, ApiInactivityStopsWithAPorAndANewStartRunsAgain) {
    LogCapture logs;
    ProtocolRig rig;
    rig.start();
    rig.advance(1000000);
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    rig.cm.sendTransaction(a, "a");  // a queued send re-arms the full inactivity time
    ASSERT_TRUE(rig.link->waitForWrites(1));
    rig.receive(answerFor(a));
    ASSERT_TRUE(eventually([&] { return a->queueOutcome() == Outcome::Answered; }));
    ASSERT_TRUE(rig.settle());  // the manager has finished the turn that wrote a
    rig.advance(1000000);
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.tmt().isRunning());

    rig.advance(800001);
    // The loop flag drops before the box and the last line: wait for the line.
    ASSERT_TRUE(eventually([&] {
        return !rig.tmt().isRunning() &&
               logs.contains("TMT:  stopping the Transaction Manager Thread!!");
    }));
    EXPECT_EQ(rig.host.porCalls.load(), 1);
    EXPECT_EQ(rig.host.porTimeout.load(), 5000);
    ASSERT_EQ(rig.link->writeCount(), 2u);
    EXPECT_EQ(firstCommandId(rig.link->write(1)), K::POR);
    const auto boxes = rig.host.viewImpl.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "API Timeout Error");
    EXPECT_EQ(boxes[0].message,
              "The API timeout has been reached, closing down connection with the device.");
    EXPECT_TRUE(boxes[0].errorIcon);
    EXPECT_TRUE(logs.contains("TMT:  The API timeout has been reached"));
    EXPECT_TRUE(logs.contains("TMT:  stopping the Transaction Manager Thread!!"));
    EXPECT_TRUE(
        eventually([&] { return logs.contains("Shutting down here, disposing timers..."); }));

    // Stopped: nothing leaves the queue. What was queued then is dropped when a
    // new link starts the manager again, and what is queued after is sent.
    auto stale = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
    rig.cm.sendTransaction(stale, "stale");
    rig.start();
    EXPECT_EQ(stale->queueOutcome(), Outcome::Dropped);
    auto late = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 100000);
    rig.cm.sendTransaction(late, "late");
    ASSERT_TRUE(rig.link->waitForWrites(3));
    EXPECT_EQ(firstCommandId(rig.link->write(2)), K::SENSE);
    EXPECT_TRUE(rig.tmt().isRunning());
    rig.receive(answerFor(late));
    rig.advance(1799999);  // a fresh inactivity time from the restart
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.tmt().isRunning());
    EXPECT_EQ(rig.host.porCalls.load(), 1);
}

TEST(TransactionManager, AwaitedSendWithoutAnswerReturnsFalse) {
    ProtocolRig rig;
    rig.start();
    // One send allowed; 20 s is both the caller's (real) wait and the manager's
    // (manual) time-out, which the test reaches first.
    auto t = transactionWith(K::STIM, K::STIM_WRITE_MODE, 20000, 1);
    t->HasQueuedSynchBehavior = true;
    auto result =
        std::async(std::launch::async, [&] { return rig.cm.sendTransaction(t, "awaited", true); });
    ASSERT_TRUE(rig.written(1));
    rig.advance(20001);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(t->queueOutcome(), Outcome::Dropped);
}

TEST(TransactionManager, AwaitedSendAnsweredWithADeviceErrorLeavesTheCode) {
    ProtocolRig rig;
    rig.start();
    auto t = transactionWith(K::STIM, K::STIM_DW_ON_OFF, 20000);
    t->HasQueuedSynchBehavior = true;
    auto result =
        std::async(std::launch::async, [&] { return rig.cm.sendTransaction(t, "awaited", true); });
    ASSERT_TRUE(rig.link->waitForWrites(1));
    const auto& c = t->getFirstCommand();
    rig.receive(responseTransaction(
        t->getSequenceNum(),
        {{0x8001, K::STIM_DW_ON_OFF, c->getSequenceNum(), u32Payload(0xFEEEEE1D)}}));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(rig.cm.getAndClearLastErrorCode(), static_cast<int>(0xFEEEEE1Du));
    EXPECT_EQ(rig.cm.getAndClearLastErrorCode(), 0);
}

// What the answer changes (a stop frees its slot) is in place when the awaited
// send returns: the finished handler runs before the caller is released.
TEST(TransactionManager, AnAwaitedSendReturnsOnlyAfterItsFinishedHandlerRan) {
    ProtocolRig rig;
    rig.start();
    auto t = transactionWith(K::STIM, K::STIM_DW_ON_OFF, 20000);
    t->HasQueuedSynchBehavior = true;
    std::atomic<bool> handled{false};
    t->setFinishedHandler([&](Transaction&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handled = true;
    });
    auto result = std::async(std::launch::async, [&] {
        const bool answered = rig.cm.sendTransaction(t, "awaited", true);
        return answered && handled.load();
    });
    ASSERT_TRUE(rig.link->waitForWrites(1));
    rig.receive(answerFor(t));
    EXPECT_TRUE(result.get());
}

TEST(TransactionManager, AFailingLinkNeverEndsTheThread) {
    ProtocolRig rig;
    rig.start();
    rig.link->throwOnWrite = true;
    auto a = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100, 3);
    rig.cm.sendTransaction(a, "a");
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.tmt().isRunning());
    EXPECT_EQ(rig.link->writeCount(), 0u);
    rig.link->throwOnWrite = false;
    rig.advance(120);  // the retry finds the link working again
    ASSERT_TRUE(rig.link->waitForWrites(1));
    EXPECT_EQ(a->SendNum.load(), 2);
}

// An emergency stop withdraws what would start or change stimulation (the
// transaction in flight too: not written again), holds the queue until it
// ends, and a start built before it that is queued later is never written.
TEST(TransactionManager, AnEmergencyHoldWithdrawsStartsHoldsTheQueueAndDropsOlderStarts) {
    using Role = Transaction::StimulationRole;
    ProtocolRig rig;
    rig.start();
    auto start = transactionWith(K::STIM, K::STIM_DW_ON_OFF, 50, 1);
    start->StimRole = Role::StartsOrChanges;
    auto stop = transactionWith(K::STIM, K::STIM_DW_ON_OFF, 50, 3);
    stop->StimRole = Role::Stops;
    auto change = transactionWith(K::STIM, K::STIM_CHANGE_DW_AMP, 50, 1);
    change->StimRole = Role::StartsOrChanges;
    std::vector<std::string> finished;
    start->setFinishedHandler([&](Transaction& t) {
        finished.push_back(std::string("start ") + (t.Written ? "written" : "unwritten"));
    });
    rig.cm.sendTransaction(start, "start");
    rig.cm.sendTransaction(stop, "stop");
    rig.cm.sendTransaction(change, "change");
    ASSERT_TRUE(rig.written(1));  // the start is in flight

    auto& tmt = rig.cm.getTransactionManagerThread();
    const std::uint64_t before = tmt.emergencyState();
    // Built before the hold begins: never written after it.
    auto older = transactionWith(K::STIM, K::STIM_DW_ON_OFF, 50, 1);
    older->StimRole = Role::StartsOrChanges;
    older->EmergencyGeneration = ServerModel::TransactionManagerThread::emergencyGeneration(before);
    const auto withdrawn = tmt.beginEmergencyHold();
    EXPECT_EQ(withdrawn, (std::vector<std::shared_ptr<Transaction>>{start, change}));
    EXPECT_TRUE(ServerModel::TransactionManagerThread::emergencyActive(tmt.emergencyState()));
    EXPECT_TRUE(finished.empty());  // left to the emergency stop, once its command is out
    for (const auto& t : withdrawn) t->reportFinished();
    EXPECT_EQ(finished, (std::vector<std::string>{"start written"}));
    EXPECT_EQ(start->answerOutcome(), Transaction::AnswerOutcome::Withdrawn);
    rig.cm.sendTransaction(older, "older");
    rig.advance(200);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 1u);  // held: the stop waits
    EXPECT_EQ(rig.cm.transactionQueue().size(), 2u);

    tmt.endEmergencyHold();
    ASSERT_TRUE(rig.written(2));
    rig.receive(answerFor(stop));
    ASSERT_TRUE(eventually([&] { return older->queueOutcome() == Outcome::Dropped; }));
    EXPECT_EQ(older->answerOutcome(), Transaction::AnswerOutcome::Withdrawn);
    EXPECT_FALSE(older->Written.load());
    rig.advance(200);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 2u);  // the start once, the stop once
    EXPECT_EQ(firstCommandId(rig.link->writes()[1].bytes), K::STIM);
    EXPECT_EQ(stop->queueOutcome(), Outcome::Answered);
}

// An awaited send on an idle queue is written by its caller (no hop through
// the manager's thread); behind a queued transaction, or while an emergency
// stop holds the queue, it waits its turn and the manager writes it. Either
// way the link sees one queued transaction at a time, in queue order.
TEST(TransactionManager, AnAwaitedSendIsWrittenByItsCallerOnlyOnAnIdleQueue) {
    enum class Before { Nothing, QueuedTransaction, EmergencyHold };
    const struct {
        Before before;
        bool byCaller;
    } cases[] = {{Before::Nothing, true},
                 {Before::QueuedTransaction, false},
                 {Before::EmergencyHold, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        ProtocolRig rig;
        rig.start();
        std::mutex writersMutex;
        std::vector<std::thread::id> writers;
        rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t>) {
            std::lock_guard lock(writersMutex);
            writers.push_back(std::this_thread::get_id());
        };
        auto first = transactionWith(K::STIM, K::STIM_WRITE_MODE, 100000);
        if (c.before == Before::QueuedTransaction) {
            rig.cm.sendTransaction(first, "first");
            ASSERT_TRUE(rig.written(1));
        }
        if (c.before == Before::EmergencyHold) rig.tmt().beginEmergencyHold();
        const std::size_t writesBefore = rig.link->writeCount();
        auto t = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 20000);
        t->HasQueuedSynchBehavior = true;
        std::promise<std::thread::id> callerId;
        auto result = std::async(std::launch::async, [&] {
            callerId.set_value(std::this_thread::get_id());
            return rig.cm.sendTransaction(t, "awaited", true);
        });
        const std::thread::id caller = callerId.get_future().get();
        if (c.before != Before::Nothing) {
            // Queued behind `first`, or alone under the hold: only then is the
            // queue known not to be idle when the caller looked.
            const std::size_t queued = c.before == Before::QueuedTransaction ? 2u : 1u;
            ASSERT_TRUE(eventually([&] { return rig.cm.transactionQueue().size() == queued; }));
            ASSERT_TRUE(eventually([&] { return t->queueOutcome() == Outcome::Pending; }));
            ASSERT_TRUE(rig.settle());
            EXPECT_EQ(rig.link->writeCount(), writesBefore);  // not overtaken, not written
            if (c.before == Before::QueuedTransaction) rig.receive(answerFor(first));
            if (c.before == Before::EmergencyHold) rig.tmt().endEmergencyHold();
        }
        ASSERT_TRUE(rig.link->waitForWrites(writesBefore + 1));
        EXPECT_EQ(firstCommandId(rig.link->write(writesBefore)), K::SENSE);
        rig.receive(answerFor(t));
        EXPECT_TRUE(result.get());
        EXPECT_TRUE(rig.cm.transactionQueue().empty());
        std::lock_guard lock(writersMutex);
        EXPECT_EQ(writers.back() == caller, c.byCaller);
    }
}

// A transaction its caller wrote keeps the retry rule: after its time-out the
// manager writes the same bytes again.
TEST(TransactionManager, AnAwaitedSendWrittenByItsCallerIsRetriedAfterItsTimeout) {
    ProtocolRig rig;
    rig.start();
    auto t = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 20000, 2);
    t->HasQueuedSynchBehavior = true;
    auto result =
        std::async(std::launch::async, [&] { return rig.cm.sendTransaction(t, "awaited", true); });
    ASSERT_TRUE(rig.written(1));
    rig.advance(20001);
    ASSERT_TRUE(rig.written(2));
    EXPECT_EQ(rig.link->write(0), rig.link->write(1));
    EXPECT_EQ(t->SendNum.load(), 2);
    rig.receive(answerFor(t));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(t->queueOutcome(), Outcome::Answered);
}

// Runs in the ThreadSanitizer build (label protocol-concurrency): several
// threads send queued, awaited and direct transactions while a device thread
// answers what the link receives.

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "ProtocolTestSupport.h"

using namespace kesttest;
using Outcome = KestLib::Transaction::QueueOutcome;
namespace K = KestLib;

namespace {
// Answers every written transaction whose first command is not TEST, on a
// thread of its own, as a receive thread would. Counts queued transactions
// written while an earlier one still waited for its answer (the queue writes
// one at a time, whoever writes it: the manager or an awaited caller).
class DeviceThread {
  public:
    explicit DeviceThread(ProtocolRig& rig) : rig_(rig) {
        rig.link->onWrite = [this](std::size_t, std::span<const std::uint8_t> bytes) {
            std::lock_guard lock(mutex_);
            if (firstCommandId(Bytes(bytes.begin(), bytes.end())) != K::TEST &&
                queuedWritten_++ != queuedAnswered_)
                ++overlapping_;
            pending_.emplace_back(bytes.begin(), bytes.end());
            cv_.notify_one();
        };
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~DeviceThread() {
        thread_.request_stop();
        cv_.notify_all();
    }
    int overlapping() {
        std::lock_guard lock(mutex_);
        return overlapping_;
    }

  private:
    void run(std::stop_token st) {
        for (;;) {
            Bytes written;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return st.stop_requested() || !pending_.empty(); });
                if (pending_.empty()) return;
                written = std::move(pending_.front());
                pending_.pop_front();
            }
            if (firstCommandId(written) == K::TEST) continue;  // direct sends go unanswered
            {
                // Counted before the answer arrives: it frees the queue for the next.
                std::lock_guard lock(mutex_);
                ++queuedAnswered_;
            }
            rig_.receive(answerTo(written));
        }
    }
    ProtocolRig& rig_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Bytes> pending_;
    int queuedWritten_ = 0;
    int queuedAnswered_ = 0;
    int overlapping_ = 0;
    std::jthread thread_;
};
}  // namespace

TEST(Concurrency, ManySendersWhileResponsesArrive) {
    ProtocolRig rig;
    rig.start();
    DeviceThread device(rig);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::shared_ptr<K::Transaction>> queued[kThreads];
    std::vector<std::future<int>> senders;
    for (int n = 0; n < kThreads; ++n) {
        senders.push_back(std::async(std::launch::async, [&, n] {
            int awaitedOk = 0;
            for (int i = 0; i < kPerThread; ++i) {
                auto q = transactionWith(K::STIM, static_cast<std::uint16_t>(i % 20), 100000);
                queued[n].push_back(q);
                rig.cm.sendTransaction(q, "queued");
                auto a = transactionWith(K::SENSE, K::SENSE_WRITE_REG, 20000);
                a->HasQueuedSynchBehavior = true;
                if (rig.cm.sendTransaction(a, "awaited", true)) ++awaitedOk;
                Bytes direct = rig.cm.encodeCommandHeader(K::TEST, K::TEST_SRAM, 4);
                rig.cm.sendCommand(direct, true);
                rig.tmt().setStimInProgress(i % 2 == 0);
                rig.cm.getLastStatusInfo();
                rig.cm.getAndClearLastErrorCode();
            }
            return awaitedOk;
        }));
    }
    int awaitedOk = 0;
    for (auto& s : senders) awaitedOk += s.get();
    EXPECT_EQ(awaitedOk, kThreads * kPerThread);
    ASSERT_TRUE(eventually([&] { return rig.cm.transactionQueue().empty(); }));
    for (const auto& list : queued)
        for (const auto& t : list) EXPECT_EQ(t->queueOutcome(), Outcome::Answered);
    EXPECT_EQ(rig.cm.commandsInProgress().size(), 0u);
    EXPECT_EQ(device.overlapping(), 0);
    // Every write is one whole transaction: nothing interleaved on the link.
    const auto writes = rig.link->writes();
    EXPECT_EQ(writes.size(), static_cast<std::size_t>(3 * kThreads * kPerThread));
    for (const auto& w : writes) {
        const auto tx = K::Wire::TransactionView::at(w.bytes, 0);
        ASSERT_TRUE(tx);
        EXPECT_EQ(tx->bytes.size(), w.bytes.size());
    }
    ASSERT_TRUE(rig.settle());
}

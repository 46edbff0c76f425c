/*
 * Stands in for the host side of the stimulation model and keeps a plain copy of each transaction
 * it is given. Queued and synchronized sends both pass through record(), which appends to one list
 * in call order; tests empty that list with take() or takeCommands(). Queued transactions also
 * stay pending until answerAll() marks them answered. One mutex guards the recorded lists and the
 * counter, but not the plain flags and syncResult.
 */
#pragma once
// A StimHost that records what the stimulation model sends, for white-box
// tests of the configuration manager.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/wire/Transaction.h"
#include "stim/StimHost.h"

namespace kesttest {

// Holds copies of the fields and payload, so it stays valid after the transaction is gone.
struct SentCommand {
    std::uint16_t main = 0;
    std::uint16_t sub = 0;
    std::uint16_t seq = 0;
    std::vector<std::uint8_t> payload;
};

struct SentTransaction {
    std::string label;
    bool synchronized = false;
    int timeoutMs = 0;
    std::vector<SentCommand> commands;
};

class FakeStimHost : public KestLib::Types::StimHost {
  public:
    // record() locks the mutex itself and std::mutex is not recursive, so the lock here may be
    // taken only after that call.
    void queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                          const std::string& label) override {
        record(*t, label, false, 0);
        t->setQueueOutcome(KestLib::Transaction::QueueOutcome::Pending);
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(t));
    }
    // The device answered everything queued so far.
    void answerAll() {
        std::lock_guard lock(mutex_);
        for (auto& t : pending_) t->setQueueOutcome(KestLib::Transaction::QueueOutcome::Answered);
        pending_.clear();
    }
    // Returns at once with the result the test has set; the transaction is neither kept as pending
    // nor given an outcome.
    int sendSynchronized(const std::shared_ptr<KestLib::Transaction>& t, const std::string& label,
                         int timeoutMs) override {
        record(*t, label, true, timeoutMs);
        return syncResult;
    }
    bool isStreamingMode() const override { return streaming; }
    void setStimInProgress(bool inProgress) override {
        std::lock_guard lock(mutex_);
        // Counts only the calls with true; a reset to false leaves no trace.
        if (inProgress) ++stimInProgressSets;
    }
    void setForceOneUpdate(bool force) override { forceOneUpdate = force; }
    void displayMessageBox(const std::string& caption, const std::string& text, bool) override {
        std::lock_guard lock(mutex_);
        boxes.push_back(caption + ": " + text);
    }

    // Hands over the list and leaves an empty one, so a second call returns only what was sent in
    // between.
    std::vector<SentTransaction> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent, {});
    }
    // The commands of everything sent since the last take(), in order.
    std::vector<SentCommand> takeCommands() {
        std::vector<SentCommand> out;
        for (auto& t : take())
            for (auto& c : t.commands) out.push_back(std::move(c));
        return out;
    }

    int syncResult = 0;
    bool streaming = false;
    bool forceOneUpdate = false;
    int stimInProgressSets = 0;
    std::vector<std::string> boxes;
    std::vector<SentTransaction> sent;

  private:
    // The copy is built before locking, so the mutex is held just for the append.
    void record(const KestLib::Transaction& t, const std::string& label, bool sync, int timeoutMs) {
        SentTransaction s{label, sync, timeoutMs, {}};
        for (const auto& c : t.getCommandList())
            s.commands.push_back(
                {c->getCommandId(), c->getSubCommandId(), c->getSequenceNum(),
                 std::vector<std::uint8_t>(c->payload().begin(), c->payload().end())});
        std::lock_guard lock(mutex_);
        sent.push_back(std::move(s));
    }
    std::mutex mutex_;
    std::vector<std::shared_ptr<KestLib::Transaction>> pending_;
};

}  // namespace kesttest

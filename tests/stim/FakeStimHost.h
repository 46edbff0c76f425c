#pragma once
// A StimHost that records what the stimulation model sends, for white-box
// tests of the configuration manager. By default it plays a device that
// accepts everything at once: each queued transaction is answered (every
// command without error) as it is queued. With autoAnswer false the
// transactions wait in `pending` until the test answers, refuses, times out or
// drops them.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/wire/Transaction.h"
#include "protocol/wire/Wire.h"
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
    int retryCount = 0;
    int transactionTimeoutMs = 0;
};

class FakeStimHost : public KestLib::Types::StimHost {
  public:
    using Transaction = KestLib::Transaction;

    void queueTransaction(std::shared_ptr<Transaction> t, const std::string& label) override {
        record(*t, label, false, 0);
        t->setQueueOutcome(Transaction::QueueOutcome::Pending);
        if (autoAnswer) {
            answer(*t);
            return;
        }
        std::lock_guard lock(mutex_);
        pending.push_back(std::move(t));
    }
    int queueAndWait(std::shared_ptr<Transaction> t, const std::string& label,
                     int timeoutMs) override {
        record(*t, label, true, timeoutMs);
        t->setQueueOutcome(Transaction::QueueOutcome::Pending);
        if (!autoAnswer) {
            std::lock_guard lock(mutex_);
            pending.push_back(std::move(t));
            return syncResult;
        }
        return answer(*t);
    }
    std::uint64_t emergencyState() const override { return emergency; }
    bool linkUp() const override { return link; }
    std::string noLinkText() const override { return link ? "" : "No link to the ENS"; }
    std::int64_t nowMs() const override { return now; }
    bool isStreamingMode() const override { return streaming; }
    void setStimInProgress(bool inProgress) override {
        std::lock_guard lock(mutex_);
        if (inProgress) ++stimInProgressSets;
    }
    void setForceOneUpdate(bool force) override { forceOneUpdate = force; }
    void displayMessageBox(const std::string& caption, const std::string& text, bool) override {
        std::lock_guard lock(mutex_);
        boxes.push_back(caption + ": " + text);
    }
    void journal(const std::string& line) override {
        std::lock_guard lock(mutex_);
        journalLines.push_back(line);
    }

    // Answers t: every command without error, except those `refuse` gives a
    // code for; returns the first refusal code (0 when none).
    int answer(Transaction& t) {
        std::uint32_t first = 0;
        for (const auto& c : t.getCommandList()) {
            const std::uint32_t code = refuse ? refuse(*c) : 0;
            if (code != 0 && first == 0) first = code;
            std::vector<std::uint8_t> payload;
            std::uint16_t id = c->getCommandId();
            if (code != 0) {
                id = static_cast<std::uint16_t>(id | KestLib::Wire::ERROR_BIT_MASK);
                payload.resize(4);
                KestLib::Wire::writeU32(payload.data(), code);
            }
            c->setResponse(
                KestLib::CommandResponse(id, c->getSubCommandId(), c->getSequenceNum(), payload));
        }
        t.setAnswer(Transaction::AnswerOutcome::Answered, static_cast<int>(first));
        t.setQueueOutcome(Transaction::QueueOutcome::Answered);
        t.reportFinished();
        return static_cast<int>(first);
    }
    // Ends t without an answer: written (no answer in time) or not written.
    static void drop(Transaction& t, bool written,
                     Transaction::AnswerOutcome outcome = Transaction::AnswerOutcome::TimedOut) {
        t.Written = written;
        t.setAnswer(outcome);
        t.setQueueOutcome(Transaction::QueueOutcome::Dropped);
        t.reportFinished();
    }
    // Answers everything pending, in order (also what the answers queue).
    void answerAll() {
        for (;;) {
            std::shared_ptr<Transaction> t;
            {
                std::lock_guard lock(mutex_);
                if (pending.empty()) return;
                t = pending.front();
                pending.erase(pending.begin());
            }
            answer(*t);
        }
    }
    std::shared_ptr<Transaction> takePending() {
        std::lock_guard lock(mutex_);
        if (pending.empty()) return nullptr;
        auto t = pending.front();
        pending.erase(pending.begin());
        return t;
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

    bool autoAnswer = true;
    // A device error code for a command, or 0 to run it.
    std::function<std::uint32_t(const KestLib::Command&)> refuse;
    int syncResult = 0;
    bool streaming = false;
    bool forceOneUpdate = false;
    bool link = true;
    std::uint64_t emergency = 0;
    std::int64_t now = 0;
    int stimInProgressSets = 0;
    std::vector<std::string> boxes;
    std::vector<std::string> journalLines;
    std::vector<SentTransaction> sent;
    std::vector<std::shared_ptr<Transaction>> pending;

  private:
    void record(const Transaction& t, const std::string& label, bool sync, int timeoutMs) {
        SentTransaction s{
            label, sync, timeoutMs, {}, t.RetryCount.load(), t.TransactionTimeout.load()};
        for (const auto& c : t.getCommandList())
            s.commands.push_back(
                {c->getCommandId(), c->getSubCommandId(), c->getSequenceNum(),
                 std::vector<std::uint8_t>(c->payload().begin(), c->payload().end())});
        std::lock_guard lock(mutex_);
        sent.push_back(std::move(s));
    }
    std::mutex mutex_;
};

}  // namespace kesttest

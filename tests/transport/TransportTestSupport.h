#pragma once
// Small fakes for the transport tests: a protocol that records the transactions
// it is handed, a view and host that record their callbacks, log capture, and
// builders for wire bytes. Waiting helpers wait on condition variables; their
// deadline is only a safety net against a hang, never a speed check.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/KestLogger.h"
#include "base/ViewInterface.h"
#include "protocol/Link.h"
#include "protocol/wire/Wire.h"
#include "transport/SessionHost.h"

namespace kesttest {

using Bytes = std::vector<std::uint8_t>;
inline constexpr auto kSafetyNet = std::chrono::seconds(30);

// Something that changes under a mutex and can be waited for. Predicates run
// with the mutex held: they read the fields, not the locking getters.
class Observable {
  public:
    template <class Pred>
    bool waitUntil(Pred pred) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kSafetyNet, [&] { return pred(); });
    }

  protected:
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

class FakeProtocol final : public ServerModel::ProtocolPort, public Observable {
  public:
    std::size_t processTransaction(std::span<const std::uint8_t> received,
                                   std::size_t offset) override {
        const auto header = KestLib::Wire::TransactionHeader::read(received.data() + offset);
        // The splitter hands the bytes up to the transaction's end.
        EXPECT_EQ(received.size(), offset + header.totalSize());
        Bytes copy(received.begin() + static_cast<std::ptrdiff_t>(offset), received.end());
        if (onTransaction) onTransaction(copy);
        update([&] { transactions_.push_back(std::move(copy)); });
        return header.totalSize();
    }
    void endOfRead() override {
        update([&] { readEnds_.push_back(transactions_.size()); });
    }
    void startTransactionManager() override {
        update([&] { ++managerStarts_; });
    }
    void setStimInProgress(bool inProgress) override {
        update([&] { stimFlags_.push_back(inProgress); });
    }

    std::vector<Bytes> transactions() const {
        std::lock_guard lock(mutex_);
        return transactions_;
    }
    bool waitForTransactions(std::size_t n) const {
        return waitUntil([&] { return transactions_.size() >= n; });
    }
    // For each end of a read: how many transactions had been processed then.
    std::vector<std::size_t> readEnds() const {
        std::lock_guard lock(mutex_);
        return readEnds_;
    }
    int managerStarts() const {
        std::lock_guard lock(mutex_);
        return managerStarts_;
    }
    std::vector<bool> stimFlags() const {
        std::lock_guard lock(mutex_);
        return stimFlags_;
    }
    // Runs on the receiving thread before the transaction is recorded (may throw).
    std::function<void(const Bytes&)> onTransaction;

  private:
    std::vector<Bytes> transactions_;
    std::vector<std::size_t> readEnds_;
    int managerStarts_ = 0;
    std::vector<bool> stimFlags_;
};

struct MessageBox {
    std::string caption;
    std::string message;
    bool errorIcon;
};

class RecordingView final : public ServerModel::DefaultViewInterfaceAdapter, public Observable {
  public:
    void writeOutput(const std::string& output) override {
        update([&] { outputs_.push_back(output); });
    }
    void displayMessageBox(const std::string& caption, const std::string& message,
                           bool errorIcon) override {
        update([&] { boxes_.push_back({caption, message, errorIcon}); });
    }
    void updateConnectionCount(std::int64_t count) override {
        update([&] { counts_.push_back(count); });
    }
    void updateMode(const std::string& mode, bool blink) override {
        update([&] { modes_.push_back(mode + (blink ? "/blink" : "")); });
    }
    void updateLocalAddress(const std::string& address) override {
        update([&] { addresses_.push_back(address); });
    }
    void continueAutoStart() override {
        update([&] { ++autoStarts_; });
    }

    std::vector<std::string> outputs() const { return get(outputs_); }
    std::vector<MessageBox> boxes() const { return get(boxes_); }
    std::vector<std::int64_t> counts() const { return get(counts_); }
    std::vector<std::string> modes() const { return get(modes_); }
    std::vector<std::string> addresses() const { return get(addresses_); }
    int autoStarts() const { return get(autoStarts_); }
    bool hasOutput(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::find(outputs_.begin(), outputs_.end(), text) != outputs_.end();
    }
    bool waitForOutput(const std::string& text) const {
        return waitUntil(
            [&] { return std::find(outputs_.begin(), outputs_.end(), text) != outputs_.end(); });
    }
    bool waitForOutputStartingWith(const std::string& prefix) const {
        return waitUntil([&] {
            return std::any_of(outputs_.begin(), outputs_.end(),
                               [&](const std::string& o) { return o.rfind(prefix, 0) == 0; });
        });
    }
    bool waitForAutoStarts(int n) const {
        return waitUntil([&] { return autoStarts_ >= n; });
    }
    bool waitForBoxes(std::size_t n) const {
        return waitUntil([&] { return boxes_.size() >= n; });
    }
    bool waitForCount(std::int64_t count) const {
        return waitUntil([&] { return !counts_.empty() && counts_.back() == count; });
    }

  private:
    template <class T>
    T get(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    std::vector<std::string> outputs_;
    std::vector<MessageBox> boxes_;
    std::vector<std::int64_t> counts_;
    std::vector<std::string> modes_;
    std::vector<std::string> addresses_;
    int autoStarts_ = 0;
};

class TestHost final : public ServerModel::SessionHost, public Observable {
  public:
    ServerModel::ViewInterface& view() override { return view_; }
    void setSessionStartedErrorCode(int code) override {
        update([&] { errorCode_ = code; });
    }
    void signalSessionStarted() override {
        update([&] { ++signals_; });
    }
    void startHandshake() override {
        if (onHandshake) onHandshake();
        update([&] { ++handshakes_; });
    }

    RecordingView& recorder() { return view_; }
    int errorCode() const {
        std::lock_guard lock(mutex_);
        return errorCode_;
    }
    int handshakes() const {
        std::lock_guard lock(mutex_);
        return handshakes_;
    }
    bool waitForHandshakes(int n) const {
        return waitUntil([&] { return handshakes_ >= n; });
    }
    bool waitForErrorCode() const {
        return waitUntil([&] { return errorCode_ != 0; });
    }
    int signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }
    // Runs on the link's set-up thread (may throw).
    std::function<void()> onHandshake;

  private:
    RecordingView view_;
    int errorCode_ = 0;
    int signals_ = 0;
    int handshakes_ = 0;
};

// Captures every log line at debug level for the test's lifetime.
class LogCapture {
  public:
    LogCapture() {
        KestLib::KestLogger::resetForTesting();
        KestLib::KestLogger::Setup(KestLib::LogLevel::Debug);
        memory_ = KestLib::KestLogger::enableMemoryAppender();
    }
    ~LogCapture() { KestLib::KestLogger::resetForTesting(); }
    std::vector<std::string> lines() const { return memory_->lines(); }
    // Lines containing `text`.
    int count(const std::string& text) const {
        const auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool has(const std::string& text) const { return count(text) > 0; }

  private:
    std::shared_ptr<KestLib::MemoryAppender> memory_;
};

// Threads of this process right now.
inline int threadCount();

// The thread count to compare with later: ThreadSanitizer starts a thread of its
// own when the process creates its first one, so one is created first.
inline int baselineThreadCount() {
    std::thread([] {}).join();
    return threadCount();
}

inline int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

// A response message: header (id, sub id, sequence, payload length) and payload.
// Not inlined: g++ 12 reports false array-bounds errors on the inlined copies.
[[gnu::noinline]] inline Bytes message(std::uint16_t id, std::uint16_t subId, std::uint16_t seq,
                                       Bytes payload = {}) {
    Bytes m(8 + payload.size());
    KestLib::Wire::MessageHeader{id, subId, seq, static_cast<std::uint16_t>(payload.size())}.write(
        m.data());
    if (!payload.empty()) std::memcpy(m.data() + 8, payload.data(), payload.size());
    return m;
}

// A transaction of the given messages; `firstField` 0xBAFF adds a 16-byte status block.
[[gnu::noinline]] inline Bytes transaction(std::uint16_t seq, const std::vector<Bytes>& messages,
                                           std::uint16_t firstField = 0x3AFF) {
    Bytes body;
    if (firstField & 0x8000) body.resize(16, 0x5A);
    for (const Bytes& m : messages) body.insert(body.end(), m.begin(), m.end());
    Bytes t(8 + body.size());
    KestLib::Wire::TransactionHeader{firstField, static_cast<std::uint16_t>(messages.size()), seq,
                                     static_cast<std::uint16_t>(body.size())}
        .write(t.data());
    if (!body.empty()) std::memcpy(t.data() + 8, body.data(), body.size());
    return t;
}

[[gnu::noinline]] inline Bytes concat(std::initializer_list<Bytes> parts) {
    std::size_t size = 0;
    for (const Bytes& p : parts) size += p.size();
    Bytes all(size);
    auto out = all.begin();
    for (const Bytes& p : parts) out = std::copy(p.begin(), p.end(), out);
    return all;
}

// A versions request as the library sends it, and the device's answer to it.
inline Bytes versionsRequest(std::uint16_t seq) {
    return transaction(seq, {message(5, 0, seq)});
}
inline Bytes versionsResponse(std::uint16_t seq) {
    Bytes payload(24, 0);
    payload[0] = 2;    // firmware major
    payload[2] = 160;  // firmware minor
    return transaction(seq, {message(5, 0, seq, payload)}, 0xBAFF);
}

}  // namespace kesttest

#pragma once
// Fakes and byte builders for the protocol tests: a link that records what is
// written (and can hold writes back, fail or throw), a host that records the
// view callbacks, a command manager on manual timers, and builders for the
// transactions the ENS sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/MessageView.h"
#include "protocol/wire/Wire.h"

namespace kesttest {

using Bytes = std::vector<std::uint8_t>;

// Polls `pred` until it holds or `limit` passes; the bound keeps a broken test
// from hanging.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class FakeLink final : public ServerModel::Link {
  public:
    struct Write {
        Bytes bytes;
        KestLib::Millis clockTime{0};  // on the injected clock
        std::chrono::steady_clock::time_point steadyTime;
    };
    explicit FakeLink(bool usb = false, const KestLib::Clock* clock = nullptr)
        : usb_(usb), clock_(clock) {}

    bool isUsb() const override { return usb_; }
    bool isConnected() const override { return connected.load(); }
    using Link::write;
    ServerModel::LinkWriteResult write(std::span<const std::uint8_t> bytes,
                                       std::chrono::milliseconds bound) override {
        std::unique_lock lock(mutex_);
        lastBound_ = bound;
        ++writers_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        --writers_;
        if (throwOnWrite.load()) throw std::runtime_error("connection reset by peer");
        if (!connected.load()) return {false, 0, "not connected", true};
        writes_.push_back({Bytes(bytes.begin(), bytes.end()),
                           clock_ ? clock_->now() : KestLib::Millis(0),
                           std::chrono::steady_clock::now()});
        const std::size_t index = writes_.size() - 1;
        lock.unlock();
        cv_.notify_all();
        if (onWrite) onWrite(index, bytes);
        if (failWrites.load()) return {false, bytes.size() / 2, "FT_IO_ERROR"};
        return {true, bytes.size(), "FT_OK"};
    }

    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    Bytes write(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return writes_.at(i).bytes;
    }
    std::size_t writeCount() const {
        std::lock_guard lock(mutex_);
        return writes_.size();
    }
    // The bound the last write was given.
    std::chrono::milliseconds lastBound() const {
        std::lock_guard lock(mutex_);
        return lastBound_;
    }
    // Waits until n writers are inside write() (held ones included).
    bool waitForWriters(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return writers_ >= n; });
    }
    bool waitForWrites(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return writes_.size() >= n; });
    }
    // While held, writers block inside write() (to pile up events meanwhile).
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }

    std::atomic<bool> connected{true};
    std::atomic<bool> failWrites{false};
    std::atomic<bool> throwOnWrite{false};
    // Called after each recorded write (index, bytes), outside the lock. Set
    // before the link is used.
    std::function<void(std::size_t, std::span<const std::uint8_t>)> onWrite;

  private:
    const bool usb_;
    const KestLib::Clock* clock_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Write> writes_;
    bool held_ = false;
    int writers_ = 0;
    std::chrono::milliseconds lastBound_{0};
};

class FakeLinkProvider final : public ServerModel::LinkProvider {
  public:
    std::shared_ptr<ServerModel::Link> currentLink() override {
        std::lock_guard lock(mutex_);
        return link_;
    }
    void set(std::shared_ptr<ServerModel::Link> link) {
        std::lock_guard lock(mutex_);
        link_ = std::move(link);
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<ServerModel::Link> link_;
};

class RecordingView final : public ServerModel::DefaultViewInterfaceAdapter {
  public:
    struct Box {
        std::string caption, message;
        bool errorIcon;
    };
    void statusOutput(const std::string& s) override { add(status_, s); }
    void writeOutput(const std::string& s) override { add(output_, s); }
    void updateCommandResponse(const std::string& s) override { add(commandResponses_, s); }
    void updateCommandData(const std::string& s) override { add(commandData_, s); }
    void displayMessageBox(const std::string& c, const std::string& m, bool icon) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({c, m, icon});
    }
    void updateStimData(int v) override { add(values_, "stim " + std::to_string(v)); }
    void updateSenseData(int v) override { add(values_, "sense " + std::to_string(v)); }
    void updateConnectionCount(std::int64_t v) override {
        add(values_, "connections " + std::to_string(v));
    }
    void senseConfigMuxResponseComplete() override { add(values_, "mux complete"); }

    std::vector<std::string> status() const { return get(status_); }
    std::vector<std::string> output() const { return get(output_); }
    std::vector<std::string> commandResponses() const { return get(commandResponses_); }
    std::vector<std::string> commandData() const { return get(commandData_); }
    std::vector<std::string> values() const { return get(values_); }
    std::vector<Box> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    bool hasOutput(const std::string& s) const {
        const auto all = output();
        return std::find(all.begin(), all.end(), s) != all.end();
    }

  private:
    void add(std::vector<std::string>& v, const std::string& s) {
        std::lock_guard lock(mutex_);
        v.push_back(s);
    }
    std::vector<std::string> get(const std::vector<std::string>& v) const {
        std::lock_guard lock(mutex_);
        return v;
    }
    mutable std::mutex mutex_;
    std::vector<std::string> status_, output_, commandResponses_, commandData_, values_;
    std::vector<Box> boxes_;
};

// The host: records callbacks; decides the firmware flags the way the
// application does; sends the POR through the command manager without waiting.
class FakeHost final : public ServerModel::ProtocolHost, public ServerModel::KestCallbackInterface {
  public:
    ServerModel::ViewInterface& view() override { return viewImpl; }
    ServerModel::KestCallbackInterface& kestCallback() override { return *this; }
    void sendPorAndWait(int timeoutMs) override {
        porTimeout.store(timeoutMs);
        ++porCalls;
        if (!manager) return;
        auto t = std::make_shared<KestLib::Transaction>();
        t->addCommand(std::make_shared<KestLib::Command>(KestLib::POR, KestLib::POR_POR));
        manager->sendTransaction(t, "POR Command", true, 0);
    }
    bool isNewFirmwareVersion() const override { return newFirmware.load(); }
    bool isKeepAliveDefaultVersion() const override { return keepAliveDefault.load(); }
    void getVersionsResponse(std::uint16_t fwMajor, std::uint16_t fwMinor, std::uint16_t,
                             std::uint16_t, std::uint32_t) override {
        ++versionCalls;
        if (fwMajor > 2 || (fwMajor == 2 && fwMinor >= 90)) newFirmware = true;
        if (fwMajor > 2 || (fwMajor == 2 && fwMinor >= 158)) keepAliveDefault = true;
    }

    RecordingView viewImpl;
    ServerModel::CommandManager* manager = nullptr;
    std::atomic<bool> newFirmware{false};
    std::atomic<bool> keepAliveDefault{false};
    std::atomic<int> porCalls{0};
    std::atomic<int> porTimeout{0};
    std::atomic<int> versionCalls{0};
};

// Captures every log line at debug level for the life of the object.
class LogCapture {
  public:
    LogCapture() {
        KestLib::KestLogger::resetForTesting();
        memory_ = KestLib::KestLogger::enableMemoryAppender();
        KestLib::KestLogger::Setup(KestLib::LogLevel::Debug);
    }
    ~LogCapture() { KestLib::KestLogger::resetForTesting(); }
    std::vector<std::string> lines() const { return memory_->lines(); }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Index of the first line holding `text` at or after `from`, or npos.
    std::size_t find(const std::string& text, std::size_t from = 0) const {
        const auto all = lines();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    }

  private:
    std::shared_ptr<KestLib::MemoryAppender> memory_;
};

// ---- What the ENS sends ----

struct Msg {
    std::uint16_t id = 0;
    std::uint16_t sub = 0;
    std::uint16_t seq = 0;
    Bytes payload;
};
using Status = std::array<std::uint8_t, 16>;

// The parts one after the other (written out by hand: g++ 12 warns falsely
// about vector::insert of small vectors at -O2).
inline Bytes concat(std::initializer_list<Bytes> parts) {
    std::size_t size = 0;
    for (const auto& p : parts) size += p.size();
    Bytes out(size);
    std::size_t at = 0;
    for (const auto& p : parts)
        for (std::uint8_t b : p) out[at++] = b;
    return out;
}

inline Bytes messageBytes(const Msg& m) {
    Bytes out(8 + m.payload.size());
    KestLib::Wire::MessageHeader{m.id, m.sub, m.seq, static_cast<std::uint16_t>(m.payload.size())}
        .write(out.data());
    for (std::size_t i = 0; i < m.payload.size(); ++i) out[8 + i] = m.payload[i];
    return out;
}

// A stream message: 0x2AFF, L = 4 + sample bytes, the tic, then zeros.
inline Bytes streamMessage(std::uint32_t tic, std::size_t sampleBytes) {
    Bytes out(8 + sampleBytes, 0);
    KestLib::Wire::writeU16(out.data(), KestLib::Wire::STREAM_RESPONSE);
    KestLib::Wire::writeU16(out.data() + 2, static_cast<std::uint16_t>(4 + sampleBytes));
    KestLib::Wire::writeU32(out.data() + 4, tic);
    return out;
}

// A transaction of already encoded messages, with a status block when given.
inline Bytes transactionOf(std::uint16_t seq, const std::vector<Bytes>& messages,
                           const std::optional<Status>& status = std::nullopt) {
    std::size_t bodySize = status ? status->size() : 0;
    for (const auto& m : messages) bodySize += m.size();
    Bytes out(8 + bodySize);
    KestLib::Wire::TransactionHeader{
        static_cast<std::uint16_t>(KestLib::Wire::TRANSACTION_ID | (status ? 0x8000 : 0)),
        static_cast<std::uint16_t>(messages.size()), seq, static_cast<std::uint16_t>(bodySize)}
        .write(out.data());
    std::size_t at = 8;
    if (status)
        for (std::uint8_t b : *status) out[at++] = b;
    for (const auto& m : messages)
        for (std::uint8_t b : m) out[at++] = b;
    return out;
}

inline Bytes responseTransaction(std::uint16_t seq, const std::vector<Msg>& messages,
                                 const std::optional<Status>& status = std::nullopt) {
    std::vector<Bytes> encoded;
    for (const auto& m : messages) encoded.push_back(messageBytes(m));
    return transactionOf(seq, encoded, status);
}

inline Bytes u32Payload(std::uint32_t v) {
    Bytes p(4);
    KestLib::Wire::writeU32(p.data(), v);
    return p;
}

// The answer the ENS gives to a written transaction: every message echoed
// with its ids and sequence number and an empty payload.
inline Bytes answerTo(std::span<const std::uint8_t> written) {
    const auto tx = KestLib::Wire::TransactionView::at(written, 0);
    if (!tx) throw std::runtime_error("not a transaction");
    std::vector<Msg> messages;
    std::size_t at = 0;
    for (int i = 0; i < tx->header.numberOfMessages; ++i) {
        const auto m = KestLib::Wire::MessageView::at(tx->body, at);
        if (!m) break;
        messages.push_back(
            {m->header.commandId, m->header.subCommandId, m->header.sequenceNum, {}});
        at += m->bytes.size();
    }
    return responseTransaction(tx->header.sequenceNum, messages);
}

inline std::shared_ptr<KestLib::Transaction> transactionWith(std::uint16_t id, std::uint16_t sub,
                                                             int timeoutMs = 100, int retries = 3,
                                                             std::uint16_t payloadLength = 0) {
    auto t = std::make_shared<KestLib::Transaction>();
    t->addCommand(std::make_shared<KestLib::Command>(id, sub, payloadLength));
    t->TransactionTimeout = timeoutMs;
    t->RetryCount = retries;
    return t;
}

inline std::uint16_t firstCommandId(const Bytes& written) {
    return written.size() >= 10 ? KestLib::Wire::readU16(written.data() + 8) : 0xFFFF;
}

// A command manager on a fake link, a fake host and manual timers. The
// transaction manager thread is started by start().
struct ProtocolRig {
    explicit ProtocolRig(bool usb = false)
        : link(std::make_shared<FakeLink>(usb, &timers.clock())), cm(host, timers) {
        host.manager = &cm;
        provider.set(link);
        cm.setLinkProvider(&provider);
    }
    ~ProtocolRig() {
        link->release();
        cm.getTransactionManagerThread().stop();
    }
    ServerModel::TransactionManagerThread& tmt() { return cm.getTransactionManagerThread(); }
    void start() { cm.startTransactionManager(); }
    // Waits until the manager thread has handled everything signalled so far.
    bool settle() {
        return eventually([&] { return tmt().isWaitingForEvents(); });
    }
    // Waits for the n-th write and for the manager to finish that turn (its send
    // timer is armed only after the write), so the clock can be moved safely.
    bool written(std::size_t n) { return link->waitForWrites(n) && settle(); }
    void receive(const Bytes& transaction) { cm.processTransaction(transaction, 0); }
    void advance(int ms) { timers.advance(KestLib::Millis(ms)); }

    KestLib::ManualTimerService timers;
    FakeHost host;
    std::shared_ptr<FakeLink> link;
    FakeLinkProvider provider;
    ServerModel::CommandManager cm;
};

}  // namespace kesttest

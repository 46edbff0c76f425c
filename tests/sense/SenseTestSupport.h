#pragma once
// Builders and fakes for the sensing tests: stream messages as the ENS sends
// them, a sense host that records what would be sent, a queue on a ring in
// the test's own memory, and a sample consumer that records what it gets.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/ProtocolTestSupport.h"
#include "protocol/wire/Command.h"
#include "protocol/wire/Transaction.h"
#include "sense/SM_Utility.h"
#include "sense/SampleConsumer.h"
#include "sense/SenseDataQueue3.h"
#include "sense/SenseHost.h"

namespace kesttest {

// Value of channel c in sample set s of a test stream.
inline std::int16_t testValue(std::uint32_t tic, int c) {
    return static_cast<std::int16_t>((static_cast<int>(tic % 1000) * 7 + c * 13) % 30000 - 15000);
}

// A stream message: 0x2AFF, length 4 + sample bytes, u32 tic, `sets` sample
// sets of `channels` values (testValue at tic + s * increment, or `value`).
inline Bytes streamMessage(std::uint32_t tic, int channels, int sets, int increment = 1,
                           std::function<std::int16_t(std::uint32_t, int)> value = testValue,
                           int extraBytes = 0) {
    const std::size_t samples = 2 * static_cast<std::size_t>(channels) * sets + extraBytes;
    Bytes m(8 + samples, 0);
    KestLib::Wire::writeU16(m.data(), 0x2AFF);
    KestLib::Wire::writeU16(m.data() + 2, static_cast<std::uint16_t>(4 + samples));
    KestLib::Wire::writeU32(m.data() + 4, tic);
    for (int s = 0; s < sets; ++s)
        for (int c = 0; c < channels; ++c) {
            const auto v = static_cast<std::uint16_t>(
                value(tic + static_cast<std::uint32_t>(s * increment), c));
            KestLib::Wire::writeU16(m.data() + 8 + 2 * (static_cast<std::size_t>(s) * channels + c),
                                    v);
        }
    return m;
}

// What the sense host was asked to send, by way.
struct SentCommand {
    std::string way;    // "queued", "awaited" or "direct"
    std::string label;  // the transaction's label ("" for direct)
    std::uint16_t mainId = 0, subId = 0;
    Bytes payload;
};

class FakeSenseHost final : public ServerModel::SenseHost {
  public:
    bool queueTransaction(KestLib::Transaction& t, const std::string& label) override {
        record("queued", label, t);
        return queueResult;
    }
    int sendSynchedTransaction(KestLib::Transaction& t, const std::string& label,
                               int timeoutMs) override {
        record("awaited", label, t);
        lastTimeout = timeoutMs;
        queuedSynch.push_back(t.HasQueuedSynchBehavior.load());
        return awaitedResult;
    }
    std::vector<std::uint8_t> sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                         std::span<const std::uint8_t> payload) override {
        sent.push_back({"direct", "", mainId, subId, Bytes(payload.begin(), payload.end())});
        transactions.push_back({sent.back()});
        return Bytes(16 + payload.size(), 0);
    }
    bool isLinkUp() const override { return linkUp; }

    void record(const std::string& way, const std::string& label, KestLib::Transaction& t) {
        std::vector<SentCommand> commands;
        for (const auto& c : t.getCommandList()) {
            const auto p = c->payload();
            commands.push_back(
                {way, label, c->getCommandId(), c->getSubCommandId(), Bytes(p.begin(), p.end())});
            sent.push_back(commands.back());
        }
        if (commands.empty()) commands.push_back({way, label, 0, 0, {}});
        transactions.push_back(commands);
    }

    std::vector<SentCommand> sent;                       // every command
    std::vector<std::vector<SentCommand>> transactions;  // grouped by transaction
    std::vector<bool> queuedSynch;
    bool queueResult = true;
    int awaitedResult = 0;
    int lastTimeout = 0;
    bool linkUp = true;
};

// A queue over a ring in this process's memory, as the exports use it.
struct QueueRig {
    ServerModel::SM_Utility ring{"/unused", false};
    ServerModel::SenseDataQueue3 queue{4, ring};
    QueueRig(int channels = 4, bool ipc = true) {
        ring.setupIpcProducer();
        queue.setNumChannels(channels);
        queue.setUseIPC(ipc);
    }
    // Hands one message to the queue as stream processing does.
    void feed(const Bytes& message) {
        queue.setSampleCount(KestLib::Wire::readU32(message.data() + 4));
        queue.setData(message, 0, queue.getNumChannels(), true);
        queue.endOfRead();  // each message a read of its own
    }
};

// A sample consumer that keeps a copy of everything it receives, in order.
// hold() makes its next onBatch wait until release() (a consumer that falls
// behind).
class RecordingConsumer final : public ServerModel::SampleConsumer {
  public:
    struct Item {
        bool isBatch = false;
        ServerModel::SampleEvent event;  // when not a batch
        // when a batch:
        int channels = 0;
        std::uint64_t stream = 0;
        std::vector<std::uint32_t> tics;
        std::vector<std::uint64_t> tics64, sequence;
        std::vector<std::int16_t> values;
        std::int64_t lostSets = 0;
    };

    void onBatch(const ServerModel::SampleBatch& b) override {
        Item item;
        item.isBatch = true;
        item.channels = b.channels();
        item.stream = b.stream().ordinal;
        item.tics.assign(b.tics().begin(), b.tics().end());
        item.tics64.assign(b.tics64().begin(), b.tics64().end());
        item.sequence.assign(b.sequence().begin(), b.sequence().end());
        item.values.assign(b.values().begin(), b.values().end());
        item.lostSets = b.lostSets();
        std::unique_lock lock(mutex_);
        items_.push_back(std::move(item));
        sets_ += b.size();
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
    }
    void onEvent(const ServerModel::SampleEvent& e) override {
        Item item;
        item.event = e;
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<Item> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t sets() const {
        std::lock_guard lock(mutex_);
        return sets_;
    }
    // Waits (bounded) until `pred(items)` holds.
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(items_); });
    }
    bool waitForSets(std::size_t n) {
        return waitUntil([&](const auto&) { return sets_ >= n; });
    }
    bool waitForEvent(ServerModel::SampleEventKind kind) {
        return waitUntil([&](const std::vector<Item>& items) {
            return std::any_of(items.begin(), items.end(),
                               [&](const Item& i) { return !i.isBatch && i.event.kind == kind; });
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;
    std::size_t sets_ = 0;
    bool held_ = false;
};

}  // namespace kesttest

#pragma once
// A device model on a manual clock, fed through the strict framer, with every
// transaction it sends kept and parsed by the host's rules.

#include <gtest/gtest.h>

#include <memory>

#include "base/Clock.h"
#include "sim/DeviceModel.h"
#include "sim/TransactionFramer.h"
#include "support/SimPeer.h"

namespace simtest {

using KestLib::Millis;
using kesttest::Bytes;
using kesttest::PeerCommand;
using kesttest::PeerMessage;
using kesttest::PeerTransaction;

struct RecordingSink : kestsim::DeviceSink {
    std::vector<kestsim::Outgoing> sent;
    int disconnects = 0, reconnects = 0;
    void send(kestsim::Outgoing t) override { sent.push_back(std::move(t)); }
    void disconnect() override { ++disconnects; }
    void reconnect() override { ++reconnects; }
};

inline Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
inline Bytes u32(std::uint32_t v) {
    Bytes b(4);
    KestLib::Wire::writeU32(b.data(), v);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class DeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override { rebuild(); }

    // A fresh device with the present config, connected over TCP.
    void rebuild() {
        sink.sent.clear();
        model = std::make_unique<kestsim::DeviceModel>(config, clock, faults, sink);
        model->onConnected(false);
    }

    // Sends the bytes as the host would and returns what the device sent.
    std::vector<PeerTransaction> feed(const Bytes& bytes) {
        const std::size_t before = sink.sent.size();
        for (auto& e : framer.feed(bytes, clock.now())) {
            if (auto* t = std::get_if<kestsim::FramedTransaction>(&e))
                model->handleTransaction(*t);
            else
                model->rejectTransaction(std::get<kestsim::FrameError>(e));
        }
        model->poll();
        return parsed(before);
    }
    PeerTransaction transact(const std::vector<PeerCommand>& commands) {
        const auto out = feed(kesttest::buildCommandTransaction(txSeq++, commands, msgSeq));
        EXPECT_FALSE(out.empty());
        return out.empty() ? PeerTransaction{} : out.front();
    }
    PeerMessage request(std::uint16_t mainId, std::uint16_t subId, Bytes payload = {}) {
        const auto t = transact({{mainId, subId, std::move(payload)}});
        EXPECT_EQ(t.messages.size(), 1u);
        return t.messages.empty() ? PeerMessage{} : t.messages.front();
    }
    // The device error code of a response (0 when it is no error response).
    std::uint32_t errorOf(std::uint16_t mainId, std::uint16_t subId, Bytes payload = {}) {
        const auto m = request(mainId, subId, std::move(payload));
        return m.header.isError() ? m.errorCode() : 0;
    }
    // Moves the clock to each deadline of the model on the way, as the
    // emulator's scheduler does; returns what was sent meanwhile.
    std::vector<PeerTransaction> advance(Millis d) {
        const std::size_t before = sink.sent.size();
        const Millis target = clock.now() + d;
        while (true) {
            const auto next = model->nextDeadline();
            if (!next || *next > target) break;
            clock.set(std::max(*next, clock.now()));
            model->poll();
        }
        clock.set(target);
        model->poll();
        return parsed(before);
    }
    std::vector<PeerTransaction> parsed(std::size_t from) const {
        std::vector<PeerTransaction> out;
        for (std::size_t i = from; i < sink.sent.size(); ++i) {
            auto t = kesttest::parsePeerTransaction(sink.sent[i].bytes);
            EXPECT_TRUE(t.has_value()) << "malformed transaction sent";
            if (t) out.push_back(std::move(*t));
        }
        return out;
    }
    std::array<std::uint8_t, 16> status() const { return model->composeStatus(); }

    KestLib::ManualClock clock{Millis(5000)};
    kestsim::DeviceConfig config;
    kestsim::FaultInjector faults{1};
    RecordingSink sink;
    kestsim::TransactionFramer framer;
    std::unique_ptr<kestsim::DeviceModel> model;
    std::uint16_t msgSeq = 0;
    std::uint16_t txSeq = 2;
};

}  // namespace simtest

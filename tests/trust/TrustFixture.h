#pragma once
// A TrustManager against the emulator's device model in this process: a fake
// link hands what the command manager writes to the model, and a device thread
// delivers the answers (after the fault rules' drops and delays, and a test's
// edits of a payload) to the command manager's response processing. The
// certificate stores are the test PKI's, laid out in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/AutoResetEvent.h"
#include "base/Clock.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/ProtocolTestSupport.h"
#include "sim/DeviceModel.h"
#include "sim/TransactionFramer.h"
#include "support/SimPeer.h"
#include "support/SimTestPki.h"
#include "support/TempDir.h"
#include "trust/TrustHost.h"
#include "trust/TrustManager.h"

namespace trusttest {

using kesttest::Bytes;
using namespace ServerModel;

// Bounds a wait that a broken test would never see end; never a speed check.
inline constexpr auto kSafetyNet = std::chrono::seconds(30);

class Host final : public TrustHost {
  public:
    explicit Host(kesttest::FakeHost& protocolHost) : protocolHost_(protocolHost) {}
    ViewInterface& view() override { return protocolHost_.viewImpl; }
    std::optional<std::string> configFileSubjectId() override { return subjectId; }
    void signalSessionStarted() override {
        ++signals;
        started.set();
    }
    std::optional<std::string> subjectId;
    std::atomic<int> signals{0};
    KestLib::AutoResetEvent started;

  private:
    kesttest::FakeHost& protocolHost_;
};

// The device end of the fake link.
class Device {
  public:
    // Edits the payload of the answer to (main, sub) before it is sent.
    using Edit = std::function<void(Bytes& payload)>;

    Device(const kestsim::DeviceConfig& config, bool usb)
        : config_(config), model_(config_, clock_, faults_, sink_) {
        model_.onConnected(usb);
        thread_ = std::jthread([this](std::stop_token st) { deliver(st); });
    }
    ~Device() {
        thread_.request_stop();
        cv_.notify_all();
    }

    void attach(CommandManager& cm) { cm_ = &cm; }
    // Runs on the writing thread: the model answers at once.
    void received(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(modelMutex_);
        for (auto& e : framer_.feed(Bytes(bytes.begin(), bytes.end()), clock_.now())) {
            if (auto* t = std::get_if<kestsim::FramedTransaction>(&e))
                model_.handleTransaction(*t);
            else
                model_.rejectTransaction(std::get<kestsim::FrameError>(e));
        }
        for (auto& out : sink_.take()) schedule(std::move(out));
    }
    void addFault(const std::string& kind, const std::string& arg) {
        std::lock_guard lock(modelMutex_);
        ASSERT_EQ(faults_.add(kind, arg), "");
    }
    void edit(std::uint16_t main, std::uint16_t sub, Edit e) {
        std::lock_guard lock(modelMutex_);
        edits_[{main, sub}] = std::move(e);
    }
    // Reads the model under its lock.
    template <class F>
    auto inspect(F f) {
        std::lock_guard lock(modelMutex_);
        return f(model_);
    }

  private:
    struct Sink final : kestsim::DeviceSink {
        std::vector<kestsim::Outgoing> sent;
        void send(kestsim::Outgoing t) override { sent.push_back(std::move(t)); }
        void disconnect() override {}
        void reconnect() override {}
        std::vector<kestsim::Outgoing> take() { return std::exchange(sent, {}); }
    };
    using Steady = std::chrono::steady_clock;

    void schedule(kestsim::Outgoing out) {
        kestsim::FaultInjector::ResponseFate fate;
        if (out.kind == kestsim::Outgoing::Kind::Response)
            fate = faults_.responseFate(out.answered);
        if (fate.drop) return;
        Bytes bytes = applyEdits(std::move(out.bytes));
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back(
                {Steady::now() + std::chrono::milliseconds(fate.delayMs), std::move(bytes)});
        }
        cv_.notify_all();
    }
    Bytes applyEdits(Bytes bytes) {
        if (edits_.empty()) return bytes;
        auto t = kesttest::parsePeerTransaction(bytes);
        if (!t) return bytes;
        bool changed = false;
        std::vector<kesttest::Msg> messages;
        for (auto& m : t->messages) {
            const auto it = edits_.find(
                {static_cast<std::uint16_t>(m.header.commandId & 0x7FFF), m.header.subCommandId});
            if (it != edits_.end()) {
                it->second(m.payload);
                changed = true;
            }
            messages.push_back(
                {m.header.commandId, m.header.subCommandId, m.header.sequenceNum, m.payload});
        }
        if (!changed) return bytes;
        return kesttest::responseTransaction(t->header.sequenceNum, messages, t->status);
    }
    void deliver(std::stop_token st) {
        std::unique_lock lock(queueMutex_);
        while (!st.stop_requested()) {
            if (queue_.empty()) {
                cv_.wait(lock, st, [&] { return !queue_.empty(); });
                continue;
            }
            auto next = std::min_element(queue_.begin(), queue_.end(),
                                         [](auto& a, auto& b) { return a.due < b.due; });
            if (next->due > Steady::now()) {
                const auto due = next->due;
                cv_.wait_until(lock, st, due, [] { return false; });
                continue;
            }
            Bytes bytes = std::move(next->bytes);
            queue_.erase(next);
            lock.unlock();
            if (cm_) cm_->processTransaction(bytes, 0);
            lock.lock();
        }
    }

    kestsim::DeviceConfig config_;
    KestLib::ManualClock clock_{KestLib::Millis(5000)};
    kestsim::FaultInjector faults_{1};
    Sink sink_;
    kestsim::TransactionFramer framer_;
    std::mutex modelMutex_;  // the model, the framer, the faults and the edits
    kestsim::DeviceModel model_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, Edit> edits_;
    CommandManager* cm_ = nullptr;

    struct Pending {
        Steady::time_point due;
        Bytes bytes;
    };
    std::mutex queueMutex_;
    std::condition_variable_any cv_;
    std::deque<Pending> queue_;
    std::jthread thread_;
};

// The PKI is made once per test program (key generation is the slow part).
class TrustFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pkiDir_ = new kesttest::TempDir(false);
        pki_ = new kesttest::TestPki(pkiDir_->path(), 1024);  // small keys: quick, and enough
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pkiDir_;
    }
    static kesttest::TestPki& pki() { return *pki_; }

    void SetUp() override {
        config.ensCertKeyPath = pki().signingKeyPem();
        config.trustRootPath = pki().rootPem();
        config.signingCertPath = pki().signingPem();
        config.subjectId = "SUBJ-7";
        host.subjectId = "SUBJ-7";
        pki().installStores(certs());
    }
    void TearDown() override {
        trust.reset();
        if (cm) cm->getTransactionManagerThread().stop();
        device.reset();  // no delivery after this
    }
    std::string certs() const { return dir.file("certs"); }
    std::shared_ptr<const CertificateStores> stores() const {
        return std::make_shared<PemCertificateStores>(certs());
    }
    // The device, the link and the command manager; then `prepare` may add
    // faults and edits before the handshake starts.
    void start(TrustModes mode, bool usb = false,
               const std::function<void(Device&)>& prepare = nullptr) {
        device = std::make_unique<Device>(config, usb);
        if (prepare) prepare(*device);
        cm = std::make_unique<CommandManager>(protocolHost, timers);
        protocolHost.manager = cm.get();
        device->attach(*cm);
        link = std::make_shared<kesttest::FakeLink>(usb);
        link->onWrite = [this](std::size_t, std::span<const std::uint8_t> b) {
            device->received(b);
        };
        links.set(link);
        cm->setLinkProvider(&links);
        cm->startTransactionManager();
        trust = std::make_unique<TrustManager>(*cm, host, usb, mode, stores());
    }
    void finish() {
        ASSERT_TRUE(host.started.waitFor(kSafetyNet));
        trust->waitForCompletion();
    }
    // (main, sub) of every command the device received.
    std::vector<std::pair<int, int>> received() {
        return device->inspect([](const kestsim::DeviceModel& m) {
            std::vector<std::pair<int, int>> out;
            for (const auto& r : m.commands().records()) out.emplace_back(r.mainId, r.subId);
            return out;
        });
    }

    kesttest::TempDir dir;  // the data folder too
    kestsim::DeviceConfig config;
    kesttest::FakeHost protocolHost;
    Host host{protocolHost};
    KestLib::ThreadTimerService timers;
    kesttest::FakeLinkProvider links;
    std::unique_ptr<Device> device;
    std::unique_ptr<CommandManager> cm;
    std::shared_ptr<kesttest::FakeLink> link;
    std::unique_ptr<TrustManager> trust;

  private:
    static inline kesttest::TempDir* pkiDir_ = nullptr;
    static inline kesttest::TestPki* pki_ = nullptr;
};

}  // namespace trusttest

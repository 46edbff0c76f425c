// Answers and links that fail, against the device emulator over TCP and over
// its virtual USB bridge: each waiting send gets its own answer whatever
// arrives around it (the emulator's delay, error and tx-error faults), and a
// device that stops reading cannot hold a sender longer than the write bound.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "EmulatorSession.h"
#include "protocol/wire/MessageIds.h"

using namespace kesttest;
using namespace ServerModel;
namespace K = KestLib;
using Answer = K::Transaction::AnswerOutcome;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kWaitMs = 10000;  // what a send may wait for its answer; never reached when it passes

std::shared_ptr<K::Transaction> request(std::uint16_t id, std::uint16_t sub,
                                        std::uint16_t payload = 0) {
    auto t = std::make_shared<K::Transaction>();
    t->addCommand(K::Command(id, sub, payload));
    return t;
}

// Waits (bounded) until `done` holds.
template <class F>
bool within(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ready(const std::future<bool>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

std::uint16_t idOf(const Bytes& message) {
    return message.size() >= 2 ? K::Wire::readU16(message.data()) : 0xFFFF;
}
std::uint16_t subOf(const Bytes& message) {
    return message.size() >= 4 ? K::Wire::readU16(message.data() + 2) : 0xFFFF;
}

class LinkEndToEnd : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!std::getenv("KEST_SIM_PATH")) GTEST_SKIP() << "KEST_SIM_PATH is not set";
        session = std::make_unique<EmulatorSession>(GetParam());
        ASSERT_TRUE(session->started());
    }
    CommandManager& cm() { return session->cm(); }
    SimControl& ctl() { return session->ctl(); }
    // A direct synchronised send on a thread of its own.
    std::future<bool> direct(const std::shared_ptr<K::Transaction>& t) {
        return std::async(std::launch::async,
                          [this, t] { return cm().sendTransaction(t, "direct", true, kWaitMs); });
    }
    // Waits until the emulator has received `n` commands more than `from`.
    void awaitCommands(std::int64_t from, std::int64_t n = 1) {
        ASSERT_TRUE(within([&] { return session->commandsReceived() >= from + n; }));
    }
    std::unique_ptr<EmulatorSession> session;
};

INSTANTIATE_TEST_SUITE_P(Links, LinkEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "VirtualUsb" : "Tcp"; });
}  // namespace

TEST_P(LinkEndToEnd, APingAnswerBeforeADelayedAnswerLeavesItWaiting) {
    ctl().call("fault delay 5/0:300:1");
    const auto before = session->commandsReceived();
    auto versions = request(K::VER_STATUS, K::VER_STATUS_VERSIONS);
    auto waiting = direct(versions);
    awaitCommands(before);
    // A keep-alive ping goes out as the transaction manager sends it, and its
    // answer comes first.
    Bytes ping = request(K::PING, K::PING_STIM_KEEP_ALIVE)->getByteBuffer();
    ASSERT_EQ(cm().sendCommand(ping, true, true), CommandManager::SEND_OK);
    ASSERT_TRUE(within([&] { return subOf(cm().lastResponse()) == K::PING_STIM_KEEP_ALIVE; }));
    EXPECT_FALSE(ready(waiting));

    EXPECT_TRUE(waiting.get());
    const Bytes own = versions->answerResponse();
    EXPECT_EQ(idOf(own), K::VER_STATUS);
    ASSERT_GE(own.size(), 12u);
    EXPECT_EQ(K::Wire::readU16(own.data() + 10), 160);  // firmware minor version
}

TEST_P(LinkEndToEnd, ALateAnswerToADroppedTransactionDoesNotAnswerTheNextInFlight) {
    // The dropped transaction's answer comes while the next one waits for its own.
    ctl().call("fault delay 5/0:250:1");
    ctl().call("fault delay 0/1:600:1");
    auto dropped = request(K::VER_STATUS, K::VER_STATUS_VERSIONS);
    dropped->TransactionTimeout = 100;
    dropped->RetryCount = 1;
    auto next = request(K::PING, K::PING_MS_TICK);
    next->TransactionTimeout = kWaitMs;
    next->HasQueuedSynchBehavior = true;
    cm().sendTransaction(dropped, "dropped");
    EXPECT_TRUE(cm().sendTransaction(next, "next", true));
    EXPECT_EQ(dropped->queueOutcome(), K::Transaction::QueueOutcome::Dropped);
    const Bytes own = next->answerResponse();
    EXPECT_EQ(idOf(own), K::PING);
    EXPECT_EQ(subOf(own), K::PING_MS_TICK);
    EXPECT_EQ(ctl().call("faults")["counters"]["delayed"].asInt(), 2);
}

TEST_P(LinkEndToEnd, TwoSynchronisedSendsFromTwoThreadsEachGetTheirOwnAnswerAndCode) {
    ctl().call("fault delay 5/0:300:1");
    ctl().call("fault error 0/1:0xFEEEEE10:1");
    const auto before = session->commandsReceived();
    auto slow = request(K::VER_STATUS, K::VER_STATUS_VERSIONS);
    auto slowDone = direct(slow);
    awaitCommands(before);
    auto failing = request(K::PING, K::PING_MS_TICK);
    EXPECT_TRUE(direct(failing).get());
    EXPECT_FALSE(ready(slowDone));
    EXPECT_EQ(failing->answerErrorCode(), static_cast<int>(0xFEEEEE10u));
    EXPECT_EQ(idOf(failing->answerResponse()), 0x8000 | K::PING);

    EXPECT_TRUE(slowDone.get());
    EXPECT_EQ(slow->answerErrorCode(), 0);
    EXPECT_EQ(idOf(slow->answerResponse()), K::VER_STATUS);
}

TEST_P(LinkEndToEnd, ATransactionErrorAnswersTheHeadAndNotAnEarlierDirectSend) {
    ctl().call("fault delay 0/1:500:1");
    ctl().call("fault tx-error 5/0:0xFFEEEE02:1");
    const auto before = session->commandsReceived();
    auto earlier = request(K::PING, K::PING_MS_TICK);
    auto earlierDone = direct(earlier);
    awaitCommands(before);
    auto head = request(K::VER_STATUS, K::VER_STATUS_VERSIONS);
    head->HasQueuedSynchBehavior = true;
    head->TransactionTimeout = kWaitMs;
    EXPECT_TRUE(cm().sendTransaction(head, "head", true));
    EXPECT_EQ(head->answerErrorCode(), static_cast<int>(0xFFEEEE02u));
    EXPECT_EQ(idOf(head->answerResponse()), 0x8000 | K::Wire::TRANSACTION_RESP_ERR_ID);
    EXPECT_FALSE(ready(earlierDone));

    EXPECT_TRUE(earlierDone.get());
    EXPECT_EQ(earlier->answerErrorCode(), 0);
    EXPECT_EQ(subOf(earlier->answerResponse()), K::PING_MS_TICK);
}

TEST_P(LinkEndToEnd, APeerThatStopsReadingCannotHoldAStopLongerThanTheBound) {
    LogCapture log;
    constexpr auto kBound = std::chrono::milliseconds(300);
    cm().setWriteBound(kBound);
    ctl().call("reading off");
    // A sender fills the buffers until a write cannot finish (bounded count).
    std::atomic<int> written{0};
    auto filler = std::async(std::launch::async, [&] {
        Bytes big = request(K::PING, K::PING_ONLY, 752)->getByteBuffer();  // 768 bytes
        int rc = CommandManager::SEND_OK;
        for (int i = 0; i < 200000 && rc == CommandManager::SEND_OK; ++i) {
            rc = cm().sendCommand(big, true);
            if (rc == CommandManager::SEND_OK) ++written;
        }
        return rc;
    });
    // The buffers are full once the count stands still.
    int last = -1;
    ASSERT_TRUE(within([&] {
        const int now = written.load();
        if (now == last) return true;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return false;
    }));

    // The stop's reset: at once, or after the bound at most, it is not sent.
    const auto t0 = Clock::now();
    auto por = request(K::POR, K::POR_POR);
    EXPECT_FALSE(cm().sendTransaction(por, "POR Command", true, 5000));
    EXPECT_EQ(por->answerOutcome(), Answer::NoLink);
    EXPECT_LT(Clock::now() - t0, kBound + std::chrono::seconds(2));
    EXPECT_EQ(filler.get(), CommandManager::SEND_WRITE_FAILED);  // the write that could not finish

    // The loss is reported once, with its reason; the session stays started.
    ASSERT_TRUE(
        within([&] { return log.has("The link to the ENS was lost: a write of 768 bytes"); }));
    EXPECT_EQ(log.count("The link to the ENS was lost"), 1u);
    EXPECT_TRUE(session->app->sessionManager.isSessionStarted());
    EXPECT_EQ(cm().currentLink(), nullptr);
    Bytes next = por->getByteBuffer();
    EXPECT_EQ(cm().sendCommand(next), CommandManager::SEND_NO_CONNECTION);
    EXPECT_EQ(cm().noLinkText().rfind("The link to the ENS was lost: a write of 768 bytes", 0), 0u);
    const auto t1 = Clock::now();
    session->app->sessionManager.stopSession();
    EXPECT_LT(Clock::now() - t1, kBound + std::chrono::seconds(2));
}

TEST_P(LinkEndToEnd, ALinkTheDeviceClosesIsReportedOnceAndReleasesTheWaiter) {
    LogCapture log;
    ctl().call("fault drop 5/0:1");
    cm().setFirmwareMajorVersion(2);
    const auto before = session->commandsReceived();
    auto unanswered = request(K::VER_STATUS, K::VER_STATUS_VERSIONS);
    auto waiting = direct(unanswered);
    awaitCommands(before);
    ctl().call("close");
    EXPECT_FALSE(waiting.get());  // released by the loss, not by its 10 s time-out
    EXPECT_EQ(unanswered->answerOutcome(), Answer::NoLink);
    ASSERT_TRUE(within([&] { return log.has("The link to the ENS was lost: "); }));
    EXPECT_EQ(log.count("The link to the ENS was lost"), 1u);
    EXPECT_EQ(cm().FirmwareMajorVersion(), -1);
    EXPECT_TRUE(session->app->sessionManager.isSessionStarted());
}

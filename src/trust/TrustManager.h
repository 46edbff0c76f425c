#pragma once
// TrustManager: the handshake that runs when a link to the ENS comes up, before
// the session counts as started. On a thread of its own ("TrustMgr connection
// {id}") it sends its sequence of transactions one at a time, each queued and
// awaited through the transaction manager, and signals the application's
// session-start event when the sequence ends, whatever its outcome (except in
// the WIFI__USB_TRANSITION mode).
//
// This build runs the DEVELOPMENT mode: the sequence is the versions request
// only (VER_STATUS / VER_STATUS_VERSIONS, 25000 ms), followed by a read of the
// device's fault list when the status block reports a fault, and the four
// levels are DEVELOPMENT. Other modes run the same versions request and leave
// the levels at NO_TRUST/DEMO; the certificate exchange is not part of it.
//
// Threads: constructed on the link's set-up thread (USB receive thread or
// socket io thread), which it never blocks. One trust thread runs at a time in
// the process: a start while another handshake runs is refused, and that
// earlier run (still waiting for its versions response) completes on the new
// link and signals the start. The getters may be read from any thread.
// Destroying a TrustManager waits for its thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KestLib {
class Logger;
}

namespace ServerModel {

class CommandManager;
class TrustHost;

enum class TrustModes : std::uint16_t {
    DEVELOPMENT = 0,
    DEBUG = 1,
    CERTIFICATE_BASED = 2,
    WIFI__USB_TRANSITION = 3,
    MANUFACTURING = 4
};
enum class UsageLevel : std::uint16_t { DEMO = 0, HUMAN_USE = 1, DEVELOPMENT = 2 };
enum class ENSTrustLevel : std::uint16_t { NO_TRUST = 0, AUTH_SIGNED = 1, DEVELOPMENT = 2 };
enum class APITrustLevel : std::uint16_t {
    NO_TRUST = 0,
    AUTH_NO_PRIVATE_KEY = 1,
    AUTH_PRIVATE_KEY = 2,
    DEVELOPMENT = 3
};

const char* trustModeName(TrustModes mode);

class TrustManager {
  public:
    static constexpr int VERSIONS_TIMEOUT_MS = 25000;
    static constexpr int READ_FAULT_TIMEOUT_MS = 5000;

    // Starts the handshake (StartTransactionSequence(theTrustMode)).
    TrustManager(CommandManager& commandManager, TrustHost& host, bool usbConnection,
                 TrustModes theTrustMode = TrustModes::DEVELOPMENT);
    ~TrustManager();
    TrustManager(const TrustManager&) = delete;
    TrustManager& operator=(const TrustManager&) = delete;

    // False at once when a trust thread is active; otherwise builds the
    // sequence, starts the thread and returns true.
    bool StartTransactionSequence(TrustModes theTrustMode);
    static bool isTrustThreadActive() { return trustThreadActive.load(); }
    // Waits until this manager's thread has ended.
    void waitForCompletion();

    std::uint32_t LastErrorCode() const { return lastErrorCode_.load(); }
    UsageLevel EnsUsageLevel() const { return ensUsageLevel_.load(); }
    ENSTrustLevel EnsTrustLevel() const { return ensTrustLevel_.load(); }
    APITrustLevel ApiTrustLevel() const { return apiTrustLevel_.load(); }
    UsageLevel ApiUsageLevel() const { return apiUsageLevel_.load(); }
    TrustModes TrustMode() const { return trustMode_.load(); }
    bool usbConnection() const { return usbConnection_; }
    // Never true without the certificate exchange.
    bool KestSessionAuthenticated() const;
    // The firmware and FPGA version bytes of the versions response (zeros until then).
    std::vector<std::uint8_t> EnsFwVersion() const;
    std::vector<std::uint8_t> EnsFpgaVersion() const;
    // The fault list the device reported; empty when none was read.
    std::vector<std::uint8_t> EnsFaults() const;

  private:
    class MyTransactionSequence;
    friend class MyTransactionSequence;

    void run();
    void logFaultList(const std::vector<std::uint8_t>& payload);

    static std::atomic<bool> trustThreadActive;

    CommandManager& commandManager_;
    TrustHost& host_;
    KestLib::Logger& logger_;
    const bool usbConnection_;
    std::atomic<std::uint32_t> lastErrorCode_{0};
    std::atomic<ENSTrustLevel> ensTrustLevel_{ENSTrustLevel::NO_TRUST};
    std::atomic<UsageLevel> ensUsageLevel_{UsageLevel::DEMO};
    std::atomic<APITrustLevel> apiTrustLevel_{APITrustLevel::NO_TRUST};
    std::atomic<UsageLevel> apiUsageLevel_{UsageLevel::DEMO};
    std::atomic<TrustModes> trustMode_;
    mutable std::mutex mutex_;  // the byte fields below
    std::vector<std::uint8_t> fwVersion_ = std::vector<std::uint8_t>(4, 0);
    std::vector<std::uint8_t> fpgaVersion_ = std::vector<std::uint8_t>(4, 0);
    std::vector<std::uint8_t> ensFaults_;
    std::unique_ptr<MyTransactionSequence> sequence_;
    std::jthread thread_;
};

}  // namespace ServerModel

#pragma once
// TrustManager: the handshake that runs when a link to the ENS comes up, before
// the session counts as started. On a thread of its own ("TrustMgr connection
// {id}") it sends its sequence of transactions one at a time, each queued and
// awaited through the transaction manager, and signals the application's
// session-start event when the sequence ends, whatever its outcome (except in
// the WIFI__USB_TRANSITION mode, and except when a new link replaced it).
//
// DEVELOPMENT mode sends the versions request only and reports the four
// DEVELOPMENT levels. CERTIFICATE_BASED (also DEBUG, MANUFACTURING) runs the
// certificate exchange: the ENS presents its certificate message signed by the
// signing authority, the host presents its API certificate, answers the
// challenge encrypted to it, and sends its usage level signed by the signing
// authority; the ENS's subject ID is compared with the configuration's. The
// outcome is the four levels and KestSessionAuthenticated. The certificates
// come from CertificateStores (docs/certificates.md); private keys are loaded
// from their owner-only files only while a signature or decryption needs them.
//
// Every step is completed only by the answer matched to its own command: a late
// answer to an earlier step never raises a level. A step that times out is
// withdrawn from the queue and skipped; a transaction error ends the run.
//
// Secrets: the decrypted challenge travels in a transaction marked
// HasSecretPayload, so no log, dump or callback shows it; no key byte is ever
// logged.
//
// Threads: constructed on the link's set-up thread (USB receive thread or
// socket io thread), which it never blocks. One trust thread runs at a time in
// the process. stop() and supersede() end a run at once from any thread: no
// further step is sent and the step in flight is withdrawn. The getters may be
// read from any thread. Destroying a TrustManager stops its run and waits for
// its thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "trust/CertificateStores.h"
#include "trust/EnsCert.h"
#include "trust/TrustLevels.h"

namespace KestLib {
class Logger;
class Transaction;
}  // namespace KestLib

namespace ServerModel {

class CommandManager;
class Link;
class TrustHost;

class TrustManager {
  public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr int certChunk = 512;
    static constexpr int ssidSize = 32;
    static constexpr int subjectIdSize = 32;
    static constexpr int ensUsageSize = 16;
    static constexpr int apiUsageSize = 34;
    static constexpr int fwHashSize = 32;
    static constexpr int subjectIdMax = 32;
    static constexpr int VERSIONS_TIMEOUT_MS = 25000;
    static constexpr int READ_FAULT_TIMEOUT_MS = 5000;

    // Subject names sought in the stores.
    static constexpr const char* ROOT_SUBJECT = "CAKestRoot";
    static constexpr const char* SIGNING_SUBJECT = "CAKestSigning";
    static constexpr const char* API_SUBJECT = "KestAPI_";

    // Takes the configuration subject ID from the host, looks the certificates
    // up, builds the usage message (modes that send it) and starts the handshake
    // (StartTransactionSequence). `stores` defaults to the PEM folders of
    // PemCertificateStores::defaultFolder().
    TrustManager(CommandManager& commandManager, TrustHost& host, bool usbConnection,
                 TrustModes theTrustMode = TrustModes::DEVELOPMENT,
                 std::shared_ptr<const CertificateStores> stores = nullptr);
    ~TrustManager();
    TrustManager(const TrustManager&) = delete;
    TrustManager& operator=(const TrustManager&) = delete;

    // False at once when a trust thread is active; otherwise clears
    // lastErrorCode, builds the sequence, starts the thread and returns true.
    bool StartTransactionSequence(TrustModes theTrustMode);
    static bool isTrustThreadActive() { return trustThreadActive.load(); }
    // Waits until this manager's thread has ended.
    void waitForCompletion();
    // The session stops: the run ends at once and signals the session start.
    void stop();
    // A new link comes up: the run ends at once and does not signal; the new
    // link's handshake will.
    void supersede();

    // ---- Outcome (any thread) ----
    std::uint32_t LastErrorCode() const { return lastErrorCode_.load(); }
    UsageLevel EnsUsageLevel() const { return ensUsageLevel_.load(); }
    ENSTrustLevel EnsTrustLevel() const { return ensTrustLevel_.load(); }
    APITrustLevel ApiTrustLevel() const { return apiTrustLevel_.load(); }
    UsageLevel ApiUsageLevel() const { return apiUsageLevel_.load(); }
    TrustModes TrustMode() const { return trustMode_.load(); }
    bool usbConnection() const { return usbConnection_; }
    // ENS AUTH_SIGNED and HUMAN_USE, API AUTH_PRIVATE_KEY and HUMAN_USE, and
    // the ENS's subject ID matched the configuration's.
    bool KestSessionAuthenticated() const;
    std::optional<Bytes> EnsSubjectID() const;
    // An ENS subject ID was read and its first byte is not 0xFF.
    bool EnsSubjectIDvalid() const;
    // The ENS's subject ID equalled the configuration subject ID field.
    bool EnsCfgSubjectIDvalid() const { return ensCfgSubjectIDvalid_.load(); }
    std::optional<Bytes> ConfigFileSubjectID() const;
    void ConfigFileSubjectID(std::optional<Bytes> field);
    bool ConfigFileSubjectIDvalid() const { return ConfigFileSubjectID().has_value(); }
    Bytes EnsIcStatus() const;
    // The IC status was read from the ENS.
    bool EnsIcStatusIsvalid() const;
    // The fault list the device reported; empty when none was read.
    Bytes EnsFaults() const;
    // Parts of the ENS certificate message as read (zeros until then).
    Bytes EnsFwVersion() const;
    Bytes EnsFpgaVersion() const;
    Bytes EnsFwHash() const;
    Bytes EnsSsid() const;

    // ---- Certificates and usage message ----
    bool haveKestRootCert() const { return caKestRootCer_ != nullptr; }
    bool haveKestSigningCert() const { return caKestSigningCer_ != nullptr; }
    bool haveKestApiCert() const { return caKestApiCer_ != nullptr; }
    CertificatePtr caKestRootCer() const { return caKestRootCer_; }
    CertificatePtr caKestSigningCer() const { return caKestSigningCer_; }
    CertificatePtr caKestApiCer() const { return caKestApiCer_; }
    bool haveKestApiUsageMsg() const;
    std::optional<Bytes> kestApiUsageMsg() const;

    // ---- Cryptography (RSA PKCS#1 v1.5, SHA-256) ----
    // Logs "Signing exception: {reason}" and returns none on a failure.
    std::optional<Bytes> SignData(std::span<const std::uint8_t> message, EVP_PKEY* privateKey);
    // With the signing certificate's public key; false without one.
    bool VerifyData(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);
    bool VerifyData(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                    EVP_PKEY* publicKey);
    // With the signing certificate's private key (loaded for this call only).
    std::optional<Bytes> kestSignData(std::span<const std::uint8_t> message);
    // With the API certificate's private key (loaded for this call only).
    std::optional<Bytes> kestApiPrivateKeyDecrypt(std::span<const std::uint8_t> message);
    std::optional<Bytes> kestApiPublicKeyEncrypt(std::span<const std::uint8_t> message);
    // Builds and keeps the usage message for `usage` (needs the signing and the
    // API certificate and the signing key).
    void createAPIUsage(UsageLevel usage);
    ENScert signedENScert() const;

    // ---- Building blocks (also for tests) ----
    // 32 bytes: 0xFF, overwritten by the ID's ASCII bytes (at most 32), then one
    // 0 byte when the ID is shorter than 32.
    static Bytes configSubjectIdField(const std::string& subjectId);
    // Whole seconds from 1970-01-01 00:00:00 to now, both in local time.
    static std::int32_t localSecondsSince1970();
    struct SequenceInputs {
        TrustModes mode = TrustModes::DEVELOPMENT;
        bool usb = false;
        std::optional<Bytes> configSubjectId;  // the 32-byte field
        Bytes apiCertificateDer;               // empty: no API certificate
        std::optional<Bytes> usageMessage;
        std::int32_t localTimeSeconds = 0;
    };
    // The handshake's transactions for a mode, marked as the handshake sends them.
    static std::vector<std::shared_ptr<KestLib::Transaction>> buildTransactionList(
        const SequenceInputs& inputs);

  private:
    class MyTransactionSequence;
    friend class MyTransactionSequence;

    void run(std::stop_token stop);
    bool linkIsCurrent() const;
    void getAPIcertificates();
    void getAPIUsage();
    void logFaultList(const Bytes& payload);

    static std::atomic<bool> trustThreadActive;

    CommandManager& commandManager_;
    TrustHost& host_;
    KestLib::Logger& logger_;
    const bool usbConnection_;
    std::shared_ptr<const CertificateStores> stores_;
    std::weak_ptr<Link> link_;  // the link this handshake runs on
    bool hadLink_ = false;

    std::atomic<std::uint32_t> lastErrorCode_{0};
    std::atomic<ENSTrustLevel> ensTrustLevel_{ENSTrustLevel::NO_TRUST};
    std::atomic<UsageLevel> ensUsageLevel_{UsageLevel::DEMO};
    std::atomic<APITrustLevel> apiTrustLevel_{APITrustLevel::NO_TRUST};
    std::atomic<UsageLevel> apiUsageLevel_{UsageLevel::DEMO};
    std::atomic<TrustModes> trustMode_;
    std::atomic<bool> ensCfgSubjectIDvalid_{false};
    std::atomic<bool> superseded_{false};

    // Set in the constructor, then only read.
    CertificatePtr caKestRootCer_;
    CertificatePtr caKestSigningCer_;
    CertificatePtr caKestApiCer_;

    mutable std::mutex mutex_;  // the byte fields below
    std::optional<Bytes> ensSubjectID_;
    std::optional<Bytes> configFileSubjectID_;
    Bytes ensIcStatus_ = Bytes(16, 0);
    bool ensIcStatusRead_ = false;
    Bytes ensFaults_;
    ENScert signedENScert_;
    std::optional<Bytes> kestApiUsageMsg_;

    std::unique_ptr<MyTransactionSequence> sequence_;
    std::jthread thread_;
};

}  // namespace ServerModel

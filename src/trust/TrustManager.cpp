/*
 * Prepares the trust handshake for one link, runs it on its own thread and holds its outcome. The
 * constructor looks up the certificates, then builds the signed usage message from them, then
 * starts the sequence that carries both; each stage needs the result of the one before. run()
 * walks the transactions by index until the sequence ends, a stop is requested or the link
 * changes. Levels and flags are atomics, while the byte fields are copied in and out under mutex_.
 * One process-wide flag, trustThreadActive, keeps two managers from running handshakes at the same
 * time.
 */
#include "trust/TrustManager.h"

#include <fmt/format.h>
#include <kestlib.h>

#include <algorithm>
#include <ctime>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "base/ThreadName.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Transaction.h"
#include "protocol/wire/Wire.h"
#include "trust/TrustHost.h"
#include "trust/TrustSequence.h"

namespace ServerModel {

// Shared by all managers: StartTransactionSequence takes it, and run() gives it back as its last
// act.
std::atomic<bool> TrustManager::trustThreadActive{false};

namespace {
// Converts the library's int codes to the unsigned type of lastErrorCode_. A negative code wraps
// modulo 2^32, so -1 would be stored as 4294967295.
std::uint32_t code(int c) {
    return static_cast<std::uint32_t>(c);
}
}  // namespace

TrustManager::TrustManager(CommandManager& commandManager, TrustHost& host, bool usbConnection,
                           TrustModes theTrustMode, std::shared_ptr<const CertificateStores> stores)
    : commandManager_(commandManager),
      host_(host),
      logger_(KestLib::KestLogger::getLogger("ServerModel.TrustManager")),
      usbConnection_(usbConnection),
      stores_(stores ? std::move(stores)
                     : std::make_shared<const PemCertificateStores>(
                           PemCertificateStores::defaultFolder())),
      trustMode_(theTrustMode),
      signedENScert_(*this) {
    // The weak pointer lets the link be destroyed while the handshake runs. hadLink_ records that
    // there was one, because an expired link_ and one that was never set both lock to null.
    if (const auto link = commandManager_.currentLink()) {
        link_ = link;
        hadLink_ = true;
    }
    if (const auto id = host_.configFileSubjectId())
        configFileSubjectID_ = configSubjectIdField(*id);
    // trustMode_ is already set at this point; the lookup reads it to choose how loudly a missing
    // certificate is logged.
    getAPIcertificates();
    // The signing key is loaded only for a handshake that sends the usage message.
    if (theTrustMode != TrustModes::DEVELOPMENT && theTrustMode != TrustModes::WIFI__USB_TRANSITION)
        getAPIUsage();
    // When another handshake is active this returns false, and the manager is left without a
    // thread and with its levels at their initial values.
    StartTransactionSequence(theTrustMode);
}

// The stop request comes first so that the join does not wait for the remaining steps. The join
// must finish before the members are destroyed, since run() uses them.
TrustManager::~TrustManager() {
    stop();
    waitForCompletion();
}

void TrustManager::waitForCompletion() {
    // A thread cannot join itself, so a call from the trust thread returns at once instead of
    // failing.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TrustManager::stop() {
    thread_.request_stop();
}

void TrustManager::supersede() {
    // The flag is set before the stop request, so a run that sees the stop also sees that it was
    // superseded and does not signal the session start.
    superseded_ = true;
    thread_.request_stop();
}

bool TrustManager::StartTransactionSequence(TrustModes theTrustMode) {
    // The flag is taken before the thread starts, so two link-ups in a row can
    // never run two handshakes at once.
    if (trustThreadActive.exchange(true)) {
        logger_.warn("TrustMgr: a handshake is already running, {} handshake not started",
                     trustModeName(theTrustMode));
        return false;
    }
    // An earlier run of this manager has already released the flag, so this join is short. It
    // makes sure the old thread is done before sequence_ is replaced below.
    waitForCompletion();
    lastErrorCode_ = 0;
    trustMode_ = theTrustMode;
    logger_.info("TrustMgr TransactionList creation. TrustMode = {}", trustModeName(theTrustMode));
    // The inputs are a snapshot: the getters return copies made under the lock, so later changes
    // to the fields do not reach a list already built.
    SequenceInputs in;
    in.mode = theTrustMode;
    in.usb = usbConnection_;
    in.configSubjectId = ConfigFileSubjectID();
    if (caKestApiCer_) in.apiCertificateDer = caKestApiCer_->der();
    in.usageMessage = kestApiUsageMsg();
    in.localTimeSeconds = localSecondsSince1970();
    sequence_ = std::make_unique<MyTransactionSequence>(*this, commandManager_);
    for (auto& t : buildTransactionList(in)) sequence_->addTransaction(std::move(t));
    // In this mode the levels are given, not earned: they are set before the first transaction is
    // sent and do not depend on any answer.
    if (theTrustMode == TrustModes::DEVELOPMENT) {
        ensTrustLevel_ = ENSTrustLevel::DEVELOPMENT;
        ensUsageLevel_ = UsageLevel::DEVELOPMENT;
        apiTrustLevel_ = APITrustLevel::DEVELOPMENT;
        apiUsageLevel_ = UsageLevel::DEVELOPMENT;
    }
    try {
        // jthread passes its own stop token to the lambda, which is how stop() and supersede()
        // reach the run.
        thread_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
    } catch (...) {
        // Without a thread, run() will never release the flag; left set, it would block every
        // later handshake in the process.
        trustThreadActive = false;
        throw;
    }
    return true;
}

bool TrustManager::linkIsCurrent() const {
    // A manager built without a link has nothing to compare with, so its handshake may go on.
    if (!hadLink_) return true;
    const auto now = commandManager_.currentLink();
    // Both sides are null when the old link is destroyed and no new one exists; testing `now`
    // first keeps that from counting as a match.
    return now && now == link_.lock();
}

void TrustManager::run(std::stop_token stop) {
    KestLib::setCurrentThreadName(
        fmt::format("TrustMgr connection {}", KestLib::currentThreadId()));
    sequence_->setStopToken(stop);
    try {
        int index = 0;
        while (index >= 0) {
            // The stop is tested before the link, so a run that was superseded is logged as an
            // ordinary end and not as a lost link.
            if (stop.stop_requested()) {
                logger_.info("TrustMgr: handshake ended before transaction {} ({})", index,
                             superseded_.load() ? "a new link came up" : "the session stops");
                break;
            }
            if (!linkIsCurrent()) {
                logger_.error(
                    "TrustMgr: the link of this handshake is gone, ended before "
                    "transaction {}",
                    index);
                break;
            }
            // Returns the index of the next transaction to send; a negative one ends the loop.
            index = sequence_->sendTransaction(index, stop);
        }
    } catch (...) {
        // An exception leaving the thread function would terminate the process. Caught here, a
        // failed handshake still goes on to the signal and the flag below.
        logger_.error("TrustMgr: handshake failed: {}",
                      KestLib::describeFailure(std::current_exception()));
    }
    if (trustMode_.load() != TrustModes::WIFI__USB_TRANSITION && !superseded_.load())
        host_.signalSessionStarted();
    // Released last, so another handshake can start only after this one has finished signalling.
    trustThreadActive = false;
}

// ---- Outcome ----

bool TrustManager::KestSessionAuthenticated() const {
    // DEVELOPMENT levels do not pass: they are different values from AUTH_SIGNED, AUTH_PRIVATE_KEY
    // and HUMAN_USE. The five atomics are read one after another, not as one snapshot, so the
    // result is settled only once the run has ended.
    return ensTrustLevel_.load() == ENSTrustLevel::AUTH_SIGNED &&
           ensUsageLevel_.load() == UsageLevel::HUMAN_USE &&
           apiTrustLevel_.load() == APITrustLevel::AUTH_PRIVATE_KEY &&
           apiUsageLevel_.load() == UsageLevel::HUMAN_USE && ensCfgSubjectIDvalid_.load();
}

// Like the other byte getters, returns a copy made under the lock, so the caller never holds a
// reference into a field the trust thread may change.
std::optional<TrustManager::Bytes> TrustManager::EnsSubjectID() const {
    std::lock_guard lock(mutex_);
    return ensSubjectID_;
}
bool TrustManager::EnsSubjectIDvalid() const {
    std::lock_guard lock(mutex_);
    // The emptiness test guards the access to byte 0. Only 0xFF in that place makes a non-empty ID
    // invalid; a first byte of 0 passes.
    return ensSubjectID_ && !ensSubjectID_->empty() && (*ensSubjectID_)[0] != 0xFF;
}
std::optional<TrustManager::Bytes> TrustManager::ConfigFileSubjectID() const {
    std::lock_guard lock(mutex_);
    return configFileSubjectID_;
}
void TrustManager::ConfigFileSubjectID(std::optional<Bytes> field) {
    std::lock_guard lock(mutex_);
    configFileSubjectID_ = std::move(field);
}
TrustManager::Bytes TrustManager::EnsIcStatus() const {
    std::lock_guard lock(mutex_);
    return ensIcStatus_;
}
// Tells a status that was read as zeros from the 16 zeros the field starts with.
bool TrustManager::EnsIcStatusIsvalid() const {
    std::lock_guard lock(mutex_);
    return ensIcStatusRead_;
}
TrustManager::Bytes TrustManager::EnsFaults() const {
    std::lock_guard lock(mutex_);
    return ensFaults_;
}
TrustManager::Bytes TrustManager::EnsFwVersion() const {
    std::lock_guard lock(mutex_);
    return signedENScert_.fw_version;
}
TrustManager::Bytes TrustManager::EnsFpgaVersion() const {
    std::lock_guard lock(mutex_);
    return signedENScert_.fpga_version;
}
TrustManager::Bytes TrustManager::EnsFwHash() const {
    std::lock_guard lock(mutex_);
    return signedENScert_.fw_hash;
}
TrustManager::Bytes TrustManager::EnsSsid() const {
    std::lock_guard lock(mutex_);
    return signedENScert_.ssid;
}
// The copy keeps its pointer to this manager, which dangles once the manager is destroyed.
ENScert TrustManager::signedENScert() const {
    std::lock_guard lock(mutex_);
    return signedENScert_;
}
bool TrustManager::haveKestApiUsageMsg() const {
    std::lock_guard lock(mutex_);
    return kestApiUsageMsg_.has_value();
}
std::optional<TrustManager::Bytes> TrustManager::kestApiUsageMsg() const {
    std::lock_guard lock(mutex_);
    return kestApiUsageMsg_;
}

// ---- Building blocks ----

TrustManager::Bytes TrustManager::configSubjectIdField(const std::string& subjectId) {
    // The ENS holds ASCII: other characters become '?', as text out of the library does.
    const std::string ascii = KestLib::toAsciiSnapshot(subjectId);
    // "AB12" becomes 41 42 31 32 00 followed by 27 bytes of FF. An empty ID gives one 0 and 31
    // bytes of FF, and an ID of 32 or more characters fills the field with no 0 at the end.
    Bytes field(subjectIdSize, 0xFF);
    const std::size_t n = std::min<std::size_t>(ascii.size(), subjectIdMax);
    std::copy_n(ascii.begin(), n, field.begin());
    if (n < static_cast<std::size_t>(subjectIdSize)) field[n] = 0;
    return field;
}

std::int32_t TrustManager::localSecondsSince1970() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // time() counts in UTC, and tm_gmtoff is the local zone's offset in seconds, daylight saving
    // included. At UTC+1 a count of 1000000 becomes 1003600.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(now) + local.tm_gmtoff);
}

// ---- Certificates ----

void TrustManager::getAPIcertificates() {
    caKestRootCer_.reset();
    caKestSigningCer_.reset();
    caKestApiCer_.reset();
    try {
        // Each store is read once. The root and CA listings serve twice: they are searched for
        // their own certificates and passed to verifyChain as the material for every chain check.
        const auto root = stores_->certificates(StoreName::Root);
        const auto ca = stores_->certificates(StoreName::CertificateAuthority);
        const auto my = stores_->certificates(StoreName::My);
        // A problem with one entry is only logged; the certificates that could be read are still
        // considered.
        for (const auto* listing : {&root, &ca, &my})
            for (const auto& problem : listing->problems)
                logger_.warn("TrustMgr: certificate store: {}", problem);
        const std::pair<StoreName, const CertificateStores::Listing*> all[] = {
            {StoreName::Root, &root}, {StoreName::CertificateAuthority, &ca}, {StoreName::My, &my}};
        for (const auto& [store, listing] : all) {
            for (const auto& c : listing->certificates) {
                logger_.debug("{}", storeHeading(store));
                logger_.debug("Certificate: Subject = {}", c->subject());
            }
        }
        // The first certificate of the store that names `subject` and that
        // chains to a trusted root; the others are refused with their reason.
        const auto find = [&](const CertificateStores::Listing& listing,
                              const char* subject) -> CertificatePtr {
            // The store's order decides when several certificates qualify. The subject is compared
            // first, so unrelated certificates are neither verified nor reported as refused.
            for (const auto& c : listing.certificates) {
                if (!c->subjectNameContains(subject)) continue;
                const std::string why = verifyChain(*c, root.certificates, ca.certificates);
                if (why.empty()) return c;
                logger_.warn("TrustMgr: certificate refused: Subject = {}: {}", c->subject(), why);
            }
            return nullptr;
        };
        caKestRootCer_ = find(root, ROOT_SUBJECT);
        if (caKestRootCer_)
            logger_.info("Found CAKestRoot certificate: {}", caKestRootCer_->subject());
        caKestSigningCer_ = find(ca, SIGNING_SUBJECT);
        if (caKestSigningCer_)
            logger_.info("Found CAKestSigning certificate: {}", caKestSigningCer_->subject());
        caKestApiCer_ = find(my, API_SUBJECT);
        if (caKestApiCer_) logger_.info("Found Kest API certificate: {}", caKestApiCer_->subject());
    } catch (const std::exception& e) {
        // Whatever was found before the exception is dropped too, so after a read failure all
        // three count as missing in the checks below.
        logger_.error("TrustMgr: the certificate stores cannot be read: {}", e.what());
        caKestRootCer_.reset();
        caKestSigningCer_.reset();
        caKestApiCer_.reset();
    }
    // A missing certificate matters only to a handshake that exchanges them.
    const TrustModes mode = trustMode_.load();
    const KestLib::LogLevel level =
        mode == TrustModes::DEVELOPMENT || mode == TrustModes::WIFI__USB_TRANSITION
            ? KestLib::LogLevel::Debug
            : KestLib::LogLevel::Error;
    const auto missing = [&](std::string text) {
        if (logger_.isEnabled(level)) logger_.log(level, text);
    };
    // Each check overwrites the code of the one before: with all three missing, the root
    // certificate's code is the one that remains.
    if (!caKestApiCer_) {
        missing(fmt::format("TrustMgr: no valid Kest API certificate ({}...) in the My store",
                            API_SUBJECT));
        lastErrorCode_ = code(SESSION_SECURITY_API_CERTIFICATE_ERROR);
    }
    if (!caKestSigningCer_) {
        missing(fmt::format("TrustMgr: no valid {} certificate in the CA store", SIGNING_SUBJECT));
        lastErrorCode_ = code(SESSION_SECURITY_SIGNING_CERTIFICATE_ERROR);
    }
    if (!caKestRootCer_) {
        missing(fmt::format("TrustMgr: no valid {} certificate in the Root store", ROOT_SUBJECT));
        lastErrorCode_ = code(SESSION_SECURITY_ROOT_CERTIFICATE_ERROR);
    }
}

void TrustManager::getAPIUsage() {
    createAPIUsage(UsageLevel::HUMAN_USE);
}

// The old message is dropped first, so a failure at any point leaves no message instead of an
// outdated one.
void TrustManager::createAPIUsage(UsageLevel usage) {
    {
        std::lock_guard lock(mutex_);
        kestApiUsageMsg_.reset();
    }
    // Returns without a message of its own, since the certificate lookup has already reported the
    // missing signing certificate.
    if (!caKestSigningCer_) return;
    const auto fail = [&](const char* why) {
        logger_.error("TrustMgr: no Kest API Usage Level Message: {}", why);
        lastErrorCode_ = code(SESSION_SECURITY_API_USAGE_LEVEL_ERROR);
    };
    if (!caKestApiCer_) return fail("no Kest API certificate");
    // Layout of the 34 bytes: the usage level in two bytes, low byte first, then 32 bytes for the
    // API certificate's serial number. HUMAN_USE (1) gives 01 00. A shorter serial is followed by
    // zeros, a longer one is cut to 32 bytes.
    Bytes message(apiUsageSize, 0);
    const auto level = static_cast<std::uint16_t>(usage);
    message[0] = static_cast<std::uint8_t>(level);
    message[1] = static_cast<std::uint8_t>(level >> 8);
    const Bytes serial = caKestApiCer_->serialBytes();
    std::copy_n(serial.begin(), std::min<std::size_t>(serial.size(), apiUsageSize - 2),
                message.begin() + 2);
    const auto signature = kestSignData(message);
    if (!signature) return fail("it cannot be signed");
    // Checks the new signature against the certificate's public key, which catches a private key
    // file that does not belong to the certificate.
    const bool verified = VerifyData(message, *signature);
    logger_.debug("TrustMgr: Kest API Usage Level Message verified? {}",
                  KestLib::boolText(verified));
    if (!verified) return fail("its signature does not verify with the signing certificate");
    // Appended only after the check, because the signature covers the first 34 bytes alone. With a
    // 2048-bit signing key the whole is 34 + 256 = 290 bytes.
    message.insert(message.end(), signature->begin(), signature->end());
    {
        std::lock_guard lock(mutex_);
        kestApiUsageMsg_ = std::move(message);
    }
    logger_.info("TrustMgr: Kest API Usage Level = {}", usageLevelName(apiUsageLevel_.load()));
}

// ---- Cryptography ----

std::optional<TrustManager::Bytes> TrustManager::SignData(std::span<const std::uint8_t> message,
                                                          EVP_PKEY* privateKey) {
    std::string why;
    auto signature = Rsa::signSha256(privateKey, message, why);
    if (!signature) logger_.error("Signing exception: {}", why);
    return signature;
}

bool TrustManager::VerifyData(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature) {
    if (!caKestSigningCer_) return false;
    // Owns the key for the duration of the call; the overload below only borrows the raw pointer.
    const Rsa::PkeyPtr key = caKestSigningCer_->publicKey();
    return VerifyData(message, signature, key.get());
}

bool TrustManager::VerifyData(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature, EVP_PKEY* publicKey) {
    std::string why;
    // The caller gets false for both a wrong signature and a check that could not be made; only
    // the second is logged as an error.
    switch (Rsa::verifySha256(publicKey, message, signature, why)) {
        case Rsa::VerifyResult::Valid:
            return true;
        case Rsa::VerifyResult::Invalid:
            return false;
        case Rsa::VerifyResult::Failed:
            logger_.error("Signature verification exception: {}", why);
            return false;
    }
    return false;
}

std::optional<TrustManager::Bytes> TrustManager::kestSignData(
    std::span<const std::uint8_t> message) {
    if (!caKestSigningCer_) return std::nullopt;
    std::string why;
    std::optional<Bytes> signature;
    // The key handle lives only as long as this if/else, so the private key is freed before the
    // function returns, whether or not signing worked.
    if (const Rsa::PkeyPtr key = stores_->privateKey(*caKestSigningCer_, why)) {
        signature = SignData(message, key.get());
    } else {
        logger_.error("Signing exception: {}", why);
    }
    // Covers both a key that could not be loaded and a signing that failed.
    if (!signature) lastErrorCode_ = code(SESSION_SECURITY_SIGNING_CERTIFICATE_ERROR);
    return signature;
}

std::optional<TrustManager::Bytes> TrustManager::kestApiPrivateKeyDecrypt(
    std::span<const std::uint8_t> message) {
    // Starts with the reason for the first possible failure; the key lookup and the decryption put
    // their own reason in its place. All three failures then share one log line and one error
    // code.
    std::string why = "no Kest API certificate";
    std::optional<Bytes> plain;
    if (caKestApiCer_) {
        if (const Rsa::PkeyPtr key = stores_->privateKey(*caKestApiCer_, why))
            plain = Rsa::decryptPkcs1(key.get(), message, why);
    }
    if (!plain) {
        logger_.error("Decryption exception: {}", why);
        lastErrorCode_ = code(SESSION_SECURITY_API_PRIVATE_KEY_ERROR);
    }
    return plain;
}

std::optional<TrustManager::Bytes> TrustManager::kestApiPublicKeyEncrypt(
    std::span<const std::uint8_t> message) {
    std::string why = "no Kest API certificate";
    std::optional<Bytes> sealed;
    if (caKestApiCer_) {
        const Rsa::PkeyPtr key = caKestApiCer_->publicKey();
        // A null key needs no test here: encryptPkcs1 refuses it with the reason "no key".
        sealed = Rsa::encryptPkcs1(key.get(), message, why);
    }
    if (!sealed) {
        logger_.error("Encryption exception: {}", why);
        lastErrorCode_ = code(SESSION_SECURITY_API_CERTIFICATE_ERROR);
    }
    return sealed;
}

// ---- Fault list ----

void TrustManager::logFaultList(const Bytes& payload) {
    logger_.error("Fault payload raw = {}", KestLib::hexDump(payload));
    // Counts whole 32-bit words; one to three left-over bytes appear only in the raw line. With
    // the rule below, 12 bytes are 3 words and list 2 faults, while 128 bytes are 32 words and
    // list all 32. The test for 0 keeps the unsigned count from wrapping on an empty payload.
    std::size_t words = payload.size() / 4;
    // Kept as the device defines it: a short list ends with a 0 word, which is not
    // a fault; the raw line above and EnsFaults keep every byte.
    if (words < 32 && words > 0) --words;
    std::string text = "\nBegin Fault List:\n";
    // words never exceeds size / 4, so each four-byte read stays inside the payload.
    for (std::size_t i = 0; i < words; ++i) {
        text += fmt::format("   Fault[{}] = 0x{}\n", i,
                            KestLib::hexX(KestLib::Wire::readU32(payload.data() + i * 4)));
    }
    text += "End of Fault List.";
    logger_.error("{}", text);
}

}  // namespace ServerModel

/*
 * Plays the device's side of the authentication commands. handle() dispatches each request: mode,
 * time and firmware hash are served at any time, the rest only in authentication mode. A session
 * runs in order: the API certificate arrives in chunks, checkApiCertificate() extracts its key, a
 * random challenge is encrypted to that key, and a correct answer opens the way to usageLevel().
 * Each step leaves its result in a member that later steps test and securityByte() reports. Keys
 * and certificates loaded from the configuration outlast sessions.
 */
#include "TrustDevice.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "base/KestLogger.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
Logger& log() {
    return KestLogger::getLogger("kestsim.TrustDevice");
}

constexpr std::size_t kChallengeSize = 32;
constexpr std::size_t kUsageMessageSize = COM_USAGE_LEVEL_MSG_SIZE;
constexpr std::size_t kLargestCertificate = 16384;

// The usage message holds the serial most significant byte first, zero-filled
// after it; leading zero bytes (a sign byte) may or may not be there.
bool serialMatches(const Bytes& serial, std::span<const std::uint8_t> field) {
    // For serial 12 34 the field 00 12 34 00 00 matches, while 12 34 05 does not, because only
    // zeros may follow. Leading zeros are skipped in the field alone, so the serial must come
    // without them.
    std::size_t i = 0;
    while (i < field.size() && field[i] == 0) ++i;
    const auto t = field.subspan(i);
    if (t.size() < serial.size() || !std::equal(serial.begin(), serial.end(), t.begin()))
        return false;
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(serial.size()), t.end(),
                       [](std::uint8_t v) { return v == 0; });
}

// Takes a number in one, two or four bytes. Any other size, an empty payload included, gives no
// value, which the caller answers as out of range.
std::optional<std::uint32_t> flag(std::span<const std::uint8_t> b) {
    if (b.size() == 1) return b[0];
    if (b.size() == 2) return Wire::readU16(b.data());
    if (b.size() == 4) return Wire::readU32(b.data());
    return std::nullopt;
}
}  // namespace

TrustDevice::TrustDevice(const DeviceConfig& config) : config_(config) {
    // A file that fails to load does not stop construction; its message is added to problems_ and
    // the device runs without that item.
    std::string e;
    if (!config.ensCertKeyPath.empty()) {
        ensKey_ = crypto::loadPrivateKey(config.ensCertKeyPath, e);
        if (!ensKey_) problems_ += e + "; ";
    }
    if (!config.trustRootPath.empty()) {
        e.clear();
        roots_ = crypto::loadCertificates(config.trustRootPath, e);
        if (!e.empty()) problems_ += e + "; ";
    }
    if (!config.signingCertPath.empty()) {
        e.clear();
        signing_ = crypto::loadCertificates(config.signingCertPath, e);
        if (!e.empty()) problems_ += e + "; ";
    }
    // A configured hash counts only if it has the 32 bytes of a SHA-256. Otherwise it is derived
    // from the version text, so equal version numbers give equal hashes in every run.
    if (config.fwHash && config.fwHash->size() == 32) {
        fwHash_ = *config.fwHash;
    } else {
        const std::string image = "kest-ens-sim firmware " + std::to_string(config.fwMajor) + "." +
                                  std::to_string(config.fwMinor);
        fwHash_ = crypto::sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    }
}

// Forgets what the host has proved or sent for its API certificate. Certificates written to the
// device, the host time and the last refusal text stay.
void TrustDevice::resetSession() {
    authMode_ = false;
    apiCertDer_.clear();
    apiCertChunks_ = 0;
    apiCert_.reset();
    apiKey_.reset();
    challenge_.reset();
    challengePassed_ = false;
    usage_.reset();
}

std::uint8_t TrustDevice::securityByte() const {
    std::uint8_t b = 0;
    if (!signing_.empty() || !kestCert_.empty()) b |= 1u << 0;  // SEC_KEST_CERT_INSTALLED_BIT
    if (ensKey_ || !ensCert_.empty()) b |= 1u << 1;             // SEC_ENS_CERT_INSTALLED_BIT
    if (apiKey_) b |= 1u << 2;                                  // SEC_API_CERT_VALID_BIT
    if (challengePassed_) b |= 1u << 3;                         // SEC_API_CHALLENGE_PASSED_BIT
    if (authMode_) b |= 1u << 4;                                // SEC_API_AUTH_MODE_ON_BIT
    // The level is stored plus one, so that zero in the top three bits means no level was set:
    // level 0 gives 0x20 and level 2 gives 0x60.
    if (usage_) b |= static_cast<std::uint8_t>(((*usage_ + 1) & 0x7) << 5);  // connection level
    return b;
}

// Builds the 88 bytes that get signed: firmware hash at 0, version bytes 0 to 3 at 32 and 10 to 13
// at 36, ssid at 40, usage at 72. Longer inputs are cut to their field and shorter ones leave
// zeros, so the layout never shifts.
Bytes TrustDevice::ensCertMessage(std::span<const std::uint8_t> fwHash,
                                  std::span<const std::uint8_t> versions,
                                  std::span<const std::uint8_t> ssid,
                                  std::span<const std::uint8_t> usage) {
    Bytes m(88, 0);
    std::copy_n(fwHash.begin(), std::min<std::size_t>(32, fwHash.size()), m.begin());
    if (versions.size() >= 14) {
        std::copy_n(versions.begin(), 4, m.begin() + 32);
        std::copy_n(versions.begin() + 10, 4, m.begin() + 36);
    }
    std::copy_n(ssid.begin(), std::min<std::size_t>(32, ssid.size()), m.begin() + 40);
    std::copy_n(usage.begin(), std::min<std::size_t>(16, usage.size()), m.begin() + 72);
    return m;
}

EVP_PKEY* TrustDevice::ensKey() {
    // The fresh key is made on first use and then kept, so later reads are signed with the same
    // one. Once it exists, securityByte() shows the ENS certificate bit. The returned pointer
    // stays owned by ensKey_.
    if (!ensKey_) {
        log().warn(
            "no --ens-cert-key given: signing the ENS certificate with a fresh key no host trusts");
        ensKey_ = crypto::generateRsaKey(2048);
    }
    return ensKey_.get();
}

// The host receives only the code; the reason goes to the log and lastRefusal_. Plain
// Reply::fail() results leave lastRefusal_ as it was.
Reply TrustDevice::refuse(std::uint32_t code, std::string why) {
    log().info("AUTH refused ({}): {}", deviceErrorName(code), why);
    lastRefusal_ = std::move(why);
    return Reply::fail(code);
}

Reply TrustDevice::handle(const Request& r, const Context& c) {
    const auto& b = r.payload;
    switch (r.subId) {
        case AUTH_MODE_ON: {
            const auto v = flag(b);
            if (!v || *v > 1) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // Switching on, even when already on, starts a fresh session. Switching off only
            // clears the mode and leaves the other results in place.
            if (*v == 1) resetSession();
            authMode_ = *v == 1;
            return Reply::ok();
        }
        case AUTH_SET_TIME:
            if (b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // The time is stored with the device clock at that moment, so that AUTH_GET_TIME can
            // let it run on.
            hostTime_ = static_cast<std::int32_t>(Wire::readU32(b.data()));
            hostTimeSetMs_ = c.nowMs;
            return Reply::ok();
        case AUTH_GET_TIME: {
            Bytes out(4);
            // Whole elapsed seconds are added: 1000 set at 5000 ms reads 1002 at 7900 ms. Before
            // any time was set the answer is 0.
            const auto t =
                hostTime_
                    ? *hostTime_ + static_cast<std::int32_t>((c.nowMs - hostTimeSetMs_) / 1000)
                    : 0;
            Wire::writeU32(out.data(), static_cast<std::uint32_t>(t));
            return Reply::ok(std::move(out));
        }
        case AUTH_GET_FW_HASH:
            return Reply::ok(fwHash_);
        default:
            break;
    }
    // This comes before the second switch, so with the mode off an unknown subcommand is also
    // answered with COM_ERR_AUTH_MODE_OFF.
    if (!authMode_) return Reply::fail(COM_ERR_AUTH_MODE_OFF);
    switch (r.subId) {
        case AUTH_GET_ENS_CERT:
            return ensCertificate(b, c);
        case AUTH_WRITE_API_CERT: {
            // Any write, even one that is then refused, voids the earlier check, since the stored
            // bytes may no longer be those that were checked.
            apiCert_.reset();
            apiKey_.reset();
            challengePassed_ = false;
            // Offset 0 starts the certificate over, and the count of accepted chunks with it.
            if (b.size() >= 2 && Wire::readU16(b.data()) == 0) apiCertChunks_ = 0;
            Reply r = chunk(b, apiCertDer_);
            if (!r.error) ++apiCertChunks_;
            return r;
        }
        case AUTH_API_CERT:
            return checkApiCertificate();
        case AUTH_GET_CHALLENGE: {
            if (!apiKey_)
                return refuse(COM_ERR_API_CERT_FAIL,
                              "challenge asked before a valid API certificate");
            // A new challenge replaces an unanswered one, so only the latest can be answered.
            challenge_ = crypto::randomBytes(kChallengeSize);
            if (config_.failUndecryptableChallenge)
                return Reply::ok(
                    Bytes(static_cast<std::size_t>(EVP_PKEY_get_size(apiKey_.get())), 0xFF));
            auto sealed = crypto::encryptPkcs1(apiKey_.get(), *challenge_);
            if (!sealed)
                return refuse(COM_ERR_API_CERT_FAIL, "cannot encrypt to the API certificate's key");
            return Reply::ok(std::move(*sealed));
        }
        case AUTH_ANSWER_CHALLENGE: {
            // The four-iterator form of equal compares lengths as well, so an answer that is only
            // a correct prefix fails.
            const bool match =
                challenge_ && !config_.failWrongChallenge &&
                std::equal(b.begin(), b.end(), challenge_->begin(), challenge_->end());
            // Dropped before the result is looked at: each challenge allows one answer, and after
            // a wrong one the host must ask again.
            challenge_.reset();
            if (!match) return refuse(COM_ERR_AUTH_CHALLENGE, "wrong answer to the challenge");
            challengePassed_ = true;
            return Reply::ok();
        }
        case AUTH_SET_USAGE_LEVEL:
            return usageLevel(b);
        case AUTH_WRITE_KEST_CERT:
            if (!c.usb) return Reply::fail(COM_ERR_KEST_CERT_USB_ONLY);
            return chunk(b, kestCert_);
        case AUTH_WRITE_ENS_CERT:
            return chunk(b, ensCert_);
        case AUTH_INIT_CERT_FLASH:
            // Only certificates written by command are erased. The key and certificates loaded
            // from files remain, so their bits in securityByte() can stay set.
            kestCert_.clear();
            ensCert_.clear();
            return Reply::ok();
        default:
            return Reply::fail(COM_ERR_UNKNOWN_AUTH_SUBCOMMAND);
    }
}

Reply TrustDevice::ensCertificate(std::span<const std::uint8_t> b, const Context& c) {
    // Only the leading 16-bit offset is used; the longer form's last two bytes are accepted and
    // ignored.
    if (b.size() != 2 && b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::uint16_t offset = Wire::readU16(b.data());
    Bytes usage(16, 0);
    usage[0] = config_.ensUsageLevel;
    // The same usage block goes into the signed message and to the front of the returned data, so
    // the host can rebuild the message to check the signature.
    const Bytes message = ensCertMessage(fwHash_, c.versions, c.ssid, usage);
    auto sig = crypto::signSha256(ensKey(), message);
    if (!sig)
        return refuse(COM_ERR_FLASH_RD_FAILED,
                      "cannot sign the ENS certificate: " + crypto::lastError());
    // XOR with a nonzero value always changes the byte, so the signature keeps its length but is
    // altered.
    if (config_.failBadEnsSignature) (*sig)[sig->size() / 2] ^= 0x5A;
    Bytes data = usage;
    data.insert(data.end(), sig->begin(), sig->end());
    // An offset equal to the size is allowed and returns a length of 0. With a 2048-bit RSA key
    // the data is 16 + 256 = 272 bytes, so offset 200 returns 72.
    if (offset > data.size()) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    Bytes out(4);
    Wire::writeU16(out.data(), offset);
    Wire::writeU16(out.data() + 2, static_cast<std::uint16_t>(data.size() - offset));
    out.insert(out.end(), data.begin() + offset, data.end());
    return Reply::ok(std::move(out));
}

Reply TrustDevice::chunk(std::span<const std::uint8_t> b, Bytes& into) {
    // A chunk is a 16-bit offset, a 16-bit length that counts the whole payload including these
    // four bytes, and at least one data byte.
    if (b.size() < 5 || Wire::readU16(b.data() + 2) != b.size())
        return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::uint16_t offset = Wire::readU16(b.data());
    // Offset 0 discards what was stored, so a host can restart a transfer at any point.
    if (offset == 0) into.clear();
    // Chunks must follow without gap or overlap: after a first payload of 104 bytes, which stores
    // 100, the next offset must be 100. A repeated later chunk is refused and the stored bytes
    // stay.
    if (offset != into.size()) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    if (into.size() + b.size() - 4 > kLargestCertificate) return Reply::fail(COM_ERR_FILE_SIZE);
    into.insert(into.end(), b.begin() + 4, b.end());
    return Reply::ok();
}

Reply TrustDevice::checkApiCertificate() {
    // Cleared before any test, so each failing return below leaves no usable key, and without one
    // no challenge is given out.
    apiKey_.reset();
    challengePassed_ = false;
    apiCert_ = crypto::parseDer(apiCertDer_);
    if (!apiCert_) return refuse(COM_ERR_API_CERT_FAIL, "the API certificate is not DER");
    if (config_.failUntrustedApiCert)
        return refuse(COM_ERR_API_CERT_FAIL, "API certificates refused by option");
    const std::string subject = crypto::subjectText(apiCert_.get());
    if (subject.find("KestAPI_") == std::string::npos) {
        return refuse(COM_ERR_API_CERT_FAIL,
                      "the API certificate's subject lacks KestAPI_: " + subject);
    }
    // verifyChain() returns the reason for a failure, so an empty text means the chain was
    // accepted.
    if (const std::string why = crypto::verifyChain(apiCert_.get(), roots_, signing_);
        !why.empty()) {
        return refuse(COM_ERR_API_CERT_FAIL, "the API certificate is not trusted: " + why);
    }
    // X509_get_pubkey hands over a reference of its own, which apiKey_ takes and releases.
    apiKey_.reset(X509_get_pubkey(apiCert_.get()));
    if (!apiKey_) return refuse(COM_ERR_API_CERT_FAIL, "the API certificate has no usable key");
    log().info("API certificate accepted: {}", subject);
    return Reply::ok();
}

Reply TrustDevice::usageLevel(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::size_t len = Wire::readU16(b.data());
    // The length must cover the rest of the payload exactly and exceed the fixed message, so that
    // at least one signature byte follows it.
    if (b.size() != 2 + len || len <= kUsageMessageSize)
        return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    if (!challengePassed_)
        return refuse(COM_ERR_AUTH_CHALLENGE, "usage level before the challenge was passed");
    if (signing_.empty())
        return refuse(COM_ERR_API_CERT_FAIL, "no --signing-cert to check usage messages");
    const auto message = b.subspan(2, kUsageMessageSize);
    const auto signature = b.subspan(2 + kUsageMessageSize);
    // Only the first certificate of the signing file checks usage messages; the others serve just
    // in the chain check.
    crypto::KeyPtr signer(X509_get_pubkey(signing_.front().get()));
    if (!signer || !crypto::verifySha256(signer.get(), message, signature)) {
        return refuse(COM_ERR_API_CERT_FAIL, "the usage message's signature does not verify");
    }
    // The serial field begins after the two level bytes. Comparing it ties the signed message to
    // the certificate presented, so one issued for another certificate is refused.
    if (!serialMatches(crypto::serialBytes(apiCert_.get()), message.subspan(2))) {
        return refuse(COM_ERR_API_CERT_FAIL, "the usage message names another certificate");
    }
    // The level is read only after signature and serial have passed. Levels 0 to 2 are accepted,
    // and a refused message leaves the earlier usage_ unchanged.
    const std::uint16_t level = Wire::readU16(message.data());
    if (level > 2) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    usage_ = level;
    return Reply::ok();
}

}  // namespace kestsim

// The handshake's sequence: which transactions a trust mode sends, and what
// each answer does (TrustManager::MyTransactionSequence::transactionCompleted).

#include "trust/TrustSequence.h"

#include <fmt/format.h>
#include <kestlib.h>

#include <chrono>
#include <condition_variable>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "base/ViewInterface.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Transaction.h"
#include "protocol/wire/Wire.h"
#include "trust/TrustHost.h"

namespace ServerModel {

using KestLib::Command;
using KestLib::Transaction;
using Bytes = TrustManager::Bytes;

namespace {
namespace Wire = KestLib::Wire;

// flashRead() recognises an answer by the first two payload bytes of the command that asked for
// it, F9 1F for this item and FF 1F for the next. A changed value here needs the same change
// there.
constexpr std::uint32_t kSubjectIdItem = 0x1FF9;
constexpr std::uint32_t kSsidItem = 0x1FFF;
constexpr int kAnswerTimeoutMs = 2000;

// One command, marked for the handshake's own error handling and for queued
// synchronous sending.
std::shared_ptr<Transaction> step(std::uint16_t mainId, std::uint16_t subId, int timeoutMs,
                                  Bytes payload = {}) {
    // An empty payload leaves the command without one. That is also how the challenge answer is
    // first queued, since its bytes are not known when the list is built.
    auto t = std::make_shared<Transaction>();
    Command c(mainId, subId);
    if (!payload.empty()) c.setPayloadBytes(payload);
    c.IsErrorHandlingSpecific = true;
    t->addCommand(std::move(c));
    t->HasQueuedSynchBehavior = true;
    t->TransactionTimeout = timeoutMs;
    // Written once: the step's own time-out decides what happens next, and a
    // retry racing that time-out would only send the step again.
    t->RetryCount = 1;
    return t;
}

// Low byte first: 0x1FF9 becomes F9 1F. The casts drop the higher bits, so each byte holds just
// its own part of the value.
Bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes le32(std::uint32_t v) {
    Bytes b(4);
    Wire::writeU32(b.data(), v);
    return b;
}
void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}
// Item word, 0, byte count 32.
Bytes flashSelector(std::uint32_t item) {
    // Gives 12 bytes in three words. For 0x1FF9 the first word must start F9 1F, which flashRead()
    // tests; the last is the byte count 32, matching subjectIdSize and ssidSize. A write appends
    // its data behind these words.
    Bytes b = le32(item);
    append(b, le32(0));
    append(b, le32(32));
    return b;
}

// A read of the subject ID: its answer is the subject's identity, never logged.
std::shared_ptr<Transaction> subjectIdRead(int timeoutMs) {
    auto t =
        step(KestLib::SPI_FLASH, KestLib::SPI_FLASH_READ, timeoutMs, flashSelector(kSubjectIdItem));
    // The mark sits on the command, not on the transaction, because here the answer is what must
    // stay out of the logs; the selector that is sent says nothing about the subject.
    t->getFirstCommand()->HasSecretAnswer = true;
    return t;
}

// Bounds-checked read: fewer than four bytes from offset give 0 instead of reading past the end.
// An error answer with a short payload is therefore recorded as code 0.
std::uint32_t u32At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return bytes.size() >= offset + 4 ? Wire::readU32(bytes.data() + offset) : 0;
}
}  // namespace

// Works from its inputs alone, so a list can be checked without a link. The order carries meaning,
// because later answers build on what earlier ones stored. Example: CERTIFICATE_BASED over USB
// with a subject ID, a 1200-byte certificate and a usage message gives 19 steps: five up to the
// firmware hash, three for the flash write, two reads, the ENS certificate, three chunks, three
// for certificate and challenge, the usage level and the closing mode step.
std::vector<std::shared_ptr<Transaction>> TrustManager::buildTransactionList(
    const SequenceInputs& in) {
    using namespace KestLib;
    std::vector<std::shared_ptr<Transaction>> list;
    list.push_back(step(VER_STATUS, VER_STATUS_VERSIONS, VERSIONS_TIMEOUT_MS));
    const TrustModes mode = in.mode;
    if (mode == TrustModes::DEVELOPMENT) return list;
    if (mode == TrustModes::WIFI__USB_TRANSITION) {
        // The two reads let flashRead() record the subject ID and the SSID. No AUTH step follows
        // in this mode, so the trust and usage levels stay as they were.
        list.push_back(subjectIdRead(1000));
        list.push_back(step(SPI_FLASH, SPI_FLASH_READ, 1000, flashSelector(kSsidItem)));
        return list;
    }
    // DEBUG, CERTIFICATE_BASED, MANUFACTURING.
    list.push_back(step(AUTH, AUTH_MODE_ON, 2000, le32(1)));
    list.push_back(step(VER_STATUS, VER_STATUS_IC_STATUS, 2000));
    list.push_back(
        step(AUTH, AUTH_SET_TIME, 2000, le32(static_cast<std::uint32_t>(in.localTimeSeconds))));
    // The hash must be stored before AUTH_GET_ENS_CERT is answered: ensCertificate() verifies a
    // message built from the versions, hash and SSID gathered by then.
    list.push_back(step(AUTH, AUTH_GET_FW_HASH, 5000));
    // Both conditions are needed: over a link other than USB, or without a configured ID, the
    // flash is left as it is and the ID is just read and compared.
    if (in.usb && in.configSubjectId) {
        // The payload is the 12 selector bytes followed by the 32-byte field, 44 bytes in all. The
        // field must be exactly 32 bytes long to agree with the count in the selector.
        Bytes write = flashSelector(kSubjectIdItem);
        append(write, *in.configSubjectId);
        list.push_back(step(SPI_FLASH, SPI_FLASH_WRITE_ENABLE, 500, le32(1)));
        // The subject's identity: every dump shows the payload as withheld.
        auto written = step(SPI_FLASH, SPI_FLASH_WRITE, 1000, write);
        written->HasSecretPayload = true;
        list.push_back(written);
        // Closes the bracket opened before the write. It is a step of its own, so it is still sent
        // when the write times out, as a time-out moves on to the next step.
        list.push_back(step(SPI_FLASH, SPI_FLASH_WRITE_ENABLE, 500, le32(0)));
    }
    // Placed after the optional write, so that the ID compared with the configuration is the one
    // the ENS reports from then on, not the one it held before.
    list.push_back(subjectIdRead(2000));
    list.push_back(step(SPI_FLASH, SPI_FLASH_READ, 2000, flashSelector(kSsidItem)));
    list.push_back(step(AUTH, AUTH_GET_ENS_CERT, 2000, le16(0)));
    const Bytes& der = in.apiCertificateDer;
    // Splits the certificate into pieces of at most 512 bytes. For 1200 bytes the offsets are 0,
    // 512 and 1024 and the pieces 512, 512 and 176 bytes long. An empty certificate adds no chunk,
    // but the steps after the loop are still listed.
    for (std::size_t offset = 0; offset < der.size(); offset += certChunk) {
        const std::size_t n = std::min<std::size_t>(certChunk, der.size() - offset);
        Bytes chunk = le16(static_cast<std::uint16_t>(offset));
        // The length word counts the whole payload, including the two 16-bit words in front: 516
        // for a full piece, 180 for a last piece of 176 bytes.
        append(chunk, le16(static_cast<std::uint16_t>(n + 4)));
        chunk.insert(chunk.end(), der.begin() + static_cast<std::ptrdiff_t>(offset),
                     der.begin() + static_cast<std::ptrdiff_t>(offset + n));
        list.push_back(step(AUTH, AUTH_WRITE_API_CERT, 2000, chunk));
    }
    list.push_back(step(AUTH, AUTH_API_CERT, 6000));
    // The answer step must come directly after this one: challenge() fills in the step at the next
    // index, and skips it by going on at index + 2.
    list.push_back(step(AUTH, AUTH_GET_CHALLENGE, 6000));
    // Its payload, the decrypted challenge, is filled in by the challenge's answer.
    auto answer = step(AUTH, AUTH_ANSWER_CHALLENGE, kAnswerTimeoutMs);
    answer->HasSecretPayload = true;
    list.push_back(answer);
    if (in.usageMessage) {
        Bytes usage = le16(static_cast<std::uint16_t>(in.usageMessage->size()));
        append(usage, *in.usageMessage);
        list.push_back(step(AUTH, AUTH_SET_USAGE_LEVEL, 6000, usage));
    }
    list.push_back(step(AUTH, AUTH_MODE_ON, 2000, le32(0)));
    return list;
}

// An interruptible sleep. Nothing notifies the local condition variable and the predicate stays
// false, so the wait ends when the time is up or when a stop is requested on stop_, which a plain
// sleep would not notice.
void TrustManager::MyTransactionSequence::pause(int ms) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop_, std::chrono::milliseconds(ms), [] { return false; });
}

// Called with the index of the step that just finished; the return value is the index to send
// next, or a code that ends the sequence. The checks run from the outside in: stopped run, missing
// answer, transaction error, and then the command's own answer, which may itself report an error.
int TrustManager::MyTransactionSequence::transactionCompleted(
    int index, std::span<const std::uint8_t> /*responsePayloadBytes*/,
    const EnsStatusInfo& lastReportedStatus, int lastErrorCode) {
    TrustManager& owner = listOwner;
    KestLib::Logger& log = owner.logger_;
    log.error("TrustMgr: TransactionCompleted callback, transactionIndex = {}", index);
    const auto& list = TransactionList();
    int next = index + 1 >= static_cast<int>(list.size()) ? TRANSACTION_SEQUENCE_OK : index + 1;
    // Holds the transaction by its own shared pointer, so it stays valid when a step is inserted
    // into the list further down.
    const std::shared_ptr<Transaction> t = list[static_cast<std::size_t>(index)];
    const std::shared_ptr<Command> command = t->getFirstCommand();
    const std::uint16_t mainId = command->getCommandId();
    const std::uint16_t subId = command->getSubCommandId();
    const std::string mainName = KestLib::mainIdName(mainId);
    const std::optional<KestLib::CommandResponse> answer = command->getResponse();

    // A missing answer after a stop request is the expected end of a run, not a time-out, so no
    // error code is stored. An answer that did arrive before the stop is still evaluated below.
    if (!answer && stop_.stop_requested()) {
        log.info("TrustMgr: handshake ended ({}), Cmd = {}, SubCmd = {} dropped",
                 owner.superseded_.load() ? "a new link came up" : "the session stops", mainName,
                 subId);
        return TRANSACTION_SEQUENCE_OK;
    }
    if (lastErrorCode == TRANSACTION_SEQUENCE_TIMEOUT_ERROR || !answer) {
        log.error("TrustMgr: Transaction Timeout: Cmd = {}, SubCmd = {}", mainName, subId);
        owner.lastErrorCode_ = static_cast<std::uint32_t>(SESSION_SECURITY_TRANSACTION_TIMEOUT);
        // Skipped: its retries must not hold back the steps after it.
        commandManager().getTransactionManagerThread().withdraw(t,
                                                                "after the handshake's time-out");
        pause(20);
        return next;
    }
    // The mask ignores the top bit of the command ID, so the comparison holds whether or not that
    // bit is set. This error concerns the transaction as a whole and ends the run, unlike a
    // command error, which lets the sequence go on.
    if ((answer->getCommandId() & 0x7FFF) == Wire::TRANSACTION_RESP_ERR_ID) {
        log.debug("TrustMgr: TransactionError2: Cmd = {}, SubCmd = {}", mainName, subId);
        return transactionError(u32At(answer->payload(), 0));
    }

    const std::span<const std::uint8_t> payload = answer->payload();
    const bool error = answer->isErrorResponse();
    // Steps that succeed do not reset the code, so after the run it holds the most recent error,
    // not the result of the last step.
    if (error) owner.lastErrorCode_ = u32At(payload, 0);

    using namespace KestLib;
    if (mainId == VER_STATUS) {
        if (subId == VER_STATUS_VERSIONS) {
            if (payload.size() >= 14) {
                // fpga_version is bytes 10 to 13, across the OS and FPGA words, not the
                // FPGA word at 12: these are the bytes inside the message the signing
                // authority signs, so certificates issued for devices verify.
                std::lock_guard lock(owner.mutex_);
                owner.signedENScert_.fw_version.assign(payload.begin(), payload.begin() + 4);
                owner.signedENScert_.fpga_version.assign(payload.begin() + 10,
                                                         payload.begin() + 14);
            }
            if (lastReportedStatus.getBitFromByte(EnsStatusInfo::HW_MODE_STATUS_BYTE,
                                                  EnsStatusInfo::HWM_FAULT_DETECTED_BIT)) {
                // The fault read is added only when the status bit asks for it. In DEVELOPMENT the
                // list has one entry and next was already the end code; after the insertion, index
                // 1 exists and must be returned explicitly or the read would not be sent.
                insertTransaction(index + 1,
                                  step(SPI_FLASH, SPI_FLASH_READ_FAULT, READ_FAULT_TIMEOUT_MS));
                next = index + 1;  // the inserted read comes next, also after the last one
            }
        } else if (subId == VER_STATUS_IC_STATUS && payload.size() >= 16) {
            std::lock_guard lock(owner.mutex_);
            owner.ensIcStatus_.assign(payload.begin(), payload.begin() + 16);
            owner.ensIcStatusRead_ = true;
        }
    } else if (mainId == SPI_FLASH) {
        if (subId == SPI_FLASH_READ) {
            flashRead(index, *command, error, payload, !payload.empty());
        } else if (subId == SPI_FLASH_READ_FAULT) {
            if (!payload.empty() && !error) {
                const Bytes faults(payload.begin(), payload.end());
                {
                    // The lock covers just the assignment; logging then works on the local copy,
                    // so threads reading the getters are not held up by it.
                    std::lock_guard lock(owner.mutex_);
                    owner.ensFaults_ = faults;
                }
                owner.logFaultList(faults);
            } else if (payload.empty()) {
                log.error(
                    "TrustMgr: rspPayload = null. TransactionIndex = {} Cmd = {}, SubCmd = {}",
                    index, mainName, subId);
            }
        }
    } else if (mainId == AUTH) {
        switch (subId) {
            case AUTH_GET_FW_HASH:
                if (!error && payload.size() >= 32) {
                    std::lock_guard lock(owner.mutex_);
                    owner.signedENScert_.fw_hash.assign(payload.begin(), payload.begin() + 32);
                }
                break;
            case AUTH_GET_ENS_CERT:
                // Both levels fall back before the answer is examined, so an error or a message
                // that does not verify leaves NO_TRUST and DEMO instead of an earlier result.
                owner.ensTrustLevel_ = ENSTrustLevel::NO_TRUST;
                owner.ensUsageLevel_ = UsageLevel::DEMO;
                if (!error) ensCertificate(payload);
                break;
            case AUTH_API_CERT:
                // The ENS accepted the certificate, which alone proves nothing about the key. The
                // level rises to AUTH_PRIVATE_KEY when the answer to the challenge is accepted.
                if (!error) owner.apiTrustLevel_ = APITrustLevel::AUTH_NO_PRIVATE_KEY;
                break;
            case AUTH_GET_CHALLENGE:
                next = challenge(index, next, error, payload);
                break;
            case AUTH_ANSWER_CHALLENGE:
                if (!error) owner.apiTrustLevel_ = APITrustLevel::AUTH_PRIVATE_KEY;
                // The plaintext is of no further use: it does not stay in the list.
                if (command->getPayloadLength() > 0)
                    command->setPayloadBytes(Bytes(command->getPayloadLength(), 0));
                break;
            case AUTH_SET_USAGE_LEVEL:
                if (!error) {
                    // The level is taken from the first byte of the message the host sent, once
                    // the ENS has accepted it. Values above 2 leave the level unchanged, because
                    // the cast to UsageLevel would not check the range.
                    if (const auto usage = owner.kestApiUsageMsg(); usage && !usage->empty()) {
                        if ((*usage)[0] <= 2) owner.apiUsageLevel_ = UsageLevel{(*usage)[0]};
                    }
                }
                break;
            default:
                break;
        }
    } else if (mainId != PING) {
        log.error(
            "TrustMgr: Transaction complete callback, unexpected Transaction Index = {} Cmd = {}, "
            "SubCmd = {}",
            index, mainName, subId);
        next = TRANSACTION_SEQUENCE_OK;
    }

    if (error) {
        // Reports a command error after the step's own handling. The sequence still goes on with
        // next, which for a failed challenge already leaves out the answer step.
        const std::string text = fmt::format("Command error: {} Transaction: {}",
                                             KestLib::hexX(owner.lastErrorCode_.load(), 8), index);
        log.error("{}", text);
        owner.host_.view().displayMessageBox("AUTHENICATION ERROR!!", text, true);
    }
    return next;
}

void TrustManager::MyTransactionSequence::flashRead(int index, const Command& command, bool error,
                                                    std::span<const std::uint8_t> payload,
                                                    bool hasPayload) {
    TrustManager& owner = listOwner;
    if (!hasPayload) {
        owner.logger_.error(
            "TrustMgr: rspPayload = null. TransactionIndex = {} Cmd = {}, SubCmd = {}", index,
            KestLib::mainIdName(command.getCommandId()), command.getSubCommandId());
        return;
    }
    if (error) return;
    const auto selector = command.payload();
    if (selector.size() < 2) return;
    // Both flash reads share the same command IDs, so the selector that was sent tells which item
    // came back.
    if (selector[0] == 0xF9 && selector[1] == 0x1F) {
        Bytes id(subjectIdSize, 0);
        if (payload.size() >= static_cast<std::size_t>(subjectIdSize))
            std::copy_n(payload.begin(), subjectIdSize, id.begin());
        std::optional<Bytes> field;
        {
            // The configured field is copied out and the lock released before EnsSubjectIDvalid()
            // runs, as that reads data guarded by the same mutex, and a std::mutex must not be
            // locked twice by one thread.
            std::lock_guard lock(owner.mutex_);
            owner.ensSubjectID_ = id;
            field = owner.configFileSubjectID_;
        }
        if (owner.EnsSubjectIDvalid() && field && *field == id) owner.ensCfgSubjectIDvalid_ = true;
    } else if (selector[0] == 0xFF && selector[1] == 0x1F) {
        if (payload.size() >= static_cast<std::size_t>(ssidSize)) {
            std::lock_guard lock(owner.mutex_);
            owner.signedENScert_.ssid.assign(payload.begin(), payload.begin() + ssidSize);
        }
    }
}

// The payload holds a 16-bit offset, a 16-bit length n, 16 usage bytes and then the signature.
// With n = 272 the payload needs at least 276 bytes and the signature is the 256 bytes from byte
// 20 on. Offset 0 and n from 21 to 511 are required; anything else is dropped and the levels stay
// at the values just reset.
void TrustManager::MyTransactionSequence::ensCertificate(std::span<const std::uint8_t> payload) {
    TrustManager& owner = listOwner;
    if (payload.size() <= 4) return;
    const std::size_t offset = Wire::readU16(payload.data());
    const std::size_t n = Wire::readU16(payload.data() + 2);
    if (payload.size() < 4 + n || offset != 0 || n <= 20 || n >= 512) {
        owner.logger_.error(
            "TrustMgr: ENS certificate message ignored (offset = {}, length = {}, {} bytes)",
            offset, n, payload.size());
        return;
    }
    // Works on a copy and stores it back in one assignment under the lock, so other threads do not
    // see a half-built certificate message. It is stored even when verification fails; the trust
    // level tells the two cases apart.
    ENScert cert = owner.signedENScert();
    cert.EnsUsage.assign(payload.begin() + 4, payload.begin() + 20);
    cert.buildEnsCertmsg();
    const bool valid = cert.verifyEnsCertmsg(payload.subspan(20, n - 16));
    {
        std::lock_guard lock(owner.mutex_);
        owner.signedENScert_ = cert;
    }
    if (!valid) {
        owner.logger_.error("TrustMgr: the ENS certificate message does not verify");
        return;
    }
    owner.ensTrustLevel_ = ENSTrustLevel::AUTH_SIGNED;
    const std::uint8_t usage = cert.EnsUsage[0];
    if (usage <= 2) owner.ensUsageLevel_ = UsageLevel{usage};
    owner.logger_.info("TrustMgr: ENS certificate message verified, ENS usage = {}",
                       usageLevelName(owner.ensUsageLevel_.load()));
}

int TrustManager::MyTransactionSequence::challenge(int index, int next, bool error,
                                                   std::span<const std::uint8_t> payload) {
    TrustManager& owner = listOwner;
    const auto& list = TransactionList();
    // Leaves out the answer step by going to index + 2, or ends the sequence when nothing lies
    // beyond it. With the challenge at index 15, the answer at 16 is passed over and 17 comes
    // next.
    const auto skipAnswer = [&] {
        const int after = index + 2;
        return after >= static_cast<int>(list.size()) ? TRANSACTION_SEQUENCE_OK : after;
    };
    if (error || payload.empty()) return skipAnswer();
    // The host decrypts for a peer only once that peer proved, in this run, to
    // be an ENS the signing authority certified: anyone else could use the
    // answer to decrypt what was sealed for the API certificate's key.
    if (owner.trustMode_.load() == TrustModes::CERTIFICATE_BASED &&
        owner.ensTrustLevel_.load() != ENSTrustLevel::AUTH_SIGNED) {
        owner.logger_.error(
            "TrustMgr: challenge not answered: the ENS certificate message was not verified in "
            "this handshake");
        owner.lastErrorCode_ =
            static_cast<std::uint32_t>(SESSION_SECURITY_ENS_SIGNED_MESSAGE_ERROR);
        return skipAnswer();
    }
    // next can be an end code instead of an index, and must not be used to index the list.
    if (next < 0) return next;
    const auto answer = list[static_cast<std::size_t>(next)]->getFirstCommand();
    if (answer->getCommandId() != KestLib::AUTH ||
        answer->getSubCommandId() != KestLib::AUTH_ANSWER_CHALLENGE)
        return next;
    std::optional<Bytes> plain = owner.kestApiPrivateKeyDecrypt(payload);
    if (!plain) return skipAnswer();
    // Fills the payload the answer step was queued without. The local plaintext is wiped right
    // after; the copy in the list is overwritten with zeros when the ENS answers that step.
    answer->setPayloadBytes(*plain);
    Rsa::wipe(*plain);
    return next;
}

// Stores the code, shows the matching text to the user and returns TRANSACTION_ERROR, so no
// further step of the list follows.
int TrustManager::MyTransactionSequence::transactionError(std::uint32_t code) {
    TrustManager& owner = listOwner;
    owner.lastErrorCode_ = code;
    std::string text = "Transaction Error Bit set, throwing out entire transaction!!\n";
    if (code == static_cast<std::uint32_t>(COM_ERR_INVALID_TRANSACTION_LEN)) {
        text +=
            "Invalid Transaction Length detected by firmware.\nMost likely a problem with "
            "firmware processing a partial transaction.";
    } else if (code == static_cast<std::uint32_t>(COM_ERR_BAD_TRANSACTION_CODE)) {
        text += "Invalid Transaction Code detected by firmware.";
    } else if (code == static_cast<std::uint32_t>(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT)) {
        text += "\nFirmware lockout due to incomplete or unexpected hardware conditions!!";
    } else {
        text += "Unknown Transaction Error Code reported by firmware.";
    }
    owner.logger_.error("{}", text);
    owner.host_.view().displayMessageBox("Transaction Error", text, true);
    return TRANSACTION_ERROR;
}

}  // namespace ServerModel

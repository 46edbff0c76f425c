#include "trust/TrustManager.h"

#include <fmt/format.h>
#include <kestlib.h>

#include <chrono>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "base/ThreadName.h"
#include "base/ViewInterface.h"
#include "protocol/CommandManager.h"
#include "protocol/TransactionSequence.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "trust/TrustHost.h"

namespace ServerModel {

using KestLib::Command;
using KestLib::Transaction;

std::atomic<bool> TrustManager::trustThreadActive{false};

const char* trustModeName(TrustModes mode) {
    switch (mode) {
        case TrustModes::DEVELOPMENT:
            return "DEVELOPMENT";
        case TrustModes::DEBUG:
            return "DEBUG";
        case TrustModes::CERTIFICATE_BASED:
            return "CERTIFICATE_BASED";
        case TrustModes::WIFI__USB_TRANSITION:
            return "WIFI__USB_TRANSITION";
        case TrustModes::MANUFACTURING:
            return "MANUFACTURING";
    }
    return "UNKNOWN";
}

namespace {
// One command, marked for the handshake's own error handling and for queued
// synchronous sending.
std::shared_ptr<Transaction> handshakeTransaction(std::uint16_t mainId, std::uint16_t subId,
                                                  int timeoutMs) {
    auto t = std::make_shared<Transaction>();
    auto command = t->addCommand(Command(mainId, subId));
    command->IsErrorHandlingSpecific = true;
    t->HasQueuedSynchBehavior = true;
    t->TransactionTimeout = timeoutMs;
    return t;
}

std::uint32_t u32At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return bytes.size() >= offset + 4 ? KestLib::Wire::readU32(bytes.data() + offset) : 0;
}
}  // namespace

class TrustManager::MyTransactionSequence final : public TransactionSequence {
  public:
    MyTransactionSequence(TrustManager& owner, CommandManager& cm)
        : TransactionSequence(cm), listOwner(owner) {}

  protected:
    int transactionCompleted(int transactionIndex, std::span<const std::uint8_t> response,
                             const EnsStatusInfo& lastReportedStatus, int lastErrorCode) override;

  private:
    int transactionError(std::span<const std::uint8_t> response);
    TrustManager& listOwner;
};

int TrustManager::MyTransactionSequence::transactionCompleted(
    int index, std::span<const std::uint8_t> response, const EnsStatusInfo& lastReportedStatus,
    int lastErrorCode) {
    TrustManager& owner = listOwner;
    KestLib::Logger& log = owner.logger_;
    log.error("TrustMgr: TransactionCompleted callback, transactionIndex = {}", index);
    const auto& list = TransactionList();
    const auto isLast = [&] { return index + 1 >= static_cast<int>(list.size()); };
    int next = isLast() ? TRANSACTION_SEQUENCE_OK : index + 1;
    const std::shared_ptr<Command> command =
        list[static_cast<std::size_t>(index)]->getFirstCommand();
    const std::uint16_t mainId = command->getCommandId();
    const std::uint16_t subId = command->getSubCommandId();

    if (lastErrorCode == TRANSACTION_SEQUENCE_TIMEOUT_ERROR || response.empty()) {
        log.error("TrustMgr: Transaction Timeout: Cmd = {}, SubCmd = {}",
                  KestLib::mainIdName(mainId), subId);
        owner.lastErrorCode_ = static_cast<std::uint32_t>(SESSION_SECURITY_TRANSACTION_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return next;
    }
    if (response.size() >= 2 && (KestLib::Wire::readU16(response.data()) & 0x7FFF) ==
                                    KestLib::Wire::TRANSACTION_RESP_ERR_ID) {
        log.debug("TrustMgr: TransactionError2: Cmd = {}, SubCmd = {}", KestLib::mainIdName(mainId),
                  subId);
        return transactionError(response);
    }

    bool error = false;
    std::vector<std::uint8_t> payload;
    if (const auto matched = command->getResponse()) {
        if (const auto bytes = command->getResponseBytes()) payload = *bytes;
        if (matched->getCommandId() & KestLib::Wire::ERROR_BIT_MASK) {
            error = true;
            owner.lastErrorCode_ = u32At(payload, 0);
        }
    }

    if (mainId == KestLib::VER_STATUS && subId == KestLib::VER_STATUS_VERSIONS) {
        if (payload.size() >= 14) {
            std::lock_guard lock(owner.mutex_);
            owner.fwVersion_.assign(payload.begin(), payload.begin() + 4);
            owner.fpgaVersion_.assign(payload.begin() + 10, payload.begin() + 14);
        }
        if (lastReportedStatus.getBitFromByte(EnsStatusInfo::HW_MODE_STATUS_BYTE,
                                              EnsStatusInfo::HWM_FAULT_DETECTED_BIT)) {
            insertTransaction(
                index + 1, handshakeTransaction(KestLib::SPI_FLASH, KestLib::SPI_FLASH_READ_FAULT,
                                                READ_FAULT_TIMEOUT_MS));
            next = index + 1;  // the inserted read comes next, also after the last transaction
        }
    } else if (mainId == KestLib::SPI_FLASH && subId == KestLib::SPI_FLASH_READ_FAULT) {
        if (!payload.empty()) {
            {
                std::lock_guard lock(owner.mutex_);
                owner.ensFaults_ = payload;
            }
            owner.logFaultList(payload);
        } else {
            log.error("TrustMgr: rspPayload = null. TransactionIndex = {} Cmd = {}, SubCmd = {}",
                      index, KestLib::mainIdName(mainId), subId);
        }
    } else {
        log.error(
            "TrustMgr: Transaction complete callback, unexpected Transaction Index = {} Cmd = {}, "
            "SubCmd = {}",
            index, KestLib::mainIdName(mainId), subId);
        next = TRANSACTION_SEQUENCE_OK;
    }

    if (error) {
        const std::string text = fmt::format("Command error: {} Transaction: {}",
                                             KestLib::hexX(owner.lastErrorCode_.load(), 8), index);
        log.error("{}", text);
        owner.host_.view().displayMessageBox("AUTHENICATION ERROR!!", text, true);
    }
    return next;
}

int TrustManager::MyTransactionSequence::transactionError(std::span<const std::uint8_t> response) {
    TrustManager& owner = listOwner;
    const std::uint32_t code = u32At(response, 8);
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

TrustManager::TrustManager(CommandManager& commandManager, TrustHost& host, bool usbConnection,
                           TrustModes theTrustMode)
    : commandManager_(commandManager),
      host_(host),
      logger_(KestLib::KestLogger::getLogger("ServerModel.TrustManager")),
      usbConnection_(usbConnection),
      trustMode_(theTrustMode) {
    StartTransactionSequence(theTrustMode);
}

TrustManager::~TrustManager() {
    waitForCompletion();
}

void TrustManager::waitForCompletion() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TrustManager::StartTransactionSequence(TrustModes theTrustMode) {
    // The flag is taken before the thread starts, so two link-ups in a row can
    // never run two handshakes at once.
    if (trustThreadActive.exchange(true)) {
        logger_.warn("TrustMgr: a handshake is already running, {} handshake not started",
                     trustModeName(theTrustMode));
        return false;
    }
    waitForCompletion();
    lastErrorCode_ = 0;
    trustMode_ = theTrustMode;
    logger_.info("TrustMgr TransactionList creation. TrustMode = {}", trustModeName(theTrustMode));
    sequence_ = std::make_unique<MyTransactionSequence>(*this, commandManager_);
    sequence_->addTransaction(handshakeTransaction(
        KestLib::VER_STATUS, KestLib::VER_STATUS_VERSIONS, VERSIONS_TIMEOUT_MS));
    if (theTrustMode == TrustModes::DEVELOPMENT) {
        ensTrustLevel_ = ENSTrustLevel::DEVELOPMENT;
        ensUsageLevel_ = UsageLevel::DEVELOPMENT;
        apiTrustLevel_ = APITrustLevel::DEVELOPMENT;
        apiUsageLevel_ = UsageLevel::DEVELOPMENT;
    } else {
        logger_.warn(
            "TrustMgr: no certificate exchange in this build; {} runs the versions request only",
            trustModeName(theTrustMode));
    }
    try {
        thread_ = std::jthread([this] { run(); });
    } catch (...) {
        trustThreadActive = false;
        throw;
    }
    return true;
}

void TrustManager::run() {
    KestLib::setCurrentThreadName(
        fmt::format("TrustMgr connection {}", KestLib::currentThreadId()));
    try {
        int index = 0;
        while (index >= 0) index = sequence_->sendTransaction(index);
    } catch (...) {
        logger_.error("TrustMgr: handshake failed: {}",
                      KestLib::describeFailure(std::current_exception()));
    }
    if (trustMode_.load() != TrustModes::WIFI__USB_TRANSITION) host_.signalSessionStarted();
    trustThreadActive = false;
}

bool TrustManager::KestSessionAuthenticated() const {
    // The subject ID match belongs to the certificate exchange, which does not run here.
    return false;
}

std::vector<std::uint8_t> TrustManager::EnsFwVersion() const {
    std::lock_guard lock(mutex_);
    return fwVersion_;
}
std::vector<std::uint8_t> TrustManager::EnsFpgaVersion() const {
    std::lock_guard lock(mutex_);
    return fpgaVersion_;
}
std::vector<std::uint8_t> TrustManager::EnsFaults() const {
    std::lock_guard lock(mutex_);
    return ensFaults_;
}

void TrustManager::logFaultList(const std::vector<std::uint8_t>& payload) {
    logger_.error("Fault payload raw = {}", KestLib::hexDump(payload));
    std::size_t words = payload.size() / 4;
    if (words < 32 && words > 0) --words;
    std::string text = "\nBegin Fault List:\n";
    for (std::size_t i = 0; i < words; ++i) {
        text += fmt::format("   Fault[{}] = 0x{}\n", i, KestLib::hexX(u32At(payload, i * 4)));
    }
    text += "End of Fault List.";
    logger_.error("{}", text);
}

}  // namespace ServerModel

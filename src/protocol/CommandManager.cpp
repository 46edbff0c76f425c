#include "protocol/CommandManager.h"

#include <algorithm>
#include <exception>

#include "base/Text.h"
#include "protocol/ResponseProcessor.h"
#include "protocol/wire/CommandsOfInterest.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/SequenceCounters.h"
#include "protocol/wire/Wire.h"

namespace ServerModel {
namespace {
namespace Wire = KestLib::Wire;
using KestLib::SequenceCounters;

std::atomic<CommandManager*> gActive{nullptr};

std::string hexOf(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t count) {
    if (from >= bytes.size()) return "";
    return KestLib::hexDump(bytes.subspan(from, std::min(count, bytes.size() - from)));
}
}  // namespace

CommandManager::CommandManager(ProtocolHost& host, KestLib::TimerService& timers)
    : host_(host), log_(KestLib::KestLogger::getLogger("ServerModel.CommandManager")) {
    responseProcessor_ = std::make_unique<ResponseProcessor>(*this);
    transactionManagerThread_ = std::make_unique<TransactionManagerThread>(*this, timers);
    CommandManager* none = nullptr;
    gActive.compare_exchange_strong(none, this);
}

CommandManager::~CommandManager() {
    CommandManager* self = this;
    gActive.compare_exchange_strong(self, nullptr);
    transactionManagerThread_.reset();  // stops the loop before the queue goes
}

void CommandManager::setActive(CommandManager* manager) {
    gActive.store(manager);
}
CommandManager* CommandManager::active() {
    return gActive.load();
}

void CommandManager::setLinkProvider(LinkProvider* provider) {
    linkProvider_.store(provider);
}
void CommandManager::setStimStatusListener(StimStatusListener* listener) {
    stimListener_.store(listener);
}
void CommandManager::setStreamMessageProcessor(StreamMessageProcessor* processor) {
    streamProcessor_.store(processor);
}

std::shared_ptr<Link> CommandManager::currentLink() const {
    LinkProvider* provider = linkProvider_.load();
    return provider ? provider->currentLink() : nullptr;
}

StreamMessageProcessor& CommandManager::streamMessageProcessor() const {
    StreamMessageProcessor* p = streamProcessor_.load();
    return p ? *p : const_cast<StreamMessageCounter&>(streamCounter_);
}

void CommandManager::setGetCmdResp(bool value) {
    streamMessageProcessor().setGetCmdResp(value);
}

// ---- Writing ----

int CommandManager::sendCommand(std::span<std::uint8_t> bytes, bool replaceSequenceNumber,
                                bool noCommandValidation, bool withholdPayloads) {
    if (bytes.size() > MAX_TRANSACTION_LENGTH) {
        const std::string text = fmt::format(
            "Transaction Length Exceeds 768 byte limit, tranheader = {}, first command header = {}",
            hexOf(bytes, 0, 8), hexOf(bytes, 8, 8));
        host_.view().displayMessageBox("Transaction Processing Error", text, true);
        log_.error("{}", text);
        return SEND_REFUSED_LENGTH;
    }
    const int rc = writeLocked(bytes, replaceSequenceNumber, noCommandValidation, withholdPayloads);
    if (rc == SEND_OK || rc == SEND_WRITE_FAILED) {
        std::size_t shown = bytes.size();
        if (bytes.size() >= Wire::TRANSACTION_HEADER_SIZE)
            shown = std::min<std::size_t>(
                {Wire::KEPT_TRANSACTION_COPY,
                 Wire::TRANSACTION_HEADER_SIZE +
                     Wire::readU16(bytes.data() + Wire::TRANSACTION_LEN_OFFSET),
                 bytes.size()});
        host_.view().updateCommandData(
            withholdPayloads ? KestLib::Transaction::withheldHexDump(bytes.first(shown))
                             : KestLib::hexDump(bytes.first(shown)));
    }
    return rc;
}

int CommandManager::writeLocked(std::span<std::uint8_t> bytes, bool replaceSequenceNumber,
                                bool noCommandValidation, bool withholdPayloads) {
    // One writer at a time: the sequence number written into the bytes, the
    // write and the counter advance belong together.
    std::lock_guard lock(writeMutex_);
    if (replaceSequenceNumber) {
        const std::uint16_t seq = SequenceCounters::transactionSeqNumber();
        if (bytes.size() >= 6) Wire::writeU16(bytes.data() + Wire::TRANSACTION_SEQ_OFFSET, seq);
        if (bytes.size() >= 14)
            Wire::writeU16(bytes.data() + Wire::TRANSACTION_HEADER_SIZE + Wire::SEQ_OFFSET, seq);
    }
    const std::shared_ptr<Link> link = currentLink();
    if (!link) return SEND_NO_CONNECTION;
    if (!noCommandValidation) {
        const int field = bytes.size() >= Wire::TRANSACTION_HEADER_SIZE
                              ? Wire::readI16(bytes.data() + Wire::TRANSACTION_LEN_OFFSET)
                              : 0;
        const long expected = static_cast<long>(field) + 8;
        if (expected < 0 || static_cast<std::size_t>(expected) != bytes.size()) {
            const std::string text = fmt::format(
                "Invalid Command:  Size = {}, but payload length = {} so size expected to be {}",
                bytes.size(), field, expected);
            log_.error("{}", text);
            host_.view().displayMessageBox("INVALID COMMAND!!", text, true);
            return SEND_REFUSED_LENGTH;
        }
    }
    LinkWriteResult result;
    try {
        if (link->isUsb() && log_.isEnabled(KestLib::LogLevel::Info))
            log_.info("Full Message content = {}",
                      withholdPayloads ? KestLib::Transaction::withheldHexDump(bytes)
                                       : KestLib::hexDump(bytes));
        result = link->write(bytes);
    } catch (const std::exception& e) {
        result.ok = false;
        result.status = e.what();
    } catch (...) {
        result.ok = false;
        result.status = "unknown failure";
    }
    SequenceCounters::advanceTransactionSeqNumber();
    if (result.ok) return SEND_OK;
    if (link->isUsb())
        log_.warn("Write to USB device failed. Command Length: {} Bytes written: {}", bytes.size(),
                  result.written);
    else
        log_.warn("Write to the TCP connection failed ({}). Command Length: {} Bytes written: {}",
                  result.status, bytes.size(), result.written);
    return SEND_WRITE_FAILED;
}

std::vector<std::uint8_t> CommandManager::encodeTransactionHeader(int numMessages,
                                                                  int sequenceNumber,
                                                                  int payloadLength) const {
    std::vector<std::uint8_t> out(Wire::TRANSACTION_HEADER_SIZE);
    Wire::TransactionHeader{Wire::TRANSACTION_ID, static_cast<std::uint16_t>(numMessages),
                            static_cast<std::uint16_t>(sequenceNumber),
                            static_cast<std::uint16_t>(payloadLength + 8)}
        .write(out.data());
    return out;
}

std::vector<std::uint8_t> CommandManager::encodeCommandHeader(std::uint16_t messageId,
                                                              std::uint16_t subMessageId,
                                                              std::uint16_t payloadLength) const {
    const std::uint16_t seq = SequenceCounters::transactionSeqNumber();
    // Sized once: growing the 8-byte transaction header makes GCC 12 at -O3 warn
    // falsely (-Warray-bounds) about the copy.
    std::vector<std::uint8_t> out(16 + std::size_t{payloadLength}, 0);
    const std::vector<std::uint8_t> header = encodeTransactionHeader(1, seq, payloadLength);
    std::copy(header.begin(), header.end(), out.begin());
    Wire::MessageHeader{messageId, subMessageId, seq, payloadLength}.write(out.data() + 8);
    return out;
}

std::uint16_t CommandManager::getMsgSequenceNum() const {
    return SequenceCounters::transactionSeqNumber();
}

namespace {
int readI16At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return at <= bytes.size() && bytes.size() - at >= 2 ? Wire::readI16(bytes.data() + at) : 0;
}
}  // namespace

int CommandManager::getId(std::span<const std::uint8_t> bytes, std::size_t offset, bool applyMask) {
    const int id = readI16At(bytes, offset);
    return applyMask ? (id & Wire::MESSAGE_ID_MASK) : id;
}
int CommandManager::getSubId(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return readI16At(bytes, offset + 2);
}
int CommandManager::getSequenceNum(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(readI16At(bytes, offset + 4));
}
int CommandManager::getLength(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return readI16At(bytes, offset + 6);
}

// ---- Queued and synchronous sending ----

void CommandManager::sendOneTransaction(std::shared_ptr<KestLib::Transaction> t) {
    transactionManagerThread_->sendRequest(std::move(t));
}

void CommandManager::sendOneCommandTransaction(std::shared_ptr<KestLib::OneCommandTransaction> t) {
    transactionManagerThread_->sendRequest(std::move(t));
}

bool CommandManager::sendOneTransactionAndWait(std::shared_ptr<KestLib::Transaction> theTransaction,
                                               int theTimeOutinMs, std::stop_token stop) {
    log_.debug("Sending a Transaction by queuing it and waiting for response here.");
    return transactionManagerThread_->sendRequestAndWait(std::move(theTransaction), theTimeOutinMs,
                                                         std::move(stop));
}

bool CommandManager::sendCommandSynced(std::span<std::uint8_t> commandData,
                                       std::vector<std::uint8_t>& response) {
    return sendCommandSynced(commandData, response,
                             transactionManagerThread_->getTransProcessingTimeout());
}

bool CommandManager::sendCommandSynced(std::span<std::uint8_t> commandData,
                                       std::vector<std::uint8_t>& response, int theTimeOut,
                                       bool replaceSeqNum) {
    return sendCommandSynced(commandData, response, theTimeOut, replaceSeqNum, false);
}

bool CommandManager::sendCommandSynced(std::span<std::uint8_t> commandData,
                                       std::vector<std::uint8_t>& response, int theTimeOut,
                                       bool replaceSeqNum, bool withholdPayloads) {
    cmdComplete_.reset();
    const int rc = sendCommand(commandData, replaceSeqNum, false, withholdPayloads);
    if (rc != SEND_OK) {
        // Nothing (or not all) reached the device: no answer can come.
        log_.info("CmdQ:  Command not written (code = 0x{}), not waiting for a response",
                  KestLib::hexX(static_cast<std::uint32_t>(rc)));
        response.clear();
        return false;
    }
    if (cmdComplete_.waitMs(theTimeOut)) {
        response = lastResults_.lastResponse();
        log_.info("CmdQ:  Command response received, response = {}", KestLib::hexDump(response));
        return true;
    }
    log_.info("CmdQ:  Command response timed out!!");
    response.clear();
    return false;
}

bool CommandManager::sendTransaction(const std::shared_ptr<KestLib::Transaction>& t,
                                     std::string_view theCommMessage, bool isSynchronized,
                                     int theTimeOut, std::stop_token stop) {
    if (!t) return false;
    t->setSequenceNumber(SequenceCounters::takeSessionTransactionSequenceNumber());
    if (!isSynchronized) {
        sendOneTransaction(t);
        return true;
    }
    if (t->HasQueuedSynchBehavior)
        return sendOneTransactionAndWait(t, t->TransactionTimeout.load(), std::move(stop));
    log_.info("CmdQ:  Calling sendCommandSynced() for communication = {}", theCommMessage);
    std::vector<std::uint8_t> bytes;
    t->encodeInto(bytes);
    if (bytes.size() >= Wire::TRANSACTION_HEADER_SIZE)
        awaitedAnswers_.expect(Wire::readU16(bytes.data() + Wire::TRANSACTION_SEQ_OFFSET), t);
    std::vector<std::uint8_t> response;
    const int timeout =
        theTimeOut != -1 ? theTimeOut : transactionManagerThread_->getTransProcessingTimeout();
    const bool ok = sendCommandSynced(bytes, response, timeout, false, t->HasSecretPayload.load());
    log_.info("CmdQ:  sendCommandSynced() returned ");
    return ok;
}

// ---- Commands of interest ----

int CommandManager::addCommandOfInterest(int commandId, int subCommandId) {
    if (!KestLib::validateCommand(commandId)) return COMMAND_ID_INVALID_ERROR;
    if (!KestLib::validateSubCommand(commandId, subCommandId)) return SUBCOMMAND_ID_INVALID_ERROR;
    KestLib::CommandsOfInterest::instance().add({commandId, subCommandId});
    return METHOD_SUCCESS;
}

bool CommandManager::isCommandPairOfInterest(int commandId, int subCommandId) const {
    return KestLib::CommandsOfInterest::instance().contains(commandId, subCommandId);
}

// ---- Events ----

ListenerId CommandManager::add_PendedCmdStatusEvent(PendedCmdStatusHandler handler) {
    return pendedCmdStatusEvent_.add(std::move(handler));
}
void CommandManager::remove_PendedCmdStatusEvent(ListenerId id) {
    pendedCmdStatusEvent_.remove(id);
}
ListenerId CommandManager::add_StatusEvent(StatusHandler handler) {
    return statusEvent_.add(std::move(handler));
}
void CommandManager::remove_StatusEvent(ListenerId id) {
    statusEvent_.remove(id);
}

// ---- Receiving ----

std::size_t CommandManager::processTransaction(std::span<const std::uint8_t> received,
                                               std::size_t offset) {
    return responseProcessor_->processTransaction(received, offset);
}

std::size_t CommandManager::processTransaction(std::span<const std::uint8_t> buffer,
                                               std::size_t currentOffset, std::size_t num_read) {
    return processTransaction(buffer.first(std::min(num_read, buffer.size())), currentOffset);
}

}  // namespace ServerModel

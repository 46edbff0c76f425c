/*
 * Writes transactions to the ENS link one at a time, pairs awaited ones with their answers, and
 * resets link-bound state when a link comes up or is lost. A direct synchronised send registers
 * its keys during the write, then blocks on the returned ticket until it is answered, the link is
 * lost or its time runs out; queued sends go to the transaction manager thread instead. Received
 * bytes pass to the response processor. Writers share a gate and the transaction sequence counter.
 * The link provider must be set before a write can succeed, and startTransactionManager() prepares
 * the state for a new link before it starts the queue's loop.
 */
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

// Clips the range to the bytes present, so a short image gives a short dump: of 10 bytes, from 8
// with count 8 shows the last two. A start at or past the end gives an empty text.
std::string hexOf(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t count) {
    if (from >= bytes.size()) return "";
    return KestLib::hexDump(bytes.subspan(from, std::min(count, bytes.size() - from)));
}
}  // namespace

CommandManager::CommandManager(ProtocolHost& host, KestLib::TimerService& timers)
    : host_(host), log_(KestLib::KestLogger::getLogger("ServerModel.CommandManager")) {
    // Both helpers receive this object while its constructor still runs. They are created in the
    // body because the members are initialised by then.
    responseProcessor_ = std::make_unique<ResponseProcessor>(*this);
    transactionManagerThread_ = std::make_unique<TransactionManagerThread>(*this, timers);
}

CommandManager::~CommandManager() {
    transactionManagerThread_.reset();  // stops the loop before the queue goes
}

void CommandManager::setLinkProvider(LinkProvider* provider) {
    // Only the pointer is kept, so the provider must outlive its use here. Null is allowed and
    // makes currentLink() report no link.
    linkProvider_.store(provider);
}
void CommandManager::setStimStatusListener(StimStatusListener* listener) {
    stimListener_.store(listener);
}
void CommandManager::setStreamMessageProcessor(StreamMessageProcessor* processor) {
    streamProcessor_.store(processor);
}

std::shared_ptr<Link> CommandManager::currentLink() const {
    // Loaded once, so the null test and the call use the same provider even if another thread
    // replaces it in between. The returned shared pointer keeps the link alive for a caller in the
    // middle of a write.
    LinkProvider* provider = linkProvider_.load();
    return provider ? provider->currentLink() : nullptr;
}

// Falls back to the built-in counter when no processor is set, so callers need no null test. The
// cast is there because this const method hands out a mutable reference.
StreamMessageProcessor& CommandManager::streamMessageProcessor() const {
    StreamMessageProcessor* p = streamProcessor_.load();
    return p ? *p : const_cast<StreamMessageCounter&>(streamCounter_);
}

void CommandManager::setGetCmdResp(bool value) {
    streamMessageProcessor().setGetCmdResp(value);
}

// ---- Writing ----

namespace {
// A write of a few hundred bytes that has not finished after this long is stuck
// (the peer stopped reading, the driver hangs): writers behind it give up at once.
constexpr std::int64_t kStuckAfterMs = 50;

// Milliseconds on the steady clock: a change of the wall clock can neither make a write look stuck
// nor stretch a waiter's bound.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

std::chrono::milliseconds CommandManager::writeBound() const {
    return std::chrono::milliseconds(writeBoundMs_.load());
}

void CommandManager::setWriteBound(std::chrono::milliseconds bound) {
    writeBoundMs_.store(std::max(bound, MIN_WRITE_BOUND).count());
}

// The upper limit is itself raised to the minimum, since std::clamp requires its low end not to
// exceed its high end. With, say, a minimum of 100 ms and a write bound of 500 ms, asking for 2000
// gives 500 and asking for 0 gives 100.
std::chrono::milliseconds CommandManager::boundFor(std::chrono::milliseconds asked) const {
    return std::clamp(asked, MIN_WRITE_BOUND, std::max(writeBound(), MIN_WRITE_BOUND));
}

// Uses a flag under the mutex rather than holding the mutex during the write, so that waiting
// writers can give up in time. A true result must be followed by exactly one leaveWrite(); after
// false the caller must not write.
bool CommandManager::enterWrite(std::chrono::milliseconds bound) {
    std::unique_lock lock(writeGateMutex_);
    // Another write is in progress: wait for it, but not behind one that is
    // stuck, and never longer than our own bound.
    const std::int64_t giveUpAt = steadyMs() + bound.count();
    // Everything but giveUpAt is computed again after each wake, because another waiter may have
    // taken the gate and set a new start time. Example: a write started at 1000 and a waiter came
    // at 1020 with a bound of 200. It sleeps at most 30 ms, until 1050, and returns false then if
    // that write still runs, long before its own limit of 1220.
    while (writing_) {
        const std::int64_t now = steadyMs();
        const std::int64_t stuckAt = writeStartedMs_ + kStuckAfterMs;
        if (now >= stuckAt || now >= giveUpAt) return false;
        writeGateFree_.wait_for(lock, std::chrono::milliseconds(std::min(stuckAt, giveUpAt) - now));
    }
    writing_ = true;
    writeStartedMs_ = steadyMs();
    return true;
}

void CommandManager::leaveWrite() {
    {
        std::lock_guard lock(writeGateMutex_);
        writing_ = false;
    }
    // Notified after the mutex is released, so the woken writer does not run straight into it.
    // Waking one is enough, as only one can enter; the others still wake at their own limits.
    writeGateFree_.notify_one();
}

int CommandManager::sendCommand(std::span<std::uint8_t> bytes, bool replaceSequenceNumber,
                                bool noCommandValidation, bool withholdPayloads) {
    WriteOptions options;
    options.withholdPayloads = withholdPayloads;
    // Only the code is returned. The ticket in the outcome is dropped, so a caller that needs the
    // answer must use one of the synchronised sends.
    return writeTransaction(bytes, replaceSequenceNumber, noCommandValidation, options).code;
}

// Refusals return early, before anything is registered and without advancing the sequence counter,
// so the next write uses the same number. The caller's bytes may already have been renumbered in
// place by then.
CommandManager::WriteOutcome CommandManager::writeTransaction(std::span<std::uint8_t> bytes,
                                                              bool replaceSequenceNumber,
                                                              bool noCommandValidation,
                                                              const WriteOptions& options) {
    WriteOutcome out;
    if (bytes.size() > MAX_TRANSACTION_LENGTH) {
        const std::string text = fmt::format(
            "Transaction Length Exceeds 768 byte limit, tranheader = {}, first command header = {}",
            hexOf(bytes, 0, 8), hexOf(bytes, 8, 8));
        host_.view().displayMessageBox("Transaction Processing Error", text, true);
        log_.error("{}", text);
        out.code = SEND_REFUSED_LENGTH;
        return out;
    }
    const std::chrono::milliseconds bound = boundFor(options.bound);
    LinkWriteResult result;
    std::shared_ptr<Link> link;
    {
        // One writer at a time: the sequence number written into the bytes, the
        // write and the counter advance belong together.
        if (!enterWrite(bound)) {
            log_.warn(
                "Write of {} bytes not started: the write before it on the link could not "
                "finish",
                bytes.size());
            out.code = SEND_NO_CONNECTION;
            return out;
        }
        // Frees the gate on each way out of this block, early returns and exceptions included. The
        // block ends before the result is logged and shown, so a slow display does not hold up the
        // next writer.
        struct Leave {
            CommandManager& cm;
            ~Leave() { cm.leaveWrite(); }
        } leave{*this};
        // The same number goes into the transaction header and the first message header; later
        // messages keep theirs. This must come before the registration below, which reads its keys
        // from these bytes.
        if (replaceSequenceNumber) {
            const std::uint16_t seq = SequenceCounters::transactionSeqNumber();
            if (bytes.size() >= 6) Wire::writeU16(bytes.data() + Wire::TRANSACTION_SEQ_OFFSET, seq);
            if (bytes.size() >= 14)
                Wire::writeU16(bytes.data() + Wire::TRANSACTION_HEADER_SIZE + Wire::SEQ_OFFSET,
                               seq);
        }
        // Fetched inside the gate and used for both the registration and the write, so
        // cancelLink() with this link's id releases the right waiter.
        link = currentLink();
        if (!link) {
            out.code = SEND_NO_CONNECTION;
            return out;
        }
        if (!noCommandValidation) {
            // The length field leaves out the 8-byte transaction header. A single command with 12
            // payload bytes has the field 20 and must be 28 bytes long. An image shorter than the
            // header counts as field 0, is expected to have 8 bytes, and is therefore refused.
            const int field = bytes.size() >= Wire::TRANSACTION_HEADER_SIZE
                                  ? Wire::readI16(bytes.data() + Wire::TRANSACTION_LEN_OFFSET)
                                  : 0;
            const long expected = static_cast<long>(field) + 8;
            if (expected < 0 || static_cast<std::size_t>(expected) != bytes.size()) {
                const std::string text = fmt::format(
                    "Invalid Command:  Size = {}, but payload length = {} so size expected to be "
                    "{}",
                    bytes.size(), field, expected);
                log_.error("{}", text);
                host_.view().displayMessageBox("INVALID COMMAND!!", text, true);
                out.code = SEND_REFUSED_LENGTH;
                return out;
            }
        }
        // Asked after the wait for the gate and the other checks, so the decision reflects the
        // moment of writing and not the moment the caller queued up.
        if (options.writeOnlyIf && !options.writeOnlyIf()) {
            out.code = SEND_WITHHELD;
            return out;
        }
        // Registered before the bytes leave, so an answer that comes at once
        // finds its waiter.
        if (options.expectAnswer)
            out.answer = answers_.expect(answerKeysOf(bytes), options.kind, link->id(),
                                         options.onAnswered, options.ownerHandlesErrors);
        if (link->isUsb() && log_.isEnabled(KestLib::LogLevel::Info))
            log_.info("Full Message content = {}",
                      options.withholdPayloads ? KestLib::Transaction::withheldHexDump(bytes)
                                               : KestLib::hexDump(bytes));
        // An exception is turned into a failed result, so it reaches the cleanup below, which
        // withdraws the registered answer. Otherwise the request would stay in the router with
        // nobody waiting for it.
        try {
            result = link->write(bytes, bound);
        } catch (const std::exception& e) {
            result = LinkWriteResult{false, 0, e.what(), false};
        } catch (...) {
            result = LinkWriteResult{false, 0, "unknown failure", false};
        }
        // Advanced after a failed write too, since some bytes may have gone out under this number.
        // It also advances when the number was not replaced here, because encodeCommandHeader()
        // puts the current number into its bytes without consuming it.
        if (!result.noLink) SequenceCounters::advanceTransactionSeqNumber();
    }
    if (result.noLink) {
        answers_.withdraw(out.answer);
        out.answer.reset();
        log_.warn("Write of {} bytes not done, no link to the ENS ({})", bytes.size(),
                  result.status);
        out.code = SEND_NO_CONNECTION;
        return out;
    }
    if (result.ok) {
        out.code = SEND_OK;
    } else {
        // The ticket is reset as well as withdrawn, so the caller cannot wait for an answer to a
        // request that was not fully written.
        answers_.withdraw(out.answer);
        out.answer.reset();
        if (link->isUsb())
            log_.warn("Write to USB device failed. Command Length: {} Bytes written: {}",
                      bytes.size(), result.written);
        else
            log_.warn(
                "Write to the TCP connection failed ({}). Command Length: {} Bytes written: {}",
                result.status, bytes.size(), result.written);
        out.code = SEND_WRITE_FAILED;
    }
    std::size_t shown = bytes.size();
    // Shows the part the length field covers, limited by the copy limit and by the real size. The
    // last limit matters when validation was skipped: the field may then claim more than there is,
    // and first() must not go past the end. A failed write is shown too.
    if (bytes.size() >= Wire::TRANSACTION_HEADER_SIZE)
        shown =
            std::min<std::size_t>({Wire::KEPT_TRANSACTION_COPY,
                                   Wire::TRANSACTION_HEADER_SIZE +
                                       Wire::readU16(bytes.data() + Wire::TRANSACTION_LEN_OFFSET),
                                   bytes.size()});
    if (options.withholdPayloads)
        host_.view().updateCommandData(KestLib::Transaction::withheldHexDump(bytes.first(shown)));
    else
        host_.view().updateCommandDataBytes(bytes.first(shown));
    return out;
}

// payloadLength leaves out one 8-byte message header, which is added here: 12 gives a length field
// of 20. For several messages the caller must include the headers of the others in it.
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

// Returns both headers followed by a zeroed payload for the caller to fill in. The sequence number
// is only read, not taken, so two commands built with no write between them carry the same one
// unless it is replaced at the write.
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
    // Gives 0 unless both bytes lie inside. The size is compared by subtraction after the first
    // test, so a huge offset cannot wrap round.
    return at <= bytes.size() && bytes.size() - at >= 2 ? Wire::readI16(bytes.data() + at) : 0;
}
}  // namespace

int CommandManager::getId(std::span<const std::uint8_t> bytes, std::size_t offset, bool applyMask) {
    // The read is signed, so an unmasked id with its top bit set comes out negative: 0xBBEE gives
    // -17426, which does not equal the constant 0xBBEE as an int.
    const int id = readI16At(bytes, offset);
    return applyMask ? (id & Wire::MESSAGE_ID_MASK) : id;
}
int CommandManager::getSubId(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return readI16At(bytes, offset + 2);
}
int CommandManager::getSequenceNum(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The cast undoes the sign extension, so 0xFFFE is returned as 65534 and not as -2.
    return static_cast<std::uint16_t>(readI16At(bytes, offset + 4));
}
int CommandManager::getLength(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Stays signed: a field of 0x8000 or more comes back negative, and a truncated header gives 0.
    // Callers must check the range before using it as a size.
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
    // There is no record here to mark the payload as secret, so it is logged and shown in full.
    // Secret payloads need the overload that takes a Transaction.
    return awaitDirect(commandData, theTimeOut, replaceSeqNum, false, nullptr, &response);
}

bool CommandManager::sendCommandSynced(std::span<std::uint8_t> commandData, int theTimeOut,
                                       bool replaceSeqNum, KestLib::Transaction& record) {
    return awaitDirect(commandData, theTimeOut, replaceSeqNum, record.HasSecretPayload.load(),
                       &record, nullptr);
}

// Common to the direct sends; record and response may each be null. The response is emptied first,
// so it holds something only after true. A record also gets the reason for a failure, which the
// bool cannot tell.
bool CommandManager::awaitDirect(std::span<std::uint8_t> commandData, int theTimeOut,
                                 bool replaceSeqNum, bool withholdPayloads,
                                 KestLib::Transaction* record,
                                 std::vector<std::uint8_t>* response) {
    using Outcome = KestLib::Transaction::AnswerOutcome;
    using State = PendingAnswer::State;
    if (response) response->clear();
    WriteOptions options;
    options.expectAnswer = true;
    options.kind = PendingAnswer::Kind::Synchronised;
    options.withholdPayloads = withholdPayloads;
    // One such command is enough to leave the errors of the whole transaction to its owner.
    if (record)
        for (const auto& c : record->getCommandList())
            if (c->IsErrorHandlingSpecific) options.ownerHandlesErrors = true;
    // The timeout limits the write and then applies in full to the wait, so the call can last
    // longer than theTimeOut. A negative value keeps the default write bound and waits for the
    // answer without limit.
    if (theTimeOut >= 0) options.bound = std::chrono::milliseconds(theTimeOut);
    const WriteOutcome written = writeTransaction(commandData, replaceSeqNum, false, options);
    if (written.code != SEND_OK || !written.answer) {
        // Nothing (or not all) reached the device: no answer can come.
        log_.info("CmdQ:  Command not written (code = 0x{}), not waiting for a response",
                  KestLib::hexX(static_cast<std::uint32_t>(written.code)));
        // NoLink also covers a write that could not start because the one before it was stuck, as
        // both come back as SEND_NO_CONNECTION.
        if (record)
            record->setAnswer(written.code == SEND_NO_CONNECTION ? Outcome::NoLink
                                                                 : Outcome::NotWritten);
        return false;
    }
    const auto& ticket = written.answer;
    State state = ticket->wait(theTimeOut);
    if (state == State::Waiting) {
        // Timed out; an answer may still have slipped in before the withdrawal.
        if (!answers_.withdraw(ticket)) state = ticket->state();
    }
    if (state == State::Answered) {
        std::vector<std::uint8_t> answer = ticket->response();
        if (log_.isEnabled(KestLib::LogLevel::Info))
            log_.info("CmdQ:  Command response received, response = {}",
                      withholdPayloads ? KestLib::Transaction::withheldHexDump(answer)
                                       : KestLib::hexDump(answer));
        if (record)
            record->setAnswer(Outcome::Answered, ticket->errorCode(), answer,
                              ticket->transaction());
        // Moved only after the record has been given the answer, which would otherwise be empty.
        if (response) *response = std::move(answer);
        return true;
    }
    if (state == State::LinkLost) {
        log_.info("CmdQ:  Command response will not come, the link to the ENS was lost!!");
        if (record) record->setAnswer(Outcome::NoLink);
        return false;
    }
    log_.info("CmdQ:  Command response timed out!!");
    if (record) record->setAnswer(Outcome::TimedOut);
    return false;
}

// For an unsynchronised send, true means only that the transaction was handed to the queue. The
// queued wait uses the transaction's own timeout and ignores theTimeOut; the direct path ignores
// the stop token.
bool CommandManager::sendTransaction(const std::shared_ptr<KestLib::Transaction>& t,
                                     std::string_view theCommMessage, bool isSynchronized,
                                     int theTimeOut, std::stop_token stop) {
    using Outcome = KestLib::Transaction::AnswerOutcome;
    if (!t) return false;
    t->setSequenceNumber(SequenceCounters::takeSessionTransactionSequenceNumber());
    if (!isSynchronized) {
        sendOneTransaction(t);
        return true;
    }
    // Clears the outcome of an earlier send, so that what is read afterwards belongs to this one.
    t->setAnswer(Outcome::None);
    if (t->HasQueuedSynchBehavior) {
        const bool answered =
            sendOneTransactionAndWait(t, t->TransactionTimeout.load(), std::move(stop));
        // Fills in a timeout only if no outcome was set during the wait, so a more exact reason
        // such as a lost link is kept.
        if (!answered) t->setAnswerOutcomeIfNone(Outcome::TimedOut);
        return answered;
    }
    log_.info("CmdQ:  Calling sendCommandSynced() for communication = {}", theCommMessage);
    std::vector<std::uint8_t> bytes;
    t->encodeInto(bytes);
    // Here -1 stands for the default processing timeout, whereas in PendingAnswer::wait() it means
    // no limit.
    const int timeout =
        theTimeOut != -1 ? theTimeOut : transactionManagerThread_->getTransProcessingTimeout();
    const bool ok = sendCommandSynced(bytes, timeout, false, *t);
    log_.info("CmdQ:  sendCommandSynced() returned ");
    return ok;
}

// ---- Commands of interest ----

int CommandManager::addCommandOfInterest(int commandId, int subCommandId) {
    // The main id is checked first, so a pair with both ids wrong reports the command error. A
    // valid pair goes into a shared instance, not into this manager.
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

// ---- Links ----

void CommandManager::startTransactionManager() {
    bool afterLoss = false;
    {
        std::lock_guard lock(linkTextMutex_);
        // A non-empty reason is the mark of an earlier loss. Clearing it here makes linkRestored()
        // run once per loss and not for the first link.
        afterLoss = !linkLossReason_.empty();
        linkLossReason_.clear();
    }
    if (afterLoss) streamMessageProcessor().linkRestored();
    // What was queued while no link served the queue (before the first link, or
    // after the loop stopped for inactivity) was asked for then, not now: a
    // stimulation start must not reach the device when a later link comes up.
    if (!transactionManagerThread_->isRunning())
        transactionManagerThread_->dropQueued("as they were queued while no link served the queue");
    // The device on this link tells in its first status block what it runs.
    setForceOneUpdate(true);
    if (StimStatusListener* stim = stimStatusListener()) stim->linkUp();
    // Started last, so the loop begins with old entries dropped and the listener already told of
    // the new link.
    transactionManagerThread_->start();
}

void CommandManager::linkLost(const Link& link, const std::string& reason) {
    {
        std::lock_guard lock(linkTextMutex_);
        // The text must not be empty, because startTransactionManager() and noLinkText() read an
        // empty reason as no loss.
        linkLossReason_ = reason.empty() ? "no reason given" : reason;
    }
    // What the device told about itself on that link no longer holds.
    firmwareMajorVersion_.store(-1);
    firmwareMinorVersion_.store(-1);
    // Releases only the requests registered on this link; those on another link go on waiting.
    const std::size_t released = answers_.cancelLink(link.id());
    const std::size_t dropped =
        transactionManagerThread_->dropQueued("because the link to the ENS was lost");
    transactionManagerThread_->setStimInProgress(false);
    if (StimStatusListener* stim = stimStatusListener()) stim->linkLost();
    log_.info("Link lost: {} waiting request(s) released, {} queued transaction(s) dropped",
              released, dropped);
    streamMessageProcessor().linkLost(reason);
}

std::string CommandManager::noLinkText() const {
    // Tested first, so a reason left from an earlier loss is not reported while a link is up. With
    // a reason of "closed" and no link the text is "The link to the ENS was lost: closed".
    if (currentLink()) return "";
    std::lock_guard lock(linkTextMutex_);
    if (!linkLossReason_.empty()) return "The link to the ENS was lost: " + linkLossReason_;
    return "No link to the ENS";
}

std::string CommandManager::linkLossReason() const {
    std::lock_guard lock(linkTextMutex_);
    return linkLossReason_;
}

// ---- Receiving ----

std::size_t CommandManager::processTransaction(std::span<const std::uint8_t> received,
                                               std::size_t offset) {
    return responseProcessor_->processTransaction(received, offset);
}

std::size_t CommandManager::processTransaction(std::span<const std::uint8_t> buffer,
                                               std::size_t currentOffset, std::size_t num_read) {
    // Cuts the buffer to what was read: with 100 bytes read into 4096, only the first 100 are
    // parsed and stale bytes behind them are left out. The offset still counts from the start of
    // the buffer.
    return processTransaction(buffer.first(std::min(num_read, buffer.size())), currentOffset);
}

void CommandManager::endOfRead() {
    streamMessageProcessor().endOfRead();
}

}  // namespace ServerModel

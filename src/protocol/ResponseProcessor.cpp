/*
 * Decodes one received transaction at a time and turns it into effects on the shared command
 * manager. processTransaction fixes the transaction's bounds, keeps a raw copy, hands on the
 * status block and then walks the messages with a cursor. Each message goes through
 * processCommandResponse, which passes stream data to its processor, or else matches the message
 * to a command in progress and then reports an error or dispatches the result. A
 * TransactionAnswers object gathers what the messages answer and is completed after the walk,
 * before the transaction manager is told.
 */
#include "protocol/ResponseProcessor.h"

#include <algorithm>

#include "base/Text.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/MessageView.h"

namespace ServerModel {
namespace Wire = KestLib::Wire;

// The helpers work on the same command manager, held here by reference, so it must outlive this
// object. Log lines appear under the command manager's logger name.
ResponseProcessor::ResponseProcessor(CommandManager& commandManager)
    : cm_(commandManager),
      log_(KestLib::KestLogger::getLogger("ServerModel.CommandManager")),
      statusHandler_(commandManager),
      errorReporter_(commandManager),
      dispatcher_(commandManager) {}

std::size_t ResponseProcessor::processTransaction(std::span<const std::uint8_t> received,
                                                  std::size_t offset) {
    // An offset past the end counts as 0 bytes, because the unsigned subtraction would otherwise
    // wrap to a huge value and pass the header check.
    const std::size_t available = offset <= received.size() ? received.size() - offset : 0;
    if (available < Wire::TRANSACTION_HEADER_SIZE) {
        log_.error(
            "processTransaction:  only {} bytes at currentOffset = {}, no transaction header!!",
            available, offset);
        return available;
    }
    const auto header = Wire::TransactionHeader::read(received.data() + offset);
    const std::size_t size = header.totalSize();
    log_.debug("processTransaction:  numberOfMessages = {}, transactionLength = {}",
               header.numberOfMessages, size);
    if (size > available)
        log_.error(
            "processTransaction:  transaction of {} bytes at currentOffset = {}, but only {} bytes "
            "received; processing stops at their end!!",
            size, offset, available);
    // Every later bound is `end`, not the end of the read, so a transaction behind this one is
    // never taken for part of it. With offset 10, a declared size of 40 and 30 bytes available,
    // end is 10 + 30 = 40.
    const std::size_t end = offset + std::min(size, available);
    const auto transaction = received.subspan(offset, end - offset);
    // The secret check has to come before the message loop, since that loop takes the matched
    // commands from those in progress and the lookup relies on finding them there.
    if (log_.isDebugEnabled())
        log_.debug("processTransaction raw = [{}]",
                   carriesSecretAnswer(transaction, header)
                       ? withheldDump(transaction, Wire::TRANSACTION_HEADER_SIZE)
                       : KestLib::hexDump(transaction));
    log_.debug("processTransaction():  tranSequenceNumber = {}, numberOfMessages = {}",
               header.sequenceNum, header.numberOfMessages);

    // Done ahead of any further parsing, so the copy is kept even when the status block or a
    // message proves incomplete.
    processRawTransaction(transaction, header.numberOfMessages);

    std::size_t cursor = offset + Wire::TRANSACTION_HEADER_SIZE;
    bool intact = true;
    if (header.hasStatusBlock()) {
        // This subtraction cannot wrap: at least a full header is available and the declared size
        // includes the header, so end is not below cursor.
        if (end - cursor < Wire::STATUS_STRUCTURE_SIZE) {
            log_.error(
                "processTransaction:  status block incomplete ({} of 16 bytes), transaction not "
                "processed further!!",
                end - cursor);
            intact = false;
        } else {
            // Cutting the span at end keeps offsets absolute while hiding the bytes of a following
            // transaction.
            statusHandler_.processStatus(received.first(end), cursor);
            cursor += Wire::STATUS_STRUCTURE_SIZE;
        }
    }
    // The ENS's reports of executed pended commands never answer a request.
    TransactionAnswers answers(
        cm_.answers_, header.sequenceNum != KestLib::COM_PCER_TR_SEQ, transaction,
        cursor <= end ? received.subspan(cursor, end - cursor) : std::span<const std::uint8_t>{},
        header.numberOfMessages, [&]() -> std::uint64_t {
            const auto link = cm_.currentLink();
            // Id 0 stands for having no current link.
            return link ? link->id() : 0;
        });
    // After an incomplete status block the loop is skipped, but the answers are still completed
    // and the transaction manager is still told.
    for (std::uint16_t i = 0; intact && i < header.numberOfMessages; ++i) {
        const std::size_t used =
            processCommandResponse(header.sequenceNum, received, cursor, end, answers);
        // Without a size the start of the next message is unknown, so the remaining messages
        // cannot be located.
        if (used == 0) {
            log_.error(
                "Unexpected processCommandResponse() reply with currentOffset = {}, message "
                "process "
                "= {} of {}",
                cursor, i + 1, header.numberOfMessages);
            intact = false;
            break;
        }
        cursor += used;
    }
    // Released now that every effect of the transaction is in place, so a woken
    // caller reads them.
    const bool headAnswered = answers.complete();
    cm_.getTransactionManagerThread().responseCompleted(header.sequenceNum, headAnswered);
    // This is the declared size, which may exceed what was received. A caller that advances by it
    // can land past the end, which the next call treats as 0 bytes available.
    return size;
}

std::string ResponseProcessor::withheldDump(std::span<const std::uint8_t> bytes,
                                            std::size_t shown) {
    // The clamp keeps first() within the span. For 24 bytes with shown = 8 the result is 8 bytes
    // in hex and " 16 bytes withheld"; with shown = 0 no content appears.
    shown = std::min(shown, bytes.size());
    std::string out = KestLib::hexDump(bytes.first(shown));
    if (bytes.size() > shown) out += fmt::format(" {} bytes withheld", bytes.size() - shown);
    return out;
}

// Walks the same layout as processTransaction but only looks commands up, leaving them in place
// for the real matching.
bool ResponseProcessor::carriesSecretAnswer(std::span<const std::uint8_t> transaction,
                                            const Wire::TransactionHeader& header) const {
    // Reports under this sequence number are not matched to commands, so no command's secret flag
    // can apply.
    if (header.sequenceNum == KestLib::COM_PCER_TR_SEQ) return false;
    std::size_t cursor = Wire::TRANSACTION_HEADER_SIZE;
    if (header.hasStatusBlock()) cursor += Wire::STATUS_STRUCTURE_SIZE;
    for (std::uint16_t i = 0; i < header.numberOfMessages; ++i) {
        if (Wire::StreamMessageView::isStreamMessage(transaction, cursor)) {
            const auto stream = Wire::StreamMessageView::at(transaction, cursor);
            if (!stream) return false;
            cursor += stream->bytes.size();
            continue;
        }
        const auto message = Wire::MessageView::at(transaction, cursor);
        if (!message) return false;
        const auto& h = message->header;
        // An error response carries the command's id with the error bit set; clearing it lets a
        // refusal find its command too.
        const auto command = cm_.commandsInProgress().find(
            h.sequenceNum, static_cast<std::uint16_t>(h.commandId & ~Wire::ERROR_BIT_MASK),
            h.subCommandId);
        if (command && command->HasSecretAnswer) return true;
        cursor += message->bytes.size();
    }
    return false;
}

void ResponseProcessor::processRawTransaction(std::span<const std::uint8_t> transaction,
                                              std::uint16_t numberOfMessages) {
    const auto kept = transaction.first(std::min(transaction.size(), Wire::KEPT_TRANSACTION_COPY));
    cm_.lastResults_.setLastTransaction(kept);
    // While streaming, only the low byte of the count decides: 2 messages are shown, 1 is not.
    if (!cm_.streamMessageProcessor().isStreamingMode() || (numberOfMessages & 0xFF) > 1)
        cm_.host().view().updateCommandResponseBytes(kept);
}

std::size_t ResponseProcessor::processStream(std::span<const std::uint8_t> received,
                                             std::size_t offset, std::size_t end) {
    // Establishes what the stream processor's contract promises, that the whole message lies
    // within the received bytes.
    const auto message = Wire::StreamMessageView::at(received.first(end), offset);
    if (!message) {
        log_.error(
            "processCommandResponse:  stream message at currentOffset = {} runs past the end of "
            "its transaction ({}), rest of the transaction ignored!!",
            offset, end);
        return 0;
    }
    const std::size_t used = cm_.streamMessageProcessor().processStreamMessage(received, offset);
    // A size beyond the transaction would carry the cursor past end, so it is refused like 0.
    if (used == 0 || used > end - offset) {
        log_.error(
            "Unexpected processStreamMessage() reply with commandLength = {}, currentOffset = {}",
            used, offset);
        return 0;
    }
    return used;
}

std::size_t ResponseProcessor::processCommandResponse(std::uint16_t tranSequenceNumber,
                                                      std::span<const std::uint8_t> received,
                                                      std::size_t offset, std::size_t end,
                                                      TransactionAnswers& answers) {
    // Stream messages leave here, so they neither replace the last response nor count towards the
    // answers.
    if (Wire::StreamMessageView::isStreamMessage(received.first(end), offset))
        return processStream(received, offset, end);

    const auto message = Wire::MessageView::at(received.first(end), offset);
    if (!message) {
        log_.error(
            "processCommandResponse:  message at currentOffset = {} runs past the end of its "
            "transaction ({}), rest of the transaction ignored!!",
            offset, end);
        return 0;
    }
    const Wire::MessageHeader& h = message->header;
    const std::size_t size = message->bytes.size();
    if (cm_.isCommandPairOfInterest(h.commandId, h.subCommandId))
        log_.error(
            "Command Of Interest:  CommandResponse, transaction seq num = {}, commandId = {}({}) "
            "subId = {}(0x{}), commandLength = {}",
            tranSequenceNumber, h.commandId, KestLib::mainIdName(h.commandId), h.subCommandId,
            KestLib::hexX(h.subCommandId), size);
    // A command's answer carries its sequence number, main id and sub id.
    const auto matched =
        tranSequenceNumber == KestLib::COM_PCER_TR_SEQ
            ? nullptr
            : cm_.commandsInProgress().take(
                  h.sequenceNum, static_cast<std::uint16_t>(h.commandId & ~Wire::ERROR_BIT_MASK),
                  h.subCommandId);
    // Matching comes before the logging below because the command's flag decides whether payload
    // bytes may be written out. An unmatched message counts as not secret.
    const bool secret = matched && matched->HasSecretAnswer;
    if (log_.isEnabled(KestLib::LogLevel::Info)) {
        log_.info("processCommandResponse:  commandId = {}, subId = {}(0x{}), commandLength = {}",
                  KestLib::mainIdName(h.commandId), h.subCommandId, KestLib::hexX(h.subCommandId),
                  size);
        if (!message->payload.empty())
            log_.info(
                "processCommandResponse:  command payload bytes = [{}]",
                secret ? withheldDump(message->payload, 0) : KestLib::hexDump(message->payload));
    }
    if (log_.isDebugEnabled())
        log_.debug("processCommandResponse raw = [{}]",
                   secret ? withheldDump(message->bytes, Wire::COMMON_MESSAGE_HEADER_SIZE)
                          : KestLib::hexDump(message->bytes));
    // Error responses are stored as well, and before the answers are completed, so a released
    // caller finds the response on its command.
    if (matched)
        matched->setResponse(
            KestLib::CommandResponse(h.commandId, h.subCommandId, h.sequenceNum, message->payload));
    cm_.lastResults_.setLastResponse(message->bytes);
    log_.info("CmdQ:  Command received, releasing synchronous threads");

    if (tranSequenceNumber == KestLib::COM_PCER_TR_SEQ && h.isError() &&
        (h.commandId & ~Wire::ERROR_BIT_MASK) == KestLib::STIM) {
        // A delayed stimulation command the device refused when its time came
        // (a start whose slot was switched off meanwhile): the stimulation
        // model, which asked for it, is told and reports it.
        const std::uint32_t code = ErrorResponseReporter::errorCodeOf(*message);
        log_.info("Pended command {} refused when due, error code 0x{}", h.sequenceNum,
                  KestLib::hexX(code, 8));
        if (!cm_.pendedCmdStatusEvent_.empty())
            cm_.pendedCmdStatusEvent_.raise(cm_, PendedCmdStatusArgs{h.sequenceNum, code});
        // The full size lets the messages behind this one be processed; general error reporting
        // and dispatch are skipped for it.
        return size;
    }

    // Errors are left to an owner that handles its own: the matched command's,
    // or for an error without a number the request it answers.
    bool ownerHandles = matched && matched->IsErrorHandlingSpecific;
    // If no target is found, ownerHandles stays false and the error is reported here.
    if (!matched && TransactionAnswers::carriesNoNumber(h))
        if (const auto target = answers.targetOfNumberless())
            ownerHandles = target->ownerHandlesErrors();
    bool reported = false;
    if (!ownerHandles) reported = errorReporter_.processErrorBit(*message);
    // Follows the error check because it passes on the code of a reported error; a normal
    // response, or an error left to its owner, passes 0.
    answers.message(h, message->bytes,
                    reported ? static_cast<int>(ErrorResponseReporter::errorCodeOf(*message)) : 0);
    // A reported error stops here, while one left to its owner still reaches the dispatcher.
    if (!reported) dispatcher_.dispatch(tranSequenceNumber, *message);
    return size;
}

}  // namespace ServerModel

#pragma once
// ResponseProcessor: the receive half of the command manager. For every
// transaction the link's splitter hands over it keeps a copy, acts on the
// status block, matches each response message to the command it answers (by
// sequence number, main id and sub id; AnswerRouter.h), reports error
// responses, fills the last-result fields, releases the requests the
// transaction answers and tells the transaction manager. Runs on the receive
// thread. Stream transactions take the short way: no texts are built for them
// unless something will show or log them.
//
// Bounds: it never reads past the valid bytes. A status block that is not
// complete, a message whose declared length runs past its transaction, or a
// message count larger than what is present stops the processing of that
// transaction with an error log; the declared size is still returned, so the
// caller advances as the header says.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/KestLogger.h"
#include "protocol/AnswerRouter.h"
#include "protocol/ErrorResponseReporter.h"
#include "protocol/ResponseDispatcher.h"
#include "protocol/StatusBlockHandler.h"

namespace ServerModel {

class CommandManager;

class ResponseProcessor {
  public:
    explicit ResponseProcessor(CommandManager& commandManager);

    // The transaction whose header starts at `offset`; `received` holds the
    // valid bytes. Returns 8 + transactionLen (with fewer than 8 bytes at
    // offset: the bytes that are there).
    std::size_t processTransaction(std::span<const std::uint8_t> received, std::size_t offset);

  private:
    // The first `shown` bytes in hex, then "{n} bytes withheld" for the rest.
    static std::string withheldDump(std::span<const std::uint8_t> bytes, std::size_t shown);
    // True when a message of `transaction` answers a command whose answer is
    // secret (Command::HasSecretAnswer).
    bool carriesSecretAnswer(std::span<const std::uint8_t> transaction,
                             const KestLib::Wire::TransactionHeader& header) const;
    // Keeps the copy of the transaction and shows it.
    void processRawTransaction(std::span<const std::uint8_t> transaction,
                               std::uint16_t numberOfMessages);
    // One message at `offset`, within received[0, end). Returns its size, or 0
    // when it does not fit (processing of the transaction stops).
    std::size_t processCommandResponse(std::uint16_t tranSequenceNumber,
                                       std::span<const std::uint8_t> received, std::size_t offset,
                                       std::size_t end, TransactionAnswers& answers);
    std::size_t processStream(std::span<const std::uint8_t> received, std::size_t offset,
                              std::size_t end);

    CommandManager& cm_;
    KestLib::Logger& log_;
    StatusBlockHandler statusHandler_;
    ErrorResponseReporter errorReporter_;
    ResponseDispatcher dispatcher_;
};

}  // namespace ServerModel

#pragma once
// One synchronised exchange with the ENS for the engineering operations, and
// readers of the answer it brings back.
//
// The result of an exchange comes from the transaction's own answer, kept when
// it arrived (Transaction::answerTransaction()): its payloads and its error code
// are never those of another command's answer, nor of stream traffic received
// meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engineering/EngineeringHost.h"
#include "protocol/wire/MessageView.h"
#include "protocol/wire/Transaction.h"

namespace ServerModel {

struct ExchangeResult {
    bool answered = false;  // false: METHOD_PROCESSING_TIMEOUT_EXPIRED
    int code = 0;           // 0, METHOD_PROCESSING_TIMEOUT_EXPIRED or the device's error code
    std::vector<std::uint8_t> answer;  // the answering transaction (its first 2048 bytes)
};

// Sends `t` synchronised through the host and waits (within timeoutMs; -1: the
// transaction's own time-out) for its own answer.
ExchangeResult exchange(EngineeringHost& host, const std::shared_ptr<KestLib::Transaction>& t,
                        const std::string& label, int timeoutMs);

namespace AnswerReader {

// The response message (not a stream message) carrying this message sequence
// number, when the answer holds one. Reads only within `answer`.
std::optional<KestLib::Wire::MessageView> responseTo(std::span<const std::uint8_t> answer,
                                                     std::uint16_t sequenceNumber);
// The error code of the first error response in the answer (a transaction error
// included): the u32 at the start of its payload. 0 when there is none.
std::uint32_t deviceErrorCode(std::span<const std::uint8_t> answer);

}  // namespace AnswerReader

}  // namespace ServerModel

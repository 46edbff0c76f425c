#include "engineering/DeviceExchange.h"

#include <algorithm>

#include "kestlib_codes.h"

namespace ServerModel {
namespace {
namespace Wire = KestLib::Wire;

// Calls `visit` for each response message of the answer, in order, until it
// returns true; stops at the first message that does not fit.
template <class Visit>
void forEachResponse(std::span<const std::uint8_t> answer, Visit visit) {
    const auto view = Wire::TransactionView::at(answer, 0);
    if (!view) return;
    std::size_t cursor = 0;
    for (std::uint16_t i = 0; i < view->header.numberOfMessages; ++i) {
        if (Wire::StreamMessageView::isStreamMessage(view->body, cursor)) {
            const auto stream = Wire::StreamMessageView::at(view->body, cursor);
            if (!stream) return;
            cursor += stream->bytes.size();
            continue;
        }
        const auto message = Wire::MessageView::at(view->body, cursor);
        if (!message || visit(*message)) return;
        cursor += message->bytes.size();
    }
}

}  // namespace

ExchangeResult exchange(EngineeringHost& host, const std::shared_ptr<KestLib::Transaction>& t,
                        const std::string& label, int timeoutMs) {
    using Outcome = KestLib::Transaction::AnswerOutcome;
    ExchangeResult result;
    result.code = METHOD_PROCESSING_TIMEOUT_EXPIRED;
    if (timeoutMs < 0) timeoutMs = -1;  // every negative time-out: the transaction thread's
    const int sent = host.sendSynchedTransaction(*t, label, timeoutMs);
    if (sent == SESSION_NOT_STARTED_ERROR) {  // nothing went out: no answer can come
        result.code = sent;
        return result;
    }
    // Only the transaction's own answer releases the send (it is matched by the
    // keys of its messages), so what it kept is this exchange's answer.
    if (sent == METHOD_PROCESSING_TIMEOUT_EXPIRED || t->answerOutcome() != Outcome::Answered)
        return result;
    result.answered = true;
    result.answer = t->answerTransaction();
    result.code = static_cast<int>(AnswerReader::deviceErrorCode(result.answer));
    return result;
}

namespace AnswerReader {

std::optional<Wire::MessageView> responseTo(std::span<const std::uint8_t> answer,
                                            std::uint16_t sequenceNumber) {
    std::optional<Wire::MessageView> found;
    forEachResponse(answer, [&](const Wire::MessageView& m) {
        if (m.header.sequenceNum != sequenceNumber) return false;
        found = m;
        return true;
    });
    return found;
}

std::uint32_t deviceErrorCode(std::span<const std::uint8_t> answer) {
    std::uint32_t code = 0;
    forEachResponse(answer, [&](const Wire::MessageView& m) {
        if (!m.header.isError()) return false;
        std::uint8_t bytes[4] = {0, 0, 0, 0};
        std::copy_n(m.payload.begin(), std::min<std::size_t>(4, m.payload.size()), bytes);
        code = Wire::readU32(bytes);
        return true;
    });
    return code;
}

}  // namespace AnswerReader

}  // namespace ServerModel

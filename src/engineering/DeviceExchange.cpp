#include "engineering/DeviceExchange.h"

#include <algorithm>
#include <chrono>

#include "kestlib.h"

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
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    ExchangeResult result;
    result.code = METHOD_PROCESSING_TIMEOUT_EXPIRED;
    if (timeoutMs < 0) timeoutMs = -1;  // every negative time-out: the transaction thread's
    if (host.sendSynchedTransaction(*t, label, timeoutMs) == METHOD_PROCESSING_TIMEOUT_EXPIRED)
        return result;
    // The send may have been released by an answer that is not its own (a late
    // answer to an earlier send): its own answer is the one that counts, so the
    // rest of the time is spent waiting for that.
    const long limit = timeoutMs >= 0 ? timeoutMs : t->TransactionTimeout.load();
    const long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!t->answer().waitMs(static_cast<int>(std::clamp(limit - elapsed, 0L, long{INT32_MAX}))))
        return result;
    result.answered = true;
    result.answer = t->answer().get().value_or(std::vector<std::uint8_t>{});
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

#pragma once
// A stand-in for the application object behind the engineering operations: it
// records every transaction sent synchronised (label and image) and answers it
// with what the test's device function returns (by default every command echoed
// with an empty payload); no answer means a time-out.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engineering/EngineeringHost.h"
#include "kestlib.h"
#include "protocol/ProtocolTestSupport.h"
#include "protocol/wire/Transaction.h"

namespace kesttest {

struct Sent {
    std::string label;
    Bytes image;
};

// The messages of a command transaction image, in order.
inline std::vector<KestLib::Wire::MessageView> messagesOf(const Bytes& image) {
    std::vector<KestLib::Wire::MessageView> out;
    const auto tx = KestLib::Wire::TransactionView::at(image, 0);
    if (!tx) return out;
    std::size_t at = 0;
    for (int i = 0; i < tx->header.numberOfMessages; ++i) {
        const auto m = KestLib::Wire::MessageView::at(tx->body, at);
        if (!m) break;
        out.push_back(*m);
        at += m->bytes.size();
    }
    return out;
}

// The answer to `image` with `payload` for its first message (the others echoed).
inline Bytes answerWithPayload(const Bytes& image, const Bytes& payload,
                               std::uint16_t firstId = 0xFFFF) {
    std::vector<Msg> messages;
    for (const auto& m : messagesOf(image))
        messages.push_back({m.header.commandId, m.header.subCommandId, m.header.sequenceNum, {}});
    if (!messages.empty()) {
        messages[0].payload = payload;
        if (firstId != 0xFFFF) messages[0].id = firstId;
    }
    return responseTransaction(KestLib::Wire::readU16(image.data() + 4), messages);
}

// The answer to `image` whose first message is an error response with `code`.
inline Bytes errorAnswer(const Bytes& image, std::uint32_t code) {
    const auto first = messagesOf(image).at(0).header.commandId;
    return answerWithPayload(image, u32Payload(code), static_cast<std::uint16_t>(first | 0x8000));
}

class FakeEngineeringHost final : public ServerModel::EngineeringHost {
  public:
    int sendSynchedTransaction(KestLib::Transaction& t, const std::string& label, int) override {
        Bytes image;
        t.encodeInto(image);
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({label, image});
            index = sent_.size() - 1;
        }
        const std::optional<Bytes> answer =
            device ? device(index, image) : std::optional<Bytes>(answerTo(image));
        if (!answer) return METHOD_PROCESSING_TIMEOUT_EXPIRED;
        t.setAnswer(KestLib::Transaction::AnswerOutcome::Answered, reportedCode, {}, *answer);
        return reportedCode;
    }
    int transactionProcessingIncrementMs() const override { return 0; }
    ServerModel::ViewInterface& view() override { return viewImpl; }
    void setupIpcProducer() override { ++producerSetups; }
    int startSessionAndWait(bool, int) override { return startResult; }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // (index of the send, image) -> the answer, or none for a time-out.
    std::function<std::optional<Bytes>(std::size_t, const Bytes&)> device;
    // What the synchronised send reports besides the answer (a last error code
    // left by some other command, say).
    int reportedCode = 0;
    int producerSetups = 0;
    int startResult = 0;
    RecordingView viewImpl;

  private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

}  // namespace kesttest

/*
 * Turns a list of shared commands, or a ready raw image, into the bytes to be sent, and keeps what
 * became of them. Commands gather in commandList_; encode() and encodeInto() size the image with
 * encodedSize() and fill it through writeImage(), while the two validity checks compare that size
 * with the 16-bit length the header can express. The answer travels the other way: setAnswer()
 * stores it and reportFinished() tells the owner once. Answer bytes and handler have a mutex each,
 * but the command list and the image buffer have none, so they must not change while another
 * thread encodes.
 */
#include "protocol/wire/Transaction.h"

#include <algorithm>
#include <utility>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "protocol/wire/CommandsOfInterest.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/SequenceCounters.h"
#include "protocol/wire/Wire.h"

namespace KestLib {
namespace {
Logger& log() {
    static Logger& l = KestLogger::getLogger("KestLib.Transaction");
    return l;
}
// In milliseconds, so two hours.
constexpr int kNominalTransactionTimeout = 7200000;
// Constant-initialised, so a Transaction built during static initialisation elsewhere already
// reads the nominal value.
std::atomic<int> gDefaultTransactionTimeout{kNominalTransactionTimeout};
}  // namespace

int Transaction::defaultTransactionTimeout() {
    return gDefaultTransactionTimeout.load();
}
// Reaches transactions built afterwards; an existing one keeps the TransactionTimeout it read when
// it was constructed.
void Transaction::setDefaultTransactionTimeout(int ms) {
    gDefaultTransactionTimeout.store(ms);
}

// Carries the reserved "unnumbered" sequence value until setSequenceNumber() gives a real one.
Transaction::Transaction() : transactionSequenceNumber_(COM_MAX_TR_SEQUENCE) {}

Transaction::Transaction(bool rawMode) : Transaction() {
    useRawMode_ = rawMode;
}

// Copying the enable_shared_from_this base does not copy ownership: shared_from_this() on the copy
// works only once the copy has its own shared_ptr.
Transaction::Transaction(const Transaction& other)
    : ByteBuffer(other), enable_shared_from_this(other) {
    copyStateFrom(other);
}

Transaction& Transaction::operator=(const Transaction& other) {
    if (this != &other) copyStateFrom(other);
    return *this;
}

// Copies the command pointers, not the commands. Send counters, flags and the emergency generation
// come along, while Written, the queue outcome and the answer are reset because they describe a
// send of the other object. The finished handler is not taken over either.
void Transaction::copyStateFrom(const Transaction& other) {
    commandList_ = other.commandList_;
    transactionSequenceNumber_ = other.transactionSequenceNumber_;
    useRawMode_ = other.useRawMode_;
    transactionBuffer_ = other.transactionBuffer_;
    transactionBufferLength_ = other.transactionBufferLength_;
    SendNum.store(other.SendNum.load());
    RetryCount.store(other.RetryCount.load());
    CommInProgress.store(other.CommInProgress.load());
    TransactionTimeout.store(other.TransactionTimeout.load());
    HasCommandOfInterest.store(other.HasCommandOfInterest.load());
    HasQueuedSynchBehavior.store(other.HasQueuedSynchBehavior.load());
    HasSecretPayload.store(other.HasSecretPayload.load());
    StimRole.store(other.StimRole.load());
    EmergencyGeneration.store(other.EmergencyGeneration.load());
    Written.store(false);
    queueOutcome_.store(QueueOutcome::NotQueued);
    answerOutcome_.store(AnswerOutcome::None);
    answerErrorCode_.store(0);
    std::lock_guard lock(answerMutex_);
    answerResponse_.clear();
    answerTransaction_.clear();
}

void Transaction::setFinishedHandler(std::function<void(Transaction&)> handler) {
    std::lock_guard lock(finishedMutex_);
    finished_ = std::move(handler);
}

// The handler is moved out under the lock and run after it is released. The exchange makes a
// second call find nothing, and a handler may call setFinishedHandler() without deadlocking.
void Transaction::reportFinished() {
    std::function<void(Transaction&)> handler;
    {
        std::lock_guard lock(finishedMutex_);
        handler = std::exchange(finished_, nullptr);
    }
    if (handler) handler(*this);
}

// The compare-and-exchange tests and writes in one step, so an answer stored by another thread
// just before it is kept.
void Transaction::setAnswerOutcomeIfNone(AnswerOutcome outcome) {
    AnswerOutcome none = AnswerOutcome::None;
    answerOutcome_.compare_exchange_strong(none, outcome);
}

std::vector<std::uint8_t> Transaction::answerResponse() const {
    std::lock_guard lock(answerMutex_);
    return answerResponse_;
}

std::vector<std::uint8_t> Transaction::answerTransaction() const {
    std::lock_guard lock(answerMutex_);
    return answerTransaction_;
}

// The outcome is stored last: a thread that sees Answered through answerOutcome() then finds the
// matching error code and bytes already in place.
void Transaction::setAnswer(AnswerOutcome outcome, int errorCode,
                            std::vector<std::uint8_t> response,
                            std::vector<std::uint8_t> transaction) {
    {
        std::lock_guard lock(answerMutex_);
        answerResponse_ = std::move(response);
        answerTransaction_ = std::move(transaction);
    }
    answerErrorCode_.store(errorCode);
    answerOutcome_.store(outcome);
}

// Ignored in ordinary mode, where the image is built from the commands. The bytes are copied, so
// the caller's span may end after the call.
void Transaction::setByteBuffer(std::span<const std::uint8_t> bytes) {
    if (!useRawMode_) return;
    transactionBuffer_.assign(bytes.begin(), bytes.end());
    transactionBufferLength_ = static_cast<std::uint16_t>(transactionBuffer_.size());
}

// A null command is handed back and not added. The command-of-interest flag is decided here, at
// the time of adding; removeCommand() and clear() leave it as it is.
std::shared_ptr<Command> Transaction::addCommand(std::shared_ptr<Command> c) {
    if (!c) return c;
    if (CommandsOfInterest::instance().contains(c->getCommandId(), c->getSubCommandId()))
        HasCommandOfInterest = true;
    commandList_.push_back(c);
    return c;
}

// The list holds a new Command made from c, so the returned pointer, not c, leads to the one that
// is sent.
std::shared_ptr<Command> Transaction::addCommand(const Command& c) {
    return addCommand(std::make_shared<Command>(c));
}

// Compares pointers, not ids or contents, and takes out the first match; a command added twice
// stays in once.
bool Transaction::removeCommand(const std::shared_ptr<Command>& c) {
    auto it = std::find(commandList_.begin(), commandList_.end(), c);
    if (it == commandList_.end()) return false;
    commandList_.erase(it);
    return true;
}

void Transaction::clear() {
    commandList_.clear();
}

void Transaction::addTransactionContents(const Transaction& other, bool append) {
    if (&other == this) {
        // Inserting a vector's own range into itself is undefined once it reallocates, hence the
        // copy. [A, B] becomes [A, B, A, B] with either value of append.
        const auto copy = other.commandList_;
        commandList_.insert(append ? commandList_.end() : commandList_.begin(), copy.begin(),
                            copy.end());
        return;
    }
    commandList_.insert(append ? commandList_.end() : commandList_.begin(),
                        other.commandList_.begin(), other.commandList_.end());
    if (other.HasCommandOfInterest) HasCommandOfInterest = true;
}

std::shared_ptr<Command> Transaction::getFirstCommand() const {
    return commandList_.empty() ? nullptr : commandList_.front();
}
std::uint16_t Transaction::getFirstCommandId() const {
    return commandList_.empty() ? 0 : commandList_.front()->getCommandId();
}
std::uint16_t Transaction::getFirstSubCommandId() const {
    return commandList_.empty() ? 0 : commandList_.front()->getSubCommandId();
}

// Payloads of 4 and 0 bytes give 8 + 12 + 8 = 28. The sum wraps above 65535, and the validity
// checks rely on that to notice an image too long for its length field.
std::uint16_t Transaction::computeTransactionLength() const {
    std::uint16_t length = Wire::TRANSACTION_HEADER_SIZE;
    for (const auto& c : commandList_)
        length = static_cast<std::uint16_t>(length + Wire::COMMON_MESSAGE_HEADER_SIZE +
                                            c->getPayloadLength());
    return length;
}

// Summed in size_t, so unlike computeTransactionLength() it does not wrap at 16 bits.
std::size_t Transaction::encodedSize() const {
    if (useRawMode_) return transactionBuffer_.size();
    std::size_t length = Wire::TRANSACTION_HEADER_SIZE;
    for (const auto& c : commandList_) length += c->encodedSize();
    return length;
}

// `out` must hold `size` bytes and `size` must be encodedSize(), which is at least the header's 8.
// A 28-byte image carries 20 in its length field.
void Transaction::writeImage(std::uint8_t* out, std::size_t size) const {
    // The length field is the 16-bit image length minus the header, as
    // computeTransactionLength() gives it.
    Wire::TransactionHeader{Wire::TRANSACTION_ID, static_cast<std::uint16_t>(commandList_.size()),
                            transactionSequenceNumber_,
                            static_cast<std::uint16_t>(size - Wire::TRANSACTION_HEADER_SIZE)}
        .write(out);
    std::size_t offset = Wire::TRANSACTION_HEADER_SIZE;
    for (const auto& c : commandList_) {
        c->writeTo(out + offset);
        // Advances by the same sizes that encodedSize() added up, which keeps the writes inside
        // the buffer.
        offset += c->encodedSize();
    }
}

std::vector<std::uint8_t>& Transaction::encode() {
    if (useRawMode_) {
        // The sequence field ends at byte 6; a shorter raw image is left unchanged. The counter is
        // read, not advanced, so encoding again after it moves changes these two bytes.
        if (transactionBuffer_.size() >= Wire::TRANSACTION_SEQ_OFFSET + 2)
            Wire::writeU16(transactionBuffer_.data() + Wire::TRANSACTION_SEQ_OFFSET,
                           SequenceCounters::transactionSeqNumber());
    } else {
        transactionBuffer_.resize(encodedSize());
        writeImage(transactionBuffer_.data(), transactionBuffer_.size());
    }
    transactionBufferLength_ = static_cast<std::uint16_t>(transactionBuffer_.size());
    return transactionBuffer_;
}

void Transaction::encodeInto(std::vector<std::uint8_t>& out) {
    if (useRawMode_) {
        // encode() returns transactionBuffer_ itself and does not resize it in raw mode, so both
        // iterators belong to the same unmoved vector whichever is evaluated first.
        out.assign(encode().begin(), transactionBuffer_.end());
        return;
    }
    out.resize(encodedSize());
    writeImage(out.data(), out.size());
}

bool Transaction::isValidTransactionLength() {
    if (!useRawMode_) {
        // Equal unless the 16-bit sum wrapped or a command's encoded size differs from 8 plus its
        // payload length.
        return encode().size() == computeTransactionLength();
    }
    const std::size_t imageLength = transactionBuffer_.size();
    // Stays -1 for an image too short to hold a header, which makes the result false. Otherwise a
    // length field of 20 expects 28 bytes, and one of 0x8000 or more reads as negative and cannot
    // match.
    long expected = -1;
    if (imageLength >= Wire::TRANSACTION_HEADER_SIZE)
        expected = static_cast<long>(Wire::TRANSACTION_HEADER_SIZE) +
                   Wire::readI16(transactionBuffer_.data() + Wire::TRANSACTION_LEN_OFFSET);
    log().error("isValidTransactionLength:  comparing buffer = {}, transLen = {}", imageLength,
                expected);
    return expected >= 0 && static_cast<std::size_t>(expected) == imageLength;
}

bool Transaction::isValidCommandPayloadLengths() {
    if (!useRawMode_) {
        return encodedSize() == computeTransactionLength();
    }
    const std::span<const std::uint8_t> image = transactionBuffer_;
    if (image.size() < Wire::TRANSACTION_HEADER_SIZE) return false;
    const std::uint16_t count = Wire::readU16(image.data() + Wire::NUM_MESSAGES_OFFSET);
    // With two messages of 4 and 0 payload bytes the offset goes 8, 20, 28, and the image must be
    // 28 bytes long.
    std::size_t offset = Wire::TRANSACTION_HEADER_SIZE;
    for (std::uint16_t i = 0; i < count; ++i) {
        // The image names its own headers: never read one that is not there.
        if (offset + Wire::COMMON_MESSAGE_HEADER_SIZE > image.size()) return false;
        const std::uint16_t payloadLength =
            Wire::readU16(image.data() + offset + Wire::LENGTH_OFFSET);
        log().error("cmdLength[{}] = {}", i, payloadLength);
        offset += Wire::COMMON_MESSAGE_HEADER_SIZE + payloadLength;
    }
    // Also false when the last payload runs past the end or when bytes follow the last message.
    return offset == image.size();
}

std::string Transaction::ToString() {
    // The flag decides before any text is made, so it must be set before the first dump.
    if (HasSecretPayload.load()) return withheldHexDump(encode());
    return hexDump(encode());
}

// Walks by the length fields and ignores the message count, so a wrong count cannot cause payload
// bytes to be printed as hex beyond the headers it finds.
std::string Transaction::withheldHexDump(std::span<const std::uint8_t> image) {
    const auto withheld = [](std::size_t n) { return fmt::format(" {} bytes withheld", n); };
    if (image.size() < Wire::TRANSACTION_HEADER_SIZE) return withheld(image.size());
    std::string out = hexDump(image.first(Wire::TRANSACTION_HEADER_SIZE));
    std::size_t offset = Wire::TRANSACTION_HEADER_SIZE;
    while (offset + Wire::COMMON_MESSAGE_HEADER_SIZE <= image.size()) {
        const auto header = image.subspan(offset, Wire::COMMON_MESSAGE_HEADER_SIZE);
        // Cut to the bytes that are left, so offset never passes the image's end and the
        // subtraction after the loop cannot wrap.
        const std::size_t payload =
            std::min<std::size_t>(Wire::readU16(header.data() + Wire::LENGTH_OFFSET),
                                  image.size() - offset - Wire::COMMON_MESSAGE_HEADER_SIZE);
        out += "-" + hexDump(header);
        if (payload > 0) out += withheld(payload);
        offset += Wire::COMMON_MESSAGE_HEADER_SIZE + payload;
    }
    if (offset < image.size()) out += withheld(image.size() - offset);
    return out;
}

}  // namespace KestLib

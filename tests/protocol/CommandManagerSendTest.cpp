/*
 * Drives the command manager's send calls against a test link and checks the returned code, the
 * bytes written and the message boxes shown. A send passes the length checks, may have its
 * sequence number replaced, and goes to the link; a synchronised one then waits for its answer,
 * which the tests feed in through the rig. The sequence counters and the commands of interest are
 * shared by the whole process, so tests that depend on them set the counter first or clear the
 * list at the end.
 */
#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"
#include "base/Text.h"
#include "kestlib.h"
#include "protocol/wire/CommandsOfInterest.h"
#include "protocol/wire/SequenceCounters.h"

using namespace kesttest;
using ServerModel::CommandManager;
namespace K = KestLib;

namespace {
// A transaction image of `size` bytes with a matching length field.
Bytes imageOfSize(std::size_t size) {
    // The size must be at least 16, room for the two 8-byte headers. Each length field counts what
    // follows its own header: 768 gives 760 for the transaction and 752 for the message.
    Bytes b(size, 0);
    K::Wire::TransactionHeader{K::Wire::TRANSACTION_ID, 1, 7, static_cast<std::uint16_t>(size - 8)}
        .write(b.data());
    K::Wire::MessageHeader{K::STIM, K::STIM_DW_LOAD_IMAGE, 7, static_cast<std::uint16_t>(size - 16)}
        .write(b.data() + 8);
    return b;
}
}  // namespace

TEST(CommandManagerSend, TransactionsOver768BytesAreRefusedWithTheirText) {
    ProtocolRig rig;
    K::SequenceCounters::setTransactionSeqNumber(10);
    Bytes ok = imageOfSize(768);
    EXPECT_EQ(rig.cm.sendCommand(ok), CommandManager::SEND_OK);
    EXPECT_EQ(rig.link->writeCount(), 1u);
    // The accepted write moves the counter from 10 to 11; the refused one below must leave it
    // there, as it used no number.
    EXPECT_EQ(K::SequenceCounters::transactionSeqNumber(), 11);

    Bytes tooLong = imageOfSize(769);
    EXPECT_EQ(rig.cm.sendCommand(tooLong), CommandManager::SEND_REFUSED_LENGTH);
    EXPECT_EQ(rig.link->writeCount(), 1u);
    EXPECT_EQ(K::SequenceCounters::transactionSeqNumber(), 11);
    const auto boxes = rig.host.viewImpl.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Transaction Processing Error");
    // The header bytes are little-endian: for 769 bytes the lengths are 761, shown as F9-02, and
    // 753, shown as F1-02.
    EXPECT_EQ(boxes[0].message,
              "Transaction Length Exceeds 768 byte limit, tranheader = FF-3A-01-00-07-00-F9-02, "
              "first command header = 01-00-15-00-07-00-F1-02");
    EXPECT_TRUE(boxes[0].errorIcon);
}

TEST(CommandManagerSend, QueuedTransactionOver768BytesIsNotWritten) {
    ProtocolRig rig;
    rig.start();
    auto t = transactionWith(K::STIM, K::STIM_DW_LOAD_IMAGE, 100000, 3, 761);  // 777 bytes
    rig.cm.sendTransaction(t, "big");
    // The started queue refuses the transaction in its own time, so the test waits for the message
    // box before it looks at the link.
    ASSERT_TRUE(eventually([&] { return rig.host.viewImpl.boxes().size() == 1; }));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.link->writeCount(), 0u);
    EXPECT_EQ(rig.host.viewImpl.boxes()[0].caption, "Transaction Processing Error");
}

TEST(CommandManagerSend, RefusedOrFailedWritesAreReportedAsCodes) {
    ProtocolRig rig;
    K::SequenceCounters::setTransactionSeqNumber(20);
    Bytes ping = rig.cm.encodeCommandHeader(K::PING, K::PING_ONLY, 0);

    Bytes wrongLength = ping;
    // Offset 6 is the transaction's length field. The ping has 16 bytes, so 8 would be right; 12
    // promises 8 + 12 = 20.
    K::Wire::writeU16(wrongLength.data() + 6, 12);
    EXPECT_EQ(rig.cm.sendCommand(wrongLength), CommandManager::SEND_REFUSED_LENGTH);
    const auto boxes = rig.host.viewImpl.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "INVALID COMMAND!!");
    EXPECT_EQ(boxes[0].message,
              "Invalid Command:  Size = 16, but payload length = 12 so size expected to be 20");
    // The third argument skips the length check, so the same bytes now go out and use number 20.
    EXPECT_EQ(rig.cm.sendCommand(wrongLength, false, true),
              CommandManager::SEND_OK);  // no validation

    rig.link->failWrites = true;
    EXPECT_EQ(rig.cm.sendCommand(ping), CommandManager::SEND_WRITE_FAILED);
    rig.link->failWrites = false;
    rig.link->throwOnWrite = true;
    EXPECT_EQ(rig.cm.sendCommand(ping), CommandManager::SEND_WRITE_FAILED);
    rig.link->throwOnWrite = false;
    // The unvalidated send, the failed write and the throwing write took one number each, 20 to
    // 23. The refused length took none, and neither does the send without a link below.
    EXPECT_EQ(K::SequenceCounters::transactionSeqNumber(), 23);  // advanced as if written

    rig.provider.set(nullptr);
    EXPECT_EQ(rig.cm.sendCommand(ping), CommandManager::SEND_NO_CONNECTION);
    EXPECT_EQ(K::SequenceCounters::transactionSeqNumber(), 23);
    std::vector<std::uint8_t> response;
    // With nothing written no answer can come, so the call must not sit out its 20 seconds.
    EXPECT_FALSE(rig.cm.sendCommandSynced(ping, response, 20000));  // nothing written: no wait
}

TEST(CommandManagerSend, SequenceReplacementUsesTheManagerCounter) {
    ProtocolRig rig;
    K::SequenceCounters::setTransactionSeqNumber(0x0123);
    K::Transaction t;
    t.addCommand(K::Command(K::PING, K::PING_STIM_KEEP_ALIVE));
    Bytes bytes = t.getByteBuffer();
    // Until it is sent, the transaction carries the placeholder 0xFFF9 in its header.
    EXPECT_EQ(K::Wire::readU16(bytes.data() + 4), 0xFFF9);
    EXPECT_EQ(rig.cm.sendCommand(bytes, true, true), CommandManager::SEND_OK);
    const Bytes sent = rig.link->write(0);
    // The second argument asks for the replacement, which has to reach both headers: offset 4 in
    // the transaction's and 8 + 4 = 12 in the message's.
    EXPECT_EQ(K::Wire::readU16(sent.data() + 4), 0x0123);
    EXPECT_EQ(K::Wire::readU16(sent.data() + 12), 0x0123);
    EXPECT_EQ(rig.cm.getMsgSequenceNum(), 0x0124);
    // The view must show the bytes as they went out, with the new number and not the placeholder.
    EXPECT_EQ(rig.host.viewImpl.commandData().back(), K::hexDump(sent));
}

TEST(CommandManagerSend, HeadersBuiltByTheManagerCarryItsCounter) {
    ProtocolRig rig;
    K::SequenceCounters::setTransactionSeqNumber(1);
    Bytes b = rig.cm.encodeCommandHeader(K::STIM, K::STIM_WRITE_MODE, 2);
    // The length 0A00 is 10, the 8-byte message header plus 2 payload bytes. Building a header
    // reads the counter without advancing it.
    EXPECT_EQ(b, K::StringToByteArray("FF3A 0100 0100 0A00 0100 1700 0100 0200 0000"));
    // The sequence number is cut to 16 bits, 0x12345 becoming 0x2345, and the length is 4 + 8 =
    // 12.
    EXPECT_EQ(rig.cm.encodeTransactionHeader(1, 0x12345, 4),
              K::StringToByteArray("FF3A 0100 4523 0C00"));
    // These sends use the numbers 1 to 0xFFF8. The counter then wraps to 1, so it does not reach
    // the placeholder 0xFFF9 or pass through 0.
    for (int i = 0; i < 0xFFF8; ++i) rig.cm.sendCommand(b, true);
    EXPECT_EQ(rig.link->writeCount(), 0xFFF8u);
    EXPECT_EQ(K::Wire::readU16(rig.cm.encodeCommandHeader(K::PING, 0, 0).data() + 4), 1);
    const Bytes msg{0x01, 0x80, 0x16, 0x00, 0x05, 0x00, 0x04, 0x00};
    // The top bit marks an error response. By default getId masks it off, so 0x8001 reads as 1;
    // with false the raw value comes back, negative as a signed 16-bit number.
    EXPECT_EQ(CommandManager::getId(msg, 0), 1);
    EXPECT_EQ(CommandManager::getId(msg, 0, false), static_cast<std::int16_t>(0x8001));
    EXPECT_EQ(CommandManager::getSubId(msg, 0), 22);
    EXPECT_EQ(CommandManager::getSequenceNum(msg, 0), 5);
    EXPECT_EQ(CommandManager::getLength(msg, 0), 4);
    // From offset 4 the length field would start at byte 10 of an 8-byte message, so the result is
    // 0 instead of a read beyond the buffer.
    EXPECT_EQ(CommandManager::getLength(msg, 4), 0);  // past the end
}

TEST(CommandManagerSend, DirectSynchronousSendWithoutAnswerReturnsFalse) {
    ProtocolRig rig;
    rig.receive(responseTransaction(3, {{K::PING, K::PING_ONLY, 3, {}}}));
    const Bytes before = rig.cm.lastResponse();
    auto t = transactionWith(K::VER_STATUS, K::VER_STATUS_VERSIONS);
    // The transaction already exists here, so finding 2 in it afterwards shows that the number is
    // given at the send.
    K::SequenceCounters::setSessionTransactionSequenceNumber(2);
    // A time-out of 0 still writes once. The failed send bypasses the queue and leaves the earlier
    // response in place, so false is the caller's sign not to read lastResponse as its answer.
    EXPECT_FALSE(rig.cm.sendTransaction(t, "versions", true, 0));
    EXPECT_EQ(t->getSequenceNum(), 2);
    EXPECT_EQ(rig.link->writeCount(), 1u);
    EXPECT_TRUE(rig.cm.transactionQueue().empty());
    EXPECT_EQ(rig.cm.lastResponse(), before);
}

TEST(CommandManagerSend, DirectSynchronousSendReturnsTheAnswer) {
    ProtocolRig rig;
    // The answer is delivered from inside the write, before the caller starts to wait, so the send
    // must already be registered as a waiter by then.
    rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t> bytes) {
        rig.receive(answerTo(bytes));
    };
    Bytes versions = rig.cm.encodeCommandHeader(K::STIM, K::STIM_READ_REG, 0);
    std::vector<std::uint8_t> response;
    EXPECT_TRUE(rig.cm.sendCommandSynced(versions, response, 20000, true));
    // The response is the bare message without the transaction header: 8 bytes for an empty
    // payload, with the command id at offset 0.
    ASSERT_EQ(response.size(), 8u);
    EXPECT_EQ(K::Wire::readU16(response.data()), K::STIM);
}

TEST(CommandManagerSend, AStackTransactionIsSentAsACopyWhoseAnswerComesBack) {
    ProtocolRig rig;
    ServerModel::TransactionSender& sender = rig.cm;
    K::Transaction queued;  // not shared: sent as a copy
    queued.addCommand(K::Command(K::STIM, K::STIM_WRITE_MODE));
    EXPECT_TRUE(sender.send(queued, "queued"));
    // The rig was not started, so nothing takes the copy out of the queue. The caller's object
    // still receives the sequence number.
    EXPECT_EQ(rig.cm.transactionQueue().size(), 1u);
    EXPECT_NE(queued.getSequenceNum(), K::COM_MAX_TR_SEQUENCE);

    rig.link->onWrite = [&](std::size_t, std::span<const std::uint8_t> bytes) {
        rig.receive(answerTo(bytes));
    };
    K::Transaction direct;
    direct.addCommand(K::Command(K::STIM, K::STIM_READ_REG));
    EXPECT_TRUE(sender.send(direct, "direct", true, 20000));
    // The wait runs on the copy, so its outcome and answer have to be carried back into the
    // caller's object.
    EXPECT_EQ(direct.answerOutcome(), K::Transaction::AnswerOutcome::Answered);
    EXPECT_FALSE(direct.answerTransaction().empty());
}

TEST(CommandManagerSend, CommandsOfInterestAreCheckedAndFlagTransactions) {
    ProtocolRig rig;
    EXPECT_EQ(rig.cm.addCommandOfInterest(12, 0), COMMAND_ID_INVALID_ERROR);
    // Main id 1 is accepted here and the sub id is what fails, hence the different error code.
    EXPECT_EQ(rig.cm.addCommandOfInterest(1, 38), SUBCOMMAND_ID_INVALID_ERROR);
    EXPECT_EQ(rig.cm.addCommandOfInterest(99, 5), METHOD_SUCCESS);
    EXPECT_EQ(rig.cm.addCommandOfInterest(K::STIM, K::STIM_WRITE_MODE), METHOD_SUCCESS);
    EXPECT_TRUE(rig.cm.isCommandPairOfInterest(99, 5));
    EXPECT_FALSE(rig.cm.isCommandPairOfInterest(99, 6));
    // The flag is set while the transaction is built, so a pair has to be registered before that.
    auto t = transactionWith(K::STIM, K::STIM_WRITE_MODE);
    EXPECT_TRUE(t->HasCommandOfInterest.load());
    EXPECT_FALSE(transactionWith(K::STIM, K::STIM_READ_MODE)->HasCommandOfInterest.load());
    // The list is a singleton that outlives the rig; pairs left in it would flag transactions of
    // later tests.
    K::CommandsOfInterest::instance().clear();
}

TEST(CommandManagerSend, LastResultsStartEmpty) {
    ProtocolRig rig;
    EXPECT_EQ(rig.cm.FirmwareMajorVersion(), -1);
    EXPECT_EQ(rig.cm.FirmwareMinorVersion(), -1);
    EXPECT_EQ(rig.cm.FirmwareBuildVersion(), 0);
    EXPECT_EQ(rig.cm.getAndClearLastErrorCode(), 0);
    EXPECT_TRUE(rig.cm.lastResponse().empty());
    EXPECT_FALSE(rig.cm.getLastStatusInfo().StatusBytes().has_value());
    EXPECT_FALSE(rig.cm.ForceOneUpdate());
    EXPECT_EQ(rig.tmt().getTransProcessingTimeout(), 7200000);
    // A transaction built without reference to the rig takes the manager's time-out as its
    // default, and one built after the change takes the new value.
    EXPECT_EQ(K::Transaction().TransactionTimeout.load(), 7200000);
    rig.tmt().setTransProcessingTimeout(500);
    EXPECT_EQ(K::Transaction().TransactionTimeout.load(), 500);
}

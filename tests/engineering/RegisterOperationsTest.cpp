// Register commands: their payloads, the value and code a synchronised read
// returns (from the command's own answer), and the text fields of the direct
// forms.
#include <gtest/gtest.h>

#include "EngineeringTestSupport.h"
#include "base/Failure.h"
#include "engineering/RawRegisterProgrammerOperations.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/SequenceCounters.h"

using namespace kesttest;
namespace K = KestLib;
using ServerModel::RawRegisterProgrammerOperations;

namespace {
// Register operations on the fake host for the synchronised forms and on the protocol rig's link
// for the direct forms. The first kind is checked through host.sent(), the second through
// protocol.link.
struct RegisterRig {
    ProtocolRig protocol;
    FakeEngineeringHost host;
    RawRegisterProgrammerOperations ops{host, protocol.cm};

    // host.sent() returns a copy, so it is stored in the rig to keep the returned reference valid
    // until the next call of only(). With nothing sent, at(0) throws after the failed expectation
    // is recorded.
    const Sent& only() {
        sent_ = host.sent();
        EXPECT_EQ(sent_.size(), 1u);
        return sent_.at(0);
    }

  private:
    std::vector<Sent> sent_;
};

Bytes payloadOf(const Bytes& image) {
    // Skips the transaction header (8 bytes) and the first message header (8 bytes). The result is
    // one command's payload only if the image holds a single message, and the image must have at
    // least 16 bytes.
    return {image.begin() + 16, image.end()};
}
}  // namespace

TEST(RegisterOperations, SenseReadSendsTheSliceFormAndReturnsTheAnswersFirstPayloadByte) {
    RegisterRig rig;
    rig.host.device = [](std::size_t, const Bytes& image) {
        // The second payload byte is there to be ignored: the value is the first byte, 0x5A.
        return std::optional<Bytes>(answerWithPayload(image, {0x5A, 0x00}));
    };
    const auto read = rig.ops.synchedSenseReadOperation(1, 2, 0x0010, 500);
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.value, 0x5A);
    const Sent& sent = rig.only();
    EXPECT_EQ(sent.label, "SenseReadOperation");
    const auto messages = messagesOf(sent.image);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].header.commandId, K::SENSE);
    EXPECT_EQ(messages[0].header.subCommandId, K::SENSE_READ_REG);
    // One byte for each of the first two arguments, then the register as 16 bits with the low byte
    // first, so 0x0010 goes out as 10 00.
    EXPECT_EQ(payloadOf(sent.image), (Bytes{0x01, 0x02, 0x10, 0x00}));
}

TEST(RegisterOperations, StimulationSliceFormsPutZeroInTheIcByte) {
    RegisterRig rig;
    // No device function is set yet, so the host echoes the command with an empty payload, which
    // is enough for a write to succeed.
    EXPECT_EQ(rig.ops.synchedStimWriteOperation(3, 0x0123, 0x77, 500), 0);
    rig.host.device = [](std::size_t, const Bytes& image) {
        return std::optional<Bytes>(answerWithPayload(image, {0x77, 0x00}));
    };
    EXPECT_EQ(rig.ops.synchedStimReadOperation(3, 0x0123, 500).value, 0x77);
    const auto sent = rig.host.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].label, "StimWriteOperation");
    EXPECT_EQ(messagesOf(sent[0].image).at(0).header.subCommandId, K::STIM_WRITE_REG);
    // Slice 3, the zero byte, register 0x0123 as 23 01, then the value 0x77. The read below has
    // the same form without the value.
    EXPECT_EQ(payloadOf(sent[0].image), (Bytes{0x03, 0x00, 0x23, 0x01, 0x77}));
    EXPECT_EQ(payloadOf(sent[1].image), (Bytes{0x03, 0x00, 0x23, 0x01}));
    // The sense form, by contrast, puts its second argument, 3, into the byte that is zero in the
    // stimulation form.
    EXPECT_EQ(rig.ops.synchedSenseWriteOperation(0, 3, 0x0200, 0x11, 500), 0);
    EXPECT_EQ(payloadOf(rig.host.sent().at(2).image), (Bytes{0x00, 0x03, 0x00, 0x02, 0x11}));
}

// A failed read reports its reason in the code and 255 as the value. Since 255 is also a possible
// register value, callers must look at the code first.
TEST(RegisterOperations, ReadWithoutValueGives255WithTheTimeoutOrTheDeviceCode) {
    struct Case {
        std::optional<std::uint32_t> errorCode;  // none: no answer
        int expected;
    };
    for (const Case c : {Case{std::nullopt, METHOD_PROCESSING_TIMEOUT_EXPIRED},
                         Case{0xFEEEEE1Fu, static_cast<int>(0xFEEEEE1Fu)}}) {
        RegisterRig rig;
        rig.host.device = [&](std::size_t, const Bytes& image) -> std::optional<Bytes> {
            if (!c.errorCode) return std::nullopt;
            return errorAnswer(image, *c.errorCode);
        };
        const auto read = rig.ops.synchedSenseReadOperation(1, 0, 5, 50);
        EXPECT_EQ(read.code, c.expected);
        EXPECT_EQ(read.value, 255);
        // A write has no value to return, so the same failure comes back as its plain result.
        EXPECT_EQ(rig.ops.synchedStimWriteOperation(1, 5, 9, 50), c.expected);
    }
}

TEST(RegisterOperations, TheCodeIsTheOwnAnswersNotALastErrorLeftByAnotherCommand) {
    RegisterRig rig;
    // The host returns this code from the send although the command itself is answered properly.
    // The operation must take its code from the answer, so the read still succeeds with 0x42.
    rig.host.reportedCode = static_cast<int>(0xFEEEEE1Du);
    rig.host.device = [](std::size_t, const Bytes& image) {
        return std::optional<Bytes>(answerWithPayload(image, {0x42}));
    };
    const auto read = rig.ops.synchedStimReadOperation(0, 1, 500);
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.value, 0x42);
}

TEST(RegisterOperations, ReadWhoseAnswerHoldsNoValueFails) {
    RegisterRig rig;
    // The default echo has an empty payload. A successful answer without a value throws, unlike a
    // time-out or a device error, which are returned as codes.
    EXPECT_THROW(rig.ops.synchedSenseReadOperation(0, 0, 1, 500), K::KestError);
    // An answer to another command (another sequence number) holds no value either.
    rig.host.device = [](std::size_t, const Bytes& image) {
        return std::optional<Bytes>(
            responseTransaction(K::Wire::readU16(image.data() + 4),
                                {{K::SENSE, K::SENSE_READ_REG, 0x4242, {0x01, 0x00}}}));
    };
    EXPECT_THROW(rig.ops.synchedSenseReadOperation(0, 0, 1, 500), K::KestError);
}

// Each bad field is replaced by zero on its own and the command still goes out. Of the second
// call, zz is no number, 4 is above the limit of 3, 1G is no register, and 100 does not fit the
// one-byte value, so all five bytes are zero.
TEST(RegisterOperations, TextFieldsAreHexadecimalDigitsAndUnusableOnesSendZero) {
    RegisterRig rig;
    LogCapture logs;
    rig.ops.senseWriteOperation("1", "2", "10", "5A");
    rig.ops.senseWriteOperation("zz", "4", "1G", "100");
    // Surrounding blanks are dropped: abcd goes out as CD AB, and 7 as the 16-bit word 07 00.
    rig.ops.senseWriteOperation(" abcd ", "7");
    rig.ops.stimWriteOperation("2", "10", "FF");
    // The 0x prefix is not accepted, since x is no hexadecimal digit, so the register becomes 00
    // 00.
    rig.ops.stimReadOperation("0x10");
    rig.ops.senseReadOperation("3", "3", "FFFF");
    // The direct forms return no result to wait on, so the test waits for the six writes before it
    // compares them in order.
    ASSERT_TRUE(rig.protocol.link->waitForWrites(6));
    const std::vector<Bytes> payloads = {{0x01, 0x02, 0x10, 0x00, 0x5A},
                                         {0x00, 0x00, 0x00, 0x00, 0x00},
                                         {0xCD, 0xAB, 0x07, 0x00},
                                         {0x02, 0x00, 0x10, 0x00, 0xFF},
                                         {0x00, 0x00},
                                         {0x03, 0x03, 0xFF, 0xFF}};
    for (std::size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(payloadOf(rig.protocol.link->write(i)), payloads[i]) << i;
    EXPECT_TRUE(logs.contains("Data from GUI = zz is NOT valid, sending a zero instead!!"));
    EXPECT_TRUE(logs.contains("Data from GUI = 4 exceeds maximum of 3, sending a zero instead!!"));
    EXPECT_TRUE(logs.contains("Data from GUI = 100 is NOT valid, sending a zero instead!!"));
    EXPECT_FALSE(logs.contains("Data from GUI = 1G"));  // a register sends 0 silently
}

TEST(RegisterOperations, RawCommandBytesGoOutWithTheCurrentSequenceNumber) {
    RegisterRig rig;
    K::SequenceCounters::setTransactionSeqNumber(0x0177);
    // Dashes, blanks and slashes between the digit pairs are skipped. The zero sequence fields at
    // bytes 4 and 12 are both replaced by 0x0177, sent as 77 01, while the other bytes go out as
    // typed.
    rig.ops.commandWriteOperation("FF-3A 01 00 00 00 08 00 / 05 00 00 00 00 00 00 00");
    ASSERT_TRUE(rig.protocol.link->waitForWrites(1));
    EXPECT_EQ(rig.protocol.link->write(0), (Bytes{0xFF, 0x3A, 0x01, 0x00, 0x77, 0x01, 0x08, 0x00,
                                                  0x05, 0x00, 0x00, 0x00, 0x77, 0x01, 0x00, 0x00}));
}

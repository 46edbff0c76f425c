// Raw commands and raw transactions: the id and length checks (nothing is sent
// when they fail) and the response, which is the exchange's own answer.
#include <gtest/gtest.h>

#include "EngineeringTestSupport.h"
#include "base/Failure.h"
#include "engineering/RawRegisterProgrammerOperations.h"
#include "engineering/TestInterfaceImpl.h"
#include "protocol/wire/MessageIds.h"
#include "support/FakeSerialPorts.h"

using namespace kesttest;
namespace K = KestLib;

namespace {
// Raw-command interface wired to the fake host, with an empty list of serial ports. Members are
// built in the order of declaration, so host and protocol must stay above registers, and all of
// them above test, which takes references or values from them.
struct RawRig {
    ProtocolRig protocol;
    FakeEngineeringHost host;
    FakeSerialPorts ports{{}};
    ServerModel::RawRegisterProgrammerOperations registers{host, protocol.cm};
    K::TestInterfaceImpl test{host, registers, ports};
};

// A transaction image of the given messages with header sequence number 0.
Bytes image(const std::vector<Msg>& messages) {
    // The response builder serves for commands too, since both directions share one layout: an
    // 8-byte transaction header, then messages with 8-byte headers of their own.
    return responseTransaction(0, messages);
}
}  // namespace

TEST(RawCommand, IdsThatAreNotACommandOfTheCatalogueAreRefusedUnsent) {
    struct Case {
        int id, sub, expected;
    };
    // The main id is judged before the sub id, and both as full ints. Narrowed to 16 bits first,
    // 0x10005 would become 5 and -65536 would become 0, and both rows would pass as the valid
    // command 5/0. An expected 0 marks a row that must be sent.
    const Case cases[] = {
        {11, 0, RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID},  // POR has no valid sub id here
        {12, 0, RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID},
        {98, 0, RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID},
        {-1, 0, RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID},
        {0x10005, 0, RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID},  // would go out as 5
        {3822, 0, RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID},
        {1, 26, RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID},
        {0, 5, RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID},
        {5, -65536, RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID},  // would go out as 0
        {5, 0, 0},
        {99, 100, 0},
        {1, 37, 0},
    };
    for (const Case& c : cases) {
        // A fresh rig for each row keeps the count of sends to that row's own: one when accepted,
        // none when refused.
        RawRig rig;
        std::vector<std::uint8_t> response;
        EXPECT_EQ(rig.test.sendRawEnsCommand(c.id, c.sub, std::nullopt, response, 100), c.expected)
            << c.id << "/" << c.sub;
        EXPECT_EQ(rig.host.sent().size(), c.expected == 0 ? 1u : 0u) << c.id << "/" << c.sub;
    }
}

// The answer is found by matching the command, not by position: the device puts a stream message
// and a PING answer with the next sequence number in front of it. Returning the first payload
// would give other bytes than the twelve in reply.
TEST(RawCommand, ResponseIsThePayloadAnsweringThisCommand) {
    RawRig rig;
    const Bytes payload = {0x10, 0x20, 0x30};
    const Bytes reply = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    rig.host.device = [&](std::size_t, const Bytes& sent) -> std::optional<Bytes> {
        // The header is copied out, so it outlives the temporary vector that messagesOf returns.
        const auto m = messagesOf(sent).at(0).header;
        // Stream traffic and another command's answer come first in the transaction.
        return transactionOf(
            K::Wire::readU16(sent.data() + 4),
            {streamMessage(7, 8),
             messageBytes({K::PING, 0, static_cast<std::uint16_t>(m.sequenceNum + 1), {0xEE}}),
             messageBytes({m.commandId, m.subCommandId, m.sequenceNum, reply})});
    };
    std::vector<std::uint8_t> response;
    ASSERT_EQ(rig.test.sendRawEnsCommand(K::SPI_FLASH, K::SPI_FLASH_READ, payload, response, 100),
              0);
    EXPECT_EQ(response, reply);
    // The image is kept in a local because the message views point into its bytes, and host.sent()
    // returns a temporary copy.
    const Bytes sentImage = rig.host.sent().at(0).image;
    const auto sent = messagesOf(sentImage);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.commandId, K::SPI_FLASH);
    EXPECT_EQ(Bytes(sent[0].payload.begin(), sent[0].payload.end()), payload);
}

TEST(RawCommand, TimeoutAndDeviceErrorGiveTheirCodesAndNoResponse) {
    RawRig rig;
    // The first send gets no answer and the second an error response, so one rig covers both
    // failures in turn.
    rig.host.device = [](std::size_t i, const Bytes& sent) -> std::optional<Bytes> {
        if (i == 0) return std::nullopt;
        return errorAnswer(sent, 0xFEEEEE16u);
    };
    // The stale 9 shows that a failed call empties the caller's vector instead of leaving old
    // content in it.
    std::vector<std::uint8_t> response{9};
    EXPECT_EQ(rig.test.sendRawEnsCommand(7, 1, std::nullopt, response, 100),
              METHOD_PROCESSING_TIMEOUT_EXPIRED);
    EXPECT_TRUE(response.empty());
    EXPECT_EQ(rig.test.sendRawEnsCommand(7, 1, std::nullopt, response, 100),
              static_cast<int>(0xFEEEEE16u));
    EXPECT_TRUE(response.empty());
}

TEST(RawTransaction, ImagesWhoseLengthsDisagreeAreRefusedUnsent) {
    // The valid image has 26 bytes: 8 for the transaction header, 8 for PING without payload, and
    // 8 + 2 for VER_STATUS. Each variant below changes one header byte of a copy.
    Bytes good = image({{K::PING, 0, 3, {}}, {K::VER_STATUS, 0, 4, {1, 2}}});
    Bytes shortField = good;
    // Bytes 6 and 7 hold the length after the transaction header, here 18, so this claims 17.
    shortField[6] -= 1;
    Bytes longMessage = good;
    // The offset skips the transaction header (8) and the first message (8) to reach the length
    // field at byte 6 of the second message.
    longMessage[8 + 8 + 6] = 3;  // second message claims 3 payload bytes
    Bytes tooManyMessages = good;
    // Byte 2 is the low byte of the message count, which is 2 in the valid image.
    tooManyMessages[2] = 3;
    Bytes zeroMessages = good;
    zeroMessages[2] = 0;
    struct Case {
        const char* name;
        Bytes bytes;
        int expected;
    };
    // A transaction length that disagrees with the image, or an image too short for a header,
    // gives the transaction code. Messages that do not exactly fill a correct length give the
    // payload code.
    const Case cases[] = {
        {"length field one too small", shortField, RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN},
        {"shorter than a header", Bytes{0xFF, 0x3A, 1, 0},
         RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN},
        {"empty", Bytes{}, RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN},
        {"message past the end", longMessage, RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH},
        {"more messages than present", tooManyMessages,
         RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH},
        {"fewer messages than present", zeroMessages,
         RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH},
        {"consistent", good, 0},
    };
    for (const Case& c : cases) {
        RawRig rig;
        std::vector<std::uint8_t> response;
        EXPECT_EQ(rig.test.sendRawEnsCommandBytes(c.bytes, response, 100), c.expected) << c.name;
        EXPECT_EQ(rig.host.sent().size(), c.expected == 0 ? 1u : 0u) << c.name;
    }
}

TEST(RawTransaction, ResponseIsTheWholeAnsweringTransaction) {
    RawRig rig;
    Bytes answer;
    rig.host.device = [&](std::size_t, const Bytes& sent) {
        // The answer is kept outside the lambda so that the response can be compared with the
        // whole image, headers included.
        answer = answerWithPayload(sent, {0xAB, 0xCD});
        return std::optional<Bytes>(answer);
    };
    std::vector<std::uint8_t> response;
    ASSERT_EQ(rig.test.sendRawEnsCommandBytes(image({{K::TEST, 0, 3, {1, 0}}}), response, 100), 0);
    EXPECT_EQ(response, answer);
    // Its header went out with the command manager's sequence number.
    const Bytes sent = rig.host.sent().at(0).image;
    // The image was built with sequence number 0, so a match with the manager's number shows that
    // bytes 4 and 5 were filled in before sending.
    EXPECT_EQ(K::Wire::readU16(sent.data() + 4), rig.protocol.cm.getMsgSequenceNum());

    // This answer carries one message of id 0xBBEE with a 32-bit code as payload. The code becomes
    // the result, and the response, still full from the exchange above, must be emptied.
    rig.host.device = [](std::size_t, const Bytes& sent) {
        return std::optional<Bytes>(
            transactionOf(K::Wire::readU16(sent.data() + 4),
                          {messageBytes({0xBBEE, 0, 0, u32Payload(0xFFEEEE02u)})}));
    };
    EXPECT_EQ(rig.test.sendRawEnsCommandBytes(image({{K::TEST, 0, 3, {1, 0}}}), response, 100),
              static_cast<int>(0xFFEEEE02u));
    EXPECT_TRUE(response.empty());
}

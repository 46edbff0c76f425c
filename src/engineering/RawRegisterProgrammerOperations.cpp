#include "engineering/RawRegisterProgrammerOperations.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "base/Failure.h"
#include "base/Text.h"
#include "kestlib_codes.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace ServerModel {
namespace {
namespace Wire = KestLib::Wire;

constexpr std::uint16_t READ_REG = 0;   // SENSE_READ_REG and STIM_READ_REG
constexpr std::uint16_t WRITE_REG = 1;  // SENSE_WRITE_REG and STIM_WRITE_REG

// Hexadecimal digits (blanks around them allowed) up to `maximum`; none when
// the text is not such a number.
std::optional<unsigned> parseHex(const std::string& text, unsigned maximum) {
    // Only the ends are trimmed: a blank between digits or a prefix such as 0x makes the text
    // invalid, while leading zeros are accepted.
    const std::string_view digits = KestLib::trimBlanks(text);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char ch : digits) {
        // The cast matters because passing a negative char to the character tests is undefined.
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
        const unsigned d = std::isdigit(static_cast<unsigned char>(ch))
                               ? static_cast<unsigned>(ch - '0')
                               : static_cast<unsigned>(std::toupper(ch) - 'A' + 10);
        value = value * 16 + d;
        // Checking after each digit keeps the value from overflowing however long the text is.
        // With maximum 0xFF, "1F" gives 1, then 31; "100" gives 1, 16, then 256 and is refused.
        if (value > maximum) return std::nullopt;
    }
    return value;
}

// Low byte first, whatever the byte order of the host: 0x1234 becomes 34 12.
std::array<std::uint8_t, 2> u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

}  // namespace

// The synched forms need both the host and the command manager, the direct forms the manager
// alone; both objects must outlive this one.
RawRegisterProgrammerOperations::RawRegisterProgrammerOperations(EngineeringHost& host,
                                                                 CommandManager& commands)
    : host_(host),
      commands_(commands),
      log_(KestLib::KestLogger::getLogger("ServerModel.RawRegisterProgrammerOperations")) {}

// Two limits apply in turn: text that is not hexadecimal or is above FF is logged as not valid,
// and a number above the field's own maximum as exceeding it. With maximum 5, "1A" parses to 26
// and yields 0. The command is still sent with that zero, so the log is the only place where the
// replacement shows.
std::uint8_t RawRegisterProgrammerOperations::byteField(const std::string& text,
                                                        std::uint8_t maximum) {
    const auto value = parseHex(text, 0xFF);
    if (!value) {
        log_.warn("Data from GUI = {} is NOT valid, sending a zero instead!!", text);
        return 0;
    }
    if (*value > maximum) {
        log_.warn("Data from GUI = {} exceeds maximum of {}, sending a zero instead!!", text,
                  maximum);
        return 0;
    }
    return static_cast<std::uint8_t>(*value);
}

// Accepts up to FFFF. Unlike byteField(), it replaces unusable text with register 0 without a log
// entry.
std::uint16_t RawRegisterProgrammerOperations::registerField(const std::string& text) {
    return static_cast<std::uint16_t>(parseHex(text, 0xFFFF).value_or(0));
}

std::vector<std::uint8_t> RawRegisterProgrammerOperations::registerCommand(
    std::uint16_t mainId, std::uint16_t subId, std::span<const std::uint8_t> payload) const {
    // The header is encoded for the payload's length, and the returned buffer must already have
    // room for the payload, because the copy below overwrites bytes behind the two headers and
    // does not grow the vector. The payloads built here are 2 to 5 bytes long, well within the
    // 16-bit length.
    std::vector<std::uint8_t> bytes =
        commands_.encodeCommandHeader(mainId, subId, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(),
              bytes.begin() + Wire::TRANSACTION_HEADER_SIZE + Wire::COMMON_MESSAGE_HEADER_SIZE);
    return bytes;
}

// The response is a view of bytes held in the answer, so both are handed back and the caller must
// keep the answer unchanged while it uses the response. The returned result no longer holds the
// answer bytes, which were moved out.
ExchangeResult RawRegisterProgrammerOperations::sendSynced(
    const std::vector<std::uint8_t>& command, const std::string& name, int theTimeOut,
    std::optional<Wire::MessageView>& response, std::vector<std::uint8_t>& answer) {
    auto t = std::make_shared<KestLib::Transaction>(true);
    t->setByteBuffer(command);
    // Read back from the encoded bytes, since the header encoder supplies the number. The response
    // to this command carries the same one.
    const std::uint16_t sequence =
        Wire::readU16(command.data() + Wire::TRANSACTION_HEADER_SIZE + Wire::SEQ_OFFSET);
    log_.info("CmdQ:  Calling sendCommandSynced() for command = {}", name);
    ExchangeResult result = exchange(host_, t, name, theTimeOut);
    answer = std::move(result.answer);
    response.reset();
    // Stays empty when no answer came, and also when an answer came without a message of this
    // sequence number. synchedRead() tells the two apart by the result code.
    if (result.answered) response = AnswerReader::responseTo(answer, sequence);
    log_.info("CmdQ:  sendCommandSynced() returned {}",
              response ? KestLib::hexDump(response->bytes) : std::string("null"));
    return result;
}

RawRegisterProgrammerOperations::RegisterRead RawRegisterProgrammerOperations::synchedRead(
    std::uint16_t mainId, std::span<const std::uint8_t> payload, const char* dataText,
    const char* name, int theTimeOut) {
    const auto command = registerCommand(mainId, READ_REG, payload);
    log_.debug("{} = {}", dataText, KestLib::hexDump(command));
    std::optional<Wire::MessageView> response;
    std::vector<std::uint8_t> answer;
    const ExchangeResult result = sendSynced(command, name, theTimeOut, response, answer);
    RegisterRead read;
    read.code = result.code;
    // Covers a time-out, a session not started and an error code from the device alike.
    if (result.code != 0) return read;  // no value: 255
    // Code 0 means that an answer arrived without reporting an error. If it still lacks a response
    // to this command, or the payload is empty, there is no value to return, and an exception
    // keeps the default from passing for a register's content.
    if (!response || response->payload.empty())
        throw KestLib::KestError(std::string(name) + ": the answer holds no register value (" +
                                 KestLib::hexDump(answer) + ")");
    // The value is the first payload byte, copied out before the answer buffer goes out of scope.
    read.value = response->payload[0];
    return read;
}

int RawRegisterProgrammerOperations::synchedWrite(std::uint16_t mainId,
                                                  std::span<const std::uint8_t> payload,
                                                  const char* dataText, const char* name,
                                                  int theTimeOut) {
    const auto command = registerCommand(mainId, WRITE_REG, payload);
    log_.debug("{} = {}", dataText, KestLib::hexDump(command));
    std::optional<Wire::MessageView> response;
    std::vector<std::uint8_t> answer;
    // Only the code counts for a write. The response is looked up and logged in sendSynced(), but
    // its absence from an answer is not treated as a failure here.
    return sendSynced(command, name, theTimeOut, response, answer).code;
}

RawRegisterProgrammerOperations::RegisterRead
RawRegisterProgrammerOperations::synchedSenseReadOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                                           std::uint16_t aSenseRegister,
                                                           int theTimeOut) {
    const auto reg = u16(aSenseRegister);
    // Payload order is slice, IC, register low byte, register high byte; register 0x0102 on slice
    // 1, IC 2 gives 01 02 02 01. The numbers go out as given, so their range is the caller's
    // concern; MAXIMUM_IC is applied only by the text forms.
    const std::uint8_t payload[] = {aSlice, anIC, reg[0], reg[1]};
    return synchedRead(KestLib::SENSE, payload, "Synched SenseSlice Read Reg Command Data",
                       "SenseReadOperation", theTimeOut);
}

int RawRegisterProgrammerOperations::synchedSenseWriteOperation(std::uint8_t aSlice,
                                                                std::uint8_t anIC,
                                                                std::uint16_t aSenseRegister,
                                                                std::uint8_t aSenseData,
                                                                int theTimeOut) {
    const auto reg = u16(aSenseRegister);
    // Same address layout as the read, with the data byte appended as the fifth byte.
    const std::uint8_t payload[] = {aSlice, anIC, reg[0], reg[1], aSenseData};
    return synchedWrite(KestLib::SENSE, payload, "Synched SenseSlice Write Reg Command Data",
                        "SenseWriteOperation", theTimeOut);
}

RawRegisterProgrammerOperations::RegisterRead
RawRegisterProgrammerOperations::synchedStimReadOperation(std::uint8_t aSlice,
                                                          std::uint16_t aStimRegister,
                                                          int theTimeOut) {
    const auto reg = u16(aStimRegister);
    // Stimulation commands carry 0 in the place where sense commands carry the IC, so the register
    // bytes sit at the same offsets in both.
    const std::uint8_t payload[] = {aSlice, 0, reg[0], reg[1]};
    return synchedRead(KestLib::STIM, payload, "Synched StimSlice Read Reg Command Data",
                       "StimReadOperation", theTimeOut);
}

int RawRegisterProgrammerOperations::synchedStimWriteOperation(std::uint8_t aSlice,
                                                               std::uint16_t aStimRegister,
                                                               std::uint8_t aStimData,
                                                               int theTimeOut) {
    const auto reg = u16(aStimRegister);
    const std::uint8_t payload[] = {aSlice, 0, reg[0], reg[1], aStimData};
    return synchedWrite(KestLib::STIM, payload, "Synched StimSlice Write Reg Command Data",
                        "StimWriteOperation", theTimeOut);
}

// ---- Direct forms ----

void RawRegisterProgrammerOperations::direct(std::uint16_t mainId, std::uint16_t subId,
                                             std::span<const std::uint8_t> payload,
                                             const char* dataText, bool dumpNextStreamStatus) {
    auto command = registerCommand(mainId, subId, payload);
    log_.debug("{} = {}", dataText, KestLib::hexDump(command));
    // Nothing is waited for and no code comes back, so a refusal by the device is not reported to
    // the caller of a direct form.
    commands_.sendCommand(command);
    // The answer to a read comes with the stream; its next message shows it.
    if (dumpNextStreamStatus) commands_.setGetCmdResp(true);
}

void RawRegisterProgrammerOperations::senseReadOperation(const std::string& aSlice,
                                                         const std::string& anIC,
                                                         const std::string& aSenseRegister) {
    const auto reg = u16(registerField(aSenseRegister));
    // The slice and the IC are checked one by one, so an IC above MAXIMUM_IC becomes 0 while the
    // slice keeps its value.
    const std::uint8_t payload[] = {byteField(aSlice), byteField(anIC, MAXIMUM_IC), reg[0], reg[1]};
    direct(KestLib::SENSE, READ_REG, payload, "SenseSlice Read Reg Command Data", true);
}

void RawRegisterProgrammerOperations::senseWriteOperation(const std::string& aSlice,
                                                          const std::string& anIC,
                                                          const std::string& aSenseRegister,
                                                          const std::string& aSenseData) {
    const auto reg = u16(registerField(aSenseRegister));
    const std::uint8_t payload[] = {byteField(aSlice), byteField(anIC, MAXIMUM_IC), reg[0], reg[1],
                                    byteField(aSenseData)};
    direct(KestLib::SENSE, WRITE_REG, payload, "SenseSlice Write Reg Command Data", false);
}

void RawRegisterProgrammerOperations::senseReadOperation(const std::string& aSenseRegister) {
    const auto reg = u16(registerField(aSenseRegister));
    // This form names no slice or IC. It uses the same ids as the longer form, so the payload
    // differs only in its length, 2 bytes instead of 4.
    direct(KestLib::SENSE, READ_REG, reg, "Sense Read Reg Command Data", true);
}

void RawRegisterProgrammerOperations::senseWriteOperation(const std::string& aSenseRegister,
                                                          const std::string& aSenseData) {
    const auto reg = u16(registerField(aSenseRegister));
    // A closing zero pads the payload to 4 bytes, against 5 in the form with slice and IC.
    // Register "12" with data "FF" gives 12 00 FF 00.
    const std::uint8_t payload[] = {reg[0], reg[1], byteField(aSenseData), 0};
    direct(KestLib::SENSE, WRITE_REG, payload, "Sense Write Reg Command Data", false);
}

void RawRegisterProgrammerOperations::stimReadOperation(const std::string& aSlice,
                                                        const std::string& aStimRegister) {
    const auto reg = u16(registerField(aStimRegister));
    const std::uint8_t payload[] = {byteField(aSlice), 0, reg[0], reg[1]};
    // Passes false, so unlike the sense reads it does not ask for the next stream message to be
    // shown.
    direct(KestLib::STIM, READ_REG, payload, "StimSlice Read Reg Command Data", false);
}

void RawRegisterProgrammerOperations::stimWriteOperation(const std::string& aSlice,
                                                         const std::string& aStimRegister,
                                                         const std::string& aStimData) {
    const auto reg = u16(registerField(aStimRegister));
    const std::uint8_t payload[] = {byteField(aSlice), 0, reg[0], reg[1], byteField(aStimData)};
    direct(KestLib::STIM, WRITE_REG, payload, "StimSlice Write Reg Command Data", false);
}

void RawRegisterProgrammerOperations::stimReadOperation(const std::string& aStimRegister) {
    const auto reg = u16(registerField(aStimRegister));
    direct(KestLib::STIM, READ_REG, reg, "Stim Read Reg Command Data", false);
}

void RawRegisterProgrammerOperations::stimWriteOperation(const std::string& aStimRegister,
                                                         const std::string& aStimData) {
    const auto reg = u16(registerField(aStimRegister));
    // Laid out like the short sense write: register low byte, high byte, data, zero.
    const std::uint8_t payload[] = {reg[0], reg[1], byteField(aStimData), 0};
    direct(KestLib::STIM, WRITE_REG, payload, "Stim Write Reg Command Data", false);
}

void RawRegisterProgrammerOperations::commandWriteOperation(
    std::span<const std::uint8_t> commandData) {
    // The bytes are copied as they stand and no header is built here, so the caller supplies the
    // whole command, headers included.
    std::vector<std::uint8_t> bytes(commandData.begin(), commandData.end());
    log_.debug("Raw Command Data = {}", KestLib::hexDump(bytes));
    commands_.sendCommand(bytes, true);
}

void RawRegisterProgrammerOperations::commandWriteOperation(const std::string& commandData) {
    // The converted bytes live until the end of this statement, which is long enough because the
    // other overload makes its own copy.
    commandWriteOperation(KestLib::StringToByteArray(commandData));
}

}  // namespace ServerModel

/*
 * Turns a response whose error bit is set into a stored error code, two error log entries and one
 * message box. processErrorBit first lets non-errors and the keep-alive ping through, then builds
 * the text from the main id and the code. Its result tells ResponseProcessor whether the message
 * still goes on to normal dispatch.
 */
#include "protocol/ErrorResponseReporter.h"

#include <algorithm>

#include "base/Text.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"

namespace ServerModel {
namespace {
namespace Wire = KestLib::Wire;
namespace COM = KestLib::COM_PROC;
constexpr const char* NL = "\n";  // FILE_NEW_LINE_STR

// The first four payload bytes, little-endian; missing bytes count as 0.
std::uint32_t leadingU32(std::span<const std::uint8_t> payload) {
    // Zero-filled first, so a payload of 34 12 gives 0x00001234 and an empty one gives 0.
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), 4), bytes);
    return Wire::readU32(bytes);
}
}  // namespace

std::uint32_t ErrorResponseReporter::errorCodeOf(const Wire::MessageView& message) {
    return leadingU32(message.payload);
}

ErrorResponseReporter::ErrorResponseReporter(CommandManager& commandManager)
    : cm_(commandManager), log_(KestLib::KestLogger::getLogger("ServerModel.CommandManager")) {}

bool ErrorResponseReporter::processErrorBit(const Wire::MessageView& message) {
    const Wire::MessageHeader& h = message.header;
    if (!h.isError()) return false;
    // With bit 15 cleared the id compares with the plain ids: 0x8005 becomes 0x0005.
    const std::uint16_t mainId = h.commandId & static_cast<std::uint16_t>(~Wire::ERROR_BIT_MASK);
    if (mainId == KestLib::PING && h.subCommandId == KestLib::PING_STIM_KEEP_ALIVE) {
        log_.info("processCommandResponse():  Keep Alive Ping response error OK to ignore here!!");
        // Returning before the code is stored leaves the last error code as it was and shows no
        // box.
        return false;
    }
    const std::uint32_t code = leadingU32(message.payload);
    cm_.lastResults_.setLastErrorCode(static_cast<int>(code));

    std::string caption;
    std::string text;
    // This id concerns a whole transaction, so the text names no command or sub id.
    if (mainId == Wire::TRANSACTION_RESP_ERR_ID) {
        caption = "Transaction Error";
        text = std::string("Transaction Error Bit set, throwing out entire transaction!!") + NL;
        if (code == COM::COM_ERR_INVALID_TRANSACTION_LEN)
            text += std::string("Invalid Transaction Length detected by firmware.") + NL +
                    "Most likely a problem with firmware processing a partial transaction.";
        else if (code == COM::COM_ERR_BAD_TRANSACTION_CODE)
            text += "Invalid Transaction Code detected by firmware.";
        else
            text += "Unknown Transaction Error Code reported by firmware.";
    } else {
        caption = "Command Processing Error";
        text = fmt::format(
            "Command Error Bit set for{}    command id = {}(0x{}){}    sub id = {}(0x{})", NL,
            mainId, KestLib::hexX(mainId, 4), NL, h.subCommandId, KestLib::hexX(h.subCommandId, 4));
        if (code == COM::COM_ERR_UNKNOWN_VER_STATUS_SUBCOMMAND) text += NL + std::to_string(code);
    }
    text += std::string(NL) + NL + "Error Code:  0x" + KestLib::hexX(code, 8);
    if (code == COM::COM_ERR_UNKNOWN_VER_STATUS_SUBCOMMAND)
        text += std::string(NL) + NL +
                "Communication Error based on Unknown Version Status Subcommand ID";
    else if (code == COM::COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT)
        text += std::string(NL) + NL +
                "Firmware lockout due to incomplete or unexpected hardware conditions!!";

    // Both log entries are written before the view is called, so they exist however the host
    // handles the box.
    log_.error("Processing error on last message = [{}]", KestLib::hexDump(message.bytes));
    log_.error("{}", text);
    cm_.host().view().displayMessageBox(caption, text, true);
    return true;
}

}  // namespace ServerModel

/*
 * Turns one response message into what the host gets to see: output lines, register values, events
 * and the versions callback. Control branches on the main id, and for stimulation and sensing
 * again on the sub id; many branches only report. The versions answer does more: it can change the
 * transaction manager's pace, stores the firmware version and may switch keep-alive on. Payload
 * fields go through one little-endian reader that pads missing bytes with zeros, so branches that
 * must not act on a padded value check the size first.
 */
#include "protocol/ResponseDispatcher.h"

#include <algorithm>

#include "base/Text.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"

namespace ServerModel {
namespace {
namespace Wire = KestLib::Wire;
using namespace KestLib;  // the id enumerations

// The basic block holds four 16-bit and two 32-bit fields, 4 * 2 + 2 * 4 = 16 bytes; the longer
// one adds four more 16-bit fields, 24 in all.
constexpr std::size_t kVersionsBlock = 16;
constexpr std::size_t kVersionsBlockNewFirmware = 24;

// Little-endian value of the bytes at `at`; bytes past the end count as 0.
std::uint32_t readPadded(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    // Bytes 5A 02 read with width 2 give 0x025A; bytes 01 02 03 read with width 4 give 0x00030201.
    // Width must stay at 4 or below, because shifting a 32-bit value by 32 or more is undefined.
    for (std::size_t i = 0; i < width && at + i < bytes.size(); ++i)
        v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    return v;
}
}  // namespace

ResponseDispatcher::ResponseDispatcher(CommandManager& commandManager)
    : cm_(commandManager), log_(KestLogger::getLogger("ServerModel.CommandManager")) {}

void ResponseDispatcher::dispatch(std::uint16_t tranSequenceNumber, const Wire::MessageView& m) {
    ViewInterface& view = cm_.host().view();
    const std::uint16_t id = m.header.commandId;
    const std::uint16_t sub = m.header.subCommandId;
    switch (id) {
        case PING:
            view.writeOutput("Ping Resp OK, subId = " + subIdName(id, sub));
            return;
        case STIM:
            dispatchStim(tranSequenceNumber, m);
            return;
        case SENSE:
            dispatchSense(m);
            return;
        case STREAM:
            // Stream answers with another sub id end here without output.
            if (sub == STREAM_START) view.writeOutput("Stream Start okay");
            if (sub == STREAM_STOP) view.writeOutput("Stream Stop okay");
            return;
        case VER_STATUS:
            if (sub == VER_STATUS_VERSIONS) processVersions(m);
            if (sub == VER_STATUS_IC_STATUS)
                view.writeOutput("COM_VER_STATUS - STATUS_IC_STATUS unexpected");
            return;
        case TEST:
            view.writeOutput("TestCmd Resp OK, subId = " + subIdName(id, sub));
            return;
        case UNKNOWN_COMMAND:
            view.writeOutput("Unknown-Message (ENS reject): " +
                             hexX(readPadded(m.payload, 0, 4), 8));
            return;
        // First bytes 05 00 02 00 give the value 0x00020005, with the sub id in the upper half and
        // the main id in the lower.
        default:
            // The message's first four bytes (commandId, subCommandId).
            view.writeOutput("Unknown Response: " + hexX(readPadded(m.bytes, 0, 4), 4));
            return;
    }
}

void ResponseDispatcher::dispatchStim(std::uint16_t tranSequenceNumber,
                                      const Wire::MessageView& m) {
    ViewInterface& view = cm_.host().view();
    const std::uint16_t sub = m.header.subCommandId;
    const std::string text = "Command = " + mainIdName(STIM) + ", subId = " + subIdName(STIM, sub);
    switch (sub) {
        case STIM_READ_REG:
            log_.info("StimSubMsgIDs.STIM_READ_REG");
            // A payload under two bytes skips the update, so the view keeps its old value instead
            // of taking a zero-padded one.
            if (m.payload.size() >= 2)
                view.updateStimData(static_cast<int>(readPadded(m.payload, 0, 2)));
            view.writeOutput("Read Stim okay");
            return;
        case STIM_WRITE_REG:
        case STIM_WF_READ:
        case STIM_WF_WRITE:
        case STIM_ON_OFF_STRUCT_READ:
        case STIM_ON_OFF_STRUCT_WRITE:
        case STIM_CHANGE_AMP:
        case STIM_CHANGE_AMP_ON_MS:
        case STIM_CHANGE_PW:
        case STIM_CHANGE_PW_ON_MS:
        case STIM_CHANGE_FREQ:
        case STIM_CHANGE_FREQ_ON_MS:
        case STIM_DW_ON_OFF:
            log_.info("{}", text);
            view.writeOutput(text);
            return;
        case STIM_ON_OFF_STRUCT_MS_WRITE:
        case STIM_NOW_ON_MS:
        case STIM_DW_ON_OFF_ON_MS:
            log_.info("{}", text);
            view.writeOutput(text);
            // Only an answer in a transaction numbered COM_PCER_TR_SEQ raises the event; under
            // another number these sub ids are plain acknowledgements. The arguments carry the
            // message's own sequence number, not the transaction's, and ErrorCode keeps its
            // default 0, meaning the command ran. Listeners run on this thread, so a slow one
            // delays whatever it processes next.
            if (tranSequenceNumber == COM_PCER_TR_SEQ && !cm_.pendedCmdStatusEvent_.empty())
                cm_.pendedCmdStatusEvent_.raise(cm_, PendedCmdStatusArgs{m.header.sequenceNum});
            return;
        // An unlisted sub id is dropped silently, unlike an unknown main id, which is written to
        // the output.
        default:
            return;
    }
}

void ResponseDispatcher::dispatchSense(const Wire::MessageView& m) {
    ViewInterface& view = cm_.host().view();
    switch (m.header.subCommandId) {
        case SENSE_READ_REG:
            if (m.payload.size() >= 2)
                view.updateSenseData(static_cast<int>(readPadded(m.payload, 0, 2)));
            view.writeOutput("Read Sense okay");
            return;
        case SENSE_WRITE_REG:
            view.writeOutput("Write Sense okay");
            return;
        case SENSE_WRITE_SENSE_CH_CFG:
            log_.info("SENSE_WRITE_SENSE_CH_CFG response received");
            view.writeOutput("Write Sense Channel Config okay");
            return;
        // Besides the text, this answer tells the view that the mux configuration is complete; the
        // channel configuration above has no such signal.
        case SENSE_WRITE_SENSE_MUX_CFG:
            log_.info("SENSE_WRITE_SENSE_MUX_CFG response received");
            view.writeOutput("Write Sense Mux Config okay");
            view.senseConfigMuxResponseComplete();
            return;
        default:
            return;
    }
}

void ResponseDispatcher::processVersions(const Wire::MessageView& m) {
    // The size check comes before any change, so a short answer leaves the pace, the connection
    // count and the stored firmware version as they were.
    if (m.payload.size() < kVersionsBlock) {
        log_.error(
            "processCommandResponse():  versions response of {} bytes, 16 expected; ignored!!",
            m.payload.size());
        return;
    }
    ProtocolHost& host = cm_.host();
    ViewInterface& view = host.view();
    TransactionManagerThread& tmt = cm_.getTransactionManagerThread();
    // The link may be gone by the time its answer is processed, hence the null check; the shared
    // pointer keeps it alive meanwhile. Without a link, or on USB, the current increment stays.
    const auto link = cm_.currentLink();
    if (link && !link->isUsb())
        tmt.setTransProcessingIncrement(
            TransactionManagerThread::TRANSACTION_PROCESSING_INCREMENT_WIFI);
    view.writeOutput("Updating Connection Count");
    view.updateConnectionCount(1);

    const auto p = m.payload;
    // Payload bytes 02 00 5A 00 mean major 2, minor 90: the view lines show them in hex, the log
    // line below as 2.90.0.
    const auto fwMajor = static_cast<std::uint16_t>(readPadded(p, 0, 2));
    const auto fwMinor = static_cast<std::uint16_t>(readPadded(p, 2, 2));
    const auto statusMajor = static_cast<std::uint16_t>(readPadded(p, 4, 2));
    const auto statusMinor = static_cast<std::uint16_t>(readPadded(p, 6, 2));
    const std::uint32_t osVersion = readPadded(p, 8, 4);
    // Goes to the view only; the versions callback has no argument for it.
    const std::uint32_t fpgaVersion = readPadded(p, 12, 4);
    view.writeOutput("Firmware Major Version = 0x" + hexX(fwMajor));
    view.writeOutput("Firmware Minor Version = 0x" + hexX(fwMinor));
    view.writeOutput("Status Major Version = 0x" + hexX(statusMajor));
    view.writeOutput("Status Minor Version = 0x" + hexX(statusMinor));
    view.writeOutput("OS Version = 0x" + hexX(osVersion));
    view.writeOutput("FPGA Version = 0x" + hexX(fpgaVersion));
    log_.info("processCommandResponse() - calling getVersionsResponse(), ver = {}.{}.0", fwMajor,
              fwMinor);
    // The session's firmware version (getFirmwareVersion), before the host hears of it.
    cm_.setFirmwareMajorVersion(fwMajor);
    cm_.setFirmwareMinorVersion(fwMinor);
    host.kestCallback().getVersionsResponse(fwMajor, fwMinor, statusMajor, statusMinor, osVersion);

    // Must follow the callback above, in which the application decides this flag; asked earlier,
    // it could still hold the answer from before these versions were known.
    if (host.isNewFirmwareVersion()) {
        // The block's length is checked separately because the flag says nothing about how many
        // bytes came. A 16-byte answer from new firmware is logged as an error, but its basic
        // versions are already stored and reported.
        if (p.size() >= kVersionsBlockNewFirmware) {
            view.writeOutput("DW Major Version = 0x" + hexX(readPadded(p, 16, 2)));
            view.writeOutput("DW Minor Version = 0x" + hexX(readPadded(p, 18, 2)));
            view.writeOutput("Trim Table Major Version = 0x" + hexX(readPadded(p, 20, 2)));
            view.writeOutput("Trim Table Minor Version = 0x" + hexX(readPadded(p, 22, 2)));
        } else {
            log_.error(
                "processCommandResponse():  versions response of {} bytes has no DW and trim table "
                "versions (24 bytes expected)!!",
                p.size());
        }
    }
    // This flag is also decided in the callback, so it is read afterwards. It does not depend on
    // the block's length: keep-alive is enabled even when the DW and trim table versions are
    // absent.
    if (host.isKeepAliveDefaultVersion())
        tmt.enableKeepAlive(TransactionManagerThread::KEEP_ALIVE_PROCESSING_INCREMENT_NOMINAL, 0);
}

}  // namespace ServerModel

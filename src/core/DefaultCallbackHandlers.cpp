#include "core/DefaultCallbackHandlers.h"

#include <fmt/format.h>

#include "base/KestLogger.h"
#include "base/LibraryVersion.h"
#include "core/FirmwareAcceptance.h"

namespace ServerModel {
namespace {
using KestLib::KestLogger;
using KestLib::Logger;

Logger& viewLog() {
    // The function-local static is set up once, on the first call, even when several threads
    // arrive together. Later calls reuse the reference and skip the look-up by name.
    static Logger& l =
        KestLogger::getLogger("ServerModel.ServerApplication+DefaultViewCallbackHandler");
    return l;
}
Logger& kestLog() {
    static Logger& l =
        KestLogger::getLogger("ServerModel.ServerApplication+DefaultKestCallbackHandler");
    return l;
}
// Handed to the logger as an argument for "{}", not as the format string, so its text is never
// parsed for placeholders.
constexpr const char* kForward = "Calling the viewInterfaceCallbackUser method.";
}  // namespace

ViewInterface* DefaultViewCallbackHandler::host() const {
    return callbacks_.getViewInterfaceCallbackUser();
}

void DefaultViewCallbackHandler::statusOutput(const std::string& output) {
    viewLog().info("statusOutput() called.");
    if (auto* h = host()) {
        viewLog().info("{}", kForward);
        h->statusOutput(output);
    }
}
// This handler and the next three write no log line, with or without a host, so the log can't show
// whether they were called.
void DefaultViewCallbackHandler::updateAverageMessageSize(int msgSize) {
    if (auto* h = host()) h->updateAverageMessageSize(msgSize);
}
void DefaultViewCallbackHandler::updateBytesReceived(std::int64_t bytesreceived) {
    if (auto* h = host()) h->updateBytesReceived(bytesreceived);
}
void DefaultViewCallbackHandler::updateBytesReceivedRate(int byteReceivedRate) {
    if (auto* h = host()) h->updateBytesReceivedRate(byteReceivedRate);
}
void DefaultViewCallbackHandler::updateElapsedTime(std::int64_t elapsedtime) {
    if (auto* h = host()) h->updateElapsedTime(elapsedtime);
}
// The log line sits inside the host test, so a response that arrives without a host leaves no
// trace here. statusOutput() differs: it logs its entry first.
void DefaultViewCallbackHandler::updateCommandResponse(const std::string& commandResponse) {
    if (auto* h = host()) {
        viewLog().info("Calling the viewInterfaceCallbackUser method. ");
        h->updateCommandResponse(commandResponse);
    }
}
void DefaultViewCallbackHandler::updateConnectionCount(std::int64_t count) {
    viewLog().info("updateConnectionCount() called.");
    if (auto* h = host()) {
        viewLog().info("{}", kForward);
        h->updateConnectionCount(count);
    }
}
void DefaultViewCallbackHandler::updateLocalAddress(const std::string& address) {
    viewLog().info("updateLocalAddress() called.");
    if (auto* h = host()) {
        viewLog().info("{}", kForward);
        h->updateLocalAddress(address);
    }
}
void DefaultViewCallbackHandler::updateDisplayValue(int value) {
    viewLog().info("updateDisplayValue() called.");
    if (auto* h = host()) {
        viewLog().info("{}", kForward);
        h->updateDisplayValue(value);
    }
}
void DefaultViewCallbackHandler::updateMode(const std::string& mode, bool blink) {
    viewLog().info("updateMode() called.");
    if (auto* h = host()) {
        viewLog().info("{}", kForward);
        h->updateMode(mode, blink);
    }
}
void DefaultViewCallbackHandler::updateSenseData(int senseData) {
    viewLog().info("updateSenseData() called.");
    if (auto* h = host()) {
        viewLog().info("{}", kForward);
        h->updateSenseData(senseData);
    }
}
void DefaultViewCallbackHandler::updateStimData(int stimData) {
    viewLog().info("updateStimData() called.");
    if (auto* h = host()) {
        viewLog().info("{}", kForward);
        h->updateStimData(stimData);
    }
}
void DefaultViewCallbackHandler::writeOutput(const std::string& output) {
    // The whole text is logged before the host is looked up, so the output reaches the log even
    // when nobody is registered to show it.
    viewLog().info("writeOutput() called, output = {}", output);
    if (auto* h = host()) h->writeOutput(output);
}
void DefaultViewCallbackHandler::continueAutoStart() {
    viewLog().info("continueAutoStart() called");
    if (auto* h = host()) h->continueAutoStart();
}
void DefaultViewCallbackHandler::displayMessageBox(const std::string& aCaption,
                                                   const std::string& aMessage, bool useErrorIcon) {
    viewLog().info("displayMessageBox() called");
    if (auto* h = host()) h->displayMessageBox(aCaption, aMessage, useErrorIcon);
}
void DefaultViewCallbackHandler::updateCommandData(const std::string& commandData) {
    viewLog().info("updateCommandData() called");
    if (auto* h = host()) h->updateCommandData(commandData);
}
// The span is only a view of the caller's bytes and is passed on without a copy. A host that needs
// the bytes after its callback returns must copy them.
void DefaultViewCallbackHandler::updateCommandResponseBytes(std::span<const std::uint8_t> bytes) {
    if (auto* h = host()) {
        viewLog().info("Calling the viewInterfaceCallbackUser method. ");
        h->updateCommandResponseBytes(bytes);
    }
}
void DefaultViewCallbackHandler::updateCommandDataBytes(std::span<const std::uint8_t> bytes) {
    // This is the same log text as in updateCommandData(), so the string and byte forms can't be
    // told apart in the log.
    viewLog().info("updateCommandData() called");
    if (auto* h = host()) h->updateCommandDataBytes(bytes);
}
void DefaultViewCallbackHandler::senseConfigMuxResponseComplete() {
    viewLog().info("senseConfigMuxResponseComplete() called");
    if (auto* h = host()) h->senseConfigMuxResponseComplete();
}

void DefaultKestCallbackHandler::getVersionsResponse(std::uint16_t fwMajorVersion,
                                                     std::uint16_t fwMinorVersion,
                                                     std::uint16_t statusMajorVersion,
                                                     std::uint16_t statusMinorVersion,
                                                     std::uint32_t osVersion) {
    kestLog().info("getVersionsResponse() called, setting version properties here.");
    kestLog().info("getVersionsResponse() called, ver = {}.{}.0", fwMajorVersion, fwMinorVersion);
    // The command manager has stored the version already (ResponseDispatcher).
    if (auto* host = callbacks_.getKestInterfaceCallbackUser()) {
        kestLog().info("Calling the kestInterfaceCallbackUser method.");
        host->getVersionsResponse(fwMajorVersion, fwMinorVersion, statusMajorVersion,
                                  statusMinorVersion, osVersion);
    }
    if (!FirmwareAcceptance::isFirmwareVersionOk(fwMajorVersion, fwMinorVersion)) {
        const std::string usingVersion =
            fmt::format("KestLib DLL Software version {}", KestLib::KEST_LIB_VERSION);
        kestLog().error("{}", FirmwareAcceptance::getFirmwareVersionErrMsg(
                                  fwMajorVersion, fwMinorVersion, usingVersion, true));
        kestLog().error("Session is usable at risk, but time out error indicated by design");
    }
}

}  // namespace ServerModel

// Exported functions: engineering (t_ functions).

#include <optional>
#include <span>
#include <string>

#include "api/Application.h"
#include "api/ExportLayer.h"
#include "base/Text.h"
#include "core/EngineeringService.h"
#include "core/SensingService.h"
#include "core/SessionService.h"
#include "kestlib.h"

using namespace KestLib;

namespace {
using Export::sensing;
// Keeps NULL apart from the empty text, so the service can tell an argument that was not given
// from one given as "". Export::textIn merges the two.
std::optional<std::string> optionalText(const char* p) {
    return p ? std::optional<std::string>(p) : std::nullopt;
}
using Export::engineering;

// The frame of the t_ functions whose failures are reported as
// "{name} exception, e = {failure}" and "{name} returning error METHOD_EXECUTION_EXCEPTION".
template <class Body>
int engineeringCall(const char* name, Body&& body) {
    // This handler sees only what the body throws. An application object that cannot be built goes
    // to reportUnavailable instead, and an error code the body returns passes through without
    // these two log lines. Should the handler itself throw, handleFailure still answers
    // METHOD_EXECUTION_EXCEPTION.
    return Export::guarded(std::forward<Body>(body), [name](const std::exception_ptr& failure) {
        KestLogger::exportError(std::string(name) + " exception, e = " + describeFailure(failure));
        KestLogger::exportInfo(std::string(name) + " returning error METHOD_EXECUTION_EXCEPTION");
        return METHOD_EXECUTION_EXCEPTION;
    });
}

// The caller's bytes: none unless a pointer and a positive size are given.
std::optional<std::span<const std::uint8_t>> bytesIn(const unsigned char* p, int size) {
    // A NULL pointer with a positive size is no failure here, unlike in bufferOut. A valid pointer
    // with size 0 also gives nullopt, not an empty span. The callers pass the original size along
    // separately, so the service can still see a value such as -1.
    if (!p || size <= 0) return std::nullopt;
    return std::span<const std::uint8_t>(p, static_cast<std::size_t>(size));
}

// The caller's response buffer of `capacity` bytes; NULL with a positive capacity fails.
std::span<std::uint8_t> bufferOut(unsigned char* p, int capacity, const char* argument) {
    // The pointer is not looked at when there is no capacity, so NULL with 0 is accepted. The test
    // must come before the cast, because a negative capacity would turn into a huge std::size_t.
    if (capacity <= 0) return {};
    return {Export::require(p, argument), static_cast<std::size_t>(capacity)};
}
}  // namespace

int t_startEnsSimulator(BOOL autoConnect, int writingInterval) {
    return Export::guarded([&]() -> int {
        // Written before the thread check, so a refused call leaves its entry line too. Unlike
        // logEntry, this does not set the current operation.
        KestLogger::exportInfo("Export.t_startEnsSimulator() called!!");
        // The first thread to get here with no API thread recorded becomes that thread and passes.
        // Calls from another thread then return here, before the simulator is touched.
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        return Export::sessions().startSimulator(autoConnect != 0, writingInterval,
                                                 Export::debugString());
    });
}
int t_startSession(BOOL useUsb, int theTimeOut) {
    // With no handler given, guarded uses defaultFailure, so a failure logs one "Exception
    // detected" line and not the two lines of engineeringCall. A BOOL counts as true for any
    // nonzero value, so 2 means the same as 1.
    return Export::guarded([&] { return engineering().startSession(useUsb != 0, theTimeOut); });
}
int t_setDataFileNames(const char* senseDataFileName, const char* stimDataFileName, BOOL useRam) {
    return Export::guarded([&] {
        // Each name is converted on its own, so a caller can pass one file name and NULL for the
        // other, and the service sees which one was absent.
        return sensing().setDataFileNames(optionalText(senseDataFileName),
                                          optionalText(stimDataFileName), useRam != 0);
    });
}
int t_configureDefaultSensing(BOOL reversePolarity, int theTimeOut) {
    return Export::guarded(
        [&] { return engineering().configureDefaultSensing(reversePolarity != 0, theTimeOut); });
}
int t_configureSensing(int samplesPerPacket, int dataRateIndex, int theTimeOut) {
    return Export::guarded(
        [&] { return sensing().configureSensing(samplesPerPacket, dataRateIndex, theTimeOut); });
}
int t_startSensing(int theTimeOut) {
    return Export::guarded([&] { return sensing().startSensing(theTimeOut); });
}
int t_stopSensing(int theTimeOut) {
    return Export::guarded([&] { return sensing().stopSensing(theTimeOut); });
}
int t_readSenseRegister(unsigned char aSlice, unsigned char anIC, unsigned short aSenseRegister,
                        unsigned char* registerValue, int theTimeOut) {
    return engineeringCall("t_readSenseRegister", [&] {
        // The pointer is checked before the service is called, so NULL fails without any register
        // access. The KestError names the argument and ends up in the two log lines of
        // engineeringCall.
        unsigned char& value = *Export::require(registerValue, "registerValue");
        return engineering().readSenseRegister(aSlice, anIC, aSenseRegister, value, theTimeOut);
    });
}
int t_writeSenseRegister(unsigned char aSlice, unsigned char anIC, unsigned short aSenseRegister,
                         unsigned char aSenseData, int theTimeOut) {
    return engineeringCall("t_writeSenseRegister", [&] {
        return engineering().writeSenseRegister(aSlice, anIC, aSenseRegister, aSenseData,
                                                theTimeOut);
    });
}
int t_readStimRegister(unsigned char aSlice, unsigned short aStimRegister,
                       unsigned char* registerValue, int theTimeOut) {
    return engineeringCall("t_readStimRegister", [&] {
        // Same rule as in t_readSenseRegister: the output pointer must be valid before the
        // register is read.
        unsigned char& value = *Export::require(registerValue, "registerValue");
        return engineering().readStimRegister(aSlice, aStimRegister, value, theTimeOut);
    });
}
int t_writeStimRegister(unsigned char aSlice, unsigned short aStimRegister, unsigned char aStimData,
                        int theTimeOut) {
    return engineeringCall("t_writeStimRegister", [&] {
        return engineering().writeStimRegister(aSlice, aStimRegister, aStimData, theTimeOut);
    });
}
int t_writeTrimsFromFile(const char* aTrimFileName, int theTimeOut) {
    return engineeringCall("t_writeTrimsFromFile", [&] {
        // A NULL file name does not fail here; it reaches the service as the empty text. The same
        // holds for t_readTrimsToFile.
        return engineering().writeTrimsFromFile(Export::textIn(aTrimFileName), theTimeOut);
    });
}
int t_readTrimsToFile(const char* aTrimFileName, int readTrimOption, int theTimeOut) {
    return engineeringCall("t_readTrimsToFile", [&] {
        return engineering().readTrimsToFile(Export::textIn(aTrimFileName), readTrimOption,
                                             theTimeOut);
    });
}
int t_sendRawEnsCommand(int commandId, int subCommandId, const unsigned char* _theCommandPayload,
                        int _theCommandPayloadSize, unsigned char* _theResponsePayload,
                        int* _theResponsePayloadSize, int theTimeOut) {
    return engineeringCall("t_sendRawEnsCommand", [&] {
        // The caller's int is the capacity of the response buffer on entry, so it has to be set
        // before the call, and NULL fails. With 64 and a valid pointer the service gets a span of
        // 64 bytes; with 64 and a NULL buffer bufferOut throws; with 0 the span is empty whatever
        // the pointer is.
        int& size = *Export::require(_theResponsePayloadSize, "_theResponsePayloadSize");
        // All arguments are evaluated before the call starts, so the span is built from the
        // capacity the caller gave, before the service can do anything with size.
        return engineering().sendRawCommand(
            commandId, subCommandId, bytesIn(_theCommandPayload, _theCommandPayloadSize),
            _theCommandPayloadSize, bufferOut(_theResponsePayload, size, "_theResponsePayload"),
            size, theTimeOut);
    });
}
int t_sendRawEnsCommandBytes(const unsigned char* _theCompleteTransaction,
                             int _theCompleteTransactionSize,
                             unsigned char* _theCompleteTransactionResponse,
                             int* _theCompleteTransactionResponseSize, int theTimeOut) {
    return engineeringCall("t_sendRawEnsCommandBytes", [&] {
        // Follows the same rules as t_sendRawEnsCommand: a size pointer is required, and the
        // buffer may be NULL only when the capacity is zero or less.
        int& size = *Export::require(_theCompleteTransactionResponseSize,
                                     "_theCompleteTransactionResponseSize");
        return engineering().sendRawTransaction(
            bytesIn(_theCompleteTransaction, _theCompleteTransactionSize),
            _theCompleteTransactionSize,
            bufferOut(_theCompleteTransactionResponse, size, "_theCompleteTransactionResponse"),
            size, theTimeOut);
    });
}
int t_getWaveformData(const char* waveformName, int dataMemberIndex) {
    return Export::guarded([&] {
        // A NULL name is looked up as the empty text.
        return engineering().getWaveformData(Export::textIn(waveformName), dataMemberIndex);
    });
}
// The count and the failure code share one return value: when the body throws, the caller gets
// METHOD_EXECUTION_EXCEPTION in place of a count.
int t_getDroppedSampleCount(void) {
    return Export::guarded([] {
        // Logged directly because logEntry would write the prefix "Export." where this line has
        // "TestAPI.".
        KestLogger::exportInfo("TestAPI.t_getDroppedSampleCount() called!!");
        return sensing().getDroppedSampleCount();
    });
}
int t_getDuplicatedSampleCount(void) {
    return Export::guarded([] {
        KestLogger::exportInfo("TestAPI.t_getDuplicatedSampleCount() called!!");
        return sensing().getDuplicatedSampleCount();
    });
}
int t_enableSerialDevice(const char* portNameToOpen) {
    // NULL arrives as an empty port name, so rejecting it is left to the service.
    return Export::guarded(
        [&] { return engineering().enableSerialDevice(Export::textIn(portNameToOpen)); });
}
int t_disableSerialDevice(void) {
    return Export::guarded([] { return engineering().disableSerialDevice(); });
}
int t_triggerDTR(BOOL triggerValue) {
    return Export::guarded([&] { return engineering().triggerDtr(triggerValue != 0); });
}
int t_triggerRTS(BOOL triggerValue) {
    return Export::guarded([&] { return engineering().triggerRts(triggerValue != 0); });
}
int t_configureStimChannel(const char* stimFileName) {
    // NULL stays distinct from an empty file name here, unlike the trim file names, which go
    // through textIn.
    return Export::guarded(
        [&] { return engineering().configureStimChannel(optionalText(stimFileName)); });
}
int t_logCommandDetail(int commandId, int subCommandId) {
    return Export::guarded([&] { return engineering().logCommandDetail(commandId, subCommandId); });
}
int t_logMessage(int level, const char* aMessage) {
    // A NULL message is passed on as the empty text, and the level goes to the service unchecked.
    return Export::guarded(
        [&] { return engineering().logMessage(level, Export::textIn(aMessage)); });
}
int t_setRetryTimeoutValue(int aTimeoutValueInMs) {
    return Export::guarded([&] { return engineering().setRetryTimeoutValue(aTimeoutValueInMs); });
}

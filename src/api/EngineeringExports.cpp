// Exported functions: engineering (t_ functions).

#include <optional>
#include <string>

#include "api/ExportLayer.h"
#include "base/Text.h"
#include "core/ConfigurationService.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"

using namespace KestLib;

namespace {
ServerModel::ServerApplication& app() {
    return ServerModel::ServerApplication::getInstance();
}
ServerModel::SensingService& sensing() {
    return app().sensing();
}
std::optional<std::string> optionalText(const char* p) {
    return p ? std::optional<std::string>(p) : std::nullopt;
}
}  // namespace

// Built with the engineering issue.
int t_startEnsSimulator(BOOL autoConnect, int writingInterval) {
    return Export::guarded([&]() -> int {
        KestLogger::exportInfo("Export.t_startEnsSimulator() called!!");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        return ServerModel::ServerApplication::getInstance().sessions().startSimulator(
            autoConnect != 0, writingInterval, Export::debugString());
    });
}
int t_startSession(BOOL, int) {
    return Export::guarded([] { return Export::placeholder("t_startSession"); });
}
int t_setDataFileNames(const char* senseDataFileName, const char* stimDataFileName, BOOL useRam) {
    return Export::guarded([&] {
        return sensing().setDataFileNames(optionalText(senseDataFileName),
                                          optionalText(stimDataFileName), useRam != 0);
    });
}
int t_configureDefaultSensing(BOOL reversePolarity, int theTimeOut) {
    return Export::guarded([&]() -> int {
        if (const int refused = app().configuration().takeTestRoute()) return refused;
        return sensing().configureDefaultSensing(reversePolarity != 0, theTimeOut);
    });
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
int t_readSenseRegister(unsigned char, unsigned char, unsigned short, unsigned char*, int) {
    return Export::guarded([] { return Export::placeholder("t_readSenseRegister"); });
}
int t_writeSenseRegister(unsigned char, unsigned char, unsigned short, unsigned char, int) {
    return Export::guarded([] { return Export::placeholder("t_writeSenseRegister"); });
}
int t_readStimRegister(unsigned char, unsigned short, unsigned char*, int) {
    return Export::guarded([] { return Export::placeholder("t_readStimRegister"); });
}
int t_writeStimRegister(unsigned char, unsigned short, unsigned char, int) {
    return Export::guarded([] { return Export::placeholder("t_writeStimRegister"); });
}
int t_writeTrimsFromFile(const char*, int) {
    return Export::guarded([] { return Export::placeholder("t_writeTrimsFromFile"); });
}
int t_readTrimsToFile(const char*, int, int) {
    return Export::guarded([] { return Export::placeholder("t_readTrimsToFile"); });
}
int t_sendRawEnsCommand(int, int, const unsigned char*, int, unsigned char*, int*, int) {
    return Export::guarded([] { return Export::placeholder("t_sendRawEnsCommand"); });
}
int t_sendRawEnsCommandBytes(const unsigned char*, int, unsigned char*, int*, int) {
    return Export::guarded([] { return Export::placeholder("t_sendRawEnsCommandBytes"); });
}
int t_getWaveformData(const char*, int) {
    return Export::guarded([] { return Export::placeholder("t_getWaveformData"); });
}
int t_getDroppedSampleCount(void) {
    return Export::guarded([] {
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
int t_enableSerialDevice(const char*) {
    return Export::guarded([] { return Export::placeholder("t_enableSerialDevice"); });
}
int t_disableSerialDevice(void) {
    return Export::guarded([] { return Export::placeholder("t_disableSerialDevice"); });
}
int t_triggerDTR(BOOL) {
    return Export::guarded([] { return Export::placeholder("t_triggerDTR"); });
}
int t_triggerRTS(BOOL) {
    return Export::guarded([] { return Export::placeholder("t_triggerRTS"); });
}
int t_configureStimChannel(const char*) {
    return Export::guarded([] { return Export::placeholder("t_configureStimChannel"); });
}
int t_logCommandDetail(int, int) {
    return Export::guarded([] { return Export::placeholder("t_logCommandDetail"); });
}
int t_logMessage(int, const char*) {
    return Export::guarded([] { return Export::placeholder("t_logMessage"); });
}
int t_setRetryTimeoutValue(int) {
    return Export::guarded([] { return Export::placeholder("t_setRetryTimeoutValue"); });
}

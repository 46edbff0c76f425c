// Exported functions: engineering (t_ functions).

#include "api/ExportLayer.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"

using namespace KestLib;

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
int t_setDataFileNames(const char*, const char*, BOOL) {
    return Export::guarded([] { return Export::placeholder("t_setDataFileNames"); });
}
int t_configureDefaultSensing(BOOL, int) {
    return Export::guarded([] { return Export::placeholder("t_configureDefaultSensing"); });
}
int t_configureSensing(int, int, int) {
    return Export::guarded([] { return Export::placeholder("t_configureSensing"); });
}
int t_startSensing(int) {
    return Export::guarded([] { return Export::placeholder("t_startSensing"); });
}
int t_stopSensing(int) {
    return Export::guarded([] { return Export::placeholder("t_stopSensing"); });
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
    return Export::guarded([] { return Export::placeholder("t_getDroppedSampleCount"); });
}
int t_getDuplicatedSampleCount(void) {
    return Export::guarded([] { return Export::placeholder("t_getDuplicatedSampleCount"); });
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

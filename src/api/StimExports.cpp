// Exported functions: stimulation.

#include "api/ExportLayer.h"

using namespace KestLib;

// Placeholders.
int setEmergencyStopKey(int, int) {
    return Export::guarded([] { return Export::placeholder("setEmergencyStopKey"); });
}
int stimulateSetForDuration(const char**, int*, int, int) {
    return Export::guarded([] { return Export::placeholder("stimulateSetForDuration"); });
}
int stimulateForOnePulse(const char*, int) {
    return Export::guarded([] { return Export::placeholder("stimulateForOnePulse"); });
}
int getValidBurstFrequencies(int, int*) {
    return Export::guarded([] { return Export::placeholder("getValidBurstFrequencies"); });
}
int configureStimAheadTolerance(int) {
    return Export::guarded([] { return Export::placeholder("configureStimAheadTolerance"); });
}
int configureStimChannel(const char*, const char*, const char*) {
    return Export::guarded([] { return Export::placeholder("configureStimChannel"); });
}
int setWaveformNum(int, int, int, int) {
    return Export::guarded([] { return Export::placeholder("setWaveformNum"); });
}

// Built with the stimulation issue.
int setSafetyMaxAmplitudeLimit(const char*, int*) {
    return Export::guarded([] { return Export::placeholder("setSafetyMaxAmplitudeLimit"); });
}
int performEmergencyStop(int) {
    return Export::guarded([] { return Export::placeholder("performEmergencyStop"); });
}
int setWaveformName(const char*, int*, int*, int*, int*, int*) {
    return Export::guarded([] { return Export::placeholder("setWaveformName"); });
}
int assignWaveformToChannel(const char*, const char*) {
    return Export::guarded([] { return Export::placeholder("assignWaveformToChannel"); });
}
int setPulseWidth(int*) {
    return Export::guarded([] { return Export::placeholder("setPulseWidth"); });
}
int stimulateForDuration(const char*, int, int) {
    return Export::guarded([] { return Export::placeholder("stimulateForDuration"); });
}
int stimulateForNumBursts(const char*, int, int) {
    return Export::guarded([] { return Export::placeholder("stimulateForNumBursts"); });
}
int stopStim(const char*, int) {
    return Export::guarded([] { return Export::placeholder("stopStim"); });
}
int stopAllStim(int) {
    return Export::guarded([] { return Export::placeholder("stopAllStim"); });
}
int changeWaveform(const char*, int*, int*, int*, int*, int*) {
    return Export::guarded([] { return Export::placeholder("changeWaveform"); });
}
int changeWaveformAssignment(const char*, const char*) {
    return Export::guarded([] { return Export::placeholder("changeWaveformAssignment"); });
}
int getValidAmplitudeValues(int, int*) {
    return Export::guarded([] { return Export::placeholder("getValidAmplitudeValues"); });
}
int getValidPulseWidthValues(int, int*) {
    return Export::guarded([] { return Export::placeholder("getValidPulseWidthValues"); });
}
int getValidPulseFrequencyValues(int, int*) {
    return Export::guarded([] { return Export::placeholder("getValidPulseFrequencyValues"); });
}
int getValidNumPulseValues(int, int*) {
    return Export::guarded([] { return Export::placeholder("getValidNumPulseValues"); });
}
int numWaveformsAvailable(int*) {
    return Export::guarded([] { return Export::placeholder("numWaveformsAvailable"); });
}
int isBusy(const char*, int*) {
    return Export::guarded([] { return Export::placeholder("isBusy"); });
}
int configureElectrodes(const char*, int) {
    return Export::guarded([] { return Export::placeholder("configureElectrodes"); });
}

// Exported functions: sensing.

#include "api/ExportLayer.h"

using namespace KestLib;

// Placeholders.
int configureSenseSimulationData(const char*, int, int, int) {
    return Export::guarded([] { return Export::placeholder("configureSenseSimulationData"); });
}
int configureSenseChannel(const char*, int, const char*) {
    return Export::guarded([] { return Export::placeholder("configureSenseChannel"); });
}

// Built with the sensing issue.
int configureSense(int, int) {
    return Export::guarded([] { return Export::placeholder("configureSense"); });
}
int startSensing(int) {
    return Export::guarded([] { return Export::placeholder("startSensing"); });
}
int stopSensing(int) {
    return Export::guarded([] { return Export::placeholder("stopSensing"); });
}
int getNextSample(int, unsigned int*, short*) {
    return Export::guarded([] { return Export::placeholder("getNextSample"); });
}
int getNextSampleSet(int, unsigned int*, unsigned int*, short*, unsigned int) {
    return Export::guarded([] { return Export::placeholder("getNextSampleSet"); });
}
int getNumSamplesAvail(unsigned int*) {
    return Export::guarded([] { return Export::placeholder("getNumSamplesAvail"); });
}
int setFilterValues(int*, int*, int*) {
    return Export::guarded([] { return Export::placeholder("setFilterValues"); });
}
int getFilterValues(int*, int*, int*) {
    return Export::guarded([] { return Export::placeholder("getFilterValues"); });
}
int configureSenseSimulationDataFromNs2File(const char*, int) {
    return Export::guarded(
        [] { return Export::placeholder("configureSenseSimulationDataFromNs2File"); });
}
int configureSenseSimulationDataFromFile(const char*, const char*, int, int) {
    return Export::guarded(
        [] { return Export::placeholder("configureSenseSimulationDataFromFile"); });
}

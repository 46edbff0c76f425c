// Exported functions: stimulation. Each converts its arguments and calls one
// operation of the application object's stimulation service.

#include "api/Application.h"
#include "api/ExportLayer.h"
#include "core/StimulationService.h"
#include "kestlib.h"

using namespace KestLib;
using ServerModel::StimulationService;

namespace {
// Every body in this file calls this inside Export::guarded, so a failure to get the service takes
// the same path as a failure of the operation itself.
StimulationService& stim() {
    return Export::stimulation();
}
Logger& exportLog() {
    return KestLogger::getExportLogger();
}

// Pattern B: entry line, thread rule, the call; a failure is logged as
// "{function}() Exception, e = {failure}".
template <class Body>
int threadChecked(const char* name, Body&& body) {
    // Export::guarded gets two callables: the work, and a handler that turns a caught failure into
    // the return value. Functions that pass only the first leave the failure to guarded itself.
    return Export::guarded(
        [&]() -> int {
            // Logged before the thread check, so a call refused for its thread still leaves its
            // entry line.
            Export::logEntry(name);
            // Must come before body(): on a refused thread no caller's pointer is read and the
            // service is not touched.
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return body();
        },
        [name](const std::exception_ptr& failure) {
            // Writes only to the log. The debug string keeps whatever the operation left in it,
            // unlike in performEmergencyStop(), which adds the failure there.
            exportLog().error("{}() Exception, e = {}", name, describeFailure(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}
}  // namespace

// Placeholders.
int setEmergencyStopKey(int, int) {
    // The placeholders pass on nothing but their own name. Their parameters are unnamed because no
    // value is read, and neither stim() nor the thread check is involved.
    return Export::guarded([] { return Export::placeholder("setEmergencyStopKey"); });
}
int stimulateSetForDuration(const char**, int*, int, int) {
    return Export::guarded([] { return Export::placeholder("stimulateSetForDuration"); });
}
int stimulateForOnePulse(const char*, int) {
    return Export::guarded([] { return Export::placeholder("stimulateForOnePulse"); });
}
// The caller's array is not written, so it holds the same values after the call as before.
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

// Any thread.

int setSafetyMaxAmplitudeLimit(const char* stimChannelName, int* newMaxAmplitudeInMicroAmps) {
    // The name is converted and logged before the pointer is looked at, so the log names the
    // channel even when the call then fails on the amplitude.
    return Export::guarded([&]() -> int {
        Export::logEntry("setSafetyMaxAmplitudeLimit");
        const std::string name = Export::textIn(stimChannelName);
        exportLog().info(
            "Export.setSafetyMaxAmplitudeLimit() is updating StimWaveform object attached to "
            "stimChannelName = {}",
            name);
        // Export::require sees the pointer, with the parameter's name for its message, before the
        // dereference. The address of the debug string goes along so that the operation can leave
        // its text there.
        return stim().setSafetyMaxAmplitudeLimit(
            name, *Export::require(newMaxAmplitudeInMicroAmps, "newMaxAmplitudeInMicroAmps"),
            &Export::debugString());
    });
}

// Has no thread check, so a stop can be asked for from a thread other than the API thread. It also
// has its own failure handler, which records the failure in both the debug string and the log.
int performEmergencyStop(int theTimeOut) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("performEmergencyStop");
            return stim().performEmergencyStop(theTimeOut, true);
        },
        [](const std::exception_ptr& failure) {
            // Appended rather than set: text already in the debug string stays in front of the
            // failure, and the log line below then carries both.
            Export::debugString().append("Export.performEmergencyStop() Exception, e = " +
                                         describeFailure(failure));
            // The text goes in as an argument, not as the format string, so braces inside a
            // failure message are not taken for placeholders.
            exportLog().error("{}", Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

// Takes the five parameters by pointer and hands the service the ints behind them. C++ does not
// fix the order in which call arguments are evaluated, so with two bad pointers either one may be
// reported.
int setWaveformName(const char* waveformName, int* ampInMicroAmp, int* pwInMicroseconds,
                    int* pulseFreqInMilliHertz, int* numPulses, int* burstFreqInMilliHertz) {
    return Export::guarded([&]() -> int {
        Export::logEntry("setWaveformName");
        const std::string name = Export::textIn(waveformName);
        exportLog().info(
            "Method setWaveformName() is creating/updating StimWaveform object, name = {}", name);
        return stim().setWaveformName(
            name, *Export::require(ampInMicroAmp, "ampInMicroAmp"),
            *Export::require(pwInMicroseconds, "pwInMicroseconds"),
            *Export::require(pulseFreqInMilliHertz, "pulseFreqInMilliHertz"),
            *Export::require(numPulses, "numPulses"),
            *Export::require(burstFreqInMilliHertz, "burstFreqInMilliHertz"),
            &Export::debugString());
    });
}

// Both names are converted before the log line, so a failure in either conversion leaves the entry
// line but not the line with the names. The service takes the waveform first, then the channel.
int assignWaveformToChannel(const char* waveformName, const char* channelName) {
    return Export::guarded([&]() -> int {
        Export::logEntry("assignWaveformToChannel");
        const std::string waveform = Export::textIn(waveformName);
        const std::string channel = Export::textIn(channelName);
        exportLog().info("Method assignWaveformToChannel:  waveformName = {}, channelName = {}",
                         waveform, channel);
        return stim().assignWaveformToChannel(waveform, channel, &Export::debugString());
    });
}

// Duration and delay go on exactly as given. Zero and negative values are not sorted out here, so
// the service has to judge them.
int stimulateForDuration(const char* stimChannelName, int durationInMs, int delayInMs) {
    return Export::guarded([&]() -> int {
        Export::logEntry("stimulateForDuration");
        const std::string name = Export::textIn(stimChannelName);
        exportLog().info("Method stimulateForDuration:  stimChannelName = {}", name);
        return stim().stimulateForDuration(name, durationInMs, delayInMs, &Export::debugString());
    });
}

// Same path as stimulateForDuration(), but the length is a count of bursts. Both numbers are plain
// ints, so swapping count and delay would still compile.
int stimulateForNumBursts(const char* stimChannelName, int numberOfBursts, int delayInMs) {
    return Export::guarded([&]() -> int {
        Export::logEntry("stimulateForNumBursts");
        const std::string name = Export::textIn(stimChannelName);
        exportLog().info("Method stimulateForNumBursts:  stimChannelName = {}", name);
        return stim().stimulateForNumBursts(name, numberOfBursts, delayInMs,
                                            &Export::debugString());
    });
}

// The time-out is passed on unchanged, negative values included. The log line names the channel
// but not the time-out.
int stopStim(const char* stimChannelName, int theTimeOut) {
    return Export::guarded([&]() -> int {
        Export::logEntry("stopStim");
        const std::string name = Export::textIn(stimChannelName);
        exportLog().info("Method stopStim:  stimChannelName = {}", name);
        return stim().stopStim(name, theTimeOut, &Export::debugString());
    });
}

// Takes no channel name, so there is nothing to convert and the entry line is the only thing
// logged here.
int stopAllStim(int theTimeOut) {
    return Export::guarded([&]() -> int {
        Export::logEntry("stopAllStim");
        return stim().stopAllStim(theTimeOut, &Export::debugString());
    });
}

// Keeps the argument order of setWaveformName(): amplitude, pulse width, pulse frequency, number
// of pulses, burst frequency. All five are ints, so the compiler would not notice a swap.
int changeWaveform(const char* waveformName, int* newAmpInMicroAmp, int* newPwInMicroseconds,
                   int* newPulseFreqInMilliHertz, int* newNumPulses,
                   int* newBurstFreqInMilliHertz) {
    return Export::guarded([&]() -> int {
        Export::logEntry("changeWaveform");
        const std::string name = Export::textIn(waveformName);
        exportLog().info("Export.setWaveformName() is updating StimWaveform object, name = {}",
                         name);
        return stim().changeWaveform(
            name, *Export::require(newAmpInMicroAmp, "newAmpInMicroAmp"),
            *Export::require(newPwInMicroseconds, "newPwInMicroseconds"),
            *Export::require(newPulseFreqInMilliHertz, "newPulseFreqInMilliHertz"),
            *Export::require(newNumPulses, "newNumPulses"),
            *Export::require(newBurstFreqInMilliHertz, "newBurstFreqInMilliHertz"),
            &Export::debugString());
    });
}

// Takes the names in the same order as assignWaveformToChannel(), waveform first. Both are
// strings, so a swapped pair would compile and only show at run time.
int changeWaveformAssignment(const char* waveformName, const char* stimChannelName) {
    return Export::guarded([&]() -> int {
        Export::logEntry("changeWaveformAssignment");
        const std::string waveform = Export::textIn(waveformName);
        const std::string channel = Export::textIn(stimChannelName);
        exportLog().info(
            "Method changeWaveformAssignment:  waveformName = {}, stimChannelName = {}", waveform,
            channel);
        return stim().changeWaveformAssignment(waveform, channel, &Export::debugString());
    });
}

// Does not reach the stimulation service: it only reports its arguments and returns the length of
// the name in bytes. With the name "E12" and electrode 5 the debug string ends in "name = E12,
// electrodeNum = 5" and the result is 3; an empty name gives 0.
int configureElectrodes(const char* name, int electrodeNum) {
    return Export::guarded([&]() -> int {
        Export::logEntry("configureElectrodes");
        const std::string text = Export::textIn(name);
        exportLog().info("configureElectrodes called, name = {}", text);
        // The electrode number appears only here, as the log line above carries just the name.
        Export::debugString().set("ConfigureElectrodes called, name = " + text +
                                  ", electrodeNum = " + std::to_string(electrodeNum));
        return static_cast<int>(text.size());
    });
}

// API thread only.

int setPulseWidth(int* newPwInMicroseconds) {
    // The lambda captures by reference, which is fine because threadChecked() runs it before it
    // returns.
    return threadChecked("setPulseWidth", [&] {
        return stim().setPulseWidth(*Export::require(newPwInMicroseconds, "newPwInMicroseconds"),
                                    &Export::debugString());
    });
}

// The array's length is known only through arraySize, which goes on unchecked, so the caller must
// pass the true size. The pointer is handed over whole, not dereferenced, because it stands for an
// array.
int getValidAmplitudeValues(int arraySize, int* validValues) {
    return threadChecked("getValidAmplitudeValues", [&] {
        return stim().getValidAmplitudeValues(arraySize,
                                              Export::require(validValues, "validValues"));
    });
}

int getValidPulseWidthValues(int arraySize, int* validValues) {
    return threadChecked("getValidPulseWidthValues", [&] {
        return stim().getValidPulseWidthValues(arraySize,
                                               Export::require(validValues, "validValues"));
    });
}

// As in the other getValid functions, the service's int is returned untouched. The two error codes
// of threadChecked() come back through the same int.
int getValidPulseFrequencyValues(int arraySize, int* validValues) {
    return threadChecked("getValidPulseFrequencyValues", [&] {
        return stim().getValidPulseFrequencyValues(arraySize,
                                                   Export::require(validValues, "validValues"));
    });
}

int getValidNumPulseValues(int arraySize, int* validValues) {
    return threadChecked("getValidNumPulseValues", [&] {
        return stim().getValidNumPulseValues(arraySize,
                                             Export::require(validValues, "validValues"));
    });
}

// Dereferenced, where the getValid functions pass the pointer on, because this is a single int and
// not an array.
int numWaveformsAvailable(int* numWaveformsAvail) {
    return threadChecked("numWaveformsAvailable", [&] {
        return stim().numWaveformsAvailable(
            *Export::require(numWaveformsAvail, "numWaveformsAvailable"));
    });
}

// Written out instead of using threadChecked(), because its first log line carries the channel
// name and stands in for the usual entry line.
int isBusy(const char* stimChannelName, int* busy) {
    return Export::guarded(
        [&]() -> int {
            const std::string name = Export::textIn(stimChannelName);
            exportLog().info("Export.isBusy() called, stimChannelName = {}", name);
            // Comes after the conversion and the log line, so a refused call still shows which
            // channel was asked about, and a failure to convert the name wins over the thread
            // error.
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return stim().isBusy(name, *Export::require(busy, "isBusy"));
        },
        [](const std::exception_ptr& failure) {
            exportLog().error("isBusy() Exception, e = {}", describeFailure(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}

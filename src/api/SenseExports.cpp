// Exported functions: sensing.

#include "api/Application.h"
#include "api/ExportLayer.h"
#include "base/Text.h"
#include "core/ConfigurationService.h"
#include "core/SensingService.h"
#include "kestlib.h"

using namespace KestLib;

namespace {
using Export::sensing;
// Gives C callers control of sensing: configuring it, starting and stopping the stream, reading
// samples, setting filters and naming simulation data. Each function runs a lambda under
// Export::guarded and passes the work to the sensing service, with failures going to handlers that
// mostly log and fill the debug string. The two sample readers first ask the service for a gate.
// Its read flag says whether reading is allowed, its block flag whether waiting for more makes
// sense, and its lostText why a stream was lost.
Logger& exportLog() {
    return KestLogger::getExportLogger();
}

// The failure handling of the functions whose texts read "{prefix}{failure}",
// logged at error and left in the debug string.
auto failureAs(const char* prefix, bool withDescription = true) {
    // Captured by value, because the handler is called after failureAs has returned. The prefix
    // pointer must stay valid until then, which string literals do.
    return [prefix, withDescription](const std::exception_ptr& failure) {
        const std::string text =
            prefix + (withDescription ? describeFailure(failure) : failureMessage(failure));
        // The text goes in as an argument, not as the format, so braces inside a failure message
        // are printed as they are.
        exportLog().error("{}", text);
        Export::debugString().set(text);
        return METHOD_EXECUTION_EXCEPTION;
    };
}
// The same, logged at debug (the sample functions).
auto debugFailureAs(const char* prefix) {
    // Besides the log level, the text differs from failureAs with its default: it uses
    // failureMessage, not describeFailure.
    return [prefix](const std::exception_ptr& failure) {
        const std::string text = prefix + failureMessage(failure);
        exportLog().debug("{}", text);
        Export::debugString().set(text);
        return METHOD_EXECUTION_EXCEPTION;
    };
}
// The sample functions' answer once a stream has ended: not streaming, and
// for a stream lost with its link the debug string says so.
int streamEnded(const ServerModel::SensingService::SampleReadGate& gate) {
    // With an empty lostText the debug string keeps what it held before; only a lost link replaces
    // it.
    if (!gate.lostText.empty()) {
        exportLog().debug("Export: the stream ended with its link, returning 0x{}",
                          hexX(static_cast<std::uint32_t>(METHOD_ERROR_NOT_IN_STREAMING_MODE)));
        Export::debugString().set(gate.lostText);
    }
    return METHOD_ERROR_NOT_IN_STREAMING_MODE;
}
}  // namespace

// Placeholders.
int configureSenseSimulationData(const char*, int, int, int) {
    return Export::guarded([] { return Export::placeholder("configureSenseSimulationData"); });
}
int configureSenseChannel(const char*, int, const char*) {
    return Export::guarded([] { return Export::placeholder("configureSenseChannel"); });
}

int configureSense(int samplesPerPacket, int dataRateIndex) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("configureSense");
            // Whether sense is already configured is looked up in the configuration service and
            // handed over, together with the caller's two values.
            return sensing().configureSenseForExport(Export::configuration().isSenseConfigured(),
                                                     samplesPerPacket, dataRateIndex);
        },
        failureAs("configureSense() Exception, e = "));
}

int startSensing(int theTimeOut) {
    return Export::guarded(
        [&]() -> int {
            // Logged before the thread check, so a refused call leaves its trace as well.
            exportLog().info("Export.startSensing() called, theTimeOut = {}", theTimeOut);
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return sensing().startSensingForExport(theTimeOut, Export::debugString());
        },
        failureAs("startSensing() Exception, e = "));
}

int stopSensing(int theTimeOut) {
    return Export::guarded(
        [&]() -> int {
            exportLog().info("Export.stopSensing() called, theTimeOut = {}", theTimeOut);
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return sensing().stopSensingForExport(theTimeOut, Export::debugString());
        },
        failureAs("stopSensing() Exception, e = "));
}

int getNextSample(int numChannels, unsigned int* ticCountInMs, short* samples) {
    return Export::guarded(
        [&]() -> int {
            // Asked before anything else: a call that may not read returns without the success
            // text and without a thread check.
            const auto gate = sensing().sampleReadGate();
            if (!gate.read) return streamEnded(gate);
            // Set ahead of the read; it stands unless the failure handler or streamEnded replaces
            // it later.
            Export::debugString().set("getNextSample() Success!!");
            exportLog().debug("Export.getNextSample() called!!");
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            // The service fills this local, so the caller's tic changes only after the result has
            // been judged.
            std::uint32_t tic = 0;
            // Called for the check alone; the pointers themselves are used further down.
            Export::require(ticCountInMs, "ticCountInMs");
            Export::require(samples, "samples");
            const int result = sensing().getNextSample(numChannels, tic, samples);
            // A stream lost with its link has nothing more to give.
            if (result == METHOD_SUCCESS_NO_MORE_SAMPLES && !gate.block) return streamEnded(gate);
            // Other results leave *ticCountInMs as the caller had it.
            if (result == METHOD_SUCCESS_MORE_SAMPLES_AVAIL ||
                result == METHOD_SUCCESS_NO_MORE_SAMPLES)
                *ticCountInMs = tic;
            return result;
        },
        debugFailureAs("getNextSample() Exception, e = "));
}

int getNextSampleSet(int numChannels, unsigned int* numSamples, unsigned int* ticCountsInMs,
                     short* samples, unsigned int maxBlockingTimeInMs) {
    return Export::guarded(
        [&]() -> int {
            Export::debugString().set("GetNextSampleSet Success!!");
            exportLog().debug("Export.getNextSampleSet called!!");
            // numSamples works both ways: on entry the number of sample sets wanted, on return the
            // number delivered.
            const unsigned requested = *Export::require(numSamples, "numSamples");
            // The maximum itself is allowed. A caller's -1 arrives here as 4294967295 and is
            // refused as too large.
            if (requested == 0 ||
                requested > static_cast<unsigned>(Export::MAXIMUM_NUM_SAMPLE_REQUEST_ALLOWED)) {
                exportLog().debug(
                    "Export.getNextSampleSet() numSamples not as expected, numSamples = {}, "
                    "returning 0x{}",
                    requested,
                    hexX(static_cast<std::uint32_t>(SENSE_NUM_SAMPLES_OUT_OF_ACCEPTABLE_RANGE)));
                return SENSE_NUM_SAMPLES_OUT_OF_ACCEPTABLE_RANGE;
            }
            // Both range checks come before the gate, so a bad count is reported even when no
            // stream is running. The signed comparison catches negative channel counts along with
            // zero.
            if (numChannels < 1 ||
                numChannels > ServerModel::SensingService::MAXIMUM_SENSE_CHANNELS) {
                exportLog().debug(
                    "Export.getNextSampleSet() numChannels not as expected, numChannels = {}, "
                    "returning 0x{}",
                    numChannels,
                    hexX(static_cast<std::uint32_t>(SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE)));
                return SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE;
            }
            const auto gate = sensing().sampleReadGate();
            if (!gate.read) {
                // Logged here only when no link was lost, since streamEnded logs the lost link
                // itself. Each refusal so gives its reason once.
                if (gate.lostText.empty())
                    exportLog().debug(
                        "Export.getNextSampleSet() not streaming yet, returning 0x{}",
                        hexX(static_cast<std::uint32_t>(METHOD_ERROR_NOT_IN_STREAMING_MODE)));
                return streamEnded(gate);
            }
            // Comes after the gate, so when there is nothing to read a second thread gets the
            // not-streaming answer.
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            Export::require(ticCountsInMs, "ticCountsInMs");
            Export::require(samples, "samples");
            // Goes in as the request and comes back as the delivered number. With 10 requested and
            // 4 delivered, *numSamples becomes 4.
            std::uint32_t count = requested;
            // Nothing more comes on a stream lost with its link: no wait.
            const int result = sensing().getNextSampleSet(
                numChannels, count, ticCountsInMs, samples, gate.block ? maxBlockingTimeInMs : 0);
            // Sets still buffered when the link was lost are delivered first. If the last 3 come
            // back with no more to follow, count is 3 and the caller gets them with the normal
            // result; the next call finds count 0 and reports the end of the stream.
            if (result == METHOD_SUCCESS_NO_MORE_SAMPLES && count == 0 && !gate.block)
                return streamEnded(gate);
            // On any other result *numSamples still holds the request, so the caller must look at
            // the result before using it as a count.
            if (result == METHOD_SUCCESS_MORE_SAMPLES_AVAIL ||
                result == METHOD_SUCCESS_NO_MORE_SAMPLES)
                *numSamples = count;
            return result;
        },
        debugFailureAs("GetNextSample Exception, e = "));
}

int getNumSamplesAvail(unsigned int* numSamplesAvailable) {
    return Export::guarded(
        [&]() -> int {
            Export::debugString().set("getNumSamplesAvail Success!!");
            exportLog().debug("Export.getNumSamplesAvail called!!");
            // No gate is asked here: the number waiting is returned whether or not a stream is
            // running.
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            *Export::require(numSamplesAvailable, "numSamplesAvailable") =
                static_cast<unsigned>(sensing().getNumSamplesAvailable());
            return METHOD_SUCCESS;
        },
        debugFailureAs("getNumSamplesAvail Exception, e = "));
}

int setFilterValues(int* lowPassFilter1Value, int* lowPassFilter2Value, int* highPassFilterValue) {
    return Export::guarded(
        [&]() -> int {
            // The values are read through the pointers, and the log line below needs them. That is
            // why the pointers are checked before the thread, the other way round from
            // getFilterValues.
            int& lpf1 = *Export::require(lowPassFilter1Value, "lowPassFilter1Value");
            int& lpf2 = *Export::require(lowPassFilter2Value, "lowPassFilter2Value");
            int& hpf = *Export::require(highPassFilterValue, "highPassFilterValue");
            exportLog().info(
                "Export.setFilterValues() called, lowPassFilter1Value = {}, lowPassFilter2Value = "
                "{}, highPassFilterValue = {}",
                lpf1, lpf2, hpf);
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return sensing().setFilterValues(lpf1, lpf2, hpf);
        },
        [](const std::exception_ptr& failure) {
            // Unlike failureAs, this handler and the one of getFilterValues only log and leave the
            // debug string alone.
            exportLog().error("setFilterValues() Exception, e = {}", describeFailure(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int getFilterValues(int* lowPassFilter1Value, int* lowPassFilter2Value, int* highPassFilterValue) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("getFilterValues");
            // Comes before the pointer checks, so a second thread gets its own error even when it
            // passes null.
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            int& lpf1 = *Export::require(lowPassFilter1Value, "lowPassFilter1Value");
            int& lpf2 = *Export::require(lowPassFilter2Value, "lowPassFilter2Value");
            int& hpf = *Export::require(highPassFilterValue, "highPassFilterValue");
            // The service writes straight into the caller's variables. The log line follows the
            // call so that it shows the values read.
            const int result = sensing().getFilterValues(lpf1, lpf2, hpf);
            exportLog().info(
                "Export.getFilterValues() called, lowPassFilter1Value = {}, lowPassFilter2Value = "
                "{}, highPassFilterValue = {}",
                lpf1, lpf2, hpf);
            return result;
        },
        [](const std::exception_ptr& failure) {
            exportLog().error("getFilterValues() Exception, e = {}", describeFailure(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int configureSenseSimulationDataFromNs2File(const char* simulatedNs2DataFileName, int) {
    return Export::guarded(
        [&]() -> int {
            const std::string name = Export::textIn(simulatedNs2DataFileName);
            exportLog().info(
                "Export.configureSenseSimulationDataFromFile called, simulatedDataFileName = {}",
                name);
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            Export::debugString().set(
                "configureSenseSimulationDataFromFile called, simulatedDataFileName = " + name);
            // The export's second argument is unnamed and has no effect; the service is passed a
            // fixed 0.
            return sensing().configureSenseSimFile(name, 0);
        },
        [](const std::exception_ptr& failure) {
            // Adds the failure's trace, which debugFailureAs leaves out, and puts the same text in
            // the debug string and the log.
            const std::string text = "configureSenseSimulationDataFromNs2File Exception, e = " +
                                     failureMessage(failure) + failureTrace(failure);
            Export::debugString().set(text);
            exportLog().error("{}", text);
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int configureSenseSimulationDataFromFile(const char* senseChannelName,
                                         const char* simulatedDataFileName, int, int) {
    return Export::guarded([&]() -> int {
        // Both texts are converted before the thread check, so the channel name is logged for
        // refused calls too.
        const std::string channel = Export::textIn(senseChannelName);
        const std::string file = Export::textIn(simulatedDataFileName);
        exportLog().info(
            "Export.configureSenseSimulationDataFromFile called, senseChannelName = {}", channel);
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        exportLog().info(
            "Export.configureSenseSimulationDataFromFile called, simulatedDataFileName = {}", file);
        Export::debugString().set(
            "configureSenseSimulationDataFromFile called, senseChannelName = " + channel +
            ", simulatedDataFileName = " + file);
        return UNIMPLEMENTED_METHOD_ERROR;
    });
}

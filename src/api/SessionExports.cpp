// Exported functions: the last-debug-string, session and configuration.

#include <cstdio>
#include <optional>

#include "api/Application.h"
#include "api/ExportLayer.h"
#include "base/LibraryVersion.h"
#include "base/Text.h"
#include "core/ConfigurationService.h"
#include "core/SessionService.h"
#include "core/SettingsService.h"
#include "kestlib.h"

using namespace KestLib;

// Gives C callers the last debug string, the version and result texts, log setup, the
// communication session and the experiment configuration. Most functions run under
// Export::guarded, refuse a second thread and forward to the session, configuration or settings
// service, leaving explanations in the shared debug string. getLastDebugString stands outside the
// guard because it returns text and not a code: whatever fails while the application is made
// ready, it still returns a snapshot. The text getters keep their results in static holders, so
// the returned pointers outlive the call.
const char* getLastDebugString(void) {
    try {
        Export::ensureReady();
        Export::logEntry("getLastDebugString");
    } catch (const Export::ApplicationUnavailable& e) {
        Export::reportUnavailable(e);
    } catch (...) {
    }
    return Export::debugString().snapshot();
}

// Reports the version of the library itself, so no session is needed; getFirmwareVersion is the
// one that depends on a session.
int getSoftwareVersion(int* majorVersion, int* minorVersion, int* buildVersion) {
    return Export::guarded([&]() -> int {
        Export::logEntry("getSoftwareVersion");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        *Export::require(majorVersion, "majorVersion") = KEST_LIB_MAJOR_VERSION;
        *Export::require(minorVersion, "minorVersion") = KEST_LIB_MINOR_VERSION;
        *Export::require(buildVersion, "buildVersion") = KEST_LIB_BUILD_VERSION;
        return METHOD_SUCCESS;
    });
}

int getReturnValueString(int returnValue, const char** returnValueString) {
    // Outlives the call, because the caller receives a pointer into it.
    static Export::TextOut text;
    // Needs nothing of the application, so a caller can show any code, also
    // the one that says the application could not start.
    return Export::guardedWithoutApplication(
        [&]() -> int {
            Export::logEntry("getReturnValueString");
            *Export::require(returnValueString, "returnValueString") =
                text.store(ErrorCodes::returnValueString(returnValue));
            return METHOD_SUCCESS;
        },
        [](const std::exception_ptr& failure) {
            // Appended, not set, so what the debug string already held can still be read in front
            // of this failure.
            Export::debugString().append("Export.getReturnValueString() Exception, e = " +
                                         describeFailure(failure));
            KestLogger::exportError(Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int configureDiagnosticOutput(int level) {
    return Export::guarded([&]() -> int {
        Export::logEntry("configureDiagnosticOutput");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        // Has its own handler inside the guard. When setting up the log has just failed, the log
        // may not be usable, so the failure is also printed to standard output. Exceptions not
        // derived from std::exception pass on to the guard.
        try {
            KestLogger::setupLevel(level);
            // The file is enabled before the two test lines, so that they can reach it.
            KestLogger::enableFileAppender("KestLibDiagnositicOutput.txt", false);
            KestLogger::exportDebug("I am here now!!");
            // Logged as an error although nothing failed, so it also shows at levels that suppress
            // debug lines.
            KestLogger::getExportLogger().error("Log file configured, level requested = {}", level);
            return METHOD_SUCCESS;
        } catch (const std::exception& e) {
            Export::debugString().set(std::string("configureDiagnosticOutput Exception, e = ") +
                                      e.what());
            std::printf("debugStringGlobal = %s\n", Export::debugString().get().c_str());
            try {
                // Does nothing when e carries no nested exception. Otherwise the inner one is
                // thrown and printed, one level deep.
                std::rethrow_if_nested(e);
            } catch (const std::exception& inner) {
                std::printf("inner Exception = %s\n", inner.what());
            }
            return METHOD_EXECUTION_EXCEPTION;
        }
    });
}

// Placeholders of this family.
int startExperiment(const char*) {
    return Export::guarded([] { return Export::placeholder("startExperiment"); });
}
int stopExperiment(void) {
    return Export::guarded([] { return Export::placeholder("stopExperiment"); });
}
int startExperimentRecording(const char*) {
    return Export::guarded([] { return Export::placeholder("startExperimentRecording"); });
}
int stopExperimentRecording(void) {
    return Export::guarded([] { return Export::placeholder("stopExperimentRecording"); });
}
int getKestTime(long long*) {
    return Export::guarded([] { return Export::placeholder("getKestTime"); });
}
int annotate(const char*, long long) {
    return Export::guarded([] { return Export::placeholder("annotate"); });
}
int setKestWorkingDirectory(const char*) {
    return Export::guarded([] { return Export::placeholder("setKestWorkingDirectory"); });
}
int clearDeviceCondition(int) {
    return Export::guarded([] { return Export::placeholder("clearDeviceCondition"); });
}
int stopLog4netLogging(void) {
    return Export::guarded([] {
        Export::logEntry("stopLog4netLogging");
        // A second thread is turned away with its own error before the unimplemented answer is
        // given.
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        Export::logNotImplemented("stopLog4netLogging");
        return UNIMPLEMENTED_METHOD_ERROR;
    });
}

namespace {
// The unnamed namespace keeps this apart from the helper of the same name in SenseExports.cpp.
Logger& exportLog() {
    return KestLogger::getExportLogger();
}

// Shared body of the three configuration text getters. The buffer comes from the calling export
// and must be static there, since *out points into it afterwards. The out pointer is checked only
// once there is a text to hand over; on any other result it is neither checked nor written.
int configText(const char* name, const char** out, Export::TextOut& buffer,
               ServerModel::ConfigurationService::Text which) {
    return Export::guarded([&]() -> int {
        Export::logEntry(name);
        std::string text;
        const int result = Export::configuration().text(which, text);
        if (result == METHOD_SUCCESS)
            *Export::require(out, "the text pointer") = buffer.store(text);
        return result;
    });
}
}  // namespace

int startEnsCommunicationSession(BOOL useSimulator, BOOL, BOOL useUsb, int theTimeOut) {
    return Export::guarded(
        [&]() -> int {
            // Counted before the thread check, so a start refused to a second thread counts too.
            Export::sessions().countStartCall();
            Export::logEntry("startEnsCommunicationSession");
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            // Any nonzero BOOL means true: a caller's 2 becomes true. The unnamed second flag has
            // no effect.
            return Export::sessions().startCommunicationSession(useSimulator != 0, useUsb != 0,
                                                                theTimeOut, Export::debugString());
        },
        [](const std::exception_ptr& failure) {
            // Appended so that anything the start attempt left in the debug string stays in front
            // of the failure; the log line then carries both.
            Export::debugString().append("StartEnsCommunicationSession Exception, e = " +
                                         describeFailure(failure));
            exportLog().error("{}", Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int stopEnsCommunicationSession(int theTimeOut) {
    return Export::guarded(
        [&]() -> int {
            exportLog().info("Export.stopEnsCommunicationSession() called, theTimeOut = {}",
                             theTimeOut);
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            // The service's stop takes no timeout, so theTimeOut appears in the log line only.
            return Export::sessions().stopCommunicationSession(Export::debugString());
        },
        [](const std::exception_ptr& failure) {
            Export::debugString().set("StopEnsCommunicationSession Exception, e = " +
                                      describeFailure(failure));
            exportLog().error("{}", Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int configureExperiment(const char* configFileName) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("configureExperiment");
            // A test configuration and an experiment file exclude each other. As in
            // kest_reloadExperiment, this is tested before the thread, so it wins when both
            // conditions apply.
            if (Export::configuration().isTestConfigUsed())
                return CONFIG_FILE_MUTUAL_EXCLUSION_ERROR;
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            // A null file name becomes nullopt, so the service can tell it from an empty name.
            return Export::configuration().configureExperiment(
                configFileName ? std::optional<std::string>(configFileName) : std::nullopt,
                Export::debugString());
        },
        [](const std::exception_ptr& failure) {
            Export::debugString().set("Export.configureExperiment() Exception, e = " +
                                      failureMessage(failure) + failureTrace(failure));
            exportLog().error("{}", Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int getConfigFileVersion(const char** configFileVersion) {
    // Each getter has its own holder, so fetching the experiment or subject id does not replace
    // the version text a caller still uses.
    static Export::TextOut buffer;
    return configText("getConfigFileVersion", configFileVersion, buffer,
                      ServerModel::ConfigurationService::Text::Version);
}

int getExperimentId(const char** experimentId) {
    static Export::TextOut buffer;
    return configText("getExperimentId", experimentId, buffer,
                      ServerModel::ConfigurationService::Text::ExperimentId);
}

int getSubjectId(const char** subjectId) {
    static Export::TextOut buffer;
    return configText("getSubjectId", subjectId, buffer,
                      ServerModel::ConfigurationService::Text::SubjectId);
}

int getFirmwareVersion(int* majorVersion, int* minorVersion, int* buildVersion) {
    return Export::guarded([&]() -> int {
        Export::logEntry("getFirmwareVersion");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        // All three pointers are checked before the service is asked, because it is given
        // references to the caller's variables.
        int* major = Export::require(majorVersion, "majorVersion");
        int* minor = Export::require(minorVersion, "minorVersion");
        int* build = Export::require(buildVersion, "buildVersion");
        // The service answers with a bool; false is reported as a session that has not been
        // started.
        return Export::sessions().firmwareVersion(*major, *minor, *build)
                   ? METHOD_SUCCESS
                   : SESSION_NOT_STARTED_ERROR;
    });
}

int getConfigurableConstantValue(const char* paramName, const char** paramValue) {
    static Export::TextOut buffer;
    return Export::guarded([&]() -> int {
        Export::logEntry("getConfigurableConstantValue");
        std::string value;
        const int result =
            Export::settings().getConfigurableConstantValue(Export::textIn(paramName), value);
        // paramValue is checked and written only on success, so after a failed lookup the caller's
        // pointer is unchanged.
        if (result == 0) {
            *Export::require(paramValue, "paramValue") = buffer.store(value);
        } else {
            // Keeps anything a failed lookup may have left in value out of the log line below.
            value.clear();
        }
        // The result is logged in decimal and in hex. The cast to unsigned makes a negative code
        // show its 32 bits, so -1 appears as eight hex digits F.
        exportLog().info(
            "Export.getConfigurableConstantValue():  theConfigurableConstantValue = {}, "
            "retVal = {}(0x{})",
            value, result, hexX(static_cast<std::uint32_t>(result)));
        return result;
    });
}

int configureEnsPortNumber(int portNumber) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("configureEnsPortNumber");
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return Export::sessions().configurePortNumber(portNumber, Export::debugString());
        },
        [](const std::exception_ptr& failure) {
            // Unlike the session handlers above, this one leaves the text in the debug string
            // without logging it here.
            Export::debugString().set("ConfigureEnsPortNumber Exception, e = " +
                                      failureMessage(failure) + failureTrace(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int configureEnsSimulatorOptions(BOOL autoConnect, int writingInterval) {
    return Export::guarded([&]() -> int {
        Export::logEntry("configureEnsSimulatorOptions");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        // Gives back no result code, so the call counts as a success unless it throws.
        Export::sessions().configureSimulatorOptions(autoConnect != 0, writingInterval);
        return METHOD_SUCCESS;
    });
}

int stopEnsSimulator(void) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("stopEnsSimulator");
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            return Export::sessions().stopSimulator(Export::debugString());
        },
        [](const std::exception_ptr& failure) {
            // Carries the message alone, without the trace that configureEnsPortNumber adds.
            Export::debugString().set("StopEnsSimulator Exception, e = " + failureMessage(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}

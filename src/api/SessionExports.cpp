// Exported functions: the last-debug-string, session and configuration.

#include <cstdio>

#include "api/ExportLayer.h"
#include "core/ServerApplication.h"

using namespace KestLib;
using ServerModel::ServerApplication;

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

int getSoftwareVersion(int* majorVersion, int* minorVersion, int* buildVersion) {
    return Export::guarded([&] {
        Export::logEntry("getSoftwareVersion");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        *Export::require(majorVersion, "majorVersion") = ServerApplication::KEST_LIB_MAJOR_VERSION;
        *Export::require(minorVersion, "minorVersion") = ServerApplication::KEST_LIB_MINOR_VERSION;
        *Export::require(buildVersion, "buildVersion") = ServerApplication::KEST_LIB_BUILD_VERSION;
        return METHOD_SUCCESS;
    });
}

int getReturnValueString(int returnValue, const char** returnValueString) {
    static Export::TextOut text;
    return Export::guarded(
        [&] {
            Export::logEntry("getReturnValueString");
            *Export::require(returnValueString, "returnValueString") =
                text.store(ErrorCodes::returnValueString(returnValue));
            return METHOD_SUCCESS;
        },
        [](const std::exception_ptr& failure) {
            Export::debugString().append("Export.getReturnValueString() Exception, e = " +
                                         describeFailure(failure));
            KestLogger::exportError(Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int configureDiagnosticOutput(int level) {
    return Export::guarded([&] {
        Export::logEntry("configureDiagnosticOutput");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        try {
            KestLogger::setupLevel(level);
            KestLogger::enableFileAppender("KestLibDiagnositicOutput.txt", false);
            KestLogger::exportDebug("I am here now!!");
            KestLogger::getExportLogger().error("Log file configured, level requested = {}", level);
            return METHOD_SUCCESS;
        } catch (const std::exception& e) {
            Export::debugString().set(std::string("configureDiagnosticOutput Exception, e = ") + e.what());
            std::printf("debugStringGlobal = %s\n", Export::debugString().get().c_str());
            try {
                std::rethrow_if_nested(e);
            } catch (const std::exception& inner) {
                std::printf("inner Exception = %s\n", inner.what());
            }
            return METHOD_EXECUTION_EXCEPTION;
        }
    });
}

// Placeholders of this family.
int startExperiment(const char*) { return Export::guarded([] { return Export::placeholder("startExperiment"); }); }
int stopExperiment(void) { return Export::guarded([] { return Export::placeholder("stopExperiment"); }); }
int startExperimentRecording(const char*) {
    return Export::guarded([] { return Export::placeholder("startExperimentRecording"); });
}
int stopExperimentRecording(void) {
    return Export::guarded([] { return Export::placeholder("stopExperimentRecording"); });
}
int getKestTime(long long*) { return Export::guarded([] { return Export::placeholder("getKestTime"); }); }
int annotate(const char*, long long) { return Export::guarded([] { return Export::placeholder("annotate"); }); }
int setKestWorkingDirectory(const char*) {
    return Export::guarded([] { return Export::placeholder("setKestWorkingDirectory"); });
}
int clearDeviceCondition(int) {
    return Export::guarded([] { return Export::placeholder("clearDeviceCondition"); });
}
int stopLog4netLogging(void) {
    return Export::guarded([] {
        Export::logEntry("stopLog4netLogging");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        Export::logNotImplemented("stopLog4netLogging");
        return UNIMPLEMENTED_METHOD_ERROR;
    });
}

// Built with the session issue.
int startEnsCommunicationSession(BOOL, BOOL, BOOL, int) {
    return Export::guarded([] { return Export::placeholder("startEnsCommunicationSession"); });
}
int stopEnsCommunicationSession(int) {
    return Export::guarded([] { return Export::placeholder("stopEnsCommunicationSession"); });
}
int configureExperiment(const char*) {
    return Export::guarded([] { return Export::placeholder("configureExperiment"); });
}
int getConfigFileVersion(const char**) {
    return Export::guarded([] { return Export::placeholder("getConfigFileVersion"); });
}
int getExperimentId(const char**) {
    return Export::guarded([] { return Export::placeholder("getExperimentId"); });
}
int getSubjectId(const char**) { return Export::guarded([] { return Export::placeholder("getSubjectId"); }); }
int getFirmwareVersion(int*, int*, int*) {
    return Export::guarded([] { return Export::placeholder("getFirmwareVersion"); });
}
int getConfigurableConstantValue(const char*, const char**) {
    return Export::guarded([] { return Export::placeholder("getConfigurableConstantValue"); });
}
int configureEnsPortNumber(int) {
    return Export::guarded([] { return Export::placeholder("configureEnsPortNumber"); });
}
int configureEnsSimulatorOptions(BOOL, int) {
    return Export::guarded([] { return Export::placeholder("configureEnsSimulatorOptions"); });
}
int stopEnsSimulator(void) {
    return Export::guarded([] { return Export::placeholder("stopEnsSimulator"); });
}

// Exported functions: the last-debug-string, session and configuration.

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/ExportLayer.h"
#include "api/SimulatorLaunch.h"
#include "base/Text.h"
#include "config/KestConfigFile.h"
#include "core/ServerApplication.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Command.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Transaction.h"
#include "transport/SessionManager.h"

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
    return Export::guarded([&]() -> int {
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
        [&]() -> int {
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
    return Export::guarded([&]() -> int {
        Export::logEntry("configureDiagnosticOutput");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        try {
            KestLogger::setupLevel(level);
            KestLogger::enableFileAppender("KestLibDiagnositicOutput.txt", false);
            KestLogger::exportDebug("I am here now!!");
            KestLogger::getExportLogger().error("Log file configured, level requested = {}", level);
            return METHOD_SUCCESS;
        } catch (const std::exception& e) {
            Export::debugString().set(std::string("configureDiagnosticOutput Exception, e = ") +
                                      e.what());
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
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        Export::logNotImplemented("stopLog4netLogging");
        return UNIMPLEMENTED_METHOD_ERROR;
    });
}

namespace {
ServerApplication& app() {
    return ServerApplication::getInstance();
}
Logger& exportLog() {
    return KestLogger::getExportLogger();
}

// Sends one SIMULATION_SET command synchronously; false when no answer came.
bool sendSimulationCommand(std::uint16_t subId, const char* label, int timeoutMs) {
    Transaction t;
    t.addCommand(Command(SIMULATION_SET, subId));
    return t.send(label, true, timeoutMs);
}

int configGetter(const char* name, const char** out, Export::TextOut& buffer,
                 const std::string& (KestConfigFile::*getter)() const, bool logVersion) {
    return Export::guarded([&]() -> int {
        Export::logEntry(name);
        const KestConfigFile* file = app().getKestConfigFile();
        if (!Export::state().configFileLoaded.load() || !file)
            return CFILE_FILE_NOT_YET_LOADED_ERROR;
        const std::string& text = (file->*getter)();
        if (logVersion)
            exportLog().info("Export.getConfigFileVersion():  theConfigFileVersion = {}", text);
        *Export::require(out, "the text pointer") = buffer.store(text);
        return METHOD_SUCCESS;
    });
}
}  // namespace

int startEnsCommunicationSession(BOOL useSimulator, BOOL, BOOL useUsb, int theTimeOut) {
    Export::State& st = Export::state();
    st.numSessionStarts++;
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("startEnsCommunicationSession");
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            Export::debugString().set("");
            st.useEnsSimulator.store(useSimulator != 0);
            bool startedHere = false;
            if (useSimulator && st.numSimulatorStarts.load() == 0) {
                exportLog().info("StartEnsSimulator, autoConnect = {}, writingInterval = {}",
                                 boolText(st.ensSimulatorAutoConnect.load()),
                                 st.ensSimulatorWritingInterval.load());
                Export::launchSimulatorAndWait();
                st.numSimulatorStarts++;
                startedHere = true;
                Export::debugString().append("EnsSimulator Started!!");
            }
            app().setupIpcProducer();
            app().sensing().setUseIPC(true);  // the sample exports read the ring from now on
            int result = app().startSession(useUsb != 0, theTimeOut);
            switch (app().lastSessionStartOutcome()) {
                case ServerModel::SessionStartOutcome::TransportNotOpened: {
                    const std::string why = fmt::format(
                        "StartEnsCommunicationSession() failed, the {} could not be opened "
                        "(0x{})!!",
                        useUsb ? "ENS USB device" : "WiFi server socket",
                        hexX(static_cast<std::uint32_t>(result)));
                    Export::debugString().append(why);
                    exportLog().error("{}", why);
                    return SESSION_NOT_STARTED_ERROR;
                }
                case ServerModel::SessionStartOutcome::TimedOut: {
                    const std::string why = fmt::format(
                        "StartEnsCommunicationSession() failed, the session start did not complete "
                        "within {} ms (0x{})!!",
                        theTimeOut, hexX(static_cast<std::uint32_t>(result)));
                    Export::debugString().append(why);
                    exportLog().error("{}", why);
                    return METHOD_PROCESSING_TIMEOUT_EXPIRED;
                }
                default:
                    break;
            }
            if (!app().getSessionManager().isConfirmedSessionStarted())
                result = UNCONFIRMED_SESSION_STARTED_SUCCESS;
            Export::debugString().append("StartEnsCommunicationSession() Success!!");
            if (st.useEnsSimulator.load() && st.numSessionStarts.load() > 1 && !startedHere) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (!sendSimulationCommand(SIMULATE_RECONNECT, "Sending SIMULATE_RECONNECT", 500)) {
                    exportLog().error(
                        "Sending SIMULATE_RECONNECT transaction timeout expired, returning error = "
                        "METHOD_PROCESSING_TIMEOUT_EXPIRED");
                    return METHOD_PROCESSING_TIMEOUT_EXPIRED;
                }
            }
            return result;
        },
        [](const std::exception_ptr& failure) {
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
            if (Export::state().useEnsSimulator.load())
                sendSimulationCommand(SIMULATE_DISCONNECT, "Sending SIMULATE_DISCONNECT", 500);
            app().stopSession(5000);
            app().closeIpcProducer();
            Export::debugString().set("StopEnsCommunicationSession() Success!!");
            return METHOD_SUCCESS;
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
            Export::State& st = Export::state();
            if (st.testConfigUsed.load()) return CONFIG_FILE_MUTUAL_EXCLUSION_ERROR;
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            if (!configFileName) {
                app().configureDefaultSensing(false);  // its refusal is not passed on
                st.senseConfigured.store(true);
                return METHOD_SUCCESS;
            }
            const std::string name = configFileName;
            exportLog().info(
                "Export.configureExperiment() called, attempting to open file name = {}", name);
            int result = app().readAndApplyKestConfigFile(name);
            if (result == 0) result = app().applyStimDataFromConfigFile();
            if (result == 0) result = app().applySenseDataFromConfigFile(true);
            if (result == 0) {
                st.configFileLoaded.store(true);
                st.senseConfigured.store(true);
            }
            return result;
        },
        [](const std::exception_ptr& failure) {
            Export::debugString().set("Export.configureExperiment() Exception, e = " +
                                      failureMessage(failure) + failureTrace(failure));
            exportLog().error("{}", Export::debugString().get());
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int getConfigFileVersion(const char** configFileVersion) {
    static Export::TextOut buffer;
    return configGetter("getConfigFileVersion", configFileVersion, buffer,
                        &KestConfigFile::getKestConfigurationFileVersion, true);
}

int getExperimentId(const char** experimentId) {
    static Export::TextOut buffer;
    return configGetter("getExperimentId", experimentId, buffer,
                        &KestConfigFile::getConfigurationName, false);
}

int getSubjectId(const char** subjectId) {
    static Export::TextOut buffer;
    return configGetter("getSubjectId", subjectId, buffer, &KestConfigFile::getSubjectId, false);
}

int getFirmwareVersion(int* majorVersion, int* minorVersion, int* buildVersion) {
    return Export::guarded([&]() -> int {
        Export::logEntry("getFirmwareVersion");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        int* out[] = {Export::require(majorVersion, "majorVersion"),
                      Export::require(minorVersion, "minorVersion"),
                      Export::require(buildVersion, "buildVersion")};
        if (app().getSessionManager().isSessionStarted()) {
            auto& cm = app().getCommandManager();
            *out[0] = cm.FirmwareMajorVersion();
            *out[1] = cm.FirmwareMinorVersion();
            *out[2] = cm.FirmwareBuildVersion();
            return METHOD_SUCCESS;
        }
        for (int* p : out) *p = -1;
        return SESSION_NOT_STARTED_ERROR;
    });
}

int getConfigurableConstantValue(const char* paramName, const char** paramValue) {
    static Export::TextOut buffer;
    return Export::guarded([&]() -> int {
        Export::logEntry("getConfigurableConstantValue");
        std::string value;
        const int result = app().getConfigurableConstantValue(Export::textIn(paramName), value);
        if (result == 0) {
            *Export::require(paramValue, "paramValue") = buffer.store(value);
        } else {
            value.clear();
        }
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
            const Export::State& st = Export::state();
            if (portNumber >= st.MIN_SOCKET_PORT_NUM && portNumber <= st.MAX_SOCKET_PORT_NUM) {
                app().getSessionManager().ServerSocketPortNumber(portNumber);
                Export::debugString().set("ConfigureEnsPortNumber() Success!!");
                return METHOD_SUCCESS;
            }
            Export::debugString().set(
                fmt::format("ConfigureEnsPortNumber() failed, invalid port number = {}{}Port "
                            "number should be >= {} and <= {}.",
                            portNumber, ServerApplication::FILE_NEW_LINE_STR,
                            st.MIN_SOCKET_PORT_NUM, st.MAX_SOCKET_PORT_NUM));
            return SESSION_ENS_SIM_INVALID_PORT_NUM;
        },
        [](const std::exception_ptr& failure) {
            Export::debugString().set("ConfigureEnsPortNumber Exception, e = " +
                                      failureMessage(failure) + failureTrace(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}

int configureEnsSimulatorOptions(BOOL autoConnect, int writingInterval) {
    return Export::guarded([&]() -> int {
        Export::logEntry("configureEnsSimulatorOptions");
        if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
        Export::state().ensSimulatorAutoConnect.store(autoConnect != 0);
        Export::state().ensSimulatorWritingInterval.store(writingInterval);
        exportLog().info("configureEnsSimulatorOptions, autoConnect = {}, writingInterval = {}",
                         boolText(autoConnect != 0), writingInterval);
        return METHOD_SUCCESS;
    });
}

int stopEnsSimulator(void) {
    return Export::guarded(
        [&]() -> int {
            Export::logEntry("stopEnsSimulator");
            if (Export::checkThreadError()) return METHOD_SECOND_THREAD_ERROR;
            Export::stopSimulator();
            Export::state().numSimulatorStarts--;
            Export::debugString().set("StopEnsSimulator() Success!!");
            return METHOD_SUCCESS;
        },
        [](const std::exception_ptr& failure) {
            Export::debugString().set("StopEnsSimulator Exception, e = " + failureMessage(failure));
            return METHOD_EXECUTION_EXCEPTION;
        });
}

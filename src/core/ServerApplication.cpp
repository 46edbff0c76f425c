#include "core/ServerApplication.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/FileIdentity.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/ConfigurationService.h"
#include "core/EngineeringService.h"
#include "core/NetworkService.h"
#include "core/SessionService.h"
#include "core/SimpleStimulationService.h"
#include "core/SimulatorProcess.h"
#include "core/SimulatorService.h"
#include "core/StimulationService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "transport/SessionManager.h"

namespace ServerModel {
namespace {
using KestLib::KestLogger;
using KestLib::LogLevel;

KestLib::Logger& log() {
    static KestLib::Logger& l = KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}

std::mutex gInstanceMutex;
std::atomic<ServerApplication*> gInstance{nullptr};

// A construction that failed, and what its inputs looked like then: the
// settings file and the data folder. Until one of them changes, the next call
// reports the same failure at once instead of reading a broken file again at
// every exported call. Guarded by gInstanceMutex; never destroyed.
struct FailedConstruction {
    std::string settingsPath;
    KestLib::FileIdentity settings;
    KestLib::FileIdentity folder;
    std::string failure;
};
FailedConstruction*& lastFailure() {
    static FailedConstruction* failure = nullptr;
    return failure;
}

}  // namespace

std::atomic<bool> ServerApplication::serverAppUsage{false};
std::atomic<bool> ServerApplication::newFirmwareVersion{false};
std::atomic<bool> ServerApplication::fwKeepAliveDefaultVersion{false};

std::string ServerApplication::DATA_FILE_PREFIX() {
    return KestLib::dataFilePrefix();
}

ServerApplication& ServerApplication::getInstance() {
    if (auto* app = gInstance.load(std::memory_order_acquire)) return *app;
    std::lock_guard lock(gInstanceMutex);
    if (auto* app = gInstance.load(std::memory_order_acquire)) return *app;
    const std::string folder = DATA_FILE_PREFIX();
    const std::string settingsPath = folder + INI_FILE_NAME;
    const KestLib::FileIdentity settings = KestLib::fileIdentity(settingsPath);
    const KestLib::FileIdentity folderIdentity = KestLib::fileIdentity(folder);
    if (const FailedConstruction* failed = lastFailure();
        failed != nullptr && failed->settingsPath == settingsPath && failed->settings == settings &&
        failed->folder == folderIdentity) {
        throw KestLib::KestError(failed->failure);
    }
    // Lives until the library is unloaded; a throwing constructor leaves no
    // object behind, so a later call builds it afresh once its inputs changed.
    try {
        auto* app = new ServerApplication();
        gInstance.store(app, std::memory_order_release);
        return *app;
    } catch (const std::exception& e) {
        delete lastFailure();
        lastFailure() = new FailedConstruction{settingsPath, settings, folderIdentity, e.what()};
        throw;
    }
}

NetworkService& applicationNetwork() {
    return ServerApplication::getInstance().network();
}

ServerApplication* ServerApplication::existingInstance() {
    return gInstance.load(std::memory_order_acquire);
}

ServerApplication::ServerApplication() {
    // 1. The start event and error code belong to the session service (below).
    // 2. The start-up log of a hosting program.
    if (serverAppUsage.load()) {
        KestLogger::setupLevel(0);
        KestLogger::enableFileAppender("logfile.txt", false);
        KestLogger::enableConsoleAppender();
    }
    // 3.
    KestLogger::Setup(LogLevel::Info);
    log().info("TOP OF SERVER APP LOG FILE");
    log().info("Constructor called, Kest Lib Software version = {}", KEST_LIB_VERSION);
    // 4.
    dumpKestLibSoftwareVersionData();
    // 5. The data folder is created when its name is first asked for.
    const std::string folder = DATA_FILE_PREFIX();
    // 6.
    iniFile_ = initIniFile();
    KestLogger::Setup(LogLevel::Error);
    defaultKestCallbackHandler_ = std::make_unique<DefaultKestCallbackHandler>(*this);
    log().debug("Setting default KEST Callback Handler as {}",
                "ServerModel.ServerApplication+DefaultKestCallbackHandler");
    defaultViewCallbackHandler_ = std::make_unique<DefaultViewCallbackHandler>(*this);
    log().debug("Setting default View Handler as {}",
                "ServerModel.ServerApplication+DefaultViewCallbackHandler");
    // 7. The sense sample queue, with the sensing it belongs to.
    sensing_ = std::make_unique<SensingService>(*this, *this);
    // 8, 9. Nothing is sent to the ENS during construction.
    commandMgr_ = std::make_unique<CommandManager>(*this);
    CommandManager::setActive(commandMgr_.get());
    sessionMgr_ = std::make_unique<SessionManager>(*this, *commandMgr_);
    commandMgr_->setSessionManager(sessionMgr_.get());
    sensing_->attach(*commandMgr_, sessionMgr_.get());
    simulator_ = std::make_unique<SimulatorService>();
    configuration_ = std::make_unique<ConfigurationService>(*this);
    session_ = std::make_unique<SessionService>(*this, *commandMgr_, *sessionMgr_, *simulator_);
    // 10. The register operations, with the engineering interface.
    engineering_ = std::make_unique<EngineeringService>(*this, *commandMgr_);
    stimulation_ = std::make_unique<StimulationService>(*this, *commandMgr_);
    // 11. The simple-stimulation parameters of slots 0 to 3, the encoder and the
    // slot flags (none enabled, all in the active mask).
    simpleStim_ = std::make_unique<SimpleStimulationService>(
        *commandMgr_, *stimulation_, DEFAULT_NUM_ELECTRODES, DEFAULT_NUM_SLICES);
    // 12. The sample stream for other machines, and the tic-to-host clock.
    network_ = std::make_unique<NetworkService>(
        *sensing_, *iniFile_,
        NetworkService::Collaborators{
            [] { return std::string(KEST_LIB_VERSION); },
            [this] {
                const int major = commandMgr_->FirmwareMajorVersion();
                const int minor = commandMgr_->FirmwareMinorVersion();
                return major < 0 ? std::string() : fmt::format("{}.{}", major, minor);
            },
            [this] { return simulator_->runningCount() > 0; }, [this] { return isLinkUp(); },
            [this] { return getKestConfigFile(); }});
    log().debug("Construction concluded");
}

ServerApplication::~ServerApplication() {
    network_.reset();  // its consumers leave the fan-out before the sessions end
    if (sessionMgr_) sessionMgr_->stopSession();
    simpleStim_.reset();
    stimulation_.reset();
    if (sensing_ && commandMgr_) sensing_->detach(*commandMgr_);
    session_.reset();  // ends the trust manager before the links and the protocol go
    if (CommandManager::active() == commandMgr_.get()) CommandManager::setActive(nullptr);
}

void ServerApplication::dumpKestLibSoftwareVersionData() {
    log().info("dumpKestLibSoftwareVersion() retrieving version from assembly data");
    log().info("assemblyVersion = {}", KEST_LIB_ASSEMBLY_VERSION);
    log().info("assemblyFileVersion = {}", KEST_LIB_VERSION);
    log().info("productVersion = {}", KEST_LIB_PRODUCT_VERSION);
}

std::unique_ptr<KestLib::INIFile3> ServerApplication::initIniFile() {
    const std::string path = DATA_FILE_PREFIX() + INI_FILE_NAME;
    std::unique_ptr<KestLib::INIFile3> ini;
    try {
        ini = std::make_unique<KestLib::INIFile3>(path, KestLib::CaseSensitiviy::CaseSensitive);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        const std::string reason =
            what == "ErrorBadIniLoad"
                ? "ErrorBadIniLoad (a section list, parameter list or value is too long)"
            : what == "ErrorBadIniFile" ? "ErrorBadIniFile (a value reads as several parts)"
                                        : what;
        const std::string text = fmt::format(
            "settings file {} cannot be loaded: {}. Mend, replace or remove the file; the library "
            "tries again when it changes",
            path, reason);
        log().error("{}", text);
        throw KestLib::KestError(text);
    }
    ini->set("KestLibSettings", "IpPort", "49998");
    ini->set("KestLibSettings", "AcceptableFirmwareVersions", "2.131.0, 2.132.0, 2.140.0, 2.141.0");
    ini->set("KestLibNewSection", "SomeBooleanOption", "Off");

    // CopyAppSettings
    long port = 0;
    try {
        port = std::stol(ini->get("KestLibSettings", "IpPort"));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    port = std::clamp(port, 49152L, 65535L);
    log().info("IpPort = {}", port);
    const std::string versions =
        std::string(KestLib::trimBlanks(ini->get("KestLibSettings", "AcceptableFirmwareVersions")));
    std::vector<std::string> parts;
    std::stringstream ss(versions);
    for (std::string part; std::getline(ss, part, ',');) parts.push_back(part);
    log().debug("saFwVersions = {}", fmt::join(parts, ","));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part(KestLib::trimBlanks(parts[i]));
        const auto dot1 = part.find('.');
        const std::string first = part.substr(0, dot1);
        std::string second;
        if (dot1 != std::string::npos)
            second = part.substr(dot1 + 1, part.find('.', dot1 + 1) - dot1 - 1);
        unsigned long minor = 0;
        try {
            minor = std::stoul(second);
        } catch (const std::exception&) {
        }
        log().info("OkFwVer[{}]={}(0x{}.{:X})", i, part, first, minor);
    }
    const bool sampleBool =
        KestLib::equalsIgnoreCase(ini->get("KestLibNewSection", "SomeBooleanOption"), "On");
    log().info("sampleBool (SomeBooleanOption) = {}", KestLib::boolText(sampleBool));
    ini->WriteFile();
    return ini;
}

bool ServerApplication::isFirmwareVersionOk(std::uint16_t major, std::uint16_t minor) {
    if (major > 2 || (major == 2 && minor >= 90)) newFirmwareVersion.store(true);
    if (major > 2 || (major == 2 && minor >= 158)) fwKeepAliveDefaultVersion.store(true);
    return static_cast<int>(major) * 1000 + static_cast<int>(minor) >=
           FW_MINIMUM_MAJOR_VERSION * 1000 + FW_MINIMUM_MINOR_VERSION;
}

std::string ServerApplication::getFirmwareVersionErrMsg(std::uint16_t major, std::uint16_t minor,
                                                        const std::string& usingSoftwareVersion,
                                                        bool proceedPossible) {
    std::string text = fmt::format(
        "Firmware version of FW_{}.{} is not current enough for all behaviors of {}.  \n\n"
        "Expected minimum version = FW_{}.{} (0x{:X}.{:X}).  ",
        major, minor, usingSoftwareVersion, FW_MINIMUM_MAJOR_VERSION, FW_MINIMUM_MINOR_VERSION,
        FW_MINIMUM_MAJOR_VERSION, FW_MINIMUM_MINOR_VERSION);
    text += proceedPossible ? "\n\nProceed at your own risk!!"
                            : "\n\nCannot continue with the Server App here!!";
    return text;
}

int ServerApplication::getConfigurableConstantValue(const std::string& parameterName,
                                                    std::string& aParameterValue) {
    if (iniFile_->DoesParameterExist("KestLibSettings", parameterName)) {
        aParameterValue = iniFile_->get("KestLibSettings", parameterName);
        return METHOD_SUCCESS;
    }
    aParameterValue.clear();
    return INI_FILE_PARAMETER_NOT_FOUND_ERROR;
}

void ServerApplication::handleTopLevelException(const std::exception_ptr& anException) {
    const std::string nl = FILE_NEW_LINE_STR;
    const std::string text = "Top Level Exception Detected:" + nl +
                             KestLib::describeFailure(anException) + nl +
                             "END Top Level Exception Detected:" + nl + nl;
    std::fputs(text.c_str(), stdout);
    const std::string path = DATA_FILE_PREFIX() + EXCEPTION_FILE;
    std::ofstream out(path, std::ios::trunc);
    if (!out) throw KestLib::KestError("cannot write the failure report " + path);
    out << text;
    out.close();
    getViewCallbackHandler().displayMessageBox(
        "Unhandled Exception Occured!!",
        text + "See " + path + " for more information about the exception (e.g. the stack trace)." +
            nl + nl + "Select [OK] to contine with possibly some reduced functionality.",
        true);
}

void ServerApplication::storeFirmwareVersion(std::uint16_t major, std::uint16_t minor) {
    commandMgr_->setFirmwareMajorVersion(major);
    commandMgr_->setFirmwareMinorVersion(minor);
}

// ---- Session lifecycle ----

void ServerApplication::startSession(bool useUsb) {
    session_->setUsbChecked(useUsb);
    session_->startSessionWithoutWaiting();
}

void ServerApplication::setUSBoption(bool usb) {
    getInstance().session_->setUsbChecked(usb);
}

void ServerApplication::startCommunicationSession() {
    getInstance().startSession();
}

void ServerApplication::stopSession(int /*aTimeout*/) {
    session_->stopSession();
}

void ServerApplication::sendPorAndWait(int /*aTimeout*/) {
    session_->sendPorAndWait();
}

// ---- Experiment configuration ----

int ServerApplication::readAndApplyKestConfigFile(const std::string& name) {
    return configuration_->readAndApply(name);
}

std::optional<std::string> ServerApplication::configFileSubjectId() {
    return configuration_->subjectIdOfLoadedFile();
}

std::shared_ptr<const KestLib::KestConfigFile> ServerApplication::getKestConfigFile() const {
    return configuration_->file();
}

int ServerApplication::getKestConfigFileErrorCode() const {
    return configuration_->lastReadCode();
}

void ServerApplication::startEnsSimulator() {
    std::thread([] {
        try {
            SimulatorProcess::startWithoutWaiting(SimulatorProcess::defaultProgramPath());
        } catch (const std::exception& e) {
            KestLib::KestLogger::getLogger("ensSimClient")
                .info("ensSimClient exception, e = {}", e.what());
        }
    }).detach();
}

}  // namespace ServerModel

#include "core/ServerApplication.h"

#include <mutex>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/FileIdentity.h"
#include "base/KestLogger.h"
#include "base/LibraryVersion.h"
#include "core/ConfigFileSnapshot.h"
#include "core/ConfigurationService.h"
#include "core/DefaultCallbackHandlers.h"
#include "core/EngineeringService.h"
#include "core/NetworkService.h"
#include "core/RecordingService.h"
#include "core/SensingService.h"
#include "core/SessionService.h"
#include "core/SettingsService.h"
#include "core/SimpleStimulationService.h"
#include "core/SimulatorService.h"
#include "core/StimEventForwarder.h"
#include "core/StimulationService.h"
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

// Serialises construction and guards the failure record. Callers that find gInstance already set
// never take it.
std::mutex gInstanceMutex;
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// fully built object.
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
// Returns a reference to the pointer itself, so getInstance can read the record and also replace
// it. Null means no construction has failed yet.
FailedConstruction*& lastFailure() {
    static FailedConstruction* failure = nullptr;
    return failure;
}

}  // namespace

ServerApplication& ServerApplication::getInstance() {
    if (auto* app = gInstance.load(std::memory_order_acquire)) return *app;
    std::lock_guard lock(gInstanceMutex);
    if (auto* app = gInstance.load(std::memory_order_acquire)) return *app;
    const std::string folder = KestLib::dataFilePrefix();
    const std::string settingsPath = folder + SettingsService::INI_FILE_NAME;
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

// Does not build the object: the result is null until a getInstance call has succeeded, so callers
// must check it.
ServerApplication* ServerApplication::existingInstance() {
    return gInstance.load(std::memory_order_acquire);
}

ServerApplication::ServerApplication() {
    KestLogger::Setup(LogLevel::Info);
    log().info("TOP OF SERVER APP LOG FILE");
    log().info("Constructor called, Kest Lib Software version = {}", KestLib::KEST_LIB_VERSION);
    log().info("dumpKestLibSoftwareVersion() retrieving version from assembly data");
    log().info("assemblyVersion = {}", KestLib::KEST_LIB_ASSEMBLY_VERSION);
    log().info("assemblyFileVersion = {}", KestLib::KEST_LIB_VERSION);
    log().info("productVersion = {}", KestLib::KEST_LIB_PRODUCT_VERSION);
    // The data folder is created when its name is first asked for.
    (void)KestLib::dataFilePrefix();
    settings_ = std::make_unique<SettingsService>();
    KestLogger::Setup(LogLevel::Error);
    callbacks_ = std::make_unique<HostCallbacks>();
    log().debug("Setting default KEST Callback Handler as {}",
                "ServerModel.ServerApplication+DefaultKestCallbackHandler");
    log().debug("Setting default View Handler as {}",
                "ServerModel.ServerApplication+DefaultViewCallbackHandler");
    config_ = std::make_unique<ConfigFileSnapshot>();
    simulator_ = std::make_unique<SimulatorService>();
    // The command manager and the links; nothing is sent to the ENS meanwhile.
    session_ = std::make_unique<SessionService>(*callbacks_, *settings_, *config_, *simulator_);
    CommandManager& commands = session_->commandManager();
    sensing_ = std::make_unique<SensingService>(*session_, *session_, *config_,
                                                settings_->sharedMemoryGroup());
    sensing_->attach(commands, &session_->sessionManager());
    session_->addObserver(*sensing_);
    stimEvents_ = std::make_unique<StimEventForwarder>(*sensing_);
    stimulation_ = std::make_unique<StimulationService>(
        commands, *session_, callbacks_->getViewCallbackHandler(), stimEvents_.get());
    session_->addObserver(*stimulation_);
    simpleStim_ = std::make_unique<SimpleStimulationService>(commands, *stimulation_);
    configuration_ = std::make_unique<ConfigurationService>(*config_, *stimulation_, *sensing_);
    engineering_ = std::make_unique<EngineeringService>(
        *session_, *sensing_, *stimulation_, *configuration_, callbacks_->getViewCallbackHandler());
    recording_ = std::make_unique<RecordingService>(
        *sensing_, RecordingService::Context{
                       [this] { return config_->file(); },
                       [] { return KestLib::dataFilePath(SettingsService::INI_FILE_NAME); },
                       [this] { return session_->firmwareVersionText(); },
                       [this] { return session_->deviceDescription(); }, KestLib::KEST_LIB_VERSION});
    // The sample stream for other machines, and the tic-to-host clock.
    network_ = std::make_unique<NetworkService>(
        *sensing_, settings_->iniFile(),
        NetworkService::Collaborators{
            [] { return std::string(KestLib::KEST_LIB_VERSION); },
            [this] { return session_->firmwareVersionText(); },
            [this] { return simulator_->runningCount() > 0; },
            [this] { return session_->isLinkUp(); }, [this] { return config_->file(); }});
    log().debug("Construction concluded");
}

ServerApplication::~ServerApplication() {
    network_.reset();  // its consumers leave the fan-out before the sessions end
    recording_.reset();  // its recorder leaves the fan-out first
    // No receive thread may reach a service that goes.
    session_->closeLinks();
    engineering_.reset();
    configuration_.reset();
    simpleStim_.reset();
    session_->removeObserver(*stimulation_);
    stimulation_.reset();
    stimEvents_.reset();
    session_->removeObserver(*sensing_);
    sensing_->detach(session_->commandManager());
    sensing_.reset();
    session_.reset();
}

}  // namespace ServerModel

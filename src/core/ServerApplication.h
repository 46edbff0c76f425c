#pragma once
// ServerApplication: the library's composition root. Created at the first
// exported call, it logs the start-up lines, builds the services in the order
// their dependencies need and hands each what it uses; it lives until the
// library is unloaded. It does nothing else: the work is the services'.
//
// Only this file's own sources and the export layer's instance access
// (api/Application.cpp) include this header; docs/architecture.md shows what
// each service gets and which host interfaces it implements.

#include <memory>

namespace ServerModel {

class ConfigFileSnapshot;
class ConfigurationService;
class RecordingService;
class EngineeringService;
class HostCallbacks;
class NetworkService;
class SensingService;
class SessionService;
class SettingsService;
class SimpleStimulationService;
class SimulatorService;
class StimEventForwarder;
class StimulationService;

class ServerApplication {
  public:
    // The application object, built on the first call. A construction that fails
    // (an unreadable settings file, say) throws KestError; later calls throw the
    // same failure at once until the settings file or the data folder changes,
    // and then try again.
    static ServerApplication& getInstance();
    static ServerApplication& Instance() { return getInstance(); }
    // The object if it exists, without building it.
    static ServerApplication* existingInstance();

    // Builds an application object; getInstance() keeps the one it builds.
    ServerApplication();
    ~ServerApplication();
    ServerApplication(const ServerApplication&) = delete;
    ServerApplication& operator=(const ServerApplication&) = delete;

    SettingsService& settings() { return *settings_; }
    HostCallbacks& callbacks() { return *callbacks_; }
    SimulatorService& simulator() { return *simulator_; }
    SessionService& sessions() { return *session_; }
    SensingService& sensing() { return *sensing_; }
    StimulationService& stimulation() { return *stimulation_; }
    SimpleStimulationService& simpleStimulation() { return *simpleStim_; }
    ConfigurationService& configuration() { return *configuration_; }
    EngineeringService& engineering() { return *engineering_; }
    RecordingService& recordings() { return *recording_; }
    NetworkService& network() { return *network_; }

  private:
    // Declared in construction order: members are destroyed in reverse, so
    // every service goes before what it was given.
    std::unique_ptr<SettingsService> settings_;
    std::unique_ptr<HostCallbacks> callbacks_;
    std::unique_ptr<ConfigFileSnapshot> config_;
    std::unique_ptr<SimulatorService> simulator_;
    std::unique_ptr<SessionService> session_;
    std::unique_ptr<SensingService> sensing_;
    std::unique_ptr<StimEventForwarder> stimEvents_;
    std::unique_ptr<StimulationService> stimulation_;
    std::unique_ptr<SimpleStimulationService> simpleStim_;
    std::unique_ptr<ConfigurationService> configuration_;
    std::unique_ptr<EngineeringService> engineering_;
    std::unique_ptr<RecordingService> recording_;  // a consumer of sensing's fan-out
    std::unique_ptr<NetworkService> network_;  // a consumer of sensing's fan-out
};

}  // namespace ServerModel

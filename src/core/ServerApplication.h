#pragma once
// ServerApplication: the library's one application object. Created at the first
// exported call, it prepares the data folder, loads and rewrites the settings
// file, installs the default callback handlers and creates the managers that do
// the work; it lives until the library is unloaded.
//
// It is the only part of the library that sees every subsystem. Its work is
// done by services, one per concern (SessionService, ConfigurationService,
// SimulatorService, ...); the exported functions call exactly one operation of
// one service or of this object. The members the C API's documents name stay
// here as short delegations. docs/architecture.md has the layers and the rules
// for threads.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/AutoResetEvent.h"
#include "base/INIFile3.h"
#include "base/KestInterface.h"
#include "base/ViewInterface.h"
#include "config/KestConfigFile.h"
#include "core/DefaultCallbackHandlers.h"
#include "core/SensingService.h"
#include "core/SessionService.h"
#include "protocol/ProtocolHost.h"
#include "sense/SenseHost.h"
#include "transport/SessionHost.h"
#include "trust/TrustHost.h"

namespace KestLib {
class Transaction;
}

namespace ServerModel {

class CommandManager;
class ConfigurationService;
class EngineeringService;
class NetworkService;
class RawRegisterProgrammerOperations;
class SessionManager;
class SimpleStimulationOperation;
class SimpleStimulationParameters;
class SimpleStimulationService;
class SimulatorService;
class StimulationService;
class TrustManager;

class ServerApplication : public KestInterface,
                          public ProtocolHost,
                          public SessionHost,
                          public TrustHost,
                          public SenseHost {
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
    ~ServerApplication() override;
    ServerApplication(const ServerApplication&) = delete;
    ServerApplication& operator=(const ServerApplication&) = delete;

    // Shared constants.
    static constexpr int NUM_WAVEFORMS = 4;
    static constexpr int DEFAULT_NUM_CHANNELS = 4;
    static constexpr int MAXIMUM_SENSE_CHANNELS = 256;
    static constexpr int MAXIMUM_NUM_SLICES = 8;
    static constexpr int DEFAULT_SAMPLE_COUNT = 0;
    static constexpr int DEFAULT_NUM_SLICES = 1;
    static constexpr int DEFAULT_ELECTRODES_PER_SLICE = 32;
    static constexpr int DEFAULT_NUM_ELECTRODES = DEFAULT_NUM_SLICES * DEFAULT_ELECTRODES_PER_SLICE;
    static constexpr int NUM_PAIRS = 128;
    static constexpr const char* EXCEPTION_FILE = "ServerAppException.txt";
    static constexpr const char* FILE_NEW_LINE_STR = "\n";
    static constexpr int FW_MINIMUM_MAJOR_VERSION = 2;
    static constexpr int FW_MINIMUM_MINOR_VERSION = 158;
    static constexpr const char* KEST_LIB_VERSION = "1.9.0";
    static constexpr int KEST_LIB_MAJOR_VERSION = 1;
    static constexpr int KEST_LIB_MINOR_VERSION = 9;
    static constexpr int KEST_LIB_BUILD_VERSION = 0;
    static constexpr const char* KEST_LIB_ASSEMBLY_VERSION = "1.9.0.0";
    static constexpr const char* KEST_LIB_PRODUCT_VERSION = "1.9.0";
    static constexpr const char* INI_FILE_NAME = "TestKestLib.ini";
    // [KestLibSettings] key: On asks for the certificate exchange at each link-up.
    static constexpr const char* SECURE_CONNECTION_KEY = "SecureConnection";

    // The data folder with its trailing separator (DATA_FILE_PREFIX).
    static std::string DATA_FILE_PREFIX();

    // Set by a hosting program before first use to get the start-up log file.
    static std::atomic<bool> serverAppUsage;
    // Firmware flags, set by version responses and never cleared.
    static std::atomic<bool> newFirmwareVersion;
    static std::atomic<bool> fwKeepAliveDefaultVersion;

    // Firmware acceptance: major * 1000 + minor >= 2158. Also sets the two flags.
    static bool isFirmwareVersionOk(std::uint16_t aFwMajorVersion, std::uint16_t aFwMinorVersion);
    static std::string getFirmwareVersionErrMsg(std::uint16_t aFwMajorVersion,
                                                std::uint16_t aFwMinorVersion,
                                                const std::string& usingSoftwareVersion,
                                                bool proceedPossible = true);

    // Looks a parameter of [KestLibSettings] up (exact name).
    int getConfigurableConstantValue(const std::string& parameterName,
                                     std::string& aParameterValue);

    // Writes the failure report to the console and to ServerAppException.txt and
    // shows it through displayMessageBox.
    void handleTopLevelException(const std::exception_ptr& anException);

    KestLib::INIFile3& getKestIniFile() { return *iniFile_; }

    // ---- Services ----
    SessionService& sessions() { return *session_; }
    ConfigurationService& configuration() { return *configuration_; }
    SimulatorService& simulator() { return *simulator_; }
    EngineeringService& engineering() { return *engineering_; }
    StimulationService& stimulation() { return *stimulation_; }
    SimpleStimulationService& simpleStimulation() { return *simpleStim_; }
    NetworkService& network() { return *network_; }
    RawRegisterProgrammerOperations& getRrpOperations();
    CommandManager& getCommandManager() { return *commandMgr_; }
    SessionManager& getSessionManager() { return *sessionMgr_; }
    // The trust manager of the last link, or nullptr.
    TrustManager* getTrustManager() { return session_->trustManager(); }

    // ---- Callback registration (docs/callbacks.md) ----
    ViewInterface& getViewCallbackHandler() { return *defaultViewCallbackHandler_; }
    KestCallbackInterface& getKestCallbackHandler() { return *defaultKestCallbackHandler_; }
    ViewInterface* getViewInterfaceCallbackUser() const {
        return viewInterfaceCallbackUser_.load();
    }
    void setViewInterfaceCallbackUser(ViewInterface* v) { viewInterfaceCallbackUser_.store(v); }
    KestCallbackInterface* getKestInterfaceCallbackUser() const {
        return kestInterfaceCallbackUser_.load();
    }
    void setKestInterfaceCallbackUser(KestCallbackInterface* k) {
        kestInterfaceCallbackUser_.store(k);
    }

    // Called by the default application callback handler for each version report.
    void storeFirmwareVersion(std::uint16_t major, std::uint16_t minor);

    // ---- Session lifecycle (SessionService) ----
    int startSession(bool useUsb, int theTimeOut) {
        return session_->startSession(useUsb, theTimeOut);
    }
    void startSession() override { session_->startSessionWithoutWaiting(); }
    void startSession(bool useUsb);
    SessionStartOutcome lastSessionStartOutcome() const { return session_->lastStartOutcome(); }
    static void setUSBoption(bool USBchecked);
    static void startCommunicationSession();
    void stopSession(int aTimeout = 5000) override;
    void sendPorAndWait(int aTimeout = 5000) override;
    // Sends synchronously and waits for the transaction's own answer: its device
    // error code (0: none), METHOD_PROCESSING_TIMEOUT_EXPIRED when it did not come,
    // or SESSION_NOT_STARTED_ERROR when nothing could be sent or the link was lost
    // meanwhile (getCommandManager().noLinkText() says why).
    int sendSynchedTransaction(KestLib::Transaction& theTrans, const std::string& theTransMsg,
                               int theTimeOut) override {
        return session_->sendSynchedTransaction(theTrans, theTransMsg, theTimeOut);
    }
    // sessionStartedComplete and sessionStartedErrorCode.
    KestLib::AutoResetEvent& sessionStartedComplete() { return session_->startedEvent(); }
    int sessionStartedErrorCode() const { return session_->startedErrorCode(); }

    // ---- Sensing (SensingService: sense queue, stream processing, sense
    // configuration, recording, shared-memory producer) ----
    SensingService& sensing() { return *sensing_; }
    SenseDataQueue3& getSenseDataQueue() { return sensing_->getSenseDataQueue(); }
    // SenseHost.
    bool queueTransaction(KestLib::Transaction& transaction, const std::string& label) override;
    std::vector<std::uint8_t> sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                         std::span<const std::uint8_t> payload) override;
    std::shared_ptr<const KestLib::KestConfigFile> configFile() const override {
        return getKestConfigFile();
    }
    int configFileErrorCode() const override { return getKestConfigFileErrorCode(); }
    bool isLinkUp() const override;
    std::string sharedMemoryGroup() const override;

    // ---- Experiment configuration (ConfigurationService) ----
    int readAndApplyKestConfigFile(const std::string& theKestConfigFileName);
    // The configuration file last read (an immutable snapshot), or nullptr.
    std::shared_ptr<const KestLib::KestConfigFile> getKestConfigFile() const;
    int getKestConfigFileErrorCode() const;
    int applyStimDataFromConfigFile();

    // ---- Stimulation (StimulationService) ----
    int performEmergencyStop(int aTimeOut, bool synchronizedSend = true);
    int getValidAmplitudeValues(int arraySize, int* pValidValues);
    int getValidPulseWidthValues(int arraySize, int* pValidValues);
    int getValidPulseFrequencyValues(int arraySize, int* pValidValues);
    int getValidNumPulseValues(int arraySize, int* pValidValues);
    int configureStimChannel(const std::string& theStimFileName);
    int applySenseDataFromConfigFile(bool synchronizedSend = true);
    int configureDefaultSensing(bool reversePolarity);

    // Starts the simulator program from its installed location, on a new thread,
    // without arguments and without waiting.
    static void startEnsSimulator();

    // ---- ProtocolHost, SessionHost and TrustHost: the application's side of the protocol, links
    // and handshake ----
    ViewInterface& view() override { return getViewCallbackHandler(); }
    KestCallbackInterface& kestCallback() override { return getKestCallbackHandler(); }
    bool isNewFirmwareVersion() const override { return newFirmwareVersion.load(); }
    bool isKeepAliveDefaultVersion() const override { return fwKeepAliveDefaultVersion.load(); }
    void setSessionStartedErrorCode(int code) override { session_->setStartedErrorCode(code); }
    void signalSessionStarted() override { session_->signalSessionStarted(); }
    void startHandshake() override { session_->startHandshake(); }
    // The subject ID of the configuration file last read, when that read succeeded.
    std::optional<std::string> configFileSubjectId() override;

    // ---- Simple stimulation (SimpleStimulationService; docs/stimulation.md) ----
    // Slot 0 to 3 (another index throws KestError).
    SimpleStimulationParameters& getSimpleStimulationParameters(int index);
    SimpleStimulationOperation& getSimpleStimulationOperation();
    void setWaveformActiveMask(int index, bool enabled);
    bool isWaveformActiveMask(int index, int delay = 0);
    bool configureOneWaveform(int waveformIndex, bool ignoreValidityCheck = false);
    void clearStimPairSettings(int waveformIndex);
    void dumpCSRegisterValues(const std::string& msg, int waveformIndex, int startIndex,
                              int endIndex);

    // ---- KestInterface operations of the stimulation and sensing subsystems ----
    void setWaveformEnabled(int index, bool enabled) override;
    bool isWaveformEnabled(int index) override;
    void configureAllWaveforms() override;
    void simpleStimOnOff(std::uint32_t aSampleCount,
                         const std::vector<std::uint8_t>& stimNowBits) override;
    void reconfigureWaveform(int waveform) override;
    void simpleStimNow(const std::vector<std::uint8_t>& stimNowBits) override;
    void simpleStimNowAtSampleCount(std::uint32_t sampleCount,
                                    const std::vector<std::uint8_t>& theStimNowBits) override;
    void simpleStimAtSampleCount(std::uint32_t sampleCount, bool newFW) override;
    bool isSomeWaveformEnabled() override;
    void configureSense(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                        std::uint8_t sampleDataRateIndex) override;

    // The shared-memory sample producer (session start and stop) and the end
    // of data recording.
    void setupIpcProducer();
    void closeIpcProducer();
    void stopLoggingData();

  private:
    std::unique_ptr<KestLib::INIFile3> initIniFile();
    void dumpKestLibSoftwareVersionData();

    // Declared in dependency order: members are destroyed in reverse, so the
    // services and the links go before the protocol, and the callbacks last.
    std::unique_ptr<KestLib::INIFile3> iniFile_;
    std::unique_ptr<DefaultKestCallbackHandler> defaultKestCallbackHandler_;
    std::unique_ptr<DefaultViewCallbackHandler> defaultViewCallbackHandler_;
    std::atomic<KestCallbackInterface*> kestInterfaceCallbackUser_{nullptr};
    std::atomic<ViewInterface*> viewInterfaceCallbackUser_{nullptr};
    std::unique_ptr<SensingService> sensing_;  // outlives the command manager that calls it
    std::unique_ptr<CommandManager> commandMgr_;
    std::unique_ptr<SessionManager> sessionMgr_;
    std::unique_ptr<SimulatorService> simulator_;
    std::unique_ptr<ConfigurationService> configuration_;
    std::unique_ptr<SessionService> session_;
    std::unique_ptr<EngineeringService> engineering_;
    std::unique_ptr<StimulationService> stimulation_;
    std::unique_ptr<SimpleStimulationService> simpleStim_;  // uses the stimulation service
    std::unique_ptr<NetworkService> network_;               // a consumer of sensing's fan-out
};

}  // namespace ServerModel

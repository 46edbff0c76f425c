#pragma once
// ServerApplication: the library's one application object. Created at the first
// exported call, it prepares the data folder, loads and rewrites the settings
// file, installs the default callback handlers and creates the managers that do
// the work; it lives until the library is unloaded.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/AutoResetEvent.h"
#include "base/INIFile3.h"
#include "base/KestInterface.h"
#include "base/ViewInterface.h"
#include "config/KestConfigFile.h"
#include "core/DefaultCallbackHandlers.h"
#include "protocol/ProtocolHost.h"
#include "transport/SessionHost.h"

namespace KestLib {
class Transaction;
}

namespace ServerModel {

class CommandManager;
class SessionManager;
class StimulationService;
class TrustManager;

// How the last startSession(useUsb, theTimeOut) ended.
enum class SessionStartOutcome { Started, AlreadyStarted, TransportNotOpened, TimedOut };

class ServerApplication : public KestInterface, public ProtocolHost, public SessionHost {
  public:
    // The application object, built on the first call. A construction that fails
    // (an unreadable settings file, say) throws, and the next call tries again.
    static ServerApplication& getInstance();
    static ServerApplication& Instance() { return getInstance(); }
    // The object if it exists, without building it.
    static ServerApplication* existingInstance();

    // Builds an application object; getInstance() keeps the one it builds.
    ServerApplication();
    ~ServerApplication();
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

    KestLib::INIFile3& getKestIniFile() { return *theKestIniFile; }

    // Callback registration (docs/callbacks.md).
    ViewInterface& getViewCallbackHandler() { return *defaultViewCallbackHandler; }
    KestCallbackInterface& getKestCallbackHandler() { return *defaultKestCallbackHandler; }
    ViewInterface* getViewInterfaceCallbackUser() const { return viewInterfaceCallbackUser.load(); }
    void setViewInterfaceCallbackUser(ViewInterface* v) { viewInterfaceCallbackUser.store(v); }
    KestCallbackInterface* getKestInterfaceCallbackUser() const {
        return kestInterfaceCallbackUser.load();
    }
    void setKestInterfaceCallbackUser(KestCallbackInterface* k) {
        kestInterfaceCallbackUser.store(k);
    }

    // Called by the default application callback handler for each version report.
    void storeFirmwareVersion(std::uint16_t major, std::uint16_t minor);

    CommandManager& getCommandManager() { return *commandMgr; }
    StimulationService& stimulation() { return *stimulationSvc; }
    SessionManager& getSessionManager() { return *sessionMgr; }
    // The trust manager of the last link, or nullptr.
    TrustManager* getTrustManager();

    // Session lifecycle. startSession(useUsb, theTimeOut) starts the transport and
    // waits up to theTimeOut ms (-1: no limit) for the session-start exchange:
    // SESSION_STARTED_OK, SESSION_ALREADY_STARTED_OK, the transport's failure code
    // when the link could not be opened (returned at once), or the value of
    // sessionStartedErrorCode when the wait timed out.
    int startSession(bool useUsb, int theTimeOut);
    void startSession() override;  // on the transport of USBchecked, without waiting
    void startSession(bool useUsb);
    SessionStartOutcome lastSessionStartOutcome() const { return lastStartOutcome.load(); }
    static void setUSBoption(bool USBchecked);
    static void startCommunicationSession();
    // POR with a 5000 ms wait, transport closed, data recording stopped.
    void stopSession(int aTimeout = 5000) override;
    void sendPorAndWait(int aTimeout = 5000) override;
    // Sends synchronously; METHOD_PROCESSING_TIMEOUT_EXPIRED or the firmware's error code (0:
    // none).
    int sendSynchedTransaction(KestLib::Transaction& theTrans, const std::string& theTransMsg,
                               int theTimeOut);

    // Experiment configuration (the file last read stays with the object).
    int readAndApplyKestConfigFile(const std::string& theKestConfigFileName);
    const KestLib::KestConfigFile* getKestConfigFile() const { return theKestConfigFile.get(); }
    int getKestConfigFileErrorCode() const { return theKestConfigFileErrorCode; }
    int applyStimDataFromConfigFile();

    // Stimulation services (StimulationService).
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

    // ProtocolHost and SessionHost: the application's side of the protocol and links.
    ViewInterface& view() override { return getViewCallbackHandler(); }
    KestCallbackInterface& kestCallback() override { return getKestCallbackHandler(); }
    bool isNewFirmwareVersion() const override { return newFirmwareVersion.load(); }
    bool isKeepAliveDefaultVersion() const override { return fwKeepAliveDefaultVersion.load(); }
    void setSessionStartedErrorCode(int code) override { sessionStartedErrorCode.store(code); }
    void signalSessionStarted() override { sessionStartedComplete.set(); }
    void startHandshake() override;

    // KestInterface operations of the stimulation and sensing subsystems.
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

    // Seams of subsystems that are not part of this build yet: each logs that the
    // step is not built and reports success.
    void setupIpcProducer();
    void closeIpcProducer();
    void stopLoggingData();

    // Session-start signalling (see startSession): signalled when the
    // session-start exchange ends; the result a timed-out start reports.
    KestLib::AutoResetEvent sessionStartedComplete;
    std::atomic<int> sessionStartedErrorCode;

  private:
    std::unique_ptr<KestLib::INIFile3> initIniFile();
    void dumpKestLibSoftwareVersionData();

    void notYetBuilt(const char* step) const;

    // Declared in dependency order: members are destroyed in reverse, so the
    // trust manager and the links go before the protocol, and the callbacks last.
    std::unique_ptr<KestLib::INIFile3> theKestIniFile;
    std::unique_ptr<DefaultKestCallbackHandler> defaultKestCallbackHandler;
    std::unique_ptr<DefaultViewCallbackHandler> defaultViewCallbackHandler;
    std::atomic<KestCallbackInterface*> kestInterfaceCallbackUser{nullptr};
    std::atomic<ViewInterface*> viewInterfaceCallbackUser{nullptr};
    std::unique_ptr<KestLib::KestConfigFile> theKestConfigFile;
    int theKestConfigFileErrorCode = 0;
    std::atomic<bool> USBchecked{false};
    std::atomic<SessionStartOutcome> lastStartOutcome{SessionStartOutcome::TimedOut};
    bool enableWaveforms[NUM_WAVEFORMS] = {false, false, false, false};
    std::unique_ptr<CommandManager> commandMgr;
    std::unique_ptr<SessionManager> sessionMgr;
    std::unique_ptr<StimulationService> stimulationSvc;
    std::mutex trustMutex;
    std::unique_ptr<TrustManager> trustMgr;
};

}  // namespace ServerModel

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

#include "core/DefaultCallbackHandlers.h"
#include "core/INIFile3.h"
#include "core/ViewInterface.h"
#include "core/base/AutoResetEvent.h"

namespace ServerModel {

class ServerApplication {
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
    int getConfigurableConstantValue(const std::string& parameterName, std::string& aParameterValue);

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
    void setKestInterfaceCallbackUser(KestCallbackInterface* k) { kestInterfaceCallbackUser.store(k); }

    // Called by the default application callback handler for each version report.
    void storeFirmwareVersion(std::uint16_t major, std::uint16_t minor);

private:
    std::unique_ptr<KestLib::INIFile3> initIniFile();
    void dumpKestLibSoftwareVersionData();

    std::unique_ptr<KestLib::INIFile3> theKestIniFile;
    std::unique_ptr<DefaultKestCallbackHandler> defaultKestCallbackHandler;
    std::unique_ptr<DefaultViewCallbackHandler> defaultViewCallbackHandler;
    std::atomic<KestCallbackInterface*> kestInterfaceCallbackUser{nullptr};
    std::atomic<ViewInterface*> viewInterfaceCallbackUser{nullptr};

public:
    // Session-start signalling (see startSession).
    KestLib::AutoResetEvent sessionStartedComplete;
    std::atomic<int> sessionStartedErrorCode;
};

}  // namespace ServerModel

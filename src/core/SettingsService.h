#pragma once
// SettingsService: the settings file "TestKestLib.ini" of the data folder
// (docs/settings.md): loaded, given its forced keys and written back when the
// library starts, then never changed, so any thread may read it. It answers
// getConfigurableConstantValue, the shared-memory group and, read afresh from
// disk at each session start, the secure-connection switch.

#include <memory>
#include <string>

#include "base/INIFile3.h"

namespace ServerModel {

class SettingsService {
  public:
    static constexpr const char* INI_FILE_NAME = "TestKestLib.ini";
    // [KestLibSettings] key: On asks for the certificate exchange at each link-up.
    static constexpr const char* SECURE_CONNECTION_KEY = "SecureConnection";
    // [KestLibSettings] key: On takes the ENS back when it connects again within
    // a session and resumes the stream that its link loss ended.
    static constexpr const char* RESUME_SENSING_KEY = "ResumeSensingAfterLinkLoss";

    // Loads and rewrites the file; throws KestError (with what to do) when it
    // cannot be loaded.
    SettingsService();
    SettingsService(const SettingsService&) = delete;
    SettingsService& operator=(const SettingsService&) = delete;

    // A parameter of [KestLibSettings] (exact name): 0 with its text, or
    // INI_FILE_PARAMETER_NOT_FOUND_ERROR with "".
    int getConfigurableConstantValue(const std::string& parameterName,
                                     std::string& aParameterValue) const;
    // [KestLibSettings] SharedMemoryGroup, trimmed ("" without it).
    std::string sharedMemoryGroup() const;
    // [KestLibSettings] SecureConnection as the file says now on disk (a lab may
    // have changed it since the library started); logged.
    bool secureConnectionNow() const;
    // [KestLibSettings] ResumeSensingAfterLinkLoss as the file says now on disk; logged.
    bool resumeSensingAfterLinkLossNow() const;

    const KestLib::INIFile3& iniFile() const { return *ini_; }

  private:
    // An On/Off key of [KestLibSettings] as the file says now (On, true, 1 /
    // Off, false, 0; missing or another value: off, the latter with a warning).
    bool switchNow(const char* key, const char* what) const;

    std::unique_ptr<KestLib::INIFile3> ini_;
};

}  // namespace ServerModel

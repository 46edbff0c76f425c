#pragma once
// FirmwareAcceptance: the session's rule for the ENS firmware versions it
// accepts, and the two process-wide flags that versions reports set (never
// cleared while the library is loaded). Any thread.

#include <atomic>
#include <cstdint>
#include <string>

namespace ServerModel {

class FirmwareAcceptance {
  public:
    static constexpr int FW_MINIMUM_MAJOR_VERSION = 2;
    static constexpr int FW_MINIMUM_MINOR_VERSION = 158;

    // Set once a firmware of 2.90 or later has reported.
    static std::atomic<bool> newFirmwareVersion;
    // Set once a firmware of 2.158 or later has reported.
    static std::atomic<bool> fwKeepAliveDefaultVersion;

    // major * 1000 + minor >= 2158. Also sets the two flags.
    static bool isFirmwareVersionOk(std::uint16_t aFwMajorVersion, std::uint16_t aFwMinorVersion);
    static std::string getFirmwareVersionErrMsg(std::uint16_t aFwMajorVersion,
                                                std::uint16_t aFwMinorVersion,
                                                const std::string& usingSoftwareVersion,
                                                bool proceedPossible = true);
};

}  // namespace ServerModel

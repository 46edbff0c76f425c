/*
 * Decides whether a reported firmware version is recent enough and words the message for one that
 * is not. Checking a version also raises the two process-wide flags, so a refused version can
 * still change state that other code reads.
 */
#include "core/FirmwareAcceptance.h"

#include <fmt/format.h>

namespace ServerModel {

std::atomic<bool> FirmwareAcceptance::newFirmwareVersion{false};
std::atomic<bool> FirmwareAcceptance::fwKeepAliveDefaultVersion{false};

// The flags have their own thresholds, apart from the result: 2.90 sets newFirmwareVersion, yet
// gives 2090, below 2158, and returns false. 3.0 gives 3000, sets both and passes.
bool FirmwareAcceptance::isFirmwareVersionOk(std::uint16_t major, std::uint16_t minor) {
    if (major > 2 || (major == 2 && minor >= 90)) newFirmwareVersion.store(true);
    if (major > 2 || (major == 2 && minor >= 158)) fwKeepAliveDefaultVersion.store(true);
    return static_cast<int>(major) * 1000 + static_cast<int>(minor) >=
           FW_MINIMUM_MAJOR_VERSION * 1000 + FW_MINIMUM_MINOR_VERSION;
}

std::string FirmwareAcceptance::getFirmwareVersionErrMsg(std::uint16_t major, std::uint16_t minor,
                                                         const std::string& usingSoftwareVersion,
                                                         bool proceedPossible) {
    // The minimum appears in decimal and hex: FW_2.158 (0x2.9E).
    std::string text = fmt::format(
        "Firmware version of FW_{}.{} is not current enough for all behaviors of {}.  \n\n"
        "Expected minimum version = FW_{}.{} (0x{:X}.{:X}).  ",
        major, minor, usingSoftwareVersion, FW_MINIMUM_MAJOR_VERSION, FW_MINIMUM_MINOR_VERSION,
        FW_MINIMUM_MAJOR_VERSION, FW_MINIMUM_MINOR_VERSION);
    text += proceedPossible ? "\n\nProceed at your own risk!!"
                            : "\n\nCannot continue with the Server App here!!";
    return text;
}

}  // namespace ServerModel

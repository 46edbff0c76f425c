/*
 * Loads the settings file once at construction, puts three entries into it, logs the port,
 * firmware versions and one switch read back from it, and writes the file out. The loaded copy
 * then answers parameter lookups and the shared memory group for the life of the object. The two
 * "Now" switches bypass that copy and read the file again on each call, so they can differ from
 * what a lookup of the same key returns.
 */
#include "core/SettingsService.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "kestlib_codes.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}
}  // namespace

namespace {
// Runs in the constructor's initialiser list, so a KestError thrown here means that no
// SettingsService comes into being. The throw comes before WriteFile, which leaves a file that
// failed to load as it was.
std::unique_ptr<KestLib::INIFile3> loadSettings() {
    const std::string path = KestLib::dataFilePrefix() + SettingsService::INI_FILE_NAME;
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
    // Text that is not a number, or is too big for a long, leaves port at 0, which becomes 49152
    // here; 80 also gives 49152, and 70000 gives 65535. The bounds are those of the dynamic port
    // range.
    port = std::clamp(port, 49152L, 65535L);
    log().info("IpPort = {}", port);
    const std::string versions =
        std::string(KestLib::trimBlanks(ini->get("KestLibSettings", "AcceptableFirmwareVersions")));
    std::vector<std::string> parts;
    std::stringstream ss(versions);
    // Empty text gives no parts, while two commas in a row give an empty one. Blanks after a comma
    // stay in the part until the loop below trims them.
    for (std::string part; std::getline(ss, part, ',');) parts.push_back(part);
    log().debug("saFwVersions = {}", fmt::join(parts, ","));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part(KestLib::trimBlanks(parts[i]));
        const auto dot1 = part.find('.');
        const std::string first = part.substr(0, dot1);
        std::string second;
        if (dot1 != std::string::npos)
            second = part.substr(dot1 + 1, part.find('.', dot1 + 1) - dot1 - 1);
        // For "2.131.0", first is "2" and second is "131", logged as 0x2.83 because the minor
        // number is printed in hex. Without a dot, second is empty, stoul throws and minor stays
        // 0.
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
}  // namespace

SettingsService::SettingsService() : ini_(loadSettings()) {}

// A missing parameter clears the output string, so the caller's earlier text never survives; the
// return code tells it from a parameter that is present but empty.
int SettingsService::getConfigurableConstantValue(const std::string& parameterName,
                                                  std::string& aParameterValue) const {
    if (ini_->DoesParameterExist("KestLibSettings", parameterName)) {
        aParameterValue = ini_->get("KestLibSettings", parameterName);
        return METHOD_SUCCESS;
    }
    aParameterValue.clear();
    return INI_FILE_PARAMETER_NOT_FOUND_ERROR;
}

std::string SettingsService::sharedMemoryGroup() const {
    if (!ini_->DoesParameterExist("KestLibSettings", "SharedMemoryGroup")) return "";
    return std::string(KestLib::trimBlanks(ini_->get("KestLibSettings", "SharedMemoryGroup")));
}

bool SettingsService::secureConnectionNow() const {
    return switchNow(SECURE_CONNECTION_KEY, "the secure connection");
}

bool SettingsService::resumeSensingAfterLinkLossNow() const {
    return switchNow(RESUME_SENSING_KEY, "the resume after a link loss");
}

// Fails closed: a file that cannot be read, a missing key or an unknown word all give false. "on"
// and "1" switch it on; "yes" gives off with a warning. After a read error value is still empty,
// so only the error is logged, not the warning as well.
bool SettingsService::switchNow(const char* key, const char* what) const {
    bool on = false;
    std::string value;
    try {
        // The file as it is now: a lab may have changed it since the library started.
        const KestLib::INIFile3 ini(KestLib::dataFilePrefix() + INI_FILE_NAME,
                                    KestLib::CaseSensitiviy::CaseSensitive);
        if (ini.DoesParameterExist("KestLibSettings", key))
            value = std::string(KestLib::trimBlanks(ini.get("KestLibSettings", key)));
    } catch (const std::exception& e) {
        log().error("{} cannot be read from {}: {}; {} is off", key, INI_FILE_NAME, e.what(), what);
    }
    if (KestLib::equalsIgnoreCase(value, "On") || KestLib::equalsIgnoreCase(value, "true") ||
        value == "1") {
        on = true;
    } else if (!value.empty() && !KestLib::equalsIgnoreCase(value, "Off") &&
               !KestLib::equalsIgnoreCase(value, "false") && value != "0") {
        log().warn("{} = {} is neither On nor Off; {} is off", key, value, what);
    }
    log().info("{} = {}", key, on ? "On" : "Off");
    return on;
}

}  // namespace ServerModel

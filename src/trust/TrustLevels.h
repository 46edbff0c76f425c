#pragma once
// The trust modes of the handshake and the levels it establishes (16-bit
// values, as the device and a hosting program know them).

#include <cstdint>

namespace ServerModel {

enum class TrustModes : std::uint16_t {
    DEVELOPMENT = 0,
    DEBUG = 1,
    CERTIFICATE_BASED = 2,
    WIFI__USB_TRANSITION = 3,
    MANUFACTURING = 4
};
enum class UsageLevel : std::uint16_t { DEMO = 0, HUMAN_USE = 1, DEVELOPMENT = 2 };
enum class ENSTrustLevel : std::uint16_t { NO_TRUST = 0, AUTH_SIGNED = 1, DEVELOPMENT = 2 };
enum class APITrustLevel : std::uint16_t {
    NO_TRUST = 0,
    AUTH_NO_PRIVATE_KEY = 1,
    AUTH_PRIVATE_KEY = 2,
    DEVELOPMENT = 3
};

// The member names ("CERTIFICATE_BASED", "HUMAN_USE", ...); "UNKNOWN" otherwise.
const char* trustModeName(TrustModes mode);
const char* usageLevelName(UsageLevel level);
const char* ensTrustLevelName(ENSTrustLevel level);
const char* apiTrustLevelName(APITrustLevel level);

}  // namespace ServerModel

/*
 * Maps each trust enum value to a fixed string literal, so the returned pointers stay valid for
 * the whole run and need no freeing.
 */
#include "trust/TrustLevels.h"

namespace ServerModel {

const char* trustModeName(TrustModes mode) {
    switch (mode) {
        case TrustModes::DEVELOPMENT:
            return "DEVELOPMENT";
        case TrustModes::DEBUG:
            return "DEBUG";
        case TrustModes::CERTIFICATE_BASED:
            return "CERTIFICATE_BASED";
        case TrustModes::WIFI__USB_TRANSITION:
            return "WIFI__USB_TRANSITION";
        case TrustModes::MANUFACTURING:
            return "MANUFACTURING";
    }
    // Reached when the value matches no enumerator, for example 7 cast to TrustModes. The switch
    // has no default, so compilers can warn when a new mode lacks a case.
    return "UNKNOWN";
}

const char* usageLevelName(UsageLevel level) {
    switch (level) {
        case UsageLevel::DEMO:
            return "DEMO";
        case UsageLevel::HUMAN_USE:
            return "HUMAN_USE";
        case UsageLevel::DEVELOPMENT:
            return "DEVELOPMENT";
    }
    return "UNKNOWN";
}

// The number alone is ambiguous between the level types: 2 is DEVELOPMENT here but
// AUTH_PRIVATE_KEY in APITrustLevel, so each type needs its own function.
const char* ensTrustLevelName(ENSTrustLevel level) {
    switch (level) {
        case ENSTrustLevel::NO_TRUST:
            return "NO_TRUST";
        case ENSTrustLevel::AUTH_SIGNED:
            return "AUTH_SIGNED";
        case ENSTrustLevel::DEVELOPMENT:
            return "DEVELOPMENT";
    }
    return "UNKNOWN";
}

const char* apiTrustLevelName(APITrustLevel level) {
    switch (level) {
        case APITrustLevel::NO_TRUST:
            return "NO_TRUST";
        case APITrustLevel::AUTH_NO_PRIVATE_KEY:
            return "AUTH_NO_PRIVATE_KEY";
        case APITrustLevel::AUTH_PRIVATE_KEY:
            return "AUTH_PRIVATE_KEY";
        case APITrustLevel::DEVELOPMENT:
            return "DEVELOPMENT";
    }
    return "UNKNOWN";
}

}  // namespace ServerModel

/*
 * Looks a result code up by linear scan in two compile-time tables that macros expand from the
 * code lists, so a code added to a list gets its name here without another edit.
 */
#include "core/ResultNames.h"

#include <cstdint>

#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"

namespace ServerModel {
namespace {
struct Name {
    std::uint32_t value;
    std::string_view name;
};

#define KEST_NAME_(name, value) Name{value, #name},
constexpr Name kLibraryNames[] = {KEST_RESULT_CODES(KEST_NAME_)};
constexpr Name kDeviceNames[] = {KEST_DEVICE_ERROR_CODES(KEST_NAME_)};
#undef KEST_NAME_

bool isBound(std::string_view name) {
    return name == "KESTLIB_WARNING_START_CODE" || name == "KESTLIB_WARNING_END_CODE";
}
}  // namespace

std::string_view resultCodeName(int code) {
    // Codes compare as 32-bit patterns, so -1 is looked up as 0xFFFFFFFF.
    const auto value = static_cast<std::uint32_t>(code);
    for (const auto& n : kLibraryNames)
        if (n.value == value && !isBound(n.name)) return n.name;
    for (const auto& n : kDeviceNames)
        if (n.value == value) return n.name;
    return {};
}

}  // namespace ServerModel

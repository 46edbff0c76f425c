/*
 * Expands the macro list of result codes into one constant array while compiling, and finds a
 * code's name by scanning that array from the front. The message texts are kept apart from it.
 */
#include "api/ErrorCodes.h"

#include <fmt/format.h>

namespace KestLib {
namespace {
// Each list item adds one: three items expand to 0 +1 +1 +1 = 3.
#define KEST_COUNT_(name, value) +1
constexpr std::size_t kCodeCount = 0 KEST_RESULT_CODES(KEST_COUNT_);
#undef KEST_COUNT_
static_assert(kCodeCount == 125, "the result code table has 125 entries");

#define KEST_ENTRY_(name, value) ErrorCodes::Entry{#name, value},
constexpr std::array<ErrorCodes::Entry, kCodeCount> kTable{{KEST_RESULT_CODES(KEST_ENTRY_)}};
#undef KEST_ENTRY_
}  // namespace

const std::array<ErrorCodes::Entry, 125>& ErrorCodes::table() {
    return kTable;
}

std::string ErrorCodes::getErrorMessage(int code) {
    if (code == 0) return "The method was exercised fully and successfully.";
    if (code == toInt(UNIMPLEMENTED_METHOD_ERROR))
        return "This method is incomplete and not fully implemented.";
    return fmt::format("Invalid Code Provided = [{}]", code);
}

std::string ErrorCodes::returnValueString(int code) {
    // The cast keeps the bit pattern of negative codes: -1 prints as 0xFFFFFFFF.
    return fmt::format("Return Code: 0x{:X}", static_cast<std::uint32_t>(code));
}

std::string_view ErrorCodes::nameOf(int code) {
    for (const auto& e : kTable)
        if (toInt(e.value) == code) return e.name;
    return {};
}

}  // namespace KestLib

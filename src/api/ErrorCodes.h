#pragma once
// Result codes (ErrorCodes) and API value constants (APICodes). The one list of
// names and values is in kestlib_codes.h (KEST_RESULT_CODES, KEST_API_CODES), so the C
// constants, these classes and the name table cannot drift apart. Inside the
// library the C constants (ints) are used directly, e.g. METHOD_SUCCESS.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestlib_codes.h"

namespace KestLib {

struct ErrorCodes {
#define KEST_ERROR_CODE_MEMBER_(name, value) static constexpr std::uint32_t name = value;
    KEST_RESULT_CODES(KEST_ERROR_CODE_MEMBER_)
#undef KEST_ERROR_CODE_MEMBER_

    // The same 32 bits as a signed int.
    static constexpr int toInt(std::uint32_t code) {
        return static_cast<int>(code);
    }

    // The explanatory text of code 0 and UNIMPLEMENTED_METHOD_ERROR, or
    // "Invalid Code Provided = [{code}]" for any other code.
    static std::string getErrorMessage(int code);
    static constexpr int NUMBER_OF_METHOD_ERRORS = 2;

    // "Return Code: 0x{hex}" (upper case, no leading zeros).
    static std::string returnValueString(int code);

    // One name of the code (the first in the table with that value), or "".
    static std::string_view nameOf(int code);

    struct Entry {
        std::string_view name;
        std::uint32_t value;
    };
    static const std::array<Entry, 125>& table();
};

struct APICodes {
#define KEST_API_CODE_MEMBER_(name, value) static constexpr int name = value;
    KEST_API_CODES(KEST_API_CODE_MEMBER_)
#undef KEST_API_CODE_MEMBER_
};

}  // namespace KestLib

/*
 * Turns bytes and numbers into hexadecimal text and back, and makes text fit for plain ASCII or
 * JSON output. The functions share no state, so they can be called in any order. StringToByteArray
 * first passes its input through RemoveNonHexChars, which is why it can read back what hexDump
 * wrote, dashes included.
 */
#include "base/Text.h"

#include <fmt/format.h>

namespace KestLib {

std::string hexDump(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // For an empty span the size below would wrap around (0 * 3 - 1). Three bytes need 3 * 3 - 1 =
    // 8 characters, as no dash follows the last pair.
    if (bytes.empty()) return out;
    out.resize(bytes.size() * 3 - 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i * 3] = digits[bytes[i] >> 4];
        out[i * 3 + 1] = digits[bytes[i] & 0xF];
        if (i + 1 < bytes.size()) out[i * 3 + 2] = '-';
    }
    return out;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string hexX(std::uint32_t value) {
    return fmt::format("{:X}", value);
}

std::string hexX(std::uint32_t value, int width) {
    return fmt::format("{:0{}X}", value, width);
}

std::string toAsciiSnapshot(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length of a well-formed sequence, or 1 to replace a stray byte.
        std::size_t len = (c >= 0xF0 && c <= 0xF4)  ? 4
                          : (c >= 0xE0)             ? 3
                          : (c >= 0xC2 && c < 0xE0) ? 2
                                                    : 1;
        // The three-byte case above also takes in F5 to FF, which start no UTF-8 sequence.
        if (c >= 0xF5) len = 1;
        bool ok = len > 1 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // C3 A9 gives one '?' and moves on two bytes; C3 41 gives '?' and moves on one, so the 'A'
        // is still copied.
        out.push_back('?');
        i += ok ? len : 1;
    }
    return out;
}

std::string RemoveNonHexChars(std::string_view input) {
    std::string out;
    for (char c : input) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
            out.push_back(c);
    }
    return out;
}

std::vector<std::uint8_t> StringToByteArray(std::string_view hex) {
    const std::string digits = RemoveNonHexChars(hex);
    // Relies on the ASCII order of digits, upper case, lower case, and on the filter having left
    // nothing else.
    auto nibble = [](char c) -> std::uint8_t {
        if (c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        return static_cast<std::uint8_t>(c - 'a' + 10);
    };
    // "3A-F" leaves the digits 3AF, and 3 / 2 = 1 byte: 3A.
    std::vector<std::uint8_t> out(digits.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
    return out;
}

std::string jsonQuoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // c is unsigned, so bytes from 0x80 up are not mistaken for negative values and
                // escaped.
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += ch;  // UTF-8 passes as it is
        }
    }
    out += '"';
    return out;
}

}  // namespace KestLib

#pragma once
// Small text helpers shared by the whole library: byte dumps, hexadecimal
// forms, booleans as the logs print them, and ASCII snapshots of UTF-8 text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KestLib {

// Upper-case two-digit pairs joined by "-": "3A-FF-01". Empty for no bytes.
std::string hexDump(std::span<const std::uint8_t> bytes);

// Upper-case hexadecimal of the value's 32 bits, no leading zeros ("0", "FF000010").
std::string hexX(std::uint32_t value);
// The same, padded with zeros to at least `width` digits ("X4", "X8").
std::string hexX(std::uint32_t value, int width);

// `text` without leading and trailing blanks (space, tab, CR, LF).
std::string_view trimBlanks(std::string_view text);

// "True" or "False".
inline const char* boolText(bool b) {
    return b ? "True" : "False";
}

// Each code point of UTF-8 `text` outside 7-bit ASCII (and each byte of an
// invalid sequence) becomes one '?'.
std::string toAsciiSnapshot(std::string_view text);

// `text` as a JSON string literal, quotes included (UTF-8 passes as it is).
std::string jsonQuoted(std::string_view text);

// Keeps only the characters of "0123456789ABCDEFabcdef", in order.
std::string RemoveNonHexChars(std::string_view input);
// Removes the non-hex characters, then turns each pair of digits into a byte
// (first digit high nibble) from index 0; a last unpaired digit is dropped.
std::vector<std::uint8_t> StringToByteArray(std::string_view hex);

}  // namespace KestLib

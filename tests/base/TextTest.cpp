/*
 * Checks the text helpers on literal inputs: hex output and parsing, replacement of non-ASCII
 * characters, and JSON quoting.
 */
#include <gtest/gtest.h>

#include "base/Text.h"

using namespace KestLib;

// The second argument of hexX is a minimum width filled with zeros: 0x16 at width 4 gives 0016.
TEST(Text, HexDumpAndHexForms) {
    const std::uint8_t bytes[] = {0x3A, 0xFF, 0x01};
    EXPECT_EQ(hexDump(bytes), "3A-FF-01");
    EXPECT_EQ(hexDump({}), "");
    EXPECT_EQ(hexX(0), "0");
    EXPECT_EQ(hexX(0xFF000010u), "FF000010");
    EXPECT_EQ(hexX(0x16, 4), "0016");
    EXPECT_EQ(hexX(0xFEEEEE1Du, 8), "FEEEEE1D");
}

TEST(Text, AsciiSnapshotReplacesEachNonAsciiCharacter) {
    // The literal with \xAB is split because a hex escape would otherwise take the following b as
    // another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain !!", "plain !!"},
        {"a\xC2\xAB"
         "b",
         "a?b"},                                 // U+00AB: one character, one '?'
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "??"},  // three- and four-byte sequences
        {"x\xFFy\x80", "x?y?"},                  // stray bytes
        {"\xC2", "?"},                           // cut sequence
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(toAsciiSnapshot(in), out) << in;
}

// Separators are dropped before pairing, and a last digit without a partner is ignored: "abc"
// gives only 0xAB.
TEST(Text, HexTextToBytes) {
    EXPECT_EQ(RemoveNonHexChars("3a-FF 01zz"), "3aFF01");
    EXPECT_EQ(StringToByteArray("3a-FF 01"), (std::vector<std::uint8_t>{0x3A, 0xFF, 0x01}));
    EXPECT_EQ(StringToByteArray("abc"), (std::vector<std::uint8_t>{0xAB}));
    EXPECT_TRUE(StringToByteArray("").empty());
}

// Control characters are escaped, while the two UTF-8 bytes of a non-ASCII letter pass through
// unchanged.
TEST(Text, JsonQuotedEscapesWhatJsonRequires) {
    EXPECT_EQ(KestLib::jsonQuoted("a\"b\\c\nd\x01 \xC3\xA9"), "\"a\\\"b\\\\c\\nd\\u0001 \xC3\xA9\"");
}

/*
 * Writes small settings files, loads them with INIFile3 and compares the values, the rewritten
 * text and the load errors. Each test has its own temporary folder. The constructor loads the
 * file, so load failures appear as exceptions from it, and set() changes reach the disk through
 * WriteFile().
 */
#include <gtest/gtest.h>

#include "base/INIFile3.h"
#include "kestlib.h"
#include "support/TempDir.h"

using namespace KestLib;

TEST(IniFile3, KeepsOrderValuesAndCaseRules) {
    kesttest::TempDir dir;
    dir.write("s.ini", "[KestLibSettings]\nMode = \"Fast\"\n[Extra]\nA=1\n");
    INIFile3 sensitive(dir.file("s.ini"));
    EXPECT_EQ(sensitive.get("KestLibSettings", "Mode"), "Fast");
    EXPECT_TRUE(sensitive.DoesParameterExist("KestLibSettings", "Mode"));
    EXPECT_FALSE(sensitive.DoesParameterExist("KestLibSettings", "mode"));
    EXPECT_FALSE(sensitive.DoesParameterExist("NoSection", "Mode"));
    EXPECT_THROW(sensitive.get("KestLibSettings", "mode"), IniFileError);

    // Opens the same file again; ignoring case applies to section names as well as keys.
    INIFile3 insensitive(dir.file("s.ini"), CaseSensitiviy::CaseInsensitive);
    EXPECT_EQ(insensitive.get("kestlibsettings", "MODE"), "Fast");
    EXPECT_TRUE(insensitive.DoesSectionExist("EXTRA"));
}

TEST(IniFile3, WriteFileRoundTripsWithoutQuotesAndKeepsUnknownSections) {
    kesttest::TempDir dir;
    dir.write("s.ini", "; settings\n[Extra]\nA=1\n[KestLibSettings]\nMode = \"Fast\"\n");
    INIFile3 ini(dir.file("s.ini"));
    ini.set("KestLibSettings", "IpPort", "49998");
    ASSERT_TRUE(ini.WriteFile());
    EXPECT_EQ(dir.read("s.ini"),
              "; settings\n[Extra]\nA=1\n[KestLibSettings]\nMode=Fast\nIpPort=49998\n");
    // Without a path there is nowhere to write, which is reported by the return value and not by
    // an exception.
    EXPECT_FALSE(INIFile3(std::nullopt).WriteFile());
}

TEST(IniFile3, TooLongSectionListFailsToLoad) {
    kesttest::TempDir dir;
    // The size is rounded down to whole sections of ten characters. 7670 gives 767 sections, which
    // still load; 7680 gives 768, one more, and the load fails.
    auto fileWithSectionListOf = [&](std::size_t chars) {
        // n sections named with 9 characters plus a terminator each.
        std::string text;
        for (std::size_t i = 0; i < chars / 10; ++i)
            text += "[S" + std::to_string(10000000 + i) + "]\nk=v\n";
        dir.write("big.ini", text);
        return dir.file("big.ini");
    };
    EXPECT_NO_THROW(INIFile3 ok(fileWithSectionListOf(7670)));
    try {
        INIFile3 bad(fileWithSectionListOf(7680));
        FAIL() << "loaded";
    } catch (const IniFileError& e) {
        EXPECT_STREQ(e.what(), "ErrorBadIniLoad");
    }
}

TEST(IniFile3, ValueWithSeveralPartsIsABadFile) {
    kesttest::TempDir dir;
    // The length is passed because a plain C string would end at the embedded 0 byte. Ten
    // characters are written out; the eleventh is the literal's own terminator.
    dir.write("nul.ini", std::string("[S]\nk=a\0b\n", 11));
    try {
        INIFile3 bad(dir.file("nul.ini"));
        FAIL() << "loaded";
    } catch (const IniFileError& e) {
        EXPECT_STREQ(e.what(), "ErrorBadIniFile");
    }
}

// Blanks at either end survive a rewrite only in quotes; a plainly quoted value
// is still written back without them.
TEST(IniFile3, WriteFileKeepsWhatQuotesProtect) {
    kesttest::TempDir dir;
    dir.write(
        "s.ini",
        "[S]\nSpaced=\"  spaced  \"\nLeading=\" x\"\nPlain=\"plain\"\nNested=\"\"in quotes\"\"\n"
        "Single=' y '\nEmpty=\n");
    // Just the outer pair of quotes is removed on reading, so Nested keeps its inner pair, and
    // single quotes protect blanks as double ones do.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Spaced", "  spaced  "},    {"Leading", " x"}, {"Plain", "plain"},
        {"Nested", "\"in quotes\""}, {"Single", " y "}, {"Empty", ""}};
    {
        INIFile3 ini(dir.file("s.ini"));
        for (const auto& [key, value] : expected) EXPECT_EQ(ini.get("S", key), value) << key;
        ASSERT_TRUE(ini.WriteFile());
    }
    // Single comes back in double quotes: the kind of quote is not kept, only the value.
    EXPECT_EQ(dir.read("s.ini"),
              "[S]\nSpaced=\"  spaced  \"\nLeading=\" x\"\nPlain=plain\nNested=\"\"in quotes\"\"\n"
              "Single=\" y \"\nEmpty=\n");
    // A fresh load proves that the rewritten text still means the same values.
    INIFile3 again(dir.file("s.ini"));
    for (const auto& [key, value] : expected) EXPECT_EQ(again.get("S", key), value) << key;
}

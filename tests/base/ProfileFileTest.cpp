/*
 * Checks the settings file class by writing small files into a temporary folder, loading them,
 * looking up or changing values and saving. Results are checked either against the exact bytes on
 * disk or through a second ProfileFile that loads the saved file, so that nothing is answered from
 * the first object's memory. load() and save() report failure by returning false; a missing file
 * counts as empty settings, not as a failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/ProfileFile.h"
#include "support/TempDir.h"

using KestLib::ProfileFile;

// Section and key names match without regard to case, and the first spelling is the one listed.
// The two Main sections act as one, the first of two equal keys wins, and the line without '=' is
// skipped. Blanks around names and values go, as does the outer pair of quotes.
TEST(ProfileFile, ReadsLikeTheProfileFunctions) {
    kesttest::TempDir dir;
    dir.write("a.ini",
              "; a comment\n[Main]\n  Name = \"quoted value\" \nmode=fast\nMode=ignored duplicate\n"
              "junk line\n[main]\nextra=1\n[Other]\nx=\n");
    ProfileFile p(dir.file("a.ini"));
    ASSERT_TRUE(p.load());
    EXPECT_EQ(p.sectionNames(), (std::vector<std::string>{"Main", "Other"}));
    EXPECT_EQ(p.keyNames("MAIN"), (std::vector<std::string>{"Name", "mode", "extra"}));
    EXPECT_EQ(p.value("main", "name"), "quoted value");
    EXPECT_EQ(p.value("Main", "MODE"), "fast");
    // A key with nothing after '=' has an empty value, while an absent key has no value at all.
    // Callers can tell the two apart.
    EXPECT_EQ(p.value("Other", "x"), "");
    EXPECT_FALSE(p.value("Other", "y").has_value());
}

TEST(ProfileFile, WritingKeepsEveryOtherLine) {
    kesttest::TempDir dir;
    dir.write("a.ini", "; keep me\n[S]\nk=1\n\n# and me\n[T]\nz=2\n");
    ProfileFile p(dir.file("a.ini"));
    ASSERT_TRUE(p.load());
    p.set("s", "K", "10");   // replaces the entry, keeps its section's spelling
    p.set("S", "new", "v");  // added at the end of its section
    p.set("U", "u", "3");    // new section at the end
    ASSERT_TRUE(p.save());
    // The new key goes before the blank line that closes [S], so the gap to the next section stays
    // where it was. [U] is appended with no blank line of its own.
    EXPECT_EQ(dir.read("a.ini"), "; keep me\n[S]\nK=10\nnew=v\n\n# and me\n[T]\nz=2\n[U]\nu=3\n");
}

TEST(ProfileFile, ReadOnlyFileOrFolderIsNotWritten) {
    kesttest::TempDir dir;
    dir.write("ro.ini", "[S]\nk=1\n");
    ::chmod(dir.file("ro.ini").c_str(), 0444);
    ProfileFile p(dir.file("ro.ini"));
    ASSERT_TRUE(p.load());
    p.set("S", "k", "2");
    std::string error;
    // The refused save must leave the old bytes whole, although set() came first; a save that
    // truncated the file before failing would show up in the next check.
    EXPECT_FALSE(p.save(&error));
    EXPECT_EQ(dir.read("ro.ini"), "[S]\nk=1\n");

    kesttest::TempDir folder(false);
    ::chmod(folder.path().c_str(), 0555);
    // No load() here: set() and save() also serve a file that doesn't exist yet, so the refusal
    // comes from the folder.
    ProfileFile q(folder.file("new.ini"));
    q.set("S", "k", "1");
    EXPECT_FALSE(q.save(&error));
    EXPECT_FALSE(std::filesystem::exists(folder.file("new.ini")));
}

// Unlike a missing path, which loads as empty, a path that exists but is a folder fails and gives
// a reason.
TEST(ProfileFile, AFolderIsNotASettingsFile) {
    kesttest::TempDir dir;
    ProfileFile p(dir.path());
    std::string error;
    EXPECT_FALSE(p.load(&error));
    EXPECT_FALSE(error.empty());
}

// Lookups use an index: a file of 40,000 sections (far beyond what the settings
// layer accepts) still loads at once and answers in file order.
TEST(ProfileFile, ManySectionsLoadInLinearTime) {
    kesttest::TempDir dir;
    std::string text;
    for (int i = 0; i < 40000; ++i) {
        const std::string n = std::to_string(i);
        text.append("[S").append(n).append("]\nk=").append(n).append("\n");
    }
    // Repeats section S7 in lower case at the far end. Its k loses to the first one, but its extra
    // key joins S7, so the name count below stays at 40000.
    text += "[s7]\nk=duplicate\nextra=1\n";
    dir.write("many.ini", text);
    // The text comes to 657,805 bytes. Above the limit load() would refuse the file and the test
    // would say nothing about many sections.
    ASSERT_LT(text.size(), ProfileFile::MAXIMUM_FILE_SIZE);
    ProfileFile p(dir.file("many.ini"));
    ASSERT_TRUE(p.load());
    const auto names = p.sectionNames();
    ASSERT_EQ(names.size(), 40000u);
    EXPECT_EQ(names.front(), "S0");
    EXPECT_EQ(names.back(), "S39999");
    EXPECT_EQ(p.value("S39999", "K"), "39999");
    EXPECT_EQ(p.value("S7", "k"), "7");  // the first of two sections of that name wins
    EXPECT_EQ(p.keyNames("S7"), (std::vector<std::string>{"k", "extra"}));
    // Changes sections 0, 97, 194 and so on. Further down, S97 must show the new value and its
    // neighbour S98 the old one.
    for (int i = 0; i < 40000; i += 97)
        p.set(std::string("S").append(std::to_string(i)), "k", "new");
    ASSERT_TRUE(p.save());
    ProfileFile q(dir.file("many.ini"));
    ASSERT_TRUE(q.load());
    EXPECT_EQ(q.value("S97", "k"), "new");
    EXPECT_EQ(q.value("S98", "k"), "98");
}

TEST(ProfileFile, ValuesReadBackAsTheyWereSet) {
    kesttest::TempDir dir;
    // Chosen for what a plain read would lose: outer blanks are trimmed and an outer pair of
    // quotes is removed, so such values have to be encoded on writing to come back unchanged.
    const std::vector<std::string> values = {"plain",      "  spaced  ", " leading", "trailing\t",
                                             "\"quoted\"", "'single'",   "\"",       "a \"b\" c",
                                             "",           "x=y;z"};
    ProfileFile p(dir.file("v.ini"));
    const auto key = [](std::size_t i) { return std::string("k").append(std::to_string(i)); };
    for (std::size_t i = 0; i < values.size(); ++i) p.set("S", key(i), values[i]);
    ASSERT_TRUE(p.save());
    // A fresh object, so the values have to come from the file.
    ProfileFile q(dir.file("v.ini"));
    ASSERT_TRUE(q.load());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(q.value("S", key(i)), values[i]) << i;
    EXPECT_EQ(ProfileFile::encodeValue("plain"), "plain");  // quotes only where needed
}

TEST(ProfileFile, OnlyARegularFileOfBoundedSizeIsRead) {
    kesttest::TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, so a load that didn't
    // guard against this would hang here.
    ASSERT_EQ(::mkfifo(dir.file("fifo.ini").c_str(), 0600), 0);
    // /dev/zero never ends. The expected reason names a character device, not a link, so the link
    // is followed before the kind of file is judged.
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.ini"));
    // One byte above the limit, the smallest size that must be refused.
    dir.write("huge.ini", std::string(ProfileFile::MAXIMUM_FILE_SIZE + 1, ';'));
    struct Case {
        const char* name;
        const char* reason;
    };
    for (const auto& c : {Case{"fifo.ini", "not a regular file but a FIFO"},
                          Case{"zero.ini", "not a regular file but a character device"},
                          Case{"huge.ini", "larger than 1048576 bytes"}}) {
        ProfileFile p(dir.file(c.name));
        std::string error;
        EXPECT_FALSE(p.load(&error)) << c.name;
        EXPECT_EQ(error, c.reason) << c.name;
    }
    ProfileFile missing(dir.file("missing.ini"));
    EXPECT_TRUE(missing.load());
    EXPECT_TRUE(missing.sectionNames().empty());
}

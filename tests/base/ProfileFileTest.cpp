#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/ProfileFile.h"
#include "support/TempDir.h"

using KestLib::ProfileFile;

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
    EXPECT_FALSE(p.save(&error));
    EXPECT_EQ(dir.read("ro.ini"), "[S]\nk=1\n");

    kesttest::TempDir folder(false);
    ::chmod(folder.path().c_str(), 0555);
    ProfileFile q(folder.file("new.ini"));
    q.set("S", "k", "1");
    EXPECT_FALSE(q.save(&error));
    EXPECT_FALSE(std::filesystem::exists(folder.file("new.ini")));
}

TEST(ProfileFile, AFolderIsNotASettingsFile) {
    kesttest::TempDir dir;
    ProfileFile p(dir.path());
    std::string error;
    EXPECT_FALSE(p.load(&error));
    EXPECT_FALSE(error.empty());
}

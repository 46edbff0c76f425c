#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "base/DataFolder.h"
#include "support/TempDir.h"

namespace {
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}
}  // namespace

// The folder holds recordings of the subject and the logs: other users must
// not read a folder the library creates, while one that exists keeps its mode.
TEST(DataFolder, FoldersItCreatesAreOwnerOnlyAndExistingOnesKeepTheirMode) {
    kesttest::TempDir dir(false);
    ::chmod(dir.path().c_str(), 0755);
    const std::string data = dir.path() + "/lab/data";
    ::setenv("KEST_DATA_DIR", data.c_str(), 1);
    EXPECT_EQ(KestLib::dataFilePrefix(), data + "/");
    EXPECT_EQ(modeOf(dir.path() + "/lab"), 0700u);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(dir.path()), 0755u);

    ::setenv("XDG_DATA_HOME", (dir.path() + "/xdg").c_str(), 1);
    ::unsetenv("KEST_DATA_DIR");
    EXPECT_EQ(KestLib::dataFilePath("x.txt"), dir.path() + "/xdg/KestWiFiServer/x.txt");
    EXPECT_EQ(modeOf(dir.path() + "/xdg/KestWiFiServer"), 0700u);
}

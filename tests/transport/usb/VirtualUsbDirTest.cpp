// The virtual USB folder: where it is, and that an unsafe one is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/Failure.h"
#include "support/TempDir.h"
#include "transport/usb/VirtualUsbDir.h"

using namespace KestLib;

// Both variables are set at first, and each one removed uncovers the next choice: the explicit
// folder, then kest-usb under the runtime folder, then a folder in /tmp that carries the user ID.
TEST(VirtualUsbDir, FollowsTheEnvironmentInOrder) {
    ::setenv("KEST_VIRTUAL_USB_DIR", "/some/where/", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
    // The trailing slash is dropped from the path.
    EXPECT_EQ(virtualUsbDirPath(), "/some/where");
    ::unsetenv("KEST_VIRTUAL_USB_DIR");
    EXPECT_EQ(virtualUsbDirPath(), "/run/user/77/kest-usb");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(virtualUsbDirPath(), "/tmp/kest-usb-" + std::to_string(::getuid()));
}

TEST(VirtualUsbDir, CreatesTheFolderClosedToOthersAndRefusesAnOpenOne) {
    kesttest::TempDir tmp(false);
    const std::string dir = tmp.file("usb/nested");
    ::setenv("KEST_VIRTUAL_USB_DIR", dir.c_str(), 1);
    EXPECT_EQ(virtualUsbDir(), dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(virtualUsbDir(), dir);  // an existing safe folder is fine
    ::chmod(dir.c_str(), 0750);
    EXPECT_THROW(virtualUsbDir(), KestError);
    EXPECT_NE(checkVirtualUsbDir(dir).find("group or others"), std::string::npos);
    ::chmod(dir.c_str(), 0700);
    const std::string link = tmp.file("usb/link");
    std::filesystem::create_directory_symlink(dir, link);
    ::setenv("KEST_VIRTUAL_USB_DIR", link.c_str(), 1);
    // The link's target is back at 0700 and would pass by itself, so it is the link that is
    // refused.
    EXPECT_THROW(virtualUsbDir(), KestError);
}

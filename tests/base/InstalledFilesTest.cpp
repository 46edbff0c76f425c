#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/InstalledFiles.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

// Texts cite a document where the reader finds it: beside the installed library,
// else in the checkout the library was built from, else where it would be installed.
TEST(InstalledFiles, DocumentsAreCitedWhereTheyAre) {
    kesttest::TempDir dir(false);
    const fs::path library = fs::path(dir.path()) / "prefix" / "lib" / "libKestLib.so.1";
    fs::create_directories(library.parent_path());
    std::ofstream(library) << "";
    const fs::path installed = KestLib::installedDocumentFolder(library);
    const fs::path checkout = fs::path(dir.path()) / "checkout" / "docs";
    fs::create_directories(checkout);
    std::ofstream(checkout / "config-file.md") << "";
    // Only the checkout has it: a library of a build tree.
    EXPECT_EQ(KestLib::documentPath("config-file.md", library, checkout),
              (checkout / "config-file.md").string());
    // Neither: the path the installed copy has.
    EXPECT_EQ(KestLib::documentPath("emulator.md", library, checkout),
              (installed / "emulator.md").string());
    EXPECT_EQ(installed.string().rfind((fs::path(dir.path()) / "prefix").string(), 0), 0u)
        << installed;
    // Installed: that copy wins.
    fs::create_directories(installed);
    std::ofstream(installed / "config-file.md") << "";
    EXPECT_EQ(KestLib::documentPath("config-file.md", library, checkout),
              (installed / "config-file.md").string());
}

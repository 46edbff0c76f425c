/*
 * Works out which file this code was loaded from and, from that file's place, the path to cite for
 * a document. The short documentPath passes ownFile() and the build's source folder to the long
 * one, which returns the first candidate that is a regular file, else the installed path
 * unchecked.
 */
#include "base/InstalledFiles.h"

#include <dlfcn.h>
#include <link.h>

#include <system_error>

namespace KestLib {

std::filesystem::path ownFile() {
    Dl_info info{};
    link_map* map = nullptr;
    // The loader leaves l_name empty for the main program, so code linked into an executable falls
    // through to /proc/self/exe.
    if (::dladdr1(reinterpret_cast<void*>(&ownFile), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        return std::filesystem::absolute(map->l_name);
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

std::filesystem::path installedDocumentFolder(const std::filesystem::path& libraryFile) {
    std::error_code ec;
    // Links are resolved first, so ".." counts from the real folder: by default /opt/k/lib/libx.so
    // gives /opt/k/share/doc/KestLib/docs.
    std::filesystem::path real = std::filesystem::weakly_canonical(libraryFile, ec);
    if (ec) real = libraryFile;
    return (real.parent_path() / KEST_DOC_DIR_FROM_LIBRARY / "docs").lexically_normal();
}

std::string documentPath(std::string_view name, const std::filesystem::path& libraryFile,
                         const std::filesystem::path& sourceDocs) {
    std::error_code ec;
    std::filesystem::path installed = std::filesystem::path(KEST_INSTALLED_DOC_DIR) / "docs" / name;
    if (!libraryFile.empty()) {
        // Where the documents of this library's own prefix are (or would be).
        installed = installedDocumentFolder(libraryFile) / name;
        if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
    }
    if (!sourceDocs.empty()) {
        const auto checkout = sourceDocs / name;
        if (std::filesystem::is_regular_file(checkout, ec)) return checkout.string();
    }
    return installed.string();
}

std::string documentPath(std::string_view name) {
    return documentPath(name, ownFile(), KEST_SOURCE_DOC_DIR);
}

}  // namespace KestLib

/*
 * Describes a file by a single stat call; when that fails for whatever reason, the result has
 * `exists` false.
 */
#include "base/FileIdentity.h"

#include <sys/stat.h>

namespace KestLib {

FileIdentity fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const auto ns = [](const timespec& t) {
        // Widened before multiplying: 3 s and 5 ns give 3000000005.
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return {true,
            static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<unsigned>(st.st_mode),
            static_cast<std::int64_t>(st.st_size),
            ns(st.st_mtim),
            ns(st.st_ctim)};
}

}  // namespace KestLib

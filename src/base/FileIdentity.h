#pragma once
// What a file looks like from outside: whether it exists, which file it is, its
// kind, size and change times. Two equal identities mean the file has not been
// edited, replaced, created or removed in between, so a result derived from it
// (a failed load, say) still holds.

#include <cstdint>
#include <string>

namespace KestLib {

struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    unsigned mode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (links followed).
FileIdentity fileIdentity(const std::string& path);

}  // namespace KestLib

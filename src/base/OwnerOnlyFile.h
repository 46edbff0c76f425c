#pragma once
// Files the library creates that may hold a subject's data or identity (log
// files, the emulator's output): new ones are the owner's alone (0600) whatever
// the umask. A file that exists already keeps the mode its owner gave it.

#include <string>

namespace KestLib {

// Creates `path` empty with mode 0600 when nothing is there, its folder too when
// missing. Leaves an existing file (or a symbolic link) as it is. Returns false
// with errno set when the file could not be created; the caller's own open then
// reports why.
bool createOwnerOnlyIfMissing(const std::string& path);

}  // namespace KestLib

#pragma once
// The data folder (DATA_FILE_PREFIX): every file the library names - settings,
// logs, failure report, recordings, trim files - is relative to it.
// $KEST_DATA_DIR when set, else ${XDG_DATA_HOME:-$HOME/.local/share}/KestWiFiServer/.

#include <string>

namespace KestLib {

// The folder with its trailing '/', created (with its parents) when missing;
// folders created here are owner-only (0700), existing ones keep their mode.
std::string dataFilePrefix();

// dataFilePrefix() + name. The name is taken as relative to the data folder.
std::string dataFilePath(const std::string& name);

}  // namespace KestLib

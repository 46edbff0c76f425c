#pragma once
// Where the library's own files are: the file its code was loaded from, and
// the documents a text may point a reader to.
//
// A document is cited by the path a reader can open: the installed copy
// (<docdir>/docs/NAME of the library's own prefix, the folder CMake's install
// and the Debian packages use), else the checkout's docs/NAME for a library
// built in a source tree, else the path the installed copy would have.

#include <filesystem>
#include <string>
#include <string_view>

#ifndef KEST_DOC_DIR_FROM_LIBRARY
#define KEST_DOC_DIR_FROM_LIBRARY "../share/doc/KestLib"
#endif
#ifndef KEST_INSTALLED_DOC_DIR
#define KEST_INSTALLED_DOC_DIR "/usr/local/share/doc/KestLib"
#endif
#ifndef KEST_SOURCE_DOC_DIR
#define KEST_SOURCE_DOC_DIR ""
#endif

namespace KestLib {

// The file this code was loaded from: the shared library, or the executable
// when the code is linked into it; empty when it cannot be told.
std::filesystem::path ownFile();

// The path to cite for the document `name` ("config-file.md").
std::string documentPath(std::string_view name);

// The documents' folder (<docdir>/docs) of the prefix `libraryFile` is
// installed in, whether or not it exists.
std::filesystem::path installedDocumentFolder(const std::filesystem::path& libraryFile);

// The same lookup for a given library file (tests).
std::string documentPath(std::string_view name, const std::filesystem::path& libraryFile,
                         const std::filesystem::path& sourceDocs);

}  // namespace KestLib

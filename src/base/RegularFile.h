#pragma once
// Reading a file the library is given by name (settings, log configuration,
// experiment configuration, ...). Only a regular file of a bounded size is read:
// anything else is refused at once, before a byte is read. A FIFO would block
// the reader for ever, a device such as /dev/zero never ends, and a folder holds
// no text. Symbolic links are followed, so a link to /dev/zero is refused too.

#include <cstddef>
#include <optional>
#include <string>

#include "base/Failure.h"

namespace KestLib {

// Why a file was not read: "not a regular file but a FIFO", "larger than 1048576
// bytes", or the system's reason ("Permission denied").
class FileRefused : public KestError {
  public:
    using KestError::KestError;
};

// The whole file; std::nullopt when it does not exist. Throws FileRefused when
// it is not a regular file, holds more than `maxBytes` bytes, or cannot be read.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// "a FIFO", "a folder", "a character device", ... for a st_mode that is not a
// regular file's.
const char* fileKindName(unsigned mode);

}  // namespace KestLib

#pragma once
// Trim files: the ENS's 196-byte trim table as a binary file in the data folder
// (docs/trim-files.md). Bytes 0-1 hold the table's major version and bytes 2-3
// its minor version (u16, little-endian); only version 1.3 is accepted. The
// other 192 bytes are passed through unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace KestLib {

class TrimFile {
  public:
    static constexpr std::size_t TABLE_SIZE = 196;
    static constexpr std::uint16_t TABLE_MAJOR_VERSION = 1;
    static constexpr std::uint16_t TABLE_MINOR_VERSION = 3;
    using Table = std::array<std::uint8_t, TABLE_SIZE>;

    // Reads and checks the file at `path`: 0 with the table, TRIM_FILE_NOT_FOUND
    // (missing, or not a regular file: a FIFO, a device, a folder, said so in the
    // log), TRIM_FILE_NOT_CORRECT_SIZE or TRIM_FILE_NOT_CORRECT_TABLE_VERSION, each
    // logged on `logger`. A file that exists but cannot be read throws KestError.
    static int load(const std::string& path, Table& table, const std::string& logger);

    // Puts `table` at the start of the file at `path`, creating it, keeping the
    // bytes an existing longer file holds beyond 196 (and its permissions). The
    // new content is written beside the file and renamed over it, so the file is
    // either as before or complete. A symbolic link at `path` is followed only in
    // a folder that neither its group nor others may write. Throws KestError when
    // that fails, or when `path` is not a regular file.
    static void store(const std::string& path, std::span<const std::uint8_t, TABLE_SIZE> table);
};

}  // namespace KestLib

// Trim files: any file content reads to exactly one of the documented results
// (a table only for 196 bytes of version 1.3), and a table read is stored
// over any existing file and read back unchanged, the bytes beyond 196 kept.
//
// Input: byte 0 says whether a file of the rest of the input is already where
// the table is stored; then the file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "FuzzFile.h"
#include "base/KestLogger.h"
#include "engineering/TrimFile.h"
#include "kestlib.h"

namespace {
using KestLib::TrimFile;

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool existing = data[0] & 1;
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    auto& scratch = kestfuzz::scratch();
    const std::string path = scratch.write("trims.bin", file);

    TrimFile::Table table{};
    const int code = TrimFile::load(path, table, "KestLib.TestInterfaceImpl");
    const bool sized = file.size() == TrimFile::TABLE_SIZE;
    const bool versioned = sized && file[0] == 1 && file[1] == 0 && file[2] == 3 && file[3] == 0;
    const int expected = !sized       ? TRIM_FILE_NOT_CORRECT_SIZE
                         : !versioned ? TRIM_FILE_NOT_CORRECT_TABLE_VERSION
                                      : METHOD_SUCCESS;
    if (code != expected) __builtin_trap();
    if (code == METHOD_SUCCESS && std::memcmp(table.data(), file.data(), table.size()) != 0)
        __builtin_trap();

    // Storing: the table goes to the start, an existing longer file keeps its tail.
    std::copy_n(file.begin(), std::min(file.size(), table.size()), table.begin());
    const std::string out = scratch.file("out.bin");
    std::filesystem::remove(out);
    if (existing) scratch.write("out.bin", file);
    TrimFile::store(out, table);
    const std::string stored = contentOf(out);
    std::string want(table.begin(), table.end());
    if (existing && file.size() > TrimFile::TABLE_SIZE)
        want.append(reinterpret_cast<const char*>(file.data()) + TrimFile::TABLE_SIZE,
                    file.size() - TrimFile::TABLE_SIZE);
    if (stored != want) __builtin_trap();
    return 0;
}

#pragma once
// An INI file with the semantics of the Windows profile functions
// (GetPrivateProfileString / WritePrivateProfileString), which the settings code
// was designed around:
//  - "[name]" starts a section, "name=value" is an entry; blanks around names and
//    values are ignored, and one pair of enclosing quotes is removed from a value;
//  - section and entry names match without regard to letter case (ASCII);
//  - with duplicates, the first section or entry of a name wins;
//  - lines starting with ';' or '#' are comments and, like every other line,
//    are kept when the file is written back;
//  - writing an entry replaces the first entry of that name, or adds it at the end
//    of its section, or adds the section at the end of the file.
// A value is written so that it reads back as it was set: one with blanks at
// either end, or enclosed in a pair of quotes itself, is written in quotes.
// Text is UTF-8. Only a regular file of at most MAXIMUM_FILE_SIZE bytes is read
// (see RegularFile.h). Lookups cost no more than the lines of the sections
// asked for, so loading a file is linear in its size. Saving writes the whole
// file to a temporary file beside it and renames it over the old one, so an
// interrupted write never truncates it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace KestLib {

class ProfileFile {
  public:
    // Larger files are refused when loaded; settings files are a few hundred bytes.
    static constexpr std::size_t MAXIMUM_FILE_SIZE = 1024 * 1024;

    explicit ProfileFile(std::string path);

    const std::string& path() const { return path_; }

    // Reads the file. A missing file gives an empty profile and true; one that
    // cannot be read, is not a regular file (a folder, a FIFO, a device) or is
    // larger than MAXIMUM_FILE_SIZE gives false with the reason in `error`, at once.
    bool load(std::string* error = nullptr);
    bool exists() const;

    // Names in file order, each once (first spelling).
    std::vector<std::string> sectionNames() const;
    std::vector<std::string> keyNames(std::string_view section) const;
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

    // Changes the in-memory copy; save() writes it.
    void set(std::string_view section, std::string_view key, std::string_view value);

    // Writes the file atomically. Refuses, leaving the file untouched, when the
    // file or its folder is read-only.
    bool save(std::string* error = nullptr) const;

    // The text written for `value` after "key=": the value itself, or the value
    // in double quotes where reading would otherwise change it.
    static std::string encodeValue(std::string_view value);

  private:
    struct Line {
        std::string text;
        enum class Kind { Other, Section, Entry } kind = Kind::Other;
        std::string name;  // section or entry name, trimmed
    };
    // A section header with the lines up to the next header; the first block
    // holds the lines before the first header and belongs to no section.
    struct Block {
        std::vector<Line> lines;
        // Entry names (lower case) -> index in `lines` of the first entry of that name.
        std::unordered_map<std::string, std::size_t> entries;
        std::size_t endOfEntries = 0;  // one past the last entry line
    };
    static Line parse(const std::string& text);
    void clear();
    void appendLine(Line line);
    const std::vector<std::size_t>* blocksOf(std::string_view section) const;

    std::string path_;
    std::vector<Block> blocks_;
    // Section names (lower case) -> the blocks of that name, in file order.
    std::unordered_map<std::string, std::vector<std::size_t>> sections_;
};

// Case-insensitive (ASCII) comparison of names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace KestLib

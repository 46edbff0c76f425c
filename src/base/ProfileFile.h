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
// Text is UTF-8. Saving writes the whole file to a temporary file beside it and
// renames it over the old one, so an interrupted write never truncates it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KestLib {

class ProfileFile {
  public:
    explicit ProfileFile(std::string path);

    const std::string& path() const { return path_; }

    // Reads the file. A missing file gives an empty profile and true; an
    // unreadable one (or a folder) gives false with the reason in `error`.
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

  private:
    struct Line {
        std::string text;
        enum class Kind { Other, Section, Entry } kind = Kind::Other;
        std::string name;  // section or entry name, trimmed
    };
    // Index range [begin, end) of the lines belonging to each section header.
    std::vector<std::pair<std::size_t, std::size_t>> sectionRanges(std::string_view section) const;
    static Line parse(const std::string& text);

    std::string path_;
    std::vector<Line> lines_;
};

// Case-insensitive (ASCII) comparison of names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace KestLib

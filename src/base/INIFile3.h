#pragma once
// INIFile3: a settings file loaded into memory as sections of named text
// parameters, read and written through the profile functions (ProfileFile).
// The library's own settings file is "TestKestLib.ini" in the data folder
// (docs/settings.md).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Failure.h"
#include "base/ProfileFile.h"

namespace KestLib {

enum class CaseSensitiviy { CaseInsensitive = 0, CaseSensitive = 1 };

// "ErrorBadIniLoad" (a list or value too long to load) or "ErrorBadIniFile" (a
// value that reads as several parts, or a missing entry asked for), or why the
// file could not be read at all (not a regular file, too large, unreadable).
class IniFileError : public KestError {
  public:
    using KestError::KestError;
};

class INIFile3 {
  public:
    explicit INIFile3(std::optional<std::string> filename,
                      CaseSensitiviy caseSensitivity = CaseSensitiviy::CaseSensitive);

    // The value; a missing section or parameter throws "ErrorBadIniFile".
    std::string get(std::string_view section, std::string_view parameter) const;
    // Creates the section if missing and sets the parameter (in memory).
    void set(std::string_view section, std::string_view parameter, std::string_view value);
    bool DoesSectionExist(std::string_view section) const;
    bool DoesParameterExist(std::string_view section, std::string_view parameter) const;
    CaseSensitiviy CaseSensitivity() const { return caseSensitivity_; }
    // Writes every value to the file; false without a file name or on any failure
    // (the file is then left as it was).
    bool WriteFile();

    const std::optional<std::string>& fileName() const { return filename_; }
    int readBufferSize() const { return readBufferSize_; }

    using Parameters = std::vector<std::pair<std::string, std::string>>;
    using Sections = std::vector<std::pair<std::string, Parameters>>;
    const Sections& sections() const { return sections_; }

    static constexpr int _readBufferDefaultSize = 1024;
    static constexpr int _readBufferMaxSize = 8192;

  private:
    bool namesEqual(std::string_view a, std::string_view b) const;
    Parameters* findSection(std::string_view section);
    const Parameters* findSection(std::string_view section) const;
    // The profile query's buffer growth: `needed` characters with a terminator
    // allowance of 2 (lists) or 1 (values).
    void checkQueryFits(std::size_t needed, int allowance);

    std::optional<std::string> filename_;
    CaseSensitiviy caseSensitivity_;
    Sections sections_;
    int readBufferSize_ = _readBufferDefaultSize;
};

}  // namespace KestLib

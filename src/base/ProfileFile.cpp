#include "base/ProfileFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Text.h"

namespace KestLib {
namespace {
std::string unquote(std::string_view v) {
    v = trimBlanks(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::string folderOf(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

bool hasWriteBit(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;  // missing: creating it decides
    return (st.st_mode & 0222) != 0;
}
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

ProfileFile::ProfileFile(std::string path) : path_(std::move(path)) {}

ProfileFile::Line ProfileFile::parse(const std::string& text) {
    Line line{text};
    const std::string_view t = trimBlanks(text);
    if (t.empty() || t.front() == ';' || t.front() == '#') return line;
    if (t.front() == '[') {
        const auto close = t.find(']');
        if (close != std::string_view::npos) {
            line.kind = Line::Kind::Section;
            line.name = std::string(trimBlanks(t.substr(1, close - 1)));
        }
        return line;
    }
    const auto eq = t.find('=');
    if (eq != std::string_view::npos && eq > 0) {
        line.kind = Line::Kind::Entry;
        line.name = std::string(trimBlanks(t.substr(0, eq)));
    }
    return line;
}

bool ProfileFile::exists() const {
    std::error_code ec;
    return std::filesystem::exists(path_, ec);
}

bool ProfileFile::load(std::string* error) {
    lines_.clear();
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return true;
    if (std::filesystem::is_directory(path_, ec)) {
        if (error) *error = "is a folder, not a file";
        return false;
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    std::string text;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines_.push_back(parse(text));
    }
    if (in.bad()) {
        if (error) *error = "read error";
        return false;
    }
    return true;
}

std::vector<std::pair<std::size_t, std::size_t>> ProfileFile::sectionRanges(
    std::string_view section) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].kind != Line::Kind::Section || !equalsIgnoreCase(lines_[i].name, section))
            continue;
        std::size_t end = i + 1;
        while (end < lines_.size() && lines_[end].kind != Line::Kind::Section) ++end;
        out.emplace_back(i + 1, end);
    }
    return out;
}

std::vector<std::string> ProfileFile::sectionNames() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.kind != Line::Kind::Section) continue;
        bool seen = false;
        for (const auto& n : out) seen = seen || equalsIgnoreCase(n, l.name);
        if (!seen) out.push_back(l.name);
    }
    return out;
}

std::vector<std::string> ProfileFile::keyNames(std::string_view section) const {
    std::vector<std::string> out;
    for (auto [b, e] : sectionRanges(section)) {
        for (std::size_t i = b; i < e; ++i) {
            if (lines_[i].kind != Line::Kind::Entry) continue;
            bool seen = false;
            for (const auto& n : out) seen = seen || equalsIgnoreCase(n, lines_[i].name);
            if (!seen) out.push_back(lines_[i].name);
        }
    }
    return out;
}

std::optional<std::string> ProfileFile::value(std::string_view section,
                                              std::string_view key) const {
    for (auto [b, e] : sectionRanges(section)) {
        for (std::size_t i = b; i < e; ++i) {
            if (lines_[i].kind == Line::Kind::Entry && equalsIgnoreCase(lines_[i].name, key)) {
                const auto& t = lines_[i].text;
                return unquote(std::string_view(t).substr(t.find('=') + 1));
            }
        }
    }
    return std::nullopt;
}

void ProfileFile::set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string text = std::string(key) + "=" + std::string(value);
    auto ranges = sectionRanges(section);
    for (auto [b, e] : ranges) {
        for (std::size_t i = b; i < e; ++i) {
            if (lines_[i].kind == Line::Kind::Entry && equalsIgnoreCase(lines_[i].name, key)) {
                lines_[i] = parse(text);
                return;
            }
        }
    }
    if (!ranges.empty()) {
        // After the last entry of the first section of that name (comments and
        // blank lines that follow it stay where they are).
        auto [b, e] = ranges.front();
        std::size_t at = b;
        for (std::size_t i = b; i < e; ++i)
            if (lines_[i].kind == Line::Kind::Entry) at = i + 1;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), parse(text));
        return;
    }
    lines_.push_back(parse("[" + std::string(section) + "]"));
    lines_.push_back(parse(text));
}

bool ProfileFile::save(std::string* error) const {
    const std::string folder = folderOf(path_);
    if (!hasWriteBit(path_)) {
        if (error) *error = "the file is read-only";
        return false;
    }
    if (!hasWriteBit(folder)) {
        if (error) *error = "the folder is read-only";
        return false;
    }
    std::string tmpl = path_ + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (error) *error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    for (const auto& l : lines_) text << l.text << '\n';
    const std::string bytes = text.str();
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    struct stat st {};
    ::fchmod(fd, ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        if (error) *error = std::strerror(errno);
        ::unlink(tmpl.c_str());
    }
    return ok;
}

}  // namespace KestLib

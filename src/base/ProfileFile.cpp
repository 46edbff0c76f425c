/*
 * Holds an INI-style text file in memory, answers lookups, changes entries and writes the result
 * back with untouched lines kept. load() splits the text, parse() classifies a line, and
 * appendLine() files it in blocks_: block 0 takes what precedes the first section header, and each
 * header opens a new block. sections_ and each block's entries index these by lower-cased name, so
 * set() has to keep them in step with the lines. Changes reach the disk only through save().
 */
#include "base/ProfileFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "base/RegularFile.h"
#include "base/Text.h"

namespace KestLib {
namespace {
// Removes outer blanks, then one matching pair of quotes, so blanks inside the quotes survive. The
// size test keeps a lone quote from counting as both ends.
std::string unquote(std::string_view v) {
    v = trimBlanks(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// Folds ASCII letters only, independent of the locale; other bytes, such as those of UTF-8
// characters, stay as they are. Both indexes rely on it.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string folderOf(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

bool hasWriteBit(const std::string& path) {
    // Looks at the mode bits of owner, group and others instead of asking for access, so a
    // read-only mark counts even for root.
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

ProfileFile::ProfileFile(std::string path) : path_(std::move(path)) {
    // Creates block 0, without which appendLine would have no last block to add to.
    clear();
}

// Comment marks count only at the start of a line: "a = b ; c" is an entry with the value "b ; c".
// Text after the closing bracket of a header is ignored, and a line starting with "[" is never an
// entry, even if it contains "=".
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

// Adds the quotes that unquote() will take off again. The value 'x' with its own quotes is stored
// as "'x'" and reads back unchanged; without the outer pair it would come back as x.
std::string ProfileFile::encodeValue(std::string_view value) {
    const bool blankAtAnEnd = trimBlanks(value).size() != value.size();
    const bool looksQuoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                             value.back() == value.front();
    if (!blankAtAnEnd && !looksQuoted) return std::string(value);
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '"';
    quoted += value;
    quoted += '"';
    return quoted;
}

void ProfileFile::clear() {
    blocks_.assign(1, Block{});
    sections_.clear();
}

void ProfileFile::appendLine(Line line) {
    if (line.kind == Line::Kind::Section) {
        sections_[lowerCase(line.name)].push_back(blocks_.size());
        blocks_.emplace_back();
    }
    Block& block = blocks_.back();
    if (line.kind == Line::Kind::Entry) {
        // try_emplace keeps the first of several equal keys, so later duplicates stay in the file
        // but are not found by value().
        block.entries.try_emplace(lowerCase(line.name), block.lines.size());
        block.endOfEntries = block.lines.size() + 1;
    }
    block.lines.push_back(std::move(line));
}

const std::vector<std::size_t>* ProfileFile::blocksOf(std::string_view section) const {
    const auto it = sections_.find(lowerCase(section));
    return it == sections_.end() ? nullptr : &it->second;
}

bool ProfileFile::exists() const {
    std::error_code ec;
    return std::filesystem::exists(path_, ec);
}

bool ProfileFile::load(std::string* error) {
    // Emptied before reading, so a refused file leaves an empty profile and not the earlier
    // contents.
    clear();
    std::optional<std::string> text;
    try {
        text = readRegularFile(path_, MAXIMUM_FILE_SIZE);
    } catch (const FileRefused& e) {
        if (error) *error = e.what();
        return false;
    }
    // No text counts as a successful load of an empty profile.
    if (!text) return true;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        appendLine(parse(std::string(piece)));
    }
    return true;
}

std::vector<std::string> ProfileFile::sectionNames() const {
    std::vector<std::string> out;
    // Starts at 1 because block 0 has no header. A name that heads blocks 1 and 3 is listed once,
    // as spelled in block 1.
    for (std::size_t b = 1; b < blocks_.size(); ++b) {
        const std::string& name = blocks_[b].lines.front().name;
        if (blocksOf(name)->front() == b) out.push_back(name);
    }
    return out;
}

std::vector<std::string> ProfileFile::keyNames(std::string_view section) const {
    std::vector<std::string> out;
    const auto* blocks = blocksOf(section);
    if (!blocks) return out;
    std::unordered_set<std::string> seen;
    for (const std::size_t b : *blocks) {
        for (const auto& line : blocks_[b].lines) {
            if (line.kind == Line::Kind::Entry && seen.insert(lowerCase(line.name)).second)
                out.push_back(line.name);
        }
    }
    return out;
}

std::optional<std::string> ProfileFile::value(std::string_view section,
                                              std::string_view key) const {
    const auto* blocks = blocksOf(section);
    if (!blocks) return std::nullopt;
    const std::string name = lowerCase(key);
    for (const std::size_t b : *blocks) {
        const Block& block = blocks_[b];
        if (const auto it = block.entries.find(name); it != block.entries.end()) {
            const auto& t = block.lines[it->second].text;
            // Cuts at the first "=", so "a=b=c" gives "b=c".
            return unquote(std::string_view(t).substr(t.find('=') + 1));
        }
    }
    return std::nullopt;
}

void ProfileFile::set(std::string_view section, std::string_view key, std::string_view value) {
    std::string text(key);
    text += '=';
    text += encodeValue(value);
    const std::string name = lowerCase(key);
    if (const auto* blocks = blocksOf(section)) {
        for (const std::size_t b : *blocks) {
            Block& block = blocks_[b];
            if (const auto it = block.entries.find(name); it != block.entries.end()) {
                // Replaces the same occurrence that value() reads. The line keeps its index, so
                // the block's entries stay correct.
                block.lines[it->second] = parse(text);
                return;
            }
        }
        // After the last entry of the first section of that name (comments and
        // blank lines that follow it stay where they are). Only lines after the
        // insertion point move, and none of them is an entry.
        Block& block = blocks_[blocks->front()];
        // With the header at 0, an entry at 1 and a comment at 2, the new line goes in at 2 and
        // the comment moves to 3. The minimum of 1 keeps a section without entries from getting a
        // line above its header.
        const std::size_t at = std::max<std::size_t>(block.endOfEntries, 1);
        block.lines.insert(block.lines.begin() + static_cast<std::ptrdiff_t>(at), parse(text));
        block.entries.emplace(name, at);
        block.endOfEntries = at + 1;
        return;
    }
    std::string header = "[";
    header += section;
    header += ']';
    appendLine(parse(header));
    appendLine(parse(text));
}

// Writes a temporary file and renames it over the old one, so a reader finds either the old or the
// new contents, and a failed write leaves the old file in place.
bool ProfileFile::save(std::string* error) const {
    const std::string folder = folderOf(path_);
    // rename() needs write permission on the folder only, so without this test a read-only file
    // would be replaced.
    if (!hasWriteBit(path_)) {
        if (error) *error = "the file is read-only";
        return false;
    }
    if (!hasWriteBit(folder)) {
        if (error) *error = "the folder is read-only";
        return false;
    }
    // Same folder as the target, because rename() cannot move a file across file systems.
    std::string tmpl = path_ + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (error) *error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return false;
    }
    std::string bytes;
    for (const auto& block : blocks_) {
        for (const auto& l : block.lines) {
            bytes += l.text;
            bytes += '\n';
        }
    }
    bool ok = true;
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is repeated.
    while (ok && done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // Forces the data to disk before the rename, so that a crash cannot leave the new name on
    // unwritten contents.
    ok = ok && ::fsync(fd) == 0;
    // mkstemp creates the file for its owner alone, so it gets the old file's mode, or 0644 if
    // there was none.
    struct stat st {};
    ::fchmod(fd, ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    // close() stands on the left so that it also runs after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        if (error) *error = std::strerror(errno);
        ::unlink(tmpl.c_str());
    }
    return ok;
}

}  // namespace KestLib

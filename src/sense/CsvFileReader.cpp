/*
 * Turns a text stream into rows of columns. Each physical line is cut down first, then scanned
 * column by column, and a quoted column that meets the line end pulls in the next line from the
 * same place. Once ended_ is set by the empty-line rule, no more is read, even if the stream holds
 * further lines.
 */
#include "sense/CsvFileReader.h"

namespace ServerModel {

bool CsvFileReader::readLine(std::string& line) {
    if (ended_ || !std::getline(in_, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto comment = line.find("//"); comment != std::string::npos) line.erase(comment);
    return true;
}

bool CsvFileReader::readRow(std::vector<std::string>& columns) {
    columns.clear();
    std::string line;
    while (true) {
        if (!readLine(line)) return false;
        if (!line.empty()) break;
        // Only a line of length zero gets here; one holding just blanks is a row with one column.
        switch (emptyLines_) {
            case EmptyLineBehavior::NoColumns:
                return true;
            case EmptyLineBehavior::EmptyColumn:
                columns.emplace_back();
                return true;
            case EmptyLineBehavior::Ignore:
                continue;
            case EmptyLineBehavior::EndOfFile:
                ended_ = true;
                return false;
        }
    }
    std::size_t pos = 0;
    while (true) {
        std::string column;
        if (pos < line.size() && line[pos] == '"') {
            ++pos;
            bool closed = false;
            while (!closed) {
                // Continuation lines skip the empty-line rule, so an empty one adds just its line
                // feed. If the input ends inside the quotes, the text so far still becomes the
                // column.
                if (pos >= line.size()) {
                    // The column goes on on the next line.
                    if (!readLine(line)) break;
                    column += '\n';
                    pos = 0;
                    continue;
                }
                const char c = line[pos++];
                if (c != '"') {
                    column += c;
                } else if (pos < line.size() && line[pos] == '"') {
                    column += '"';
                    ++pos;
                } else {
                    closed = true;
                }
            }
            // Text after the closing quote joins the column: "a""b"c,d gives a"bc and then d.
            const std::size_t end = std::min(line.find(',', pos), line.size());
            if (pos < end) column.append(line, pos, end - pos);
            pos = end;
        } else {
            const std::size_t end = std::min(line.find(',', pos), line.size());
            column.assign(line, pos, end - pos);
            pos = end;
        }
        columns.push_back(std::move(column));
        if (pos >= line.size()) break;
        ++pos;  // the comma; one at the very end gives a last, empty column
        if (pos == line.size()) {
            columns.emplace_back();
            break;
        }
    }
    return true;
}

}  // namespace ServerModel

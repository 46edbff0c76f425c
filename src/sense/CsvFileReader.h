#pragma once
// CsvFileReader: comma-separated rows with double-quoted columns.
//
//  - Everything from the first "//" of a physical line to its end is removed
//    (also inside quotes); a line that is then empty is handled by the
//    empty-line rule.
//  - An unquoted column runs to the next comma or the line end, blanks
//    included; a comma at the end of a line gives a last, empty column.
//  - A column that starts with '"' runs to the matching closing quote; "" in
//    it stands for one quote; a line end inside the quotes continues the
//    column on the next line with a line feed in the text; characters after
//    the closing quote up to the next comma are appended.
// A trailing carriage return of a line is dropped.

#include <istream>
#include <string>
#include <vector>

namespace ServerModel {

class CsvFileReader {
  public:
    enum class EmptyLineBehavior { NoColumns, EmptyColumn, Ignore, EndOfFile };

    explicit CsvFileReader(std::istream& in,
                           EmptyLineBehavior emptyLines = EmptyLineBehavior::NoColumns)
        : in_(in), emptyLines_(emptyLines) {}

    // The next row; false at the end of the input.
    bool readRow(std::vector<std::string>& columns);

  private:
    bool readLine(std::string& line);

    std::istream& in_;
    EmptyLineBehavior emptyLines_;
    bool ended_ = false;
};

}  // namespace ServerModel

// Feeds arbitrary text to the CSV reader the derived power coefficient file is
// read with, under each empty-line rule: it must end and never read past its input.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "sense/CsvFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using Rule = ServerModel::CsvFileReader::EmptyLineBehavior;
    for (Rule rule : {Rule::NoColumns, Rule::EmptyColumn, Rule::Ignore, Rule::EndOfFile}) {
        std::istringstream in(text);
        ServerModel::CsvFileReader reader(in, rule);
        std::vector<std::string> row;
        std::size_t rows = 0;
        while (reader.readRow(row))
            if (++rows > size + 1) __builtin_trap();  // every row consumes a line
    }
    return 0;
}

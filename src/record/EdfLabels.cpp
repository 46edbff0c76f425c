#include "record/EdfLabels.h"

#include <set>

namespace ServerModel {

namespace {
// Printable ASCII without blanks at either end (EDF pads a label with blanks,
// so a reader would not see them).
std::string printable(const std::string& name) {
    std::string out;
    for (const char c : name) out += (c >= ' ' && c <= '~') ? c : '_';
    const std::size_t begin = out.find_first_not_of(' ');
    if (begin == std::string::npos) return "";
    return out.substr(begin, out.find_last_not_of(' ') - begin + 1);
}
}  // namespace

std::vector<std::string> edfLabels(const std::vector<std::string>& names, std::size_t channels) {
    std::vector<std::string> labels;
    std::set<std::string> taken{STATUS_SIGNAL_LABEL};
    for (std::size_t i = 0; i < channels; ++i) {
        std::string base = i < names.size() ? printable(names[i]) : std::string();
        if (base.empty()) base = std::to_string(i + 1);
        base = printable(base.substr(0, EDF_LABEL_LENGTH));  // no blank left at the cut
        std::string label = base;
        for (int n = 2; taken.count(label) != 0; ++n) {
            const std::string suffix = "~" + std::to_string(n);
            label = base.substr(0, EDF_LABEL_LENGTH - suffix.size()) + suffix;
        }
        taken.insert(label);
        labels.push_back(label);
    }
    labels.emplace_back(STATUS_SIGNAL_LABEL);
    return labels;
}

}  // namespace ServerModel

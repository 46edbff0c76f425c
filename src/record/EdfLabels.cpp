#include "record/EdfLabels.h"

#include <set>

namespace ServerModel {

namespace {
std::string printable(const std::string& name) {
    std::string out;
    for (const char c : name) out += (c > ' ' - 1 && c <= '~') ? c : '_';
    return out;
}
}  // namespace

std::vector<std::string> edfLabels(const std::vector<std::string>& names, std::size_t channels) {
    std::vector<std::string> labels;
    std::set<std::string> taken{STATUS_SIGNAL_LABEL};
    for (std::size_t i = 0; i < channels; ++i) {
        std::string base = i < names.size() && !names[i].empty() ? printable(names[i])
                                                                  : std::to_string(i + 1);
        base = base.substr(0, EDF_LABEL_LENGTH);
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

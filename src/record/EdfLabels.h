#pragma once
// The signal labels of an EDF+ recording: EDF gives a label 16 characters.

#include <string>
#include <vector>

namespace ServerModel {

constexpr std::size_t EDF_LABEL_LENGTH = 16;
constexpr const char* STATUS_SIGNAL_LABEL = "Status";

// One label per channel, then STATUS_SIGNAL_LABEL: the channel's name (its
// number from 1 when it has none), printable ASCII (other bytes become '_'),
// without blanks at either end, cut to 16 characters. A label already given (also "Status") gets
// "~2", "~3",
// ... in its last characters, so every label is distinct.
std::vector<std::string> edfLabels(const std::vector<std::string>& names, std::size_t channels);

}  // namespace ServerModel

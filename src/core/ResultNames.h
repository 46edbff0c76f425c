#pragma once
// The names of result codes for callers that show them (kest_result_name):
// the library's codes of kestlib.h and the device's error codes of the
// protocol (protocol/wire/MessageIds.h), which the ENS reports and the library
// passes on unchanged.

#include <string_view>

namespace ServerModel {

// The code's name: the first name kestlib.h gives the value (the two bounds of
// the warning range name no code), else the device's name of the code; "" for
// a value neither names.
std::string_view resultCodeName(int code);

}  // namespace ServerModel

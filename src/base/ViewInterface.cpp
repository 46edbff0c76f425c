/*
 * Turns command traffic bytes into hex text for the string callbacks, unless an implementation
 * overrides the byte versions.
 */
#include "base/ViewInterface.h"

#include "base/Text.h"

namespace ServerModel {

void ViewInterface::updateCommandResponseBytes(std::span<const std::uint8_t> bytes) {
    updateCommandResponse(KestLib::hexDump(bytes));
}

void ViewInterface::updateCommandDataBytes(std::span<const std::uint8_t> bytes) {
    updateCommandData(KestLib::hexDump(bytes));
}

}  // namespace ServerModel

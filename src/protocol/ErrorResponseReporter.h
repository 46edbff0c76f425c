#pragma once
// ErrorResponseReporter: the error-bit check of one response message. An error
// response (bit 15 of commandId) other than the keep-alive ping's stores its
// code as the last error code and is reported once, in a message box.

#include "base/KestLogger.h"
#include "protocol/wire/MessageView.h"

namespace ServerModel {

class CommandManager;

class ErrorResponseReporter {
  public:
    explicit ErrorResponseReporter(CommandManager& commandManager);
    // True when the message was an error response and has been reported.
    bool processErrorBit(const KestLib::Wire::MessageView& message);
    // The code an error response carries: its first four payload bytes,
    // little-endian (missing bytes count as 0).
    static std::uint32_t errorCodeOf(const KestLib::Wire::MessageView& message);

  private:
    CommandManager& cm_;
    KestLib::Logger& log_;
};

}  // namespace ServerModel

#pragma once
// ResponseDispatcher: what each known response does once it has been matched
// and checked: progress lines to the view, register values, the pended-command
// event, and the versions response (connection count, version lines, the
// host's versions callback, the WiFi polling period and keep-alive).

#include <cstdint>

#include "base/KestLogger.h"
#include "protocol/wire/MessageView.h"

namespace ServerModel {

class CommandManager;

class ResponseDispatcher {
  public:
    explicit ResponseDispatcher(CommandManager& commandManager);
    void dispatch(std::uint16_t tranSequenceNumber, const KestLib::Wire::MessageView& message);

  private:
    void dispatchStim(std::uint16_t tranSequenceNumber, const KestLib::Wire::MessageView& message);
    void dispatchSense(const KestLib::Wire::MessageView& message);
    void processVersions(const KestLib::Wire::MessageView& message);

    CommandManager& cm_;
    KestLib::Logger& log_;
};

}  // namespace ServerModel

#pragma once
// SimpleStimHost: what the simple-stimulation encoder needs from the
// application (implemented by core's SimpleStimulationService).
//
// Contract: called on the encoder caller's thread, never under a lock of the
// encoder.
//  - simpleStimulationParameters: the parameters of slot 0 to 3; they live as
//    long as the host.
//  - isWaveformEnabled, isWaveformActiveMask: the application's slot flags
//    (the active mask only for slots whose parameters have that delay).
//  - sendDirect: frames one command as a transaction of its own with the
//    command manager's header builder and writes it to the link at once, past
//    the transaction queue, without waiting for an answer; `written` receives
//    the bytes. The result is the write's code (0: written).
//  - queueTransaction: hands t to the transaction queue and returns at once.
//  - setSimpleStimUsage: the stimulation model marks the slot busy (or free) in
//    simple stimulation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire/Transaction.h"

namespace ServerModel {

class SimpleStimulationParameters;

class SimpleStimHost {
  public:
    virtual ~SimpleStimHost() = default;
    virtual SimpleStimulationParameters& simpleStimulationParameters(int slot) = 0;
    virtual bool isWaveformEnabled(int slot) = 0;
    virtual bool isWaveformActiveMask(int slot, int delay) = 0;
    virtual int sendDirect(std::uint16_t mainId, std::uint16_t subId,
                           std::span<const std::uint8_t> payload,
                           std::vector<std::uint8_t>& written) = 0;
    virtual void queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                                  const std::string& label) = 0;
    virtual void setSimpleStimUsage(int slot, bool busy) = 0;
};

}  // namespace ServerModel

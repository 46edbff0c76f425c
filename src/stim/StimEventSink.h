#pragma once
// StimEventSink: where the stimulation model reports what it sent to the
// device for a waveform slot (a start, a change, a stop, a refused start) and
// the emergency stop, for consumers of the sample stream (the application
// forwards them to sensing's sample fan-out).
//
// Contract: called after the manager's lock is released, on the thread of
// the operation (an exported stimulation call, or the receive thread for a
// refusal the device reported), in the order the journal writes the same
// events. Must return at once: it never waits, and never calls back into the
// stimulation model.

#include "base/StimulationEvent.h"

namespace KestLib::Types {

class StimEventSink {
  public:
    virtual ~StimEventSink() = default;
    virtual void stimulationEvent(const StimulationEvent& event) = 0;
};

}  // namespace KestLib::Types

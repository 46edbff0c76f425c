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

#include <cstdint>
#include <string>
#include <vector>

namespace KestLib::Types {

// End: the device ended the run by itself (its delayed stop ran, a one-shot or
// a single burst was over, a reset), with no stop asked for.
enum class StimEventKind { Start, Change, Stop, EmergencyStop, RefusedStart, End };

// Units as the stimulation exports take them: µA, µs, mHz, ms.
struct StimEvent {
    StimEventKind kind = StimEventKind::Start;
    int slot = -1;  // waveform slot 0 to 3; -1 for all slots (an emergency stop)
    std::string channelName;
    // The channel's contact pairs: contact numbers from 1, anode i with cathode i.
    std::vector<std::uint16_t> anodes;
    std::vector<std::uint16_t> cathodes;
    int amplitudeUa = 0;
    int pulseWidthUs = 0;
    int frequencyMhz = 0;
    int pulses = 0;
    int burstFrequencyMhz = 0;
    int durationMs = 0;
    int delayMs = 0;
    // The transaction that carried it to the device; -1 for none (an end, a
    // refusal the device reported later: see detail).
    int sequenceNumber = -1;
    std::string detail;
};

class StimEventSink {
  public:
    virtual ~StimEventSink() = default;
    virtual void stimulationEvent(const StimEvent& event) = 0;
};

}  // namespace KestLib::Types

#pragma once
// StimulationEvent: what stimulation sent to the device for one waveform slot
// (or the emergency stop), as a plain value: the stimulation model reports it
// (stim/StimEventSink.h) and the sample fan-out hands it to the consumers of
// the sample stream (sense/SampleBatch.h).

#include <cstdint>
#include <string>
#include <vector>

namespace KestLib {

// End: the device ended the run by itself (its delayed stop ran, a one-shot or
// a single burst was over, a reset), with no stop asked for.
enum class StimulationAction { Start, Change, Stop, EmergencyStop, RefusedStart, End };

// What stimulation sent to the device for one waveform slot (units as the
// stimulation exports take them).
struct StimulationEvent {
    StimulationAction action = StimulationAction::Start;
    int slot = -1;  // waveform slot 0 to 3; -1 for all slots (an emergency stop)
    std::string channelName;
    // The channel's contact pairs: contact numbers from 1, the i-th anode with
    // the i-th cathode.
    std::vector<std::uint16_t> anodes;
    std::vector<std::uint16_t> cathodes;
    int amplitudeUa = 0;
    int pulseWidthUs = 0;
    int frequencyMhz = 0;
    int pulses = 0;
    int burstFrequencyMhz = 0;
    int durationMs = 0;
    int delayMs = 0;
    // The transaction that carried it to the device; -1 for none.
    int sequenceNumber = -1;
    std::string detail;  // free text, e.g. why a start was refused
};

}  // namespace KestLib

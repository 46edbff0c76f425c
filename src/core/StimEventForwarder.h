#pragma once
// StimEventForwarder: hands what stimulation sent to the device to sensing's
// sample fan-out, so consumers of the sample stream see each start, change,
// stop, emergency stop, refused start and end among their batches. Posting only
// queues the event for the consumers: it never waits (StimEventSink).

#include "core/SensingService.h"
#include "stim/StimEventSink.h"

namespace ServerModel {

class StimEventForwarder final : public KestLib::Types::StimEventSink {
  public:
    explicit StimEventForwarder(SensingService& sensing) : sensing_(sensing) {}

    void stimulationEvent(const KestLib::Types::StimEvent& e) override {
        StimulationEvent out;
        out.action = action(e.kind);
        out.slot = e.slot;
        out.channelName = e.channelName;
        out.anodes = e.anodes;
        out.cathodes = e.cathodes;
        out.amplitudeUa = e.amplitudeUa;
        out.pulseWidthUs = e.pulseWidthUs;
        out.frequencyMhz = e.frequencyMhz;
        out.pulses = e.pulses;
        out.burstFrequencyMhz = e.burstFrequencyMhz;
        out.durationMs = e.durationMs;
        out.delayMs = e.delayMs;
        out.sequenceNumber = e.sequenceNumber;
        out.detail = e.detail;
        sensing_.postStimulationEvent(std::move(out));
    }

  private:
    static StimulationAction action(KestLib::Types::StimEventKind kind) {
        using K = KestLib::Types::StimEventKind;
        switch (kind) {
            case K::Start:
                return StimulationAction::Start;
            case K::Change:
                return StimulationAction::Change;
            case K::Stop:
                return StimulationAction::Stop;
            case K::EmergencyStop:
                return StimulationAction::EmergencyStop;
            case K::RefusedStart:
                return StimulationAction::RefusedStart;
            case K::End:
                return StimulationAction::End;
        }
        return StimulationAction::Start;
    }

    SensingService& sensing_;
};

}  // namespace ServerModel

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

    void stimulationEvent(const KestLib::StimulationEvent& e) override {
        sensing_.postStimulationEvent(e);
    }

  private:
    SensingService& sensing_;
};

}  // namespace ServerModel

#pragma once
// StimStatusListener: how the device status reaches the stimulation
// configuration manager. Status processing calls it on the receive thread for
// every changed status block: one setWaveformBusy per waveform slot 0 to 3,
// then setNumWaveformsAvailable(4 - busy). Optional: without one installed the
// flags are only logged.

namespace ServerModel {

class StimStatusListener {
  public:
    virtual ~StimStatusListener() = default;
    virtual void setWaveformBusy(int waveform, bool busy) = 0;
    virtual void setNumWaveformsAvailable(int count) = 0;
};

}  // namespace ServerModel

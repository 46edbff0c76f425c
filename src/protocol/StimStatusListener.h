#pragma once
// StimStatusListener: how the device status reaches the stimulation
// configuration manager. Status processing calls it on the receive thread for
// every changed status block: one setWaveformBusy per waveform slot 0 to 3,
// then setNumWaveformsAvailable(4 - busy); and of each link that comes up or
// goes. Optional: without one installed the flags are only logged.

namespace ServerModel {

class StimStatusListener {
  public:
    virtual ~StimStatusListener() = default;
    virtual void setWaveformBusy(int waveform, bool busy) = 0;
    virtual void setNumWaveformsAvailable(int count) = 0;
    // A link came up (before anything is received on it; the first status block
    // on it is applied even when it equals the last one), or the current one was
    // lost (after what was queued for it was dropped). On the link's thread.
    virtual void linkUp() {}
    virtual void linkLost() {}
};

}  // namespace ServerModel

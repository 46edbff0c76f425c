/*
 * Lets a caller switch and configure waveforms, trigger stimulation, set up sensing and run a
 * session through an abstract type, so that it depends on these signatures and not on the
 * implementing class.
 */
#pragma once
// The application operations a hosting program can call on the application
// object (ServerApplication implements them).

#include <cstdint>
#include <vector>

namespace ServerModel {

class KestInterface {
  public:
    // Virtual, so that deleting an implementation through a KestInterface pointer runs its own
    // destructor.
    virtual ~KestInterface() = default;
    virtual void setWaveformEnabled(int index, bool enabled) = 0;
    virtual bool isWaveformEnabled(int index) = 0;
    virtual void configureAllWaveforms() = 0;
    // Default arguments come from the static type used for the call, so an override should repeat
    // the same ones.
    virtual void simpleStimOnOff(std::uint32_t aSampleCount = 0,
                                 const std::vector<std::uint8_t>& stimNowBits = {}) = 0;
    virtual void reconfigureWaveform(int waveform) = 0;
    virtual void simpleStimNow(const std::vector<std::uint8_t>& stimNowBits) = 0;
    virtual void simpleStimNowAtSampleCount(std::uint32_t sampleCount,
                                            const std::vector<std::uint8_t>& theStimNowBits) = 0;
    virtual void simpleStimAtSampleCount(std::uint32_t sampleCount, bool newFW = false) = 0;
    virtual bool isSomeWaveformEnabled() = 0;
    virtual void configureSense(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                                std::uint8_t sampleDataRateIndex) = 0;
    virtual void startSession() = 0;
    virtual void stopSession(int aTimeout = 5000) = 0;
};

}  // namespace ServerModel

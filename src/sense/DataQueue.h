#pragma once
// DataQueue: the part of the sense sample queue (SenseDataQueue3) that stream
// processing (SenseStreamProcessor) hands samples to.
//
// Contract: setSampleCount and setData run on the link's receive thread, in
// message order, and must not block; getNumChannels and
// getSampleCountIncrement may be called from any thread. setData receives a
// message whose framing the caller has checked against aNumChannels: its
// L + 4 bytes from currentOffset lie within `received`. It returns where the
// message's sample sets were stored as records (count 0 when they went to no
// ring), for the sample fan-out's consumers to read them there. Readers
// waiting for samples are woken at endOfRead, which follows the last message
// of each read of the link.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sense/SampleRing.h"

namespace ServerModel {

class DataQueue {
  public:
    virtual ~DataQueue() = default;
    virtual RecordSpan setData(std::span<const std::uint8_t> received, std::size_t currentOffset,
                               int aNumChannels, bool addDpc) = 0;
    virtual int getNumChannels() const = 0;
    // Milliseconds between sample sets: 4, 2 or 1 for data-rate index 0, 1, 2.
    virtual int getSampleCountIncrement() const = 0;
    virtual void setSampleCount(std::uint32_t sampleCount) = 0;
    // After the last message of a read of the link: wakes the readers waiting
    // for samples (once per read, not per message).
    virtual void endOfRead() {}
};

}  // namespace ServerModel

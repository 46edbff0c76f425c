#pragma once
// SampleChannel: where the sense sample queue stores its records and reads
// them back for the caller (the shared-memory ring of SM_Utility).
//
// Contract:
//  - writeSamples and writeSets run on the link's receive thread. They never
//    block: when no reader keeps up, the oldest records are overwritten. They
//    return where the records went (the sample fan-out's consumers read them
//    there); its count is 0 when no producer is set up (those samples are lost
//    to the ring's readers). The ring's memory stays mapped for the life of the
//    channel, also after its producer closed. The records are visible to
//    readers when they return, but readers sleeping until records arrive
//    are woken only by wakeReaders(), which the receive thread calls once per
//    read of the link (a writer outside a receive loop calls it after its
//    writes).
//  - getSample and getLastSample run on the API thread. They never wait. They
//    throw RingUnavailable when no ring can be read (none was ever produced in
//    this process and none exists under the name).
//  - pending() and getConsumerID() may be called from any thread.

#include <cstdint>
#include <span>
#include <stdexcept>

#include "sense/SampleRing.h"
#include "sense/SenseData.h"

namespace ServerModel {

struct RingUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SampleChannel {
  public:
    virtual ~SampleChannel() = default;
    virtual RecordSpan writeSamples(std::span<const SenseData> records) = 0;
    // The same for sample sets as they came in a stream message: `count` sets
    // of setBytes bytes (at most 516) one after the other, with tics firstTic,
    // firstTic + ticIncrement, ...; every other value of each record is 0.
    virtual RecordSpan writeSets(const std::uint8_t* sets, std::size_t count, std::size_t setBytes,
                                 std::uint32_t firstTic, std::uint32_t ticIncrement) = 0;
    // Wakes the ring's sleeping readers (any process) when one sleeps.
    virtual void wakeReaders() = 0;
    // The next record for this process's reader; false (tic NO_SAMPLE) when none.
    virtual bool getSample(SenseData& out) = 0;
    // Up to `max` records without waiting: the first valueBytes bytes (at most
    // 516) of each record's values packed into `values`, the tics into `tics`.
    // Returns how many.
    virtual std::size_t getSamples(std::size_t max, std::size_t valueBytes, std::uint32_t* tics,
                                   std::uint8_t* values) = 0;
    // The newest record, consuming every pending one; tic 0 when none was read.
    virtual SenseData getLastSample() = 0;
    // Records stored and not yet read by this process's reader.
    virtual std::uint64_t pending() const = 0;
    // The reader's index in the ring (from 1), 0 before the first read.
    virtual int getConsumerID() const = 0;
};

}  // namespace ServerModel

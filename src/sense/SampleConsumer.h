#pragma once
// SampleConsumer: what a consumer of the sample stream implements to be
// registered with the sample fan-out (SampleFanOut.h; a guide is in
// docs/architecture.md, "Writing a sample consumer").
//
// Contract: both operations run on the consumer's own delivery thread, one at
// a time, in the order the fan-out posted batches and events. They may take
// their time: while one runs, what follows waits (the sets in the sample
// ring, which holds the last 10000 sets, about ten seconds at 1000 Hz); a
// consumer that falls further behind, or has more than queueBatches batches
// waiting, loses its oldest ones (counted in its ConsumerStats); nobody else
// waits for it. The batch and the event are valid until the call returns;
// copy what must outlive it. An exception thrown by either is logged and the
// delivery goes on. Neither may unregister another consumer and wait for that;
// unregistering itself is allowed (it then receives nothing after the current
// call).

#include <cstddef>
#include <cstdint>
#include <string>

#include "sense/SampleBatch.h"

namespace ServerModel {

class SampleConsumer {
  public:
    virtual ~SampleConsumer() = default;
    virtual void onBatch(const SampleBatch& batch) = 0;
    virtual void onEvent(const SampleEvent& /*event*/) {}
};

struct ConsumerOptions {
    // Names the delivery thread ("SampleConsumer {name}") and the log lines.
    std::string name = "consumer";
    // Batches that may wait for the consumer; when more wait, the oldest are
    // dropped. A batch is one read of the link (kest-ens-sim sends 50 ms of
    // stream at a time: 50 sets at 1000 Hz), so at such a pace the default
    // lies beyond the sample ring's ten seconds.
    std::size_t queueBatches = 256;
    // Wake the delivery thread at every batch instead of letting it look
    // every millisecond: for a consumer that passes batches on with the least
    // delay (the network stream's publisher). Costs the receive thread a
    // wake-up per batch while the consumer's thread waits.
    bool wakeEachBatch = false;
};

// Counts of one consumer since its registration.
struct ConsumerStats {
    std::uint64_t batches = 0;  // delivered
    std::uint64_t sets = 0;
    std::uint64_t events = 0;
    // Lost because the consumer fell behind: batches none of whose sets it
    // got, and every set it did not get (also those missing from a batch it
    // got).
    std::uint64_t droppedBatches = 0;
    std::uint64_t droppedSets = 0;
    std::uint64_t droppedEvents = 0;
};

}  // namespace ServerModel

#pragma once
// What the sample fan-out (SampleFanOut.h) hands to its consumers: batches of
// decoded sample sets and the events between them. Each consumer's delivery
// thread fills a batch of its own from the sample ring; an event is posted
// once, immutable, and shared by every consumer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/StimulationEvent.h"

namespace ServerModel {

// One stream, from the first set after a start until sensing stops.
struct StreamInfo {
    std::uint64_t ordinal = 0;         // 1, 2, ...: the streams the fan-out has seen
    int channels = 0;                  // values per sample set
    std::uint32_t ticIncrementMs = 1;  // device milliseconds between sets: 4, 2 or 1
    int rateHz = 1000;                 // 250, 500 or 1000
    std::uint32_t firstTic = 0;        // device tic of the stream's first set
};

// The sample sets of one received chunk (one read of the link), in arrival
// order.
//
// Set i has the device tic tics()[i] (32 bits, as the device sent it),
// tics64()[i] (the same widened to 64 bits: it goes on counting across the
// 32-bit wrap) and the sequence number sequence()[i]: the set's index in its
// stream, (tics64 - first tic) / tic increment. Sets the device sent but the
// host never received leave a gap in the sequence numbers; a repeated set
// repeats its number. values() holds size() x channels() values, set after
// set, each set in channel order, as the device sent them (the derived power
// value of the sample records is not among them).
class SampleBatch {
  public:
    const StreamInfo& stream() const { return stream_; }
    int channels() const { return stream_.channels; }
    int rateHz() const { return stream_.rateHz; }
    // Number of sample sets.
    std::size_t size() const { return sets_; }
    std::span<const std::uint32_t> tics() const { return {tics_.data(), sets_}; }
    std::span<const std::uint64_t> tics64() const { return {tics64_.data(), sets_}; }
    std::span<const std::uint64_t> sequence() const { return {sequence_.data(), sets_}; }
    std::span<const std::int16_t> values() const { return {values_.data(), sets_ * width()}; }
    // The channel values of set i.
    std::span<const std::int16_t> set(std::size_t i) const {
        return {values_.data() + i * width(), width()};
    }
    // When the chunk reached the host, ns: the steady clock, read as its
    // first stream message was processed, and the wall clock derived from it
    // (the two are aligned again every second).
    std::int64_t arrivalMonotonicNs() const { return arrivalMonotonicNs_; }
    std::int64_t arrivalRealtimeNs() const { return arrivalRealtimeNs_; }
    // What the loss check counted since the previous batch of the stream: sets
    // missed, less one for each repeated tic (see SampleEvent::LossCounted).
    std::int64_t lostSets() const { return lostSets_; }

  private:
    friend class ConsumerCursor;
    std::size_t width() const { return static_cast<std::size_t>(stream_.channels); }

    StreamInfo stream_;
    std::size_t sets_ = 0;
    std::vector<std::uint32_t> tics_;
    std::vector<std::uint64_t> tics64_;
    std::vector<std::uint64_t> sequence_;
    std::vector<std::int16_t> values_;
    std::int64_t arrivalMonotonicNs_ = 0;
    std::int64_t arrivalRealtimeNs_ = 0;
    std::int64_t lostSets_ = 0;
};

using KestLib::StimulationAction;
using KestLib::StimulationEvent;

enum class SampleEventKind {
    StreamStarted,  // before the stream's first batch (`stream`; `joined` see below)
    StreamStopped,  // after the stream's last batch (`stream`)
    LossCounted,    // the loss check counted lost or repeated sets (`lostSets`, ...), or
                    // a resumed stream the sets of its gap (`linkGap`)
    LinkLost,       // the link to the device went while the session goes on (`text`: why)
    LinkRestored,   // a link came up again after a loss
    Stimulation,    // `stimulation`
    Marker,         // a program's marker (`text`, `code`)
};

struct SampleEvent {
    SampleEventKind kind = SampleEventKind::Marker;
    // When it was posted (steady clock, and wall clock), ns.
    std::int64_t monotonicNs = 0;
    std::int64_t realtimeNs = 0;
    // StreamStarted, StreamStopped, LossCounted: the stream.
    StreamInfo stream;
    // StreamStarted: the consumer was registered while the stream already ran,
    // so this is its first batch's stream, not the stream's beginning.
    bool joined = false;
    // LossCounted: what the loss check added to the dropped-sample count (sets
    // missed; negative for a repeated or backward tic), and to the duplicate
    // count; the tic and sequence number of the message's first set.
    std::int64_t lostSets = 0;
    std::int64_t duplicatedSets = 0;
    std::uint32_t atTic = 0;
    std::uint64_t atSequence = 0;
    // LossCounted: the stream resumed on a new link after its link was lost
    // (the resume after a link loss); lostSets are the sets the device took
    // while no link served, counted apart from the dropped-sample count and
    // not in any batch's lostSets(). The stream goes on: the batches after it
    // continue the sequence numbers across the gap.
    bool linkGap = false;
    // LinkLost: the reason; Marker: its text.
    std::string text;
    // Marker: its code.
    std::int64_t code = 0;
    // Stimulation: what was sent.
    StimulationEvent stimulation;
};

}  // namespace ServerModel

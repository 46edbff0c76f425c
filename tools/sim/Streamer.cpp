/*
 * Turns a running stream into packets on a millisecond clock. start() fixes the time base, and
 * takeDue() builds one packet after another until nextDueMs() lies in the future, so a late call
 * catches up.
 */
#include "Streamer.h"

#include "TransactionBuilder.h"

namespace kestsim {

void Streamer::start(std::uint64_t nowMs, const StreamConfig& config) {
    config_ = config;
    // With zero, nextSet_ would not advance and the loop in takeDue() would not end.
    if (config_.samplesPerPacket == 0) config_.samplesPerPacket = 1;
    running_ = true;
    firstMs_ = nowMs;
    nextSet_ = 0;
    last_.clear();
}

void Streamer::stop() {
    running_ = false;
}

std::optional<std::uint64_t> Streamer::nextDueMs() const {
    if (!running_) return std::nullopt;
    // A packet is due with its last set: starting at 1000 ms with 4 sets 10 ms apart, the first is
    // due at 1030.
    return firstMs_ + (nextSet_ + config_.samplesPerPacket - 1) * config_.incrementMs();
}

std::vector<Bytes> Streamer::takeDue(std::uint64_t nowMs, const SampleSource& source,
                                     FaultInjector& faults) {
    std::vector<Bytes> out;
    const unsigned inc = config_.incrementMs();
    std::vector<std::int16_t> samples(std::size_t{config_.channels} * config_.samplesPerPacket);
    while (running_ && *nextDueMs() <= nowMs) {
        if (const int skip = faults.takeSkipSamples(); skip > 0) {
            nextSet_ += static_cast<std::uint64_t>(skip);
            skipped_ += static_cast<std::uint64_t>(skip);
            // Skipping moves the due time later, so this packet may have to wait for another call.
            if (*nextDueMs() > nowMs) break;
        }
        const std::uint32_t firstTic = nextTic();
        for (unsigned s = 0; s < config_.samplesPerPacket; ++s) {
            const std::uint64_t set = nextSet_ + s;
            const auto tic = static_cast<std::uint32_t>(firstMs_ + set * inc);
            source.fill(set, tic,
                        std::span<std::int16_t>(samples).subspan(std::size_t{s} * config_.channels,
                                                                 config_.channels));
        }
        nextSet_ += config_.samplesPerPacket;
        sets_ += config_.samplesPerPacket;
        ++messages_;
        out.push_back(buildStreamMessage(firstTic, samples));
        // The repeat has identical bytes and is not counted in messages_ or sets_.
        if (faults.takeRepeat()) out.push_back(out.back());
    }
    return out;
}

}  // namespace kestsim

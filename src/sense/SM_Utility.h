#pragma once
// SM_Utility: the library's two ends of the shared-memory sample ring
// "!aaaSenseDataCircBuffer" (docs/sense-ring.md): the producer, set up when a
// session starts and closed when it stops, which the sense queue writes one
// record per sample set into; and this process's reader, opened by the first
// sample read and kept for the life of the process.
//
// This process's reader takes its place and the producer's write index from
// this process's memory when the process produces the ring, so nothing
// another process writes into the shared objects changes what the sample
// functions deliver; reading another process's ring, it checks the header
// and reports a corrupt one (RingUnavailable) instead of guessing.
//
// When the ring cannot be had (another program produces into it, another
// user owns the name, or an object of the name is not one of this library's
// rings), the busy line is logged and the records go to a ring
// in this process's memory instead, so the caller still gets every sample;
// only other processes cannot see them.
//
// Threads: setupIpcProducer, closeIpcProducer, setChannelInfo, getSample,
// getLastSample on the API thread (serialised by a mutex); writeSamples on the receive thread,
// lock-free; pending and getConsumerID on any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sense/SampleChannel.h"
#include "sense/SampleRing.h"
#include "sense/ShmSampleRing.h"

namespace ServerModel {

class SM_Utility final : public SampleChannel {
  public:
    static constexpr const char* CIRC_BUFFER_NAME = "!aaaSenseDataCircBuffer";
    static constexpr std::uint32_t NODE_COUNT = RingLayout::NODE_COUNT;

    // The library's instance (object name from CIRC_BUFFER_NAME and the name
    // suffix). Its shared-memory name is removed at process exit unless
    // another producer has taken the ring over.
    static SM_Utility& shared();

    // sharedMemory false: every ring is one in this process's memory (tests).
    explicit SM_Utility(std::string objectName, bool sharedMemory = true);
    ~SM_Utility() override;
    SM_Utility(const SM_Utility&) = delete;
    SM_Utility& operator=(const SM_Utility&) = delete;

    const std::string& objectName() const { return name_; }
    // Who besides the owner may open the ring; applied when a producer is set up.
    void setAccess(const SharedMemoryAccess& access);

    // Sets up the producer when none exists; it publishes the channel info.
    void setupIpcProducer();
    // What the records hold (channel count, names, rate), published in the
    // ring's header for readers in other processes, now and at every producer
    // set-up.
    void setChannelInfo(ChannelInfo info);
    ChannelInfo channelInfo() const;
    // The tic-to-host-clock mapping, in the ring's header for readers in other
    // processes, now and at every producer set-up (any thread).
    void setClockFit(const ClockFitInfo& fit);
    ClockFitInfo clockFit() const;
    // Closes the producer if any; records not yet read stay readable here.
    void closeIpcProducer();
    bool hasProducer() const { return active_.load() != nullptr; }
    // Whether the producer writes into the named shared memory (not the
    // in-process ring).
    bool producesSharedMemory() const;

    RecordSpan writeSamples(std::span<const SenseData> records) override;
    RecordSpan writeSets(const std::uint8_t* sets, std::size_t count, std::size_t setBytes,
                         std::uint32_t firstTic, std::uint32_t ticIncrement) override;
    void wakeReaders() override;
    bool getSample(SenseData& out) override;
    std::size_t getSamples(std::size_t max, std::size_t valueBytes, std::uint32_t* tics,
                           std::uint8_t* values) override;
    SenseData getLastSample() override;
    std::uint64_t pending() const override;
    int getConsumerID() const override;
    // Records this process's reader lost because the ring overwrote them.
    std::uint64_t readerOverruns() const;

    // Removes the shared-memory name if this process produced it and nobody
    // else produces into it now (mappings stay valid).
    void unlinkName();

  private:
    RingReader* currentReader();
    bool getSampleLocked(SenseData& out);
    std::size_t getSamplesLocked(std::size_t max, std::size_t valueBytes, std::uint32_t* tics,
                                 std::uint8_t* values);
    RingUnavailable corrupt(const RingCorrupt& e) const;
    void reportOverruns();

    std::string name_;
    bool sharedMemory_;
    mutable std::mutex mutex_;
    SharedMemoryAccess access_;
    ChannelInfo channelInfo_;
    ClockFitInfo clockFit_;
    std::shared_ptr<ShmSampleRing> shm_;    // the named ring last produced into
    std::shared_ptr<HeapSampleRing> heap_;  // the in-process ring, made on first need
    std::shared_ptr<SampleRingStore> producerStore_;
    std::atomic<SampleRingStore*> active_{nullptr};  // what writeSamples writes into
    class WriteGuard;
    const bool processBarrier_;  // WriteGuard's kind, fixed at construction
    // With the process barrier: a write is under way (on a line of its own:
    // the writer changes it twice a message, readers look at the fields near).
    alignas(64) std::atomic<bool> writing_{false};
    alignas(64) std::atomic<int> writers_{0};  // without it: writes under way
    std::atomic<RingReader*> reader_{nullptr};
    // Readers and rings replaced while a thread may still look at them live on
    // until the object goes.
    std::vector<std::unique_ptr<RingReader>> readers_;
    std::vector<std::shared_ptr<SampleRingStore>> retired_;
    std::uint64_t reportedOverruns_ = 0;
};

}  // namespace ServerModel

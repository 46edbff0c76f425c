#pragma once
// SenseDataQueue3: the sense sample queue between stream processing and the
// readers of sense data.
//
// For every accepted stream message it splits the sample sets, stamps each
// with its tic, optionally adds a derived power value and a recording line,
// and stores the sample: with useIPC as a SenseData record in the sample ring
// (SampleChannel), from which the sample exports read it back; without, in an
// in-process FIFO that an embedding host drains into per-channel arrays with
// dequeueData.
//
// Threads: setData and setSampleCount on the link's receive thread (never
// blocking: a hook change on the API thread waits at most for one message);
// the readers (getSampleData2, getSampleSetData, dequeueData, getData) on the
// API thread; the configuration values are atomics readable from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/AutoResetEvent.h"
#include "base/KestLogger.h"
#include "sense/DataQueue.h"
#include "sense/DerivedPowerChannel.h"
#include "sense/SampleChannel.h"
#include "sense/TextSink.h"

namespace ServerModel {

// One sample of the in-process FIFO.
struct ChannelData {
    std::vector<std::int16_t> dataSet;
};

class SenseDataQueue3 final : public DataQueue {
  public:
    static constexpr int MAX_CHANNELS = 257;  // 256 channels and the derived power slot
    static constexpr int MAX_BUFFER_SIZE = 200;
    static constexpr int MAX_SENSE_CHANNELS = 256;

    explicit SenseDataQueue3(int defaultNumChannels, SampleChannel& channel);

    // ---- configuration ----
    // Refuses (false, logged) a count below 1 or above 256. Drops the samples
    // waiting in the FIFO (not those in the ring).
    bool setNumChannels(int n);
    int getNumChannels() const override { return numChannels_.load(std::memory_order_relaxed); }
    int getSamplesPerPacket() const { return samplesPerPacket_.load(); }
    void setSamplesPerPacket(int n) { samplesPerPacket_.store(n); }
    void setDataRate(int index) { dataRateIndex_.store(index); }
    int getDataRate() const { return dataRateIndex_.load(); }
    int getSampleCountIncrement() const override;
    void setUseIPC(bool on) { useIPC_.store(on); }
    bool getUseIPC() const { return useIPC_.load(); }

    // ---- receive thread ----
    void setSampleCount(std::uint32_t sampleCount) override;
    std::uint32_t getSampleCount() const { return sampleCount_.load(std::memory_order_relaxed); }
    RecordSpan setData(std::span<const std::uint8_t> received, std::size_t currentOffset,
                       int aNumChannels, bool addDpc) override;
    // Wakes a set reader blocked for samples (when enough are pending) and the
    // ring's sleeping readers: once per read of the link, only when one waits.
    void endOfRead() override;

    // ---- readers (API thread) ----
    // One record without waiting; false (tic NO_SAMPLE) when none. Copies
    // `sizeInBytes` bytes (at most the record's 516) from the record's values.
    bool getSampleData2(std::uint32_t& tic, std::int16_t* destination, std::size_t sizeInBytes);
    // Up to numSamples records, each sampleArraySize bytes of values packed
    // after the other; waits up to maxBlockingTimeInMs for numSamples to be
    // pending. True when all came; otherwise numSamples holds how many did and
    // the tic after the last one is NO_SAMPLE.
    bool getSampleSetData(std::uint32_t& numSamples, std::uint32_t* ticCountsInMs,
                          std::int16_t* sampleDataStore, std::size_t sampleArraySize,
                          std::uint32_t maxBlockingTimeInMs = 0);
    int getNumSamplesAvailable() const;
    // Moves up to 200 pending samples into the channel arrays; the rest stay
    // pending for the next call. Returns how many moved.
    int dequeueData();
    // The channel's array (200 values); empty for a channel outside 0..256.
    std::span<const std::int16_t> getData(int channel) const;
    std::uint32_t getSampleCount2();
    int getConsumerID() const { return channel_.getConsumerID(); }

    // ---- hooks (API thread) ----
    void setDpcMaxValue(DerivedPowerChannelBase* filter, double maxValue);
    void setDpcProcessChannelIndex(int index);
    // The recording: lines are produced while a writer is installed; they go to
    // the store when one is installed, else to the writer.
    void setDataFileWriter(TextSink* writer);
    void setDataFileStore(std::string* store);

  private:
    // Writes the first `count` records of batch_ to the ring; `stored` grows
    // by them while they follow on.
    void flushRecords(std::size_t count, RecordSpan& stored);
    void appendRecordingLine(std::uint32_t tic, const std::int16_t* values, int channels,
                             bool withDpc, double y, std::int16_t slot);

    SampleChannel& channel_;
    KestLib::Logger& log_;

    std::atomic<int> numChannels_;
    std::atomic<int> samplesPerPacket_{0};
    std::atomic<int> dataRateIndex_{2};
    std::atomic<std::uint32_t> sampleCount_{0};
    std::atomic<bool> useIPC_{false};
    bool loggedAlignmentErr_ = false;

    // In-process FIFO: one writer (receive thread), one reader.
    mutable std::mutex fifoMutex_;
    std::deque<ChannelData> senseDataQueue_;
    std::vector<std::array<std::int16_t, MAX_BUFFER_SIZE>> buff_;

    // Blocked set reader.
    std::atomic<std::uint32_t> samplesRequested_{0};
    KestLib::AutoResetEvent numSampleCheck_;

    // Hooks, guarded by hookMutex_; hooksInstalled_ lets the receive path skip
    // the lock when none is installed.
    std::mutex hookMutex_;
    std::atomic<bool> hooksInstalled_{false};
    DerivedPowerChannelBase* dpcImpl_ = nullptr;
    double dpcMaxValue_ = 0;
    int dpcProcessChannelIndex_ = -1;
    TextSink* dataFileWriter_ = nullptr;
    std::string* dataFileStore_ = nullptr;
    fmt::memory_buffer line_;

    // Records of the message being split, written to the ring in batches.
    static constexpr std::size_t BATCH = 16;
    std::array<SenseData, BATCH> batch_{};
};

}  // namespace ServerModel

#include "sense/SenseDataQueue3.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include "protocol/wire/Wire.h"
#include "sense/MMF_Utility.h"

namespace ServerModel {
namespace {
static_assert(std::endian::native == std::endian::little,
              "stream samples and records are little-endian and copied as they are");

// (short)(ratio * 32767) cut toward zero, kept within the 16-bit range.
std::int16_t derivedPowerSlot(double limited, double maxValue) {
    if (!(maxValue > 0)) return 0;
    // Half of full scale, 5 of 10, gives 16383.5 and is cut to 16383.
    const double v = std::trunc(limited / maxValue * 32767.0);
    // The negated compare is also true for NaN, which becomes 0. Without the two bounds the cast
    // would be undefined for values outside 16 bits.
    if (!(v > -32768.0)) return v != v ? 0 : -32768;
    return static_cast<std::int16_t>(std::min(v, 32767.0));
}
}  // namespace

SenseDataQueue3::SenseDataQueue3(int defaultNumChannels, SampleChannel& channel)
    : channel_(channel),
      log_(KestLib::KestLogger::getLogger("ServerModel.SenseDataQueue3")),
      numChannels_(std::clamp(defaultNumChannels, 1, MAX_SENSE_CHANNELS)),
      buff_(MAX_CHANNELS) {
    for (auto& a : buff_) a.fill(0);
    log_.info("SizeOf SenseData = {}", sizeof(SenseData));
}

bool SenseDataQueue3::setNumChannels(int n) {
    if (n < 1 || n > MAX_SENSE_CHANNELS) {
        log_.error("setNumChannels({}) refused: a sample set holds 1 to {} channels", n,
                   MAX_SENSE_CHANNELS);
        return false;
    }
    std::lock_guard lock(fifoMutex_);
    numChannels_.store(n);
    senseDataQueue_.clear();
    return true;
}

// Milliseconds between two sample sets: index 0 is 250 Hz, so 4 ms; index 1 is 500 Hz, so 2 ms;
// other indexes count as 1000 Hz.
int SenseDataQueue3::getSampleCountIncrement() const {
    switch (dataRateIndex_.load(std::memory_order_relaxed)) {
        case 0:
            return 4;
        case 1:
            return 2;
        default:
            return 1;
    }
}

// setData reads this value but does not advance it: a second message without a new call here would
// repeat the tics of the first.
void SenseDataQueue3::setSampleCount(std::uint32_t sampleCount) {
    sampleCount_.store(sampleCount, std::memory_order_relaxed);
    if (!useIPC_.load(std::memory_order_relaxed)) MMF_Utility::writeSampleCount(sampleCount);
}

RecordSpan SenseDataQueue3::setData(std::span<const std::uint8_t> received,
                                    std::size_t currentOffset, int aNumChannels, bool addDpc) {
    namespace Wire = KestLib::Wire;
    const int channels = numChannels_.load(std::memory_order_relaxed);
    if (aNumChannels != channels) {
        log_.error("setData() aNumChannels ({}) != {}", aNumChannels, channels);
        log_.error("Ignoring all data as being unexpected data");
        return {};
    }
    if (channels < 1 || channels > MAX_SENSE_CHANNELS || currentOffset > received.size() ||
        received.size() - currentOffset < Wire::STREAM_HEADER_SIZE)
        return {};
    const std::size_t length =
        Wire::readU16(received.data() + currentOffset + Wire::STREAM_LENGTH_OFFSET);
    const std::size_t within = received.size() - currentOffset - Wire::STREAM_HEADER_SIZE;
    const std::size_t payload = std::min(length >= 4 ? length - 4 : 0, within);
    const std::size_t setBytes = 2 * static_cast<std::size_t>(channels);
    const std::size_t numSamples = payload / setBytes;
    const std::size_t remainder = payload % setBytes;
    if (remainder != 0 && !loggedAlignmentErr_) {
        loggedAlignmentErr_ = true;
        log_.error("\nSense Data alignment error!!");
        log_.error(
            "\n   Payload len = {} bytes, numChannels expected = {} (times 2 bytes per sample)",
            payload, channels);
        log_.error("\n   numSamples = {}, numSamplesRemainder = {} ({} bytes ignored)", numSamples,
                   remainder, payload - numSamples * setBytes);
    }

    const std::uint32_t first = sampleCount_.load(std::memory_order_relaxed);
    const auto inc = static_cast<std::uint32_t>(getSampleCountIncrement());
    const bool ipc = useIPC_.load(std::memory_order_relaxed);
    std::unique_lock hooks(hookMutex_, std::defer_lock);
    bool dpc = false, recording = false;
    if (hooksInstalled_.load(std::memory_order_acquire)) {
        hooks.lock();
        dpc = addDpc && dpcImpl_ && dpcProcessChannelIndex_ >= 0 &&
              dpcProcessChannelIndex_ < channels;
        recording = dataFileWriter_ != nullptr;
    }
    const std::uint8_t* sets = received.data() + currentOffset + Wire::STREAM_HEADER_SIZE;
    if (ipc && !dpc) {
        // The common path: the sets go to the ring as they came, recorded first.
        if (recording)
            for (std::size_t s = 0; s < numSamples; ++s) {
                std::int16_t values[SenseData::NUM_VALUES];
                std::memcpy(values, sets + s * setBytes, setBytes);
                appendRecordingLine(first + static_cast<std::uint32_t>(s) * inc, values, channels,
                                    false, 0, 0);
            }
        if (hooks.owns_lock()) hooks.unlock();
        return channel_.writeSets(sets, numSamples, setBytes, first, inc);
    }
    RecordSpan stored;
    std::size_t filled = 0;
    for (std::size_t s = 0; s < numSamples; ++s) {
        SenseData& r = batch_[ipc ? filled : 0];
        std::memcpy(r.data, sets + s * setBytes, setBytes);
        std::fill(r.data + channels, r.data + SenseData::NUM_VALUES, std::int16_t{0});
        r.sampleCount = first + static_cast<std::uint32_t>(s) * inc;
        double y = 0;
        if (dpc) {
            y = dpcImpl_->calc_dpc(static_cast<double>(r.data[dpcProcessChannelIndex_]));
            r.data[channels] = derivedPowerSlot(y > dpcMaxValue_ ? dpcMaxValue_ : y, dpcMaxValue_);
        }
        if (recording)
            appendRecordingLine(r.sampleCount, r.data, channels, dpc, y, r.data[channels]);
        if (ipc) {
            if (++filled == BATCH) {
                flushRecords(filled, stored);
                filled = 0;
            }
        } else {
            ChannelData cd;
            cd.dataSet.assign(r.data, r.data + channels + (addDpc ? 1 : 0));
            std::lock_guard lock(fifoMutex_);
            senseDataQueue_.push_back(std::move(cd));
        }
    }
    if (ipc && filled) flushRecords(filled, stored);
    return stored;
}

void SenseDataQueue3::endOfRead() {
    if (!useIPC_.load(std::memory_order_relaxed)) return;
    // The ring's wake comes first: its read-modify-write also orders the
    // records published before it ahead of the look at samplesRequested_ (the
    // set reader stores that, then looks at what is pending).
    channel_.wakeReaders();
    const std::uint32_t requested = samplesRequested_.load(std::memory_order_seq_cst);
    if (requested != 0 && channel_.pending() >= requested) numSampleCheck_.set();
}

void SenseDataQueue3::flushRecords(std::size_t count, RecordSpan& stored) {
    const RecordSpan written =
        channel_.writeSamples(std::span<const SenseData>(batch_.data(), count));
    if (stored.count == 0) {
        stored = written;
    } else if (written.base == stored.base && written.first == stored.first + stored.count) {
        stored.count += written.count;
    }
    // Otherwise the ring changed within the message: the span stays short, so
    // the fan-out takes the message's sets as they came instead.
}

// The caller holds hookMutex_, which protects line_ too, and has checked that a writer is
// installed. Tic 1000 with values 5 and -3, y 12.5 and slot 409 gives 1000,5,-3,12.50,409, with
// the trailing comma kept before CR LF.
void SenseDataQueue3::appendRecordingLine(std::uint32_t tic, const std::int16_t* values,
                                          int channels, bool withDpc, double y, std::int16_t slot) {
    line_.clear();
    auto out = std::back_inserter(line_);
    fmt::format_to(out, "{},", tic);
    for (int c = 0; c < channels; ++c) fmt::format_to(out, "{},", values[c]);
    if (withDpc) fmt::format_to(out, "{:.2f},{},", y, slot);
    line_.append(std::string_view("\r\n"));
    const std::string_view text(line_.data(), line_.size());
    if (dataFileStore_)
        dataFileStore_->append(text);
    else
        dataFileWriter_->write(text);
}

bool SenseDataQueue3::getSampleData2(std::uint32_t& tic, std::int16_t* destination,
                                     std::size_t sizeInBytes) {
    // Straight from the ring into the caller's buffer: the single-sample export
    // runs once per sample set.
    const std::size_t n = std::min(sizeInBytes, sizeof(SenseData::data));
    if (channel_.getSamples(1, n, &tic, reinterpret_cast<std::uint8_t*>(destination)) == 0) {
        tic = SenseData::NO_SAMPLE;
        return false;
    }
    return true;
}

bool SenseDataQueue3::getSampleSetData(std::uint32_t& numSamples, std::uint32_t* ticCountsInMs,
                                       std::int16_t* sampleDataStore, std::size_t sampleArraySize,
                                       std::uint32_t maxBlockingTimeInMs) {
    if (maxBlockingTimeInMs > 0 && channel_.pending() < numSamples) {
        // The order matters: announce the request, clear an old signal, then ask pending() again.
        // A signal wiped by the reset is made up for by that second look; with the reset last, the
        // reader could sleep although its samples are there.
        samplesRequested_.store(numSamples, std::memory_order_seq_cst);
        numSampleCheck_.reset();
        const bool woken = channel_.pending() >= numSamples ||
                           numSampleCheck_.waitFor(std::chrono::milliseconds(maxBlockingTimeInMs));
        if (woken)
            log_.debug("getSampleSetData:  numSamples = {}, unblocking and getting samples!!",
                       numSamples);
        else
            log_.debug(
                "getSampleSetData:  time out, numSamplesAvail = {}, unblocking and getting "
                "samples!!",
                getNumSamplesAvailable());
        samplesRequested_.store(0, std::memory_order_seq_cst);
    }
    auto* out = reinterpret_cast<std::uint8_t*>(sampleDataStore);
    const std::size_t got = channel_.getSamples(numSamples, sampleArraySize, ticCountsInMs, out);
    // A record holds 516 bytes of values; what a larger size asks beyond them is 0.
    if (sampleArraySize > sizeof(SenseData::data))
        for (std::size_t i = 0; i < got; ++i)
            std::memset(out + i * sampleArraySize + sizeof(SenseData::data), 0,
                        sampleArraySize - sizeof(SenseData::data));
    if (got < numSamples) {
        ticCountsInMs[got] = SenseData::NO_SAMPLE;
        numSamples = static_cast<std::uint32_t>(got);
        return false;
    }
    return true;
}

int SenseDataQueue3::getNumSamplesAvailable() const {
    return static_cast<int>(std::min<std::uint64_t>(channel_.pending(), 0x7FFFFFFF));
}

int SenseDataQueue3::dequeueData() {
    const int channels = numChannels_.load();
    const int slots = std::min(channels + 1, MAX_CHANNELS);
    int moved = 0;
    if (useIPC_.load()) {
        SenseData r;
        while (moved < MAX_BUFFER_SIZE && channel_.getSample(r)) {
            for (int c = 0; c < slots; ++c) buff_[c][moved] = r.data[c];
            ++moved;
        }
        return moved;
    }
    std::lock_guard lock(fifoMutex_);
    while (moved < MAX_BUFFER_SIZE && !senseDataQueue_.empty()) {
        const ChannelData& cd = senseDataQueue_.front();
        const int n = std::min<int>(slots, static_cast<int>(cd.dataSet.size()));
        // Sets queued without a power value are shorter; the gap is filled with 0 so that no value
        // of an earlier drain stays at this position.
        for (int c = 0; c < slots; ++c) buff_[c][moved] = c < n ? cd.dataSet[c] : 0;
        senseDataQueue_.pop_front();
        ++moved;
    }
    return moved;
}

// A view into buff_, not a copy: the next dequeueData overwrites it, and positions from that
// call's return value onward still hold older values.
std::span<const std::int16_t> SenseDataQueue3::getData(int channel) const {
    if (channel < 0 || channel >= MAX_CHANNELS) return {};
    return buff_[channel];
}

std::uint32_t SenseDataQueue3::getSampleCount2() {
    if (useIPC_.load()) return channel_.getLastSample().sampleCount;
    return MMF_Utility::getSampleCount();
}

// The filter is not owned and must live until it is replaced; null turns derived power off. The
// flag is recomputed from both pointers, so removing the filter leaves a recording running.
void SenseDataQueue3::setDpcMaxValue(DerivedPowerChannelBase* filter, double maxValue) {
    std::lock_guard lock(hookMutex_);
    dpcImpl_ = filter;
    dpcMaxValue_ = maxValue;
    hooksInstalled_.store(dpcImpl_ || dataFileWriter_, std::memory_order_release);
}

// Not checked here: setData compares the index with the channel count for each message, and one
// outside it, such as -1, gives no derived power.
void SenseDataQueue3::setDpcProcessChannelIndex(int index) {
    std::lock_guard lock(hookMutex_);
    dpcProcessChannelIndex_ = index;
}

void SenseDataQueue3::setDataFileWriter(TextSink* writer) {
    std::lock_guard lock(hookMutex_);
    dataFileWriter_ = writer;
    hooksInstalled_.store(dpcImpl_ || dataFileWriter_, std::memory_order_release);
}

// A store alone starts no recording, since setData looks at the writer; hence hooksInstalled_
// needs no update here.
void SenseDataQueue3::setDataFileStore(std::string* store) {
    std::lock_guard lock(hookMutex_);
    dataFileStore_ = store;
}

}  // namespace ServerModel

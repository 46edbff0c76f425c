#include "sense/SenseStreamProcessor.h"

#include <algorithm>
#include <chrono>

#include "base/Text.h"
#include "kestlib_codes.h"
#include "protocol/wire/Wire.h"

namespace ServerModel {
namespace {
namespace Wire = KestLib::Wire;

// 100-ns ticks of the steady clock.
std::int64_t nowTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}
}  // namespace

SenseStreamProcessor::SenseStreamProcessor(ProtocolHost& host, DataQueue& queue,
                                           KestLib::TimerService& timers, LinkProvider* links,
                                           SampleFanOut* fanOut)
    : host_(host),
      queue_(queue),
      links_(links),
      fanOut_(fanOut),
      log_(KestLib::KestLogger::getLogger("ServerModel.CommandManager")) {
    streamingWatchDog_ = timers.createTimer([this] { watchdogElapsed(); });
}

SenseStreamProcessor::~SenseStreamProcessor() {
    std::unique_ptr<KestLib::Timer> timer;
    {
        std::lock_guard lock(watchdogMutex_);
        timer = std::move(streamingWatchDog_);
    }
    timer.reset();  // waits for a running period
}

std::size_t SenseStreamProcessor::processStreamMessage(std::span<const std::uint8_t> received,
                                                       std::size_t offset) {
    numStreamMsgs_.store(static_cast<std::uint16_t>(numStreamMsgs_.load() + 1),
                         std::memory_order_relaxed);
    const std::uint8_t* m = received.data() + offset;
    const std::size_t length = Wire::readU16(m + Wire::STREAM_LENGTH_OFFSET);
    // A message too short to hold its sample count is thrown away unread.
    const std::uint32_t sampleCount =
        length >= 4 ? Wire::readU32(m + Wire::SAMPLE_COUNT_OFFSET) : 0;
    const std::size_t payload = length >= 4 ? length - 4 : 0;
    const std::size_t consumed = length + 4;
    const int channels = queue_.getNumChannels();
    // A channel count of 0 (or a corrupt one) frames nothing.
    const std::size_t setBytes = channels > 0 ? 2 * static_cast<std::size_t>(channels) : 0;
    const std::size_t numSamples = setBytes ? payload / setBytes : 0;
    const std::size_t remainder = setBytes ? payload % setBytes : payload;

    if (remainder != 0 || setBytes == 0 || length < 4) {
        logFramingError("Sense Data Framing error!!", payload, channels, numSamples, remainder);
        log_.error("Throwing out data at sample count = {}", sampleCount);
        return consumed;
    }
    if (numStreamMsgs_.load(std::memory_order_relaxed) == 1) {
        host_.view().writeOutput("Processing first streaming message!");
        host_.view().writeOutput(fmt::format("Num read = {}", received.size()));
        dumpStream(received);
    }
    if (waitingForStreamingDataToStart_.load(std::memory_order_relaxed)) {
        log_.info("Unblocking synchronized startSensing() caller here (if used).");
        streamingDataArrived_.set();
        waitingForStreamingDataToStart_.store(false);
    }
    if (getCmdResponse_.load(std::memory_order_relaxed)) {
        host_.view().writeOutput("Processing first streaming message with Cmd Response!");
        host_.view().writeOutput(fmt::format("Num read = {}", received.size()));
        dumpStream(received);
        getCmdResponse_.store(false);
    }
    if (activelyProcessingData_.load(std::memory_order_relaxed)) {
        queue_.setSampleCount(sampleCount);
        const RecordSpan stored = queue_.setData(received, offset, channels, true);
        const int increment = queue_.getSampleCountIncrement();
        LossCheck loss;
        checkForDroppedSamples(sampleCount, static_cast<int>(numSamples), increment, loss);
        const auto inc = static_cast<std::uint32_t>(increment);
        const bool resumedHere = loss.baseline && resumeRequested_.exchange(false);
        if (resumedHere) countGap(sampleCount, inc);
        if (fanOut_) {
            if (loss.baseline && !resumedHere &&
                (streamRequested_.exchange(false) ||
                 streamingMode_.load(std::memory_order_relaxed)))
                fanOut_->streamBegins(channels, inc, sampleCount);
            if (fanOut_->consuming())
                fanOut_->addSets(stored, m + Wire::STREAM_HEADER_SIZE, numSamples, channels,
                                 sampleCount, inc, loss.dropped, loss.duplicated);
        }
        if (streamingMode_.load(std::memory_order_relaxed) &&
            !watchdogGone_.load(std::memory_order_relaxed) &&
            !messageSinceLastPeriod_.load(std::memory_order_relaxed))
            messageSinceLastPeriod_.store(true, std::memory_order_relaxed);
    }
    // The link's byte count once per read (endOfRead): looking the link up
    // takes a lock and a reference, which cost every message a wait for its
    // records' stores. The connection metrics, while shown, follow each message.
    if (displayConnectionMetrics_.load(std::memory_order_relaxed))
        updateThroughput(consumed, received.size());
    else
        unreportedBytes_ += consumed;
    return consumed;
}

void SenseStreamProcessor::logFramingError(const char* title, std::size_t payload, int channels,
                                           std::size_t numSamples, std::size_t remainder) {
    if (!log_.isEnabled(KestLib::LogLevel::Error)) return;
    const std::size_t ignored =
        payload - numSamples * static_cast<std::size_t>(channels > 0 ? channels : 0) * 2;
    log_.error("\n{}", title);
    log_.error("\n   Payload len = {} bytes, numChannels expected = {} (times 2 bytes per sample)",
               payload, channels);
    log_.error("\n   numSamples = {}, numSamplesRemainder = {} ({} bytes ignored)", numSamples,
               remainder, ignored);
}

void SenseStreamProcessor::checkForDroppedSamples(std::uint32_t ticsInMs, int numSamples,
                                                  int ticCountIncrement, LossCheck& result) {
    const auto inc = static_cast<std::uint32_t>(ticCountIncrement);
    const std::uint32_t lastOfMessage = ticsInMs + static_cast<std::uint32_t>(numSamples - 1) * inc;
    // The first message after a reset is the baseline, also when it arrives
    // before streaming mode is switched on (the ENS may stream before the
    // starter has seen its answer): a comparison with a tic of an earlier
    // stream would count made-up losses.
    if (!processedTheFirstSample_.load(std::memory_order_relaxed)) {
        lastProcessedSampleTic_.store(lastOfMessage, std::memory_order_relaxed);
        processedTheFirstSample_.store(true, std::memory_order_relaxed);
        result.baseline = true;
        return;
    }
    const std::uint32_t last = lastProcessedSampleTic_.load(std::memory_order_relaxed);
    if (ticsInMs == last) {
        log_.error(
            "checkForDroppedSamples:  duplicated sample tic of {} detected!!  Subtracting one from "
            "dropped sample count.",
            ticsInMs);
        droppedSampleCount_.fetch_sub(1, std::memory_order_relaxed);
        duplicatedSampleCount_.fetch_add(1, std::memory_order_relaxed);
        result.dropped = -1;
        result.duplicated = 1;
        return;
    }
    const std::uint32_t expected = last + inc;
    if (log_.isDebugEnabled())
        log_.debug(
            "checkForDroppedSamples:  ticsInMs = {}, expectedTic = {}, lastProcessedSampleTic = "
            "{}, "
            "ticCountIncrement = {}, numSamples = {}",
            ticsInMs, expected, last, ticCountIncrement, numSamples);
    if (ticsInMs != expected && inc != 0) {
        const std::uint64_t gap = static_cast<std::uint32_t>(ticsInMs - expected);
        const auto missed = static_cast<std::int32_t>(static_cast<std::uint32_t>(gap / inc));
        droppedSampleCount_.fetch_add(missed, std::memory_order_relaxed);
        result.dropped = missed;
        log_.error(
            "checkForDroppedSamples:  lastMissingSampleTic = {}, firstMissedSampleTic = {}, "
            "droppedSamples = {}",
            ticsInMs - inc, expected, missed);
    }
    lastProcessedSampleTic_.store(lastOfMessage, std::memory_order_relaxed);
    if (log_.isDebugEnabled())
        log_.debug("checkForDroppedSamples:  setting lastProcessedSampleTic = {}", lastOfMessage);
}

void SenseStreamProcessor::resetSampleLossDetection() {
    log_.debug("resetSampleLossDetection() called...");
    processedTheFirstSample_.store(false);
}

void SenseStreamProcessor::setStreamingMode(bool on) {
    if (!on) {
        leaveStreamingMode(false);
        return;
    }
    streamingMode_.store(true);
    host_.view().updateMode("Streaming", true);
    std::lock_guard lock(watchdogMutex_);
    if (streamingWatchDog_ && !watchdogGone_.load()) {
        log_.info("Starting the streaming watchdog timer!!");
        streamingWatchDog_->startPeriodic(KestLib::Millis(WATCHDOG_PERIOD_MS));
    }
}

void SenseStreamProcessor::leaveStreamingMode(bool keepFanOutStream) {
    streamingMode_.store(false);
    host_.view().updateMode("Command", false);
    {
        std::lock_guard lock(watchdogMutex_);
        if (streamingWatchDog_ && !watchdogGone_.load()) {
            log_.info("Stopping the streaming watchdog timer!!");
            streamingWatchDog_->stop();
        }
    }
    resetSampleLossDetection();
    streamRequested_.store(false);
    if (fanOut_ && !keepFanOutStream) fanOut_->streamEnds();
}

void SenseStreamProcessor::beginStream() {
    resetSampleLossDetection();
    forgetLostStream();
    streamRequested_.store(true);
}

void SenseStreamProcessor::endOfRead() {
    if (unreportedBytes_ != 0) {
        updateThroughput(unreportedBytes_, 0);
        unreportedBytes_ = 0;
    }
    queue_.endOfRead();
    if (fanOut_) fanOut_->endOfRead();
}

void SenseStreamProcessor::linkLost(const std::string& reason) {
    if (fanOut_) fanOut_->linkLost(reason);
    if (!streamingMode_.load()) return;
    {
        std::lock_guard lock(lossMutex_);
        lossReason_ = reason.empty() ? "no reason given" : reason;
    }
    // The last tic before the gap, for its size when the stream resumes.
    ticBeforeLossValid_.store(processedTheFirstSample_.load());
    ticBeforeLoss_.store(lastProcessedSampleTic_.load());
    streamLost_.store(true);
    lostStreamReadable_.store(true);
    const bool resume = resumeAfterLinkLoss_.load();
    resumePending_.store(resume);
    log_.warn("The stream ended with the link to the ENS ({}){}", reason,
              resume ? "; it resumes when a new link comes up" : "");
    leaveStreamingMode(resume);
}

void SenseStreamProcessor::beginResume() {
    resetSampleLossDetection();
    resumeRequested_.store(true);
    expectSenseData();
}

void SenseStreamProcessor::resumed() {
    resumePending_.store(false);
    streamLost_.store(false);
    lostStreamReadable_.store(false);
    setStreamingMode(true);
}

void SenseStreamProcessor::cancelResume() {
    resumeRequested_.store(false);
    if (!resumePending_.exchange(false)) return;
    log_.info("The stream lost with the link is not resumed");
    if (fanOut_) fanOut_->streamEnds();
}

void SenseStreamProcessor::forgetLostStream() {
    cancelResume();
    streamLost_.store(false);
    lostStreamReadable_.store(false);
}

std::string SenseStreamProcessor::lostStreamText() const {
    if (!streamLost_.load()) return "";
    std::lock_guard lock(lossMutex_);
    return "The link to the ENS was lost: " + lossReason_;
}

void SenseStreamProcessor::countGap(std::uint32_t firstTic, std::uint32_t increment) {
    streamGaps_.fetch_add(1);
    const std::uint32_t inc = increment ? increment : 1;
    std::int64_t missed = -1;  // unknown
    if (ticBeforeLossValid_.load()) {
        const auto ahead = static_cast<std::int32_t>(firstTic - (ticBeforeLoss_.load() + inc));
        if (ahead >= 0) missed = ahead / static_cast<std::int32_t>(inc);
    }
    if (missed >= 0) {
        gapSampleSets_.fetch_add(static_cast<std::uint64_t>(missed));
        log_.warn("The stream resumed on the new link at tic {}: {} sample sets missed in the gap",
                  firstTic, missed);
    } else {
        log_.warn(
            "The stream resumed on the new link at tic {}, before the last tic of the lost link: "
            "the device's clock went back, the gap's size is unknown",
            firstTic);
    }
    if (!fanOut_) return;
    // The device's clock went back: the sets cannot continue the old stream's
    // sequence, so they begin a new one.
    if (missed < 0) fanOut_->streamBegins(queue_.getNumChannels(), inc, firstTic);
    fanOut_->linkGapCounted(std::max<std::int64_t>(missed, 0), firstTic);
}

void SenseStreamProcessor::linkRestored() {
    if (fanOut_) fanOut_->linkRestored();
}

void SenseStreamProcessor::watchdogElapsed() {
    if (watchdogGone_.load()) return;
    if (messageSinceLastPeriod_.exchange(false)) {
        streamingWatchDogElapsedCount_.store(0);
        return;
    }
    log_.info("streamingWatchDog_Elapsed called!!");
    if (streamingWatchDogElapsedCount_.fetch_add(1) + 1 < WATCHDOG_PERIODS_TO_LOSS) return;
    // The watchdog is gone for the life of the processor. Its timer is only
    // stopped here (a period cannot destroy its own timer); it goes with the
    // processor.
    watchdogGone_.store(true);
    if (std::unique_lock lock(watchdogMutex_, std::try_to_lock);
        lock.owns_lock() && streamingWatchDog_)
        streamingWatchDog_->stop();
    log_.error("Streaming WatchDog Timer Stopped and NOT restarted!!");
    log_.error(
        "We have lost connection to KEST firmware but still have a valid socket connection!!");
}

void SenseStreamProcessor::expectSenseData() {
    streamingDataArrived_.reset();
    waitingForStreamingDataToStart_.store(true);
}

int SenseStreamProcessor::waitForSenseData(int theTimeOut) {
    waitingForStreamingDataToStart_.store(true);
    return streamingDataArrived_.waitMs(theTimeOut) ? METHOD_SUCCESS
                                                    : METHOD_PROCESSING_TIMEOUT_EXPIRED;
}

void SenseStreamProcessor::setGetCmdResp(bool value) {
    if (streamingMode_.load()) getCmdResponse_.store(value);
}

void SenseStreamProcessor::dumpStream(std::span<const std::uint8_t> received) {
    std::string dump = "Stream Data: ";
    for (std::size_t i = 0; i <= 60; i += 10) {
        if (i + 10 > received.size()) {
            const std::size_t from = std::min(i, received.size());
            dump += fmt::format("{} to {}: {}", i, received.size(),
                                KestLib::hexDump(received.subspan(from)));
            break;
        }
        dump += fmt::format("{} to {}: {}", i, i + 10, KestLib::hexDump(received.subspan(i, 10)));
    }
    log_.debug("{}", dump);
    host_.view().updateCommandResponse(dump);
    auto byteAt = [&](std::size_t i) -> unsigned { return i < received.size() ? received[i] : 0; };
    const unsigned cmd = byteAt(4), run = byteAt(5), stim = byteAt(6), ic = byteAt(7);
    static constexpr const char* speeds[] = {"idle", "250 Hz", "500 Hz", "1000 Hz"};
    const std::string lines[] = {
        fmt::format("Len = {}", received.size()),
        fmt::format("cmdStatus = {}, err = {}, append = {}", cmd, KestLib::boolText(cmd & 1),
                    KestLib::boolText(cmd & 2)),
        fmt::format("runStatus = {}, mode = {}, speed = {}", run,
                    (run & 1) ? "Streaming" : "Program", speeds[(run >> 1) & 3]),
        fmt::format("stimStatus = {}", stim), fmt::format("icStatus = {}", ic)};
    for (const auto& line : lines) {
        host_.view().writeOutput(line);
        log_.debug("{}", line);
    }
}

void SenseStreamProcessor::updateThroughput(std::size_t consumed, std::size_t numRead) {
    LinkProvider* links = links_.load(std::memory_order_acquire);
    if (!links) return;
    const std::shared_ptr<Link> link = links->currentLink();
    if (!link) return;
    ConnectionStats& stats = link->stats();
    const std::int64_t total =
        stats.totalbytes.fetch_add(static_cast<std::int64_t>(consumed), std::memory_order_relaxed) +
        static_cast<std::int64_t>(consumed);
    const bool metrics = displayConnectionMetrics_.load(std::memory_order_relaxed);
    if (stats.starttime.load(std::memory_order_relaxed) == 0 || metrics) {
        const std::int64_t ticks = nowTicks();
        std::int64_t zero = 0;
        stats.starttime.compare_exchange_strong(zero, ticks, std::memory_order_relaxed);
        if (!metrics) return;
        const std::int64_t nowMs = ticks / 10000;
        lastTenMsgs_ = lastTenMsgs_ - lastTenMsgs_ / 10 + static_cast<int>(numRead);
        if (nowMs - prevUpdateTime_ > 500) {
            const int rate = static_cast<int>(1000.0 * static_cast<double>(total - prevBytesRead_) /
                                              static_cast<double>(nowMs - prevUpdateTime_));
            bytesReceivedRate_.store((9 * bytesReceivedRate_.load() + rate) / 10);
            ViewInterface& v = host_.view();
            v.updateElapsedTime(ticks - stats.starttime.load(std::memory_order_relaxed));
            v.updateBytesReceived(total);
            v.updateBytesReceivedRate(bytesReceivedRate_.load());
            v.updateAverageMessageSize(lastTenMsgs_ / 10);
            prevUpdateTime_ = nowMs;
            prevBytesRead_ = total;
        }
    }
}

}  // namespace ServerModel

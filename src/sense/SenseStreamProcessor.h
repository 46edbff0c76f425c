#pragma once
// SenseStreamProcessor: sensing's handling of the sense stream messages the
// command manager receives, behind the protocol's StreamMessageProcessor
// (installed with CommandManager::setStreamMessageProcessor).
//
// For every stream message it checks the framing against the sense queue's
// channel count, hands good messages to the queue, counts dropped and
// duplicated samples from the tics, keeps the streaming-mode flag with its
// watchdog, releases a caller waiting for the stream to begin, keeps the
// link's throughput figures and writes diagnostic dumps to the view. With a
// sample fan-out it also tells the fan-out where streams begin and end, tells
// it where the queue stored each message's sets while consumers are
// registered, ends a batch with each read of the link, and passes on the
// link's loss and return.
//
// A link lost while streaming ends streaming mode at once (a new stream can be
// started on the next link, and a stop has nothing to stop). The stream is then
// "lost": its reason stays for the sample reads until a new stream starts.
// With the resume after a link loss switched on, the lost stream waits for a
// resume instead (resumePending): the fan-out's stream stays open, and the
// first message after beginResume() counts the gap (sets missed while no link
// served, in their own counters and a LossCounted event marked linkGap, never
// in the dropped-sample count) and continues the same stream.
//
// Threads: processStreamMessage and endOfRead on the link's receive
// thread (they never block and allocate nothing on the normal path);
// setStreamingMode, beginStream, waitForSenseData and the switches on the API
// thread; the watchdog on the timer thread. Counters and flags are atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/AutoResetEvent.h"
#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "protocol/Link.h"
#include "protocol/ProtocolHost.h"
#include "protocol/StreamMessageProcessor.h"
#include "sense/DataQueue.h"
#include "sense/SampleFanOut.h"

namespace ServerModel {

class SenseStreamProcessor final : public StreamMessageProcessor {
  public:
    static constexpr int WATCHDOG_PERIOD_MS = 1000;
    static constexpr int WATCHDOG_PERIODS_TO_LOSS = 10;

    // links may be nullptr (no throughput figures are kept then), and so may
    // fanOut (no consumers then).
    SenseStreamProcessor(ProtocolHost& host, DataQueue& queue,
                         KestLib::TimerService& timers = KestLib::ThreadTimerService::shared(),
                         LinkProvider* links = nullptr, SampleFanOut* fanOut = nullptr);
    ~SenseStreamProcessor() override;
    SenseStreamProcessor(const SenseStreamProcessor&) = delete;
    SenseStreamProcessor& operator=(const SenseStreamProcessor&) = delete;

    std::size_t processStreamMessage(std::span<const std::uint8_t> received,
                                     std::size_t offset) override;
    // Wakes the queue's waiting readers; the sets of the read go to the
    // fan-out as one batch.
    void endOfRead() override;
    bool isStreamingMode() const override { return streamingMode_.load(); }
    // Only while streaming; ignored otherwise.
    void setGetCmdResp(bool value) override;
    void linkLost(const std::string& reason) override;
    void linkRestored() override;

    // ---- a stream that the link loss ended ----
    // Whether a stream lost with its link waits for a resume (set at each
    // session start from the settings).
    void setResumeAfterLinkLoss(bool on) { resumeAfterLinkLoss_.store(on); }
    bool resumeAfterLinkLoss() const { return resumeAfterLinkLoss_.load(); }
    // A stream ran when the link went and waits to be resumed on the next link.
    bool resumePending() const { return resumePending_.load(); }
    // The resume is about to be asked of the device: the next message is the
    // baseline of the resumed stream and counts the gap.
    void beginResume();
    // The device accepted the stream start again: streaming mode is back on.
    void resumed();
    // No resume any more (a stop, the end of the session, a refusal): the
    // stream stays lost and ends for the fan-out.
    void cancelResume();
    // "The link to the ENS was lost: {reason}" while the last stream was lost
    // with its link and no new stream started since; "" otherwise.
    std::string lostStreamText() const;
    // The sets received before the loss may still be read (until the session
    // ends: closeLostStream).
    bool lostStreamReadable() const { return lostStreamReadable_.load(); }
    void closeLostStream() { lostStreamReadable_.store(false); }
    // Forgets a lost stream (a new session).
    void forgetLostStream();
    // Gaps of resumed streams and the sample sets they missed, over the life of
    // the processor; a gap whose size the tics cannot tell (the device's clock
    // went back) counts as a gap of 0 sets.
    std::uint64_t streamGaps() const { return streamGaps_.load(); }
    std::uint64_t gapSampleSets() const { return gapSampleSets_.load(); }

    void setStreamingMode(bool on);
    // A stream is about to be started: the loss check forgets the last tic
    // and the next message begins a new stream for the fan-out.
    void beginStream();
    // Arms waitForSenseData before the stream start goes out: the device may
    // send its first stream message right behind the start's answer, before
    // the waiting caller is back from the send.
    void expectSenseData();
    // 0 when the first good stream message arrived within theTimeOut ms
    // (-1: no limit), else METHOD_PROCESSING_TIMEOUT_EXPIRED.
    int waitForSenseData(int theTimeOut);

    // Counts over the life of the processor.
    int getDroppedSampleCount() const { return droppedSampleCount_.load(); }
    int getDuplicatedSampleCount() const { return duplicatedSampleCount_.load(); }
    std::uint16_t getNumStreamMsgs() const { return numStreamMsgs_.load(); }

    void setActivelyProcessingData(bool v) { activelyProcessingData_.store(v); }
    void setDisplayConnectionMetrics(bool v) { displayConnectionMetrics_.store(v); }
    int getBytesReceivedRate() const { return bytesReceivedRate_.load(); }
    void setBytesReceivedRate(int v) { bytesReceivedRate_.store(v); }
    // The connection record the throughput figures go to (nullptr: none).
    void setLinkProvider(LinkProvider* links) { links_.store(links); }
    // False once ten watchdog periods passed without a stream message.
    bool watchdogExists() const { return !watchdogGone_.load(); }

    // What the loss check made of one message.
    struct LossCheck {
        bool baseline = false;        // the message was the baseline (the first after a reset)
        std::int32_t dropped = 0;     // added to the dropped count (negative for a repeat)
        std::int32_t duplicated = 0;  // added to the duplicated count
    };
    // The loss check of one message whose first sample set has tic ticsInMs.
    // (Filled in place: a small struct returned by value is put together on
    // the stack field by field and loaded back whole, a stall on every
    // message.)
    void checkForDroppedSamples(std::uint32_t ticsInMs, int numSamples, int ticCountIncrement,
                                LossCheck& result);
    // Drops the baseline: the next message is compared with nothing. Done when
    // streaming mode goes off and before a stream is started.
    void resetSampleLossDetection();
    // One watchdog period (the timer calls it; tests may too).
    void watchdogElapsed();

  private:
    // Streaming mode off; the fan-out's stream ends too unless keepFanOutStream.
    void leaveStreamingMode(bool keepFanOutStream);
    // The first message of a resumed stream, first set at firstTic.
    void countGap(std::uint32_t firstTic, std::uint32_t increment);
    void logFramingError(const char* title, std::size_t payload, int channels,
                         std::size_t numSamples, std::size_t remainder);
    void dumpStream(std::span<const std::uint8_t> received);
    void updateThroughput(std::size_t consumed, std::size_t numRead);

    ProtocolHost& host_;
    // Stream bytes of the current read not yet added to the link's count
    // (receive thread only).
    std::size_t unreportedBytes_ = 0;
    DataQueue& queue_;
    std::atomic<LinkProvider*> links_;
    SampleFanOut* const fanOut_;
    // A start was asked for: the next baseline begins a stream for the fan-out.
    std::atomic<bool> streamRequested_{false};
    // Streams lost with their link (see lostStreamText and resumePending).
    std::atomic<bool> resumeAfterLinkLoss_{false};
    std::atomic<bool> resumePending_{false};
    std::atomic<bool> resumeRequested_{false};
    std::atomic<bool> streamLost_{false};
    std::atomic<bool> lostStreamReadable_{false};
    std::atomic<bool> ticBeforeLossValid_{false};
    std::atomic<std::uint32_t> ticBeforeLoss_{0};
    mutable std::mutex lossMutex_;
    std::string lossReason_;  // guarded by lossMutex_
    std::atomic<std::uint64_t> streamGaps_{0};
    std::atomic<std::uint64_t> gapSampleSets_{0};
    KestLib::Logger& log_;

    std::atomic<bool> streamingMode_{false};
    std::atomic<std::uint16_t> numStreamMsgs_{0};
    std::atomic<bool> activelyProcessingData_{true};
    std::atomic<bool> displayConnectionMetrics_{false};
    std::atomic<bool> getCmdResponse_{false};
    std::atomic<bool> waitingForStreamingDataToStart_{false};
    KestLib::AutoResetEvent streamingDataArrived_;

    std::atomic<bool> processedTheFirstSample_{false};
    std::atomic<std::uint32_t> lastProcessedSampleTic_{0};
    std::atomic<int> droppedSampleCount_{0};
    std::atomic<int> duplicatedSampleCount_{0};

    // Watchdog: a message since the last period clears the count of empty
    // periods (the receive path only stores a flag).
    std::mutex watchdogMutex_;
    std::unique_ptr<KestLib::Timer> streamingWatchDog_;
    std::atomic<bool> watchdogGone_{false};
    std::atomic<bool> messageSinceLastPeriod_{false};
    std::atomic<int> streamingWatchDogElapsedCount_{0};

    // Throughput (receive thread).
    std::atomic<int> bytesReceivedRate_{10000};
    int lastTenMsgs_ = 400;
    std::int64_t prevBytesRead_ = 0;
    std::int64_t prevUpdateTime_ = 0;
};

}  // namespace ServerModel

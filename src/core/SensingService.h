#pragma once
// SensingService: the application object's sensing: the sense sample queue,
// stream processing, sense configuration (channels, data rate, multiplexer,
// filters, blanking, default sensing, stream start and stop), the data
// recording, simulated sense input, the shared-memory producer, the sample
// fan-out for consumers of the stream, and what the sensing exports call.
//
// A stream lost with its link: streaming mode ends at the loss; the sample
// reads deliver the sets received before it and then say the link was lost
// (sampleReadGate), until a new stream starts. With [KestLibSettings]
// ResumeSensingAfterLinkLoss On, the stream is resumed instead once a new link
// of the session has had its session-start exchange: the sense configuration
// last sent (kept as sent, per command) and the stream start are sent again on
// a thread of its own ("Sense resume"), and the reads go on meanwhile.
//
// Threads: the configuration, recording and sample reads run on the API
// thread (configureSenseForExport may run on any thread: it only reads
// atomics and queues); stream messages reach the stream processor, the queue
// and the fan-out on the link's receive thread; the consumer operations may be
// called from any thread; linkReady on the trust thread. Starting, stopping and
// resuming the stream take one lock, so a resume never crosses a caller's
// start or stop.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/KestLogger.h"
#include "base/OutcomeText.h"
#include "base/TimerService.h"
#include "core/SessionObserver.h"
#include "protocol/Link.h"
#include "protocol/ProtocolHost.h"
#include "sense/DataRecording.h"
#include "sense/SM_Utility.h"
#include "sense/SampleFanOut.h"
#include "sense/SenseDataQueue3.h"
#include "sense/SenseHost.h"
#include "sense/SenseStreamProcessor.h"

namespace ServerModel {

class CommandManager;
class ConfigFileSnapshot;

class SensingService final : public SessionObserver {
  public:
    static constexpr int DEFAULT_NUM_CHANNELS = 4;
    static constexpr int MAXIMUM_SENSE_CHANNELS = 256;
    static constexpr int MAXIMUM_SENSE_BUFFER_BYTES = 2048;  // per packet, configureSense
    static constexpr int MAXIMUM_NUM_SAMPLE_REQUEST_ALLOWED = 1000;

    struct FilterValues {
        int lowPassFilter1Value = 6;
        int lowPassFilter2Value = 9;
        int highPassFilterValue = 1;
    };

    // host: the sends to the device; config: the experiment configuration in
    // use; sharedMemoryGroup: the group the shared-memory objects are opened to
    // ("" for owner only).
    SensingService(SenseHost& host, ProtocolHost& protocolHost, const ConfigFileSnapshot& config,
                   std::string sharedMemoryGroup = "", SM_Utility& ring = SM_Utility::shared(),
                   KestLib::TimerService& timers = KestLib::ThreadTimerService::shared());
    ~SensingService() override;
    SensingService(const SensingService&) = delete;
    SensingService& operator=(const SensingService&) = delete;

    // Installs stream processing on the command manager; links gives the
    // throughput figures their connection record.
    void attach(CommandManager& commandManager, LinkProvider* links);
    void detach(CommandManager& commandManager);

    SenseDataQueue3& getSenseDataQueue() { return queue_; }
    SenseStreamProcessor& stream() { return stream_; }
    SM_Utility& ring() { return ring_; }
    DataRecording& recording() { return recording_; }
    bool isStreamingMode() const { return stream_.isStreamingMode(); }

    // ---- consumers of the sample stream (any thread; SampleFanOut.h) ----
    SampleFanOut& fanOut() { return fanOut_; }
    ConsumerId registerSampleConsumer(std::shared_ptr<SampleConsumer> consumer,
                                      ConsumerOptions options = {}) {
        return fanOut_.registerConsumer(std::move(consumer), std::move(options));
    }
    bool unregisterSampleConsumer(ConsumerId id) { return fanOut_.unregisterConsumer(id); }
    void postStimulationEvent(StimulationEvent event) {
        fanOut_.postStimulationEvent(std::move(event));
    }
    void postMarker(std::string text, std::int64_t code = 0) {
        fanOut_.postMarker(std::move(text), code);
    }

    // ---- sense configuration ----
    int configureSensing(int samplesPerPacket, int dataRateIndex, int theTimeOut);
    int configureDefaultSensing(bool reversePolarity, int theTimeOut);
    int configureDefaultSensing(bool reversePolarity);
    int configureSenseFromExport(std::uint8_t samplesPerPacket, std::uint8_t sampleDataRateIndex);
    void configureSense2(std::span<const std::uint8_t> channelBits, std::uint8_t samplesPerPacket,
                         std::uint8_t sampleDataRateIndex);
    void configureSense(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                        std::uint8_t sampleDataRateIndex);
    void configureMux(std::span<const std::uint8_t> negDataSettings,
                      std::span<const std::uint8_t> posDataSettings,
                      bool isTransSynchronized = false);
    int applySenseDataFromConfigFile(bool synchronizedSend = true);
    int startSensing(int theTimeOut);
    int stopSensing(int theTimeOut = 0);
    // startSensing and stopSensing of the C API: 0 when the stream runs (or
    // already ran) or stopped, else the failure, which is never reported as a
    // success; the outcome in words goes to `text`.
    int startSensingForExport(int theTimeOut, KestLib::OutcomeText& text);
    int stopSensingForExport(int theTimeOut, KestLib::OutcomeText& text);
    int setFilterValues(int& lowPassFilter1Value, int& lowPassFilter2Value,
                        int& highPassFilterValue);
    int getFilterValues(int& lowPassFilter1Value, int& lowPassFilter2Value,
                        int& highPassFilterValue) const;
    void senseWriteBlankingValue(std::uint32_t value);
    void startStreaming(int numberOfChannels);
    int checkForData() { return queue_.dequeueData(); }
    std::span<const std::int16_t> getData(int channel) const { return queue_.getData(channel); }

    // ---- recording ----
    int setDataFileNames(const std::optional<std::string>& senseDataFileName,
                         const std::optional<std::string>& stimDataFileName, bool useRam);
    void stopLoggingData() { recording_.stopLoggingData(); }
    // The session ended: the device's reset ended its stream, so streaming mode
    // ends too (nothing is sent); otherwise the next session's startSensing
    // would be refused as if a stream still ran.
    void endStreamingAtSessionStop();
    void appendStimData(const std::string& text) { recording_.appendStimData(text); }

    // ---- simulated input ----
    int configureSenseSimFile(const std::string& simSenseDataFile, int channelOffset = 0);

    // ---- SessionObserver ----
    // A C API session starts: the shared-memory producer is prepared and the
    // sample functions read the ring from now on.
    void communicationSessionStarting() override;
    // Streaming mode ends (endStreamingAtSessionStop) and the recording stops.
    void sessionStopped() override;
    void communicationSessionStopped() override { closeIpcProducer(); }
    void sessionSettings(bool resumeSensingAfterLinkLoss) override;
    // A new link is ready: a stream lost with the old one is resumed (on the
    // resume thread).
    void linkReady() override;

    // ---- a stream lost with its link ----
    // Sends the sense configuration last sent and the stream start again when
    // a lost stream waits for its resume and a link is up: 0 when the stream
    // runs again (or nothing waited); SESSION_NOT_STARTED_ERROR when the link
    // went again (the resume waits for the next one); another code when the
    // device refused or did not answer (the stream stays ended).
    int resumeStream();
    // What a sample read may do now: read (streaming, or a lost stream that
    // waits for its resume, or whose sets from before the loss may still be
    // read), block (only while more sets may come), and, for a stream lost
    // with its link, the text the read reports once nothing is left
    // ("The link to the ENS was lost: ...").
    struct SampleReadGate {
        bool read = false;
        bool block = false;
        std::string lostText;
    };
    SampleReadGate sampleReadGate() const;
    std::uint64_t streamGaps() const { return stream_.streamGaps(); }
    std::uint64_t gapSampleSets() const { return stream_.gapSampleSets(); }
    // One sense command as last sent (kept for the resume).
    struct SentSenseCommand {
        std::uint16_t subId = 0;
        std::vector<std::uint8_t> payload;
    };
    // The sense configuration as last sent: one command per sub id, in the
    // order they were last sent.
    std::vector<SentSenseCommand> sentConfiguration() const;

    // ---- shared memory ----
    void setupIpcProducer();
    void closeIpcProducer() { ring_.closeIpcProducer(); }
    void setUseIPC(bool on) { queue_.setUseIPC(on); }

    // ---- what the sensing exports call ----
    // configureSense: the checks of the export, then configureSenseFromExport
    // (its result is not passed on).
    int configureSenseForExport(bool senseConfigured, int samplesPerPacket, int dataRateIndex);
    // getNextSample after its streaming and thread checks: the channel checks
    // and one sample.
    int getNextSample(int numChannels, std::uint32_t& ticCountInMs, std::int16_t* samples);
    // getNextSampleSet after its range, streaming and thread checks.
    int getNextSampleSet(int numChannels, std::uint32_t& numSamples, std::uint32_t* ticCountsInMs,
                         std::int16_t* samples, std::uint32_t maxBlockingTimeInMs);
    int getNumSamplesAvailable() const { return queue_.getNumSamplesAvailable(); }
    int getDroppedSampleCount() const { return stream_.getDroppedSampleCount(); }
    int getDuplicatedSampleCount() const { return stream_.getDuplicatedSampleCount(); }

  private:
    static constexpr int RESUME_TIMEOUT_MS = 2000;  // each command of a resume

    int sendAwaited(KestLib::Transaction& t, const std::string& label, int theTimeOut);
    // Keeps what a sense command sent, for the resume.
    void recordSent(std::uint16_t subId, std::span<const std::uint8_t> payload);
    void recordSent(const KestLib::Transaction& t);
    int startSensingLocked(int theTimeOut);
    int resumeFailed(int code);
    void resumeLoop();
    bool refusedWhileStreaming(const char* operation);
    // The channel count of the configuration file held, when it disagrees
    // with numChannels.
    bool channelCountDiffers(int numChannels) const;
    // Tells the ring's readers what the records hold now (SM_Utility::setChannelInfo).
    void publishChannelInfo();

    SenseHost& host_;
    const ConfigFileSnapshot& config_;
    const std::string sharedMemoryGroup_;
    SM_Utility& ring_;
    KestLib::Logger& log_;
    SenseDataQueue3 queue_;
    SampleFanOut fanOut_;  // outlives the stream processor that feeds it
    SenseStreamProcessor stream_;
    DataRecording recording_;
    FilterValues theFilterValues_;

    mutable std::mutex sentMutex_;
    std::vector<SentSenseCommand> sent_;  // guarded by sentMutex_
    // Start, stop and resume of the stream, one at a time.
    std::mutex streamControlMutex_;
    // The resume thread, made at the first resume.
    std::mutex resumeMutex_;
    std::condition_variable resumeWake_;
    bool resumeAsked_ = false;  // guarded by resumeMutex_
    bool resumeQuit_ = false;   // guarded by resumeMutex_
    std::thread resumeThread_;
};

}  // namespace ServerModel

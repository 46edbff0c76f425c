/*
 * Configures sensing on the device, starts and stops its stream, brings back a stream lost with
 * its link, and hands samples to the callers. Commands leave as transactions that are queued, as
 * transactions awaited through sendAwaited, or as direct sends. Whichever way a configuration
 * method sends a sense command, it records it by sub id, and resumeStream replays that record
 * before it starts the stream again. The methods that set a complete channel layout also update
 * the local queue and the channel info of the ring, because readers interpret the samples by them.
 */
#include "core/SensingService.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "base/ThreadName.h"
#include "core/ConfigFileSnapshot.h"
#include "kestlib_codes.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Command.h"
#include "protocol/wire/MessageIds.h"
#include "sense/SenseCommands.h"

namespace ServerModel {
namespace {
namespace SC = SenseCommands;
using KestLib::Command;
using KestLib::Transaction;

// The length argument has 16 bits, so a payload may hold at most 65535 bytes for length and
// content to agree.
Command senseCommand(std::uint16_t sub, const std::vector<std::uint8_t>& payload) {
    return Command(KestLib::SENSE, sub, static_cast<std::uint16_t>(payload.size()), payload);
}

// Bound of the awaited multiplexer send, which has no time-out of its own.
constexpr int MUX_SEND_TIMEOUT_MS = 2000;
}  // namespace

// An awaited transaction goes through the transaction queue, behind what was
// queued before it: a stream start must not overtake the channel
// configuration queued by configureExperiment. theTimeOut bounds each attempt.
int SensingService::sendAwaited(Transaction& t, const std::string& label, int theTimeOut) {
    if (!host_.isLinkUp()) {
        // Nothing can answer; the transaction is not left queued for a later link.
        log_.error(
            "{}() transaction timeout expired, returning error = CMD_PROCESSING_TIMEOUT_EXPIRED",
            label);
        return METHOD_PROCESSING_TIMEOUT_EXPIRED;
    }
    t.HasQueuedSynchBehavior.store(true);
    // Zero or less leaves the transaction's own time-out as it is, while the host is given the
    // value either way.
    if (theTimeOut > 0) t.TransactionTimeout.store(theTimeOut);
    return host_.sendSynchedTransaction(t, label, theTimeOut);
}

// Members are built in the order the class declares them, not in the order listed here: queue_ and
// fanOut_ exist before stream_ and recording_ are handed them, and are destroyed after both. Keep
// that order when adding members.
SensingService::SensingService(SenseHost& host, ProtocolHost& protocolHost,
                               const ConfigFileSnapshot& config, std::string sharedMemoryGroup,
                               SM_Utility& ring, KestLib::TimerService& timers)
    : host_(host),
      config_(config),
      sharedMemoryGroup_(std::move(sharedMemoryGroup)),
      ring_(ring),
      log_(KestLib::KestLogger::getLogger("ServerModel.ServerApplication")),
      queue_(DEFAULT_NUM_CHANNELS, ring),
      stream_(protocolHost, queue_, timers, nullptr, &fanOut_),
      recording_(queue_) {}

// The flag is set under the mutex so that resumeLoop cannot miss it between testing its condition
// and going to sleep. The join waits for a resume already under way, because that thread uses the
// members destroyed next.
SensingService::~SensingService() {
    {
        std::lock_guard lock(resumeMutex_);
        resumeQuit_ = true;
    }
    resumeWake_.notify_all();
    if (resumeThread_.joinable()) resumeThread_.join();
}

void SensingService::communicationSessionStarting() {
    // A stream lost in an earlier session is history.
    stream_.forgetLostStream();
    // The producer is prepared before the queue is switched to the ring, so that no sample goes to
    // a ring that is not set up yet.
    setupIpcProducer();
    setUseIPC(true);
}

void SensingService::sessionSettings(bool resumeSensingAfterLinkLoss) {
    stream_.setResumeAfterLinkLoss(resumeSensingAfterLinkLoss);
}

// Raises a flag and wakes the resume thread instead of resuming here, since the replay waits for
// device answers and would hold up the calling thread. Several links that become ready before the
// loop wakes merge into one resume.
void SensingService::linkReady() {
    if (!stream_.resumePending()) return;
    {
        std::lock_guard lock(resumeMutex_);
        // Once the destructor has set this flag no thread may be started any more, as its join
        // could already be past.
        if (resumeQuit_) return;
        resumeAsked_ = true;
        if (!resumeThread_.joinable()) resumeThread_ = std::thread([this] { resumeLoop(); });
    }
    resumeWake_.notify_one();
}

void SensingService::resumeLoop() {
    KestLib::setCurrentThreadName("Sense resume");
    std::unique_lock lock(resumeMutex_);
    for (;;) {
        resumeWake_.wait(lock, [this] { return resumeAsked_ || resumeQuit_; });
        if (resumeQuit_) return;
        // Cleared before the work, so a link that becomes ready during resumeStream sets it again
        // and the loop makes another round instead of sleeping.
        resumeAsked_ = false;
        // The mutex is released during the resume, which may wait seconds for answers; linkReady
        // needs it to post the next request and the destructor to ask for the end.
        lock.unlock();
        // An exception that left the thread function would terminate the process, so it ends here
        // as a log entry and the loop stays ready for the next link.
        try {
            resumeStream();
        } catch (...) {
            log_.error("Resuming the stream failed: {}",
                       KestLib::describeFailure(std::current_exception()));
        }
        lock.lock();
    }
}

// ---- a stream lost with its link ----

int SensingService::resumeStream() {
    std::lock_guard lock(streamControlMutex_);
    // Tested again under the lock, because a stopSensing may have cancelled the resume since
    // linkReady saw it pending.
    if (!stream_.resumePending()) return METHOD_SUCCESS;
    if (!host_.isLinkUp()) return SESSION_NOT_STARTED_ERROR;
    // A copy, so that sentMutex_ is not held during the awaited sends.
    const std::vector<SentSenseCommand> configuration = sentConfiguration();
    log_.info("Resuming the stream on the new link: {} sense command(s), then the stream start",
              configuration.size());
    stream_.beginResume();
    // One awaited transaction per command, in recorded order, with the stream start last. If the
    // second of three commands fails, neither the third nor the stream start is sent. These sends
    // bypass recordSent, so the record stays as it is for a further resume.
    for (const SentSenseCommand& c : configuration) {
        Transaction t;
        t.addCommand(senseCommand(c.subId, c.payload));
        if (const int code = sendAwaited(t, "resumeSensing", RESUME_TIMEOUT_MS); code != 0)
            return resumeFailed(code);
    }
    Transaction start;
    start.addCommand(Command(KestLib::STREAM, KestLib::STREAM_START));
    if (const int code = sendAwaited(start, "resumeSensing", RESUME_TIMEOUT_MS); code != 0)
        return resumeFailed(code);
    stream_.resumed();
    log_.warn("The stream resumed on the new link");
    return METHOD_SUCCESS;
}

// Decides whether a failed resume may be tried again. A time-out while the link is down returns
// without cancelling, so the next linkReady finds the resume still waiting; the same time-out with
// the link up counts as the device's failure and cancels it.
int SensingService::resumeFailed(int code) {
    if (code == SESSION_NOT_STARTED_ERROR || !host_.isLinkUp()) {
        log_.warn("The link went again during the resume; the stream resumes on the next link");
        return SESSION_NOT_STARTED_ERROR;
    }
    log_.error("The stream could not be resumed on the new link (0x{:X}); it stays ended",
               static_cast<std::uint32_t>(code));
    stream_.cancelResume();
    return code;
}

SensingService::SampleReadGate SensingService::sampleReadGate() const {
    if (stream_.isStreamingMode() || stream_.resumePending())
        return {.read = true, .block = true, .lostText = stream_.lostStreamText()};
    // Neither running nor waiting to resume from here on. An empty text means no stream was lost,
    // and the default gate refuses the read; otherwise sets left over may be read but not waited
    // for, since no more will come.
    std::string lost = stream_.lostStreamText();
    if (lost.empty()) return {};
    return {.read = stream_.lostStreamReadable(), .block = false, .lostText = std::move(lost)};
}

// Erasing before appending keeps one entry per sub id and moves a repeated command to the end:
// channels, multiplexer, then channels again leaves multiplexer, channels. The record therefore
// does not grow with repeated calls.
void SensingService::recordSent(std::uint16_t subId, std::span<const std::uint8_t> payload) {
    std::lock_guard lock(sentMutex_);
    std::erase_if(sent_, [subId](const SentSenseCommand& c) { return c.subId == subId; });
    sent_.push_back({subId, std::vector<std::uint8_t>(payload.begin(), payload.end())});
}

// Commands with another id are skipped, because the replay rebuilds each entry as a SENSE command.
void SensingService::recordSent(const Transaction& t) {
    for (const auto& c : t.getCommandList())
        if (c->getCommandId() == KestLib::SENSE) recordSent(c->getSubCommandId(), c->payload());
}

std::vector<SensingService::SentSenseCommand> SensingService::sentConfiguration() const {
    std::lock_guard lock(sentMutex_);
    return sent_;
}

void SensingService::sessionStopped() {
    endStreamingAtSessionStop();
    stopLoggingData();
}

void SensingService::attach(CommandManager& commandManager, LinkProvider* links) {
    stream_.setLinkProvider(links);
    commandManager.setStreamMessageProcessor(&stream_);
}

// Undoes attach in reverse: the command manager lets go of the stream processor before the
// processor loses its link provider, so no message is processed without one.
void SensingService::detach(CommandManager& commandManager) {
    commandManager.setStreamMessageProcessor(nullptr);
    stream_.setLinkProvider(nullptr);
}

// Covers a running stream alone. While a lost stream waits for its resume, streaming mode is off
// and this returns false, so the configuration can still be changed and the resume replays the
// changed one.
bool SensingService::refusedWhileStreaming(const char* operation) {
    if (!stream_.isStreamingMode()) return false;
    log_.error("{}() cannot be called when already in streaming mode.", operation);
    return true;
}

// ---- sense configuration ----

int SensingService::configureSensing(int samplesPerPacket, int dataRateIndex, int theTimeOut) {
    if (refusedWhileStreaming("configureSensing"))
        return METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS;
    const auto spp = static_cast<std::uint8_t>(samplesPerPacket);
    const auto rate = static_cast<std::uint8_t>(dataRateIndex);
    Transaction t;
    t.addCommand(senseCommand(KestLib::SENSE_WRITE_SENSE_CH_CFG,
                              SC::channelForm(SC::allChannelsMask(), spp, rate)));
    // The queue, the channel info and the record for the resume are updated before the send, so
    // they hold the requested settings whatever the send returns.
    queue_.setNumChannels(MAXIMUM_SENSE_CHANNELS);
    queue_.setSamplesPerPacket(spp);
    queue_.setDataRate(rate);
    // Must follow the queue setters, since it reads the channel count and the data rate back from
    // the queue.
    publishChannelInfo();
    recordSent(t);
    return sendAwaited(t, "configureSensing", theTimeOut);
}

int SensingService::configureDefaultSensing(bool reversePolarity, int theTimeOut) {
    if (refusedWhileStreaming("configureDefaultSensing"))
        return METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS;
    const SC::MuxTables mux = SC::defaultMux(reversePolarity);
    // Both commands travel in one transaction, so a single awaited result covers the channel
    // settings and the multiplexer tables.
    Transaction t;
    t.addCommand(senseCommand(KestLib::SENSE_WRITE_SENSE_CH_CFG,
                              SC::channelForm(SC::allChannelsMask(), 2, 2)));
    t.addCommand(senseCommand(KestLib::SENSE_WRITE_SENSE_MUX_CFG,
                              SC::muxPayload(mux.negative, mux.positive)));
    queue_.setNumChannels(MAXIMUM_SENSE_CHANNELS);
    queue_.setSamplesPerPacket(2);
    // The device is told 1000 Hz; the tics the loss check expects follow it.
    queue_.setDataRate(2);
    publishChannelInfo();
    recordSent(t);
    return sendAwaited(t, "configureDefaultSensing", theTimeOut);
}

// The form that does not wait: channels and multiplexer go out as two queued transactions, each
// recorded by its helper. Success therefore means that no stream was running, not that the device
// has accepted the settings.
int SensingService::configureDefaultSensing(bool reversePolarity) {
    if (refusedWhileStreaming("configureDefaultSensing"))
        return METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS;
    const SC::MuxTables mux = SC::defaultMux(reversePolarity);
    configureSense2(SC::allChannelsMask(), 2, 2);
    configureMux(mux.negative, mux.positive, false);
    queue_.setNumChannels(MAXIMUM_SENSE_CHANNELS);
    queue_.setSamplesPerPacket(2);
    queue_.setDataRate(2);
    publishChannelInfo();
    return METHOD_SUCCESS;
}

int SensingService::configureSenseFromExport(std::uint8_t samplesPerPacket,
                                             std::uint8_t sampleDataRateIndex) {
    if (refusedWhileStreaming("configureSenseFromExport"))
        return METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS;
    Transaction t;
    t.addCommand(senseCommand(
        KestLib::SENSE_WRITE_SENSE_CH_CFG,
        SC::channelForm(SC::allChannelsMask(), samplesPerPacket, sampleDataRateIndex)));
    queue_.setNumChannels(MAXIMUM_SENSE_CHANNELS);
    queue_.setSamplesPerPacket(samplesPerPacket);
    queue_.setDataRate(sampleDataRateIndex);
    publishChannelInfo();
    recordSent(t);
    // Success means the transaction was queued, not that the device has answered; a transaction
    // that could not be queued is reported as a time-out.
    return host_.queueTransaction(t, "configureSenseFromExport")
               ? METHOD_SUCCESS
               : METHOD_PROCESSING_TIMEOUT_EXPIRED;
}

// Records and queues the command but leaves the local queue and the channel info alone; a caller
// that changes the layout must update them itself, as configureDefaultSensing does.
void SensingService::configureSense2(std::span<const std::uint8_t> channelBits,
                                     std::uint8_t samplesPerPacket,
                                     std::uint8_t sampleDataRateIndex) {
    const auto payload = SC::channelForm(channelBits, samplesPerPacket, sampleDataRateIndex);
    log_.debug("configureSense2(), commandData = {}", KestLib::hexDump(payload));
    Transaction t;
    t.addCommand(senseCommand(KestLib::SENSE_WRITE_SENSE_CH_CFG, payload));
    recordSent(t);
    host_.queueTransaction(t, "configureSense2");
}

// Sends a channel count where the other methods send a mask of channel bits. Both forms share one
// sub id, so in the record this one replaces theirs, and a resume replays whichever came last.
void SensingService::configureSense(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                                    std::uint8_t sampleDataRateIndex) {
    log_.debug(
        "configureSense() called, numChannels = {}, samplesPerPacket = {}, sampleDataRateIndex = "
        "{}, {}",
        numChannels, samplesPerPacket, sampleDataRateIndex, SC::rateText(sampleDataRateIndex));
    const auto payload = SC::countForm(numChannels, samplesPerPacket, sampleDataRateIndex);
    recordSent(KestLib::SENSE_WRITE_SENSE_CH_CFG, payload);
    const auto bytes = host_.sendDirect(KestLib::SENSE, KestLib::SENSE_WRITE_SENSE_CH_CFG, payload);
    log_.warn("configureSense(), commandData = {}", KestLib::hexDump(bytes));
}

// No outcome reaches the caller on either path. Where the device's answer matters, put the
// multiplexer command into a transaction of your own and return what sendAwaited gives, as the
// awaited configureDefaultSensing does.
void SensingService::configureMux(std::span<const std::uint8_t> negDataSettings,
                                  std::span<const std::uint8_t> posDataSettings,
                                  bool isTransSynchronized) {
    Transaction t;
    t.addCommand(senseCommand(KestLib::SENSE_WRITE_SENSE_MUX_CFG,
                              SC::muxPayload(negDataSettings, posDataSettings)));
    recordSent(t);
    if (isTransSynchronized)
        sendAwaited(t, "ConfigureMux Command", MUX_SEND_TIMEOUT_MS);
    else
        host_.queueTransaction(t, "ConfigureMux Command");
}

int SensingService::applySenseDataFromConfigFile(bool synchronizedSend) {
    if (const int code = config_.lastReadCode(); code != 0) return code;
    const auto file = config_.file();
    // With no configuration file held there is nothing to apply, which counts as success and sends
    // nothing.
    if (!file) return METHOD_SUCCESS;
    const auto& channels = file->getSenseChannelList();
    const auto negative = SC::getSenseSettings(false, channels);
    const auto positive = SC::getSenseSettings(true, channels);
    // Both tables must exist before anything is sent, so a file with too many channels leaves the
    // device's multiplexer and the record untouched.
    if (!negative || !positive)
        throw KestLib::KestError(fmt::format(
            "the configuration file defines {} sense channels; the ENS senses at most {}",
            channels.size(), MAXIMUM_SENSE_CHANNELS));
    configureMux(*negative, *positive, synchronizedSend);
    publishChannelInfo();
    return METHOD_SUCCESS;
}

void SensingService::publishChannelInfo() {
    // The channels a sample read takes (see channelCountDiffers): the file's
    // sense channels when a configuration file is held, else all of them.
    ChannelInfo info;
    if (const auto file = config_.file()) {
        const auto& channels = file->getSenseChannelList();
        info.count = static_cast<std::uint32_t>(channels.size());
        for (const auto& c : channels) info.names.push_back(c.senseChannelName);
    } else {
        // Without a file the names stay empty; readers get the count alone.
        info.count = static_cast<std::uint32_t>(queue_.getNumChannels());
    }
    constexpr std::uint32_t RATES_HZ[] = {250, 500, 1000};
    const int rate = queue_.getDataRate();
    // The index picks the rate, so 2 publishes 1000 Hz. An index outside 0 to 2 publishes 0
    // instead of reading past the table.
    info.rateHz = rate >= 0 && rate <= 2 ? RATES_HZ[rate] : 0;
    ring_.setChannelInfo(std::move(info));
}

int SensingService::startSensing(int theTimeOut) {
    // Held over the send and the wait for the first data, so a stop or a resume from another
    // thread waits until the start is decided.
    std::lock_guard lock(streamControlMutex_);
    return startSensingLocked(theTimeOut);
}

// The caller must hold streamControlMutex_.
int SensingService::startSensingLocked(int theTimeOut) {
    if (refusedWhileStreaming("startSensing")) return METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS;
    // The new stream's first message is the loss baseline, not the last tic
    // of an earlier stream.
    stream_.beginStream();
    // Armed before the start goes out, because the first stream message can arrive on the receive
    // thread before sendAwaited returns.
    stream_.expectSenseData();
    Transaction t;
    t.addCommand(Command(KestLib::STREAM, KestLib::STREAM_START));
    const int result = sendAwaited(t, "startSensing", theTimeOut);
    if (result != 0) return result;
    // Set as soon as the device has accepted the start and before the wait for data. If no data
    // comes in time, the call fails with streaming mode still on, and stopSensing is needed before
    // another start.
    stream_.setStreamingMode(true);
    return stream_.waitForSenseData(theTimeOut);
}

int SensingService::startSensingForExport(int theTimeOut, KestLib::OutcomeText& text) {
    const int result = startSensing(theTimeOut);
    // A stream that runs already is what the caller asked for.
    if (result == METHOD_SUCCESS || result == METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS) {
        text.set("startSensing() Success!!");
        return METHOD_SUCCESS;
    }
    // Streaming mode tells the two time-outs apart: when it is on, the start was accepted but no
    // data followed; when it is off, the start itself got no answer.
    text.set(fmt::format(
        "startSensing() failed, the stream did not start (0x{:X}): {}!!",
        static_cast<std::uint32_t>(result),
        result == METHOD_PROCESSING_TIMEOUT_EXPIRED
            ? (stream_.isStreamingMode()
                   ? "no stream message came in time; call stopSensing before starting again"
                   : "the ENS did not answer (is the session started?)")
            : "the ENS refused the stream start"));
    return result;
}

int SensingService::stopSensingForExport(int theTimeOut, KestLib::OutcomeText& text) {
    const int result = stopSensing(theTimeOut);
    if (result == METHOD_SUCCESS) {
        text.set("stopSensing() Success!!");
        return METHOD_SUCCESS;
    }
    // Streaming mode has ended all the same: the library reads no more samples.
    text.set(fmt::format("stopSensing() failed, the ENS did not confirm the stop (0x{:X})!!",
                         static_cast<std::uint32_t>(result)));
    return result;
}

void SensingService::endStreamingAtSessionStop() {
    std::lock_guard lock(streamControlMutex_);
    // A stream lost with its link is not resumed after the session, and its
    // sets can no longer be read (the ring goes with the session).
    stream_.cancelResume();
    stream_.closeLostStream();
    // The calls above come before this test because a lost stream is no longer in streaming mode;
    // behind it, its resume would stay pending into the next session.
    if (!stream_.isStreamingMode()) return;
    log_.info("the session stopped while streaming: leaving streaming mode");
    stream_.setStreamingMode(false);
}

int SensingService::stopSensing(int theTimeOut) {
    std::lock_guard lock(streamControlMutex_);
    // Tested before streaming mode, which ended with the link: the check below would otherwise
    // return success with the resume still pending and the recording still open.
    if (stream_.resumePending()) {
        // The caller stops the stream its link loss ended: it is not resumed.
        log_.info("stopSensing() while the stream waits for a new link: it is not resumed");
        stream_.cancelResume();
        recording_.stopLoggingData();
        return METHOD_SUCCESS;
    }
    if (!stream_.isStreamingMode()) {
        log_.error("stopSensing() is not needed when sensing already stopped.");
        return METHOD_SUCCESS;
    }
    int result = METHOD_SUCCESS;
    // Zero means do not wait: the stop is sent directly and the result stays success. With a
    // time-out the result is the device's answer, yet streaming mode ends in both cases, so a
    // failed stop does not block the next start.
    if (theTimeOut == 0) {
        const auto bytes = host_.sendDirect(KestLib::STREAM, KestLib::STREAM_STOP, {});
        log_.debug("Stop Uplink Command Data = {}", KestLib::hexDump(bytes));
        stream_.setStreamingMode(false);
    } else {
        Transaction t;
        t.addCommand(Command(KestLib::STREAM, KestLib::STREAM_STOP));
        result = sendAwaited(t, "stopSensing", theTimeOut);
        stream_.setStreamingMode(false);
    }
    // A link lost while the stop was under way leaves nothing to resume.
    stream_.cancelResume();
    recording_.stopLoggingData();
    return result;
}

// The arguments work both ways: each comes back as the setting now held, or as an error marker
// when it was refused. Commands are gathered in one transaction that is queued after all three
// values pass, so one bad value sends nothing.
int SensingService::setFilterValues(int& lowPassFilter1Value, int& lowPassFilter2Value,
                                    int& highPassFilterValue) {
    const int previousLpf1 = theFilterValues_.lowPassFilter1Value;
    const int previousLpf2 = theFilterValues_.lowPassFilter2Value;
    Transaction t;
    auto filterCommand = [&](std::uint16_t sub, std::uint8_t value) {
        const std::vector<std::uint8_t> payload{SC::FILTER_SELECTOR, value};
        t.addCommand(senseCommand(sub, payload));
    };

    // A kept filter adds no command; the caller gets the stored setting, and an earlier command
    // for that filter stays in the record.
    if (lowPassFilter1Value == KEST_KEEP_PREVIOUS_VALUE) {
        lowPassFilter1Value = theFilterValues_.lowPassFilter1Value;
    } else {
        if (lowPassFilter1Value == KEST_USE_DEFAULT_VALUE)
            lowPassFilter1Value = LPF1_450_HZ_SETTING;
        // The default marker is already replaced by a real setting here, so the lookup and the
        // stored value both see that setting. No result means the setting has no firmware value.
        const auto fw = SC::lowPass1FirmwareValue(lowPassFilter1Value);
        if (!fw) {
            lowPassFilter1Value = SENSE_LOW_PASS_FILTER1_VALUE_ERROR;
            return SENSE_SET_FILTER_METHOD_ERROR;
        }
        filterCommand(KestLib::SENSE_WRITE_INPUT_LPF, *fw);
        log_.debug("lowPassFilter1Value = {}, firmwareIndexValue = {}", lowPassFilter1Value, *fw);
        theFilterValues_.lowPassFilter1Value = lowPassFilter1Value;
    }

    if (lowPassFilter2Value == KEST_KEEP_PREVIOUS_VALUE) {
        lowPassFilter2Value = theFilterValues_.lowPassFilter2Value;
    } else {
        if (lowPassFilter2Value == KEST_USE_DEFAULT_VALUE)
            lowPassFilter2Value = LPF2_1700_HZ_SETTING;
        const auto fw = SC::lowPass2FirmwareValue(lowPassFilter2Value);
        if (!fw) {
            lowPassFilter2Value = SENSE_LOW_PASS_FILTER2_VALUE_ERROR;
            theFilterValues_.lowPassFilter1Value = previousLpf1;
            return SENSE_SET_FILTER_METHOD_ERROR;
        }
        filterCommand(KestLib::SENSE_WRITE_OUTPUT_LPF, *fw);
        log_.debug("lowPassFilter2Value = {}, firmwareIndexValue = {}", lowPassFilter2Value, *fw);
        theFilterValues_.lowPassFilter2Value = lowPassFilter2Value;
    }

    if (highPassFilterValue == KEST_KEEP_PREVIOUS_VALUE) {
        highPassFilterValue = theFilterValues_.highPassFilterValue;
    } else {
        if (highPassFilterValue == KEST_USE_DEFAULT_VALUE)
            highPassFilterValue = HPF_0_85_HZ_SETTING;
        const auto fw = SC::highPassFirmwareValue(highPassFilterValue);
        if (!fw) {
            highPassFilterValue = SENSE_HIGH_PASS_FILTER_VALUE_ERROR;
            // The first two filters may already have stored new settings, but their commands are
            // dropped with the transaction. Both stored values go back to those held on entry, so
            // they match what was last queued.
            theFilterValues_.lowPassFilter1Value = previousLpf1;
            theFilterValues_.lowPassFilter2Value = previousLpf2;
            return SENSE_SET_FILTER_METHOD_ERROR;
        }
        filterCommand(KestLib::SENSE_WRITE_HPF, *fw);
        log_.debug("highPassFilterValue = {}, firmwareRegisterValue = {}", highPassFilterValue,
                   *fw);
        theFilterValues_.highPassFilterValue = highPassFilterValue;
    }
    recordSent(t);
    host_.queueTransaction(t, "setFilterValues");
    return METHOD_SUCCESS;
}

int SensingService::getFilterValues(int& lowPassFilter1Value, int& lowPassFilter2Value,
                                    int& highPassFilterValue) const {
    // Answers from the stored settings without asking the device; before the first successful
    // setFilterValues these are the initial 6, 9 and 1.
    lowPassFilter1Value = theFilterValues_.lowPassFilter1Value;
    lowPassFilter2Value = theFilterValues_.lowPassFilter2Value;
    highPassFilterValue = theFilterValues_.highPassFilterValue;
    return METHOD_SUCCESS;
}

void SensingService::senseWriteBlankingValue(std::uint32_t value) {
    log_.debug("senseWriteBlankingValue() called, value = {}", value);
    // Lowest byte first, independent of the host's byte order: 0x01020304 is sent as 04 03 02 01.
    const std::uint8_t payload[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    recordSent(KestLib::SENSE_WRITE_SENSE_BLANK_VAL, payload);
    const auto bytes =
        host_.sendDirect(KestLib::SENSE, KestLib::SENSE_WRITE_SENSE_BLANK_VAL, payload);
    log_.warn("senseWriteBlankingValue(), commandData = {}", KestLib::hexDump(bytes));
}

// Starts without awaiting an answer or first data, so streaming mode is on as soon as the command
// is sent. The argument is not used.
void SensingService::startStreaming(int) {
    std::lock_guard lock(streamControlMutex_);
    stream_.beginStream();
    const auto bytes = host_.sendDirect(KestLib::STREAM, KestLib::STREAM_START, {});
    log_.debug("Start Uplink Command Data = {}", KestLib::hexDump(bytes));
    stream_.setStreamingMode(true);
}

// ---- recording ----

int SensingService::setDataFileNames(const std::optional<std::string>& senseDataFileName,
                                     const std::optional<std::string>& stimDataFileName,
                                     bool useRam) {
    return recording_.setDataFileNames(senseDataFileName, stimDataFileName, useRam);
}

// ---- simulated input ----

int SensingService::configureSenseSimFile(const std::string& simSenseDataFile, int) {
    try {
        if (refusedWhileStreaming("configureSenseSimFile"))
            return METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS;
        // The error_code overloads report a path that cannot be examined as not existing instead
        // of throwing, so it ends as "file not found".
        auto isFile = [](const std::string& path) {
            std::error_code ec;
            return !path.empty() && std::filesystem::exists(path, ec) &&
                   !std::filesystem::is_directory(path, ec);
        };
        // The name is tried as given and then as dataFilePath maps it, but the command below
        // carries it as given.
        if (!isFile(simSenseDataFile) && !isFile(KestLib::dataFilePath(simSenseDataFile)))
            return SESSION_ENS_SIM_DATA_FILE_NOT_FOUND;
        const std::vector<std::uint8_t> payload = SC::utf16le(simSenseDataFile);
        // The command's length has 16 bits. UTF-16 takes two bytes per code unit, so a name of
        // 32767 units (65534 bytes) still fits.
        if (payload.size() > 0xFFFF) throw KestLib::KestError("the file name is too long");
        Transaction t;
        t.addCommand(Command(KestLib::SIMULATION_SET, KestLib::SIMULATE_ENS_DATA_FROM_FILE,
                             static_cast<std::uint16_t>(payload.size()), payload));
        log_.info("Sending command = SimulationSubMsgIDs.SIMULATE_ENS_DATA_FROM_FILE");
        // Not recorded as sense configuration, so a resume does not repeat it.
        host_.queueTransaction(t, "configureSenseSimFile");
        return METHOD_SUCCESS;
    } catch (const std::exception& e) {
        log_.error("configureSenseSimFile() exception, e = {}", e.what());
        return METHOD_EXECUTION_EXCEPTION;
    }
}

// ---- shared memory ----

void SensingService::setupIpcProducer() {
    std::string problem;
    const SharedMemoryAccess access = SharedMemoryAccess::forGroupName(sharedMemoryGroup_, problem);
    // A problem with the group name is logged and does not stop the setup; the access that came
    // back is used.
    if (!problem.empty()) log_.error("SharedMemoryGroup: {}", problem);
    // Access and channel info are handed over before the producer is set up, so they are in place
    // when it starts.
    ring_.setAccess(access);
    publishChannelInfo();
    ring_.setupIpcProducer();
}

// ---- exports ----

int SensingService::configureSenseForExport(bool senseConfigured, int samplesPerPacket,
                                            int dataRateIndex) {
    if (!senseConfigured) return SENSE_CONFIG_NOT_SET_ERROR;
    // Two bytes per value: 256 channels with 4 samples make 2048 bytes and pass, 5 samples make
    // 2560 and are refused. The 2LL makes the product 64 bits wide, so a large sample count cannot
    // overflow before the comparison.
    const long long packet = 2LL * queue_.getNumChannels() * samplesPerPacket;
    if (packet > MAXIMUM_SENSE_BUFFER_BYTES) return SENSE_CONFIG_BUFFER_TOO_LARGE_ERROR;
    if (dataRateIndex < 0 || dataRateIndex > 2) return SENSE_CONFIG_INVALID_DATA_RATE_ERROR;
    configureSenseFromExport(static_cast<std::uint8_t>(samplesPerPacket),
                             static_cast<std::uint8_t>(dataRateIndex));
    return METHOD_SUCCESS;
}

// Without a file no count is refused here. A negative count becomes a huge size_t and so differs
// from the size of the list.
bool SensingService::channelCountDiffers(int numChannels) const {
    const auto file = config_.file();
    return file && static_cast<std::size_t>(numChannels) != file->getSenseChannelList().size();
}

int SensingService::getNextSample(int numChannels, std::uint32_t& ticCountInMs,
                                  std::int16_t* samples) {
    // A record holds 258 values; nothing outside it or the caller's buffer is touched.
    if (numChannels < 1 || numChannels > SenseData::NUM_VALUES)
        return SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE;
    if (channelCountDiffers(numChannels)) return SENSE_CHANNEL_COUNT_ERROR;
    // The size is in bytes, two for each 16-bit value: 4 channels ask for 8 bytes.
    if (queue_.getSampleData2(ticCountInMs, samples, 2 * static_cast<std::size_t>(numChannels)))
        return METHOD_SUCCESS_MORE_SAMPLES_AVAIL;
    // Overwrites the tic, so a caller that ignores the return code does not take an old tic for a
    // new sample.
    ticCountInMs = SenseData::NO_SAMPLE;
    KestLib::KestLogger::exportDebug("No More Samples!!");
    return METHOD_SUCCESS_NO_MORE_SAMPLES;
}

int SensingService::getNextSampleSet(int numChannels, std::uint32_t& numSamples,
                                     std::uint32_t* ticCountsInMs, std::int16_t* samples,
                                     std::uint32_t maxBlockingTimeInMs) {
    if (channelCountDiffers(numChannels)) return SENSE_CHANNEL_COUNT_ERROR;
    // Unlike getNextSample this read may wait, bounded by maxBlockingTimeInMs. The byte size
    // covers one sample of all requested channels, not the whole set.
    if (queue_.getSampleSetData(numSamples, ticCountsInMs, samples,
                                2 * static_cast<std::size_t>(numChannels), maxBlockingTimeInMs))
        return METHOD_SUCCESS_MORE_SAMPLES_AVAIL;
    KestLib::KestLogger::exportDebug("No More Samples!!");
    return METHOD_SUCCESS_NO_MORE_SAMPLES;
}

}  // namespace ServerModel

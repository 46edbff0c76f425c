/*
 * Records the sample stream to an EDF file with a sidecar, one recording at a time. A start checks
 * the target, gathers settings, configuration and device facts into a setup, lets a new recorder
 * create its files and then registers it with the sample fan-out, from where the sets arrive. A
 * stop unregisters the recorder and finishes it, but keeps the object so that its statistics and a
 * late error can still be read. One mutex serialises start, stop and status; a non-zero consumer_
 * means that a recorder is registered.
 */
#include "core/RecordingService.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/INIFile3.h"
#include "base/ProfileFile.h"
#include "base/RegularFile.h"
#include "base/Text.h"
#include "core/SensingService.h"
#include "kestlib.h"

namespace ServerModel {

namespace {
KestLib::Logger& serviceLog() {
    return KestLib::KestLogger::getLogger("ServerModel.RecordingService");
}
// A configuration file is small; a copy in the sidecar is bounded all the same.
constexpr std::size_t MAX_CONFIG_COPY_BYTES = 16u << 20;
}  // namespace

RecordingService::RecordingService(SensingService& sensing, Context context,
                                   EdfRecorder::SinkFactory sinks)
    : sensing_(sensing),
      context_(std::move(context)),
      sinks_(std::move(sinks)),
      log_(serviceLog()) {}

RecordingService::~RecordingService() {
    std::lock_guard lock(mutex_);
    endLocked();
}

// Takes the error out of the recorder, so whichever of start, stop or status asks first is the one
// that reports it. Returns 0 and leaves text alone when there is none.
int RecordingService::reportNewError(KestLib::OutcomeText& text) {
    if (!recorder_) return 0;
    const std::string error = recorder_->takeNewError();
    if (error.empty()) return 0;
    text.set("The recording stopped: " + error);
    return METHOD_EXECUTION_EXCEPTION;
}

// Returns the reason not to record to this path, or "" when it is usable. The extension check
// ignores case, so "a.EDF" passes, while a file named just ".edf" has no extension and is refused.
std::string RecordingService::refusal(const std::string& path, bool overwrite) const {
    namespace fs = std::filesystem;
    if (path.empty()) return "no file named";
    const fs::path p(path);
    if (!KestLib::equalsIgnoreCase(p.extension().string(), ".edf"))
        return path + ": name a .edf file";
    // A bare name such as "a.edf" has no parent path and means the current folder.
    const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return path + ": the folder " + folder.string() + " does not exist";
    // Creating an entry in a folder needs both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return path + ": the folder " + folder.string() + " is not writable";
    // Either file alone can block the start, so a leftover sidecar counts too. symlink_status does
    // not follow links: a symbolic link, even a dangling one, exists but is not a regular file,
    // and is refused with overwrite as well.
    for (const std::string& f : {path, EdfRecorder::sidecarPath(path)}) {
        const fs::file_status st = fs::symlink_status(f, ec);
        if (fs::is_directory(st)) return f + " is a folder";
        if (fs::exists(st) && !overwrite)
            return f + " exists (kest_record_start overwrites only with KEST_RECORD_OVERWRITE)";
        if (fs::exists(st) && !fs::is_regular_file(st)) return f + " is not a regular file";
    }
    return "";
}

int RecordingService::start(const std::string& path, int flags, int annotationsPerSecond,
                            KestLib::OutcomeText& text) {
    std::lock_guard lock(mutex_);
    // An unreported failure of the last recording is returned instead of starting a new one. The
    // failed recorder is unregistered here, so the same call made again can go ahead.
    if (const int rc = reportNewError(text); rc != 0) {
        endLocked();
        return rc;
    }
    // A failed recorder stays registered after status() has reported its error. It does not block
    // a new start; endLocked() below clears it away.
    if (consumer_ != 0 && recorder_->stats().state != RecordingState::Failed) {
        text.set("kest_record_start(): a recording runs already (" +
                 recorder_->stats().currentFile + "); kest_record_stop() ends it");
        return METHOD_EXECUTION_EXCEPTION;
    }
    if (annotationsPerSecond < 0 || annotationsPerSecond > EdfRecorder::MAX_ANNOTATION_SIGNALS *
                                                               EdfRecorder::RECORDS_PER_SECOND) {
        text.set("kest_record_start(): annotationsPerSecond is 0 (default) to 640");
        return METHOD_EXECUTION_EXCEPTION;
    }
    const bool overwrite = (flags & OVERWRITE) != 0;
    if (const std::string why = refusal(path, overwrite); !why.empty()) {
        text.set("kest_record_start(): " + why);
        log_.error("Recording not started: {}", why);
        return METHOD_EXECUTION_EXCEPTION;
    }

    RecordingSetup setup;
    setup.path = path;
    setup.overwrite = overwrite;
    if (annotationsPerSecond > 0) setup.annotationsPerSecond = annotationsPerSecond;
    // Stays false unless the key says On, true or 1, also when the settings file cannot be read.
    // Such a file does not prevent the recording.
    bool withSubject = false;
    try {
        const KestLib::INIFile3 ini(context_.settingsPath(),
                                    KestLib::CaseSensitiviy::CaseSensitive);
        setup.scales = KestLib::SenseScale::fromSettings(ini);
        if (ini.DoesParameterExist("KestLibSettings", SUBJECT_ID_KEY)) {
            const std::string v(KestLib::trimBlanks(ini.get("KestLibSettings", SUBJECT_ID_KEY)));
            withSubject = KestLib::equalsIgnoreCase(v, "On") ||
                          KestLib::equalsIgnoreCase(v, "true") || v == "1";
        }
    } catch (const std::exception& e) {
        log_.error(
            "The settings file cannot be read for the recording ({}): no scales, no "
            "subject ID",
            e.what());
    }
    for (const std::string& p : setup.scales.problems())
        log_.warn(
            "[SenseScale] {} is not a scale (\"0.195 uV\"): that channel stays in digital units",
            p);
    // Without a configuration the names, channel count and experiment id keep the setup's
    // defaults. A configuration file that cannot be read back only leaves its copy empty.
    if (const auto file = context_.configFile()) {
        for (const auto& c : file->getSenseChannelList())
            setup.channelNames.push_back(c.senseChannelName);
        setup.channels = static_cast<int>(setup.channelNames.size());
        setup.experimentId = file->getConfigurationName();
        if (withSubject) setup.subjectId = file->getSubjectId();
        setup.configPath = file->getFileName();
        if (auto content = KestLib::readRegularFile(setup.configPath, MAX_CONFIG_COPY_BYTES))
            setup.configContent.assign(content->begin(), content->end());
    }
    setup.libraryVersion = context_.libraryVersion;
    setup.firmwareVersion = context_.firmwareVersion();
    setup.device = context_.device();

    endLocked();  // the last recording's recorder, finished already
    // Held locally until the files are created and the consumer is registered. If either step
    // fails, recorder_ still is the previous recording and status() goes on showing its figures.
    auto recorder = std::make_shared<EdfRecorder>(std::move(setup), sinks_);
    if (const std::string why = recorder->begin(); !why.empty()) {
        text.set("kest_record_start(): " + why);
        log_.error("Recording not started: {}", why);
        return METHOD_EXECUTION_EXCEPTION;
    }
    // A queue of four seconds at the device's usual packing: the disk may
    // stall for a while before sets are lost (and filled).
    const ConsumerId id = sensing_.registerSampleConsumer(recorder, {"recorder", 1024});
    if (id == 0) {
        recorder->finish();
        text.set("kest_record_start(): no more consumers of the sample stream can be registered");
        return METHOD_EXECUTION_EXCEPTION;
    }
    recorder_ = std::move(recorder);
    consumer_ = id;
    text.set("kest_record_start() Success!! Recording to " + path);
    return 0;
}

// The caller holds mutex_. Does nothing when no recorder is registered, so start, stop and the
// destructor can all call it. recorder_ is kept for its statistics.
void RecordingService::endLocked() {
    if (consumer_ != 0 && recorder_) {
        // A stream that stopped already: its end is on the way to the recorder.
        if (!sensing_.isStreamingMode()) {
            // Unregistering at once would cut off sets still queued for the recorder. The wait
            // ends when the recorder has seen the stream's end or after STREAM_END_WAIT_MS; mutex_
            // is held meanwhile, so status() waits too. While the stream still runs there is no
            // wait.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(STREAM_END_WAIT_MS);
            while (recorder_->inStream() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Unregistered before finish(), so the file is not completed while the recorder is still a
        // consumer.
        sensing_.unregisterSampleConsumer(consumer_);
        consumer_ = 0;
        recorder_->finish();
    }
}

int RecordingService::stop(KestLib::OutcomeText& text) {
    std::lock_guard lock(mutex_);
    // Read before endLocked(), which sets consumer_ to 0.
    const bool running = consumer_ != 0;
    endLocked();
    // Asked after the recorder has finished, so that an error from completing the file is reported
    // by this stop as well.
    if (const int rc = reportNewError(text); rc != 0) return rc;
    if (!running) {
        text.set("kest_record_stop(): no recording runs");
        return 0;
    }
    const RecordingStats s = recorder_->stats();
    text.set("kest_record_stop() Success!! " + std::to_string(s.files) + " files, " +
             std::to_string(s.setsWritten) + " sets (" + std::to_string(s.setsFilled) +
             " filled), " + std::to_string(s.annotationsDropped) + " annotations dropped");
    return 0;
}

int RecordingService::status(RecordingStats& stats, KestLib::OutcomeText& text) {
    std::lock_guard lock(mutex_);
    // The figures are filled in even when an error is returned; before the first recording they
    // are the defaults.
    stats = recorder_ ? recorder_->stats() : RecordingStats{};
    return reportNewError(text);
}

// Takes no lock, as it uses only context_, and reads the settings file on each call. An index
// outside the configured channels, or no configuration, leaves the name empty, and the look-up has
// only the index to go by.
KestLib::ChannelScale RecordingService::channelScale(int index) const {
    const auto scales = KestLib::SenseScale::fromSettingsFile(context_.settingsPath());
    std::string name;
    if (const auto file = context_.configFile()) {
        const auto& channels = file->getSenseChannelList();
        if (index >= 0 && static_cast<std::size_t>(index) < channels.size())
            name = channels[static_cast<std::size_t>(index)].senseChannelName;
    }
    return scales.forChannel(index, name);
}

}  // namespace ServerModel

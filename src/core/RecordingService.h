#pragma once
// RecordingService: EDF+ recordings of the sample stream, started and stopped
// by the kest_record_ functions (docs/recording-files.md, "EDF+ recordings"),
// and the sense channels' physical scale (docs/settings.md, "Sense channel
// scale") for everyone who shows values.
//
// It receives its collaborators at construction: sensing (to register the
// recorder with the sample fan-out) and a Context of read-only questions
// about the rest of the library.
//
// Threads: start and stop run on the API thread; status and channelScale on
// any thread. The recorder writes on its own delivery thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/OutcomeText.h"
#include "config/KestConfigFile.h"
#include "config/SenseScale.h"
#include "record/EdfRecorder.h"
#include "sense/SampleFanOut.h"

namespace ServerModel {

class SensingService;

class RecordingService {
  public:
    struct Context {
        // The experiment configuration read last (nullptr before any).
        std::function<std::shared_ptr<const KestLib::KestConfigFile>()> configFile;
        // The settings file TestKestLib.ini, read as it is at each start.
        std::function<std::string()> settingsPath;
        std::function<std::string()> firmwareVersion;  // "" when not reported
        std::function<std::string()> device;           // "ENS over WiFi", "emulator ..."
        std::string libraryVersion;
    };

    // kest_record_start's flags.
    static constexpr int OVERWRITE = 1;
    // [KestLibSettings] key: On writes the configuration's subject ID into the header.
    static constexpr const char* SUBJECT_ID_KEY = "RecordSubjectId";
    // Waited at most at a stop for the recorder to see the end of a stream that
    // stopped already.
    static constexpr int STREAM_END_WAIT_MS = 2000;

    RecordingService(SensingService& sensing, Context context,
                     EdfRecorder::SinkFactory sinks = makeEdflibSink);
    ~RecordingService();
    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;

    // Checks the path (a .edf file in an existing writable folder that does
    // not exist, unless OVERWRITE), creates the file and its sidecar and
    // records from the next sample set on (a stream that runs now, or the next
    // one). annotationsPerSecond: 0 for the default (10).
    int start(const std::string& path, int flags, int annotationsPerSecond,
              KestLib::OutcomeText& text);
    // Ends the recording: the open file is completed. 0 also when none ran.
    int stop(KestLib::OutcomeText& text);
    // What the recording did so far (the last one, after its stop).
    int status(RecordingStats& stats, KestLib::OutcomeText& text);


    // The scale of sense channel `index` (from 0): by its configuration name,
    // from the settings file as it is now.
    KestLib::ChannelScale channelScale(int index) const;

  private:
    // A failure of the recording's writes not yet reported: METHOD_EXECUTION_EXCEPTION
    // with its text, else 0.
    int reportNewError(KestLib::OutcomeText& text);
    void endLocked();
    std::string refusal(const std::string& path, bool overwrite) const;

    SensingService& sensing_;
    Context context_;
    EdfRecorder::SinkFactory sinks_;
    KestLib::Logger& log_;
    mutable std::mutex mutex_;
    std::shared_ptr<EdfRecorder> recorder_;  // guarded by mutex_: the last recording
    ConsumerId consumer_ = 0;                // guarded by mutex_: 0 when not registered
};

}  // namespace ServerModel

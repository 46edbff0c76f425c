#pragma once
// EdfRecorder: a consumer of the sample fan-out that writes the stream as it
// arrives into EDF+C files (continuous: every set has its place; lost sets are
// filled with the last values received and marked), with one status signal,
// annotations of a short fixed vocabulary and a JSON Lines sidecar with every
// event's full parameters. The formats are in docs/recording-files.md.
//
// Files: one per stream (a stream that stops closes its file; the next one
// opens run-002.edf, run-003.edf, ...); a gap of more than MAX_GAP also ends
// the file, with a note, and the sets after it go to the next file.
//
// Threads: begin() and finish() run on the caller's thread while the recorder
// is not registered (before, and after unregistering); onBatch and onEvent on
// its delivery thread. stats() and takeNewError() may be called from any
// thread. A write that fails ends the recording: the recorder ignores what
// comes after, and the failure waits in takeNewError() for the next call.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/KestLogger.h"
#include "config/SenseScale.h"
#include "record/EdfSink.h"
#include "record/EventSidecar.h"
#include "sense/SampleConsumer.h"

namespace ServerModel {

struct RecordingSetup {
    std::string path;  // the first file, "....edf"
    bool overwrite = false;
    // The annotations a second the file should hold (sizes the annotation
    // signals: one holds ten a second, at 0.1 s per data record).
    int annotationsPerSecond = 10;
    std::vector<std::string> channelNames;  // the configuration's, by channel; may be shorter
    // Channels recorded: the first `channels` of each set (the configuration's
    // sense channels; the device streams 256); 0 for all of the stream's.
    int channels = 0;
    KestLib::SenseScale scales;
    std::string subjectId;  // "" unless the settings ask for it
    std::string experimentId;
    std::string libraryVersion;
    std::string firmwareVersion;
    std::string device;
    std::string configPath;  // "" for none
    std::vector<std::uint8_t> configContent;
    std::chrono::milliseconds maxGap{10000};
};

enum class RecordingState { Idle = 0, Waiting = 1, Recording = 2, Failed = 3 };

struct RecordingStats {
    RecordingState state = RecordingState::Idle;
    std::uint64_t setsWritten = 0;  // all sets in the files, filled ones included
    std::uint64_t setsFilled = 0;   // lost sets filled with the last values
    std::uint64_t duplicates = 0;   // repeated sets left out
    int files = 0;
    std::uint64_t annotationsWritten = 0;
    std::uint64_t annotationsDropped = 0;
    std::string currentFile;
    std::string lastError;
};

class EdfRecorder final : public SampleConsumer {
  public:
    static constexpr std::chrono::milliseconds MAX_GAP{10000};
    static constexpr int RECORDS_PER_SECOND = 10;  // data records of 0.1 s
    // Records between flushes: a killed writer loses at most about half a
    // second (and what waits in its queue).
    static constexpr int FLUSH_EVERY_RECORDS = 5;
    static constexpr std::size_t MAX_ANNOTATION_BYTES = 40;  // EDFlib cuts longer texts
    static constexpr int MAX_ANNOTATION_SIGNALS = 64;

    using SinkFactory = std::function<std::unique_ptr<EdfSink>()>;

    explicit EdfRecorder(RecordingSetup setup, SinkFactory sinks = makeEdflibSink);
    ~EdfRecorder() override;

    // Creates the first file (owner-only, empty until the first stream) and
    // the sidecar with its header line. "" or why not.
    std::string begin();
    void onBatch(const SampleBatch& batch) override;
    void onEvent(const SampleEvent& event) override;
    // Completes and closes the open file and writes the summary.
    void finish();

    RecordingStats stats() const;
    // A failure not yet reported to a caller ("" when none); reported once.
    std::string takeNewError();
    // True while a stream's file is open (a StreamStopped not yet seen).
    bool inStream() const;

    // "run.edf", 2 -> "run-002.edf".
    static std::string nthPath(const std::string& first, int n);
    static std::string sidecarPath(const std::string& first) { return first + ".events.jsonl"; }
    // `text` cut to at most `bytes` bytes without splitting a UTF-8 character.
    static std::string cutUtf8(const std::string& text, std::size_t bytes);

  private:
    struct Annotation {
        std::int64_t onset100us;
        std::string text;
    };
    struct OpenFile {
        std::unique_ptr<EdfSink> sink;
        std::string path;
        int channels = 0;  // recorded
        int width = 0;     // values per set in the stream
        int rateHz = 0;
        int perRecord = 0;
        int annotationSignals = 1;
        std::vector<std::int16_t> record;  // signal after signal, perRecord each
        int fill = 0;                      // sets in `record`
        std::uint64_t sets = 0;            // sets in the file, the partial record's too
        std::uint64_t records = 0;
        int sinceFlush = 0;
        std::uint64_t firstSeq = 0;
        std::uint64_t nextSeq = 0;
        bool haveSeq = false;
        std::int64_t startRealtimeNs = 0;
        std::vector<std::int16_t> last;
        std::deque<Annotation> waiting;
        std::uint64_t given = 0;  // annotations handed to the sink
    };

    // ---- delivery thread ----
    bool openFile(const StreamInfo& stream, std::int64_t startRealtimeNs, std::uint64_t firstSeq);
    void closeFile(const char* why);
    void putSet(const std::int16_t* values, std::uint16_t status);
    void fill(std::uint64_t count, std::int64_t realtimeNs);
    void annotate(const std::string& text);
    void giveAnnotations(bool closing);
    void sidecar(JsonLine line);
    JsonLine eventLine(const char* type, std::int64_t realtimeNs);
    void stimulation(const SampleEvent& e);
    void fail(const std::string& why);
    void publish();
    double onsetSeconds() const;

    RecordingSetup setup_;
    SinkFactory sinks_;
    KestLib::Logger& log_;
    EventSidecar sidecar_;
    std::unique_ptr<OpenFile> file_;
    StreamInfo stream_;
    bool streamOpen_ = false;
    bool failed_ = false;
    int fileCount_ = 0;
    std::uint16_t persistent_ = 0;  // slot and link bits
    std::uint16_t once_ = 0;        // for the next set only
    RecordingStats local_;          // delivery thread's, published per batch

    mutable std::mutex mutex_;
    RecordingStats published_;  // guarded by mutex_
    std::string newError_;      // guarded by mutex_
    bool inStream_ = false;     // guarded by mutex_
};

}  // namespace ServerModel

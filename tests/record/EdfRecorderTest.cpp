// The EDF+ recorder as a consumer of the sample fan-out: sets posted to the
// fan-out reach a sink that keeps what it was given (or the real EDFlib
// writer), so the records, status values and annotations can be read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "config/SenseScale.h"
#include "record/EdfLabels.h"
#include "record/EdfRecorder.h"
#include "record/StatusBits.h"
#include "sense/SampleFanOut.h"
#include "support/TempDir.h"

using namespace ServerModel;

namespace {

// What one file received.
struct SinkLog {
    std::string path;
    EdfHeader header;
    std::vector<std::vector<std::int16_t>> records;
    std::vector<std::pair<std::int64_t, std::string>> annotations;
    int flushes = 0;
    bool closed = false;
};

// Each log is shared between this struct and its sink, so a test can still read it once the
// recorder has dropped the sink. The mutex covers the list of files and the failure countdown.
struct FakeSinks {
    std::mutex mutex;
    std::vector<std::shared_ptr<SinkLog>> files;
    // Counted down by each writeRecord: 2 lets two records through and fails the third. The
    // default of -1 is already past zero, so no write fails.
    int failAtRecord = -1;  // across all files

    EdfRecorder::SinkFactory factory() {
        return [this] { return std::make_unique<Sink>(*this); };
    }
    // Returns null for a file that was not begun, which a test can assert on. The log's contents
    // are read without the lock, so call this after the recorder has finished with them.
    std::shared_ptr<SinkLog> file(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < files.size() ? files[i] : nullptr;
    }

    class Sink final : public EdfSink {
      public:
        // The log joins the list on construction, before open, so the index in files is the order
        // in which the recorder asked for sinks.
        explicit Sink(FakeSinks& owner) : owner_(owner), log_(std::make_shared<SinkLog>()) {
            std::lock_guard lock(owner_.mutex);
            owner_.files.push_back(log_);
        }
        // An empty string means success here and in the other sink calls; any other text is the
        // error. The fake creates nothing on disk.
        std::string open(const std::string& path, const EdfHeader& h) override {
            log_->path = path;
            log_->header = h;
            return "";
        }
        std::string writeRecord(std::span<const std::int16_t> r) override {
            std::lock_guard lock(owner_.mutex);
            if (owner_.failAtRecord-- == 0) return "No space left on device";
            log_->records.emplace_back(r.begin(), r.end());
            return "";
        }
        std::string annotate(std::int64_t onset, const std::string& text) override {
            log_->annotations.emplace_back(onset, text);
            return "";
        }
        std::string flush() override {
            ++log_->flushes;
            return "";
        }
        std::string close() override {
            log_->closed = true;
            return "";
        }

      private:
        FakeSinks& owner_;
        std::shared_ptr<SinkLog> log_;
    };
};

// A fan-out fed by hand, as stream processing feeds it.
class RecorderRig {
  public:
    static constexpr int CHANNELS = 2;

    // The setup is taken by value because its path is replaced by one in the rig's own directory.
    // The recorder begins before it is registered, so it is ready for the first event, and its
    // bound of 4096 batches is far above what these tests post.
    explicit RecorderRig(RecordingSetup setup = {}, bool realSink = false) {
        setup.path = dir.file("run.edf");
        recorder = realSink ? std::make_shared<EdfRecorder>(setup)
                            : std::make_shared<EdfRecorder>(setup, sinks.factory());
        EXPECT_EQ(recorder->begin(), "");
        id = fanOut.registerConsumer(recorder, {"recorder", 4096});
    }
    ~RecorderRig() { fanOut.unregisterConsumer(id); }

    // Set k of the stream (tic k) carries k * 10 + channel.
    void sets(std::uint32_t first, std::uint32_t count) {
        // The stream begins at the tic of the first set posted. Setting begun back to false makes
        // the next call open a new stream on the same fan-out.
        if (!begun) {
            fanOut.streamBegins(CHANNELS, 1, first);
            begun = true;
        }
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t k = first; k < first + count; ++k)
            for (int c = 0; c < CHANNELS; ++c) {
                // Channels lie next to each other within a set, low byte first. Set 499 on channel
                // 1 is 4991, or 0x137F, and goes in as 7F 13.
                const auto v = static_cast<std::uint16_t>(k * 10 + static_cast<unsigned>(c));
                bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
                bytes.push_back(static_cast<std::uint8_t>(v >> 8));
            }
        // Not stored in a ring: the fan-out keeps its own copy.
        fanOut.addSets(ServerModel::RecordSpan{}, bytes.data(), count, CHANNELS, first, 1, 0, 0);
        // Closing the read makes each call exactly one batch, which the count below and the wait
        // in settle() rely on.
        fanOut.endOfRead();
        ++batches;
    }
    // Ends the stream and waits until the recorder has seen all of it.
    void end() {
        fanOut.streamEnds();
        settle();
    }
    // Delivery runs on its own while the test goes on, so the logs and counters are only complete
    // after this wait. Running out of time records a failure but does not stop the test.
    void settle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const auto s = fanOut.stats(id);
            // Dropped batches count as dealt with, or a drop would hang the wait. The batch count
            // alone is not enough, because the end of the stream reaches the recorder after the
            // last batch.
            if (s && s->batches + s->droppedBatches >= batches && !recorder->inStream()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the recorder did not finish";
    }
    void stimulation(StimulationAction action, int slot, int sequenceNumber,
                     const std::string& channel = "") {
        StimulationEvent e;
        e.action = action;
        e.slot = slot;
        e.sequenceNumber = sequenceNumber;
        e.channelName = channel;
        fanOut.postStimulationEvent(e);
    }
    // Value of signal `signal` at set `set` of a file.
    static std::int16_t at(const SinkLog& f, int signal, std::size_t set) {
        // A record holds all samples of one signal before those of the next. With 100 samples per
        // record, signal 2 at set 153 is record 1, index 2 * 100 + 53 = 253. A missing record or
        // sample throws through at().
        const auto n = static_cast<std::size_t>(f.header.samplesPerRecord);
        return f.records.at(set / n).at(static_cast<std::size_t>(signal) * n + set % n);
    }

    kesttest::TempDir dir{false};
    // Declared before the recorder and so destroyed after it: the factory given to the recorder,
    // and each sink made by it, refer back to this object.
    FakeSinks sinks;
    SampleFanOut fanOut;
    std::shared_ptr<EdfRecorder> recorder;
    ConsumerId id = 0;
    bool begun = false;
    std::uint64_t batches = 0;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(EdfRecorder, FillsLostSetsWithTheLastValuesAndMarksThem) {
    RecorderRig rig;
    rig.sets(0, 150);
    // The loss shows only as a jump in the tic, from 149 to 153. The 197 sets that arrive and the
    // 3 filled ones make exactly two full records.
    rig.sets(153, 47);  // sets 150 to 152 never arrived
    rig.end();
    rig.recorder->finish();
    const auto f = rig.sinks.file(0);
    ASSERT_TRUE(f && f->closed);
    ASSERT_EQ(f->records.size(), 2u);  // 200 sets at 1000 Hz: two records of 100
    EXPECT_EQ(f->header.samplesPerRecord, 100);
    for (std::size_t k = 0; k < 200; ++k) {
        const bool lost = k >= 150 && k < 153;
        const std::size_t source = lost ? 149 : k;
        ASSERT_EQ(RecorderRig::at(*f, 0, k), static_cast<std::int16_t>(source * 10)) << k;
        ASSERT_EQ(RecorderRig::at(*f, 1, k), static_cast<std::int16_t>(source * 10 + 1)) << k;
        // Signal 2 is the status signal, which follows the two channels.
        ASSERT_EQ(RecorderRig::at(*f, 2, k), lost ? StatusBits::FILLED : 0) << k;
    }
    ASSERT_EQ(f->annotations.size(), 1u);
    // Onsets count in units of 100 microseconds: set 150 lies 150 ms into the file, which gives
    // 1500.
    EXPECT_EQ(f->annotations[0], (std::pair<std::int64_t, std::string>{1500, "loss 3 sets"}));
    const RecordingStats s = rig.recorder->stats();
    // Filled sets are included in the number written: 197 received and 3 filled.
    EXPECT_EQ(s.setsWritten, 200u);
    EXPECT_EQ(s.setsFilled, 3u);
    EXPECT_EQ(s.state, RecordingState::Idle);
    EXPECT_NE(readAll(rig.dir.file("run.edf.events.jsonl")).find("\"type\":\"loss\""),
              std::string::npos);
}

TEST(EdfRecorder, AGapBeyondTheBoundEndsTheFileAndTheNextBeginsAfterIt) {
    RecordingSetup setup;
    setup.maxGap = std::chrono::milliseconds(100);
    RecorderRig rig(setup);
    rig.sets(0, 50);
    // The last set before the gap has tic 49 and the next one 151, so tics 50 to 150 are missing,
    // one more than the bound allows.
    rig.sets(50 + 101, 100);  // 101 sets lost: more than 100 ms
    rig.end();
    rig.recorder->finish();
    const auto first = rig.sinks.file(0), second = rig.sinks.file(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path, rig.dir.file("run.edf"));
    EXPECT_EQ(second->path, rig.dir.file("run-002.edf"));
    // The first file's 50 sets, completed to a record; nothing of the gap.
    ASSERT_EQ(first->records.size(), 1u);
    // Index 49 is the last set received, with value 49 * 10. From index 50 on, the record is
    // padding and carries the fill mark.
    EXPECT_EQ(RecorderRig::at(*first, 0, 49), 490);
    EXPECT_EQ(RecorderRig::at(*first, 2, 50), StatusBits::FILLED);
    ASSERT_EQ(first->annotations.size(), 1u);
    EXPECT_EQ(first->annotations[0].second, "gap 0.1 s: next file");
    // The second file begins with the first set after the gap, 151 ms later.
    ASSERT_EQ(second->records.size(), 1u);
    EXPECT_EQ(RecorderRig::at(*second, 0, 0), 1510);
    // The second start time follows from the tics, 151 sets of 1 ms after the first, and not from
    // the clock when the file was opened; otherwise this could not be exact.
    EXPECT_EQ(second->header.startRealtimeNs - first->header.startRealtimeNs, 151000000);
    EXPECT_EQ(rig.recorder->stats().files, 2);
    struct stat st {};
    // The fake sink writes nothing, so the file found here, readable and writable by its owner
    // alone, was created by the recorder itself.
    ASSERT_EQ(::stat(second->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EdfRecorder, StatusBitsAndAnnotationsFollowStimulationMarkersAndTheLink) {
    RecordingSetup setup;
    // The run below yields seven annotations in six records, so a single annotation per record
    // would lose one.
    setup.annotationsPerSecond = 20;  // two annotation signals: 12 fit into 6 records
    RecorderRig rig(setup);
    rig.sets(0, 100);
    rig.stimulation(StimulationAction::Start, 1, 12, "StimA");
    rig.sets(100, 100);
    // A marker sets its bit on the next set only, here 200, while a stimulation bit stays from the
    // start event until the stop.
    rig.fanOut.postMarker("eyes closed, a text longer than forty bytes in all", 5);
    rig.sets(200, 100);
    rig.stimulation(StimulationAction::Stop, 1, 13, "StimA");
    rig.sets(300, 100);
    rig.fanOut.linkLost("peer closed");
    rig.sets(400, 100);
    rig.fanOut.linkRestored();
    rig.stimulation(StimulationAction::Start, 2, 14);
    // Start and emergency stop both fall before set 500. The stop clears slot 2 before any set is
    // written, so set 500 shows the stop alone. Slot -1 names no slot, and the annotation leaves
    // it out.
    rig.stimulation(StimulationAction::EmergencyStop, -1, 15);
    rig.sets(500, 100);
    rig.end();
    rig.recorder->finish();
    const auto f = rig.sinks.file(0);
    ASSERT_TRUE(f);
    const struct {
        std::size_t set;
        int status;
    } expected[] = {
        {99, 0},
        {100, StatusBits::slot(1)},
        {199, StatusBits::slot(1)},
        {200, StatusBits::slot(1) | StatusBits::MARKER},
        {201, StatusBits::slot(1)},
        {300, 0},
        {400, StatusBits::LINK_LOST},
        {499, StatusBits::LINK_LOST},
        {500, StatusBits::EMERGENCY_STOP},
        {501, 0},
    };
    for (const auto& e : expected)
        EXPECT_EQ(RecorderRig::at(*f, 2, e.set), e.status) << "set " << e.set;
    // Text is cut to 40 characters including the "marker: " prefix, hence the trailing space.
    // Events at the same set share an onset and keep the order in which they were posted.
    const std::vector<std::pair<std::int64_t, std::string>> annotations = {
        {1000, "stim start slot 1 #12"}, {2000, "marker: eyes closed, a text longer than "},
        {3000, "stim stop slot 1 #13"},  {4000, "link lost"},
        {5000, "link restored"},         {5000, "stim start slot 2 #14"},
        {5000, "emergency stop #15"},
    };
    EXPECT_EQ(f->annotations, annotations);
    // The sidecar keeps what the annotations leave out.
    const std::string sidecar = readAll(rig.dir.file("run.edf.events.jsonl"));
    EXPECT_NE(
        sidecar.find("\"text\":\"eyes closed, a text longer than forty bytes in all\",\"code\":5"),
        std::string::npos);
    EXPECT_NE(sidecar.find("\"seq\":12"), std::string::npos);
    EXPECT_NE(sidecar.find("\"channel\":\"StimA\""), std::string::npos);
}

TEST(EdfRecorder, AnnotationsBeyondWhatTheFileHoldsAreCountedAndMarked) {
    RecorderRig rig;  // one annotation signal: one annotation per 0.1 s record
    rig.sets(0, 50);
    for (int i = 0; i < 4; ++i) rig.fanOut.postMarker("m" + std::to_string(i));
    // The 200 sets make two records, which hold two annotations for the whole file, so two of the
    // four markers must be dropped.
    rig.sets(50, 150);
    rig.end();
    rig.recorder->finish();
    const auto f = rig.sinks.file(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->annotations.size(), 2u);  // two records
    const RecordingStats s = rig.recorder->stats();
    EXPECT_EQ(s.annotationsWritten, 2u);
    EXPECT_EQ(s.annotationsDropped, 2u);
    // Set 51 is one past the set the markers fall on, so the mark lasts longer than a marker's own
    // bit.
    EXPECT_TRUE(RecorderRig::at(*f, 2, 51) & StatusBits::ANNOTATIONS_BEYOND_CAPACITY);
    EXPECT_NE(
        readAll(rig.dir.file("run.edf.events.jsonl")).find("\"type\":\"annotations_dropped\""),
        std::string::npos);
}

TEST(EdfRecorder, AWriteFailureEndsTheRecordingAndIsReportedOnce) {
    RecorderRig rig;
    // Records 0 and 1 are written and the third fails, although the 500 sets would fill five.
    rig.sinks.failAtRecord = 2;
    rig.sets(0, 500);
    rig.end();
    const RecordingStats s = rig.recorder->stats();
    EXPECT_EQ(s.state, RecordingState::Failed);
    EXPECT_NE(s.lastError.find("No space left on device"), std::string::npos) << s.lastError;
    EXPECT_EQ(rig.sinks.file(0)->records.size(), 2u);
    EXPECT_NE(rig.recorder->takeNewError(), "");
    EXPECT_EQ(rig.recorder->takeNewError(), "");
    // Forces a new stream, to show that a failed recorder takes no further sets: setsWritten must
    // stay as it was.
    rig.begun = false;  // the next stream is left alone
    rig.sets(500, 100);
    rig.end();
    EXPECT_EQ(rig.recorder->stats().setsWritten, s.setsWritten);
}

TEST(EdfRecorder, EdflibFileHoldsEveryFlushedRecordAtTheLowestChannelCount) {
    // One channel at 250 Hz: the fewest bytes per second, where a buffer would
    // hold the most time. After each flush the file holds every record written.
    kesttest::TempDir dir(false);
    auto sink = makeEdflibSink();
    EdfHeader h;
    h.signals = {{"ch1", "DU", -32768, 32767}, {"Status", "bits", -32768, 32767}};
    h.samplesPerRecord = 25;
    h.startRealtimeNs = 1799000000123400000;
    const std::string path = dir.file("one.edf");
    std::ofstream(path).close();
    ASSERT_EQ(sink->open(path, h), "");
    // One record for both signals, 25 samples each.
    std::vector<std::int16_t> record(50, 7);
    for (int r = 1; r <= 5; ++r) {
        ASSERT_EQ(sink->writeRecord(record), "");
        ASSERT_EQ(sink->flush(), "");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Header of 4 x 256 bytes; a record is 2 x 25 samples and one annotation signal.
        EXPECT_EQ(st.st_size, 4 * 256 + r * (50 * 2 + 114)) << r;
    }
    ASSERT_EQ(sink->close(), "");
    const std::string bytes = readAll(path);
    // The EDF header keeps the number of records at byte 236, as eight ASCII characters padded
    // with spaces.
    EXPECT_EQ(bytes.substr(236, 8), "5       ");  // the record count, completed at close
}

TEST(EdfLabels, CutToSixteenCharactersAndKeptDistinct) {
    const std::vector<std::string> names = {
        "Sense1",      "", "A very long channel name 1", "A very long channel name 2", "Status",
        "Sens\xc3\xa9"};
    // Seven channels give eight labels, as "Status" is reserved for the last and a channel of that
    // name becomes "Status~2". An empty or absent name turns into the channel's number, a
    // duplicate is shortened to make room for its suffix, and each byte outside ASCII becomes an
    // underscore.
    EXPECT_EQ(edfLabels(names, 7),
              (std::vector<std::string>{"Sense1", "2", "A very long chan", "A very long ch~2",
                                        "Status~2", "Sens__", "7", "Status"}));
}

TEST(SenseScale, ParsesValuesAndFindsAChannelsScale) {
    const struct {
        const char* text;
        bool ok;
        double step;
        const char* unit;
    } cases[] = {{"0.195 uV", true, 0.195, "uV"}, {" 1e-3   mV ", true, 0.001, "mV"},
                 {"0 uV", false, 0, ""},          {"-1 uV", false, 0, ""},
                 {"0.195", false, 0, ""},         {"fast uV", false, 0, ""},
                 {"1 microvolts", false, 0, ""}};
    for (const auto& c : cases) {
        const auto s = KestLib::SenseScale::parse(c.text);
        ASSERT_EQ(s.has_value(), c.ok) << c.text;
        // A refused text leaves the result empty, so it must not be dereferenced.
        if (c.ok) {
            EXPECT_DOUBLE_EQ(s->unitPerStep, c.step) << c.text;
            EXPECT_EQ(s->unit, c.unit) << c.text;
        }
    }
    kesttest::TempDir dir(false);
    // A channel can be named in any letter case or by its number counted from 1, so ch3 is index
    // 2. The bad Sense4 line is listed among the problems without spoiling the other entries or
    // counting as a file error.
    dir.write("s.ini", "[SenseScale]\nDefault=0.195 uV\nSense2=0.5 uV\nch3=1 mV\nSense4=oops\n");
    std::string problem;
    const auto scales = KestLib::SenseScale::fromSettingsFile(dir.file("s.ini"), &problem);
    EXPECT_EQ(problem, "");
    // Sense1 has no entry of its own and takes the default.
    EXPECT_EQ(scales.forChannel(0, "Sense1"), (KestLib::ChannelScale{0.195, "uV", true}));
    EXPECT_EQ(scales.forChannel(1, "sense2"), (KestLib::ChannelScale{0.5, "uV", true}));
    EXPECT_EQ(scales.forChannel(2, ""), (KestLib::ChannelScale{1, "mV", true}));
    EXPECT_EQ(scales.problems(), std::vector<std::string>{"Sense4=oops"});
    EXPECT_EQ(KestLib::SenseScale().forChannel(0, "Sense1"), KestLib::ChannelScale{});
}

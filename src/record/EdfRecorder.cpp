/*
 * Records sample sets into EDF+ files and writes every event to a JSON sidecar beside them.
 * begin() creates the first file and the sidecar, StreamStarted arms the recorder, and the first
 * set of a batch opens the file; finish() closes it and writes the summary. putSet() collects sets
 * into data records, while events change the status bits and queue annotations for the next
 * position. Short gaps are filled and long ones start a numbered next file. The first failure ends
 * the recording for good. Work is done on local_, which publish() copies under mutex_ for the
 * reading methods.
 */
#include "record/EdfRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "record/EdfLabels.h"
#include "record/StatusBits.h"

namespace ServerModel {

namespace {

KestLib::Logger& recorderLog() {
    return KestLib::KestLogger::getLogger("ServerModel.EdfRecorder");
}

// Creates (or, with overwrite, empties) `path` owner-only; "" or why not.
std::string createOwnerOnly(const std::string& path, bool overwrite) {
    // O_EXCL makes an existing file fail with EEXIST instead of being overwritten. The mode given
    // to open() applies only to a newly created file, so fchmod() also restricts one that existed
    // and was emptied.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0600);
    if (fd < 0) {
        return errno == EEXIST ? path + " exists (no recording writes over a file unless told to)"
                               : path + ": " + std::strerror(errno);
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    return "";
}

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". An empty text becomes "X", the EDF+
// mark for an unknown field.
std::string headerText(std::string_view text) {
    std::string out;
    for (const char c : text) out += (c >= ' ' && c <= '~') ? c : '_';
    return out.empty() ? "X" : out;
}

// Contact numbers as a JSON array.
std::string numberList(const std::vector<std::uint16_t>& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i)
        out += (i ? "," : "") + std::to_string(numbers[i]);
    return out + "]";
}

// These words go into the sidecar, so changing one changes what its readers see. "?" is left for a
// value outside the enumeration.
const char* actionName(StimulationAction a) {
    switch (a) {
        case StimulationAction::Start:
            return "start";
        case StimulationAction::Change:
            return "change";
        case StimulationAction::Stop:
            return "stop";
        case StimulationAction::EmergencyStop:
            return "emergency-stop";
        case StimulationAction::RefusedStart:
            return "refused-start";
        case StimulationAction::End:
            return "end";
    }
    return "?";
}

// UTC with six decimals; the nanoseconds below a microsecond are cut, not rounded. 1500000000
// gives 1970-01-01T00:00:01.500000Z.
std::string isoTime(std::int64_t realtimeNs) {
    const std::time_t seconds = static_cast<std::time_t>(realtimeNs / 1000000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:06}Z", text, (realtimeNs % 1000000000) / 1000);
}

}  // namespace

// Touches no file yet; begin() does, and can report why it failed.
EdfRecorder::EdfRecorder(RecordingSetup setup, SinkFactory sinks)
    : setup_(std::move(setup)), sinks_(std::move(sinks)), log_(recorderLog()) {}

// Acts only when finish() was not called: the open file is still completed and closed, but the
// sidecar gets no summary line.
EdfRecorder::~EdfRecorder() {
    if (file_) closeFile("recording ended");
}

// "run.edf" with n = 2 gives "run-002.edf"; the first file keeps its plain name. Three digits are
// a minimum, so the 1000th file gets four.
std::string EdfRecorder::nthPath(const std::string& first, int n) {
    if (n <= 1) return first;
    const std::filesystem::path p(first);
    std::string stem = first.substr(0, first.size() - p.extension().string().size());
    return fmt::format("{}-{:03}{}", stem, n, p.extension().string());
}

std::string EdfRecorder::cutUtf8(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[end] is the first byte dropped; if it continues a character, the whole character goes.
    // "aé" cut to 2 bytes steps back from the second byte of "é" to its first and leaves "a".
    std::size_t end = bytes;
    // Step back over continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Returns "" or the reason. Both files are created here, before any sample arrives, so a bad path
// or an existing file shows at once.
std::string EdfRecorder::begin() {
    if (std::string why = createOwnerOnly(setup_.path, setup_.overwrite); !why.empty()) return why;
    // When the sidecar cannot be created, the recording file just made is removed again, so a
    // failed start leaves no empty recording behind.
    if (std::string why = sidecar_.create(sidecarPath(setup_.path), setup_.overwrite);
        !why.empty()) {
        ::unlink(setup_.path.c_str());
        return why;
    }
    JsonLine header;
    header.add("type", "recording")
        .add("file", setup_.path)
        .add("library", setup_.libraryVersion)
        .add("firmware", setup_.firmwareVersion)
        .add("device", setup_.device)
        .add("experiment", setup_.experimentId);
    if (!setup_.subjectId.empty()) header.add("subject", setup_.subjectId);
    header.add("max_gap_s", static_cast<double>(setup_.maxGap.count()) / 1000.0);
    // The configuration's content is stored, not just its path, so the sidecar still tells what
    // was used after the file has changed. Base64 lets any bytes fit into a JSON string.
    if (!setup_.configPath.empty()) {
        header.raw("config_file",
                   JsonLine()
                       .add("path", setup_.configPath)
                       .add("bytes", static_cast<std::uint64_t>(setup_.configContent.size()))
                       .add("base64", base64(setup_.configContent))
                       .str());
    }
    sidecar_.write(header);
    fileCount_ = 0;
    local_ = {};
    local_.state = RecordingState::Waiting;
    publish();
    log_.info("Recording to {} (sidecar {})", setup_.path, sidecar_.path());
    return "";
}

// Needs a rate that is a positive multiple of RECORDS_PER_SECOND, which onEvent() checks before
// streamOpen_ is set. On false, fail() has already ended the recording.
bool EdfRecorder::openFile(const StreamInfo& stream, std::int64_t startRealtimeNs,
                           std::uint64_t firstSeq) {
    // fileCount_ itself grows only after the sink has opened.
    const int n = fileCount_ + 1;
    const std::string path = nthPath(setup_.path, n);
    // The first file was created by begin(); the next ones are created here.
    if (n > 1) {
        if (std::string why = createOwnerOnly(path, setup_.overwrite); !why.empty()) {
            fail(why);
            return false;
        }
    }
    auto f = std::make_unique<OpenFile>();
    f->path = path;
    // 0 records every channel; a wish for more than the stream has is cut. With 32 in the stream,
    // 8 gives 8 and 64 gives 32.
    f->channels =
        setup_.channels > 0 ? std::min(setup_.channels, stream.channels) : stream.channels;
    f->width = stream.channels;
    f->rateHz = stream.rateHz;
    f->perRecord = stream.rateHz / RECORDS_PER_SECOND;
    // Division rounded up: at r records per second, 2r + 1 annotations per second need 3 signals.
    // The clamp keeps at least one, as even a quiet recording may have to note a loss.
    f->annotationSignals =
        std::clamp((setup_.annotationsPerSecond + RECORDS_PER_SECOND - 1) / RECORDS_PER_SECOND, 1,
                   MAX_ANNOTATION_SIGNALS);
    // Laid out signal after signal with the status signal last. Two channels of 100 samples take
    // 300 values: channel 1 starts at 100, the status at 200.
    f->record.assign(
        static_cast<std::size_t>(f->channels + 1) * static_cast<std::size_t>(f->perRecord), 0);
    f->last.assign(static_cast<std::size_t>(f->channels), 0);
    // Expecting the first set's own number keeps it from counting as a gap.
    f->firstSeq = f->nextSeq = firstSeq;
    f->haveSeq = true;
    f->startRealtimeNs = startRealtimeNs;

    EdfHeader header;
    const std::vector<std::string> labels =
        edfLabels(setup_.channelNames, static_cast<std::size_t>(f->channels));
    // The sidecar keeps the uncut channel name and the exact scale beside the label, which may
    // have been shortened or changed to be unique.
    std::string scales = "[";
    for (int c = 0; c < f->channels; ++c) {
        const std::string name = static_cast<std::size_t>(c) < setup_.channelNames.size()
                                     ? setup_.channelNames[static_cast<std::size_t>(c)]
                                     : std::string();
        const KestLib::ChannelScale s = setup_.scales.forChannel(c, name);
        // The physical range is the whole 16-bit range times the scale, so one digital step stays
        // one unitPerStep: 0.25 gives -8192 to 8191.75.
        header.signals.push_back({labels[static_cast<std::size_t>(c)], s.unit,
                                  -32768.0 * s.unitPerStep, 32767.0 * s.unitPerStep});
        scales += (c ? "," : "") + JsonLine()
                                       .add("label", labels[static_cast<std::size_t>(c)])
                                       .add("name", name)
                                       .add("unit_per_step", s.unitPerStep)
                                       .add("unit", s.unit)
                                       .str();
    }
    scales += "]";
    // Scaled one to one, so a reader gets the bit pattern back as a number.
    header.signals.push_back({STATUS_SIGNAL_LABEL, "bits", -32768.0, 32767.0});
    header.samplesPerRecord = f->perRecord;
    header.annotationSignals = f->annotationSignals;
    header.startRealtimeNs = startRealtimeNs;
    header.patientCode = setup_.subjectId.empty() ? "X" : headerText(setup_.subjectId);
    header.adminCode = headerText(setup_.experimentId);
    // The recording field holds 80 characters in all: short forms here, the
    // whole texts in the sidecar.
    header.equipment = headerText(
        "KestLib_" + setup_.libraryVersion + "_fw_" +
        (setup_.firmwareVersion.empty() ? std::string("unknown") : setup_.firmwareVersion));
    header.recordingAdditional =
        setup_.device.find("emulator") != std::string::npos ? "emulator" : "ENS";
    f->sink = sinks_();
    // file_ is not set yet, and fail() closes only the sink in file_, so this one is closed here.
    if (std::string why = f->sink->open(path, header); !why.empty()) {
        f->sink->close();
        fail(path + ": " + why);
        return false;
    }
    // Set before the sidecar line, because a failing sidecar write calls fail(), which must find
    // this sink to close it.
    file_ = std::move(f);
    ++fileCount_;
    local_.files = fileCount_;
    local_.currentFile = path;
    local_.state = RecordingState::Recording;
    // first_tic is worked out from the sequence number and wraps at 32 bits: a firstTic of 1000,
    // sequence 5 and 4 ms per set give 1020.
    sidecar(JsonLine()
                .add("type", "file")
                .add("file", path)
                .add("start", isoTime(startRealtimeNs))
                .add("start_realtime_ns", startRealtimeNs)
                .add("rate_hz", stream.rateHz)
                .add("channels", file_->channels)
                .add("stream_channels", stream.channels)
                .add("annotation_signals", file_->annotationSignals)
                .add("first_sequence", firstSeq)
                .add("first_tic", static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                                      stream.firstTic + firstSeq * stream.ticIncrementMs)))
                .raw("signals", scales));
    return true;
}

// The position of the next set to be written. Filled sets count too, so it matches the time in the
// file: 500 sets at 250 Hz are 2.0 s.
double EdfRecorder::onsetSeconds() const {
    return file_ ? static_cast<double>(file_->sets) / file_->rateHz : 0.0;
}

// The file position is added only while a file is open; between files an event has just its time.
JsonLine EdfRecorder::eventLine(const char* type, std::int64_t realtimeNs) {
    JsonLine line;
    line.add("type", type).add("time", isoTime(realtimeNs));
    if (file_) {
        line.add("file", file_->path).add("set", file_->sets).add("onset_s", onsetSeconds());
    }
    return line;
}

// Can end the recording and reset file_. fail() sets failed_ before it writes its own error line,
// and the test here stops the two from calling each other endlessly.
void EdfRecorder::sidecar(JsonLine line) {
    sidecar_.write(line);
    // The sidecar belongs to the recording: a write that fails ends it too.
    if (!sidecar_.problem().empty() && !failed_) fail(sidecar_.problem());
}

// `values` must hold one value for each recorded channel. The set is spread over the record, one
// sample per signal; when the record is full, it is written and its annotations handed over.
void EdfRecorder::putSet(const std::int16_t* values, std::uint16_t status) {
    OpenFile& f = *file_;
    const auto n = static_cast<std::size_t>(f.perRecord);
    const auto at = static_cast<std::size_t>(f.fill);
    // With 100 samples per record and fill at 7, channel 1 goes to index 107.
    for (int c = 0; c < f.channels; ++c) f.record[static_cast<std::size_t>(c) * n + at] = values[c];
    // Marks in the samples themselves that annotations are queued which the file has no room for
    // yet.
    if (!f.waiting.empty()) status |= StatusBits::ANNOTATIONS_BEYOND_CAPACITY;
    f.record[static_cast<std::size_t>(f.channels) * n + at] = static_cast<std::int16_t>(status);
    ++f.fill;
    ++f.sets;
    ++local_.setsWritten;
    if (f.fill < f.perRecord) return;
    f.fill = 0;
    if (std::string why = f.sink->writeRecord(f.record); !why.empty()) {
        // fail() destroys the object f refers to, so nothing may use f afterwards.
        fail(f.path + ": " + why);
        return;
    }
    ++f.records;
    // The finished record has raised the capacity, so waiting annotations may fit now.
    giveAnnotations(false);
    // Flushing at intervals limits what a crash can lose without a flush for each record.
    if (++f.sinceFlush >= FLUSH_EVERY_RECORDS) {
        f.sinceFlush = 0;
        if (std::string why = f.sink->flush(); !why.empty()) fail(f.path + ": " + why);
    }
}

// Repeats the last values for the missing sets, so later samples keep their right time in the
// file. The annotation comes first, which places it where the loss begins.
void EdfRecorder::fill(std::uint64_t count, std::int64_t realtimeNs) {
    annotate(fmt::format("loss {} sets", count));
    sidecar(eventLine("loss", realtimeNs).add("sets", count));
    // A copy, since a failing putSet() destroys file_ and its values with it.
    const std::vector<std::int16_t> last = file_->last;
    for (std::uint64_t i = 0; i < count && file_ && !failed_; ++i) {
        putSet(last.data(), static_cast<std::uint16_t>(persistent_ | once_ | StatusBits::FILLED));
        // One-time bits belong to a single set, here the first filled one.
        once_ = 0;
        ++local_.setsFilled;
    }
}

void EdfRecorder::annotate(const std::string& text) {
    if (!file_) return;
    // In units of 100 microseconds: 500 sets at 250 Hz give 20000, which is 2 s. Multiplying
    // before dividing keeps the fraction.
    const auto onset = static_cast<std::int64_t>(file_->sets) * 10000 / file_->rateHz;
    // Queued first, not given to the sink directly, so annotations keep their order and wait until
    // there is room. Without an open file the annotation is left out, and the sidecar line alone
    // records the event.
    file_->waiting.push_back({onset, cutUtf8(text, MAX_ANNOTATION_BYTES)});
    giveAnnotations(false);
}

void EdfRecorder::giveAnnotations(bool closing) {
    OpenFile& f = *file_;
    // EDFlib keeps at most one annotation per annotation signal and data record
    // and drops the rest silently at close: it is only handed what fits.
    // A record begun will be written, completed if need be, when the file closes.
    const std::uint64_t records = f.records + (f.fill > 0 ? 1 : 0);
    // Three full records and a begun one with two annotation signals give room for 8 in all,
    // counted from the start of the file.
    const std::uint64_t capacity = records * static_cast<std::uint64_t>(f.annotationSignals);
    while (!f.waiting.empty() && f.given < capacity) {
        const Annotation& a = f.waiting.front();
        if (std::string why = f.sink->annotate(a.onset100us, a.text); !why.empty()) {
            log_.error("{}: annotation \"{}\" not written: {}", f.path, a.text, why);
            ++local_.annotationsDropped;
        } else {
            ++local_.annotationsWritten;
        }
        // A refused annotation uses up its place too and is not tried again.
        ++f.given;
        f.waiting.pop_front();
    }
    // At closing no further record will come, so what still waits is counted as dropped and
    // reported.
    if (closing && !f.waiting.empty()) {
        const std::size_t lost = f.waiting.size();
        local_.annotationsDropped += lost;
        log_.error(
            "{}: {} annotations do not fit into the file ({} data records x {} annotation "
            "signals); the sidecar {} has them",
            f.path, lost, f.records, f.annotationSignals, sidecar_.path());
        sidecar(JsonLine()
                    .add("type", "annotations_dropped")
                    .add("file", f.path)
                    .add("count", static_cast<std::uint64_t>(lost))
                    .add("capacity", capacity));
        f.waiting.clear();
    }
}

// Order matters: the last record is completed, the remaining annotations are given, then the sink
// is closed. `why` goes into the sidecar line.
void EdfRecorder::closeFile(const char* why) {
    if (!file_) return;
    OpenFile& f = *file_;
    if (!failed_ && f.fill > 0) {
        // The last data record is completed with the last values, marked filled.
        const std::vector<std::int16_t> last = f.last;
        // putSet() sets fill back to 0 once the record is full, which ends the loop: 37 of 100
        // samples take 63 padding sets. It can also fail and reset file_, hence the other two
        // tests.
        while (file_ && !failed_ && file_->fill > 0) {
            putSet(last.data(), static_cast<std::uint16_t>(persistent_ | StatusBits::FILLED));
            --local_.setsWritten;  // padding, not a set of the stream
        }
    }
    if (!file_) return;
    // After the padding, so the capacity is counted with the completed record.
    if (!failed_) giveAnnotations(true);
    const std::string closed = file_->sink->close();
    // Handled here and not through fail(), which would close the same sink a second time. The
    // sidecar still gets its file_closed line.
    if (!failed_ && !closed.empty()) {
        failed_ = true;
        const std::string text = file_->path + ": " + closed;
        local_.state = RecordingState::Failed;
        local_.lastError = text;
        log_.error("Recording stopped: {}", text);
        std::lock_guard lock(mutex_);
        newError_ = text;
    }
    sidecar(JsonLine()
                .add("type", "file_closed")
                .add("file", file_->path)
                .add("sets", file_->sets)
                .add("records", file_->records)
                .add("duration_s", static_cast<double>(file_->records) / RECORDS_PER_SECOND)
                .add("why", why));
    file_.reset();
    // Waiting lets the next set of an open stream start another file; a failure stays Failed.
    if (!failed_) local_.state = RecordingState::Waiting;
    local_.currentFile.clear();
}

// The first error is the one kept. failed_ is set before anything else, because sidecar() would
// otherwise call back into this method.
void EdfRecorder::fail(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    streamOpen_ = false;  // nothing more is written
    log_.error("Recording stopped: {}", why);
    sidecar(JsonLine().add("type", "error").add("error", why));
    if (file_) {
        file_->sink->close();  // whatever it still manages to complete
        file_.reset();
    }
    local_.state = RecordingState::Failed;
    local_.lastError = why;
    local_.currentFile.clear();
    // publish() takes mutex_ itself, so it runs before the lock below.
    publish();
    std::lock_guard lock(mutex_);
    newError_ = why;
}

// Puts each set at the place its sequence number gives: repeated ones are left out, short gaps
// filled, long ones answered with a new file.
void EdfRecorder::onBatch(const SampleBatch& batch) {
    if (failed_ || !streamOpen_) return;
    // A batch of another shape than the announced stream does not fit the open file's signals or
    // timing and is ignored.
    if (batch.channels() != stream_.channels || batch.rateHz() != stream_.rateHz) return;
    const auto seqs = batch.sequence();
    const std::int64_t periodNs = 1000000000LL / batch.rateHz();
    // maxGap is in milliseconds: 2000 ms at 250 Hz allow 500 sets.
    const auto maxGapSets = static_cast<std::uint64_t>(setup_.maxGap.count()) *
                            static_cast<std::uint64_t>(batch.rateHz()) / 1000;
    for (std::size_t i = 0; i < batch.size() && !failed_; ++i) {
        const std::uint64_t seq = seqs[i];
        // Opened by the first set, not by the stream's start, so a stream that delivers nothing
        // leaves no further file.
        if (!file_) {
            // The first set was taken about one period per later set before the
            // transaction arrived.
            const std::int64_t start = batch.arrivalRealtimeNs() -
                                       static_cast<std::int64_t>(batch.size() - 1 - i) * periodNs;
            if (!openFile(stream_, start, seq)) return;
        }
        OpenFile& f = *file_;
        if (seq < f.nextSeq) {
            ++local_.duplicates;  // a repeated set: its place is taken already
            continue;
        }
        if (seq > f.nextSeq) {
            // Expecting 100 and getting 103 means that 3 sets are missing: 100, 101 and 102. A gap
            // of exactly the limit is still filled.
            const std::uint64_t gap = seq - f.nextSeq;
            if (gap > maxGapSets) {
                const double seconds = static_cast<double>(gap) / batch.rateHz();
                const std::string note = fmt::format("gap {:.1f} s: next file", seconds);
                // Noted while the old file is open, so its reader sees why it ends.
                annotate(note);
                sidecar(eventLine("gap", batch.arrivalRealtimeNs())
                            .add("sets", gap)
                            .add("seconds", seconds));
                log_.warn("{}: {} sets ({:.1f} s) lost; the recording goes on in {}", f.path, gap,
                          seconds, nthPath(setup_.path, fileCount_ + 1));
                // Taken before closeFile() destroys f. Counting from the old file's start, not
                // from the arrival time, keeps both files on one time base: 1000 sets later at 250
                // Hz is 4 s later.
                const std::int64_t start =
                    f.startRealtimeNs + static_cast<std::int64_t>(seq - f.firstSeq) * periodNs;
                closeFile("gap");
                if (failed_ || !openFile(stream_, start, seq)) return;
            } else {
                fill(gap, batch.arrivalRealtimeNs());
                if (failed_) return;
            }
        }
        // Fetched again, because a long gap may have replaced the file f refers to.
        OpenFile& g = *file_;
        const auto values = batch.set(i).first(static_cast<std::size_t>(g.channels));
        // Saved before putSet(), which may end the recording; these values serve for filling and
        // padding.
        std::copy(values.begin(), values.end(), g.last.begin());
        putSet(values.data(), static_cast<std::uint16_t>(persistent_ | once_));
        once_ = 0;
        // This also steps over the sets fill() added, since fill() does not move nextSeq.
        if (file_) file_->nextSeq = seq + 1;
    }
    publish();
}

// Updates the status bits first, then annotates, then writes the sidecar line; both bits and
// annotation take effect at the next set.
void EdfRecorder::stimulation(const SampleEvent& e) {
    const StimulationEvent& s = e.stimulation;
    // A negative number means there is none, and it is then left out of both the annotation and
    // the sidecar.
    const std::string number =
        s.sequenceNumber < 0 ? std::string() : " #" + std::to_string(s.sequenceNumber);
    // Slots 0 to 3 have a bit each. Any other slot number clears all four, as it names no single
    // one.
    const auto clearSlot = [&] {
        if (s.slot >= 0 && s.slot < 4)
            persistent_ &= static_cast<std::uint16_t>(~StatusBits::slot(s.slot));
        else
            persistent_ &= static_cast<std::uint16_t>(~StatusBits::ALL_SLOTS);
    };
    std::string text;
    switch (s.action) {
        case StimulationAction::Start:
            // A slot outside 0 to 3 sets no bit but is still annotated.
            if (s.slot >= 0 && s.slot < 4) persistent_ |= StatusBits::slot(s.slot);
            text = fmt::format("stim start slot {}{}", s.slot, number);
            break;
        case StimulationAction::Change:
            text = fmt::format("stim change slot {}{}", s.slot, number);
            break;
        case StimulationAction::Stop:
            clearSlot();
            text = fmt::format("stim stop slot {}{}", s.slot, number);
            break;
        case StimulationAction::End:
            clearSlot();
            text = fmt::format("stim end slot {}", s.slot);
            break;
        case StimulationAction::EmergencyStop:
            // All slots end at once. The stop itself is an instant, so its bit goes into once_ and
            // marks one set, while slot bits in persistent_ last until cleared.
            persistent_ &= static_cast<std::uint16_t>(~StatusBits::ALL_SLOTS);
            once_ |= StatusBits::EMERGENCY_STOP;
            text = "emergency stop" + number;
            break;
        case StimulationAction::RefusedStart:
            clearSlot();
            text = fmt::format("stim refused slot {}{}", s.slot, number);
            break;
    }
    annotate(text);
    JsonLine line = eventLine("stim", e.realtimeNs);
    line.add("action", actionName(s.action)).add("slot", s.slot);
    if (s.sequenceNumber >= 0) line.add("seq", s.sequenceNumber);
    // Holds the same cut text as the file, so the two can be matched, beside the full stimulation
    // values.
    line.add("annotation", cutUtf8(text, MAX_ANNOTATION_BYTES))
        .add("channel", s.channelName)
        .add("amplitude_uA", s.amplitudeUa)
        .add("pulse_width_us", s.pulseWidthUs)
        .add("frequency_mHz", s.frequencyMhz)
        .add("pulses", s.pulses)
        .add("burst_frequency_mHz", s.burstFrequencyMhz)
        .add("duration_ms", s.durationMs)
        .add("delay_ms", s.delayMs)
        .raw("anodes", numberList(s.anodes))
        .raw("cathodes", numberList(s.cathodes))
        .add("detail", s.detail);
    sidecar(std::move(line));
}

// Ignored after a failure. Status bits are changed before annotate(), and both refer to the next
// set written.
void EdfRecorder::onEvent(const SampleEvent& e) {
    if (failed_) return;
    switch (e.kind) {
        case SampleEventKind::StreamStarted:
            // A new stream may differ in rate or channels, which one EDF file cannot change
            // midway.
            if (file_) closeFile("stream changed");
            stream_ = e.stream;
            // The rate must divide evenly so that each data record holds a whole number of
            // samples.
            streamOpen_ = e.stream.rateHz >= RECORDS_PER_SECOND &&
                          e.stream.rateHz % RECORDS_PER_SECOND == 0 && e.stream.channels > 0;
            if (!streamOpen_) {
                fail(fmt::format("a stream of {} channels at {} Hz cannot be recorded",
                                 e.stream.channels, e.stream.rateHz));
            }
            break;
        case SampleEventKind::StreamStopped:
            if (file_) closeFile("stream stopped");
            streamOpen_ = false;
            break;
        // Goes to the sidecar only: onBatch() finds gaps by itself from the sequence numbers and
        // marks them in the file.
        case SampleEventKind::LossCounted:
            sidecar(eventLine("loss_counted", e.realtimeNs)
                        .add("lost", e.lostSets)
                        .add("duplicated", e.duplicatedSets)
                        .add("at_sequence", e.atSequence));
            break;
        case SampleEventKind::LinkLost:
            // Stays on every set until LinkRestored clears it, filled sets included.
            persistent_ |= StatusBits::LINK_LOST;
            annotate("link lost");
            sidecar(eventLine("link_lost", e.realtimeNs).add("reason", e.text));
            break;
        case SampleEventKind::LinkRestored:
            persistent_ &= static_cast<std::uint16_t>(~StatusBits::LINK_LOST);
            annotate("link restored");
            sidecar(eventLine("link_restored", e.realtimeNs));
            break;
        case SampleEventKind::Stimulation:
            stimulation(e);
            break;
        case SampleEventKind::Marker: {
            // Marks just the next set; the annotation may be cut, while the sidecar keeps the
            // marker's full text.
            once_ |= StatusBits::MARKER;
            const std::string text = cutUtf8("marker: " + e.text, MAX_ANNOTATION_BYTES);
            annotate(text);
            sidecar(eventLine("marker", e.realtimeNs)
                        .add("text", e.text)
                        .add("code", e.code)
                        .add("annotation", text));
            break;
        }
    }
    publish();
}

// Closes the file first, so the padding and the last annotations are in the totals. After a
// failure it still writes the summary, with the error, and the state stays Failed.
void EdfRecorder::finish() {
    if (file_) closeFile("recording stopped");
    if (!failed_) local_.state = RecordingState::Idle;
    sidecar(JsonLine()
                .add("type", "summary")
                .add("files", local_.files)
                .add("sets_written", local_.setsWritten)
                .add("sets_filled", local_.setsFilled)
                .add("duplicates_left_out", local_.duplicates)
                .add("annotations_written", local_.annotationsWritten)
                .add("annotations_dropped", local_.annotationsDropped)
                .add("error", local_.lastError));
    sidecar_.close();
    publish();
    log_.info("Recording {} ended: {} files, {} sets ({} filled), {} annotations ({} dropped){}",
              setup_.path, local_.files, local_.setsWritten, local_.setsFilled,
              local_.annotationsWritten, local_.annotationsDropped,
              local_.lastError.empty() ? "" : ", error: " + local_.lastError);
}

// The one place where local_ and streamOpen_ are handed to readers on other threads, so a change
// shows only after the next call.
void EdfRecorder::publish() {
    std::lock_guard lock(mutex_);
    published_ = local_;
    inStream_ = streamOpen_;
}

RecordingStats EdfRecorder::stats() const {
    std::lock_guard lock(mutex_);
    return published_;
}

// Hands out an error once: the exchange empties it, and the next call returns "" until another is
// stored. lastError in stats() remains.
std::string EdfRecorder::takeNewError() {
    std::lock_guard lock(mutex_);
    return std::exchange(newError_, std::string());
}

// True from the last published stream start, even before the first set has opened a file.
bool EdfRecorder::inStream() const {
    std::lock_guard lock(mutex_);
    return inStream_;
}

}  // namespace ServerModel

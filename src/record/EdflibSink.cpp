// EdfSink over EDFlib (Debian's libedf). EDFlib owns its FILE* and offers no
// flush of its own: flush() flushes every output stream of the process
// (fflush(NULL)) and then checks the file's size against what was written, so
// a failed write (a full disk) is noticed even when another stream's flush
// failed or succeeded alongside. docs/recording-files.md, "Durability".

#include <edflib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "record/EdfSink.h"

namespace ServerModel {

namespace {

// EDFlib's open and close are not thread-safe among themselves (they share a
// table of handles).
std::mutex& edflibMutex() {
    static std::mutex m;
    return m;
}

// Bytes EDFlib gives one annotation signal in each data record.
constexpr long long ANNOTATION_SIGNAL_BYTES = 114;

class EdflibSink final : public EdfSink {
  public:
    ~EdflibSink() override { close(); }

    std::string open(const std::string& path, const EdfHeader& h) override {
        const int signals = static_cast<int>(h.signals.size());
        {
            std::lock_guard lock(edflibMutex());
            handle_ = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, signals);
        }
        if (handle_ < 0) return "EDFlib cannot open the file (" + std::to_string(handle_) + ")";
        // Owned by us only to look at its size; EDFlib writes through its own.
        sizeFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = edf_set_datarecord_duration(handle_, 10000) == 0;  // 0.1 s in 10 us
        for (int s = 0; s < signals; ++s) {
            const EdfSignal& sig = h.signals[static_cast<std::size_t>(s)];
            ok = ok && edf_set_samplefrequency(handle_, s, h.samplesPerRecord) == 0 &&
                 edf_set_digital_maximum(handle_, s, 32767) == 0 &&
                 edf_set_digital_minimum(handle_, s, -32768) == 0 &&
                 edf_set_physical_maximum(handle_, s, sig.physicalMax) == 0 &&
                 edf_set_physical_minimum(handle_, s, sig.physicalMin) == 0 &&
                 edf_set_label(handle_, s, sig.label.c_str()) == 0 &&
                 edf_set_physical_dimension(handle_, s, sig.dimension.c_str()) == 0;
        }
        ok = ok && edf_set_number_of_annotation_signals(handle_, h.annotationSignals) == 0;
        const std::time_t seconds = static_cast<std::time_t>(h.startRealtimeNs / 1000000000);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        ok = ok && edf_set_startdatetime(handle_, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                         utc.tm_hour, utc.tm_min, utc.tm_sec) == 0;
        // 100 ns units; 100 us resolution, as EDFlib recommends.
        const int subsecond = static_cast<int>((h.startRealtimeNs % 1000000000) / 100000) * 1000;
        ok = ok && edf_set_subsecond_starttime(handle_, subsecond) == 0;
        ok = ok && edf_set_patientcode(handle_, h.patientCode.c_str()) == 0 &&
             edf_set_admincode(handle_, h.adminCode.c_str()) == 0 &&
             edf_set_equipment(handle_, h.equipment.c_str()) == 0 &&
             edf_set_recording_additional(handle_, h.recordingAdditional.c_str()) == 0;
        if (!ok) return "EDFlib refused the header";
        signals_ = signals;
        samplesPerRecord_ = h.samplesPerRecord;
        headerBytes_ = 256LL * (1 + signals + h.annotationSignals);
        recordBytes_ =
            2LL * signals * h.samplesPerRecord + ANNOTATION_SIGNAL_BYTES * h.annotationSignals;
        return "";
    }

    std::string writeRecord(std::span<const std::int16_t> record) override {
        const auto n = static_cast<std::size_t>(samplesPerRecord_);
        for (int s = 0; s < signals_; ++s) {
            // EDFlib's signature takes a non-const buffer; it does not write to it.
            auto* samples =
                const_cast<std::int16_t*>(record.data() + static_cast<std::size_t>(s) * n);
            if (edfwrite_digital_short_samples(handle_, samples) != 0) {
                return writeFailure();
            }
        }
        ++records_;
        return "";
    }

    std::string annotate(std::int64_t onset100us, const std::string& text) override {
        return edfwrite_annotation_utf8(handle_, onset100us, -1, text.c_str()) == 0
                   ? ""
                   : "EDFlib refused an annotation";
    }

    std::string flush() override {
        errno = 0;
        const int flushed = std::fflush(nullptr);
        const int flushErrno = errno;
        struct stat st {};
        if (sizeFd_ < 0 || ::fstat(sizeFd_, &st) != 0) return "";  // nothing to compare with
        // The header is written with the first record.
        const long long expected = records_ == 0 ? 0 : headerBytes_ + records_ * recordBytes_;
        if (st.st_size >= expected) return "";
        return std::string("the file stops at ") + std::to_string(st.st_size) + " of " +
               std::to_string(expected) + " bytes written" +
               (flushed != 0 && flushErrno != 0 ? std::string(": ") + std::strerror(flushErrno)
                                                : std::string());
    }

    std::string close() override {
        if (sizeFd_ >= 0) {
            ::close(sizeFd_);
            sizeFd_ = -1;
        }
        if (handle_ < 0) return "";
        int rc = 0;
        {
            std::lock_guard lock(edflibMutex());
            rc = edfclose_file(handle_);
        }
        handle_ = -1;
        return rc == 0 ? "" : "EDFlib could not complete the file";
    }

  private:
    std::string writeFailure() {
        const int e = errno;
        return std::string("a data record could not be written") +
               (e != 0 ? std::string(": ") + std::strerror(e) : std::string());
    }

    int handle_ = -1;
    int sizeFd_ = -1;
    int signals_ = 0;
    int samplesPerRecord_ = 0;
    long long headerBytes_ = 0;
    long long recordBytes_ = 0;
    long long records_ = 0;
};

}  // namespace

std::unique_ptr<EdfSink> makeEdflibSink() {
    return std::make_unique<EdflibSink>();
}

}  // namespace ServerModel

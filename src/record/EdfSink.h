#pragma once
// EdfSink: where an EDF+ recording's header, data records and annotations go.
// The real one writes through EDFlib (EdflibSink); tests put a fake in its
// place to make a write fail at a chosen record.
//
// Contract: one thread at a time (the recorder's delivery thread, or the API
// thread once the recorder is unregistered). Every operation returns "" on
// success, else why it failed, in words; after a failure only close() is
// called. open() receives a file that exists already (created owner-only by
// the recorder) and writes over it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ServerModel {

struct EdfSignal {
    std::string label;      // at most 16 characters, printable ASCII
    std::string dimension;  // at most 8 characters ("uV", "DU", "bits")
    double physicalMin = -32768;
    double physicalMax = 32767;
};

struct EdfHeader {
    std::vector<EdfSignal> signals;  // the sense channels, then the status signal
    int samplesPerRecord = 100;      // per signal and 0.1 s data record
    int annotationSignals = 1;
    // Wall clock of the first sample set, ns since the epoch (UTC).
    std::int64_t startRealtimeNs = 0;
    std::string patientCode = "X";  // EDF+: X when not known (or not to be told)
    std::string adminCode = "X";    // the experiment id
    std::string equipment;
    std::string recordingAdditional;
};

class EdfSink {
  public:
    virtual ~EdfSink() = default;
    virtual std::string open(const std::string& path, const EdfHeader& header) = 0;
    // One data record: for each signal in order, samplesPerRecord values.
    virtual std::string writeRecord(std::span<const std::int16_t> record) = 0;
    // Onset in units of 100 us from the file's start; text of at most 40 bytes.
    virtual std::string annotate(std::int64_t onset100us, const std::string& text) = 0;
    // Makes everything written so far reach the file, so a killed process
    // leaves it there.
    virtual std::string flush() = 0;
    // Completes the header and writes the annotations.
    virtual std::string close() = 0;
};

// EDFlib's writer (EdflibSink.cpp).
std::unique_ptr<EdfSink> makeEdflibSink();

}  // namespace ServerModel

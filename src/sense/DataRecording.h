#pragma once
// DataRecording: the sense and stimulation recording files of the data
// folder (docs/recording-files.md).
//
// setDataFileNames arms a recording: the sense data file receives one line
// per sample set from the queue, either as the lines are made or, with RAM
// recording, all at once when the recording stops; the stimulation data file
// receives the text appended with appendStimData when the recording stops.
// A recording still open when setDataFileNames is called again is first
// written out and closed. Files are created anew (an existing one is
// overwritten); a file the recording creates is readable by its owner only. API thread only; the
// queue's lines come from the receive thread through the queue's hooks.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/KestLogger.h"
#include "sense/SenseDataQueue3.h"
#include "sense/TextSink.h"

namespace ServerModel {

// A text file written through a large buffer (the sense data file).
class TextFileWriter final : public TextSink {
  public:
    // Creates (or empties) the file; throws KestError when it cannot.
    explicit TextFileWriter(const std::string& path);
    ~TextFileWriter() override;
    TextFileWriter(const TextFileWriter&) = delete;
    TextFileWriter& operator=(const TextFileWriter&) = delete;
    void write(std::string_view text) override;
    // Flushes and closes; throws KestError when the data did not reach the file.
    void close();

  private:
    std::string path_;
    std::FILE* file_;
};

class DataRecording {
  public:
    static constexpr std::size_t SENSE_STORE_CAPACITY = 22000000;
    static constexpr std::size_t STIM_STORE_CAPACITY = 350000;

    explicit DataRecording(SenseDataQueue3& queue);
    ~DataRecording();

    // 0, or METHOD_EXECUTION_EXCEPTION when a file cannot be created.
    int setDataFileNames(const std::optional<std::string>& theSenseDataFileName,
                         const std::optional<std::string>& theStimDataFileName, bool useRam);
    void setLoggingToRam(bool useRam);
    void startLoggingData(bool addHeader = false, bool stimNowChecked = false,
                          bool reverseStimChecked = false);
    void appendStimData(const std::string& text);
    void stopLoggingData();

    const std::optional<std::string>& SenseDataFileName() const { return senseDataFileName_; }
    void setSenseDataFileName(std::optional<std::string> name) {
        senseDataFileName_ = std::move(name);
    }
    const std::optional<std::string>& StimDataFileName() const { return stimDataFileName_; }
    void setStimDataFileName(std::optional<std::string> name) {
        stimDataFileName_ = std::move(name);
    }
    bool isRecording() const { return senseDataFile_ || stimDataFile_; }

  private:
    SenseDataQueue3& queue_;
    KestLib::Logger& log_;
    std::optional<std::string> senseDataFileName_;
    std::optional<std::string> stimDataFileName_;
    std::unique_ptr<TextFileWriter> senseDataFile_;
    std::unique_ptr<TextFileWriter> stimDataFile_;
    std::unique_ptr<std::string> senseDataStore_;
    std::string stimDataStore_;
};

}  // namespace ServerModel

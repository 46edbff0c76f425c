/*
 * Writes a recording's sense lines and stimulation text to files, with the sense lines optionally
 * collected in memory first. startLoggingData opens the files and hands the queue raw pointers to
 * the writer and the store, which this class owns; stopLoggingData takes them back before it
 * writes the stores out and closes the files. That order matters throughout: the queue must have
 * let go of a writer or store before it is destroyed.
 */
#include "sense/DataRecording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "kestlib_codes.h"

namespace ServerModel {

namespace {
// A new file is the owner's alone (the umask may only narrow it): it holds a
// subject's samples. A file that exists keeps the mode its owner gave it.
std::FILE* createOwnerOnly(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        // close may change errno, which the TextFileWriter constructor puts into its message.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}
}  // namespace

TextFileWriter::TextFileWriter(const std::string& path)
    : path_(path), file_(createOwnerOnly(path)) {
    if (!file_) throw KestLib::KestError("cannot create " + path + ": " + std::strerror(errno));
    // The 1 MiB buffer has to be set before the first write to the stream.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

TextFileWriter::~TextFileWriter() {
    // Reached with an open file only when close was not called; a failure here goes unreported.
    if (file_) std::fclose(file_);
}

void TextFileWriter::write(std::string_view text) {
    // Text after close is ignored. A failed write sets the stream's error flag, which close
    // checks.
    if (file_) std::fwrite(text.data(), 1, text.size(), file_);
}

void TextFileWriter::close() {
    if (!file_) return;
    // Read before fclose, which ends the stream. fclose can itself fail while flushing the rest of
    // the buffer, so both results count.
    const bool failed = std::ferror(file_) != 0;
    const bool closeFailed = std::fclose(file_) != 0;
    // Cleared before the throw, so the destructor does not close the stream a second time.
    file_ = nullptr;
    if (failed || closeFailed) throw KestLib::KestError("writing " + path_ + " failed");
}

DataRecording::DataRecording(SenseDataQueue3& queue)
    : queue_(queue), log_(KestLib::KestLogger::getLogger("ServerModel.ServerApplication")) {
    stimDataStore_.reserve(STIM_STORE_CAPACITY);
}

DataRecording::~DataRecording() {
    queue_.setDataFileWriter(nullptr);
    queue_.setDataFileStore(nullptr);
}

int DataRecording::setDataFileNames(const std::optional<std::string>& theSenseDataFileName,
                                    const std::optional<std::string>& theStimDataFileName,
                                    bool useRam) {
    try {
        // The earlier recording is written out and closed before its files
        // are replaced.
        if (isRecording()) stopLoggingData();
        // An absent name means no file of that kind; with both absent the call succeeds and
        // nothing is recorded.
        senseDataFileName_ = theSenseDataFileName;
        stimDataFileName_ = theStimDataFileName;
        setLoggingToRam(useRam);
        startLoggingData();
        return METHOD_SUCCESS;
    } catch (const std::exception& e) {
        // The queue's pointers are dropped before the files they may refer to are destroyed.
        queue_.setDataFileWriter(nullptr);
        queue_.setDataFileStore(nullptr);
        senseDataFile_.reset();
        stimDataFile_.reset();
        log_.error("setDataFileNames exception, e = {}", e.what());
        log_.error("setDataFileNames returning error METHOD_EXECUTION_EXCEPTION");
        return METHOD_EXECUTION_EXCEPTION;
    }
}

void DataRecording::setLoggingToRam(bool useRam) {
    if (useRam) {
        // Detached first, because the assignment below frees the store the queue may still be
        // using.
        queue_.setDataFileStore(nullptr);
        senseDataStore_ = std::make_unique<std::string>();
        senseDataStore_->reserve(SENSE_STORE_CAPACITY);
    } else {
        queue_.setDataFileStore(nullptr);
        senseDataStore_.reset();
    }
}

void DataRecording::startLoggingData(bool addHeader, bool stimNowChecked, bool reverseStimChecked) {
    // Both files are opened into locals, so if the second cannot be created the first closes
    // itself and the members stay as they were.
    std::unique_ptr<TextFileWriter> sense, stim;
    if (senseDataFileName_)
        sense = std::make_unique<TextFileWriter>(KestLib::dataFilePath(*senseDataFileName_));
    if (stimDataFileName_) {
        stim = std::make_unique<TextFileWriter>(KestLib::dataFilePath(*stimDataFileName_));
        // Text appended before the start is discarded, but only when a stimulation file is named.
        stimDataStore_.clear();
        if (addHeader)
            stimDataStore_ += fmt::format(
                "{}, Start Uplink (StimNow: {}, Reverse: {})\n", queue_.getSampleCount(),
                KestLib::boolText(stimNowChecked), KestLib::boolText(reverseStimChecked));
    }
    // The store goes in before the writer, so every line of the recording
    // lands in one place.
    if (senseDataStore_) {
        senseDataStore_->clear();
        queue_.setDataFileStore(senseDataStore_.get());
    }
    stimDataFile_ = std::move(stim);
    senseDataFile_ = std::move(sense);
    if (senseDataFile_) queue_.setDataFileWriter(senseDataFile_.get());
}

void DataRecording::appendStimData(const std::string& text) {
    // Held in memory until stopLoggingData; no file is touched here.
    stimDataStore_ += text;
}

void DataRecording::stopLoggingData() {
    std::string failure;
    if (senseDataFile_) {
        log_.info("Saving off data to the data file.");
        // No line is produced once the writer is gone, so the store is ours.
        queue_.setDataFileWriter(nullptr);
        if (senseDataStore_) {
            log_.info("Using data from previously created mutable StringBuilder.");
            queue_.setDataFileStore(nullptr);
            senseDataFile_->write(*senseDataStore_);
            // The text is cleared but the store object stays, so a later startLoggingData records
            // to RAM again.
            senseDataStore_->clear();
        }
    }
    // A stimulation file is written and closed also when it was armed alone.
    if (stimDataFile_) {
        stimDataFile_->write(stimDataStore_);
        // Each close has its own handler, so a failure in one file does not keep the other from
        // being closed.
        try {
            stimDataFile_->close();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        stimDataFile_.reset();
    }
    if (senseDataFile_) {
        try {
            senseDataFile_->close();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        senseDataFile_.reset();
    }
    // Failures are logged and not thrown, so setDataFileNames can go on to the new recording. If
    // both closes fail, the sense file's message is the one logged.
    if (!failure.empty()) log_.error("stopLoggingData(): {}", failure);
}

}  // namespace ServerModel

#pragma once
// ConfigFileSnapshot: the experiment configuration file last read, published
// as an immutable snapshot with the result of reading it. The configuration
// service publishes; sensing, stimulation and the trust handshake read.
//
// Threads: any. A reader gets the file that was last read completely
// (successfully or not), never one being read.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/KestConfigFile.h"

namespace ServerModel {

class ConfigFileSnapshot {
  public:
    void publish(std::shared_ptr<const KestLib::KestConfigFile> file, int code) {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
        code_ = code;
    }
    // The file last read, or nullptr.
    std::shared_ptr<const KestLib::KestConfigFile> file() const {
        std::lock_guard lock(mutex_);
        return file_;
    }
    // The result of that read (0 before any).
    int lastReadCode() const {
        std::lock_guard lock(mutex_);
        return code_;
    }
    // A copy of the subject ID of the file last read ("" without one).
    std::string subjectId() const {
        const auto f = file();
        return f ? f->getSubjectId() : std::string();
    }
    // A copy of the subject ID when the last read succeeded; none otherwise.
    std::optional<std::string> subjectIdOfLoadedFile() const {
        std::lock_guard lock(mutex_);  // the file and its result belong together
        if (!file_ || code_ != 0) return std::nullopt;
        return file_->getSubjectId();
    }

  private:
    mutable std::mutex mutex_;  // guards file_ (the pointer, not the object) and code_
    std::shared_ptr<const KestLib::KestConfigFile> file_;
    int code_ = 0;
};

}  // namespace ServerModel

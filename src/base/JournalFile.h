#pragma once
// JournalFile: an append-only text file of one line per event, for a record
// that must survive the process (the stimulation journal, docs/stimulation.md).
//
// The file is opened at the first line, created owner-only (0600; an existing
// file is made owner-only too) and appended to; every line is flushed to the
// file as it is written. Lines are written by a thread of their own, so no
// thread waits on the disk: a thread that must not wait
// (KestLogger::setThreadWaitsForOutputs(false): receive threads, the
// transaction thread) only queues its line; any other thread is held until
// its line is written. A file that cannot be opened or written is reported
// once (problem()); the lines are then dropped, never a failure of the caller.
//
// Threads: write() and problem() from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KestLib {

class JournalFile {
  public:
    // pathOf gives the file's path when the first line is written.
    explicit JournalFile(std::function<std::string()> pathOf);
    ~JournalFile();  // writes what is queued
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // Appends one line (a line break is added).
    void write(std::string line);
    // "" while every line was written; else why the file could not be written.
    std::string problem() const;
    // The problem the first time it is asked for after it arose, else "".
    std::string takeNewProblem();
    // Waits (at most `limit`) until every line queued so far is written. Every
    // journal is flushed this way at exit.
    void flush(std::chrono::milliseconds limit);

  private:
    void run();
    bool openFile();

    std::function<std::string()> pathOf_;
    mutable std::mutex mutex_;
    std::condition_variable queued_, written_;
    std::vector<std::string> pending_;
    std::uint64_t enqueued_ = 0, done_ = 0;
    bool stopping_ = false;
    int fd_ = -1;
    bool openTried_ = false;
    std::string problem_;
    bool problemTaken_ = false;
    std::thread writer_;
};

}  // namespace KestLib

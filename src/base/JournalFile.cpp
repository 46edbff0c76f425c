/*
 * Appends lines to a file from one writer thread per journal, so callers need not do the file work
 * themselves. write() queues a line under mutex_; run() swaps the whole queue out, writes it
 * unlocked, then raises done_ to wake those waiting in write() and flush(). The file is opened at
 * the first batch, and a failure is kept as text in problem_ rather than thrown. Live journals are
 * also listed process-wide, so that exit can flush them.
 */
#include "base/JournalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/KestLogger.h"
#include "base/ThreadName.h"

namespace KestLib {
namespace {
// The journals alive, flushed at exit (the application object is never
// destroyed, so its journal's queued lines are written here).
struct Journals {
    std::mutex mutex;
    std::vector<JournalFile*> all;
};
Journals& journals() {
    static Journals* j = new Journals();  // never destroyed: used at exit
    return *j;
}
void flushAtExit() {
    auto& j = journals();
    std::lock_guard lock(j.mutex);
    // Waits up to one second per journal. The list stays locked meanwhile, so a destructor on
    // another thread blocks at its erase until the flush is over.
    for (JournalFile* f : j.all) f->flush(std::chrono::milliseconds(1000));
}
}  // namespace

JournalFile::JournalFile(std::function<std::string()> pathOf)
    : pathOf_(std::move(pathOf)), writer_([this] { run(); }) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(flushAtExit); });
    auto& j = journals();
    std::lock_guard lock(j.mutex);
    j.all.push_back(this);
}

JournalFile::~JournalFile() {
    {
        auto& j = journals();
        std::lock_guard lock(j.mutex);
        std::erase(j.all, this);
    }
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep. Lines already queued are still handled before join() returns.
        stopping_ = true;
    }
    queued_.notify_all();
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
}

void JournalFile::write(std::string line) {
    line.push_back('\n');
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    pending_.push_back(std::move(line));
    // The ticket is the line's running number: with done_ at 3, ticket 5 is released once a batch
    // of three lifts done_ to 6.
    const std::uint64_t ticket = ++enqueued_;
    queued_.notify_one();
    if (KestLogger::threadWaitsForOutputs())
        written_.wait(lock, [&] { return done_ >= ticket || stopping_; });
}

void JournalFile::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = enqueued_;
    written_.wait_for(lock, limit, [&] { return done_ >= ticket || stopping_; });
}

std::string JournalFile::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

std::string JournalFile::takeNewProblem() {
    std::lock_guard lock(mutex_);
    if (problem_.empty() || problemTaken_) return "";
    problemTaken_ = true;
    return problem_;
}

bool JournalFile::openFile() {
    // On the writer thread, without the lock.
    const std::string path = pathOf_();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    std::string why;
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
    } else if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The mode given to open() applies only to a new file; an existing 0644 one (0644 & 0077 =
        // 0044) is narrowed to 0600 here.
        why = path + " is not a regular file";
    } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        why = "cannot make " + path + " owner-only: " + std::strerror(errno);
    }
    if (!why.empty()) {
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(mutex_);
        problem_ = why;
        return false;
    }
    fd_ = fd;
    return true;
}

void JournalFile::run() {
    setCurrentThreadName("KestJournalWriter");
    // A write() from this thread would otherwise wait for done_, which only this thread advances.
    KestLogger::setThreadWaitsForOutputs(false);
    std::vector<std::string> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return !pending_.empty() || stopping_; });
        if (pending_.empty()) return;  // stopping, everything written
        batch.swap(pending_);
        const bool open = fd_ >= 0;
        const bool tryOpen = !open && !openTried_;
        // Opening is tried once; if it fails, later batches are dropped.
        openTried_ = true;
        lock.unlock();
        bool ok = open || (tryOpen && openFile());
        for (const std::string& line : batch) {
            for (std::size_t at = 0; ok && at < line.size();) {
                const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    const std::string why = std::string("cannot write: ") + std::strerror(errno);
                    std::lock_guard problemLock(mutex_);
                    if (problem_.empty()) problem_ = why;
                    ok = false;
                    break;
                }
                // A short write resumes where it stopped: 60 of 100 bytes leaves 40 for the next
                // round.
                at += static_cast<std::size_t>(n);
            }
        }
        const std::size_t n = batch.size();
        batch.clear();
        lock.lock();
        // Failed lines count too, or their waiters would not wake.
        done_ += n;
        written_.notify_all();
    }
}

}  // namespace KestLib

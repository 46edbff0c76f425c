/*
 * Turns log calls into formatted lines and hands each line to the attached outputs. Logger::log
 * filters by level, formats once and walks the output list under a shared lock; the console and
 * memory take the line on the calling thread, while file outputs queue it for a writer thread.
 * Loggers, outputs and their locks live in one State that outlives static destruction, so queued
 * lines are flushed by an exit handler. The host configuration is applied inside a call_once at
 * the first request for a logger, and code that runs there must not go back through getLogger.
 */
#include "base/KestLogger.h"

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/DataFolder.h"
#include "base/OwnerOnlyFile.h"
#include "base/ProfileFile.h"
#include "base/ThreadName.h"

namespace KestLib {
namespace {

std::atomic<int> gRootLevel{static_cast<int>(LogLevel::Info)};
std::atomic<bool> gHasOutputs{false};

// One attached output; writes whole lines, each under the output's own lock.
struct Output {
    virtual ~Output() = default;
    virtual void write(const std::string& line) = 0;
};

struct SinkOutput final : Output {
    explicit SinkOutput(std::shared_ptr<spdlog::sinks::sink> s) : sink(std::move(s)) {
        // The line is formatted already: pass it through unchanged.
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%v", spdlog::pattern_time_type::local, std::string()));
    }
    void write(const std::string& line) override {
        put(line);
        sink->flush();
    }
    // Does not flush, so that the writer thread can flush once for a whole batch instead of once
    // per line.
    void put(const std::string& line) {
        spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                                     spdlog::string_view_t(line.data(), line.size()));
        sink->log(msg);
    }
    std::shared_ptr<spdlog::sinks::sink> sink;
};

// Lines whose thread must not wait for the outputs (KestLogger::
// setThreadWaitsForOutputs(false)): receive threads, the transaction thread.
thread_local bool tWaitsForOutputs = true;

// A file output written by a thread of its own, so no logging thread waits on
// the disk. A thread that waits for outputs (the API thread, by default every
// thread) is held until its line is written: when a call returns, what it
// logged is in the file. Threads that must not wait only queue their lines.
// The queue is bounded: far behind the disk, every producer waits.
class AsyncFileOutput final : public Output {
  public:
    // 64 MiB. The test comes before a line is added, so one line may pass the bound: with
    // 67,108,863 bytes queued, a line of 200 bytes is still taken and the next producer waits.
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

    explicit AsyncFileOutput(std::shared_ptr<spdlog::sinks::sink> s)
        : out_(std::move(s)), writer_([this] { run(); }) {}
    ~AsyncFileOutput() override {
        {
            // Set under the mutex, or the writer could test the flag, miss the notification and
            // sleep on while join waits. The writer leaves its loop only with an empty queue, so
            // queued lines are written first.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        writer_.join();
    }

    void write(const std::string& line) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queuedBytes_ < kMaxQueuedBytes || stopping_; });
        pending_.push_back(line);
        queuedBytes_ += line.size();
        // Tickets number the lines in queue order, and done_ counts those written. With five lines
        // written and three queued, the newest holds ticket 8 and its thread is released when
        // done_ goes from 5 to 8.
        const std::uint64_t ticket = ++enqueued_;
        // A busy writer needs no signal: it looks at pending_ again under the mutex before it
        // sleeps.
        if (writerIdle_) queued_.notify_one();
        if (tWaitsForOutputs) written_.wait(lock, [&] { return done_ >= ticket || stopping_; });
    }
    // Waits (at most `limit`) until every line queued so far is written.
    void flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = enqueued_;
        if (writerIdle_) queued_.notify_one();
        written_.wait_for(lock, limit, [&] { return done_ >= ticket; });
    }

  private:
    void run() {
        setCurrentThreadName("KestLogWriter");
        std::vector<std::string> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            writerIdle_ = true;
            queued_.wait(lock, [&] { return !pending_.empty() || stopping_; });
            writerIdle_ = false;
            if (pending_.empty()) return;  // stopping, everything written
            // Takes the whole queue in one step and leaves the emptied vector from the last round
            // for the producers, so its capacity is used again.
            batch.swap(pending_);
            lock.unlock();
            std::size_t bytes = 0;
            for (const std::string& line : batch) {
                out_.put(line);
                bytes += line.size();
            }
            // Comes before done_ is raised, so that a released thread finds its line handed to the
            // file.
            out_.sink->flush();
            const std::size_t n = batch.size();
            batch.clear();
            lock.lock();
            done_ += n;
            // Bytes count as queued until they are written, so the bound covers the batch in hand
            // as well as pending_.
            queuedBytes_ -= bytes;
            written_.notify_all();
            room_.notify_all();
        }
    }

    // Used by the writer thread alone once it runs, which is why the file sinks can be spdlog's
    // single-threaded kind.
    SinkOutput out_;
    std::mutex mutex_;
    std::condition_variable queued_, written_, room_;
    std::vector<std::string> pending_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t enqueued_ = 0, done_ = 0;
    bool writerIdle_ = false;
    bool stopping_ = false;
    // Stays the last member: its thread starts in the constructor and uses the members above at
    // once.
    std::thread writer_;
};

struct MemoryOutput final : Output {
    explicit MemoryOutput(std::shared_ptr<MemoryAppender> m) : memory(std::move(m)) {}
    void write(const std::string& line) override { memory->append(line); }
    std::shared_ptr<MemoryAppender> memory;
};

// Loggers and outputs have separate locks, and no function here holds both at once, so there is no
// lock order to keep.
struct State {
    std::mutex loggersMutex;
    // Entries are never erased, which keeps the references from getLogger valid; std::less<>
    // allows a lookup by string_view without building a string.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::shared_mutex outputsMutex;
    std::vector<std::shared_ptr<Output>> outputs;
    std::map<std::string, std::shared_ptr<Output>> fileOutputs;  // by absolute path
    std::vector<std::shared_ptr<AsyncFileOutput>> asyncOutputs;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may log during exit
    return *s;
}

void flushAtExit() {
    // State is never destroyed, so no output destructor writes the queues at exit; this call does.
    // Each output gets up to two seconds in turn.
    KestLogger::flush(std::chrono::milliseconds(2000));
}

void addOutput(std::shared_ptr<Output> out) {
    auto& s = state();
    std::unique_lock lock(s.outputsMutex);
    s.outputs.push_back(std::move(out));
    gHasOutputs.store(true, std::memory_order_release);
}

// A file output that the writer thread serves; lines queued at exit are written.
std::shared_ptr<AsyncFileOutput> makeAsyncOutput(std::shared_ptr<spdlog::sinks::sink> sink) {
    // Registered once, however many file outputs are made. The new output can be flushed from here
    // on, but receives no lines until the caller adds it to outputs.
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(flushAtExit); });
    auto out = std::make_shared<AsyncFileOutput>(std::move(sink));
    auto& s = state();
    std::unique_lock lock(s.outputsMutex);
    s.asyncOutputs.push_back(out);
    return out;
}

// Log lines can name a subject: every log file the library creates (rolled-over
// ones too) is the owner's alone; an existing file keeps its mode.
spdlog::file_event_handlers ownerOnlyFiles() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& path) { createOwnerOnlyIfMissing(path); };
    return handlers;
}

std::optional<LogLevel> parseLevelName(std::string_view text) {
    if (equalsIgnoreCase(text, "debug")) return LogLevel::Debug;
    if (equalsIgnoreCase(text, "info")) return LogLevel::Info;
    if (equalsIgnoreCase(text, "warn") || equalsIgnoreCase(text, "warning")) return LogLevel::Warn;
    if (equalsIgnoreCase(text, "error")) return LogLevel::Error;
    return std::nullopt;
}

bool truthy(const std::optional<std::string>& v) {
    return v && (equalsIgnoreCase(*v, "true") || equalsIgnoreCase(*v, "on") || *v == "1" ||
                 equalsIgnoreCase(*v, "yes"));
}

// Reads the hosting program's configuration once, at the first use of a logger.
void applyHostConfiguration();
std::once_flag gHostConfigOnce;
void ensureHostConfiguration() {
    std::call_once(gHostConfigOnce, applyHostConfiguration);
}

// Leaves out ensureHostConfiguration because the configuration code itself calls this: a second
// call_once on the same flag from inside the first would deadlock.
Logger& loggerUnchecked(std::string_view name) {
    auto& s = state();
    std::lock_guard lock(s.loggersMutex);
    auto it = s.loggers.find(name);
    if (it == s.loggers.end())
        it =
            s.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

// What could not be applied of the host configuration; written once.
std::string& hostConfigurationProblems() {
    static std::string* problems = new std::string();  // read after exit began, too
    return *problems;
}

// A host configuration that cannot be applied must not stop the host program:
// each problem is reported once, on standard error (no log output may exist
// yet) and through hostConfigurationProblems(), and the library goes on
// without what could not be set up.
void reportHostConfigurationProblem(const std::string& text) {
    std::string& problems = hostConfigurationProblems();
    if (!problems.empty()) problems += " ";
    problems += text;
    std::fprintf(stderr, "KestLib: %s\n", text.c_str());
}

void applyHostConfigurationOrReport() {
    const char* path = std::getenv("KEST_LOG_CONFIG");
    if (!path || !*path) return;
    ProfileFile config(path);
    std::string why;
    if (!config.load(&why)) {
        reportHostConfigurationProblem(fmt::format(
            "The log configuration {} (KEST_LOG_CONFIG) cannot be read: {}; logging goes on "
            "without it.",
            path, why));
        return;
    }
    if (auto root = config.value("root", "level")) {
        if (auto l = parseLevelName(*root)) gRootLevel.store(static_cast<int>(*l));
    }
    for (const auto& name : config.keyNames("loggers")) {
        if (auto l = parseLevelName(config.value("loggers", name).value_or("")))
            loggerUnchecked(name).setLevel(*l);
    }
    const auto attach = [&](const std::string& output, const char* remedy, const auto& enable) {
        try {
            enable();
        } catch (const std::exception& e) {
            reportHostConfigurationProblem(fmt::format(
                "The log output \"{}\" of {} (KEST_LOG_CONFIG) cannot be opened: {}; logging goes "
                "on without it. {}.",
                output, path, e.what(), remedy));
        }
    };
    if (truthy(config.value("outputs", "console")))
        attach("console", "Check the standard output", [] { KestLogger::enableConsoleAppender(); });
    // Goes to the path function directly: enableFileAppender ends with a getLogger call, which
    // would enter the running call_once again.
    if (auto file = config.value("outputs", "file"); file && !file->empty())
        attach("file = " + *file, "Name a file this program may write",
               [&] { KestLogger::enableFileAppenderAtPath(*file, true); });
    if (truthy(config.value("outputs", "rolling")))
        attach("rolling = true", "Start the program in a folder where it may create Logs/",
               [] { KestLogger::enableRollingFileAppender(); });
}

void applyHostConfiguration() {
    // An exception that left call_once would reach the caller and leave the flag unset, so the
    // next use would try again.
    try {
        applyHostConfigurationOrReport();
    } catch (const std::exception& e) {
        reportHostConfigurationProblem(
            fmt::format("The log configuration (KEST_LOG_CONFIG) cannot be applied: {}", e.what()));
    }
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
    }
    return "INFO";
}

// An own level replaces the root's entirely, in both directions. With the root at Info (1), a
// logger set to Debug (0) passes debug events, one set to Error (3) drops warnings, and one with
// none follows the root.
bool Logger::isEnabled(LogLevel level) const noexcept {
    if (!gHasOutputs.load(std::memory_order_acquire)) return false;
    int threshold = level_.load(std::memory_order_relaxed);
    if (threshold == kUnset) threshold = gRootLevel.load(std::memory_order_relaxed);
    return static_cast<int>(level) >= threshold;
}

std::optional<LogLevel> Logger::level() const {
    const int l = level_.load();
    if (l == kUnset) return std::nullopt;
    return static_cast<LogLevel>(l);
}

void Logger::setLevel(std::optional<LogLevel> level) {
    level_.store(level ? static_cast<int>(*level) : kUnset);
}

void Logger::log(LogLevel level, std::string_view message) {
    // Tested here too, since exportDebug and its siblings call log without going through logf.
    if (!isEnabled(level)) return;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string line =
        KestLogger::formatLine(micros, currentThreadName(), level, name_, message);
    auto& s = state();
    // Shared, so threads can log side by side. It is held while a thread waits for its line, and
    // an attach waits with it; the writer thread must therefore never take this lock, or it could
    // block the wait it has to end.
    std::shared_lock lock(s.outputsMutex);
    for (const auto& out : s.outputs) out->write(line);
}

std::vector<std::string> MemoryAppender::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}
void MemoryAppender::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}
void MemoryAppender::append(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > capacity_) lines_.pop_front();
}

// For 125067890 microseconds in UTC, secs is 125, which is 02:05, and the remainder 67890 divided
// by 100 gives 678, printed as 02:05.0678. The line break is added here, so outputs write the text
// as it comes.
std::string KestLogger::formatLine(std::int64_t unixMicros, std::string_view thread, LogLevel level,
                                   std::string_view logger, std::string_view message) {
    const std::time_t secs = static_cast<std::time_t>(unixMicros / 1000000);
    // The local time of a second is worked out once per thread and second.
    thread_local std::time_t cachedSecs = -1;
    thread_local std::tm local{};
    if (secs != cachedSecs) {
        ::localtime_r(&secs, &local);
        cachedSecs = secs;
    }
    const auto tenThousandths = static_cast<int>((unixMicros % 1000000) / 100);
    return fmt::format("{:02}:{:02}.{:04} [{}] {:<5} {} - {}\n", local.tm_min, local.tm_sec,
                       tenThousandths, thread, logLevelName(level), logger, message);
}

Logger& KestLogger::getLogger(std::string_view name) {
    ensureHostConfiguration();
    return loggerUnchecked(name);
}

Logger* KestLogger::SafeSearchForLogger(std::string_view name) {
    ensureHostConfiguration();
    auto& s = state();
    std::lock_guard lock(s.loggersMutex);
    auto it = s.loggers.find(name);
    return it == s.loggers.end() ? nullptr : it->second.get();
}

void KestLogger::Setup(std::optional<LogLevel> level) {
    // Applied first, or a later first use would let the file's root level overwrite the one set
    // here.
    ensureHostConfiguration();
    gRootLevel.store(static_cast<int>(level.value_or(LogLevel::Info)));
}

// These codes run the other way from LogLevel: code 0 is Error, whose value is 3, so a cast would
// not do.
LogLevel KestLogger::levelFromCode(int level) {
    switch (level) {
        case 0:
            return LogLevel::Error;
        case 1:
            return LogLevel::Warn;
        case 2:
            return LogLevel::Info;
        case 3:
            return LogLevel::Debug;
        default:
            return LogLevel::Info;
    }
}

void KestLogger::setupLevel(int level) {
    Setup(levelFromCode(level));
}

LogLevel KestLogger::rootLevel() {
    return static_cast<LogLevel>(gRootLevel.load());
}

void KestLogger::enableConsoleAppender() {
    addOutput(std::make_shared<SinkOutput>(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
}

void KestLogger::enableFileAppender(const std::string& fileName, bool appendToFile) {
    enableFileAppenderAtPath(dataFilePath(fileName), appendToFile);
    getLogger("Logger").info("{}, appendToFile = {}!!", fileName, appendToFile ? "True" : "False");
}

void KestLogger::enableFileAppenderAtPath(const std::string& path, bool appendToFile) {
    std::error_code ec;
    // Gives different spellings of a path one key: with x a plain folder, /data/x/../a.log and
    // /data/a.log both become /data/a.log. The file need not exist yet; on an error the path
    // serves as given.
    std::string key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec || key.empty()) key = path;
    auto& s = state();
    {
        // Looked up before opening, since opening with appendToFile false would empty a file
        // already in use.
        std::shared_lock lock(s.outputsMutex);
        if (s.fileOutputs.count(key)) return;  // one writer per file
    }
    // Opened without the lock: makeAsyncOutput takes the same mutex, which a thread cannot lock
    // twice.
    std::shared_ptr<Output> out = makeAsyncOutput(
        std::make_shared<spdlog::sinks::basic_file_sink_st>(path, !appendToFile, ownerOnlyFiles()));
    {
        std::unique_lock lock(s.outputsMutex);
        if (s.fileOutputs.count(key)) return;
        s.fileOutputs[key] = out;
        s.outputs.push_back(out);
    }
    gHasOutputs.store(true, std::memory_order_release);
}

void KestLogger::enableRollingFileAppender(LogLevel) {
    std::error_code ec;
    std::filesystem::create_directories("Logs", ec);
    // Rolls over at 2^30 = 1,073,741,824 bytes, and true makes it roll over at opening as well, so
    // a start does not continue the previous file.
    addOutput(makeAsyncOutput(std::make_shared<spdlog::sinks::rotating_file_sink_st>(
        "Logs/EventLog.txt", std::size_t{1} << 30, 5, true, ownerOnlyFiles())));
}

std::shared_ptr<MemoryAppender> KestLogger::enableMemoryAppender() {
    auto memory = std::make_shared<MemoryAppender>();
    addOutput(std::make_shared<MemoryOutput>(memory));
    return memory;
}

LogLevel KestLogger::ChangeLogLevel(std::string_view name, LogLevel level) {
    Logger* logger = SafeSearchForLogger(name);
    if (!logger) return level;
    // A logger without its own level reports the root's. Handing that value back later gives it a
    // level of its own, so it no longer follows the root; setLevel with none restores that.
    const LogLevel previous = logger->level().value_or(rootLevel());
    logger->setLevel(level);
    return previous;
}

Logger& KestLogger::getExportLogger() {
    static Logger& exportLog = getLogger("EXPORT");
    return exportLog;
}
void KestLogger::exportDebug(std::string_view m) {
    getExportLogger().log(LogLevel::Debug, m);
}
void KestLogger::exportInfo(std::string_view m) {
    getExportLogger().log(LogLevel::Info, m);
}
void KestLogger::exportWarn(std::string_view m) {
    getExportLogger().log(LogLevel::Warn, m);
}
void KestLogger::exportError(std::string_view m) {
    getExportLogger().log(LogLevel::Error, m);
}
bool KestLogger::isExportDebugEnabled() {
    return getExportLogger().isEnabled(LogLevel::Debug);
}

void KestLogger::setThreadWaitsForOutputs(bool waits) {
    tWaitsForOutputs = waits;
}

bool KestLogger::threadWaitsForOutputs() {
    return tWaitsForOutputs;
}

void KestLogger::flush(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<AsyncFileOutput>> outputs;
    {
        auto& s = state();
        std::shared_lock lock(s.outputsMutex);
        outputs = s.asyncOutputs;
    }
    // The limit counts for each output in turn: two slow ones at five seconds can take ten.
    for (const auto& out : outputs) out->flush(limit);
}

std::string KestLogger::hostConfigurationProblem() {
    ensureHostConfiguration();
    return hostConfigurationProblems();
}

bool KestLogger::hasOutputs() noexcept {
    return gHasOutputs.load();
}

void KestLogger::resetForTesting() {
    auto& s = state();
    std::vector<std::shared_ptr<AsyncFileOutput>> ending;
    {
        std::unique_lock lock(s.outputsMutex);
        s.outputs.clear();
        s.fileOutputs.clear();
        ending.swap(s.asyncOutputs);
        gHasOutputs.store(false);
    }
    ending.clear();  // writes what is queued and ends the writers, outside the lock
    std::lock_guard lock(s.loggersMutex);
    // The loggers stay, since references to them may be in use; the host configuration is not read
    // again either.
    for (auto& [name, logger] : s.loggers) logger->setLevel(std::nullopt);
    gRootLevel.store(static_cast<int>(LogLevel::Info));
}

}  // namespace KestLib

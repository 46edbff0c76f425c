#pragma once
// KestLogger: the library's logging facade, over spdlog.
//
// Named loggers form a hierarchy under one root level: a logger passes an event
// when the event is at least as severe as the logger's own level, or the root's
// when it has none. Outputs (console, file, rolling file, memory) are attached to
// the root, so every logger's events reach every output. Until an output is
// attached nothing is written, and a log call whose level is off costs two atomic
// loads: the message is only formatted when some output will take it.
//
// Every line has the layout "mm:ss.ffff [thread] LEVEL logger - message", with the
// thread's full name (see ThreadName.h). The console and memory outputs write on
// the logging thread. File outputs are written by a thread of their own, so no
// thread waits on the disk: a thread that must not wait at all (receive threads,
// the transaction thread: setThreadWaitsForOutputs(false)) only queues its
// lines; any other thread is held until its line is written, so when a call
// returns, what it logged is in the file. Queued lines are written at exit.
//
// A hosting program can point the library at a configuration file with the
// environment variable KEST_LOG_CONFIG (format: docs/logging.md); it is read at
// the first use of a logger. An output it names that cannot be opened is left
// out (see hostConfigurationProblem), never a failure of the caller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace KestLib {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

const char* logLevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    bool isEnabled(LogLevel level) const noexcept;
    bool isDebugEnabled() const noexcept { return isEnabled(LogLevel::Debug); }

    // The logger's own level; none means it follows the root.
    std::optional<LogLevel> level() const;
    void setLevel(std::optional<LogLevel> level);

    void log(LogLevel level, std::string_view message);

    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        logf(LogLevel::Debug, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        logf(LogLevel::Info, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> f, Args&&... args) {
        logf(LogLevel::Warn, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        logf(LogLevel::Error, f, std::forward<Args>(args)...);
    }

  private:
    template <class... Args>
    void logf(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
        if (!isEnabled(level)) return;
        log(level, fmt::format(f, std::forward<Args>(args)...));
    }
    static constexpr int kUnset = -1;
    std::string name_;
    std::atomic<int> level_{kUnset};
};

// An output that keeps formatted lines in memory (at most `capacity`, oldest dropped).
class MemoryAppender {
  public:
    explicit MemoryAppender(std::size_t capacity = 100000) : capacity_(capacity) {}
    std::vector<std::string> lines() const;
    void clear();
    void append(std::string line);

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t capacity_;
};

class KestLogger {
  public:
    // The logger of that exact name, created on first request. References stay valid.
    static Logger& getLogger(std::string_view name);
    // The existing logger of that exact name, or nullptr.
    static Logger* SafeSearchForLogger(std::string_view name);

    // Sets the root level (info when none) and marks the hierarchy configured.
    static void Setup(std::optional<LogLevel> level = std::nullopt);
    // 0 error, 1 warn, 2 info, 3 debug, any other value info.
    static void setupLevel(int level);
    static LogLevel levelFromCode(int level);
    static LogLevel rootLevel();

    static void enableConsoleAppender();
    // Attaches a file output for the data folder + fileName (false: the file is
    // emptied when opened). A second call for the same file keeps the one output
    // it already has.
    static void enableFileAppender(const std::string& fileName, bool appendToFile = true);
    // Same, for a path taken as it is.
    static void enableFileAppenderAtPath(const std::string& path, bool appendToFile);
    // "Logs/EventLog.txt" under the working folder, rolled over at 1 GB, 5 files kept.
    static void enableRollingFileAppender(LogLevel unused = LogLevel::Debug);
    static std::shared_ptr<MemoryAppender> enableMemoryAppender();

    // Sets the own level of an existing logger and returns its previous level;
    // for an unknown name returns `level` and changes nothing.
    static LogLevel ChangeLogLevel(std::string_view name, LogLevel level);

    static Logger& getExportLogger();
    static void exportDebug(std::string_view message);
    static void exportInfo(std::string_view message);
    static void exportWarn(std::string_view message);
    static void exportError(std::string_view message);
    static bool isExportDebugEnabled();

    // False for the calling thread: its lines are only queued for the file
    // outputs, never waited for (threads that must never wait on the disk).
    static void setThreadWaitsForOutputs(bool waits);
    static bool threadWaitsForOutputs();
    // Waits, at most `limit`, until every line queued for the file outputs is written.
    static void flush(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // What of the host's configuration (KEST_LOG_CONFIG) could not be applied,
    // in words, or "" (each problem is also written once to standard error).
    static std::string hostConfigurationProblem();

    // True while at least one output is attached.
    static bool hasOutputs() noexcept;
    // Formats one line of the layout (used by the outputs; exposed for tests).
    static std::string formatLine(std::int64_t unixMicros, std::string_view thread, LogLevel level,
                                  std::string_view logger, std::string_view message);

    // Removes every output and logger level; for tests only.
    static void resetForTesting();
};

}  // namespace KestLib

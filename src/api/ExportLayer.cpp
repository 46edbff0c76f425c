/*
 * Carries out the steps that guarded puts around an exported call. ensureReady registers the
 * process hooks once, logs newly loaded modules and builds the application object; a construction
 * failure becomes ApplicationUnavailable and ends in reportUnavailable. The debug string and the
 * text-out buffers share layerMutex. The shared objects behind function-local pointers are never
 * destroyed, so exit hooks and late threads can still use them.
 */
#include "api/ExportLayer.h"

#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "api/Application.h"
#include "base/Text.h"
#include "core/SessionService.h"

namespace KestLib::Export {
namespace {

Logger& exportLog() {
    return KestLogger::getExportLogger();
}

// Module-load notification: Linux has none, so the loader's count of added
// objects (dl_iterate_phdr's dlpi_adds) is compared at each exported call, and
// modules not seen before are logged.
struct ModuleWatch {
    std::mutex mutex;
    unsigned long long adds = 0;
    std::set<std::string> known;

    static unsigned long long currentAdds() {
        unsigned long long adds = 0;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* out) {
                *static_cast<unsigned long long*>(out) = info->dlpi_adds;
                // A nonzero return ends the walk after the first object, which is enough because
                // dlpi_adds is a count for the whole process.
                return 1;
            },
            &adds);
        return adds;
    }
    std::vector<std::string> snapshotNames() {
        std::vector<std::string> names;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* out) {
                // The main program is usually listed with an empty name, so it is skipped.
                if (info->dlpi_name && *info->dlpi_name)
                    static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
                return 0;
            },
            &names);
        return names;
    }
    void start() {
        std::lock_guard lock(mutex);
        // The count is read before the names. A module loaded in between then costs only a
        // needless rescan; in the other order it could go unnoticed until the next load.
        adds = currentAdds();
        for (auto& n : snapshotNames()) known.insert(n);
    }
    void check() {
        const auto now = currentAdds();
        std::lock_guard lock(mutex);
        if (now == adds) return;
        adds = now;
        for (auto& n : snapshotNames()) {
            // Names are never removed from the set, so a module that is unloaded and loaded again
            // is not logged twice.
            if (known.insert(n).second) exportLog().info("ASSEMBLY LOADED: {}", n);
        }
    }
};
ModuleWatch& moduleWatch() {
    static ModuleWatch* w = new ModuleWatch();
    return *w;
}

std::terminate_handler gPreviousTerminate = nullptr;

void dllCrashCleanUp() {
    std::string args = "no exception";
    // Termination can also come without an active exception, and then the default text stays.
    if (auto failure = std::current_exception()) args = describeFailure(failure);
    exportLog().error("The KestLib.dll is being cleaned up due to Unhandled Exception!!, args = {}",
                      args);
    // A terminate handler must not return, so abort follows in case the previous one does.
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
}

void dllUnload() {
    exportLog().info("The KestLib.dll is being unloaded due to ProcessExit(), args = {}",
                     "process exit or library unload");
}

void registerHooks() {
    moduleWatch().start();
    std::atexit(dllUnload);
    gPreviousTerminate = std::set_terminate(dllCrashCleanUp);
}

std::atomic<std::thread::id> gThreadUser{};

}  // namespace

void initialize() {
    // The static makes concurrent first callers wait until the hooks are in place.
    static const bool registered = [] {
        registerHooks();
        // A log output of the host's configuration that could not be opened is
        // left out; the caller learns why here (and on standard error).
        if (const std::string problem = KestLogger::hostConfigurationProblem(); !problem.empty())
            debugString().set(problem);
        return true;
    }();
    (void)registered;
}

// The one mutex of the export layer: the debug string and every text-out buffer.
std::mutex& layerMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

void DebugString::set(std::string text) {
    std::lock_guard lock(layerMutex());
    text_ = std::move(text);
}
void DebugString::append(std::string_view text) {
    std::lock_guard lock(layerMutex());
    text_.append(text);
}
std::string DebugString::get() const {
    std::lock_guard lock(layerMutex());
    return text_;
}
const char* DebugString::snapshot() {
    // get() releases layerMutex before store() takes it. Holding it across both would deadlock, as
    // the mutex is not recursive.
    return snapshots_.store(get());
}

DebugString& debugString() {
    static DebugString* d = new DebugString();
    return *d;
}

const char* TextOut::store(std::string_view text) {
    // Converted before locking, to keep the shared lock short.
    std::string ascii = toAsciiSnapshot(text);
    std::lock_guard lock(layerMutex());
    auto& slot = texts_[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<std::string>();
    *slot = std::move(ascii);
    return slot->c_str();
}

bool checkThreadError() {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id expected{};
    // A default id means no thread is recorded yet. Thread A swaps itself in and gets false. On
    // its next call the exchange fails and loads A into expected, which equals self, so the answer
    // is false again; thread B finds A there and gets true.
    if (gThreadUser.compare_exchange_strong(expected, self)) return false;
    return expected != self;
}

void logEntry(std::string_view name) {
    setCurrentOperation(name);
    exportLog().info("Export.{}() called!!", name);
}

void logNotImplemented(std::string_view name) {
    exportLog().error("Method {}() is NOT fully implemented and tested yet!!", name);
}

int placeholder(std::string_view name) {
    logEntry(name);
    logNotImplemented(name);
    return UNIMPLEMENTED_METHOD_ERROR;
}

void ensureReady() {
    initialize();
    // Needs initialize() first: without the names start() recorded, every module already present
    // would be logged as new.
    moduleWatch().check();
    try {
        buildApplication();
    } catch (...) {
        throw ApplicationUnavailable(failureMessage(std::current_exception()));
    }
}

// Runs after the body has its result, so a failure in here is swallowed and the caller still gets
// that result.
int noteLostLink(int result) noexcept {
    try {
        auto* sessions = existingSessions();
        const std::string why = sessions ? sessions->lostLinkText() : std::string();
        if (!why.empty()) debugString().append(why + "!!");
    } catch (...) {
    }
    return result;
}

int defaultFailure(const std::exception_ptr& failure) {
    exportLog().error("Exception detected, e = {}", describeFailure(failure));
    return METHOD_EXECUTION_EXCEPTION;
}

int reportUnavailable(const ApplicationUnavailable& e) {
    const std::string text = std::string("KestLib cannot start: ") + e.what();
    exportLog().error("{}", text);
    debugString().set(text);
    // Without a working settings file no log output can be configured, so the
    // reason also goes to standard error, once per distinct text. Never
    // destroyed: a thread may report while the process exits.
    static auto* m = new std::mutex();
    static auto* lastShown = new std::string();
    std::lock_guard lock(*m);
    // Only the latest text is kept for comparison: A, A, B prints A once and then B.
    if (*lastShown != text) {
        *lastShown = text;
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    return METHOD_EXECUTION_EXCEPTION;
}

}  // namespace KestLib::Export

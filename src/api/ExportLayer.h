#pragma once
// The frame every exported function of Export, Export::Utilities and TestAPI
// runs in: one-time initialisation of the export layer and of the application
// object, the entry log, the single-caller-thread rule, the last-debug-string,
// the library-owned text-out buffers, and the catch-all that turns any failure
// into METHOD_EXECUTION_EXCEPTION. No exception leaves an exported function.

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "api/ErrorCodes.h"
#include "base/AutoResetEvent.h"
#include "base/Failure.h"
#include "base/KestLogger.h"

namespace KestLib::Export {

// The export layer's own state (static members of Export), set once before the
// first exported function runs; never reset while the library is loaded.
struct State {
    const int MIN_SOCKET_PORT_NUM = 0;
    const int MAX_SOCKET_PORT_NUM = 65535;
    const int MAXIMUM_NUM_SAMPLE_REQUEST_ALLOWED = 1000;
    std::atomic<bool> ensSimulatorAutoConnect{false};
    std::atomic<int> ensSimulatorWritingInterval{50};
    std::atomic<int> numSessionStarts{0};
    std::atomic<bool> senseConfigured{false};
    std::atomic<bool> useEnsSimulator{false};
    std::atomic<int> numSimulatorStarts{0};
    AutoResetEvent ensSimStartedEvent;
    std::atomic<bool> configFileLoaded{false};
    std::atomic<bool> testConfigUsed{false};
};

// The layer's state; the first call initialises it and registers the hooks.
State& state();

// The last-debug-string, shared by all threads. It and the text-out buffers
// are guarded by one mutex of the export layer.
class DebugString {
  public:
    void set(std::string text);
    void append(std::string_view text);
    std::string get() const;
    // An ASCII snapshot ("?" for other characters) in a library-owned buffer,
    // valid until the next snapshot.
    const char* snapshot();

  private:
    std::string text_ = "{unset}";
    std::string snapshot_;
};
DebugString& debugString();

// A library-owned text returned through a const char**: valid and unchanged
// until the same function stores its next text. One per exported function.
class TextOut {
  public:
    const char* store(std::string_view text);

  private:
    std::string text_;
};

// Export::Utilities::checkThreadError: records the first caller as the API
// thread (one compare-and-set) and answers true for a refusal.
bool checkThreadError();

// Entry line "Export.{name}() called!!" on the export logger at info.
void logEntry(std::string_view name);
// The placeholder's second line, at error.
void logNotImplemented(std::string_view name);
// Entry line, then the not-implemented line; returns UNIMPLEMENTED_METHOD_ERROR.
int placeholder(std::string_view name);

// Throws a KestError naming the argument when `p` is NULL.
template <class T>
T* require(T* p, const char* argument) {
    if (!p) throw KestError(std::string("NULL pointer passed as ") + argument);
    return p;
}

// Text argument: NULL reads as the empty text.
inline std::string textIn(const char* p) {
    return p ? std::string(p) : std::string();
}

// Makes sure the layer is initialised and the application object exists; throws
// ApplicationUnavailable when it cannot be built (a broken settings file, say).
void ensureReady();

struct ApplicationUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The default failure handling: "Exception detected, e = {failure}" at error;
// the debug string is left alone.
int defaultFailure(const std::exception_ptr& failure);

// Reports that the application object could not be built; returns METHOD_EXECUTION_EXCEPTION.
int reportUnavailable(const ApplicationUnavailable& e);

template <class Body, class OnFailure>
int guarded(Body&& body, OnFailure&& onFailure) noexcept {
    try {
        ensureReady();
        return std::forward<Body>(body)();
    } catch (const ApplicationUnavailable& e) {
        return reportUnavailable(e);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            return std::forward<OnFailure>(onFailure)(failure);
        } catch (...) {
            return METHOD_EXECUTION_EXCEPTION;
        }
    }
}

template <class Body>
int guarded(Body&& body) noexcept {
    return guarded(std::forward<Body>(body), defaultFailure);
}

}  // namespace KestLib::Export

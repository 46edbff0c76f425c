#pragma once
// The frame every exported function of Export, Export::Utilities and TestAPI
// runs in: one-time initialisation of the export layer and of the application
// object, the entry log, the single-caller-thread rule, the last-debug-string,
// the library-owned text-out buffers, and the catch-all that turns any failure
// into METHOD_EXECUTION_EXCEPTION. No exception leaves an exported function.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/ErrorCodes.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/OutcomeText.h"

namespace KestLib::Export {

// Constants of the export layer.
inline constexpr int MAXIMUM_NUM_SAMPLE_REQUEST_ALLOWED = 1000;

// One-time initialisation of the layer (the hooks, and what of the host's log
// configuration could not be applied into the debug string); safe against
// concurrent first calls. Every exported function of Export, Utilities and
// TestAPI runs it.
void initialize();

// A library-owned text returned through a const char**, one per exported
// function: the pointer a thread receives stays valid and unchanged until that
// same thread stores the function's next text, or the library is unloaded. A
// call on another thread never frees it, and a thread's last text outlives the
// thread (each thread has a buffer of its own, kept for the library's life).
class TextOut {
  public:
    TextOut() = default;
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    const char* store(std::string_view text);

  private:
    std::unordered_map<std::thread::id, std::unique_ptr<std::string>> texts_;
};

// The last-debug-string, shared by all threads; operations of the application
// report into it through OutcomeText. It and the text-out buffers are guarded
// by one mutex of the export layer, so a snapshot is always a whole text.
class DebugString final : public OutcomeText {
  public:
    void set(std::string text) override;
    void append(std::string_view text) override;
    std::string get() const override;
    // An ASCII snapshot ("?" for other characters) in a library-owned buffer of
    // the calling thread (see TextOut).
    const char* snapshot();

  private:
    std::string text_ = "{unset}";
    TextOut snapshots_;
};
DebugString& debugString();

// Export::Utilities::checkThreadError: records the first caller as the API
// thread (one compare-and-set) and answers true for a refusal.
bool checkThreadError();

// Entry line "Export.{name}() called!!" on the export logger at info; `name`
// is then the operation that failure texts of this call name.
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

// Hands a failure of an export's body to its failure handling; a failure
// there too answers METHOD_EXECUTION_EXCEPTION.
template <class OnFailure>
int handleFailure(OnFailure&& onFailure, const std::exception_ptr& failure) noexcept {
    try {
        return std::forward<OnFailure>(onFailure)(failure);
    } catch (...) {
        return METHOD_EXECUTION_EXCEPTION;
    }
}

// Runs `body` in the frame. The operation named by logEntry is named in
// failure texts; each export starts with none.
// A result that says no link was there: when the session's link was lost, the
// debug string also says so and why (the session stays started until it is
// stopped). Returns `result`.
int noteLostLink(int result) noexcept;

template <class Body, class OnFailure>
int guarded(Body&& body, OnFailure&& onFailure) noexcept {
    try {
        setCurrentOperation("");
        ensureReady();
        const int result = std::forward<Body>(body)();
        return result == SESSION_NOT_STARTED_ERROR ? noteLostLink(result) : result;
    } catch (const ApplicationUnavailable& e) {
        return reportUnavailable(e);
    } catch (...) {
        return handleFailure(std::forward<OnFailure>(onFailure), std::current_exception());
    }
}

template <class Body>
int guarded(Body&& body) noexcept {
    return guarded(std::forward<Body>(body), defaultFailure);
}

// The frame for a function that needs nothing of the application object
// (getReturnValueString): it works also when the application cannot be built.
template <class Body, class OnFailure>
int guardedWithoutApplication(Body&& body, OnFailure&& onFailure) noexcept {
    try {
        setCurrentOperation("");
        initialize();
        return std::forward<Body>(body)();
    } catch (...) {
        return handleFailure(std::forward<OnFailure>(onFailure), std::current_exception());
    }
}

}  // namespace KestLib::Export

#pragma once
// Failures inside the library are C++ exceptions; they never cross the C
// boundary. KestError records where it was raised, so failure texts can name
// the kind, the message and the place, as the export layer's texts require.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace KestLib {

// Where a failure was raised. (std::source_location is not available with
// every compiler the fuzz build uses, the builtins are.)
struct SourceLocation {
    const char* file = "";
    const char* function = "";
    unsigned line = 0;
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return {file, function, line};
    }
    const char* file_name() const noexcept { return file; }
    const char* function_name() const noexcept { return function; }
    unsigned line_number() const noexcept { return line; }
};

class KestError : public std::runtime_error {
  public:
    explicit KestError(const std::string& message, SourceLocation where = SourceLocation::current())
        : std::runtime_error(message), where_(where) {}
    const SourceLocation& where() const noexcept { return where_; }

  private:
    SourceLocation where_;
};

// Failure texts are read by the library's users: they name the kind, the
// message and where the failure arose in plain words, never a source path of
// the build machine or a compiler-generated name.
//
// "{kind}: {message}{where}" of the given failure, for example
// "KestError: NULL pointer passed as returnValueString (in getReturnValueString)".
// The kind is the exception's class (without the library's namespaces).
std::string describeFailure(const std::exception_ptr& failure);
// Only the message of the failure.
std::string failureMessage(const std::exception_ptr& failure);
// Where the failure arose, as " (in {operation})": the operation running on this
// thread (setCurrentOperation), else the function that raised a KestError when
// it has a plain name; "" when neither is known.
std::string failureTrace(const std::exception_ptr& failure);

// Names the operation this thread runs now (an exported function's name), for
// failure texts; "" clears it.
void setCurrentOperation(std::string_view name);

}  // namespace KestLib

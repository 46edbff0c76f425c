#pragma once
// Failures inside the library are C++ exceptions; they never cross the C
// boundary. KestError records where it was raised, so failure texts can name
// the kind, the message and the place, as the export layer's texts require.

#include <exception>
#include <stdexcept>
#include <string>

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

// "{kind}: {message} (at {file}:{line})" of the given failure; the place is
// known only for KestError.
std::string describeFailure(const std::exception_ptr& failure);
// Only the message of the failure.
std::string failureMessage(const std::exception_ptr& failure);
// Where the failure arose, as " at {function} in {file}:{line}", or "" when unknown.
std::string failureTrace(const std::exception_ptr& failure);

}  // namespace KestLib

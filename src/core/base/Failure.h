#pragma once
// Failures inside the library are C++ exceptions; they never cross the C
// boundary. KestError records where it was raised, so failure texts can name
// the kind, the message and the place, as the export layer's texts require.

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace KestLib {

class KestError : public std::runtime_error {
public:
    explicit KestError(const std::string& message,
                       std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// "{kind}: {message} (at {file}:{line})" of the given failure; the place is
// known only for KestError.
std::string describeFailure(const std::exception_ptr& failure);
// Only the message of the failure.
std::string failureMessage(const std::exception_ptr& failure);
// Where the failure arose, as " at {function} in {file}:{line}", or "" when unknown.
std::string failureTrace(const std::exception_ptr& failure);

}  // namespace KestLib

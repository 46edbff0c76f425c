#include "base/Failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

namespace KestLib {
namespace {
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

template <class F>
std::string visit(const std::exception_ptr& failure, F&& onException, const char* unknown) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return onException(e);
    } catch (...) {
        return unknown;
    }
}

std::string traceOf(const std::exception& e) {
    if (auto k = dynamic_cast<const KestError*>(&e)) {
        return fmt::format(" at {} in {}:{}", k->where().function_name(), k->where().file_name(),
                           k->where().line_number());
    }
    return "";
}
}  // namespace

std::string describeFailure(const std::exception_ptr& failure) {
    return visit(
        failure,
        [](const std::exception& e) {
            return fmt::format("{}: {}{}", demangle(typeid(e).name()), e.what(), traceOf(e));
        },
        "unknown failure");
}

std::string failureMessage(const std::exception_ptr& failure) {
    return visit(
        failure, [](const std::exception& e) { return std::string(e.what()); }, "unknown failure");
}

std::string failureTrace(const std::exception_ptr& failure) {
    return visit(
        failure, [](const std::exception& e) { return traceOf(e); }, "");
}

}  // namespace KestLib

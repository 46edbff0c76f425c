/*
 * Turns a captured exception into text for users. The three public functions go through visit(),
 * which rethrows the exception to learn its type, and differ only in the parts they assemble. The
 * operation name is kept per thread, so a text has to be built on the thread that ran the failed
 * operation.
 */
#include "base/Failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

namespace KestLib {
namespace {
// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. The raw name is
// returned when demangling fails.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// A null pointer gives "", and something not derived from std::exception gives `unknown`. Catching
// by reference keeps the dynamic type that kindOf() and traceOf() inspect.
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

thread_local std::string tCurrentOperation;

// A name a user can read: letters, digits, '_' and "::" only (no template
// arguments, no "operator()", no "{lambda()#1}").
bool isPlainName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == ':';
        if (!ok) return false;
    }
    return name.rfind("operator", 0) != 0;
}

std::string kindOf(const std::exception& e) {
    std::string kind = demangle(typeid(e).name());
    for (const std::string_view ns : {"KestLib::", "ServerModel::"}) {
        if (kind.rfind(ns, 0) == 0) kind.erase(0, ns.size());
    }
    // "KestLib::KestError" becomes "KestError", while a template class such as "Box<int>" becomes
    // "failure".
    return isPlainName(kind) ? kind : "failure";
}

// The current operation wins over the place where a KestError was raised, since it names the call
// the user made.
std::string traceOf(const std::exception& e) {
    if (!tCurrentOperation.empty()) return fmt::format(" (in {})", tCurrentOperation);
    if (auto k = dynamic_cast<const KestError*>(&e)) {
        if (isPlainName(k->where().function_name()))
            return fmt::format(" (in {})", k->where().function_name());
    }
    return "";
}
}  // namespace

void setCurrentOperation(std::string_view name) {
    tCurrentOperation.assign(name);
}

std::string describeFailure(const std::exception_ptr& failure) {
    return visit(
        failure,
        [](const std::exception& e) {
            return fmt::format("{}: {}{}", kindOf(e), e.what(), traceOf(e));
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

/*
 * Keeps each thread's name and kernel id in thread-local storage, so no locking is needed.
 */
#include "base/ThreadName.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KestLib {
namespace {
struct ThreadNameSlot {
    bool named = false;
    std::string text;
};
thread_local ThreadNameSlot tlsName;
}  // namespace

std::uint64_t currentThreadId() {
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
}

void setCurrentThreadName(const std::string& name) {
    tlsName.named = true;
    tlsName.text = name;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

bool currentThreadHasName() {
    return tlsName.named;
}

const std::string& currentThreadName() {
    // The id is stored as text on first use while `named` stays false; a thread explicitly named
    // "" keeps its empty name.
    if (!tlsName.named && tlsName.text.empty()) tlsName.text = std::to_string(currentThreadId());
    return tlsName.text;
}

}  // namespace KestLib

#pragma once
// Thread names as the logs show them. Linux keeps only 15 characters of a
// thread's name in the kernel, so the whole name is also kept here for the log
// layout, which must show it complete.

#include <cstdint>
#include <string>

namespace KestLib {

// Names the calling thread: the log layout shows `name`, tools such as top the
// first 15 characters.
void setCurrentThreadName(const std::string& name);

// True once setCurrentThreadName ran on this thread.
bool currentThreadHasName();

// The calling thread's name, or its numeric id (as text) when it has none.
const std::string& currentThreadName();

// The kernel's id of the calling thread.
std::uint64_t currentThreadId();

}  // namespace KestLib

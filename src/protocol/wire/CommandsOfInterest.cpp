/*
 * Keeps a mutex-guarded list of id pairs, with an atomic flag that lets contains answer false
 * without locking while the list is empty.
 */
#include "protocol/wire/CommandsOfInterest.h"

#include <algorithm>

namespace KestLib {

CommandsOfInterest& CommandsOfInterest::instance() {
    // Never destroyed: receive threads consult it until the process has ended.
    static CommandsOfInterest* registry = new CommandsOfInterest();
    return *registry;
}

void CommandsOfInterest::add(CommandPair pair) {
    std::lock_guard lock(mutex_);
    pairs_.push_back(pair);
    // Raised after the pair is stored and inside the lock, so a reader that sees the flag then
    // finds the pair once it gets the mutex.
    any_.store(true, std::memory_order_release);
}

bool CommandsOfInterest::contains(int commandId, int subCommandId) const {
    if (!any_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mutex_);
    // Both ids must match; a linear search, so duplicates do no more than lengthen it.
    return std::find(pairs_.begin(), pairs_.end(), CommandPair{commandId, subCommandId}) !=
           pairs_.end();
}

std::vector<CommandPair> CommandsOfInterest::pairs() const {
    std::lock_guard lock(mutex_);
    return pairs_;
}

void CommandsOfInterest::clear() {
    std::lock_guard lock(mutex_);
    pairs_.clear();
    any_.store(false, std::memory_order_release);
}

}  // namespace KestLib

#pragma once
// The (main id, sub id) pairs registered for detailed diagnostic logging
// (t_logCommandDetail). One registry for the process: Transaction::addCommand
// consults it to flag transactions, and the command manager fills it. Reading
// is lock-free while nothing is registered.

#include <atomic>
#include <mutex>
#include <vector>

namespace KestLib {

struct CommandPair {
    int commandId = 0;
    int subcommandId = 0;
    bool operator==(const CommandPair&) const = default;
};

class CommandsOfInterest {
  public:
    static CommandsOfInterest& instance();

    // Appends the pair; duplicates are allowed.
    void add(CommandPair pair);
    bool contains(int commandId, int subCommandId) const;
    std::vector<CommandPair> pairs() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<CommandPair> pairs_;
    std::atomic<bool> any_{false};
};

}  // namespace KestLib

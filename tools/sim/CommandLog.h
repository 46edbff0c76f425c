#pragma once
// What the device received, for the control interface: every command in
// arrival order (at most kCapacity; the oldest are dropped and counted).

#include <cstdint>
#include <deque>

#include "SimTypes.h"

namespace kestsim {

struct CommandRecord {
    std::uint64_t index = 0;  // counts from 0 over the emulator's life
    std::uint32_t tic = 0;    // device tic (ms) of arrival
    std::uint16_t transactionSeq = 0;
    std::uint16_t mainId = 0;
    std::uint16_t subId = 0;
    std::uint16_t seq = 0;
    Bytes payload;
};

class CommandLog {
  public:
    static constexpr std::size_t kCapacity = 10000;

    void add(CommandRecord r) {
        r.index = next_++;
        records_.push_back(std::move(r));
        if (records_.size() > kCapacity) records_.pop_front();
    }
    void clear() { records_.clear(); }
    const std::deque<CommandRecord>& records() const { return records_; }
    std::uint64_t total() const { return next_; }

  private:
    std::deque<CommandRecord> records_;
    std::uint64_t next_ = 0;
};

}  // namespace kestsim

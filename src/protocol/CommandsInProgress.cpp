/*
 * Keeps a mutex-guarded map from a 16-bit sequence number to the one command holding it, so a
 * later add under the same number replaces the earlier one. Removal works in two ways: an answer
 * must match on the number and both ids, while a pruned transaction must match on the command
 * object itself.
 */
#include "protocol/CommandsInProgress.h"

namespace ServerModel {

void CommandsInProgress::add(const CommandPtr& c) {
    if (!c) return;
    std::lock_guard lock(mutex_);
    map_[c->getSequenceNum()] = c;
}

CommandsInProgress::CommandPtr CommandsInProgress::take(std::uint16_t sequenceNum,
                                                        std::uint16_t mainId, std::uint16_t subId) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(sequenceNum);
    if (it == map_.end()) return nullptr;
    // Bit 15, the error bit, is masked off the stored id: 0x8005 matches a mainId of 0x0005. A
    // mismatch leaves the entry waiting for its own answer.
    const auto ownMain = static_cast<std::uint16_t>(it->second->getCommandId() & 0x7FFF);
    if (ownMain != mainId || it->second->getSubCommandId() != subId) return nullptr;
    CommandPtr c = std::move(it->second);
    map_.erase(it);
    return c;
}

CommandsInProgress::CommandPtr CommandsInProgress::find(std::uint16_t sequenceNum,
                                                        std::uint16_t mainId,
                                                        std::uint16_t subId) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(sequenceNum);
    if (it == map_.end()) return nullptr;
    const auto ownMain = static_cast<std::uint16_t>(it->second->getCommandId() & 0x7FFF);
    if (ownMain != mainId || it->second->getSubCommandId() != subId) return nullptr;
    return it->second;
}

void CommandsInProgress::prune(const KestLib::Transaction& t) {
    std::lock_guard lock(mutex_);
    for (const auto& c : t.getCommandList()) {
        auto it = map_.find(c->getSequenceNum());
        // Comparing pointers spares a newer command that has since taken the same number.
        if (it != map_.end() && it->second == c) map_.erase(it);
    }
}

bool CommandsInProgress::contains(std::uint16_t sequenceNum) const {
    std::lock_guard lock(mutex_);
    return map_.count(sequenceNum) != 0;
}

std::size_t CommandsInProgress::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

}  // namespace ServerModel

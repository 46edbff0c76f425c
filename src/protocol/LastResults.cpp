/*
 * Copies go in and out under one mutex, so a reader gets a whole response, transaction or status
 * block, though two getter calls in a row may reflect different messages.
 */
#include "protocol/LastResults.h"

namespace ServerModel {

void LastResults::setLastResponse(std::span<const std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    lastResponse_.assign(message.begin(), message.end());
}

std::vector<std::uint8_t> LastResults::lastResponse() const {
    std::lock_guard lock(mutex_);
    return lastResponse_;
}

void LastResults::setLastTransaction(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    lastTransaction_.assign(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> LastResults::lastTransaction() const {
    std::lock_guard lock(mutex_);
    return lastTransaction_;
}

std::optional<EnsStatusInfo> LastResults::updateStatus(std::span<const std::uint8_t> block,
                                                       bool force) {
    std::lock_guard lock(mutex_);
    // isChanged also stores a differing block, so it has to run even when force already decides
    // the result.
    const bool changed = status_.isChanged(block, 0);
    if (!changed && !force) return std::nullopt;
    return status_;
}

EnsStatusInfo LastResults::lastStatusInfo() const {
    std::lock_guard lock(mutex_);
    return status_;
}

}  // namespace ServerModel

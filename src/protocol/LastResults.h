#pragma once
// LastResults: what the latest responses left for callers to read: the last
// response message, the first bytes of the last transaction, the last device
// error code and the last status block. Written by the receive thread, read
// by caller threads; every field is guarded, and readers get copies.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "protocol/wire/EnsStatusInfo.h"

namespace ServerModel {

class LastResults {
  public:
    void setLastResponse(std::span<const std::uint8_t> message);
    std::vector<std::uint8_t> lastResponse() const;
    void setLastTransaction(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> lastTransaction() const;

    void setLastErrorCode(int code) { lastErrorCode_.store(code); }
    int lastErrorCode() const { return lastErrorCode_.load(); }
    int getAndClearLastErrorCode() { return lastErrorCode_.exchange(0); }
    void clearLastErrorCodeIf(int code) { lastErrorCode_.compare_exchange_strong(code, 0); }

    // Stores the 16-byte block when it differs from the stored one; returns a
    // snapshot when it changed or when `force`, none otherwise.
    std::optional<EnsStatusInfo> updateStatus(std::span<const std::uint8_t> block, bool force);
    EnsStatusInfo lastStatusInfo() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> lastResponse_;
    std::vector<std::uint8_t> lastTransaction_;
    EnsStatusInfo status_;
    std::atomic<int> lastErrorCode_{0};
};

}  // namespace ServerModel

#pragma once
// The handshake's transaction sequence (internal to src/trust): decides after
// each step what comes next and records what the ENS reported in its
// TrustManager. Runs on the trust thread only.

#include <stop_token>

#include "protocol/TransactionSequence.h"
#include "trust/TrustManager.h"

namespace ServerModel {

class TrustManager::MyTransactionSequence final : public TransactionSequence {
  public:
    MyTransactionSequence(TrustManager& owner, CommandManager& cm)
        : TransactionSequence(cm), listOwner(owner) {}

    // The run's stop: ends waits and pauses at once.
    void setStopToken(std::stop_token stop) { stop_ = std::move(stop); }

  protected:
    // The answer is the one matched to the step's own command (its
    // CommandResponse, also set for a transaction error that answered it);
    // responsePayloadBytes, the same answer as a whole message, is not needed.
    int transactionCompleted(int transactionIndex,
                             std::span<const std::uint8_t> responsePayloadBytes,
                             const EnsStatusInfo& lastReportedStatus, int lastErrorCode) override;

  private:
    int transactionError(std::uint32_t code);
    void ensCertificate(std::span<const std::uint8_t> payload);
    int challenge(int index, int next, bool error, std::span<const std::uint8_t> payload);
    void flashRead(int index, const KestLib::Command& command, bool error,
                   std::span<const std::uint8_t> payload, bool hasPayload);
    void pause(int ms);

    TrustManager& listOwner;
    std::stop_token stop_;
};

}  // namespace ServerModel

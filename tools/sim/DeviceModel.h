#pragma once
// The emulated device: takes checked transactions (TransactionFramer), runs
// each command through the area it belongs to, and sends one response
// transaction per request - header sequence number of the request, one
// response message per command with its ids and message sequence number, and
// the 16-byte status block whenever its content changed since the last block
// sent (always in the first transaction after a connect or a reset). Delayed
// commands are reported at their time in 0xFFFC transactions, stream data goes
// out in 0xFFFA transactions.
//
// Device time is the injected clock's, so tests drive the model with a
// ManualClock: call poll() after moving it; nextDeadline() says when the model
// next has work.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "CommandLog.h"
#include "DeviceConfig.h"
#include "FaultInjector.h"
#include "FlashStore.h"
#include "RegisterFile.h"
#include "SenseEngine.h"
#include "SimTypes.h"
#include "StimEngine.h"
#include "TransactionBuilder.h"
#include "TransactionFramer.h"
#include "TrustDevice.h"
#include "base/Clock.h"

namespace kestsim {

class DeviceModel {
  public:
    using Millis = KestLib::Millis;

    DeviceModel(const DeviceConfig& config, const KestLib::Clock& clock, FaultInjector& faults,
                DeviceSink& sink);

    void onConnected(bool usb);
    void onDisconnected();
    void handleTransaction(const FramedTransaction& transaction);
    // A transaction the framer refused: answered with a transaction error.
    void rejectTransaction(const FrameError& error);
    // Runs the work due now: delayed commands, burst ends, keep-alive, stream.
    void poll();
    // Clock time of the next work; none when idle.
    std::optional<Millis> nextDeadline() const;
    // The link threw stream data away (the host reads too slowly).
    void noteDroppedStream(std::uint32_t messages) { droppedStream_ += messages; }
    // A transaction the model sent was not delivered (a fault dropped it): its
    // status block does not count as sent, the next transaction carries one.
    void noteNotDelivered() { forceStatus_ = true; }
    // A transaction sent late carries the status of the moment it leaves: its
    // block is replaced (or one is put in when the status changed since the
    // last block sent).
    void restampStatus(Bytes& transaction);
    // Repeated transactions (DeviceConfig::ignoreRepeatedTransactions).
    bool ignoresRepeatedTransactions() const { return ignoreRepeated_; }
    void setIgnoreRepeatedTransactions(bool on) { ignoreRepeated_ = on; }
    std::uint64_t repeatsIgnored() const { return repeatsIgnored_; }

    // Device time: ms since power-on plus the start tic; the tic is its low 32 bits.
    std::uint64_t nowMs() const;
    std::uint32_t tic() const { return static_cast<std::uint32_t>(nowMs()); }

    StatusBytes composeStatus() const;
    Bytes versionsBlock() const;

    const StimEngine& stim() const { return stim_; }
    const SenseEngine& sense() const { return sense_; }
    const FlashStore& flash() const { return flash_; }
    const TrustDevice& trust() const { return trust_; }
    const RegisterFile& senseRegisters() const { return senseRegs_; }
    const RegisterFile& stimRegisters() const { return stimRegs_; }
    const CommandLog& commands() const { return log_; }
    void clearCommands() { log_.clear(); }
    bool testMode() const { return testMode_; }
    bool lockout() const { return lockout_; }
    void setLockout(bool on) { lockout_ = on; }
    bool connected() const { return connected_; }
    int porCount() const { return porCount_; }
    int connectionCount() const { return connectionCount_; }
    std::uint64_t transactionsReceived() const { return transactionsReceived_; }
    std::uint64_t transactionErrorsSent() const { return transactionErrors_; }
    std::uint32_t droppedStream() const { return droppedStream_; }

  private:
    Reply dispatch(const Request& r, std::uint64_t now);
    Reply ping(const Request& r, std::uint64_t now);
    Reply test(const Request& r);
    Reply simulation(const Request& r);
    void apply(PostAction action);
    void powerOnReset();
    std::optional<StatusBytes> statusForNext();
    void emit(Outgoing::Kind kind, std::uint16_t seq, std::span<const ResponseMessage> messages,
              std::vector<CommandMatch> answered);
    void sendTransactionError(std::uint16_t seq, std::uint16_t messageSeq, std::uint32_t code);
    void emitStream(std::uint64_t now);
    std::optional<std::uint64_t> streamDeadline() const;

    DeviceConfig config_;
    const KestLib::Clock& clock_;
    FaultInjector& faults_;
    DeviceSink& sink_;
    StimEngine stim_;
    SenseEngine sense_;
    FlashStore flash_;
    TrustDevice trust_;
    RegisterFile senseRegs_;
    RegisterFile stimRegs_;
    CommandLog log_;

    Millis epoch_;
    bool connected_ = false;
    bool usb_ = false;
    bool testMode_ = false;
    bool lockout_ = false;
    bool lockoutBypass_ = false;
    bool otfPulseWidth_ = false;
    std::uint32_t inactivityTimer_ = 0;
    std::uint32_t batteryTimeout_ = 0;
    int porCount_ = 0;
    int connectionCount_ = 0;
    std::uint64_t transactionsReceived_ = 0;
    std::uint64_t transactionErrors_ = 0;
    std::uint32_t droppedStream_ = 0;
    std::optional<StatusBytes> lastStatus_;
    bool forceStatus_ = true;
    // What this connection ran: the transaction's identity (sequence number and
    // its messages' ids and numbers) and the answers it got, the last 64.
    struct Executed {
        std::vector<std::uint64_t> identity;
        std::vector<ResponseMessage> responses;
    };
    std::deque<Executed> executed_;
    bool ignoreRepeated_ = false;
    std::uint64_t repeatsIgnored_ = 0;
    std::optional<std::uint64_t> lastStreamWriteMs_;
};

// Sub ids the device knows for a main id.
bool isKnownCommand(std::uint16_t mainId, std::uint16_t subId);
// The device error code for an unknown sub id of a known main id.
std::uint32_t unknownSubCommandCode(std::uint16_t mainId);

}  // namespace kestsim

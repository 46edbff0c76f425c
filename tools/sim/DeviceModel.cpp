/*
 * Answers the host's transactions as the emulated device and produces the traffic the device sends
 * unasked. handleTransaction() logs a transaction, consults the fault injector, runs the messages
 * through dispatch() to the stimulation, sense, flash, trust and register parts, and sends their
 * replies together before any post action runs. poll() sends what has fallen due in device time,
 * pended stimulation results and then stream data, and nextDeadline() tells the caller when it is
 * next needed. Both paths share the device tic from nowMs() and the last sent status, which
 * decides whether a transaction carries a status block.
 */
#include "DeviceModel.h"

#include <algorithm>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
Logger& log() {
    return KestLogger::getLogger("kestsim.DeviceModel");
}

constexpr std::uint32_t kAppFaultWord = 0xAF000005;

// Low byte first: 0x0102 becomes 02 01.
Bytes u16Bytes(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes u32Bytes(std::uint32_t v) {
    Bytes b(4);
    Wire::writeU32(b.data(), v);
    return b;
}
// A 0/1 switch sent as u8, u16 or u32.
std::optional<std::uint32_t> flagArg(std::span<const std::uint8_t> b) {
    // The payload's length picks the width. An empty payload or one of 3 bytes gives nullopt,
    // which callers that need a value turn into an error reply.
    if (b.size() == 1) return b[0];
    if (b.size() == 2) return Wire::readU16(b.data());
    if (b.size() == 4) return Wire::readU32(b.data());
    return std::nullopt;
}
// Commands that still run during a lockout. SIMULATION_SET and POR must be among them because they
// can end the lockout, and TEST because it can set the bypass.
bool lockoutExempt(std::uint16_t mainId) {
    return mainId == PING || mainId == VER_STATUS || mainId == EMERGENCY_STOP || mainId == TEST ||
           mainId == POR || mainId == SIMULATION_SET;
}
}  // namespace

// PING and POR have their ranges here; the other main IDs are left to the protocol's own table.
// dispatch() rejects unknown main IDs before it calls this.
bool isKnownCommand(std::uint16_t mainId, std::uint16_t subId) {
    switch (mainId) {
        case PING:
            return subId <= 7;  // 3 (LED spin) and 5 (keep-alive reset) included
        case POR:
            return subId <= POR_POWER_DOWN;
        default:
            return Messages::isValidSubCommandId(mainId, subId);
    }
}

// Used once the main ID is known to be valid, so the default stands for commands that have no
// sub-command error of their own.
std::uint32_t unknownSubCommandCode(std::uint16_t mainId) {
    switch (mainId) {
        case STIM:
            return COM_ERR_UNKNOWN_STIM_SUBCOMMAND;
        case SENSE:
            return COM_ERR_UNKNOWN_SENSE_SUBCOMMAND;
        case STREAM:
            return COM_ERR_UNKNOWN_STREAMING_SUBCOMMAND;
        case SPI_FLASH:
            return COM_ERR_UNKNOWN_FLASH_SUBCOMMAND;
        case VER_STATUS:
            return COM_ERR_UNKNOWN_VER_STATUS_SUBCOMMAND;
        case TEST:
            return COM_ERR_UNKNOWN_TEST_SUBCOMMAND;
        case USB_WIFI_MODE:
            return COM_ERR_UNKNOWN_USB_WIFI_SUBCOMMAND;
        case MEASURE:
            return COM_ERR_UNKNOWN_MEASURE_SUBCOMMAND;
        case AUTH:
            return COM_ERR_UNKNOWN_AUTH_SUBCOMMAND;
        case POR:
            return COM_ERR_UNKNOWN_POR_SUBCOMMAND;
        default:
            return COM_ERR_UNKNOWN_COMMAND;  // PING, EMERGENCY_STOP, SIMULATION_SET
    }
}

DeviceModel::DeviceModel(const DeviceConfig& config, const Clock& clock, FaultInjector& faults,
                         DeviceSink& sink)
    : config_(config),
      clock_(clock),
      faults_(faults),
      sink_(sink),
      stim_(config.waveformSlots, config.keepAliveTimeoutMs),
      sense_(config.seed),
      flash_(config),
      trust_(config),
      senseRegs_(true, config.senseSlices),
      stimRegs_(false, config.senseSlices),
      epoch_(clock.now()),
      ignoreRepeated_(config.ignoreRepeatedTransactions) {
    // A bad trust set-up is only logged; the model is still built.
    if (!trust_.configProblems().empty()) log().error("trust set-up: {}", trust_.configProblems());
}

// Milliseconds since epoch_, counted from startTic: with startTic 1000 and 250 ms gone by, the tic
// is 1250. Deadlines compare the full 64 bits, while the command log and the tick reply carry only
// the low 32.
std::uint64_t DeviceModel::nowMs() const {
    return config_.startTic + static_cast<std::uint64_t>((clock_.now() - epoch_).count());
}

void DeviceModel::onConnected(bool usb) {
    usb_ = usb;
    connected_ = true;
    ++connectionCount_;
    // The first transaction on a new link carries a status block even if nothing has changed,
    // since this host has not seen one yet.
    forceStatus_ = true;
    // A new connection may use the same sequence numbers again, so transactions from the previous
    // one must not count as repeats.
    executed_.clear();
}

// Only the stream and the trust session end with the link. Stimulation, test mode, lockout and the
// registers are not touched here.
void DeviceModel::onDisconnected() {
    connected_ = false;
    sense_.stopStream();
    trust_.resetSession();
}

// A fixed 24-byte layout, which the trust code also receives. With the default versions, bytes 8
// to 11 are 03 01 05 00 and bytes 12 to 15 are 05 00 05 00, so bytes 10 to 13 read 05 00 05 00,
// the same as the FPGA version.
Bytes DeviceModel::versionsBlock() const {
    Bytes b(24);
    Wire::writeU16(b.data(), config_.fwMajor);
    Wire::writeU16(b.data() + 2, config_.fwMinor);
    Wire::writeU16(b.data() + 4, config_.statusMajor);
    Wire::writeU16(b.data() + 6, config_.statusMinor);
    Wire::writeU32(b.data() + 8, config_.osVersion);
    Wire::writeU32(b.data() + 12, config_.fpgaVersion);
    Wire::writeU16(b.data() + 16, config_.dwMajor);
    Wire::writeU16(b.data() + 18, config_.dwMinor);
    Wire::writeU16(b.data() + 20, config_.trimMajor);
    Wire::writeU16(b.data() + 22, config_.trimMinor);
    return b;
}

// Built afresh from the parts' present state on each call; bits that nothing here sets stay 0.
StatusBytes DeviceModel::composeStatus() const {
    StatusBytes s{};
    const auto& stream = sense_.streamer();
    // Bit 0 says the stream runs, and the rate index plus one sits above it: index 1 gives 0x01 |
    // (2 << 1) = 0x05. The index must not exceed 2, or it would run into bit 3, the
    // pending-command bit.
    if (stream.running())
        s[0] |= static_cast<std::uint8_t>(0x01 | ((stream.config().rateIndex + 1) << 1));
    if (!stim_.pended().empty()) s[0] |= 1u << 3;   // RS_PENDING_COMMAND_BIT
    if (usb_) s[0] |= 1u << 4;                      // RS_WIFI_OR_USB_BIT: set on USB
    if (usb_ && connected_) s[0] |= 1u << 5;        // RS_USB_CONNECT_BIT
    if (stim_.keepAliveFailure()) s[1] |= 1u << 6;  // SS_KEEP_ALIVE_FAILURE_BIT
    if (flash_.writeEnabled()) s[3] |= 1u << 0;     // HWM_FLASH_WRITE_ENABLE_BIT
    if (flash_.faultDetected()) s[3] |= 1u << 1;    // HWM_FAULT_DETECTED_BIT
    s[8] = flash_.statusByte();
    s[9] = stim_.busyBits();
    s[10] = trust_.securityByte();
    if (testMode_) s[12] |= 1u << 0;
    if (lockoutBypass_) s[13] |= 1u << 4;
    // Inverted: the bit is set while the keep-alive watchdog is switched off.
    if (!stim_.keepAliveEnabled()) s[13] |= 1u << 6;
    if (otfPulseWidth_) s[13] |= 1u << 7;
    return s;
}

// Gives a status block only when it differs from the last one handed out or when one is forced.
// The call records the block as sent, so make it once per transaction and only for one that really
// goes out.
std::optional<StatusBytes> DeviceModel::statusForNext() {
    const StatusBytes s = composeStatus();
    if (!forceStatus_ && lastStatus_ && *lastStatus_ == s) return std::nullopt;
    forceStatus_ = false;
    lastStatus_ = s;
    return s;
}

// The status is composed at this point, so the block shows the effects of commands that ran just
// before, but not of post actions, which are still to come.
void DeviceModel::emit(Outgoing::Kind kind, std::uint16_t seq,
                       std::span<const ResponseMessage> messages,
                       std::vector<CommandMatch> answered) {
    Outgoing out{kind, buildTransaction(seq, statusForNext(), messages), std::move(answered)};
    sink_.send(std::move(out));
}

void DeviceModel::sendTransactionError(std::uint16_t seq, std::uint16_t messageSeq,
                                       std::uint32_t code) {
    ++transactionErrors_;
    ResponseMessage m{
        static_cast<std::uint16_t>(Wire::TRANSACTION_RESP_ERR_ID | Wire::ERROR_BIT_MASK), 0,
        messageSeq, u32Bytes(code)};
    emit(Outgoing::Kind::TransactionError, seq, std::span(&m, 1), {});
}

// A refused frame is neither added to the command log nor counted in transactionsReceived_; it
// counts only as a transaction error. The reply has message sequence 0 because it names no single
// message.
void DeviceModel::rejectTransaction(const FrameError& e) {
    log().warn("transaction refused with {} (sequence {})", deviceErrorName(e.code), e.seq);
    sendTransactionError(e.seq, 0, e.code);
}

void DeviceModel::handleTransaction(const FramedTransaction& tx) {
    ++transactionsReceived_;
    // Read once, so that all messages of the transaction act at the same device tic.
    const std::uint64_t now = nowMs();
    std::vector<std::uint64_t> identity{tx.header.sequenceNum};
    for (const auto& m : tx.messages) {
        const auto& h = m.header;
        log_.add({0, static_cast<std::uint32_t>(now), tx.header.sequenceNum, h.commandId,
                  h.subCommandId, h.sequenceNum, m.payload});
        if (log().isDebugEnabled()) {
            log().debug("received {} / {} seq {} payload [{}]", mainIdName(h.commandId),
                        subIdName(h.commandId, h.subCommandId), h.sequenceNum, hexDump(m.payload));
        }
        // Packs one message into a number: command 2, sub-command 3, sequence 4 gives
        // 0x0000000200030004. Payloads take no part in the comparison.
        identity.push_back(std::uint64_t{h.commandId} << 32 | std::uint64_t{h.subCommandId} << 16 |
                           h.sequenceNum);
    }
    // Comes before the fault lookup, so a repeat gets its stored responses without asking the
    // fault injector. The status block is not stored: emit() decides on it anew.
    if (ignoreRepeated_) {
        const auto ran = std::find_if(executed_.begin(), executed_.end(),
                                      [&](const Executed& e) { return e.identity == identity; });
        if (ran != executed_.end()) {
            // Ran already on this connection: answered again, not run again.
            ++repeatsIgnored_;
            log().info("transaction {} repeats one already run: answered, not run",
                       tx.header.sequenceNum);
            std::vector<CommandMatch> answered;
            for (const auto& m : tx.messages)
                answered.push_back({m.header.commandId, m.header.subCommandId, false});
            const std::vector<ResponseMessage> responses = ran->responses;
            emit(Outgoing::Kind::Response, tx.header.sequenceNum, responses, std::move(answered));
            return;
        }
    }
    // Faults for all messages are fetched before any message runs. A transaction error set for the
    // last message therefore stops the whole transaction, with none of the earlier messages
    // carried out. Such a transaction is not remembered in executed_, so sending it again is not
    // taken for a repeat.
    std::vector<FaultInjector::CommandFault> faults;
    for (const auto& m : tx.messages)
        faults.push_back(faults_.commandFault(m.header.commandId, m.header.subCommandId));
    for (const auto& f : faults) {
        if (f.kind == FaultInjector::CommandFault::Kind::TransactionError) {
            sendTransactionError(tx.header.sequenceNum, tx.messages.front().header.sequenceNum,
                                 f.code);
            return;
        }
    }
    std::vector<ResponseMessage> responses;
    std::vector<CommandMatch> answered;
    std::vector<PostAction> posts;
    for (std::size_t i = 0; i < tx.messages.size(); ++i) {
        const auto& m = tx.messages[i];
        const Request r{m.header.commandId, m.header.subCommandId, m.header.sequenceNum, m.payload};
        // An injected error takes the place of the command: dispatch() is not called and the
        // device state stays as it was.
        const Reply rep = faults[i].kind == FaultInjector::CommandFault::Kind::Error
                              ? Reply::fail(faults[i].code)
                              : dispatch(r, now);
        if (rep.error) {
            log().info("{} / {} answered with {} (0x{})", mainIdName(r.mainId),
                       subIdName(r.mainId, r.subId), deviceErrorName(rep.error),
                       hexX(rep.error, 8));
        }
        responses.push_back(responseFor(r, rep));
        answered.push_back({r.mainId, r.subId, false});
        if (rep.post != PostAction::None) posts.push_back(rep.post);
    }
    // Recorded whether or not repeats are being ignored, with the 64 newest kept. This must come
    // before the post actions, because a power-on reset clears the list and this entry with it.
    executed_.push_back({std::move(identity), responses});
    if (executed_.size() > 64) executed_.pop_front();
    emit(Outgoing::Kind::Response, tx.header.sequenceNum, responses, std::move(answered));
    // Runs after the reply has been handed to the sink; otherwise a disconnect or reset would come
    // before the answer to the command that asked for it.
    for (const auto p : posts) apply(p);
}

// Brings the status of an already built transaction up to date. An existing block is overwritten
// in place and never removed; a missing one is inserted only when the status is forced, was never
// sent or has changed. Anything shorter than a header is left alone.
void DeviceModel::restampStatus(Bytes& tx) {
    constexpr std::size_t kHeader = Wire::TRANSACTION_HEADER_SIZE;
    constexpr std::size_t kStatus = Wire::STATUS_STRUCTURE_SIZE;
    if (tx.size() < kHeader) return;
    auto header = Wire::TransactionHeader::read(tx.data());
    const bool had = header.hasStatusBlock();
    const StatusBytes now = composeStatus();
    const bool include = had || forceStatus_ || !lastStatus_ || *lastStatus_ != now;
    if (!include) return;
    forceStatus_ = false;
    lastStatus_ = now;
    if (had) {
        if (tx.size() >= kHeader + kStatus) std::copy(now.begin(), now.end(), tx.begin() + kHeader);
        return;
    }
    // Inserting between header and messages means two header fields must follow: the 0x8000 bit
    // that marks the block, and the length, which grows by the block's size.
    tx.insert(tx.begin() + kHeader, now.begin(), now.end());
    Wire::writeU16(tx.data(), static_cast<std::uint16_t>(Wire::readU16(tx.data()) | 0x8000));
    Wire::writeU16(tx.data() + Wire::TRANSACTION_LEN_OFFSET,
                   static_cast<std::uint16_t>(header.transactionLen + kStatus));
}

void DeviceModel::apply(PostAction action) {
    switch (action) {
        case PostAction::Disconnect:
            sink_.disconnect();
            break;
        case PostAction::Reconnect:
            sink_.reconnect();
            break;
        case PostAction::PowerOnReset:
            powerOnReset();
            break;
        case PostAction::ClearKeepAliveFailure:
            stim_.clearKeepAliveFailure();
            break;
        case PostAction::None:
            break;
    }
}

// Returns the device to its power-up state but leaves the link alone: usb_, connected_ and
// connectionCount_ keep their values.
void DeviceModel::powerOnReset() {
    log().info("power-on reset");
    stim_.reset();
    sense_.reset();
    senseRegs_.clear();
    stimRegs_.clear();
    flash_.powerOnReset();
    trust_.resetSession();
    testMode_ = lockout_ = lockoutBypass_ = otfPulseWidth_ = false;
    inactivityTimer_ = batteryTimeout_ = 0;
    // The tic starts again at startTic. Deadlines are stored as absolute tics, so the parts that
    // hold them are reset first.
    epoch_ = clock_.now();
    // A write time from the old tic would hold the stream back: a last write at 60000 with a 50 ms
    // interval would block the next one until tic 60050.
    lastStreamWriteMs_.reset();
    ++porCount_;
    forceStatus_ = true;
    executed_.clear();
}

// The order of the checks decides which error the host sees. An unknown main ID is rejected first,
// then an unknown sub-command gets its own code, and only a known command can be refused for
// lockout.
Reply DeviceModel::dispatch(const Request& r, std::uint64_t now) {
    if (!Messages::isMainMsgId(r.mainId) || r.mainId == UNKNOWN_COMMAND ||
        (r.mainId == SIMULATION_SET && !config_.simulationCommands)) {
        return Reply::rejected();
    }
    if (!isKnownCommand(r.mainId, r.subId)) return Reply::fail(unknownSubCommandCode(r.mainId));
    if (lockout_ && !lockoutBypass_ && !lockoutExempt(r.mainId))
        return Reply::fail(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT);
    switch (r.mainId) {
        case PING:
            return ping(r, now);
        case STIM:
            if (r.subId == STIM_READ_REG) return stimRegs_.read(r.payload);
            if (r.subId == STIM_WRITE_REG) return stimRegs_.write(r.payload);
            return stim_.handle(r, now);
        case SENSE:
            if (r.subId == SENSE_READ_REG) return senseRegs_.read(r.payload);
            if (r.subId == SENSE_WRITE_REG) return senseRegs_.write(r.payload);
            return sense_.handleSense(r);
        case STREAM: {
            Reply rep = sense_.handleStream(r, now, droppedStream_);
            // A newly started stream must not wait out the write interval of the one before it.
            if (r.subId == STREAM_START && !rep.error) lastStreamWriteMs_.reset();
            return rep;
        }
        case SPI_FLASH:
            return flash_.handle(r, testMode_);
        case VER_STATUS:
            if (r.subId == VER_STATUS_VERSIONS) return Reply::ok(versionsBlock());
            if (r.subId == VER_STATUS_IC_STATUS)
                return Reply::ok(Bytes(config_.icStatus.begin(), config_.icStatus.end()));
            return Reply::ok({1, 0, 0, 0});  // protocol version 1.0
        case EMERGENCY_STOP:
            stim_.emergencyStop(now);
            return Reply::ok();
        case TEST:
            return test(r);
        case USB_WIFI_MODE:
            // Fails on either link, as no mode switch is emulated; the link in use only picks the
            // error code.
            return Reply::fail(usb_ ? COM_ERR_ALREADY_USING_USB : COM_ERR_USB_NOT_CONNECTED);
        case MEASURE:
            if (r.subId == MEASURE_SET_BATT_TIMEOUT) {
                const auto v = flagArg(r.payload);
                if (!v) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
                batteryTimeout_ = *v;
                return Reply::ok();
            }
            // All other MEASURE sub-commands get the battery voltage in mV: 3900 is 0x0F3C and
            // goes out as 3C 0F.
            return Reply::ok(u16Bytes(static_cast<std::uint16_t>(config_.batteryMv)));
        case AUTH: {
            // Held in a local so that the bytes outlive the context built from them.
            const Bytes versions = versionsBlock();
            const TrustDevice::Context ctx{versions, flash_.item(FlashStore::kSsidItem), usb_, now};
            return trust_.handle(r, ctx);
        }
        case POR:
            return Reply::then(PostAction::PowerOnReset);
        case SIMULATION_SET:
            return simulation(r);
        default:
            return Reply::rejected();
    }
}

Reply DeviceModel::ping(const Request& r, std::uint64_t now) {
    switch (r.subId) {
        case PING_ONLY:
        case PING_STIM_KEEP_ALIVE:
        case COM_PING_RESET_KEEP_ALIVE: {
            stim_.ping(now);
            // The answer still shows the failure bit; it is cleared after it.
            Reply rep = Reply::ok();
            // Clearing the bit changes the status, so the next transaction carries a block that
            // shows it off.
            if (stim_.keepAliveFailure()) rep.post = PostAction::ClearKeepAliveFailure;
            return rep;
        }
        case PING_MS_TICK:
            return Reply::ok(u32Bytes(static_cast<std::uint32_t>(now)));
        case PING_RESET_MS_TICK:
            // Only while nothing is scheduled in device time.
            if (sense_.streamer().running() || stim_.anyRunning() || !stim_.pended().empty()) {
                return Reply::fail(COM_ERR_COMMAND_NOT_AVAIL_RUN_MODE);
            }
            // The tic goes back to startTic, not to 0. lastStreamWriteMs_ may keep its old value
            // because a successful STREAM_START clears it.
            epoch_ = clock_.now();
            return Reply::ok();
        case PING_INACTIVITY_TMR_WR: {
            const auto v = flagArg(r.payload);
            if (!v) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            inactivityTimer_ = *v;
            return Reply::ok();
        }
        case PING_INACTIVITY_TMR_RD:
            return Reply::ok(u32Bytes(inactivityTimer_));
        default:
            return Reply::ok();  // 3: LED spin
    }
}

Reply DeviceModel::test(const Request& r) {
    // Only the master enable itself is accepted outside test mode.
    if (r.subId != TEST_MASTER_EN && !testMode_) return Reply::fail(COM_ERR_NO_MASTER_EN_FOR_TEST);
    // Parsed once for all sub-commands; those that take no value ignore it, so an empty payload is
    // no error for them.
    const auto v = flagArg(r.payload);
    switch (r.subId) {
        case TEST_MASTER_EN:
            if (!v || *v > 1) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            testMode_ = *v == 1;
            // Leaving test mode takes back the lockout bypass, the pulse width unlock and a
            // disabled watchdog. A changed keep-alive timeout stays in force.
            if (!testMode_) {
                lockoutBypass_ = otfPulseWidth_ = false;
                stim_.setKeepAliveEnabled(true);
            }
            return Reply::ok();
        case TEST_LOCKOUT_BYPASS:
            if (!v || *v > 1) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            lockoutBypass_ = *v == 1;
            return Reply::ok();
        case TEST_CAUSE_APP_FAULT:
            flash_.addFault(kAppFaultWord);
            return Reply::ok();
        case TEST_RESET_ICS:
            senseRegs_.clear();
            stimRegs_.clear();
            return Reply::ok();
        case TEST_EN_STIM_KEEP_ALIVE:
            if (!v || *v > 1) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            if (stim_.anyRunning()) return Reply::fail(COM_ERR_CANT_CHANGE_KA_WHEN_EN);
            stim_.setKeepAliveEnabled(*v == 1);
            return Reply::ok();
        case TEST_STIM_KEEP_ALIVE_FAC_WRITE:
            if (!v || *v == 0 || *v > 255) return Reply::fail(COM_ERR_STIM_KEEP_ALIVE_FAC_OOR);
            if (stim_.anyRunning()) return Reply::fail(COM_ERR_CANT_CHANGE_KA_WHEN_EN);
            // The factor counts units of 10 ms: 200 gives 2000 ms, and the accepted range 1 to 255
            // covers 10 to 2550 ms.
            stim_.setKeepAliveTimeoutMs(static_cast<int>(*v) * 10);
            return Reply::ok();
        case TEST_STIM_KEEP_ALIVE_FAC_READ:
            // The division drops the remainder, so a configured timeout of 2005 ms reads back as
            // 200.
            return Reply::ok(u16Bytes(static_cast<std::uint16_t>(stim_.keepAliveTimeoutMs() / 10)));
        case TEST_UNLOCK_OTF_PW:
            otfPulseWidth_ = true;
            return Reply::ok();
        case TEST_WATCHDOG_BITE:
            return Reply::then(PostAction::PowerOnReset);
        default:
            return Reply::ok();  // accepted, nothing emulated
    }
}

Reply DeviceModel::simulation(const Request& r) {
    switch (r.subId) {
        case SIMULATE_DISCONNECT:
            return Reply::then(PostAction::Disconnect);
        case SIMULATE_RECONNECT:
            return Reply::then(PostAction::Reconnect);
        case SIMULATE_ENS_DATA_FROM_FILE: {
            Reply rep = sense_.playFile(r.payload);
            if (!rep.error) log().info("sense data now from {}", sense_.recordingPath());
            return rep;
        }
        default: {  // SIMULATE_LOCKOUT: no payload or non-zero sets the lockout, 0 clears it
            const auto v = flagArg(r.payload);
            if (!r.payload.empty() && !v) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // The empty test must come first: flagArg() gives nullopt for an empty payload, and *v
            // may not be read then.
            lockout_ = r.payload.empty() || *v != 0;
            return Reply::ok();
        }
    }
}

// The tic of the next stream write: the later of the data's due time and the end of the write
// interval. With data due at 1010, the last write at 1000 and an interval of 50, it is 1050. An
// interval of 0 leaves only the due time.
std::optional<std::uint64_t> DeviceModel::streamDeadline() const {
    auto due = sense_.nextDueMs();
    if (!due) return std::nullopt;
    if (config_.writeIntervalMs > 0 && lastStreamWriteMs_) {
        due = std::max(*due,
                       *lastStreamWriteMs_ + static_cast<std::uint64_t>(config_.writeIntervalMs));
    }
    return due;
}

void DeviceModel::emitStream(std::uint64_t now) {
    const auto messages = sense_.takeDue(now, faults_);
    // When nothing is left to send, the last write time stays, so the interval still runs from the
    // last real write.
    if (messages.empty()) return;
    lastStreamWriteMs_ = now;
    std::size_t begin = 0;
    while (begin < messages.size()) {
        // Splits the messages into transactions in order. If two fit at a time, five go out as
        // 0-1, 2-3 and 4. The helper must return at least 1, or the loop would not advance.
        const std::size_t end =
            begin + streamMessagesPerTransaction(std::span(messages).subspan(begin));
        const auto batch = std::span(messages).subspan(begin, end - begin);
        // The status is asked for per transaction, but once the first batch has carried a change
        // the following ones go without a block.
        sink_.send({Outgoing::Kind::Stream,
                    buildStreamTransaction(KestLib::STREAM_UPLINK_SEQ, statusForNext(), batch),
                    {}});
        begin = end;
    }
}

void DeviceModel::poll() {
    const std::uint64_t now = nowMs();
    for (auto& ex : stim_.advance(now)) {
        // A request made up only to build the reply: the result of a pended command goes out under
        // the message sequence number of the execution and needs no payload.
        const Request r{STIM, ex.subId, ex.seq, {}};
        const ResponseMessage m = responseFor(r, ex.reply);
        emit(Outgoing::Kind::Pended, KestLib::COM_PCER_TR_SEQ, std::span(&m, 1),
             {{STIM, ex.subId, false}});
    }
    // The deadline is worked out after the pended commands have advanced, and the stream is
    // written only once both its data and the write interval are due.
    if (const auto due = streamDeadline(); due && *due <= now) emitStream(now);
}

std::optional<DeviceModel::Millis> DeviceModel::nextDeadline() const {
    std::optional<std::uint64_t> next = stim_.nextDeadline();
    if (const auto s = streamDeadline(); s && (!next || *s < *next)) next = s;
    if (!next) return std::nullopt;
    const std::uint64_t base = config_.startTic;
    // Turns a device tic back into clock time: with startTic 1000, tic 1250 becomes epoch_ + 250
    // ms. The min keeps a tic below startTic from wrapping round in unsigned arithmetic; it gives
    // epoch_ itself.
    return epoch_ + Millis(static_cast<std::int64_t>(*next - std::min(*next, base)));
}

}  // namespace kestsim

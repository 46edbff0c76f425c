#pragma once
// The stimulation side of the device: four waveform slots (fewer by option),
// their modes, CS registers, waveform images and simple-stimulation settings;
// starting, running and stopping waveforms in device time; the pended
// (delayed) commands and their execution; the keep-alive watchdog.
//
// Time is the device's millisecond clock, passed in by the caller (nowMs, 64
// bits; the tic on the wire is its low 32 bits).
//
// Delayed forms (sub ids 8, 9, 11, 13, 15, 17, 19, 28, 30, 32, 33, 35) begin
// with a u32 delay word: bit 31 set = the low 31 bits are ms from now; clear =
// an absolute tic. They are checked for form when received and answered at
// once; at their time they run as their immediate twin, and each is reported
// by execute()'s result (the caller sends it in a 0xFFFC transaction). At most
// 32 wait at a time. A delayed command runs exactly as its immediate form
// would then, with all its checks (a start on a slot switched off meanwhile is
// refused and reported as refused).
//
// A slot in STIM_NOW (one-shot) mode gives one pulse: it runs for one period
// of its pulse rate (period index x 100 us, rounded up to whole ms, at least
// 1 ms) and ends by itself.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "SimTypes.h"
#include "WaveformImage.h"

namespace kestsim {

enum class WaveformMode : std::uint8_t { Off = 0, SimpleStim = 1, StimNow = 2, DwStim = 3 };

struct SimpleSettings {
    std::uint16_t periodIndex = 0;
    std::uint8_t amplitudeIndex = 0;
    std::uint8_t pulseWidthCode = 0;
    std::uint8_t par = 0;
    Bytes description;  // as written: 8 bytes plus one CS value per electrode
};

struct SlotState {
    WaveformMode mode = WaveformMode::Off;
    std::array<std::uint8_t, 256> cs{};  // CS register per electrode
    std::optional<WaveformImage> image;
    std::optional<SimpleSettings> simple;
    std::uint8_t amplitudeIndex = 0;  // the values in effect (image, settings or changes)
    std::uint16_t periodIndex = 0;
    std::uint8_t pulseWidthIndex = 0;
    bool running = false;
    bool repeat = false;
    std::uint64_t startedMs = 0;
    std::optional<std::uint64_t> endsMs;  // a single burst ends by itself
    std::uint32_t starts = 0;
    std::uint32_t stops = 0;
};

struct PendedCommand {
    std::uint64_t dueMs = 0;
    std::uint32_t dueTic = 0;
    std::uint16_t subId = 0;
    std::uint16_t seq = 0;
    Bytes body;  // after the delay word
    std::uint64_t order = 0;
};

struct ExecutedCommand {
    std::uint16_t subId = 0;  // the delayed form's sub id
    std::uint16_t seq = 0;
    Reply reply;  // payload: u32 due tic, u32 execution tic
};

class StimEngine {
  public:
    static constexpr std::size_t kMaxPended = 32;
    static constexpr std::uint32_t kMaxPendMs = 10800000;  // 3 hours

    StimEngine(int slots, int keepAliveTimeoutMs);

    // A STIM command (registers excepted) at device time nowMs.
    Reply handle(const Request& request, std::uint64_t nowMs);
    // EMERGENCY_STOP: every slot stops, waiting commands are dropped.
    void emergencyStop(std::uint64_t nowMs);
    // A keep-alive ping arrived.
    void ping(std::uint64_t nowMs);

    // Runs what is due at nowMs: waiting commands (returned, in order), bursts
    // that ended, the keep-alive watchdog.
    std::vector<ExecutedCommand> advance(std::uint64_t nowMs);
    std::optional<std::uint64_t> nextDeadline() const;

    void reset();  // power-on state

    std::uint8_t busyBits() const;
    bool anyRunning() const { return busyBits() != 0; }
    bool keepAliveFailure() const { return keepAliveFailure_; }
    void clearKeepAliveFailure() { keepAliveFailure_ = false; }
    bool keepAliveEnabled() const { return keepAliveEnabled_; }
    void setKeepAliveEnabled(bool on) { keepAliveEnabled_ = on; }
    int keepAliveTimeoutMs() const { return keepAliveTimeoutMs_; }
    void setKeepAliveTimeoutMs(int ms) { keepAliveTimeoutMs_ = ms; }
    std::uint64_t keepAliveFailures() const { return keepAliveFailures_; }

    int slotCount() const { return slots_; }
    const SlotState& slot(int i) const { return slot_[static_cast<std::size_t>(i)]; }
    const std::deque<PendedCommand>& pended() const { return pended_; }
    std::uint32_t tardyMarginMs() const { return tardyMargin_; }

  private:
    Reply immediate(std::uint16_t subId, std::span<const std::uint8_t> body, std::uint64_t nowMs,
                    bool formOnly);
    Reply pend(const Request& request, std::uint16_t immediateSub, std::uint64_t nowMs);
    Reply onOffDw(std::span<const std::uint8_t> b, std::uint64_t nowMs, bool formOnly);
    Reply onOffSimple(std::span<const std::uint8_t> b, std::uint64_t nowMs, bool formOnly);
    Reply stimNow(std::span<const std::uint8_t> b, std::uint64_t nowMs, bool formOnly);
    Reply changeCs(std::span<const std::uint8_t> b, bool formOnly);
    Reply loadImage(std::span<const std::uint8_t> b, bool formOnly);
    Reply writeMode(std::span<const std::uint8_t> b, bool formOnly);
    Reply writeSettings(std::span<const std::uint8_t> b, bool formOnly);
    Reply change(std::uint16_t subId, std::span<const std::uint8_t> b, bool formOnly);
    std::uint32_t canStart(int slot, bool dwCommand) const;
    void start(int slot, bool repeat, std::uint64_t nowMs);
    void stop(int slot);
    bool validSlot(unsigned slot) const { return slot < static_cast<unsigned>(slots_); }
    std::uint8_t slotMask() const { return static_cast<std::uint8_t>((1u << slots_) - 1); }

    int slots_;
    int keepAliveTimeoutMs_;
    bool keepAliveEnabled_ = true;
    bool keepAliveFailure_ = false;
    std::uint64_t keepAliveFailures_ = 0;
    std::uint64_t lastKeepAliveMs_ = 0;
    std::array<SlotState, 4> slot_{};
    std::deque<PendedCommand> pended_;
    std::deque<ExecutedCommand> history_;
    std::uint64_t order_ = 0;
    std::uint32_t tardyMargin_ = 0;
};

// The immediate twin of a delayed STIM sub id, or none when it has no delay word.
std::optional<std::uint16_t> immediateTwin(std::uint16_t subId);

}  // namespace kestsim

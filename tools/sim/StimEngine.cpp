/*
 * Models the stimulation slots of the device: what each is set to, whether it runs, and which
 * commands wait for a later time. It reads no clock; callers pass the time in milliseconds, ask
 * nextDeadline() when something is due and call advance() to carry it out. handle() runs a command
 * at once through immediate(), or has pend() check it and queue it by due time until advance()
 * runs its immediate twin. All paths share the slots, the queue, the history of executed commands
 * and the keep-alive state, and a command checks everything before it changes anything.
 */
#include "StimEngine.h"

#include <algorithm>

#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
// A CS register holds 0 (not in use), an anode's fraction 1..64 or a cathode's
// negated fraction (0xC0..0xFF).
bool validCs(std::uint8_t v) {
    // As signed bytes, 0xC0 is -64 and 0xFF is -1, so the refused gap is 65 to 191.
    return v <= 64 || v >= 0xC0;
}

Bytes u32Bytes(std::uint32_t v) {
    Bytes b(4);
    Wire::writeU32(b.data(), v);
    return b;
}
}  // namespace

// Maps a delayed command to the command that does the same at once. It is also the test for
// whether a command can be delayed at all: handle() queues exactly the ids that have a twin here,
// and advance() relies on that when it looks the twin up again.
std::optional<std::uint16_t> immediateTwin(std::uint16_t subId) {
    switch (subId) {
        case STIM_ON_OFF_STRUCT_MS_WRITE:
            return STIM_ON_OFF_STRUCT_WRITE;
        case STIM_NOW_ON_MS:
            return STIM_NOW;
        case STIM_DW_ON_OFF_ON_MS:
            return STIM_DW_ON_OFF;
        case STIM_CHANGE_AMP_ON_MS:
            return STIM_CHANGE_AMP;
        case STIM_CHANGE_PW_ON_MS:
            return STIM_CHANGE_PW;
        case STIM_CHANGE_FREQ_ON_MS:
            return STIM_CHANGE_FREQ;
        case STIM_CHANGE_CS_ON_MS:
            return STIM_CHANGE_CS;
        case STIM_CH_AMP_PW_FREQ_ON_MS:
            return STIM_CH_AMP_PW_FREQ;
        case STIM_CHANGE_DW_AMP_ON_MS:
            return STIM_CHANGE_DW_AMP;
        case STIM_CHANGE_DW_FREQ_ON_MS:
            return STIM_CHANGE_DW_FREQ;
        case STIM_CHANGE_DW_GAP_ON_MS:
            return STIM_CHANGE_DW_GAP;
        case STIM_CHANGE_DW_PC_ON_MS:
            return STIM_CHANGE_DW_PC;
        default:
            return std::nullopt;
    }
}

// The slot count is forced into 1 to 4, so 0 becomes 1 and 9 becomes 4. Loops and masks in this
// class rely on that range.
StimEngine::StimEngine(int slots, int keepAliveTimeoutMs)
    : slots_(std::clamp(slots, 1, 4)), keepAliveTimeoutMs_(keepAliveTimeoutMs) {}

// Clears the slots with their settings, images and counters, the queue and the history. The time
// of the last ping stays, which does no harm because start() sets it anew when the first slot
// begins to run.
void StimEngine::reset() {
    slot_ = {};
    pended_.clear();
    history_.clear();
    keepAliveFailure_ = false;
    keepAliveEnabled_ = true;
    tardyMargin_ = 0;
}

// Bit i stands for slot i: with slots 0 and 2 running the result is 5.
std::uint8_t StimEngine::busyBits() const {
    std::uint8_t bits = 0;
    for (int i = 0; i < slots_; ++i) {
        if (slot_[static_cast<std::size_t>(i)].running) bits |= static_cast<std::uint8_t>(1u << i);
    }
    return bits;
}

// Moves the watchdog's deadline forward. It doesn't clear an earlier keep-alive failure, so starts
// stay refused after one.
void StimEngine::ping(std::uint64_t nowMs) {
    lastKeepAliveMs_ = nowMs;
}

// The queue is emptied as well, since a delayed start left in it would bring stimulation back
// after the stop. Modes, settings and the history are kept.
void StimEngine::emergencyStop(std::uint64_t) {
    for (int i = 0; i < slots_; ++i) stop(i);
    pended_.clear();
}

Reply StimEngine::handle(const Request& r, std::uint64_t nowMs) {
    if (const auto twin = immediateTwin(r.subId)) return pend(r, *twin, nowMs);
    return immediate(r.subId, r.payload, nowMs, false);
}

// Checks a delayed command and queues it. The first four payload bytes say when, the rest is the
// body of the immediate twin. Only the body's form is checked now; mode, busy slots and keep-alive
// failure are judged when the command runs, because earlier commands may change them by then.
Reply StimEngine::pend(const Request& r, std::uint16_t twin, std::uint64_t nowMs) {
    if (r.payload.size() < 4) return Reply::fail(COM_ERR_COMMAND_PENDING_NO_MS);
    const std::uint32_t word = Wire::readU32(r.payload.data());
    const auto body = r.payload.subspan(4);
    // A dry run of the twin: formOnly makes it return before it reads or changes a slot, so a
    // malformed body is reported to the sender now and not at the due time.
    if (Reply form = immediate(twin, body, nowMs, true); form.error) return form;
    std::uint64_t dueMs = nowMs;
    // With the flag set, the other bits are a delay from now; without it, the word is an absolute
    // 32-bit tic.
    if (word & COM_PEND_DELTA_FLAG_MASK) {
        const std::uint32_t delta = word & ~COM_PEND_DELTA_FLAG_MASK;
        if (delta > kMaxPendMs) return Reply::fail(COM_ERR_PENDING_TOO_LONG);
        dueMs = nowMs + delta;
    } else {
        // Unsigned subtraction keeps this right when the 32-bit tic wraps: at tic 0xFFFFFFFE a
        // command for tic 5 gives 7, so it is due in 7 ms. Results in the upper half of the range
        // mean that the tic has already passed.
        const std::uint32_t diff = word - static_cast<std::uint32_t>(nowMs);
        if (diff < 0x80000000u) {
            if (diff > kMaxPendMs) return Reply::fail(COM_ERR_PENDING_TOO_LONG);
            dueMs = nowMs + diff;
        } else if (0u - diff > tardyMargin_) {
            return Reply::fail(COM_ERR_COMMAND_PENDING_TARDY_MS);
        }
    }
    // Checked last, so a command with a fault of its own gets that error even when the queue is
    // full.
    if (pended_.size() >= kMaxPended) return Reply::fail(COM_ERR_COMMAND_PENDING_BUF_OVERFLOW);
    // The body is copied because the request's payload is only a view of someone else's bytes,
    // while the queued command has to last until it is due.
    PendedCommand pc{dueMs, static_cast<std::uint32_t>(dueMs), r.subId,
                     r.seq, Bytes(body.begin(), body.end()),   order_++};
    // upper_bound places the command behind those with the same due time, so equal times run in
    // order of arrival. The queue stays sorted, and both nextDeadline() and advance() count on its
    // front being the earliest.
    const auto at =
        std::upper_bound(pended_.begin(), pended_.end(), pc,
                         [](const auto& a, const auto& b) { return a.dueMs < b.dueMs; });
    pended_.insert(at, std::move(pc));
    return Reply::ok();
}

// Gives the earliest of three kinds of event: the front of the queue, the end of a running slot,
// and the keep-alive timeout. Nothing pending gives nullopt.
std::optional<std::uint64_t> StimEngine::nextDeadline() const {
    std::optional<std::uint64_t> next;
    auto consider = [&](std::uint64_t t) {
        if (!next || t < *next) next = t;
    };
    if (!pended_.empty()) consider(pended_.front().dueMs);
    for (int i = 0; i < slots_; ++i) {
        const auto& s = slot_[static_cast<std::size_t>(i)];
        if (s.running && s.endsMs) consider(*s.endsMs);
    }
    // The watchdog counts only while something runs, and a timeout of 0 switches it off. The extra
    // 1 lets a silence of exactly the timeout pass: after a ping at 1000 with a timeout of 2000,
    // the deadline is 3001.
    if (keepAliveTimeoutMs_ > 0 && keepAliveEnabled_ && anyRunning()) {
        consider(lastKeepAliveMs_ + static_cast<std::uint64_t>(keepAliveTimeoutMs_) + 1);
    }
    return next;
}

// Carries out everything due up to nowMs and returns the delayed commands that ran, failed ones
// included. Each pass handles one event and then asks for the next deadline again, since an event
// can add or remove others: a start creates an end time, and a stop can end the watchdog's
// interest.
std::vector<ExecutedCommand> StimEngine::advance(std::uint64_t nowMs) {
    std::vector<ExecutedCommand> done;
    // Events in time order, so that a burst ending before a delayed start has
    // freed its slot when the start runs, however late the caller is.
    while (true) {
        const auto next = nextDeadline();
        if (!next || *next > nowMs) break;
        const std::uint64_t t = *next;
        bool handled = false;
        // Ends go first among events of the same millisecond. A burst ending at 500 thus frees its
        // slot for a start also due at 500, which would otherwise fail as busy.
        for (int i = 0; i < slots_ && !handled; ++i) {
            auto& s = slot_[static_cast<std::size_t>(i)];
            if (s.running && s.endsMs && *s.endsMs == t) {
                stop(i);
                handled = true;
            }
        }
        if (!handled && !pended_.empty() && pended_.front().dueMs == t) {
            PendedCommand pc = std::move(pended_.front());
            pended_.pop_front();
            // Runs with the due time t, not with nowMs, so a late caller doesn't shift the
            // schedule: a burst due at 500 ends relative to 500 even if advance() is called at
            // 520.
            Reply rep = immediate(*immediateTwin(pc.subId), pc.body, t, false);
            // A success is answered with two tics, the due one and the one at which advance() was
            // called, 500 and 520 in such a case. A failure keeps its error code and an empty
            // payload.
            if (!rep.error) {
                rep.payload = u32Bytes(pc.dueTic);
                const Bytes exec = u32Bytes(static_cast<std::uint32_t>(nowMs));
                rep.payload.insert(rep.payload.end(), exec.begin(), exec.end());
            }
            ExecutedCommand ex{pc.subId, pc.seq, rep};
            history_.push_back(ex);
            // The history keeps the newest entries and drops the oldest, so its length never
            // exceeds the limit after a command.
            if (history_.size() > COM_PEND_EXECUTION_HIST_LEN) history_.pop_front();
            done.push_back(std::move(ex));
            handled = true;
        }
        // With no slot end and no queued command at t, the deadline can only be the timeout.
        // Stopping all slots removes that deadline, so the loop moves on, and the flag makes
        // canStart() refuse new starts.
        if (!handled) {  // the keep-alive watchdog
            for (int i = 0; i < slots_; ++i) stop(i);
            keepAliveFailure_ = true;
            ++keepAliveFailures_;
        }
    }
    return done;
}

// Returns 0 when the slot may start, otherwise the first error that applies; the order of the
// checks decides which one is reported. dwCommand tells whether the caller is the DW on/off
// command, which needs a slot in DW_STIM mode with an image, while the others need a slot in
// another mode.
std::uint32_t StimEngine::canStart(int i, bool dwCommand) const {
    const auto& s = slot_[static_cast<std::size_t>(i)];
    if (s.mode == WaveformMode::Off) return COM_ERR_WF_DISABLED;
    if (dwCommand) {
        if (s.mode != WaveformMode::DwStim) return COM_ERR_WF_NOT_IN_DW_MODE;
        if (!s.image) return COM_ERR_DW_NOT_SET_UP;
    } else if (s.mode == WaveformMode::DwStim) {
        return COM_ERR_NOT_AVAIL_IN_DW_MODE;
    }
    if (s.running) return COM_ERR_WF_BUSY;
    if (keepAliveFailure_) return COM_ERR_NO_STIM_ON_KAF;
    return 0;
}

// Marks the slot as running and works out when it ends by itself. Callers check canStart() first;
// nothing is refused here. Without an end time, the slot runs until something stops it.
void StimEngine::start(int i, bool repeat, std::uint64_t nowMs) {
    // Has to come before running is set, or anyRunning() would already be true. Without the fresh
    // time, a start long after the last ping would trip the watchdog at once.
    if (!anyRunning()) lastKeepAliveMs_ = nowMs;  // the watchdog starts with the stimulation
    auto& s = slot_[static_cast<std::size_t>(i)];
    s.running = true;
    s.repeat = repeat;
    s.startedMs = nowMs;
    s.endsMs.reset();
    if (s.mode == WaveformMode::DwStim && !repeat && s.image) {
        // Rounds microseconds up to whole milliseconds, so a burst of 1500 µs ends after 2 ms. The
        // minimum of 1 keeps the end later than the start even for a length of 0.
        s.endsMs = nowMs + std::max<std::uint64_t>(1, (s.image->burstMicros() + 999) / 1000);
    }
    if (s.mode == WaveformMode::StimNow) {
        // A one-shot gives one pulse: it runs for one period of its pulse rate.
        const std::uint64_t periodMicros = 100u * s.periodIndex;
        // A period index of 200 means 20000 µs, so the slot ends after 20 ms. This happens
        // whatever repeat says, since stimNow() passes true for all its starts.
        s.endsMs = nowMs + std::max<std::uint64_t>(1, (periodMicros + 999) / 1000);
    }
    ++s.starts;
}

// Does nothing for a slot that isn't running, so callers may stop any slot and the counter still
// counts real stops only.
void StimEngine::stop(int i) {
    auto& s = slot_[static_cast<std::size_t>(i)];
    if (!s.running) return;
    s.running = false;
    s.endsMs.reset();
    ++s.stops;
}

// Dispatches a command by its sub id. With formOnly, the commands that change something return
// after checking what the bytes alone can show, without using the slots' state; pend() depends on
// this, so a new command with a delayed twin has to do the same.
Reply StimEngine::immediate(std::uint16_t sub, std::span<const std::uint8_t> b, std::uint64_t nowMs,
                            bool formOnly) {
    switch (sub) {
        case STIM_WF_READ: {
            if (b.size() != 1 && b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            if (!validSlot(b[0])) return Reply::fail(COM_ERR_WF_NUM_OOR);
            const auto& s = slot_[b[0]];
            // The description is returned as it was last written by STIM_WF_WRITE; the
            // single-value change commands don't alter it. A slot never written reads as eight
            // zeros.
            return Reply::ok(s.simple ? s.simple->description : Bytes(8, 0));
        }
        case STIM_WF_WRITE:
            return writeSettings(b, formOnly);
        case STIM_ON_OFF_STRUCT_READ: {
            std::uint8_t repeat = 0;
            for (int i = 0; i < slots_; ++i) {
                // A stopped slot keeps its old repeat flag, so running has to be tested too.
                if (slot_[static_cast<std::size_t>(i)].running &&
                    slot_[static_cast<std::size_t>(i)].repeat) {
                    repeat |= static_cast<std::uint8_t>(1u << i);
                }
            }
            return Reply::ok({busyBits(), repeat, 0, 0});
        }
        case STIM_ON_OFF_STRUCT_WRITE:
            return onOffSimple(b, nowMs, formOnly);
        case STIM_NOW:
            return stimNow(b, nowMs, formOnly);
        case STIM_CLEAR_OOR:
            return Reply::ok();
        case STIM_CHANGE_AMP:
        case STIM_CHANGE_PW:
        case STIM_CHANGE_FREQ:
        case STIM_CHANGE_DW_AMP:
        case STIM_CHANGE_DW_FREQ:
        case STIM_CHANGE_DW_GAP:
        case STIM_CHANGE_DW_PC:
        case STIM_CH_AMP_PW_FREQ:
            return change(sub, b, formOnly);
        case STIM_CHANGE_CS:
            return changeCs(b, formOnly);
        // Answers with the number of entries, then eight bytes for each: sub id, sequence number
        // and the tic of execution, oldest first.
        case STIM_GET_PCER_HIST: {
            Bytes out = u32Bytes(static_cast<std::uint32_t>(history_.size()));
            for (const auto& h : history_) {
                std::uint8_t e[8];
                Wire::writeU16(e, h.subId);
                Wire::writeU16(e + 2, h.seq);
                // The execution tic is the second word of a successful reply. A failed command has
                // no payload and is listed with 0.
                Wire::writeU32(e + 4, h.reply.payload.size() >= 8
                                          ? Wire::readU32(h.reply.payload.data() + 4)
                                          : 0);
                out.insert(out.end(), e, e + 8);
            }
            return Reply::ok(std::move(out));
        }
        case STIM_DW_LOAD_IMAGE:
            return loadImage(b, formOnly);
        case STIM_DW_ON_OFF:
            return onOffDw(b, nowMs, formOnly);
        case STIM_WRITE_MODE:
            return writeMode(b, formOnly);
        case STIM_READ_MODE: {
            // The answer has four bytes whatever the slot count; those of absent slots stay 0,
            // matching what writeMode() demands for them.
            Bytes modes(4, 0);
            for (int i = 0; i < slots_; ++i) {
                modes[static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(slot_[static_cast<std::size_t>(i)].mode);
            }
            return Reply::ok(std::move(modes));
        }
        case STIM_SYNCH_WFS:
            if (!formOnly) {
                for (auto& s : slot_) {
                    if (!s.running) continue;
                    // Restarts the slot's timing with its full length: started at 100 and due to
                    // end at 300, a synch at 150 moves the end to 350. The shift uses the old
                    // start time, so it has to come before the next line.
                    if (s.endsMs) *s.endsMs += nowMs - s.startedMs;
                    s.startedMs = nowMs;
                }
            }
            return Reply::ok();
        case STIM_PEND_TARDY_MARGIN_WR: {
            if (b.size() != 2 && b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            const std::uint32_t v =
                b.size() == 2 ? Wire::readU16(b.data()) : Wire::readU32(b.data());
            if (v > COM_MAX_PENDING_TARDY_MARGIN)
                return Reply::fail(COM_ERR_PENDING_TARDY_MARGIN_OOR);
            if (!formOnly) tardyMargin_ = v;
            return Reply::ok();
        }
        case STIM_PEND_TARDY_MARGIN_RD:
            return Reply::ok(u32Bytes(tardyMargin_));
        default:
            return Reply::fail(COM_ERR_UNKNOWN_STIM_SUBCOMMAND);
    }
}

// DW on/off. The body is the mask of slots concerned, the repeat bits, the start bits and a zero.
// Slots in the mask start or stop by their start bit; slots outside it are left alone.
Reply StimEngine::onOffDw(std::span<const std::uint8_t> b, std::uint64_t nowMs, bool formOnly) {
    if (b.size() != 4 || b[3] != 0) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::uint8_t mask = b[0], repeat = b[1], startMask = b[2];
    if (mask == 0) return Reply::fail(COM_ERR_STIM_ON_NO_MASK);
    if (mask & ~slotMask()) return Reply::fail(COM_ERR_WF_NUM_OOR);
    if ((repeat | startMask) & ~mask) return Reply::fail(COM_ERR_STIM_ON_OFF_OOR);
    if (formOnly) return Reply::ok();
    // All starts are checked before any slot changes, so the command works as a whole or not at
    // all. With start bits 3 and slot 1 busy, slot 0 doesn't start either.
    for (int i = 0; i < slots_; ++i) {
        if (!(startMask & (1u << i))) continue;
        if (const auto e = canStart(i, true)) return Reply::fail(e);
    }
    for (int i = 0; i < slots_; ++i) {
        // With mask 3 and start bits 1, slot 0 starts and slot 1 stops.
        if (!(mask & (1u << i))) continue;
        if (startMask & (1u << i))
            start(i, (repeat & (1u << i)) != 0, nowMs);
        else
            stop(i);
    }
    return Reply::ok();
}

// Simple-stimulation on/off: (mask, start mask[, 0, 0]) or the start mask alone.
// The slots of the mask start or stop; an empty mask stops every slot that is
// not in DW_STIM mode.
Reply StimEngine::onOffSimple(std::span<const std::uint8_t> b, std::uint64_t nowMs, bool formOnly) {
    if (b.size() != 1 && b.size() != 2 && b.size() != 4)
        return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::uint8_t mask = b[0];
    // A single byte serves as both masks, so it can only start slots: 5 starts slots 0 and 2 and
    // touches no other. A single 0 is an empty mask and takes the stop path below.
    const std::uint8_t startMask = b.size() == 1 ? b[0] : b[1];
    if (b.size() == 4 && (b[2] || b[3])) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    if (mask & ~slotMask()) return Reply::fail(COM_ERR_WF_NUM_OOR);
    if (startMask & ~mask) return Reply::fail(COM_ERR_STIM_ON_OFF_OOR);
    if (formOnly) return Reply::ok();
    if (mask == 0) {
        for (int i = 0; i < slots_; ++i) {
            if (slot_[static_cast<std::size_t>(i)].mode != WaveformMode::DwStim) stop(i);
        }
        return Reply::ok();
    }
    for (int i = 0; i < slots_; ++i) {
        if (!(startMask & (1u << i))) continue;
        // These slots give single pulses and are started by STIM_NOW instead. As in onOffDw(),
        // this loop only checks, so a refusal leaves every slot as it was.
        if (slot_[static_cast<std::size_t>(i)].mode == WaveformMode::StimNow) {
            return Reply::fail(COM_ERR_WF_NOT_IN_SS_MODE);
        }
        if (const auto e = canStart(i, false)) return Reply::fail(e);
    }
    for (int i = 0; i < slots_; ++i) {
        if (!(mask & (1u << i))) continue;
        if (startMask & (1u << i))
            start(i, true, nowMs);
        else
            stop(i);
    }
    return Reply::ok();
}

// STIM_NOW: the slots not in DW_STIM mode whose bit is set run, the others stop.
Reply StimEngine::stimNow(std::span<const std::uint8_t> b, std::uint64_t nowMs, bool formOnly) {
    if (b.size() != 1 && b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    if (b.size() == 4 && (b[1] || b[2] || b[3])) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::uint8_t bits = b[0];
    if (bits & ~slotMask()) return Reply::fail(COM_ERR_WF_NUM_OOR);
    if (formOnly) return Reply::ok();
    for (int i = 0; i < slots_; ++i) {
        // A slot that already runs is skipped, since canStart() would refuse it as busy. Repeating
        // the command therefore neither fails nor restarts the slot.
        if (!(bits & (1u << i)) || slot_[static_cast<std::size_t>(i)].running) continue;
        if (const auto e = canStart(i, false)) return Reply::fail(e);
    }
    for (int i = 0; i < slots_; ++i) {
        const auto& s = slot_[static_cast<std::size_t>(i)];
        // A DW_STIM slot runs on although its bit is clear; only the other slots stop.
        if (s.mode == WaveformMode::DwStim) continue;
        if (!(bits & (1u << i)))
            stop(i);
        else if (!s.running)
            start(i, true, nowMs);
    }
    return Reply::ok();
}

// Sets single CS registers of a slot. The body is slot, 0, a 16-bit count and then pairs of
// register number and value, so a count of 3 needs exactly 10 bytes.
Reply StimEngine::changeCs(std::span<const std::uint8_t> b, bool formOnly) {
    if (b.size() < 4 || b[1] != 0) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    if (!validSlot(b[0])) return Reply::fail(COM_ERR_WF_NUM_OOR);
    const std::size_t count = Wire::readU16(b.data() + 2);
    if (b.size() != 4 + 2 * count) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    // The values are all checked before the first is stored, so a bad one can't leave the list
    // half applied.
    for (std::size_t i = 0; i < count; ++i) {
        if (!validCs(b[4 + 2 * i + 1])) return Reply::fail(COM_ERR_CS_CHANGE_OOR);
    }
    if (formOnly) return Reply::ok();
    auto& s = slot_[b[0]];
    for (std::size_t i = 0; i < count; ++i) s.cs[b[4 + 2 * i]] = b[4 + 2 * i + 1];
    return Reply::ok();
}

// Decodes an image and attaches it to its slot. The decoder yields either an error code or the
// image, and its errors count as form errors; the slot's mode is tested only when the command
// really runs.
Reply StimEngine::loadImage(std::span<const std::uint8_t> b, bool formOnly) {
    const auto decoded = decodeWaveformImage(b, slots_);
    if (const auto* e = std::get_if<std::uint32_t>(&decoded)) return Reply::fail(*e);
    const auto& w = std::get<WaveformImage>(decoded);
    if (formOnly) return Reply::ok();
    auto& s = slot_[w.slot];
    if (s.mode != WaveformMode::DwStim) return Reply::fail(COM_ERR_WF_NOT_IN_DW_MODE);
    s.image = w;
    // The slot keeps its own copy of these two indices, and change() updates both copies together.
    // A burst already running keeps the end time that start() gave it.
    s.amplitudeIndex = w.amplitudeIndex;
    s.periodIndex = w.periodIndex;
    return Reply::ok();
}

// Sets the modes of all slots at once, one byte each. Four bytes are needed even with fewer slots,
// and the bytes of absent slots have to be 0.
Reply StimEngine::writeMode(std::span<const std::uint8_t> b, bool formOnly) {
    if (b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    for (int i = 0; i < 4; ++i) {
        if (b[static_cast<std::size_t>(i)] > 3) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
        if (i >= slots_ && b[static_cast<std::size_t>(i)] != 0)
            return Reply::fail(COM_ERR_WF_NUM_OOR);
    }
    if (formOnly) return Reply::ok();
    for (int i = 0; i < slots_; ++i) {
        const auto& s = slot_[static_cast<std::size_t>(i)];
        // A running slot can't change its mode, but writing the mode it already has is accepted.
        // This is checked for all slots before any mode is stored.
        if (s.running && static_cast<std::uint8_t>(s.mode) != b[static_cast<std::size_t>(i)]) {
            return Reply::fail(COM_ERR_WF_BUSY);
        }
    }
    for (int i = 0; i < slots_; ++i) {
        slot_[static_cast<std::size_t>(i)].mode =
            static_cast<WaveformMode>(b[static_cast<std::size_t>(i)]);
    }
    return Reply::ok();
}

// STIM_WF_WRITE: u32 slot, then the description: rate period index (high byte
// first), amplitude index, pulse-width code, PAR byte, 0, 0, 8, one CS value
// per electrode.
Reply StimEngine::writeSettings(std::span<const std::uint8_t> b, bool formOnly) {
    // The shortest body is 12 bytes, the slot and eight bytes of description without CS values;
    // the longest is 268, with 256 of them.
    if (b.size() < 12 || b.size() > 4 + 8 + 256) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::uint32_t slotNo = Wire::readU32(b.data());
    if (!validSlot(slotNo)) return Reply::fail(COM_ERR_WF_NUM_OOR);
    const auto d = b.subspan(4);
    for (std::size_t i = 8; i < d.size(); ++i) {
        if (!validCs(d[i])) return Reply::fail(COM_ERR_CS_CHANGE_OOR);
    }
    if (formOnly) return Reply::ok();
    auto& s = slot_[slotNo];
    // The period index has its high byte first: bytes 1 and 44 give 300. The whole description is
    // kept beside the separate values, for STIM_WF_READ.
    SimpleSettings ss{static_cast<std::uint16_t>(d[0] << 8 | d[1]), d[2], d[3], d[4],
                      Bytes(d.begin(), d.end())};
    // Registers beyond the number of values given keep what they held before.
    for (std::size_t i = 8; i < d.size(); ++i) s.cs[i - 8] = d[i];
    s.amplitudeIndex = ss.amplitudeIndex;
    s.periodIndex = ss.periodIndex;
    s.pulseWidthIndex = ss.pulseWidthCode;
    s.simple = std::move(ss);
    return Reply::ok();
}

// Handles the commands that change one or a few values of a slot. The first switch checks the
// bytes, then come the checks on the slot's state, and the second switch stores the values;
// formOnly returns between the first two.
Reply StimEngine::change(std::uint16_t sub, std::span<const std::uint8_t> b, bool formOnly) {
    const bool dw = sub == STIM_CHANGE_DW_AMP || sub == STIM_CHANGE_DW_FREQ ||
                    sub == STIM_CHANGE_DW_GAP || sub == STIM_CHANGE_DW_PC;
    std::size_t minLen = 2;
    if (sub == STIM_CHANGE_FREQ || sub == STIM_CHANGE_DW_FREQ) minLen = 3;
    if (sub == STIM_CHANGE_DW_GAP || sub == STIM_CHANGE_DW_PC) minLen = 4;
    if (sub == STIM_CH_AMP_PW_FREQ) minLen = 5;
    // Bodies may be padded up to four bytes: an amplitude change takes 2 to 4, a gap change
    // exactly 4, and the combined command exactly 5.
    if (b.size() < minLen || b.size() > std::max<std::size_t>(minLen, 4)) {
        return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    }
    if (!validSlot(b[0])) return Reply::fail(COM_ERR_WF_NUM_OOR);
    // Bytes 1 and 2, high byte first, are the period or, for STIM_CHANGE_DW_GAP, the gap. The
    // combined command has its period in bytes 3 and 4 and doesn't use this value.
    const std::uint16_t period = minLen >= 3 ? static_cast<std::uint16_t>(b[1] << 8 | b[2]) : 0;
    std::uint16_t pulses = 0;
    switch (sub) {
        case STIM_CHANGE_PW:
            if (b[1] == 0) return Reply::fail(COM_ERR_CANT_ZERO_PW);
            break;
        case STIM_CHANGE_FREQ:
            if (period == 0) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            break;
        case STIM_CHANGE_DW_FREQ:
            if (period == 0) return Reply::fail(COM_ERR_CANT_ZERO_FREQ_IN_DW_MODE);
            break;
        case STIM_CHANGE_DW_PC:
            if (b[1] > 1 || b[3] != 0) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // The count has nine bits, the first byte holding the top one: 1 and 44 give 300
            // pulses.
            pulses = static_cast<std::uint16_t>(b[1] * 256 + b[2]);
            if (pulses < 1) return Reply::fail(COM_ERR_MIN_DW_MODE_PC_IS_1);
            if (pulses > 511) return Reply::fail(COM_ERR_MAX_DW_MODE_PC_IS_511);
            break;
        case STIM_CH_AMP_PW_FREQ:
            if (b[2] == 0) return Reply::fail(COM_ERR_CANT_ZERO_PW);
            if ((b[3] << 8 | b[4]) == 0) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            break;
        default:
            break;
    }
    if (formOnly) return Reply::ok();
    auto& s = slot_[b[0]];
    if (dw) {
        if (s.mode != WaveformMode::DwStim) return Reply::fail(COM_ERR_WF_NOT_IN_DW_MODE);
        // The DW cases below write through s.image, so it has to exist before they are reached.
        if (!s.image) return Reply::fail(COM_ERR_DW_NOT_SET_UP);
    } else if (s.mode == WaveformMode::DwStim &&
               (sub == STIM_CHANGE_AMP || sub == STIM_CHANGE_FREQ)) {
        return Reply::fail(COM_ERR_NOT_AVAIL_IN_DW_MODE);
    }
    switch (sub) {
        case STIM_CHANGE_AMP:
            s.amplitudeIndex = b[1];
            break;
        case STIM_CHANGE_DW_AMP:
            s.amplitudeIndex = s.image->amplitudeIndex = b[1];
            break;
        case STIM_CHANGE_PW:
            s.pulseWidthIndex = b[1];
            break;
        case STIM_CHANGE_FREQ:
            s.periodIndex = period;
            break;
        case STIM_CHANGE_DW_FREQ:
            // Both copies are kept equal. start() reads the burst's length from the image, so a
            // change made during a burst affects its end only from the next start on.
            s.periodIndex = s.image->periodIndex = period;
            break;
        case STIM_CHANGE_DW_GAP:
            s.image->gap = period;
            s.image->delaysMinusOne = b[3];
            break;
        case STIM_CHANGE_DW_PC:
            s.image->pulses = pulses;
            break;
        case STIM_CH_AMP_PW_FREQ:
            s.amplitudeIndex = b[1];
            s.pulseWidthIndex = b[2];
            s.periodIndex = static_cast<std::uint16_t>(b[3] << 8 | b[4]);
            break;
        default:
            break;
    }
    return Reply::ok();
}

}  // namespace kestsim

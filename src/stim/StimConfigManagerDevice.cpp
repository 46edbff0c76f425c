// StimConfigManager: what the device answers and reports. The finished
// handlers of the slots' transactions (their answers, or why they were
// dropped), the status blocks, the reports of executed delayed commands, links
// that come and go, resets and emergency stops; and the stops, refusals and
// journal lines they lead to. See docs/stimulation.md, "What the device runs".

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "kestlib_codes.h"
#include "protocol/TransactionManagerThread.h"
#include "protocol/wire/Wire.h"
#include "stim/StimConfigManagerParts.h"

namespace KestLib::Types {
using namespace stimdetail;

// ---- Tracking what was sent ----

void StimConfigManager::track(Effects& fx, std::shared_ptr<Transaction> t, TxInfo info,
                              std::string label, std::string journalBody, int awaitMs,
                              std::vector<StimulationEvent> stimEvents) {
    // A transaction without commands is dropped before any bookkeeping: no slot is counted as
    // waiting, and no journal line or event goes out for it. Code that builds a transaction step
    // by step may therefore pass an empty one.
    if (!t || t->CommandCount() == 0) return;
    // Its own time-out, whatever the queue's last one was.
    t->TransactionTimeout = STIM_TRANSACTION_TIMEOUT_MS;
    if (info.kind == TxKind::Start || info.kind == TxKind::Change) {
        // Written once: a device that runs what it receives would run it again.
        t->RetryCount = 1;
        // The role and the emergency generation are stamped for starts and changes alone. The
        // generation is read while the transaction is being queued, so it tells which emergency
        // state this start or change was made under.
        t->StimRole = Transaction::StimulationRole::StartsOrChanges;
        t->EmergencyGeneration =
            ServerModel::TransactionManagerThread::emergencyGeneration(fx.emergency);
    } else if (info.kind == TxKind::Stop) {
        t->StimRole = Transaction::StimulationRole::Stops;
    }
    // Each slot named in the mask gets one more answer to wait for, and its current generation is
    // copied into info. Mask 0x05, for example, counts slots 0 and 2. transactionFinished takes
    // the count back, provided the generation still matches.
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        if (!(info.slots & (1u << i))) continue;
        SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
        info.generations[static_cast<std::size_t>(i)] = tr.generation;
        ++tr.outstanding;
    }
    // Both this flag and the generations above must be set before the handler is made, since the
    // lambda keeps its own copy of info. It must also come before journalBody is moved from below.
    info.journaled = !journalBody.empty();
    // The handler captures the gate instead of this, and reaches the manager through gate->run
    // alone. It may run long after track() has returned, so it holds no reference to the local
    // variables here.
    t->setFinishedHandler([gate = gate_, info](Transaction& done) {
        gate->run([&](StimConfigManager& m) { m.transactionFinished(done, info); });
    });
    // Nothing is sent at this point. The transaction joins the effects together with its label,
    // journal text and stop or start events, so that these stay with the transaction they
    // describe.
    fx.queued.push_back(
        {std::move(t), std::move(label), std::move(journalBody), awaitMs, std::move(stimEvents)});
}

namespace {
// How the device answered a transaction of the manager.
struct Verdict {
    // NotSent and NoAnswer both mean that no full answer came. They differ in whether the
    // transaction was written: an unsent one changed nothing on the device, while a written one
    // may have run.
    enum Kind { Ok, Refused, NoAnswer, NotSent, Withdrawn } kind = Ok;
    // Stays 0 when the refusal carried fewer than four payload bytes, so kind tells whether there
    // was a refusal, not this value.
    std::uint32_t code = 0;         // the first error code
    bool transactionError = false;  // none of it ran
    bool startRefused = false;
    bool delayedStopAccepted = false;
    bool written = false;
};

// Folds the answers of the single commands into one verdict. A refusal outweighs a missing answer,
// and a missing answer outweighs success, in whatever order the commands come. The two sequence
// numbers pick out the start and the delayed stop, whose own fate decides what happens to the
// slot.
Verdict verdictOf(const Transaction& t, std::optional<std::uint16_t> startSeq,
                  std::optional<std::uint16_t> stopSeq) {
    Verdict v;
    v.written = t.Written.load();
    // Without an answer to the transaction the single commands are not looked at. A withdrawal is
    // told apart first, because its outcome is settled by the emergency stop; for the rest,
    // written decides between NoAnswer and NotSent.
    if (t.queueOutcome() != Transaction::QueueOutcome::Answered) {
        const auto outcome = t.answerOutcome();
        if (outcome == Transaction::AnswerOutcome::Withdrawn)
            v.kind = Verdict::Withdrawn;
        else
            v.kind = v.written ? Verdict::NoAnswer : Verdict::NotSent;
        return v;
    }
    for (const auto& c : t.getCommandList()) {
        const auto r = c->getResponse();
        if (!r) {
            // Answered without this command's answer: what it did is unknown.
            if (v.kind == Verdict::Ok) v.kind = Verdict::NoAnswer;
            // The missing answer also leaves startRefused and delayedStopAccepted as they were:
            // silence counts neither as a refused start nor as an accepted stop.
            continue;
        }
        const bool refused = r->isErrorResponse();
        if (refused) {
            // The first refusal supplies the code and later ones do not replace it. The test is
            // against Refused and not Ok, so a refusal still wins after an earlier command had no
            // answer.
            if (v.kind != Verdict::Refused) {
                v.kind = Verdict::Refused;
                const auto p = r->payload();
                v.code = p.size() >= 4 ? Wire::readU32(p.data()) : 0;
            }
            // The mask drops the top bit of the command ID before the comparison, so 0x8005 would
            // compare as 0x0005. A match means the device rejected the transaction as a whole.
            if ((r->getCommandId() & 0x7FFF) == Wire::TRANSACTION_RESP_ERR_ID)
                v.transactionError = true;
        }
        // The start is recognised by its sequence number, because a start transaction may hold
        // other commands too. If one of those was refused and the start was not, the start may be
        // running, and the slot needs a stop instead of being freed.
        if (startSeq && c->getSequenceNum() == *startSeq && refused) v.startRefused = true;
        if (stopSeq && c->getSequenceNum() == *stopSeq && !refused) v.delayedStopAccepted = true;
    }
    // When none of the transaction ran, the answers to its single commands no longer count. A
    // start it contained is treated as refused, and a delayed stop as not accepted, even if the
    // loop above noted otherwise.
    if (v.transactionError) {
        v.startRefused = startSeq.has_value();
        v.delayedStopAccepted = false;
    }
    return v;
}

// Gives the short form used after result= in the journal. A withdrawn transaction gets two forms,
// since one that was already written may have taken effect and one that was not cannot have.
std::string resultText(const Verdict& v) {
    switch (v.kind) {
        case Verdict::Ok:
            return "0";
        case Verdict::Refused:
            return "0x" + hexX(v.code, 8);
        case Verdict::NoAnswer:
            return "no-answer";
        case Verdict::NotSent:
            return "not-sent";
        case Verdict::Withdrawn:
            return v.written ? "withdrawn-after-sending" : "withdrawn";
    }
    return "?";
}
}  // namespace

// Settles one transaction for the slots it named. For each slot the common bookkeeping comes first
// (the count, the certainty about the device's state), then the part that depends on the kind of
// transaction. Slots are judged separately, so one answer can free one slot and be ignored for
// another.
void StimConfigManager::transactionFinished(Transaction& t, const TxInfo& info) {
    const Verdict v = verdictOf(t, info.startSeq, info.delayedStopSeq);
    run([&](Effects& fx) {
        // Written before the slots are looked at, so the journal has the answer even when each
        // slot has since moved to a new generation.
        if (info.journaled)
            fx.journal.push_back(journalLine("answer") + " seq=" +
                                 std::to_string(t.getSequenceNum()) + " result=" + resultText(v));
        for (int i = 0; i < NUM_WAVEFORMS; ++i) {
            if (!(info.slots & (1u << i))) continue;
            const auto si = static_cast<std::size_t>(i);
            SlotTracking& tr = *tracking_[si];
            // A reset or a confirmed emergency stop replaces the tracking record and raises its
            // generation. A transaction sent in generation 3 and answered in generation 4 is
            // skipped here; otherwise it would lower a count it was not added to, or free a slot
            // that has been started again.
            if (info.generations[si] != tr.generation) continue;  // the device forgot it since
            StimConfiguration& slot = *theStimConfiguration_[si];
            if (tr.outstanding > 0) --tr.outstanding;
            // A stop clears the slot's channel name, so the texts fall back on the last channel
            // that was used there.
            const std::string where =
                "slot " + std::to_string(i) + " (channel " +
                (slot.StimChannelName.empty() ? tr.lastChannel : slot.StimChannelName) + ")";
            // After anything but full success, some commands may have been applied and others not.
            // The modes are forgotten for the whole device and not just for this slot, because the
            // mode command writes the modes of the slots together.
            if (v.kind != Verdict::Ok) {
                slot.deviceStateUncertain();
                deviceModes_.fill(std::nullopt);
            } else {
                // One entry is removed per switch this transaction made. If two transactions in
                // flight switched away from the same value, the entry of the second stays until
                // its own answer arrives.
                for (const auto& from : info.switchesFrom) {
                    const auto it =
                        std::find(tr.switchingFrom.begin(), tr.switchingFrom.end(), from);
                    if (it != tr.switchingFrom.end()) tr.switchingFrom.erase(it);
                }
                // While another transaction of the slot is in flight, the device may still change,
                // so the picture is confirmed with the last answer. With two outstanding, the
                // first success leaves it open and the second confirms it.
                if (tr.outstanding == 0) slot.devicePictureConfirmed();
            }
            switch (info.kind) {
                case TxKind::Start:
                    if (v.kind == Verdict::Ok) {
                        // A run that ends by itself (a one-shot, a single burst)
                        // may be over before any status block showed it: the
                        // block before this answer shows the device after the
                        // start, and idle there means it is over.
                        if (info.startSeq && !info.delayedStart && info.endsByItself) {
                            slot.deviceShowedBusy();
                            // With a stop in flight the slot is left alone, since the stop's own
                            // answer frees it. Delayed starts do not come here: their end is
                            // judged when the device reports that the delayed command was
                            // executed.
                            if (!tr.deviceBusy && slot.IsBusy() && !tr.stopRequested)
                                freeSlotLocked(i, fx, "over");
                        }
                        break;
                    }
                    if (v.kind == Verdict::NotSent ||
                        (v.kind == Verdict::Withdrawn && !v.written) ||
                        (v.kind == Verdict::Refused && (v.startRefused || v.transactionError))) {
                        // The start never ran: the slot is free again.
                        tr.forgetPended(info.startSeq);
                        // An accepted delayed stop is still waiting in the device although its
                        // start failed. Its entry is kept so that the later report finds it, and
                        // slotAvailable() holds the slot back until then or until the entry is
                        // overdue.
                        if (!v.delayedStopAccepted) tr.forgetPended(info.delayedStopSeq);
                        // A start that was not sent, or was withdrawn before sending, frees the
                        // slot without a refusal line, event or note, as the device refused
                        // nothing.
                        if (v.kind == Verdict::Refused) {
                            log().error("The device refused the start of {} (0x{})", where,
                                        hexX(v.code, 8));
                            fx.journal.push_back(journalLine("refusal") + " " + journalSlot(i) +
                                                 " of=start code=0x" + hexX(v.code, 8));
                            fx.stimEvents.push_back(slotEvent(StimulationAction::RefusedStart, i,
                                                              "code=0x" + hexX(v.code, 8)));
                            notes_.push_back("The device refused the start of " + where +
                                             ", error code 0x" + hexX(v.code, 8) +
                                             "; nothing runs there.");
                        }
                        // No reason is passed on, so no End event follows: a run that did not
                        // begin has no end to announce.
                        if (slot.IsBusy() && !tr.stopRequested) freeSlotLocked(i, fx);
                    } else if (v.kind == Verdict::Refused) {
                        log().error("The device refused a command of the start of {} (0x{})", where,
                                    hexX(v.code, 8));
                        fx.journal.push_back(journalLine("refusal") + " " + journalSlot(i) +
                                             " of=start code=0x" + hexX(v.code, 8));
                        fx.stimEvents.push_back(slotEvent(StimulationAction::RefusedStart, i,
                                                          "code=0x" + hexX(v.code, 8)));
                        notes_.push_back("The device refused a command of the start of " + where +
                                         ", error code 0x" + hexX(v.code, 8) +
                                         "; the slot was stopped.");
                        // The start itself was not refused, so the slot may be running without one
                        // of the commands that belonged to it. It stays busy until this stop is
                        // answered. The mask holds this one slot: slot 2 gives 0x04.
                        queueStopLocked(static_cast<std::uint8_t>(1u << i), false, "auto-stop", fx);
                    } else if (v.kind == Verdict::Withdrawn) {
                        // The start was written before it was withdrawn, so it may be running. The
                        // emergency stop decides: once confirmed, it replaces this record and
                        // frees the slot; if it is not confirmed, emergencyStopNotConfirmed()
                        // finds the flag and treats the state as unknown.
                        tr.awaitingEmergency = true;
                    } else {
                        markUnknownLocked(i, "its start got no answer", fx);
                    }
                    break;
                case TxKind::Change:
                    if (v.kind == Verdict::Ok) break;
                    // Unlike a withdrawn start, a withdrawn change waits for the emergency stop
                    // even if it was not written: the slot was already running with its earlier
                    // settings, so there is no start to undo.
                    if (v.kind == Verdict::Withdrawn) {
                        tr.awaitingEmergency = true;
                    } else if (v.kind == Verdict::Refused) {
                        log().error("The device refused the change of {} (0x{})", where,
                                    hexX(v.code, 8));
                        fx.journal.push_back(journalLine("refusal") + " " + journalSlot(i) +
                                             " of=change code=0x" + hexX(v.code, 8));
                        notes_.push_back("The device refused the change of " + where +
                                         ", error code 0x" + hexX(v.code, 8) +
                                         "; the slot was stopped.");
                        if (slot.IsBusy())
                            queueStopLocked(static_cast<std::uint8_t>(1u << i), false, "auto-stop",
                                            fx);
                    } else {
                        // A change that could not be sent lands here too, not just one without an
                        // answer. The host's values and the device's may now differ while the slot
                        // runs, so it is treated as unknown and stopped if the link allows.
                        markUnknownLocked(i,
                                          v.kind == Verdict::NotSent
                                              ? "its change could not be sent"
                                              : "its change got no answer",
                                          fx);
                    }
                    break;
                case TxKind::Stop:
                    if (v.kind == Verdict::Ok) {
                        // An earlier answer or a failed stop may have lowered the flag already.
                        // This later success then has nothing left to settle, and must not clear a
                        // slot whose stop is no longer pending.
                        if (!tr.stopRequested) break;
                        tr.stopRequested = false;
                        // The name must be saved before the next statement clears it. It is kept
                        // for a stop of all slots alone; a single stop leaves the previous name as
                        // it was.
                        if (info.stopAll) slot.PreviousStimChannelName = slot.StimChannelName;
                        slot.StimChannelName.clear();
                        slot.getStimWaveform()->setWaveformIndex(
                            StimWaveform::UNASSIGNED_WAVEFORM_INDEX);
                        if (info.stopAll) slot.Mode = WaveformMode::OFF;
                        // No reason is passed, so no End event is posted: the Stop event was
                        // queued together with the stop itself.
                        if (slot.IsBusy()) freeSlotLocked(i, fx);
                        tr.stateUnknown = false;
                        break;
                    }
                    // Lowering the flag matters after a failed stop as well. While it is up,
                    // setWaveformBusy() ignores idle status and sends no automatic stop, so the
                    // slot could not be freed by what the device shows.
                    tr.stopRequested = false;
                    log().error("The stop of {} was {} ({}): the slot stays busy", where,
                                v.kind == Verdict::Refused ? "refused" : "not answered",
                                resultText(v));
                    if (v.kind == Verdict::Refused)
                        fx.journal.push_back(journalLine("refusal") + " " + journalSlot(i) +
                                             " of=stop code=0x" + hexX(v.code, 8));
                    notes_.push_back("The stop of " + where + " was " +
                                     (v.kind == Verdict::Refused
                                          ? "refused, error code 0x" + hexX(v.code, 8)
                                          : std::string("not answered")) +
                                     "; the slot is still busy.");
                    break;
                case TxKind::Config:
                    // Configuration writes neither start nor stop a slot, so the count and the
                    // certainty updated above are all they need.
                    break;
            }
        }
        return 0;
    });
}

// Gives the slot back on the host's side. Waiting delayed commands and the count of unanswered
// transactions are left untouched, so slotAvailable() may still hold the slot back after this. A
// null endedBy means the end was announced otherwise or there was no run to end.
void StimConfigManager::freeSlotLocked(int i, Effects& fx, const char* endedBy) {
    StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
    SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
    // No stop was asked for: the consumers of the sample stream hear that the
    // run is over (a stop asked for was posted when it was sent; an emergency
    // stop under way is posted as such).
    if (endedBy && !ServerModel::TransactionManagerThread::emergencyActive(fx.emergency))
        fx.stimEvents.push_back(slotEvent(StimulationAction::End, i, endedBy));
    slot.noteStopped();
    slot.getStimWaveform()->setWaveformIndex(StimWaveform::UNASSIGNED_WAVEFORM_INDEX);
    tr.stateUnknown = false;
    tr.switchingFrom.clear();
    setStimConfigState(i, false, fx);
}

// Used when the host can no longer tell what a slot is doing. The slot is not freed: it stays busy
// until a stop is confirmed or the device shows it idle, so it is not handed out while it may
// still be running.
void StimConfigManager::markUnknownLocked(int i, const std::string& why, Effects& fx) {
    StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
    SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
    tr.stateUnknown = true;
    slot.deviceStateUncertain();
    deviceModes_.fill(std::nullopt);
    const std::string channel =
        slot.StimChannelName.empty() ? tr.lastChannel : slot.StimChannelName;
    // Worked out once, before the log line and the note, so that both say what is then done at the
    // end. Without a link no stop is queued, and setWaveformBusy() takes over once status arrives
    // again.
    const bool canStop = slot.IsBusy() && host_.linkUp();
    log().error("The state of slot {} (channel {}) is unknown: {}; {}", i, channel, why,
                canStop ? "it is stopped" : "it reads busy until the device shows it idle");
    fx.journal.push_back(journalLine("unknown-state") + " " + journalSlot(i) +
                         " reason=" + journalValue(why));
    notes_.push_back("The state of slot " + std::to_string(i) + " (channel " + channel +
                     ") was unknown: " + why + (canStop ? "; a stop was sent." : "."));
    if (canStop) queueStopLocked(static_cast<std::uint8_t>(1u << i), false, "auto-stop", fx);
}

// Builds one stop transaction for the slots in mask. With all unset, each slot gets its own on/off
// command. With all set, the slots are sorted by mode and at most two commands go out, one per
// mode, each carrying a bit mask.
void StimConfigManager::queueStopLocked(std::uint8_t mask, bool all, const char* event, Effects& fx,
                                        int awaitMs) {
    auto t = std::make_shared<Transaction>();
    std::uint8_t dwMask = 0, otherMask = 0, stopped = 0;
    bool offDuringDelay = false;
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        if (!(mask & (1u << i))) continue;
        StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
        SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
        // The mode it was started in (a stop during its delay set it OFF).
        const WaveformMode mode = tr.startedMode.value_or(s.Mode);
        const auto bit = static_cast<std::uint8_t>(1u << i);
        if (all) {
            // With slots 0 and 2 in DW_STIM, slot 1 in SIMPLE_STIM and mask 0x07, dwMask becomes
            // 0x05 and otherMask 0x02. A slot in neither mode is skipped before it is marked, so
            // it is not waiting for a stop that was not sent.
            if (mode == WaveformMode::DW_STIM) dwMask |= bit;
            if (mode == WaveformMode::SIMPLE_STIM) otherMask |= bit;
            if (mode != WaveformMode::DW_STIM && mode != WaveformMode::SIMPLE_STIM) continue;
        } else {
            const auto bytes = StimConfiguration::getOnOffCommandBytes(static_cast<std::uint8_t>(i),
                                                                       false, false, 0, mode);
            log().debug("Export.stopStim: onOffCmd bytes = {}", hexDump(bytes));
            t->addCommand(stimCommand(
                mode == WaveformMode::DW_STIM ? STIM_DW_ON_OFF : STIM_ON_OFF_STRUCT_WRITE, bytes));
        }
        stopped |= bit;
        // Set when the stop is queued, not when it is answered. From here on the slot is not
        // offered for a new start, and idle status does not free it; the answer to the stop does.
        tr.stopRequested = true;
        if (tr.pendedStartOutstanding()) {
            // The delayed start must find its slot switched off when it is due.
            s.Mode = WaveformMode::OFF;
            offDuringDelay = true;
        }
    }
    if (all && dwMask) {
        // Here the first argument is a set of slots and not a slot number as in the single stop
        // above. The added flag bit tells the two apart; without it a mask of 0x02 would look the
        // same as slot 2.
        const auto bytes = StimConfiguration::getOnOffCommandBytes(
            static_cast<std::uint8_t>(dwMask | USE_BITS_DIRECTLY_BIT_VALUE), false, false, 0,
            WaveformMode::DW_STIM);
        log().debug("Export.stopAllStim: dwOnOffCmd bytes = {}", hexDump(bytes));
        t->addCommand(stimCommand(STIM_DW_ON_OFF, bytes));
    }
    if (all && otherMask) {
        const auto bytes = StimConfiguration::getOnOffCommandBytes(
            static_cast<std::uint8_t>(otherMask | USE_BITS_DIRECTLY_BIT_VALUE), false, false, 0,
            WaveformMode::SIMPLE_STIM);
        log().debug("Export.stopAllStim: ssOnOffCmd bytes = {}", hexDump(bytes));
        t->addCommand(stimCommand(STIM_ON_OFF_STRUCT_WRITE, bytes));
    }
    // No slot qualified, so the unused transaction is dropped and neither a journal line nor an
    // event is produced.
    if (stopped == 0) return;
    // The modes are collected after the loop, once each slot concerned has been set to OFF, and
    // are written for the slots together. The command comes last in the transaction, behind the
    // on/off commands.
    if (offDuringDelay) {
        const auto modes = slotModes();
        std::vector<std::uint8_t> payload;
        for (const auto m : modes) payload.push_back(static_cast<std::uint8_t>(m));
        t->addCommand(stimCommand(STIM_WRITE_MODE, payload));
        modesWritten(modes);
    }
    TxInfo info;
    info.kind = TxKind::Stop;
    info.stopAll = all;
    // The slots that really got a stop, which can be fewer than mask asked for. The answer is
    // applied to these alone.
    info.slots = stopped;
    std::string body = journalLine(event) + " slots=" + maskText(stopped);
    std::vector<StimulationEvent> stops;
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        if (!(stopped & (1u << i))) continue;
        body += " " + journalSlot(i);
        stops.push_back(slotEvent(StimulationAction::Stop, i, event));
    }
    // The command text has to be taken here, because t is moved away in the call to track() below.
    body += " commands=" + commandsText(*t);
    // The label of a single stop names the channel of the lowest slot in the mask: for 0x04,
    // countr_zero gives 2. The early return above ensures that at least one bit is set, so the
    // index is in range.
    const std::string label =
        all ? "Export.stopAllStim() API"
            : std::string("Export.stopStim(") +
                  theStimConfiguration_[static_cast<std::size_t>(
                                            std::countr_zero(static_cast<unsigned>(stopped)))]
                      ->StimChannelName +
                  ") API";
    track(fx, std::move(t), info, label, std::move(body), awaitMs, std::move(stops));
}

// Tells whether a slot may take a new start. Not being busy is not enough: an unanswered
// transaction, a stop in flight or a delayed command still held by the device could each act on
// the new run. The call also drops overdue entries, so it changes state.
bool StimConfigManager::slotAvailable(int i) {
    const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
    SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
    if (s.IsBusy() || tr.outstanding > 0 || tr.stopRequested) return false;
    // A delayed command the device never reported: once well past its time and
    // the slot shown idle, it is taken as gone.
    const std::int64_t now = host_.nowMs();
    // An entry due at 5000 is kept up to and including 5000 plus the margin, and dropped from the
    // next millisecond, provided the last status showed the slot idle. While the device shows it
    // busy, the entry stays however old it is.
    std::erase_if(tr.pended, [&](const SlotTracking::Pended& p) {
        return !tr.deviceBusy && now > p.dueMs + PENDED_REPORT_MARGIN_MS;
    });
    return tr.pended.empty();
}

// Returns 0 when sending is allowed, otherwise the error code for the caller, with the explanation
// added to the effects. The emergency stop is tested first, so it is the reason given even when
// the link is down as well.
int StimConfigManager::refuseSending(const char* operation, Effects& fx) const {
    if (ServerModel::TransactionManagerThread::emergencyActive(fx.emergency)) {
        fx.texts.push_back(std::string(operation) +
                           "(): refused, an emergency stop is waiting for its answer");
        return WAVEFORM_NOT_AVAILABLE_ERROR;
    }
    if (!host_.linkUp()) {
        fx.texts.push_back(std::string(operation) + "(): nothing sent. " + host_.noLinkText());
        return SESSION_NOT_STARTED_ERROR;
    }
    return 0;
}

// Compares the amplitude with the channel's safety limit and with the charge density limit for its
// surface area and the pulse width. Returns 0 or a warning code, and puts the limit that applies
// in limit. An amplitude equal to a limit passes.
int StimConfigManager::checkChannelLimits(const StimWaveform& w, const std::string& channel,
                                          int& limit) const {
    // An amplitude in marker state holds no real value to compare. This return leaves limit as the
    // caller set it, so limit should be read only after a nonzero result or be given a value
    // beforehand.
    if (w.Amplitude().isInMarkerState()) return 0;
    const int amp = w.Amplitude().DeviceValue();
    int rc = 0;
    limit = AmplitudeType::MAXIMUM_VALUE;
    if (const int* safety = channelSafetyLimits_.find(channel); safety && amp > *safety) {
        rc = AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING;
        limit = *safety;
    }
    if (const StimChannel* c = findChannel(channel)) {
        const auto cd =
            StimWaveform::chargeDensityLimit(c->MinSurfaceArea(), w.PulseWidth().DeviceValue());
        // If both limits are exceeded, the lower one is reported. With amplitude 5000, safety
        // limit 4000 and charge density limit 3000, the result is the charge density warning with
        // 3000; with a charge density limit of 4500 the safety warning stays. On a tie the safety
        // warning stays too.
        if (cd && amp > *cd && (rc == 0 || *cd < limit)) {
            rc = AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING;
            limit = *cd;
        }
    }
    return rc;
}

// Lists the other channels this slot may still drive, going by what the device may hold and not
// just by the name assigned now. The given channel is left out of the list.
std::vector<std::string> StimConfigManager::channelsHeldBesides(const StimConfiguration& slot,
                                                                const std::string& channel) const {
    std::vector<std::string> out;
    for (const auto& [name, c] : stimChannels_.items())
        if (name != channel && slot.mayDriveAny(*c)) out.push_back(name);
    return out;
}

std::string StimConfigManager::journalSlot(int i) const {
    const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
    const SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
    const std::string channel = s.StimChannelName.empty() ? tr.lastChannel : s.StimChannelName;
    std::string out = "slot=" + std::to_string(i) + " channel=" + journalValue(channel);
    // The pairs are written as cathode:anode with the device's own indices, joined by commas, for
    // example 0:1,2:3. These are one lower than the contact numbers in the events. An unknown
    // channel or one without pairs gives a dash.
    std::string electrodes;
    if (const StimChannel* c = findChannel(channel))
        for (const auto& [key, p] : c->pairs())
            electrodes += (electrodes.empty() ? "" : ",") + std::to_string(p.cathodeIndex) + ":" +
                          std::to_string(p.anodeIndex);
    return out + " electrodes=" + (electrodes.empty() ? "-" : electrodes);
}

std::string StimConfigManager::journalWaveform(const StimConfiguration& s) const {
    // The slot must have a waveform here, as the pointer is used without a test. The period index
    // is put together from two bytes: a high byte of 0x01 and a low byte of 0x2C are written as
    // 300.
    const StimWaveform& w = *s.getStimWaveform();
    return fmt::format(
        "waveform={} mode={} amplitude_uA={} amplitude_index={} cs={} pulse_width_us={} "
        "pulse_width_index={} frequency_mHz={} period_index={} pulses={} burst_frequency_mHz={} "
        "gap_100us={}",
        journalValue(w.WaveformName()), modeName(w.Mode()), w.Amplitude().DeviceValue(),
        w.Amplitude().DeviceIndexValue(), w.Amplitude().DeviceCSIndexValue(),
        w.PulseWidth().DeviceValue(), w.PulseWidth().DeviceIndexValue(),
        w.PulseFrequency().DeviceValueIn_mHz(),
        (w.PulseFrequency().DeviceIndexValueHi() << 8) | w.PulseFrequency().DeviceIndexValueLo(),
        w.NumPulses().DeviceValue(), w.BurstFrequency().DeviceValue(),
        w.StimPeriodBetweenPulsesIn100Us());
}

// Takes a snapshot of the slot for the consumers of the sample stream. It reads the slot as it is
// at the moment of the call, so an event about a run has to be built before the slot's values are
// changed for another one.
StimulationEvent StimConfigManager::slotEvent(StimulationAction kind, int i,
                                              std::string detail) const {
    const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
    const SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
    StimulationEvent e;
    e.action = kind;
    e.slot = i;
    e.channelName = s.StimChannelName.empty() ? tr.lastChannel : s.StimChannelName;
    if (const StimChannel* c = findChannel(e.channelName)) {
        // Anodes and cathodes are filled in step, so entries with the same position belong to the
        // same pair. A contact used by two pairs appears twice. For an unknown channel both lists
        // stay empty.
        for (const auto& [key, p] : c->pairs()) {
            // Contact numbers count from 1; the pair holds the device's indices.
            e.anodes.push_back(static_cast<std::uint16_t>(p.anodeIndex + 1));
            e.cathodes.push_back(static_cast<std::uint16_t>(p.cathodeIndex + 1));
        }
    }
    if (const auto w = s.getStimWaveform()) {
        e.amplitudeUa = w->Amplitude().DeviceValue();
        e.pulseWidthUs = w->PulseWidth().DeviceValue();
        e.frequencyMhz = w->PulseFrequency().DeviceValueIn_mHz();
        e.pulses = w->NumPulses().DeviceValue();
        e.burstFrequencyMhz = w->BurstFrequency().DeviceValue();
    }
    e.durationMs = s.StimDurationInMs();
    e.detail = std::move(detail);
    return e;
}

// ---- Device notifications ----

void StimConfigManager::pendedCmdStatusEventReceived(std::uint16_t sequenceNum,
                                                     std::uint32_t errorCode) {
    // Matches the device's report of an executed delayed command to its slot by sequence number,
    // then treats it as a start or a stop that succeeded or was refused. Reports that match
    // nothing are ignored apart from the debug line.
    run([&](Effects& fx) {
        log().debug("pendedCmdStatusEventReceived:  sequenceNum = {}", sequenceNum);
        int found = -1;
        std::optional<SlotTracking::Pended> entry;
        for (int i = 0; i < NUM_WAVEFORMS && !entry; ++i) {
            auto& pended = tracking_[static_cast<std::size_t>(i)]->pended;
            const auto it = std::find_if(pended.begin(), pended.end(),
                                         [&](const auto& p) { return p.seq == sequenceNum; });
            if (it == pended.end()) continue;
            found = i;
            // The entry is copied before it is erased, since erasing makes the iterator invalid.
            // With the entry gone, a second report with the same number no longer finds it here.
            entry = *it;
            pended.erase(it);
        }
        if (!entry) {
            // A delayed stop this manager did not record (simple stimulation).
            for (int i = 0; i < NUM_WAVEFORMS; ++i)
                if (theStimConfiguration_[static_cast<std::size_t>(i)]->PendedStopSequenceNum ==
                    sequenceNum)
                    found = i;
            // A refused stop of this sort leaves the slot as it is, and so does a number that no
            // slot knows.
            if (found < 0 || errorCode != 0) return 0;
            StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(found)];
            slot.getStimWaveform()->setWaveformIndex(StimWaveform::UNASSIGNED_WAVEFORM_INDEX);
            slot.noteStopped();
            setStimConfigState(found, false, fx);
            return 0;
        }
        StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(found)];
        SlotTracking& tr = *tracking_[static_cast<std::size_t>(found)];
        fx.journal.push_back(
            journalLine("pended") + " " + journalSlot(found) +
            " of=" + (entry->start ? "start" : "stop") + " seq=" + std::to_string(sequenceNum) +
            " result=" + (errorCode ? "0x" + hexX(errorCode, 8) : std::string("0")));
        if (entry->start) {
            if (errorCode == 0) {
                // It ran; a status block after it that showed the slot idle means
                // the run is over already.
                slot.deviceShowedBusy();
                // The last status block decides. If it shows the slot busy, the run goes on and a
                // later idle block frees it; if it shows it idle, the run has already ended. A
                // requested stop frees the slot through its own answer.
                if (!tr.deviceBusy && slot.IsBusy() && !tr.stopRequested)
                    freeSlotLocked(found, fx, "over");
                return 0;
            }
            // queueStopLocked() sets the mode to OFF when it stops a slot during its delay, which
            // makes the device refuse the start when it falls due. That refusal is expected and is
            // just logged; one without such a stop is an error the user must hear of.
            if (slot.IsBusy() && !tr.stopRequested && slot.Mode != WaveformMode::OFF) {
                // Refused when due, not because a stop switched the slot off: it
                // never ran.
                log().error("The delayed start of slot {} was refused when due (0x{})", found,
                            hexX(errorCode, 8));
                fx.journal.push_back(journalLine("refusal") + " " + journalSlot(found) +
                                     " of=start code=0x" + hexX(errorCode, 8));
                fx.stimEvents.push_back(slotEvent(StimulationAction::RefusedStart, found,
                                                  "code=0x" + hexX(errorCode, 8)));
                notes_.push_back("The delayed start of slot " + std::to_string(found) +
                                 " (channel " + tr.lastChannel +
                                 ") was refused when due, error code 0x" + hexX(errorCode, 8) +
                                 "; nothing runs there.");
                fx.warnings.push_back("The delayed start of channel " + tr.lastChannel +
                                      " was refused by the device when due (error code 0x" +
                                      hexX(errorCode, 8) + ")");
                // Freed without a reason, because the RefusedStart event above has already told
                // the consumers that nothing runs.
                freeSlotLocked(found, fx);
            } else {
                log().info("The delayed start of slot {} was refused when due, as its stop asked",
                           found);
            }
            return 0;
        }
        if (errorCode != 0) {
            log().error("The delayed stop of slot {} was refused when due (0x{}): it is stopped",
                        found, hexX(errorCode, 8));
            // The run was meant to end now and the device did not end it, so an immediate stop
            // takes the place of the delayed one. The slot stays busy until that is answered.
            if (slot.IsBusy())
                queueStopLocked(static_cast<std::uint8_t>(1u << found), false, "auto-stop", fx);
            return 0;
        }
        slot.getStimWaveform()->setWaveformIndex(StimWaveform::UNASSIGNED_WAVEFORM_INDEX);
        // If a stop was also requested, its Stop event is already out, and passing no reason
        // avoids a second announcement of the same end. Otherwise the End event names the delayed
        // stop.
        if (slot.IsBusy()) freeSlotLocked(found, fx, tr.stopRequested ? nullptr : "delayed stop");
        return 0;
    });
}

// Takes what a status block shows for one slot and compares it with what the host believes. Idle
// may free the slot; busy confirms a run, or leads to a stop if the host has no known run there.
// An index out of range is ignored.
void StimConfigManager::setWaveformBusy(int waveform, bool busy) {
    if (waveform < 0 || waveform >= NUM_WAVEFORMS) return;
    run([&](Effects& fx) {
        StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(waveform)];
        SlotTracking& tr = *tracking_[static_cast<std::size_t>(waveform)];
        // Recorded before any of the returns below, because the answers to starts and the reports
        // of delayed commands later use it to tell whether a short run is already over.
        tr.deviceBusy = busy;
        if (!busy) {
            // Idle ends the busy indication, so the next one may send an automatic stop again.
            tr.autoStopSent = false;
            // Until the device has shown a started slot busy, an idle slot in its
            // status is the state from before the start (or during its delay): the
            // slot stays taken, so it is not handed out a second time. A stop in
            // flight is confirmed by its own answer, which comes after every
            // earlier command of the slot.
            if (!slot.IsBusy() || tr.stopRequested) return 0;
            if (tr.stateUnknown && tr.pendedStartOutstanding()) {
                // Idle now, but a delayed start the host cannot vouch for may
                // still run: it is switched off by a stop.
                if (host_.linkUp())
                    queueStopLocked(static_cast<std::uint8_t>(1u << waveform), false, "auto-stop",
                                    fx);
                return 0;
            }
            // A freshly started slot with a known state is still waiting for its first busy block,
            // so idle does not free it. After that first busy block, idle means the run is over.
            // With an unknown state, one idle block is enough, since there may be no run to wait
            // for.
            if (!(slot.awaitingDeviceBusy() && !tr.stateUnknown))
                freeSlotLocked(waveform, fx, "idle");
            return 0;
        }
        slot.deviceShowedBusy();
        if (slot.IsBusy()) {
            // Busy where the host cannot vouch for what it runs (a new link, a
            // transaction without answer): stopped, once per busy indication.
            if (tr.stateUnknown && !tr.stopRequested && !tr.autoStopSent && host_.linkUp()) {
                // Status keeps repeating while the slot runs, and without this flag each block
                // could queue another stop once the last one had failed.
                tr.autoStopSent = true;
                log().error(
                    "Slot {} runs on the device in a state the host cannot vouch for: it "
                    "is stopped",
                    waveform);
                queueStopLocked(static_cast<std::uint8_t>(1u << waveform), false, "auto-stop", fx);
            }
            return 0;
        }
        // Its transactions in flight may not have reached the device yet; and
        // once per busy indication is enough.
        if (tr.outstanding > 0 || tr.autoStopSent) return 0;
        // The device runs a slot the host had stopped: never shown free, and
        // stopped.
        if (slot.StimChannelName.empty()) slot.StimChannelName = tr.lastChannel;
        log().error("The device runs slot {} (channel {}) that the host had stopped: it is stopped",
                    waveform, slot.StimChannelName);
        fx.journal.push_back(journalLine("unexpected-busy") + " " + journalSlot(waveform));
        notes_.push_back("The device ran slot " + std::to_string(waveform) + " (channel " +
                         slot.StimChannelName + ") that had been stopped; a stop was sent.");
        // The slot is marked busy again so that it cannot be handed out while the device is
        // running it. This holds even without a link, when no stop can be queued.
        setStimConfigState(waveform, true, fx);
        // Marking the state unknown lets the next idle block free the slot directly, without
        // waiting for a busy block first.
        tr.stateUnknown = true;
        if (!tr.autoStopSent && host_.linkUp()) {
            tr.autoStopSent = true;
            queueStopLocked(static_cast<std::uint8_t>(1u << waveform), false, "auto-stop", fx);
        }
        return 0;
    });
}

// Changes a single number and has no effects to carry out, so it takes the mutex itself instead of
// going through run().
void StimConfigManager::setNumWaveformsAvailable(int count) {
    std::lock_guard lock(mutex_);
    numWaveformsAvail_ = count;
}

// Prepares for a device whose state is not known yet. Nothing is sent, journaled or freed here:
// busy slots stay busy, and the first status blocks decide, through setWaveformBusy(), whether
// each is freed or stopped.
void StimConfigManager::linkUp() {
    std::lock_guard lock(mutex_);
    // Maybe another device, maybe the same one after a reset or a loss: what
    // the slots programmed may or may not be there.
    for (std::size_t i = 0; i < theStimConfiguration_.size(); ++i) {
        theStimConfiguration_[i]->deviceStateUncertain();
        if (theStimConfiguration_[i]->IsBusy()) {
            tracking_[i]->stateUnknown = true;
            theStimConfiguration_[i]->noteStopped();
        }
        // Both values describe the previous link. With autoStopSent left set, a slot found busy on
        // the new link would not get its stop; an old deviceBusy would make a finished run look as
        // if it were still going.
        tracking_[i]->autoStopSent = false;
        tracking_[i]->deviceBusy = false;
    }
    deviceModes_.fill(std::nullopt);
}

// The link is gone, so no stop can be sent. The device's state becomes uncertain for idle slots
// too, while the unknown state and the journal line concern the busy ones alone.
void StimConfigManager::linkLost() {
    run([&](Effects& fx) {
        for (int i = 0; i < NUM_WAVEFORMS; ++i) {
            StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
            SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
            slot.deviceStateUncertain();
            if (!slot.IsBusy()) continue;
            // It may run on until the device's keep-alive watchdog ends it: busy
            // until a status block shows it idle.
            tr.stateUnknown = true;
            slot.noteStopped();
            fx.journal.push_back(journalLine("unknown-state") + " " + journalSlot(i) +
                                 " reason=link-lost");
        }
        deviceModes_.fill(std::nullopt);
        return 0;
    });
}

// A reset is certain knowledge, unlike a lost link: the device has dropped its runs, so busy slots
// are freed at once with an End event, and what was programmed is forgotten instead of being
// marked uncertain.
void StimConfigManager::deviceWasReset() {
    run([&](Effects& fx) {
        for (int i = 0; i < NUM_WAVEFORMS; ++i) {
            StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
            SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
            slot.forgetDeviceState();
            // The fresh record drops delayed commands, flags and the count of answers awaited. The
            // raised generation makes transactionFinished skip answers to transactions from before
            // the reset.
            tr = SlotTracking{tr.generation + 1};
            if (slot.IsBusy()) {
                fx.stimEvents.push_back(slotEvent(StimulationAction::End, i, "reset"));
                setStimConfigState(i, false, fx);
            }
        }
        deviceModes_.fill(std::nullopt);
        numWaveformsAvail_ = NUM_WAVEFORMS;
        fx.journal.push_back(journalLine("reset"));
        return 0;
    });
}

// Frees the slots after the device has confirmed the emergency stop. No End event is posted for
// them here, and the raised generation shuts out late answers from transactions sent before it.
void StimConfigManager::emergencyStopConfirmed() {
    run([&](Effects& fx) {
        for (int i = 0; i < NUM_WAVEFORMS; ++i) {
            StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
            SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
            // The device holds its modes, CS registers and images still, but a
            // withdrawn transaction may have set some of them.
            slot.deviceStateUncertain();
            SlotTracking fresh{tr.generation + 1};
            // The channel and the mode survive the new record because they may still be needed. If
            // the device shows the slot busy afterwards, setWaveformBusy() names it by this
            // channel, and queueStopLocked() picks the stop command by this mode.
            fresh.lastChannel = tr.lastChannel;
            fresh.startedMode = tr.startedMode;
            tr = std::move(fresh);
            slot.getStimWaveform()->setWaveformIndex(StimWaveform::UNASSIGNED_WAVEFORM_INDEX);
            slot.noteStopped();
            if (slot.IsBusy()) setStimConfigState(i, false, fx);
        }
        deviceModes_.fill(std::nullopt);
        numWaveformsAvail_ = NUM_WAVEFORMS;
        return 0;
    });
}

// Concerns the slots whose start or change was withdrawn and left for the emergency stop to
// settle. As that gave no certainty, they go through markUnknownLocked(), which queues an ordinary
// stop if the slot is busy and the link is up.
void StimConfigManager::emergencyStopNotConfirmed(int code) {
    run([&](Effects& fx) {
        for (int i = 0; i < NUM_WAVEFORMS; ++i) {
            SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
            if (!tr.awaitingEmergency) continue;
            // Lowered before the slot is handled, so a second unconfirmed emergency stop does not
            // report the same withdrawn transaction again.
            tr.awaitingEmergency = false;
            markUnknownLocked(i,
                              "the emergency stop that withdrew its transaction was not "
                              "confirmed (" +
                                  (code ? "0x" + hexX(static_cast<std::uint32_t>(code), 8)
                                        : std::string("no answer")) +
                                  ")",
                              fx);
        }
        return 0;
    });
}

}  // namespace KestLib::Types

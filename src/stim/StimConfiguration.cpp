/*
 * Builds the command transactions of one waveform slot and keeps a picture of what the device
 * holds for it, so that later transactions can carry changes only. setStimWaveform() moves the
 * current waveform to the previous one, and the change tests compare the two. The generate methods
 * turn the answers into commands, with payloads from the byte builders. Channels, slot modes and
 * streaming state come from the shared context. The picture of programmed pairs is updated while a
 * CS payload is being built, so such a payload must be sent, or the picture corrected through
 * deviceStateUncertain() or forgetDeviceState().
 */
#include "stim/StimConfiguration.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"
#include "stim/StimConstants.h"
#include "stim/TypeUtil.h"

namespace KestLib::Types {
namespace {
Logger& log() {
    static Logger& l = KestLogger::getLogger("KestLib.Types.StimConfiguration");
    return l;
}

// Low byte first: 0x1234 becomes 34 12. Headers, tick counts and delay words use this order, while
// the register addresses and values of the image use the big-endian form below.
void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putU16BigEndian(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Keeps the low eight bits, so an electrode of -1 would go out as 0xFF.
std::uint8_t low8(int v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

// The length field is taken from the body, so the builders need not state their own size. It is 16
// bits wide, which bounds the body at 65535 bytes.
std::shared_ptr<Command> stimCommand(std::uint16_t subId, const std::vector<std::uint8_t>& body) {
    return std::make_shared<Command>(STIM, subId, static_cast<std::uint16_t>(body.size()),
                                     std::span<const std::uint8_t>(body));
}

bool holdsPair(const std::vector<ContactPair>& pairs, const ContactPair& p) {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const ContactPair& q) { return q.isEquals(p); });
}

// Durations and burst counts are computed in 64 bits; this pins a result that does not fit to the
// nearest int instead of letting it wrap to another sign.
int clampToInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, -2147483647LL - 1, 2147483647LL));
}
}  // namespace

StimConfiguration::StimConfiguration(std::uint8_t theWaveformIndex,
                                     std::shared_ptr<StimWaveform> aStimWaveform,
                                     SlotContext& context)
    : WaveformIndex(theWaveformIndex),
      context_(context),
      theStimWaveform_(std::move(aStimWaveform)) {
    // The waveform gets a plain pointer back to its slot, without ownership. The destructor has to
    // take it back before the slot goes away.
    if (theStimWaveform_) theStimWaveform_->setStimConfig(this);
}

StimConfiguration::~StimConfiguration() {
    // A pointer is cleared only if it still names this slot. When a slot is replaced, the new
    // object is constructed before the old one dies, and a waveform that has been claimed by
    // another slot must keep its new link.
    for (const auto& w : {theStimWaveform_, thePreviousStimWaveform_})
        if (w && w->stimConfig() == this) w->setStimConfig(nullptr);
}

// The busy state is mirrored to the bound waveform as its used flag; a slot without a waveform
// just keeps its own flag.
void StimConfiguration::setIsBusy(bool busy) {
    isBusy_ = busy;
    if (theStimWaveform_) theStimWaveform_->setIsUsed(busy);
}

// Burst count and duration are two views of one setting, and setting either one derives the other
// and Repeat. A count of 0 means no end: the duration becomes 0 and Repeat is on. A count of 1 is
// a single burst without repeat. A waveform must be bound, since the duration depends on its
// timing.
void StimConfiguration::setNumBursts(int n) {
    numBursts_ = n;
    stimDurationInMs_ = getStimDurationFromNumBursts();
    Repeat = numBursts_ == 0 || numBursts_ > 1;
}

void StimConfiguration::setStimDurationInMs(int ms) {
    stimDurationInMs_ = ms;
    numBursts_ = getNumBurstsFromStimDuration(ms);
    // A duration of 0 runs without end and therefore repeats. The one-shot value -1 and a duration
    // of 1 ms are single bursts and do not.
    Repeat = ms == 0 || ms > 1;
}

void StimConfiguration::setStimWaveform(std::shared_ptr<StimWaveform> aStimWaveform) {
    log().debug("setStimWaveform():  slot {} leaves waveform {}", WaveformIndex,
                theStimWaveform_ ? theStimWaveform_->WaveformName() : std::string("(none)"));
    // After a reset the device holds nothing this slot sent: compare with nothing.
    thePreviousStimWaveform_ = deviceStateKnown_ ? std::move(theStimWaveform_) : nullptr;
    // The doubt applies to one exchange of waveforms. From here on the newly bound waveform is
    // what the next one will be compared with.
    deviceStateKnown_ = true;
    theStimWaveform_ = std::move(aStimWaveform);
    // Mode follows the waveform; unbinding with null leaves the last mode in place.
    if (theStimWaveform_) Mode = theStimWaveform_->Mode();
}

int StimConfiguration::getStimDurationFromNumBursts() const {
    return durationFromNumBursts(*theStimWaveform_, numBursts_);
}

// Length from the start of the first burst to the end of the last, plus 1 ms. With a pulse period
// of 10000 us, 4 pulses and a burst rate of 5000 mHz, the train is 40 ms and the burst period 200
// ms, so 3 bursts give 2 * 200 + 40 + 1 = 441 ms. The last burst adds its train, not a whole
// period, which is why numBursts - 1 is used.
int StimConfiguration::durationFromNumBursts(const StimWaveform& w, int numBursts) {
    if (numBursts == 1) return ONE_SHOT_DURATION_VALUE;
    if (numBursts <= 0) return 0;
    const long long train =
        static_cast<long long>(w.PulseFrequency().DeviceValue()) * w.NumPulses().DeviceValue();
    // Adding half a unit before truncating rounds to the nearest millisecond: 40000 us gives 40.5
    // and then 40. The periods are rounded the same way.
    const long long trainMs = TypeUtil::truncate((train + 500.0) / 1000.0);
    const long long burstPeriodMs =
        TypeUtil::truncate(1000.0 / (w.BurstFrequency().DeviceValue() / 1000.0) + 0.5);
    const int duration = clampToInt((numBursts - 1) * burstPeriodMs + trainMs + 1);
    log().debug(
        "getStimDurationFromNumBursts():  pulse train = {} ms, burst period = {} ms, duration = {} "
        "ms",
        trainMs, burstPeriodMs, duration);
    return duration;
}

// The way back from durationFromNumBursts(). For 441 ms, a burst period of 200 ms and a pulse
// period of 10 ms, the division gives 2, the remainder is 441 - 200 = 241, which reaches the pulse
// period, and the result is 3. Zero, other negative durations and a slot without a waveform give
// 0.
int StimConfiguration::getNumBurstsFromStimDuration(int durationInMs) const {
    if (durationInMs == ONE_SHOT_DURATION_VALUE) return ONE_SHOT_NUM_BURSTS_VALUE;
    if (durationInMs <= 0 || !theStimWaveform_) return 0;
    const StimWaveform& w = *theStimWaveform_;
    const long long pulseMs =
        TypeUtil::truncate(1000.0 / (w.PulseFrequency().DeviceValueIn_mHz() / 1000.0) + 0.5);
    const long long burstPeriodMs =
        TypeUtil::truncate(1000.0 / (w.BurstFrequency().DeviceValue() / 1000.0) + 0.5);
    // A burst period that rounds to 0 ms would make the division below fail.
    if (burstPeriodMs <= 0) return 0;
    long long n = durationInMs / burstPeriodMs;
    const long long remainder = durationInMs - (n - 1) * burstPeriodMs;
    if (remainder >= pulseMs) ++n;
    log().debug("getNumBurstsFromStimDuration():  duration = {} ms, bursts = {}", durationInMs, n);
    return clampToInt(n);
}

// ---- Change tests ----

bool StimConfiguration::modeHasChanged() const {
    // A missing waveform on either side counts as a change. That is how a new slot, or one whose
    // device state is in doubt, is made to send its mode again.
    const bool changed = !thePreviousStimWaveform_ || !theStimWaveform_ ||
                         thePreviousStimWaveform_->Mode() != theStimWaveform_->Mode();
    if (thePreviousStimWaveform_ && theStimWaveform_)
        log().debug("modeHasChanged():  previous mode = {}, mode = {}",
                    modeName(thePreviousStimWaveform_->Mode()), modeName(theStimWaveform_->Mode()));
    return changed;
}

bool StimConfiguration::isChangeCSRegRequiredFromAmplitudeChange() const {
    const AmplitudeType& a = theStimWaveform_->Amplitude();
    // The hinge itself belongs to the high range: going from just below it to exactly its value is
    // a crossing upwards, and going from it to a lower value is a crossing downwards. Moves within
    // one range return false.
    const int hinge = AmplitudeType::HINGE_POINT_VALUE;
    if (a.PreviousDeviceValue() < hinge && hinge <= a.DeviceValue()) {
        log().debug("amplitude crossed the hinge from low to high range");
        return true;
    }
    if (a.PreviousDeviceValue() >= hinge && hinge > a.DeviceValue()) {
        log().debug("amplitude crossed the hinge from high to low range");
        return true;
    }
    return false;
}

bool StimConfiguration::channelHasChanged(const StimChannel* newChannel) const {
    // An empty previous name means that there is no earlier channel to compare with. The last test
    // looks at the pairs the device holds, so edits to a channel that kept its name are noticed as
    // well; it is skipped when the new channel was not found.
    return PreviousStimChannelName.empty() || StimChannelName != PreviousStimChannelName ||
           isChangeCSRegRequiredFromAmplitudeChange() ||
           (newChannel && deviceCsDiffers(*newChannel));
}

bool StimConfiguration::pwHasChanged() const {
    // No previous waveform means that nothing is known about the device, so the value must be
    // sent. The amplitude and pulse frequency tests below follow the same rule; with a previous
    // waveform present, a current one must be bound too.
    return !thePreviousStimWaveform_ || thePreviousStimWaveform_->PulseWidth().DeviceValue() !=
                                            theStimWaveform_->PulseWidth().DeviceValue();
}

bool StimConfiguration::dwImageHasChanged() const {
    // Other modes never need a new image on account of a change. Amplitude and pulse frequency are
    // not tested here because they have change commands of their own.
    if (Mode != WaveformMode::DW_STIM) return false;
    return !thePreviousStimWaveform_ ||
           thePreviousStimWaveform_->NumPulses().DeviceValue() !=
               theStimWaveform_->NumPulses().DeviceValue() ||
           thePreviousStimWaveform_->BurstFrequency().DeviceValue() !=
               theStimWaveform_->BurstFrequency().DeviceValue();
}

bool StimConfiguration::amplitudeHasChanged() const {
    return !thePreviousStimWaveform_ || thePreviousStimWaveform_->Amplitude().DeviceValue() !=
                                            theStimWaveform_->Amplitude().DeviceValue();
}

bool StimConfiguration::pulseFreqHasChanged() const {
    return !thePreviousStimWaveform_ || thePreviousStimWaveform_->PulseFrequency().DeviceValue() !=
                                            theStimWaveform_->PulseFrequency().DeviceValue();
}

std::uint8_t StimConfiguration::csValueOfAmplitude() const {
    return theStimWaveform_ ? theStimWaveform_->Amplitude().DeviceCSIndexValue() : 0;
}

bool StimConfiguration::deviceCsDiffers(const StimChannel& channel) const {
    // Compares both ways, since neither alone is enough. A held pair that the channel lacks has to
    // be cleared, and a channel pair that is not held, or is held at another CS value, has to be
    // written. Example: (2, 3) held at 0 differs from a channel with (2, 3) as soon as the
    // amplitude's CS value is not 0.
    const std::uint8_t cs = csValueOfAmplitude();
    for (const auto& held : heldPairs_)
        if (!channel.containsPair(held)) return true;
    for (const auto& entry : channel.pairs()) {
        const ContactPair& p = entry.second;
        const auto it = std::find_if(heldPairs_.begin(), heldPairs_.end(),
                                     [&](const ContactPair& q) { return q.isEquals(p); });
        if (it == heldPairs_.end() || it->csRegValue != cs) return true;
    }
    return false;
}

// ---- Payloads ----

std::vector<std::uint8_t> StimConfiguration::getModeCommandBytes() const {
    // One command writes the modes of all four slots, not just this one. Sending it for one slot
    // can thus overwrite what another had set, which is why the callers also compare the mode the
    // device is known to hold.
    const auto modes = context_.slotModes();
    std::vector<std::uint8_t> out;
    for (const auto m : modes) out.push_back(static_cast<std::uint8_t>(m));
    log().info("getModeCommandBytes(), mode payload = {} {} {} {}", modeName(modes[0]),
               modeName(modes[1]), modeName(modes[2]), modeName(modes[3]));
    return out;
}

std::vector<std::uint8_t> StimConfiguration::getCsRegisterChangeCommandBytes(
    const std::string& newStimChannelName, bool csRegValueChangeOnly) {
    // With no old channel, every pair of the new one is written. That is the case when only the CS
    // value changes, or when the previous name is not registered.
    const StimChannel* oldChannel =
        csRegValueChangeOnly ? nullptr : context_.findChannel(PreviousStimChannelName);
    static const StimChannel kNoPairs("");
    // An unknown new channel is treated as one without pairs. The command is then still built and
    // clears the held pairs, so electrodes do not stay programmed because of a missing name.
    const StimChannel* found = context_.findChannel(newStimChannelName);
    const StimChannel& newChannel = found ? *found : kNoPairs;
    if (!found)
        log().error("getCsRegisterChangeCommandBytes():  no stim channel {}, every pair is cleared",
                    newStimChannelName);
    const std::uint8_t cs = csValueOfAmplitude();

    // Cleared: the pairs of the old channel the new one lacks, then any other
    // pair the device still holds for this slot that the new one lacks.
    std::vector<std::uint8_t> clear = StimChannel::getContactPairClearInfo(newChannel, oldChannel);
    // Catches pairs left over from edits or earlier channels that a comparison of the two channels
    // cannot see. Pairs in the new channel are dealt with below, and pairs in the old one were
    // covered by the call above; skipping them avoids clearing twice.
    for (const auto& held : heldPairs_) {
        if (newChannel.containsPair(held) || (oldChannel && oldChannel->containsPair(held)))
            continue;
        clear.insert(clear.end(), {low8(held.cathodeIndex), 0, low8(held.anodeIndex), 0});
    }
    // Set: the pairs of the new channel the old one lacked, and those the device
    // does not hold at the present CS value (the amplitude's CS fraction).
    std::vector<std::uint8_t> set;
    std::vector<ContactPair> nowHeld;
    for (const auto& entry : newChannel.pairs()) {
        const ContactPair& p = entry.second;
        // The copy carries the amplitude's CS value instead of the one stored in the channel, and
        // the register bytes of both sides are derived from it.
        ContactPair programmed(p.cathodeIndex, p.anodeIndex, cs);
        const auto it = std::find_if(heldPairs_.begin(), heldPairs_.end(),
                                     [&](const ContactPair& q) { return q.isEquals(p); });
        // A pair common to both channels may be left out only if the device holds it at exactly
        // this CS value; otherwise it is written again.
        const bool heldAsIs = it != heldPairs_.end() && it->csRegValue == cs;
        if (!oldChannel || !oldChannel->containsPair(p) || !heldAsIs) {
            set.insert(set.end(), {low8(p.cathodeIndex), programmed.getCsRegisterValueCathode(),
                                   low8(p.anodeIndex), programmed.getCsRegisterValueAnode()});
        }
        // The same pair may stand in several rows of a channel; the picture holds it once.
        if (!holdsPair(nowHeld, p)) nowHeld.push_back(programmed);
    }
    // From here the picture describes the device as it will be once this command has run. The
    // pairs are also added to maybeHeldPairs_, where older ones remain until
    // devicePictureConfirmed(), because the command may not have arrived.
    heldPairs_ = std::move(nowHeld);
    for (const auto& p : heldPairs_)
        if (!holdsPair(maybeHeldPairs_, p)) maybeHeldPairs_.push_back(p);

    std::vector<std::uint8_t> out{WaveformIndex, 0};
    // Counts register writes, each of two bytes: electrode and value. One pair cleared and one
    // pair set are 4 + 4 bytes, hence a count of 4. The clears are placed before the sets.
    putU16(out, static_cast<std::uint16_t>((clear.size() + set.size()) / 2));
    out.insert(out.end(), clear.begin(), clear.end());
    out.insert(out.end(), set.begin(), set.end());
    log().debug("getCsRegisterChangeCommandBytes():  {} -> {}, clear = [{}], set = [{}]",
                PreviousStimChannelName, newStimChannelName, hexDump(clear), hexDump(set));
    return out;
}

std::vector<std::uint8_t> StimConfiguration::getDwImageCommandBytes() const {
    const StimWaveform& w = *theStimWaveform_;
    // The mask keeps the index within the address tables, which are used with slots 0 to 3.
    const std::size_t slot = WaveformIndex & 3u;
    const std::uint16_t gap = w.StimPeriodBetweenPulsesIn100Us();
    std::vector<std::uint8_t> out;
    // Ten header bytes, sixteen for each of the two segments and four closing zeros make 46.
    out.reserve(46);
    putU16(out, WaveformIndex);
    putU16(out, StimConstants::DW_TYPE_ONE_VALUE);
    putU16(out, StimConstants::DW_TWO_SEGMENT_VALUE);
    putU16(out, StimConstants::DW_GANG_WRITE_VALUE);
    putU16(out, StimConstants::DW_TWO_SEGMENT_BLOCK_LEN);
    // The pulse train: amplitude, pulse period, pulse count.
    putU16BigEndian(out, StimConstants::DW_WF_AMPLITUDE_ADDRESSES[slot]);
    putU16BigEndian(out, w.Amplitude().DeviceIndexValue());
    putU16BigEndian(out, StimConstants::DW_WF_RATE_HI_ADDRESS[slot]);
    putU16BigEndian(out, w.PulseFrequency().DeviceIndexValueHi());
    putU16BigEndian(out, StimConstants::DW_WF_RATE_LO_ADDRESS[slot]);
    putU16BigEndian(out, w.PulseFrequency().DeviceIndexValueLo());
    putU16BigEndian(out, StimConstants::DW_WF_NUM_PULSES_ADDRESS[slot]);
    putU16BigEndian(out, static_cast<std::uint16_t>(w.NumPulses().DeviceValue()));
    // The quiet gap: the rate registers hold the gap, no current, NumDelays - 1.
    putU16BigEndian(out, StimConstants::DW_WF_RATE_HI_ADDRESS[slot]);
    // The rate registers take the gap as two values, one byte in each: a gap of 1234 (0x04D2) is
    // written as 0x0004 and 0x00D2.
    putU16BigEndian(out, static_cast<std::uint16_t>(gap >> 8));
    putU16BigEndian(out, StimConstants::DW_WF_RATE_LO_ADDRESS[slot]);
    putU16BigEndian(out, static_cast<std::uint16_t>(gap & 0xFF));
    putU16BigEndian(out, StimConstants::DW_WF_AMPLITUDE_ADDRESSES[slot]);
    putU16BigEndian(out, StimConstants::DW_WF_SEG2_AMPLITUDE_VALUE);
    putU16BigEndian(out, StimConstants::DW_WF_NUM_PULSES_ADDRESS[slot]);
    // The register holds one less than the number of delays, so NumDelays must be at least 1; 0
    // would wrap round to 0xFFFF.
    putU16BigEndian(out, static_cast<std::uint16_t>(NumDelays - 1));
    putU32(out, 0);
    log().info(
        "getDwImageCommandBytes():  amplitude index = {}, rate bytes = {:02X}-{:02X}, gap = {}",
        w.Amplitude().DeviceIndexValue(), w.PulseFrequency().DeviceIndexValueHi(),
        w.PulseFrequency().DeviceIndexValueLo(), gap);
    return out;
}

std::vector<std::uint8_t> StimConfiguration::getOnOffCommandBytes(std::uint8_t wfNum, bool start,
                                                                  bool repeat, int delay,
                                                                  WaveformMode mode,
                                                                  bool absoluteDelay) {
    std::vector<std::uint8_t> out;
    // A leading time word is written only for a positive delay. The command's sub-id must agree:
    // the ON_MS and MS_WRITE forms go with the word, the plain forms without it, so callers have
    // to choose by the same condition.
    if (delay > 0) {
        std::uint32_t word = static_cast<std::uint32_t>(delay);
        // The delta bit marks a delay counted from now. An absolute time is sent without it.
        if (!absoluteDelay) word |= static_cast<std::uint32_t>(DURATION_DELTA_BIT_MASK);
        putU32(out, word);
        log().debug("getOnOffCommandBytes(), delay word = {:08X}", word);
    }
    // wfNum has two forms. With the top bit set, the lower seven bits are already a mask, so 0x85
    // addresses slots 0 and 2. Otherwise it is an index, and 2 gives 0x04. Values from 8 to 0x7F
    // address nothing.
    std::uint8_t mask = 0;
    if (wfNum & 0x80u)
        mask = static_cast<std::uint8_t>(wfNum & 0x7Fu);
    else if (wfNum < 8)
        mask = static_cast<std::uint8_t>(1u << wfNum);
    // A stop keeps the slot in mask and leaves its start bit at 0; that is how the two layouts
    // with a mask byte tell a stop from a slot that is not addressed.
    const std::uint8_t startMask = start ? mask : 0;
    const std::uint8_t repeatMask = repeat ? mask : 0;
    // The byte layout depends on the mode: dual-mask with repeat for DW_STIM, mask and start for
    // SIMPLE_STIM, and start bits alone for the rest. The last form ignores repeat.
    switch (mode) {
        case WaveformMode::DW_STIM:
            out.insert(out.end(), {mask, repeatMask, startMask, 0});
            break;
        case WaveformMode::SIMPLE_STIM:
            out.insert(out.end(), {mask, startMask, 0, 0});
            break;
        case WaveformMode::STIM_NOW:
        case WaveformMode::OFF:
            out.insert(out.end(), {startMask, 0, 0, 0});
            break;
    }
    log().debug("getOnOffCommandBytes(), start = {}, repeat = {}, mode = {}", boolText(start),
                boolText(repeat), modeName(mode));
    return out;
}

std::vector<std::uint8_t> StimConfiguration::getChangePWOnTheFlyCommandBytes(
    std::uint8_t theWaveformIndex, const PulseWidthType& thePulseWidth, std::uint32_t msTickCount) {
    std::vector<std::uint8_t> out;
    // A tick count of 0 means at once and adds no time word. The caller must pair this with the
    // matching sub-id, as generateChangePWOnTheFlyTransaction() does.
    if (msTickCount != 0) putU32(out, msTickCount);
    out.insert(out.end(), {theWaveformIndex, thePulseWidth.DeviceIndexValue(), 0, 0});
    return out;
}

std::vector<std::uint8_t> StimConfiguration::amplitudeChangeBytes(std::uint32_t msTickCount) const {
    std::vector<std::uint8_t> out;
    if (msTickCount != 0) putU32(out, msTickCount);
    out.insert(out.end(), {WaveformIndex, theStimWaveform_->Amplitude().DeviceIndexValue(), 0, 0});
    return out;
}

// Same time word rule as for the amplitude, but the body is three bytes, with the high part of the
// rate index first.
std::vector<std::uint8_t> StimConfiguration::pulseFrequencyChangeBytes(
    std::uint32_t msTickCount) const {
    std::vector<std::uint8_t> out;
    if (msTickCount != 0) putU32(out, msTickCount);
    out.insert(out.end(), {WaveformIndex, theStimWaveform_->PulseFrequency().DeviceIndexValueHi(),
                           theStimWaveform_->PulseFrequency().DeviceIndexValueLo()});
    return out;
}

// Picks the sub-id that fits amplitudeChangeBytes() for the same msTickCount. Passing different
// tick counts to the two would send a time word under a sub-id without one, or the reverse.
std::uint16_t StimConfiguration::amplitudeSubId(bool dw, std::uint32_t msTickCount) const {
    if (dw) return msTickCount ? STIM_CHANGE_DW_AMP_ON_MS : STIM_CHANGE_DW_AMP;
    return msTickCount ? STIM_CHANGE_AMP_ON_MS : STIM_CHANGE_AMP;
}

// ---- Transactions ----

std::shared_ptr<Transaction> StimConfiguration::stimulateForDuration(
    const std::string& aStimChannelName, int durationInMs, int delayInMs) {
    // Delay and duration must be stored first, because generateStimTransaction() reads them from
    // the slot, and setting the duration also settles Repeat. A duration of 441 ms with a delay of
    // 100 ms leads to a stop after 541 ms.
    StimDelayInMs = delayInMs;
    setStimDurationInMs(durationInMs);
    // A single burst (duration -1, or 1 ms) starts without repeat: with repeat
    // and no delayed stop it would run until stopped.
    return generateStimTransaction(aStimChannelName, WaveformIndex, true, Repeat, true, false);
}

std::shared_ptr<Transaction> StimConfiguration::generateStimTransaction(
    const std::string& newStimChannelName, std::uint8_t wfNum, bool start, bool repeat,
    bool sendOnlyChanges, bool noStartStop) {
    auto t = std::make_shared<Transaction>();
    const StimWaveform& w = *theStimWaveform_;
    // Cleared at the start, so that after this call a number is present only if this transaction
    // contains the start or the delayed stop.
    BuiltStartSequenceNum.reset();
    BuiltStopSequenceNum.reset();

    // 1. The mode, also when the device's mode for this slot was overwritten.
    const auto held = context_.deviceMode(WaveformIndex);
    // Besides deciding on the mode command, m forces the channel, amplitude and frequency commands
    // below, so a change of mode is followed by a full set of these values even if they are
    // unchanged.
    const bool m = modeHasChanged() || !held || *held != Mode;
    if (!sendOnlyChanges || m) {
        t->addCommand(stimCommand(STIM_WRITE_MODE, getModeCommandBytes()));
        // The command wrote the modes of all slots, so the record is updated for all of them and
        // not just for this one.
        context_.modesWritten(context_.slotModes());
    }
    log().info("generateStimTransaction():  mode changed = {}", boolText(m));

    // 2. The CS registers of the channel.
    if (!newStimChannelName.empty()) {
        const StimChannel* newChannel = context_.findChannel(newStimChannelName);
        if (!sendOnlyChanges || channelHasChanged(newChannel) || m) {
            t->addCommand(
                stimCommand(STIM_CHANGE_CS, getCsRegisterChangeCommandBytes(newStimChannelName)));
        }
        // Stored even when no CS command was needed, so later calls with an empty name refer to
        // this channel.
        StimChannelName = newStimChannelName;
    } else if (!StimChannelName.empty() && StimChannelName != ALL_OFF_CHANNEL) {
        // A change of the running waveform: its CS fraction must reach the device.
        const StimChannel* current = context_.findChannel(StimChannelName);
        // The all-off channel is excluded above. For the rest, the comparison is with the held
        // pairs, so a change of amplitude that keeps the CS value adds no command.
        if (current && deviceCsDiffers(*current)) {
            t->addCommand(
                stimCommand(STIM_CHANGE_CS, getCsRegisterChangeCommandBytes(StimChannelName)));
        }
    }

    // 3. The pulse width, only where it may change on the fly.
    if ((!sendOnlyChanges || pwHasChanged()) && context_.allowPulseWidthChangeOnTheFly() &&
        context_.isStreamingMode()) {
        t->addCommand(stimCommand(STIM_CHANGE_PW,
                                  getChangePWOnTheFlyCommandBytes(WaveformIndex, w.PulseWidth())));
    }

    // 4, 5. The image, or the amplitude and frequency changes.
    const bool image = !sendOnlyChanges || dwImageHasChanged();
    log().info("generateStimTransaction():  image changed = {}", boolText(image));
    // The image contains amplitude, rate and pulse count, so the separate change commands are
    // needed only without it. A full send takes this branch whatever the mode.
    if (image) {
        t->addCommand(stimCommand(STIM_DW_LOAD_IMAGE, getDwImageCommandBytes()));
    } else {
        const bool dw = w.Mode() == WaveformMode::DW_STIM;
        if (amplitudeHasChanged() || m)
            t->addCommand(stimCommand(amplitudeSubId(dw, 0), amplitudeChangeBytes(0)));
        if (pulseFreqHasChanged() || m)
            t->addCommand(stimCommand(dw ? STIM_CHANGE_DW_FREQ : STIM_CHANGE_FREQ,
                                      pulseFrequencyChangeBytes(0)));
    }

    // 6. The start.
    if (start && !noStartStop && Mode != WaveformMode::OFF) {
        std::uint16_t sub = 0;
        // The sub-id is chosen by the same delay test that makes getOnOffCommandBytes() add the
        // time word, and by the same mode that decides its layout. The three must be changed
        // together.
        switch (Mode) {
            case WaveformMode::DW_STIM:
                sub = StimDelayInMs > 0 ? STIM_DW_ON_OFF_ON_MS : STIM_DW_ON_OFF;
                break;
            case WaveformMode::SIMPLE_STIM:
                sub = StimDelayInMs > 0 ? STIM_ON_OFF_STRUCT_MS_WRITE : STIM_ON_OFF_STRUCT_WRITE;
                break;
            default:
                sub = StimDelayInMs > 0 ? STIM_NOW_ON_MS : STIM_NOW;
                break;
        }
        const auto bytes = getOnOffCommandBytes(wfNum, true, repeat, StimDelayInMs, Mode, false);
        log().info("generateStimTransaction():  start bytes = {}", hexDump(bytes));
        BuiltStartSequenceNum = t->addCommand(stimCommand(sub, bytes))->getSequenceNum();
    }

    // 7. The delayed stop.
    if (stimDurationInMs_ > 0 && !noStartStop) {
        // The start delay is added because both times are relative: with a delay of 100 ms and a
        // duration of 441 ms, the stop is due after 541 ms. Durations of 0 (no end) and -1 (single
        // burst) get no stop.
        const int delay = stimDurationInMs_ + StimDelayInMs;
        const auto bytes = getOnOffCommandBytes(wfNum, false, false, delay, Mode, false);
        auto stop = stimCommand(
            Mode == WaveformMode::DW_STIM ? STIM_DW_ON_OFF_ON_MS : STIM_ON_OFF_STRUCT_MS_WRITE,
            bytes);
        t->addCommand(stop);
        // The context is told the sequence number of the pending stop under wfNum, and the slot
        // keeps the same number for itself.
        context_.setPendedStopSequenceNum(wfNum, stop->getSequenceNum());
        BuiltStopSequenceNum = stop->getSequenceNum();
        log().info("generateStimTransaction():  delayed stop after {} ms, bytes = {}", delay,
                   hexDump(bytes));
    }
    log().info("generateStimTransaction():  {} commands", t->CommandCount());
    return t;
}

// Switches the slot without sending mode, channel or waveform values, so those must have been sent
// already. A stop is never held back by StimDelayInMs, since that is tested together with start.
// Mode OFF gives an empty transaction.
std::shared_ptr<Transaction> StimConfiguration::generateOnOffTransaction(std::uint8_t wfNum,
                                                                         bool start, bool repeat,
                                                                         int sampleCount) {
    auto t = std::make_shared<Transaction>();
    switch (Mode) {
        case WaveformMode::DW_STIM:
            if (start && StimDelayInMs > 0)
                t->addCommand(stimCommand(
                    STIM_DW_ON_OFF_ON_MS,
                    getOnOffCommandBytes(wfNum, start, repeat, StimDelayInMs, Mode, false)));
            else
                t->addCommand(stimCommand(STIM_DW_ON_OFF,
                                          getOnOffCommandBytes(wfNum, start, repeat, 0, Mode)));
            break;
        case WaveformMode::SIMPLE_STIM:
            // A positive sample count is an absolute time and takes precedence over StimDelayInMs;
            // it applies to starts and stops alike. The other modes do not use it.
            if (sampleCount > 0) {
                t->addCommand(stimCommand(
                    STIM_ON_OFF_STRUCT_MS_WRITE,
                    getOnOffCommandBytes(wfNum, start, repeat, sampleCount, Mode, true)));
            } else if (start && StimDelayInMs > 0) {
                log().debug("Sending a STIM_ON_OFF_STRUCT_MS_WRITE command");
                t->addCommand(stimCommand(
                    STIM_ON_OFF_STRUCT_MS_WRITE,
                    getOnOffCommandBytes(wfNum, start, repeat, StimDelayInMs, Mode, false)));
            } else {
                log().debug("Sending a STIM_ON_OFF_STRUCT_WRITE command");
                t->addCommand(stimCommand(STIM_ON_OFF_STRUCT_WRITE,
                                          getOnOffCommandBytes(wfNum, start, repeat, 0, Mode)));
            }
            break;
        case WaveformMode::STIM_NOW:
            if (start && StimDelayInMs > 0) {
                log().debug("Sending a STIM_NOW_ON_MS command");
                t->addCommand(stimCommand(
                    STIM_NOW_ON_MS,
                    getOnOffCommandBytes(wfNum, start, repeat, StimDelayInMs, Mode, false)));
            } else {
                log().debug("Sending a STIM_NOW command");
                t->addCommand(
                    stimCommand(STIM_NOW, getOnOffCommandBytes(wfNum, start, repeat, 0, Mode)));
            }
            break;
        case WaveformMode::OFF:
            return t;
    }
    // A limited duration adds its own stop to the start, due after delay plus duration. STIM_NOW
    // gets none, and neither does a stop.
    if (start && stimDurationInMs_ > 0 &&
        (Mode == WaveformMode::DW_STIM || Mode == WaveformMode::SIMPLE_STIM)) {
        const int delayedStop = stimDurationInMs_ + StimDelayInMs;
        log().debug("delayedStop = {}", delayedStop);
        t->addCommand(stimCommand(
            Mode == WaveformMode::DW_STIM ? STIM_DW_ON_OFF_ON_MS : STIM_ON_OFF_STRUCT_MS_WRITE,
            getOnOffCommandBytes(wfNum, false, false, delayedStop, Mode, false)));
    }
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateImageTransaction() {
    auto t = std::make_shared<Transaction>();
    t->addCommand(stimCommand(STIM_DW_LOAD_IMAGE, getDwImageCommandBytes()));
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateModeTransaction() {
    auto t = std::make_shared<Transaction>();
    t->addCommand(stimCommand(STIM_WRITE_MODE, getModeCommandBytes()));
    // Building the transaction already records the modes as written, so it should be built only
    // when it will be sent.
    context_.modesWritten(context_.slotModes());
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateCsRegisterChangeTransaction(
    const std::string& newStimChannelName) {
    auto t = std::make_shared<Transaction>();
    // These names yield an empty transaction and leave the slot's channel names unchanged; callers
    // can recognise the case by the command count.
    if (newStimChannelName.empty() || newStimChannelName == ALL_OFF_CHANNEL) {
        log().debug("Cannot create a Change CS Register transaction from stim channel = {}",
                    StimChannelName);
        return t;
    }
    // The order matters: the payload builder finds the old channel through
    // PreviousStimChannelName. Were it not set first, the pairs to clear would be worked out from
    // an older channel.
    PreviousStimChannelName = StimChannelName;
    StimChannelName = newStimChannelName;
    t->addCommand(stimCommand(STIM_CHANGE_CS, getCsRegisterChangeCommandBytes(newStimChannelName)));
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateChangeAmplOnTheFlyTransaction(
    std::uint32_t msTickCount) {
    auto t = std::make_shared<Transaction>();
    t->addCommand(stimCommand(amplitudeSubId(Mode == WaveformMode::DW_STIM, msTickCount),
                              amplitudeChangeBytes(msTickCount)));
    // The CS values are derived from the amplitude, so they are sent along with it. Without a real
    // channel there are no pairs to rewrite, and the amplitude command goes alone.
    if (!StimChannelName.empty() && StimChannelName != ALL_OFF_CHANNEL)
        t->addCommand(
            stimCommand(STIM_CHANGE_CS, getCsRegisterChangeCommandBytes(StimChannelName)));
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateChangePulseFreqOnTheFlyTransaction(
    std::uint32_t msTickCount) {
    const bool dw = Mode == WaveformMode::DW_STIM;
    std::uint16_t sub = dw ? STIM_CHANGE_DW_FREQ : STIM_CHANGE_FREQ;
    // The timed sub-ids go with the leading time word that pulseFrequencyChangeBytes() adds for a
    // non-zero tick count.
    if (msTickCount) sub = dw ? STIM_CHANGE_DW_FREQ_ON_MS : STIM_CHANGE_FREQ_ON_MS;
    auto t = std::make_shared<Transaction>();
    t->addCommand(stimCommand(sub, pulseFrequencyChangeBytes(msTickCount)));
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateChangePWOnTheFlyTransaction(
    std::uint32_t msTickCount) {
    auto t = std::make_shared<Transaction>();
    t->addCommand(stimCommand(msTickCount ? STIM_CHANGE_PW_ON_MS : STIM_CHANGE_PW,
                              getChangePWOnTheFlyCommandBytes(
                                  WaveformIndex, theStimWaveform_->PulseWidth(), msTickCount)));
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateChangePulseCountOnTheFlyTransaction() {
    const int count = theStimWaveform_->NumPulses().DeviceValue();
    log().info("generateChangePulseCountOnTheFlyTransaction():  pulse count = {}", count);
    auto t = std::make_shared<Transaction>();
    // The count is split into a high byte, here 0 or 1, and a low byte: 300 is sent as 1 and 44.
    // Two such bytes can express counts up to 511.
    t->addCommand(stimCommand(
        STIM_CHANGE_DW_PC,
        {WaveformIndex, static_cast<std::uint8_t>(count < 256 ? 0 : 1), low8(count), 0}));
    return t;
}

std::shared_ptr<Transaction> StimConfiguration::generateChangeGapOnTheFlyTransaction() {
    const std::uint16_t gap = theStimWaveform_->StimPeriodBetweenPulsesIn100Us();
    auto t = std::make_shared<Transaction>();
    // The gap goes high byte first, and the last byte is NumDelays - 1, the same value that the
    // image writes to its pulse count register for the gap.
    t->addCommand(stimCommand(
        STIM_CHANGE_DW_GAP,
        {WaveformIndex, static_cast<std::uint8_t>(gap >> 8), static_cast<std::uint8_t>(gap & 0xFF),
         static_cast<std::uint8_t>(NumDelays - 1)}));
    return t;
}

bool StimConfiguration::isWaveformDataValid(const std::string& simpleStimChannelName) const {
    if (!theStimWaveform_) return false;
    const StimWaveform& w = *theStimWaveform_;
    log().debug("isWaveformDataValid():  period = {}, amplitude = {}, pulse width = {}",
                w.PulseFrequency().DeviceValue(), w.Amplitude().DeviceValue(),
                w.PulseWidth().DeviceValue());
    // The parameters must be positive device values; one at 0 or below makes the slot invalid
    // before the channel is looked at.
    if (w.PulseFrequency().DeviceValue() <= 0 || w.Amplitude().DeviceValue() <= 0 ||
        w.PulseWidth().DeviceValue() <= 0)
        return false;
    const StimChannel* channel = context_.findChannel(simpleStimChannelName);
    // An unknown channel, one without pairs, or one with a half-filled row (a side still at -1) is
    // not valid. One incomplete row is enough to refuse the whole channel.
    if (!channel || channel->numPairs() == 0) return false;
    for (const auto& [key, p] : channel->pairs())
        if (p.anodeIndex == -1 || p.cathodeIndex == -1) return false;
    return true;
}

// For a device known to hold nothing from this slot. With the previous waveform gone, the change
// tests report a change, and with the pair lists empty there is nothing to clear. The flag makes
// the next setStimWaveform() drop the waveform it leaves as well.
void StimConfiguration::forgetDeviceState() {
    thePreviousStimWaveform_.reset();
    deviceStateKnown_ = false;
    heldPairs_.clear();
    maybeHeldPairs_.clear();
    awaitingDeviceBusy_ = false;
}

void StimConfiguration::deviceStateUncertain() {
    thePreviousStimWaveform_.reset();
    deviceStateKnown_ = false;
    // Held at an unknown CS value: cleared when the new channel lacks them,
    // written again when it has them.
    for (const auto& p : heldPairs_)
        if (!holdsPair(maybeHeldPairs_, p)) maybeHeldPairs_.push_back(p);
    // The list is rebuilt from every pair that may be programmed, each once and with CS value 0.
    // With (2, 3) held and (0, 1) possibly held, both end up as held at 0, so a channel with just
    // (2, 3) leads to a clear of (0, 1).
    heldPairs_.clear();
    for (const auto& p : maybeHeldPairs_) heldPairs_.emplace_back(p.cathodeIndex, p.anodeIndex, 0);
}

void StimConfiguration::devicePictureConfirmed() {
    // The last command is known to have taken effect, so pairs from earlier states are no longer
    // in question and drop out.
    maybeHeldPairs_ = heldPairs_;
}

bool StimConfiguration::mayDriveAny(const StimChannel& channel) const {
    // Compares single electrodes, not pairs, and ignores polarity: with (2, 3) held, a channel
    // with (3, 5) matches because of electrode 3. The pairs that may be held count too, so the
    // answer leans towards yes while a command is unconfirmed.
    const auto uses = [](const std::vector<ContactPair>& pairs, int electrode) {
        return std::any_of(pairs.begin(), pairs.end(), [&](const ContactPair& p) {
            return p.cathodeIndex == electrode || p.anodeIndex == electrode;
        });
    };
    for (const auto& [key, p] : channel.pairs()) {
        for (const int e : {static_cast<int>(p.cathodeIndex), static_cast<int>(p.anodeIndex)})
            if (e >= 0 && (uses(heldPairs_, e) || uses(maybeHeldPairs_, e))) return true;
    }
    return false;
}

void StimConfiguration::takeDevicePictureFrom(const StimConfiguration& old) {
    // Copies the knowledge about the device, not the settings. The previous waveform is left out,
    // so the new slot's change tests still report a change and its first transaction sends the
    // values again.
    heldPairs_ = old.heldPairs_;
    maybeHeldPairs_ = old.maybeHeldPairs_;
    deviceStateKnown_ = old.deviceStateKnown_;
}

std::optional<float> StimConfiguration::boundChannelMinSurfaceArea() const {
    const StimChannel* channel = context_.findChannel(StimChannelName);
    // No value means that the channel is not registered, which the caller can thus tell apart from
    // a channel with a small area.
    if (!channel) return std::nullopt;
    return channel->MinSurfaceArea();
}

void StimConfiguration::waveformTimingChanged() {
    // After a change of timing the burst count is what stays meaningful, so the duration is worked
    // out anew from it. Going through setStimDurationInMs() then brings the count and Repeat into
    // line with that duration.
    setStimDurationInMs(getStimDurationFromNumBursts());
}

}  // namespace KestLib::Types

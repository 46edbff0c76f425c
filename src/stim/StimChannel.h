#pragma once
// StimChannel: a named set of electrode contact pairs (cathode, anode) through
// which a waveform drives current, with the smallest contact surface area of
// the channel (for the charge-density limit) and the CS register byte blocks
// the command generators put into device commands. Built from an experiment
// configuration record (config/StimChannel.h) or from a channel definition
// file (".stimcf", docs/stimulation.md).
//
// Electrode indexes are 0 to 255 (contact number minus 1); -1 means no
// electrode. A pair is switched on by writing its CS value to the anode's
// register and the negated value to the cathode's.
//
// Not thread-safe; the stimulation model guards its channels.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stim/StimTypes.h"

namespace KestLib::Types {

class ContactPair {
  public:
    static constexpr std::uint8_t FULL_VALUE = 64;

    ContactPair(std::int16_t aCathodeIndex, std::int16_t anAnodeIndex, std::uint8_t aCsRegValue)
        : cathodeIndex(aCathodeIndex), anodeIndex(anAnodeIndex), csRegValue(aCsRegValue) {}

    std::uint8_t getCsRegisterValueAnode() const { return csRegValue; }
    // The two's complement in 8 bits (64 gives 0xC0).
    std::uint8_t getCsRegisterValueCathode() const {
        return static_cast<std::uint8_t>(256 - csRegValue);
    }
    // Same electrodes; the CS value is not compared.
    bool isEquals(const ContactPair& comparison) const {
        return cathodeIndex == comparison.cathodeIndex && anodeIndex == comparison.anodeIndex;
    }

    std::int16_t cathodeIndex;
    std::int16_t anodeIndex;
    std::uint8_t csRegValue;
};

class StimChannel {
  public:
    static constexpr float UNKNONWN_MINIMUM_SURFACE_AREA_VALUE = -1.0f;
    using Entry = std::pair<int, ContactPair>;  // key, pair

    explicit StimChannel(std::string aChannelName,
                         const std::vector<ContactPair>& initialContacts = {});

    const std::string& ChannelName() const { return channelName_; }
    float MinSurfaceArea() const { return minSurfaceArea_; }
    void setMinSurfaceArea(float area) { minSurfaceArea_ = area; }

    // New pairs go under a key one above the highest in use (0 for the first),
    // so a key is never given twice, also after removePair.
    void addPair(std::uint8_t cathodeIndex, std::uint8_t anodeIndex, std::uint8_t csRegValue);
    void addPair(const ContactPair& aContactPair);
    // One pair line of a channel definition file ("A-E3:A-E4": cathode first,
    // slice letter, "-E", electrode number from 1). Throws KestError for a line
    // that does not parse; nothing is added then.
    void addPair(const std::string& lineFromFile);
    static ContactPair parsePairLine(const std::string& lineFromFile);
    // A channel definition file's text: the header line, then one pair per line
    // up to the first line that holds "EOF"; lines holding "N/A" are skipped.
    // Throws KestError for a pair line that does not parse or a text without an
    // "EOF" line.
    static StimChannel fromChannelFile(std::string aChannelName, std::string_view text);

    void changeAllPairValues(std::uint8_t aNewCsRegValue);
    // Removes every pair with that cathode and anode; the others keep their keys.
    void removePair(std::int16_t aCathodeIndex, std::int16_t anAnodeIndex);
    void removePair(const ContactPair& oldPair) {
        removePair(oldPair.cathodeIndex, oldPair.anodeIndex);
    }
    void clear() { pairs_.clear(); }
    int numPairs() const { return static_cast<int>(pairs_.size()); }
    // The pair under that key; a pair (-1, -1, 0) is stored there when none is.
    ContactPair& getContactPair(int index);
    // In insertion order.
    const std::vector<Entry>& pairs() const { return pairs_; }

    // 4 bytes per pair: cathode, 0, anode, 0.
    std::vector<std::uint8_t> getContactPairClearInfo() const;
    // 4 bytes per pair: cathode, cathode CS value, anode, anode CS value.
    std::vector<std::uint8_t> getContactPairInfo() const;

    // Deltas between the channel a slot used before (old, may be null) and the
    // one it is to use now (new).
    static int numberOfSamePairs(const StimChannel& newChannel, const StimChannel* oldChannel);
    // Pairs of old that new lacks: cathode, 0, anode, 0.
    static std::vector<std::uint8_t> getContactPairClearInfo(const StimChannel& newChannel,
                                                             const StimChannel* oldChannel);
    // Pairs of new that old lacks (all when old is null), with their CS values.
    static std::vector<std::uint8_t> getContactPairInfo(const StimChannel& newChannel,
                                                        const StimChannel* oldChannel);

    // One byte per electrode 0 to 255: the pairs' CS values (or, with an
    // amplitude, its CS index and negation); pairs with a missing electrode
    // are skipped; a later pair overwrites an earlier one.
    std::array<std::uint8_t, 256> getAllCsRegisterData(
        const AmplitudeType* theAmplitude = nullptr) const;

    bool containsPair(const ContactPair& p) const;

  private:
    int nextKey() const;

    std::vector<Entry> pairs_;
    std::string channelName_;
    float minSurfaceArea_ = UNKNONWN_MINIMUM_SURFACE_AREA_VALUE;
};

}  // namespace KestLib::Types

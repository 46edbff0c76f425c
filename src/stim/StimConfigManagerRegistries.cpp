// StimConfigManager: the registries of channels (also from channel definition
// files and the experiment configuration), waveforms, assignments and the
// channels' safety limits, and the copies of a slot's state callers read.

#include "stim/StimConfigManager.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/RegularFile.h"
#include "base/Text.h"
#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"
#include "stim/StimConfigManagerParts.h"
#include "stim/TypeUtil.h"

namespace KestLib::Types {
using namespace stimdetail;

namespace {
// The channel name a channel definition file gives: its file name up to the
// first '.' (folders may be separated by '/' or '\').
std::string channelNameOfFile(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    return file.substr(0, file.find('.'));
}
}  // namespace

// ---- Registries ----

std::vector<std::string> StimConfigManager::getStimChannels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, channel] : stimChannels_.items()) names.push_back(name);
    return names;
}

std::optional<StimChannel> StimConfigManager::getStimChannel(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const StimChannel* c = findChannel(name);
    if (!c) return std::nullopt;
    return *c;
}

int StimConfigManager::addStimChannel(const std::string& aStimFileName) {
    std::lock_guard lock(mutex_);
    return addStimChannelLocked(aStimFileName);
}

int StimConfigManager::addStimChannelLocked(const std::string& aStimFileName) {
    if (aStimFileName.empty()) return STIM_CONFIG_FILE_NOT_FOUND;
    // Read only as a regular file of bounded size: a FIFO or a device in its
    // place is refused at once instead of blocking or never ending.
    // A name that is no file (or a folder) is looked for in the data folder.
    const auto readIfFile = [](const std::string& path) -> std::optional<std::string> {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) return std::nullopt;
        return readRegularFile(path, MAXIMUM_CHANNEL_FILE_SIZE);
    };
    std::string file = aStimFileName;
    std::optional<std::string> text;
    try {
        text = readIfFile(file);
        if (!text) {
            file = dataFilePrefix() + aStimFileName;
            text = readIfFile(file);
        }
        if (!text) return STIM_CONFIG_FILE_NOT_FOUND;
        const std::string name = channelNameOfFile(file);
        log().info("Adding channelName = {}", name);
        if (name.empty()) throw KestError("the file name gives no channel name");
        auto channel = std::make_shared<StimChannel>(StimChannel::fromChannelFile(name, *text));
        if (stimChannels_.contains(name))
            throw KestError("channel " + name + " is registered already");
        stimChannels_.put(name, std::move(channel));
        return static_cast<int>(stimChannels_.size()) - 1;
    } catch (const std::exception& e) {
        log().error(
            "Cannot open file = {}\nException, exception = {}\n\nAborting Stim Config Data Load",
            file, e.what());
        log().error("IOException, exception = {}", describeFailure(std::current_exception()));
        return -1;
    }
}

void StimConfigManager::addStimChannelsFromDisk(const std::string& directoryName) {
    std::lock_guard lock(mutex_);
    addStimChannelsFromDiskLocked(directoryName);
}

void StimConfigManager::addStimChannelsFromDiskLocked(const std::string& directoryName) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> files;
    for (fs::directory_iterator it(directoryName, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".stimcf") files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) addStimChannelLocked(f);
}

int StimConfigManager::applyConfigFileData(const KestConfigFile& theKestConfigFile) {
    std::lock_guard lock(mutex_);
    const ContactMap& contacts = theKestConfigFile.getContactList();
    for (const auto& record : theKestConfigFile.getStimChannelList()) {
        auto channel = std::make_shared<StimChannel>(record.stimChannelName);
        float minArea = 1000.0f;
        if (record.cathodes.size() != record.anodes.size())
            throw KestError("stim channel " + record.stimChannelName +
                            ": anode and cathode counts differ");
        for (std::size_t i = 0; i < record.anodes.size(); ++i) {
            const Contact* anode = contacts.find(record.anodes[i]);
            const Contact* cathode = contacts.find(record.cathodes[i]);
            log().debug("contact lookup: anode {} {}, cathode {} {}", record.anodes[i],
                        anode ? "found" : "missing", record.cathodes[i],
                        cathode ? "found" : "missing");
            if (!anode || !cathode)
                throw KestError("stim channel " + record.stimChannelName + ": contact " +
                                std::to_string(anode ? record.cathodes[i] : record.anodes[i]) +
                                " is not among the contacts");
            channel->addPair(low8(record.cathodes[i] - 1), low8(record.anodes[i] - 1),
                             ContactPair::FULL_VALUE);
            minArea = std::min({minArea, anode->surfaceArea, cathode->surfaceArea});
        }
        channel->setMinSurfaceArea(minArea);
        if (stimChannels_.contains(record.stimChannelName))
            return CFILE_STIM_CHANNEL_DUPLICATED_ERROR;
        log().debug("stimChannels.Add() aStimChannel.stimChannelName = {}", record.stimChannelName);
        stimChannels_.put(record.stimChannelName, std::move(channel));
    }
    return 0;
}

void StimConfigManager::clearAllStimData() {
    std::lock_guard lock(mutex_);
    clearRegistriesLocked();
}

std::vector<int> StimConfigManager::clearAllStimDataUnlessStimulating() {
    std::lock_guard lock(mutex_);
    std::vector<int> busy;
    for (int i = 0; i < NUM_WAVEFORMS; ++i)
        if (slotAt(i).IsBusy()) busy.push_back(i);
    if (busy.empty()) clearRegistriesLocked();
    return busy;
}

// The channel limits go with the channels they were set for: a reloaded file may
// name other electrodes under the same channel name.
void StimConfigManager::clearRegistriesLocked() {
    stimChannels_.clear();
    stimWaveforms_.clear();
    stimWaveformAssignments_.clear();
    channelSafetyLimits_.clear();
}

int StimConfigManager::addStimWaveform(const std::string& aWaveformName,
                                       const StimWaveform& aStimWaveform) {
    std::lock_guard lock(mutex_);
    if (stimWaveforms_.contains(aWaveformName))
        throw KestError("waveform " + aWaveformName + " is registered already");
    stimWaveforms_.put(aWaveformName, std::make_shared<StimWaveform>(aStimWaveform));
    return 0;
}

std::optional<StimWaveform> StimConfigManager::getStimWaveform(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto* w = stimWaveforms_.find(name);
    if (!w) return std::nullopt;
    return **w;
}

std::optional<std::string> StimConfigManager::getAssignment(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const auto* a = stimWaveformAssignments_.find(channel);
    if (!a) return std::nullopt;
    return *a;
}

std::optional<int> StimConfigManager::getChannelSafetyLimit(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const int* limit = channelSafetyLimits_.find(channel);
    if (!limit) return std::nullopt;
    return *limit;
}

SlotView StimConfigManager::getSlot(int i) const {
    std::lock_guard lock(mutex_);
    SlotView v;
    if (i < 0 || i >= NUM_WAVEFORMS) return v;
    const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
    const SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
    v.busy = s.IsBusy();
    v.stopRequested = tr.stopRequested;
    v.stateUnknown = tr.stateUnknown;
    v.unanswered = tr.outstanding;
    v.pendedOutstanding = static_cast<int>(tr.pended.size());
    v.available = !s.IsBusy() && tr.outstanding == 0 && !tr.stopRequested && tr.pended.empty();
    v.simpleStimSelected = s.SimpleStimSelected;
    v.mode = s.Mode;
    v.channel = s.StimChannelName;
    v.previousChannel = s.PreviousStimChannelName;
    v.waveform = s.WaveformName();
    v.pendedStopSequenceNum = s.PendedStopSequenceNum;
    v.durationInMs = s.StimDurationInMs();
    v.delayInMs = s.StimDelayInMs;
    v.numBursts = s.NumBursts();
    return v;
}

}  // namespace KestLib::Types

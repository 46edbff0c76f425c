// ServerApplication: the operations of the stimulation and sensing subsystems
// that the application object carries, and the seams of subsystems not yet
// part of this build.

#include <algorithm>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/ServerApplication.h"
#include "core/StimulationService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}
}  // namespace

void ServerApplication::notYetBuilt(const char* step) const {
    log().info("{}: not part of this build yet, nothing done", step);
}

int ServerApplication::applyStimDataFromConfigFile() {
    const auto file = getKestConfigFile();
    return stimulation_->applyStimDataFromConfigFile(file.get(), getKestConfigFileErrorCode());
}

int ServerApplication::performEmergencyStop(int aTimeOut, bool synchronizedSend) {
    return stimulation_->performEmergencyStop(aTimeOut, synchronizedSend);
}
int ServerApplication::getValidAmplitudeValues(int arraySize, int* pValidValues) {
    return stimulation_->getValidAmplitudeValues(arraySize, pValidValues);
}
int ServerApplication::getValidPulseWidthValues(int arraySize, int* pValidValues) {
    return stimulation_->getValidPulseWidthValues(arraySize, pValidValues);
}
int ServerApplication::getValidPulseFrequencyValues(int arraySize, int* pValidValues) {
    return stimulation_->getValidPulseFrequencyValues(arraySize, pValidValues);
}
int ServerApplication::getValidNumPulseValues(int arraySize, int* pValidValues) {
    return stimulation_->getValidNumPulseValues(arraySize, pValidValues);
}
int ServerApplication::configureStimChannel(const std::string& theStimFileName) {
    return stimulation_->configureStimChannel(theStimFileName);
}

int ServerApplication::applySenseDataFromConfigFile(bool synchronizedSend) {
    return sensing_->applySenseDataFromConfigFile(synchronizedSend);
}

int ServerApplication::configureDefaultSensing(bool reversePolarity) {
    return sensing_->configureDefaultSensing(reversePolarity);
}

void ServerApplication::setupIpcProducer() {
    sensing_->setupIpcProducer();
}
void ServerApplication::closeIpcProducer() {
    sensing_->closeIpcProducer();
}
void ServerApplication::stopLoggingData() {
    sensing_->stopLoggingData();
}

bool ServerApplication::queueTransaction(KestLib::Transaction& transaction,
                                         const std::string& label) {
    return transaction.send(label);
}

std::vector<std::uint8_t> ServerApplication::sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                                        std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes =
        commandMgr_->encodeCommandHeader(mainId, subId, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), bytes.begin() + 16);
    commandMgr_->sendCommand(bytes);
    return bytes;
}

bool ServerApplication::isLinkUp() const {
    return commandMgr_->currentLink() != nullptr;
}

std::string ServerApplication::sharedMemoryGroup() const {
    if (!iniFile_->DoesParameterExist("KestLibSettings", "SharedMemoryGroup")) return "";
    return std::string(
        KestLib::trimBlanks(iniFile_->get("KestLibSettings", "SharedMemoryGroup")));
}

void ServerApplication::setWaveformEnabled(int index, bool enabled) {
    if (index >= 0 && index < NUM_WAVEFORMS) enableWaveforms_[index] = enabled;
}
bool ServerApplication::isWaveformEnabled(int index) {
    return index >= 0 && index < NUM_WAVEFORMS && enableWaveforms_[index];
}
bool ServerApplication::isSomeWaveformEnabled() {
    for (bool e : enableWaveforms_)
        if (e) return true;
    return false;
}
void ServerApplication::configureAllWaveforms() {
    notYetBuilt("configureAllWaveforms");
}
void ServerApplication::simpleStimOnOff(std::uint32_t, const std::vector<std::uint8_t>&) {
    notYetBuilt("simpleStimOnOff");
}
void ServerApplication::reconfigureWaveform(int) {
    notYetBuilt("reconfigureWaveform");
}
void ServerApplication::simpleStimNow(const std::vector<std::uint8_t>&) {
    notYetBuilt("simpleStimNow");
}
void ServerApplication::simpleStimNowAtSampleCount(std::uint32_t,
                                                   const std::vector<std::uint8_t>&) {
    notYetBuilt("simpleStimNowAtSampleCount");
}
void ServerApplication::simpleStimAtSampleCount(std::uint32_t, bool) {
    notYetBuilt("simpleStimAtSampleCount");
}
void ServerApplication::configureSense(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                                       std::uint8_t sampleDataRateIndex) {
    sensing_->configureSense(numChannels, samplesPerPacket, sampleDataRateIndex);
}

}  // namespace ServerModel

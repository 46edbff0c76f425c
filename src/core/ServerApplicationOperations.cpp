// ServerApplication: the operations of the stimulation, simple-stimulation,
// sensing and engineering subsystems that the application object carries.

#include <algorithm>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/EngineeringService.h"
#include "core/ServerApplication.h"
#include "core/SimpleStimulationService.h"
#include "core/StimulationService.h"
#include "kestlib_codes.h"
#include "protocol/CommandManager.h"

namespace ServerModel {
// The local keeps hold of the file until the call returns, because the stimulation service
// receives just the pointer from get(). The error code goes along with it, so the service can tell
// why there may be no usable file.
int ServerApplication::applyStimDataFromConfigFile() {
    const auto file = getKestConfigFile();
    return stimulation_->applyStimDataFromConfigFile(file.get(), getKestConfigFileErrorCode());
}

// Neither argument is checked or changed here, and the result code is the stimulation service's
// own.
int ServerApplication::performEmergencyStop(int aTimeOut, bool synchronizedSend) {
    return stimulation_->performEmergencyStop(aTimeOut, synchronizedSend);
}
// Neither the size nor the pointer is checked here: arraySize has to be the number of ints that
// pValidValues really has room for. The same holds for the three queries below.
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

// The transaction sends itself, so no command manager is involved at this point. The bool is
// whatever send() reports for it.
bool ServerApplication::queueTransaction(KestLib::Transaction& transaction,
                                         const std::string& label) {
    return transaction.send(label);
}

std::vector<std::uint8_t> ServerApplication::sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                                        std::span<const std::uint8_t> payload) {
    // The header carries the payload length in 16 bits, so a payload may have at most 65535 bytes.
    std::vector<std::uint8_t> bytes =
        commandMgr_->encodeCommandHeader(mainId, subId, static_cast<std::uint16_t>(payload.size()));
    // The payload starts right after the 16 header bytes. std::copy does not enlarge the vector,
    // so encodeCommandHeader() must have returned at least 16 + payload.size() bytes; a payload of
    // 4 bytes fills indexes 16 to 19 and needs a buffer of 20.
    std::copy(payload.begin(), payload.end(), bytes.begin() + 16);
    commandMgr_->sendCommand(bytes);
    // The caller gets the very bytes that were handed to sendCommand(), header included.
    return bytes;
}

// The answer holds for this moment: a link can go down right after the check, so a caller still
// has to handle a send that fails.
bool ServerApplication::isLinkUp() const {
    return commandMgr_->currentLink() != nullptr;
}

std::string ServerApplication::sharedMemoryGroup() const {
    // The existence check comes first, so a settings file without the entry gives an empty text.
    // An entry made up of blanks gives the same result after the trimming.
    if (!iniFile_->DoesParameterExist("KestLibSettings", "SharedMemoryGroup")) return "";
    return std::string(KestLib::trimBlanks(iniFile_->get("KestLibSettings", "SharedMemoryGroup")));
}

// ---- Simple stimulation ----

SimpleStimulationParameters& ServerApplication::getSimpleStimulationParameters(int index) {
    return simpleStim_->getSimpleStimulationParameters(index);
}
SimpleStimulationOperation& ServerApplication::getSimpleStimulationOperation() {
    return simpleStim_->getSimpleStimulationOperation();
}
void ServerApplication::setWaveformEnabled(int index, bool enabled) {
    simpleStim_->setWaveformEnabled(index, enabled);
}
bool ServerApplication::isWaveformEnabled(int index) {
    return simpleStim_->isWaveformEnabled(index);
}
void ServerApplication::setWaveformActiveMask(int index, bool enabled) {
    simpleStim_->setWaveformActiveMask(index, enabled);
}
bool ServerApplication::isWaveformActiveMask(int index, int delay) {
    return simpleStim_->isWaveformActiveMask(index, delay);
}
bool ServerApplication::isSomeWaveformEnabled() {
    return simpleStim_->isSomeWaveformEnabled();
}
void ServerApplication::configureAllWaveforms() {
    simpleStim_->configureAllWaveforms();
}
bool ServerApplication::configureOneWaveform(int waveformIndex, bool ignoreValidityCheck) {
    return simpleStim_->configureOneWaveform(waveformIndex, ignoreValidityCheck);
}
void ServerApplication::reconfigureWaveform(int waveformIndex) {
    simpleStim_->reconfigureWaveform(waveformIndex);
}
// The four entry points from here on end in the same service call and differ in the two arguments
// they supply: the sample count and the bits.
void ServerApplication::simpleStimOnOff(std::uint32_t aSampleCount,
                                        const std::vector<std::uint8_t>& stimNowBits) {
    simpleStim_->simpleStimOnOff(aSampleCount, stimNowBits);
}
void ServerApplication::simpleStimNow(const std::vector<std::uint8_t>& theStimNowBits) {
    // A sample count of 0 is what sets this call apart from simpleStimNowAtSampleCount(), which
    // passes the caller's count.
    simpleStim_->simpleStimOnOff(0, theStimNowBits);
}
void ServerApplication::simpleStimNowAtSampleCount(
    std::uint32_t sampleCount, const std::vector<std::uint8_t>& theStimNowBits) {
    simpleStim_->simpleStimOnOff(sampleCount, theStimNowBits);
}
void ServerApplication::simpleStimAtSampleCount(std::uint32_t sampleCount, bool /*newFW*/) {
    // An empty bit list goes with the count, so the service has to accept a list without elements.
    // The flag has no influence on the call.
    simpleStim_->simpleStimOnOff(sampleCount, {});
}
void ServerApplication::clearStimPairSettings(int waveformIndex) {
    simpleStim_->clearStimPairSettings(waveformIndex);
}
void ServerApplication::dumpCSRegisterValues(const std::string& msg, int waveformIndex,
                                             int startIndex, int endIndex) {
    simpleStim_->dumpCSRegisterValues(msg, waveformIndex, startIndex, endIndex);
}

RawRegisterProgrammerOperations& ServerApplication::getRrpOperations() {
    return engineering_->rrpOperations();
}

// The narrow unsigned parameters convert a larger argument silently at the call: 256 passed as
// samplesPerPacket arrives as 0. A range check on wider values therefore belongs before this call.
void ServerApplication::configureSense(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                                       std::uint8_t sampleDataRateIndex) {
    sensing_->configureSense(numChannels, samplesPerPacket, sampleDataRateIndex);
}

}  // namespace ServerModel

// ServerApplication: the operations of the stimulation and sensing subsystems
// that the application object carries, and the seams of subsystems not yet
// part of this build.

#include "base/KestLogger.h"
#include "core/ServerApplication.h"
#include "kestlib.h"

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
    if (const int code = getKestConfigFileErrorCode(); code != 0) return code;
    notYetBuilt("applyStimDataFromConfigFile");
    return METHOD_SUCCESS;
}

int ServerApplication::applySenseDataFromConfigFile(bool) {
    if (const int code = getKestConfigFileErrorCode(); code != 0) return code;
    notYetBuilt("applySenseDataFromConfigFile");
    return METHOD_SUCCESS;
}

int ServerApplication::configureDefaultSensing(bool) {
    notYetBuilt("configureDefaultSensing");
    return METHOD_SUCCESS;
}

void ServerApplication::setupIpcProducer() {
    notYetBuilt("setupIpcProducer");
}
void ServerApplication::closeIpcProducer() {
    notYetBuilt("closeIpcProducer");
}
void ServerApplication::stopLoggingData() {
    notYetBuilt("stopLoggingData");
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
void ServerApplication::configureSense(std::uint16_t, std::uint8_t, std::uint8_t) {
    notYetBuilt("configureSense");
}

}  // namespace ServerModel

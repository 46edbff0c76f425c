#include "core/EngineeringService.h"

#include <algorithm>
#include <vector>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/ConfigurationService.h"
#include "core/SensingService.h"
#include "core/SessionService.h"
#include "core/StimulationService.h"
#include "engineering/PosixSerialPorts.h"
#include "kestlib_codes.h"
#include "protocol/CommandManager.h"

namespace ServerModel {
namespace {
KestLib::Logger& exportLog() {
    return KestLib::KestLogger::getExportLogger();
}

// Copies `response` to the caller's buffer when it fits; when it does not,
// nothing is copied and the caller's size stays as it was.
int deliverResponse(const std::vector<std::uint8_t>& response, std::span<std::uint8_t> buffer,
                    int& size, int code, const char* function, const char* what,
                    const char* sizeName, const char* tooShortCodeName, int tooShortCode,
                    bool logConversion) {
    // Without a response the exchange's own code is returned and size is left alone. It then still
    // holds the caller's capacity, not a length of 0.
    if (response.empty()) return code;
    exportLog().info("Checking/copying {}, size = {}", what, response.size());
    // The negative test must come first: cast to size_t, -1 would become a huge capacity and let
    // any response through. The limit is size, not buffer.size(), so the span has to cover at
    // least size bytes. With size 4, a 6-byte response is refused; with size 6 it just fits.
    if (size < 0 || response.size() > static_cast<std::size_t>(size)) {
        exportLog().info("{} provided response buffer not large enough, *{} = {}", function,
                         sizeName, size);
        exportLog().info("{} returning error {}", function, tooShortCodeName);
        // Replaces the exchange's code, even if that was itself a failure.
        return tooShortCode;
    }
    if (logConversion) exportLog().info("Converting {}, size = {}", what, response.size());
    std::copy(response.begin(), response.end(), buffer.begin());
    // The cast can't overflow, because the length was just shown to be no larger than size, which
    // is an int.
    size = static_cast<int>(response.size());
    return code;
}

// Makes an owned copy of the caller's bytes and logs them as a hex dump. Both a missing span and
// an empty one give an empty vector, so a caller that must tell them apart has to look at the
// optional itself.
std::vector<std::uint8_t> converted(std::optional<std::span<const std::uint8_t>> bytes) {
    if (!bytes) return {};
    exportLog().info("Converting _theCommandPayload, size = {}", bytes->size());
    exportLog().info("Converted _theCommandPayload, bytes = {}", KestLib::hexDump(*bytes));
    return {bytes->begin(), bytes->end()};
}
}  // namespace

EngineeringService::EngineeringService(SessionService& session, SensingService& sensing,
                                       StimulationService& stimulation,
                                       ConfigurationService& configuration, ViewInterface& view,
                                       std::unique_ptr<SerialPortService> serialPorts)
    : session_(session),
      sensing_(sensing),
      stimulation_(stimulation),
      configuration_(configuration),
      view_(view),
      commands_(session.commandManager()),
      serialPorts_(serialPorts ? std::move(serialPorts) : std::make_unique<PosixSerialPorts>()) {
    registers_ = std::make_unique<RawRegisterProgrammerOperations>(*this, commands_);
    testInterface_ =
        std::make_unique<KestLib::TestInterfaceImpl>(*this, *registers_, *serialPorts_);
}

// Members are destroyed in reverse order of declaration: testInterface_ goes first, then
// registers_ and serialPorts_, the objects it was given references to. Reordering the fields in
// the class would change that.
EngineeringService::~EngineeringService() = default;

// ---- EngineeringHost ----

int EngineeringService::sendSynchedTransaction(KestLib::Transaction& t, const std::string& label,
                                               int timeoutMs) {
    return session_.sendSynchedTransaction(t, label, timeoutMs);
}

int EngineeringService::transactionProcessingIncrementMs() const {
    return commands_.getTransactionManagerThread().getTransProcessingIncrement();
}

ViewInterface& EngineeringService::view() {
    return view_;
}

void EngineeringService::setupIpcProducer() {
    sensing_.setupIpcProducer();
}

int EngineeringService::startSessionAndWait(bool useUsb, int theTimeOut) {
    return session_.startSession(useUsb, theTimeOut);
}

// ---- Session ----

int EngineeringService::startSession(bool useUsb, int theTimeOut) {
    exportLog().info("t_startSession called!!, useUsb = {}, theTimeOut = {}",
                     KestLib::boolText(useUsb), theTimeOut);
    return testInterface_->startSession(useUsb, theTimeOut);
}

// ---- Sensing ----

int EngineeringService::configureDefaultSensing(bool reversePolarity, int theTimeOut) {
    if (const int refused = configuration_.takeTestRoute()) return refused;
    return sensing_.configureDefaultSensing(reversePolarity, theTimeOut);
}

// ---- Stimulation ----

int EngineeringService::configureStimChannel(const std::optional<std::string>& stimFileName) {
    exportLog().info(
        "TestAPI.t_configureStimChannel() called, stimFileName = {}, Export.configFileLoaded = {}",
        stimFileName.value_or(""), KestLib::boolText(configuration_.isConfigFileLoaded()));
    if (const int refused = configuration_.takeTestRoute()) return refused;
    return stimulation_.configureStimChannel(stimFileName.value_or(""));
}

int EngineeringService::getWaveformData(const std::string& waveformName, int dataMemberIndex) {
    exportLog().info(
        "Method t_getWaveformData() is attempting to retrieve data from StimWaveform object, name "
        "= {}, dataMemberIndex = {}",
        waveformName, dataMemberIndex);
    return stimulation_.getWaveformData(waveformName, dataMemberIndex);
}

// ---- Registers ----

int EngineeringService::readSenseRegister(std::uint8_t aSlice, std::uint8_t anIC,
                                          std::uint16_t aSenseRegister, std::uint8_t& registerValue,
                                          int theTimeOut) {
    exportLog().info(
        "t_readSenseRegister called!!, aSlice = {}, anIC = {}, aSenseRegister = {}, theTimeOut = "
        "{}",
        aSlice, anIC, aSenseRegister, theTimeOut);
    const auto read =
        testInterface_->synchedSenseReadOperation(aSlice, anIC, aSenseRegister, theTimeOut);
    // Written whatever the code is, so a failed read also overwrites the caller's variable. As 255
    // can be a real register value too, only the returned code tells whether the read worked.
    registerValue = read.value;
    return read.code;
}

int EngineeringService::writeSenseRegister(std::uint8_t aSlice, std::uint8_t anIC,
                                           std::uint16_t aSenseRegister, std::uint8_t aSenseData,
                                           int theTimeOut) {
    // The line names the slice, IC and register but not aSenseData, so the log shows where a write
    // went, not what was written.
    exportLog().info(
        "t_writeSenseRegister called!!, aSlice = {}, anIC = {}, aSenseRegister = {}, theTimeOut "
        "= {}",
        aSlice, anIC, aSenseRegister, theTimeOut);
    return testInterface_->synchedSenseWriteOperation(aSlice, anIC, aSenseRegister, aSenseData,
                                                      theTimeOut);
}

int EngineeringService::readStimRegister(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                         std::uint8_t& registerValue, int theTimeOut) {
    exportLog().info(
        "t_readStimRegister called!!, aSlice = {}, aStimRegister = {}, theTimeOut = {}", aSlice,
        aStimRegister, theTimeOut);
    // A stimulation register is addressed by slice and register alone; there is no IC number as on
    // the sense side.
    const auto read = testInterface_->synchedStimReadOperation(aSlice, aStimRegister, theTimeOut);
    registerValue = read.value;
    return read.code;
}

int EngineeringService::writeStimRegister(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                          std::uint8_t aStimData, int theTimeOut) {
    exportLog().info(
        "t_writeStimRegister called!!, aSlice = {}, aStimRegister = {}, theTimeOut = {}", aSlice,
        aStimRegister, theTimeOut);
    return testInterface_->synchedStimWriteOperation(aSlice, aStimRegister, aStimData, theTimeOut);
}

// ---- Trim tables ----

int EngineeringService::writeTrimsFromFile(const std::string& aTrimFileName, int theTimeOut) {
    exportLog().info("t_writeTrimsFromFile called!!, aTrimFileName = {}, theTimeOut = {}",
                     aTrimFileName, theTimeOut);
    // Only an empty name is caught here, before the engineering interface is involved. A name that
    // can't be opened is passed on, and its result comes from the call below.
    if (aTrimFileName.empty()) {
        exportLog().error(
            "t_writeTrimsFromFile error, aTrimFileName is BLANK, cannot read from file!!");
        exportLog().info("t_writeTrimsFromFile returning error TRIM_FILE_NAME_NOT_USABLE");
        return TRIM_FILE_NAME_NOT_USABLE;
    }
    return testInterface_->writeTrimsFromFile(aTrimFileName, theTimeOut);
}

int EngineeringService::readTrimsToFile(const std::string& aTrimFileName, int readTrimOption,
                                        int theTimeOut) {
    exportLog().info(
        "t_readTrimsToFile called!!, aTrimFileName = {}, readTrimOption = {}, theTimeOut = {}",
        aTrimFileName, readTrimOption, theTimeOut);
    // Tested first, so no trims are read when there is no file name to save them under.
    if (aTrimFileName.empty()) {
        exportLog().error("t_readTrimsToFile error, aTrimFileName is BLANK, cannot save to file!!");
        exportLog().info("t_readTrimsToFile returning error TRIM_FILE_NAME_NOT_USABLE");
        return TRIM_FILE_NAME_NOT_USABLE;
    }
    return testInterface_->readTrimsToFile(aTrimFileName, readTrimOption, theTimeOut);
}

// ---- Raw exchanges ----

int EngineeringService::sendRawCommand(int commandId, int subCommandId,
                                       std::optional<std::span<const std::uint8_t>> payload,
                                       int declaredSize, std::span<std::uint8_t> responseBuffer,
                                       int& responseSize, int theTimeOut) {
    // declaredSize is used for this log line only; the number of bytes passed on comes from the
    // span in payload.
    exportLog().info("t_sendRawEnsCommand called!!, _theCommandPayloadSize = {}", declaredSize);
    const std::vector<std::uint8_t> bytes = converted(payload);
    std::vector<std::uint8_t> response;
    // The optional is rebuilt from payload, because the copy is empty both for no payload and for
    // one of zero bytes, and the engineering interface is to see the difference. The span points
    // into the local vector, which lives until this method returns.
    const int code = testInterface_->sendRawEnsCommand(
        commandId, subCommandId,
        payload ? std::optional<std::span<const std::uint8_t>>(bytes) : std::nullopt, response,
        theTimeOut);
    // The command has already been issued by now, so the insufficient-length code means that the
    // response was not delivered, not that nothing was sent. Calling again with a larger buffer
    // issues the command again.
    return deliverResponse(response, responseBuffer, responseSize, code, "t_sendRawEnsCommand",
                           "theResponsePayload", "_theResponsePayloadSize",
                           "CMD_PROCESSING_INSUFFICIENT_CMD_RESPONSE_LENGTH",
                           RAW_CMD_PROCESSING_INSUFFICIENT_CMD_RESPONSE_LENGTH, false);
}

int EngineeringService::sendRawTransaction(std::optional<std::span<const std::uint8_t>> transaction,
                                           int declaredSize, std::span<std::uint8_t> responseBuffer,
                                           int& responseSize, int theTimeOut) {
    exportLog().info("t_sendRawEnsCommandBytes called!!, _theCompleteTransactionSize = {}",
                     declaredSize);
    const std::vector<std::uint8_t> bytes = converted(transaction);
    std::vector<std::uint8_t> response;
    // Unlike sendRawCommand(), this passes the vector itself, so a missing transaction and an
    // empty one both arrive as zero bytes.
    const int code = testInterface_->sendRawEnsCommandBytes(bytes, response, theTimeOut);
    return deliverResponse(response, responseBuffer, responseSize, code, "t_sendRawEnsCommandBytes",
                           "theCompleteTransactionResponse", "_theCompleteTransactionResponseSize",
                           "CMD_PROCESSING_INSUFFICIENT_TRAN_RESPONSE_LENGTH",
                           RAW_CMD_PROCESSING_INSUFFICIENT_TRAN_RESPONSE_LENGTH, true);
}

// ---- Serial port ----

int EngineeringService::enableSerialDevice(const std::string& portNameToOpen) {
    exportLog().info("TestAPI.t_enableSerialDevice() called, portNameToOpen = {}", portNameToOpen);
    // Passes on a local copy, so the caller's string stays as it was whatever the callee does with
    // its argument.
    std::string name = portNameToOpen;
    return testInterface_->enableSerialDevice(name);
}

int EngineeringService::disableSerialDevice() {
    exportLog().info(
        "TestAPI.t_disableSerialDevice() called, previously opened port will be closed.");
    return testInterface_->disableSerialDevice();
}

int EngineeringService::triggerDtr(bool triggerValue) {
    exportLog().info("TestAPI.t_triggerDTR() called, triggerValue = {}",
                     KestLib::boolText(triggerValue));
    return testInterface_->triggerDTR(triggerValue);
}

int EngineeringService::triggerRts(bool triggerValue) {
    exportLog().info("TestAPI.t_triggerRTS() called, triggerValue = {}",
                     KestLib::boolText(triggerValue));
    return testInterface_->triggerRTS(triggerValue);
}

// ---- Diagnostics ----

int EngineeringService::logCommandDetail(int commandId, int subCommandId) {
    exportLog().info("Export.t_logCommandDetail() called!!");
    // The result of the registration is returned as it is; the IDs are not checked here.
    return commands_.addCommandOfInterest(commandId, subCommandId);
}

int EngineeringService::logMessage(int level, const std::string& aMessage) {
    // The level number is the index into this table, so the order of the entries is part of the
    // interface: 0 gives Error and 3 gives Debug.
    static constexpr KestLib::LogLevel levels[] = {KestLib::LogLevel::Error,
                                                   KestLib::LogLevel::Warn, KestLib::LogLevel::Info,
                                                   KestLib::LogLevel::Debug};
    // Guards the table access below, and its upper bound must follow the table's last index.
    // Levels -1 and 4 are both refused, and the message is then not logged.
    if (level < 0 || level > 3) {
        exportLog().error("Export.t_logMessage(), unexpected level = {}", level);
        return LOGGING_LEVEL_INVALID_ERROR;
    }
    KestLib::Logger& log = exportLog();
    // A message whose level is switched off is dropped, and the caller still gets METHOD_SUCCESS.
    if (log.isEnabled(levels[level])) log.log(levels[level], aMessage);
    return METHOD_SUCCESS;
}

int EngineeringService::setRetryTimeoutValue(int aTimeoutValueInMs) {
    // Both ends are allowed: 0 and 1000000 ms (1000 seconds) pass, while -1 and 1000001 are
    // refused without a log line and the time-out in force stays.
    if (aTimeoutValueInMs < 0 || aTimeoutValueInMs > 1000000) return RETRY_TIMEOUT_INVALID_ERROR;
    exportLog().error("Export.t_setRetryTimeoutValue() = {}", aTimeoutValueInMs);
    // The value is set on the command manager's transaction thread, not kept in this service, so
    // it is not limited to engineering commands.
    commands_.getTransactionManagerThread().setTransProcessingTimeout(aTimeoutValueInMs);
    return METHOD_SUCCESS;
}

}  // namespace ServerModel

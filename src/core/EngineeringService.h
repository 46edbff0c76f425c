#pragma once
// EngineeringService: the engineering functions (t_) of the application object:
// register access, trim tables, raw commands and raw transactions with the
// caller's response buffers, a serial port's trigger lines, per-command
// logging, free log lines and the transaction retry time-out. It owns the
// register operations and the engineering interface (TestInterfaceImpl), and
// is their EngineeringHost: synchronised sends go through the session's
// sendSynchedTransaction.
//
// Threads: every operation may run on any thread (the t_ functions apply no
// thread rule); the parts it uses serialise what they share.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engineering/EngineeringHost.h"
#include "engineering/RawRegisterProgrammerOperations.h"
#include "engineering/SerialPort.h"
#include "engineering/TestInterfaceImpl.h"

namespace ServerModel {

class CommandManager;
class ConfigurationService;
class SensingService;
class SessionService;
class StimulationService;

class EngineeringService final : public EngineeringHost {
  public:
    // serialPorts: the host's serial ports (none: the Linux ones).
    EngineeringService(SessionService& session, SensingService& sensing,
                       StimulationService& stimulation, ConfigurationService& configuration,
                       ViewInterface& view,
                       std::unique_ptr<SerialPortService> serialPorts = nullptr);
    ~EngineeringService() override;
    EngineeringService(const EngineeringService&) = delete;
    EngineeringService& operator=(const EngineeringService&) = delete;

    // ---- Session: the shared-memory producer is prepared, the sense queue's
    // useIPC flag is left as it is; SESSION_STARTED_OK, SESSION_ALREADY_STARTED_OK
    // or the start's failure code ----
    int startSession(bool useUsb, int theTimeOut);

    // ---- Sensing ----
    // Default sensing on the engineering route: CONFIG_FILE_MUTUAL_EXCLUSION_ERROR
    // once an experiment configuration was applied; else the route is taken and
    // the sensing service's result returned.
    int configureDefaultSensing(bool reversePolarity, int theTimeOut);

    // ---- Stimulation ----
    // A channel definition file (none: no name): CONFIG_FILE_MUTUAL_EXCLUSION_ERROR
    // once an experiment configuration was applied; else the engineering route
    // is taken and the stimulation service's result returned.
    int configureStimChannel(const std::optional<std::string>& stimFileName);
    // A parameter of a registered waveform, or the look-up's error code.
    int getWaveformData(const std::string& waveformName, int dataMemberIndex);

    // ---- Registers: 0, METHOD_PROCESSING_TIMEOUT_EXPIRED or the device's code;
    // a read stores the register byte (255 without one) in registerValue ----
    int readSenseRegister(std::uint8_t aSlice, std::uint8_t anIC, std::uint16_t aSenseRegister,
                          std::uint8_t& registerValue, int theTimeOut);
    int writeSenseRegister(std::uint8_t aSlice, std::uint8_t anIC, std::uint16_t aSenseRegister,
                           std::uint8_t aSenseData, int theTimeOut);
    int readStimRegister(std::uint8_t aSlice, std::uint16_t aStimRegister,
                         std::uint8_t& registerValue, int theTimeOut);
    int writeStimRegister(std::uint8_t aSlice, std::uint16_t aStimRegister, std::uint8_t aStimData,
                          int theTimeOut);

    // ---- Trim tables (an empty name: TRIM_FILE_NAME_NOT_USABLE) ----
    int writeTrimsFromFile(const std::string& aTrimFileName, int theTimeOut);
    int readTrimsToFile(const std::string& aTrimFileName, int readTrimOption, int theTimeOut);

    // ---- Raw exchanges. `payload`: none when the caller gave none;
    // `declaredSize` is the size the caller passed. The response goes to
    // `responseBuffer` (its capacity is `responseSize` on entry) and its length to
    // `responseSize`; a response longer than the capacity is not copied and gives
    // RAW_CMD_PROCESSING_INSUFFICIENT_..._RESPONSE_LENGTH, the size left as it was ----
    int sendRawCommand(int commandId, int subCommandId,
                       std::optional<std::span<const std::uint8_t>> payload, int declaredSize,
                       std::span<std::uint8_t> responseBuffer, int& responseSize, int theTimeOut);
    int sendRawTransaction(std::optional<std::span<const std::uint8_t>> transaction,
                           int declaredSize, std::span<std::uint8_t> responseBuffer,
                           int& responseSize, int theTimeOut);

    // ---- Serial port trigger lines ----
    int enableSerialDevice(const std::string& portNameToOpen);
    int disableSerialDevice();
    int triggerDtr(bool triggerValue);
    int triggerRts(bool triggerValue);

    // ---- Diagnostics ----
    int logCommandDetail(int commandId, int subCommandId);
    // level 0 error, 1 warn, 2 info, 3 debug on the export logger.
    int logMessage(int level, const std::string& aMessage);
    // 0 to 1000000 ms: the transaction thread's transaction timeout.
    int setRetryTimeoutValue(int aTimeoutValueInMs);

    KestLib::TestInterfaceImpl& testInterface() { return *testInterface_; }
    RawRegisterProgrammerOperations& rrpOperations() { return *registers_; }

    // ---- EngineeringHost ----
    int sendSynchedTransaction(KestLib::Transaction& t, const std::string& label,
                               int timeoutMs) override;
    int transactionProcessingIncrementMs() const override;
    ViewInterface& view() override;
    void setupIpcProducer() override;
    int startSessionAndWait(bool useUsb, int theTimeOut) override;

  private:
    SessionService& session_;
    SensingService& sensing_;
    StimulationService& stimulation_;
    ConfigurationService& configuration_;
    ViewInterface& view_;
    CommandManager& commands_;
    std::unique_ptr<SerialPortService> serialPorts_;
    std::unique_ptr<RawRegisterProgrammerOperations> registers_;
    std::unique_ptr<KestLib::TestInterfaceImpl> testInterface_;
};

}  // namespace ServerModel

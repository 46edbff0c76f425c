#pragma once
// TestInterface: the engineering interface a hosting program (and the t_
// functions) use for direct access to the ENS: registers, raw commands and
// transactions, trim tables, the callback-socket test and a serial port's
// control lines. TestInterfaceImpl is its one implementation.
//
// Every operation may be called on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engineering/RawRegisterProgrammerOperations.h"

namespace KestLib {

class TestInterface {
  public:
    using RegisterRead = ServerModel::RawRegisterProgrammerOperations::RegisterRead;
    virtual ~TestInterface() = default;

    // Prepares the shared-memory sample producer and starts a session (waiting
    // up to theTimeOut ms); the sample functions keep reading as they did.
    virtual int startSession(bool useUsb, int theTimeOut) = 0;

    virtual int testSocketCallbackInterface(int socketCallbackPortNum,
                                            std::span<const std::uint8_t> dataToSend,
                                            int timeDelayInMs) = 0;
    virtual RegisterRead synchedSenseReadOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                                   std::uint16_t aSenseRegister,
                                                   int theTimeOut) = 0;
    virtual int synchedSenseWriteOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                           std::uint16_t aSenseRegister, std::uint8_t aSenseData,
                                           int theTimeOut) = 0;
    virtual RegisterRead synchedStimReadOperation(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                                  int theTimeOut) = 0;
    virtual int synchedStimWriteOperation(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                          std::uint8_t aStimData, int theTimeOut) = 0;
    virtual int writeTrimsFromFile(const std::string& aTrimFileName, int theTimeOut) = 0;
    virtual int readTrimsToFile(const std::string& aTrimFileName, int theTimeOut) = 0;
    virtual int readTrimsToFile(const std::string& aTrimFileName, int readTrimOption,
                                int theTimeOut) = 0;
    // No payload: std::nullopt. On 0, theResponsePayload holds the answer's payload.
    virtual int sendRawEnsCommand(int commandId, int subCommandId,
                                  std::optional<std::span<const std::uint8_t>> theCommandPayload,
                                  std::vector<std::uint8_t>& theResponsePayload,
                                  int theTimeOut) = 0;
    // On 0, theCompleteTransactionResponse holds the answering transaction.
    virtual int sendRawEnsCommandBytes(std::span<const std::uint8_t> theCompleteTransaction,
                                       std::vector<std::uint8_t>& theCompleteTransactionResponse,
                                       int theTimeOut) = 0;
    virtual int enableSerialDevice(std::string& portNameToOpen) = 0;
    virtual int disableSerialDevice() = 0;
    virtual int triggerDTR(bool triggerValue) = 0;
    virtual int triggerRTS(bool triggerValue) = 0;
};

}  // namespace KestLib

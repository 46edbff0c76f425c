#pragma once
// TestInterfaceImpl: the engineering interface (TestInterface). Register
// operations go to RawRegisterProgrammerOperations, trim tables to
// TrimTableOperations, the callback-socket test to CallbackSocketTest and the
// trigger lines to a SerialPortDevice created on first use; raw commands and
// raw transactions are checked and exchanged here.
//
// A raw command's or raw transaction's response is its own answer, kept when it
// arrived (never the last response or transaction the command manager saw,
// which while streaming is a stream transaction).
//
// Threads: any; the lazily created parts are created under a lock.

#include <memory>
#include <mutex>

#include "engineering/CallbackSocketTest.h"
#include "engineering/EngineeringHost.h"
#include "engineering/SerialPort.h"
#include "engineering/SerialPortDevice.h"
#include "engineering/TestInterface.h"
#include "engineering/TrimTableOperations.h"

namespace KestLib {

class TestInterfaceImpl final : public TestInterface {
  public:
    // Everything given must outlive the object.
    TestInterfaceImpl(ServerModel::EngineeringHost& host,
                      ServerModel::RawRegisterProgrammerOperations& registers,
                      ServerModel::SerialPortService& serialPorts);
    ~TestInterfaceImpl() override;

    int startSession(bool useUsb, int theTimeOut) override;

    int testSocketCallbackInterface(int socketCallbackPortNum,
                                    std::span<const std::uint8_t> dataToSend,
                                    int timeDelayInMs) override;
    RegisterRead synchedSenseReadOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                           std::uint16_t aSenseRegister, int theTimeOut) override;
    int synchedSenseWriteOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                   std::uint16_t aSenseRegister, std::uint8_t aSenseData,
                                   int theTimeOut) override;
    RegisterRead synchedStimReadOperation(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                          int theTimeOut) override;
    int synchedStimWriteOperation(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                  std::uint8_t aStimData, int theTimeOut) override;
    int writeTrimsFromFile(const std::string& aTrimFileName, int theTimeOut) override;
    int readTrimsToFile(const std::string& aTrimFileName, int theTimeOut) override;
    int readTrimsToFile(const std::string& aTrimFileName, int readTrimOption,
                        int theTimeOut) override;
    // Refuses ids that are not a main id with RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID
    // and sub ids not of that main id with RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID
    // (ids outside 0..65535 too: they would go out as other ids); an answer
    // without a response to the command throws KestError.
    int sendRawEnsCommand(int commandId, int subCommandId,
                          std::optional<std::span<const std::uint8_t>> theCommandPayload,
                          std::vector<std::uint8_t>& theResponsePayload, int theTimeOut) override;
    // Refuses images whose length field or message lengths disagree with their
    // size (RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN,
    // RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH); nothing is sent then.
    int sendRawEnsCommandBytes(std::span<const std::uint8_t> theCompleteTransaction,
                               std::vector<std::uint8_t>& theCompleteTransactionResponse,
                               int theTimeOut) override;
    int enableSerialDevice(std::string& portNameToOpen) override;
    int disableSerialDevice() override;
    int triggerDTR(bool triggerValue) override;
    int triggerRTS(bool triggerValue) override;

    // The checks of sendRawEnsCommandBytes on an image: 0 or the refusal code.
    static int checkRawTransaction(std::span<const std::uint8_t> image);

  private:
    ServerModel::SerialPortDevice* serialDevice();
    CallbackSocketTest& callbackSocket();

    ServerModel::EngineeringHost& host_;
    ServerModel::RawRegisterProgrammerOperations& registers_;
    ServerModel::SerialPortService& serialPorts_;
    TrimTableOperations trims_;
    std::mutex partsMutex_;
    std::unique_ptr<ServerModel::SerialPortDevice> serialDevice_;
    std::unique_ptr<CallbackSocketTest> callbackSocket_;
};

}  // namespace KestLib

#include "engineering/TestInterfaceImpl.h"

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "engineering/DeviceExchange.h"
#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Transaction.h"

namespace KestLib {
namespace {
// The logger is looked up once, on the first call; initialisation of a local static is
// thread-safe, so concurrent first calls are fine.
Logger& log() {
    static Logger& l = KestLogger::getLogger("KestLib.TestInterfaceImpl");
    return l;
}

// Only logs; the caller still has to return the timeout code itself.
void logTimeout(const char* operation) {
    log().error("{} transaction timeout expired, returning error = CMD_PROCESSING_TIMEOUT_EXPIRED",
                operation);
}
}  // namespace

// trims_ gets the host directly, whereas serialDevice_ and callbackSocket_ start out null and are
// filled in by the first call that needs them.
TestInterfaceImpl::TestInterfaceImpl(ServerModel::EngineeringHost& host,
                                     ServerModel::RawRegisterProgrammerOperations& registers,
                                     ServerModel::SerialPortService& serialPorts)
    : host_(host), registers_(registers), serialPorts_(serialPorts), trims_(host) {}

TestInterfaceImpl::~TestInterfaceImpl() = default;

// ---- Session ----

int TestInterfaceImpl::startSession(bool useUsb, int theTimeOut) {
    // Comes before the session start so that the producer is already set up when the session
    // begins.
    host_.setupIpcProducer();
    return host_.startSessionAndWait(useUsb, theTimeOut);
}

// ---- Registers ----

TestInterface::RegisterRead TestInterfaceImpl::synchedSenseReadOperation(
    std::uint8_t aSlice, std::uint8_t anIC, std::uint16_t aSenseRegister, int theTimeOut) {
    return registers_.synchedSenseReadOperation(aSlice, anIC, aSenseRegister, theTimeOut);
}
int TestInterfaceImpl::synchedSenseWriteOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                                  std::uint16_t aSenseRegister,
                                                  std::uint8_t aSenseData, int theTimeOut) {
    return registers_.synchedSenseWriteOperation(aSlice, anIC, aSenseRegister, aSenseData,
                                                 theTimeOut);
}
TestInterface::RegisterRead TestInterfaceImpl::synchedStimReadOperation(std::uint8_t aSlice,
                                                                        std::uint16_t aStimRegister,
                                                                        int theTimeOut) {
    return registers_.synchedStimReadOperation(aSlice, aStimRegister, theTimeOut);
}
int TestInterfaceImpl::synchedStimWriteOperation(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                                 std::uint8_t aStimData, int theTimeOut) {
    return registers_.synchedStimWriteOperation(aSlice, aStimRegister, aStimData, theTimeOut);
}

// ---- Trim tables ----

int TestInterfaceImpl::writeTrimsFromFile(const std::string& aTrimFileName, int theTimeOut) {
    return trims_.writeTrimsFromFile(aTrimFileName, theTimeOut);
}
int TestInterfaceImpl::readTrimsToFile(const std::string& aTrimFileName, int theTimeOut) {
    // The form without an option is the same as passing readTrimOption 0.
    return trims_.readTrimsToFile(aTrimFileName, 0, theTimeOut);
}
int TestInterfaceImpl::readTrimsToFile(const std::string& aTrimFileName, int readTrimOption,
                                       int theTimeOut) {
    return trims_.readTrimsToFile(aTrimFileName, readTrimOption, theTimeOut);
}

// ---- Raw commands and transactions ----

int TestInterfaceImpl::sendRawEnsCommand(int commandId, int subCommandId,
                                         std::optional<std::span<const std::uint8_t>> payload,
                                         std::vector<std::uint8_t>& theResponsePayload,
                                         int theTimeOut) {
    // Built before the checks because both the request line and the device error line below use
    // it. An absent payload shows as {null}, which keeps it apart from a payload that is present.
    const std::string payloadText = payload ? hexDump(*payload) : std::string("{null}");
    log().info(
        "sendRawEnsCommand:  commandId = {}, subCommandId = {}, theCommandPayload = {}, "
        "theTimeOut = {}",
        commandId, subCommandId, payloadText, theTimeOut);
    // Emptied before any check, so a refusal, timeout or device error cannot leave the bytes of an
    // earlier call behind.
    theResponsePayload.clear();
    const auto mainId = static_cast<std::uint16_t>(commandId);
    // The range is tested on the int because the cast wraps: 65538 would become 2 and pass as a
    // different main id, and -1 would become 65535.
    if (commandId < 0 || commandId > 0xFFFF || !Messages::isMainMsgId(mainId)) {
        log().error("Invalid commandId = {}", commandId);
        return RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID;
    }
    const auto subId = static_cast<std::uint16_t>(subCommandId);
    // Whether a sub id is valid depends on the main id, so this check has to follow the one above.
    // The range test guards against the same wrapping.
    if (subCommandId < 0 || subCommandId > 0xFFFF ||
        !Messages::isValidSubCommandId(mainId, subId)) {
        log().error("Invalid subCommandId = {} for commandId = {} (value = {})", subCommandId,
                    mainIdName(mainId), commandId);
        return RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID;
    }
    auto t = std::make_shared<Transaction>();
    auto command = std::make_shared<Command>(mainId, subId);
    // Without a payload the command stays as constructed; a present but empty span is still passed
    // on.
    if (payload) command->setPayloadBytes(*payload);
    // The command stays shared with this function, since its sequence number is needed after the
    // exchange to find the matching response.
    t->addCommand(command);
    const auto result = ServerModel::exchange(host_, t, "sendRawEnsCommand", theTimeOut);
    // Tested before the code, so a missing answer is reported as a timeout whatever result.code
    // holds.
    if (!result.answered) {
        logTimeout("sendRawEnsCommand");
        return METHOD_PROCESSING_TIMEOUT_EXPIRED;
    }
    if (result.code != 0) {
        log().error(
            "Firmware reported error on raw transaction, commandId = {}, subCommandId = {}, "
            "theCommandPayload = {}, errorCode = 0x{}",
            commandId, subCommandId, payloadText, hexX(static_cast<std::uint32_t>(result.code)));
        return result.code;
    }
    // Picks the response out of the answering transaction by the command's sequence number, not by
    // its position.
    const auto response =
        ServerModel::AnswerReader::responseTo(result.answer, command->getSequenceNum());
    if (!response)
        throw KestError("the answer holds no response to the raw command: " +
                        hexDump(result.answer));
    // Copied into the caller's vector because result, which holds the answer's bytes, ends with
    // this function.
    theResponsePayload.assign(response->payload.begin(), response->payload.end());
    return METHOD_SUCCESS;
}

// Loads the image into a scratch Transaction that is never sent. The overall length is checked
// before the message lengths, so an image wrong in both is refused with
// RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN.
int TestInterfaceImpl::checkRawTransaction(std::span<const std::uint8_t> image) {
    Transaction t(true);
    t.setByteBuffer(image);
    const auto refuse = [&](const char* what, int code) {
        // The hex dump is made only if the error will be logged; the refusal code is returned
        // either way.
        if (log().isEnabled(LogLevel::Error))
            log().error("Invalid {} for theCompleteTransaction = {}", what, hexDump(image));
        return code;
    };
    if (!t.isValidTransactionLength())
        return refuse("transaction length", RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN);
    if (!t.isValidCommandPayloadLengths())
        return refuse("command lengths", RAW_CMD_PROCESSING_INVALID_CMD_PAYLOAD_LENGTH);
    return METHOD_SUCCESS;
}

int TestInterfaceImpl::sendRawEnsCommandBytes(
    std::span<const std::uint8_t> theCompleteTransaction,
    std::vector<std::uint8_t>& theCompleteTransactionResponse, int theTimeOut) {
    const std::string imageText = hexDump(theCompleteTransaction);
    log().info("sendRawEnsCommandBytes:  theCompleteTransaction = {}, theTimeOut = {}", imageText,
               theTimeOut);
    theCompleteTransactionResponse.clear();
    if (const int refused = checkRawTransaction(theCompleteTransaction); refused != 0)
        return refused;
    // Its header's sequence number is the command manager's when it is written.
    auto t = std::make_shared<Transaction>(true);
    // A second Transaction is filled here because the one used for checking was local to
    // checkRawTransaction.
    t->setByteBuffer(theCompleteTransaction);
    const auto result = ServerModel::exchange(host_, t, "sendRawEnsCommandBytes", theTimeOut);
    if (!result.answered) {
        logTimeout("sendRawEnsCommandBytes");
        return METHOD_PROCESSING_TIMEOUT_EXPIRED;
    }
    if (result.code != 0) {
        log().error(
            "Firmware reported error on raw transaction, theCompleteTransaction = {}, errorCode = "
            "0x{}",
            imageText, hexX(static_cast<std::uint32_t>(result.code)));
        return result.code;
    }
    // Hands back the whole answering transaction, headers included, where sendRawEnsCommand
    // extracts a single payload.
    theCompleteTransactionResponse = result.answer;
    return METHOD_SUCCESS;
}

// ---- Callback socket ----

CallbackSocketTest& TestInterfaceImpl::callbackSocket() {
    // The lock covers creation only. The returned reference stays good after unlocking because the
    // tester, once made, is not replaced, and a test with a long delay does not block the serial
    // calls.
    std::lock_guard lock(partsMutex_);
    if (!callbackSocket_) callbackSocket_ = std::make_unique<CallbackSocketTest>(host_.view());
    return *callbackSocket_;
}

int TestInterfaceImpl::testSocketCallbackInterface(int socketCallbackPortNum,
                                                   std::span<const std::uint8_t> dataToSend,
                                                   int timeDelayInMs) {
    return callbackSocket().testSocketCallbackInterface(socketCallbackPortNum, dataToSend,
                                                        timeDelayInMs);
}

// ---- Serial port ----

ServerModel::SerialPortDevice* TestInterfaceImpl::serialDevice() {
    // Null until enableSerialDevice has run once. The pointer may be used after unlocking because
    // the device object is kept from then on, even when its port is released.
    std::lock_guard lock(partsMutex_);
    return serialDevice_.get();
}

int TestInterfaceImpl::enableSerialDevice(std::string& portNameToOpen) {
    ServerModel::SerialPortDevice* device = nullptr;
    {
        // The inner scope ends the lock before setPort, so opening a port does not hold up other
        // callers. The device remains even if setPort fails, and later calls then reach it instead
        // of getting the not-created results.
        std::lock_guard lock(partsMutex_);
        if (!serialDevice_)
            serialDevice_ = std::make_unique<ServerModel::SerialPortDevice>(serialPorts_);
        device = serialDevice_.get();
    }
    return device->setPort(portNameToOpen);
}

int TestInterfaceImpl::disableSerialDevice() {
    ServerModel::SerialPortDevice* device = serialDevice();
    if (!device) {
        log().error("The Serial port was never enabled, so cannot close it here.");
        return SERIAL_PORT_CANNOT_CLOSE;
    }
    // Releases the port but keeps the object, so a later enableSerialDevice reuses it.
    return device->releasePort();
}

int TestInterfaceImpl::triggerDTR(bool triggerValue) {
    ServerModel::SerialPortDevice* device = serialDevice();
    // The not-created code means enableSerialDevice was never called; after a disable, the device
    // itself decides the result.
    return device ? device->triggerDTR(triggerValue) : SERIAL_PORT_OBJECT_NOT_CREATED;
}

int TestInterfaceImpl::triggerRTS(bool triggerValue) {
    ServerModel::SerialPortDevice* device = serialDevice();
    return device ? device->triggerRTS(triggerValue) : SERIAL_PORT_OBJECT_NOT_CREATED;
}

}  // namespace KestLib

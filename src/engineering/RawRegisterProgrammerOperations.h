#pragma once
// RawRegisterProgrammerOperations: single registers of the ENS's sense and
// stimulation circuits, and raw command bytes, for engineering tools.
//
// Register commands (little-endian; main id SENSE 2 or STIM 1, sub id 0 read,
// 1 write), built with the command manager's encodeCommandHeader:
//   slice form  slice, IC (0 for stimulation), register u16[, value]
//   short form  register u16 / register u16, value, 0
// The synchronised operations write the command straight to the link and wait
// for its own answer: a read returns the first payload byte of that answer (255
// when none came) with 0, METHOD_PROCESSING_TIMEOUT_EXPIRED or the device's
// error code. The direct operations write without waiting; their text fields
// are hexadecimal digits without prefix (a byte field that does not parse, or
// an IC above 3, sends 0 with a warning; a register that does not parse sends 0).
//
// Threads: any caller thread; writes are serialised by the command manager.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/KestLogger.h"
#include "engineering/DeviceExchange.h"
#include "engineering/EngineeringHost.h"

namespace ServerModel {

class CommandManager;

class RawRegisterProgrammerOperations {
  public:
    static constexpr std::uint8_t NO_REGISTER_VALUE = 0xFF;
    static constexpr std::uint8_t MAXIMUM_IC = 3;

    struct RegisterRead {
        int code = 0;  // 0, METHOD_PROCESSING_TIMEOUT_EXPIRED or the device's error code
        std::uint8_t value = NO_REGISTER_VALUE;
    };

    RawRegisterProgrammerOperations(EngineeringHost& host, CommandManager& commands);

    // A read whose answer holds no payload byte throws KestError.
    RegisterRead synchedSenseReadOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                           std::uint16_t aSenseRegister, int theTimeOut);
    int synchedSenseWriteOperation(std::uint8_t aSlice, std::uint8_t anIC,
                                   std::uint16_t aSenseRegister, std::uint8_t aSenseData,
                                   int theTimeOut);
    RegisterRead synchedStimReadOperation(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                          int theTimeOut);
    int synchedStimWriteOperation(std::uint8_t aSlice, std::uint16_t aStimRegister,
                                  std::uint8_t aStimData, int theTimeOut);

    // Direct forms from text fields.
    void senseReadOperation(const std::string& aSlice, const std::string& anIC,
                            const std::string& aSenseRegister);
    void senseWriteOperation(const std::string& aSlice, const std::string& anIC,
                             const std::string& aSenseRegister, const std::string& aSenseData);
    void senseReadOperation(const std::string& aSenseRegister);
    void senseWriteOperation(const std::string& aSenseRegister, const std::string& aSenseData);
    void stimReadOperation(const std::string& aSlice, const std::string& aStimRegister);
    void stimWriteOperation(const std::string& aSlice, const std::string& aStimRegister,
                            const std::string& aStimData);
    void stimReadOperation(const std::string& aStimRegister);
    void stimWriteOperation(const std::string& aStimRegister, const std::string& aStimData);
    // Writes the bytes with the current transaction sequence number in the
    // transaction header and the first message header.
    void commandWriteOperation(std::span<const std::uint8_t> commandData);
    // The same from text: only its hexadecimal digits count, taken in pairs.
    void commandWriteOperation(const std::string& commandData);

    // Text field parsers (hexadecimal digits, blanks around them allowed).
    std::uint8_t byteField(const std::string& text, std::uint8_t maximum = 0xFF);
    static std::uint16_t registerField(const std::string& text);

  private:
    std::vector<std::uint8_t> registerCommand(std::uint16_t mainId, std::uint16_t subId,
                                              std::span<const std::uint8_t> payload) const;
    // Synchronised: the command's own answer, with the two CmdQ log lines.
    ExchangeResult sendSynced(const std::vector<std::uint8_t>& command, const std::string& name,
                              int theTimeOut, std::optional<KestLib::Wire::MessageView>& response,
                              std::vector<std::uint8_t>& answer);
    RegisterRead synchedRead(std::uint16_t mainId, std::span<const std::uint8_t> payload,
                             const char* dataText, const char* name, int theTimeOut);
    int synchedWrite(std::uint16_t mainId, std::span<const std::uint8_t> payload,
                     const char* dataText, const char* name, int theTimeOut);
    void direct(std::uint16_t mainId, std::uint16_t subId, std::span<const std::uint8_t> payload,
                const char* dataText, bool dumpNextStreamStatus);

    EngineeringHost& host_;
    CommandManager& commands_;
    KestLib::Logger& log_;
};

}  // namespace ServerModel

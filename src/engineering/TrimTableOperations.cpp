#include "engineering/TrimTableOperations.h"

#include <array>
#include <chrono>
#include <exception>
#include <thread>

#include "base/DataFolder.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "engineering/DeviceExchange.h"
#include "engineering/TrimFile.h"
#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace KestLib {
namespace {
const char* const kLogger = "KestLib.TestInterfaceImpl";

Logger& log() {
    static Logger& l = KestLogger::getLogger(kLogger);
    return l;
}

std::shared_ptr<Command> u16Command(std::uint16_t main, std::uint16_t sub, std::uint16_t value) {
    auto c = std::make_shared<Command>(main, sub);
    c->setPayloadUshort(value);
    return c;
}

void logTimeout(const std::string& what) {
    log().error("{} timeout expired, returning error = CMD_PROCESSING_TIMEOUT_EXPIRED", what);
}
// `which` tells the two phases apart in the log: "first" for the working exchanges, "second" for
// the clean-up.
void logFirmwareError(const char* which, int code) {
    log().error("Firmware reported error on {} transaction, errorCode = 0x{}", which,
                hexX(static_cast<std::uint32_t>(code)));
}

}  // namespace

TrimTableOperations::TrimTableOperations(ServerModel::EngineeringHost& host) : host_(host) {}

// Returns the device's code as it came, 0 for success, or the time-out code when no answer
// arrived. The callers return this value when their own part succeeded.
int TrimTableOperations::cleanUp(const std::shared_ptr<Transaction>& t,
                                 const std::string& operation, int theTimeOut) {
    // std::max turns a negative increment into no pause.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::max(0, host_.transactionProcessingIncrementMs())));
    const auto done = ServerModel::exchange(host_, t, operation + " clean up", theTimeOut);
    if (!done.answered) {
        logTimeout(operation + " clean up transaction");
        return METHOD_PROCESSING_TIMEOUT_EXPIRED;
    }
    if (done.code != 0) logFirmwareError("second", done.code);
    return done.code;
}

int TrimTableOperations::readTrimsToFile(const std::string& aTrimFileName, int readTrimOption,
                                         int theTimeOut) {
    const std::string path = dataFilePath(aTrimFileName);
    int first = METHOD_SUCCESS;
    // Keeps an exception from TrimFile::store until the clean-up has been sent. Letting it leave
    // the catch block directly would skip the disable transaction.
    std::exception_ptr fileFailure;

    auto enable = std::make_shared<Transaction>();
    enable->addCommand(u16Command(TEST, TEST_MASTER_EN, 1));
    const auto enabled = ServerModel::exchange(host_, enable, "masterTestEnable", theTimeOut);
    if (!enabled.answered) {
        logTimeout("readTrimsToFile transaction");
        first = METHOD_PROCESSING_TIMEOUT_EXPIRED;
    } else {
        auto read = std::make_shared<Transaction>();
        const auto readCommand = std::make_shared<Command>(SPI_FLASH, SPI_FLASH_READ_TRIMS);
        readCommand->setPayloadInt(readTrimOption);
        read->addCommand(readCommand);
        const auto table = ServerModel::exchange(host_, read, "readTrimsToFile", theTimeOut);
        if (!table.answered) {
            logTimeout("readTrimsToFile transaction");
            // The enable's own error code is looked at here, after the read was exchanged as well,
            // and takes precedence: codes 5 and 7 give 5, codes 0 and 7 give 7.
            first = METHOD_PROCESSING_TIMEOUT_EXPIRED;
        } else if (const int code = enabled.code != 0 ? enabled.code : table.code; code != 0) {
            logFirmwareError("first", code);
            first = code;
        } else {
            // The answer is searched for the message that carries the read command's sequence
            // number. When there is none, the length counts as 0 and ends in the size error below.
            const auto message =
                ServerModel::AnswerReader::responseTo(table.answer, readCommand->getSequenceNum());
            const std::size_t length = message ? message->bytes.size() : 0;
            // The message must be exactly its 8-byte header plus the 196-byte table, 204 bytes.
            // This check is also what allows payload.first to take 196 bytes below.
            if (length != Wire::COMMON_MESSAGE_HEADER_SIZE + TrimFile::TABLE_SIZE) {
                log().error(
                    "The Read Trims command did not return the expected 204 bytes, but byte "
                    "count = {}",
                    length);
                first = TRIM_FILE_NOT_CORRECT_SIZE;
            } else {
                try {
                    TrimFile::store(path, message->payload.first<TrimFile::TABLE_SIZE>());
                } catch (...) {
                    fileFailure = std::current_exception();
                }
            }
        }
    }

    // No branch above returns, so this runs after a time-out, a device error or a failed file
    // write too.
    auto disable = std::make_shared<Transaction>();
    disable->addCommand(u16Command(TEST, TEST_MASTER_EN, 0));
    const int cleaned = cleanUp(disable, "readTrimsToFile", theTimeOut);
    // Rethrown after the clean-up but ahead of the return, so a file failure outranks a clean-up
    // error code.
    if (fileFailure) std::rethrow_exception(fileFailure);
    return first != METHOD_SUCCESS ? first : cleaned;
}

int TrimTableOperations::writeTrimsFromFile(const std::string& aTrimFileName, int theTimeOut) {
    const std::string path = dataFilePath(aTrimFileName);
    TrimFile::Table table{};
    // Returns before any transaction exists, so there is no test mode to switch off on this path.
    if (const int checked = TrimFile::load(path, table, kLogger); checked != METHOD_SUCCESS)
        return checked;

    // The command order matters: test mode and the write latch come first, then the subsector is
    // erased, because flash is programmed into erased cells, and then the table is written.
    auto write = std::make_shared<Transaction>();
    write->addCommand(u16Command(TEST, TEST_MASTER_EN, 1));
    write->addCommand(u16Command(SPI_FLASH, SPI_FLASH_WRITE_ENABLE, 1));
    write->addCommand(u16Command(SPI_FLASH, SPI_FLASH_ERASE_SUBSECTOR, TRIM_SUBSECTOR));
    // The payload is a 16-bit length followed by the table, 2 + 196 = 198 bytes. The length field
    // holds 196 and does not count itself.
    std::array<std::uint8_t, 2 + TrimFile::TABLE_SIZE> trims{};
    Wire::writeU16(trims.data(), static_cast<std::uint16_t>(TrimFile::TABLE_SIZE));
    std::copy(table.begin(), table.end(), trims.begin() + 2);
    auto writeTrims = std::make_shared<Command>(SPI_FLASH, SPI_FLASH_WRITE_TRIMS);
    writeTrims->setPayloadBytes(trims);
    write->addCommand(writeTrims);
    // Comes last, so that the trim initialisation is called after the new table has been written.
    write->addCommand(std::make_shared<Command>(SPI_FLASH, SPI_FLASH_CALL_TRIM_INIT));

    int first = METHOD_SUCCESS;
    const auto written = ServerModel::exchange(host_, write, "writeTrimsFromFile", theTimeOut);
    if (!written.answered) {
        logTimeout("writeTrimsFromFile transaction");
        first = METHOD_PROCESSING_TIMEOUT_EXPIRED;
    } else if (written.code != 0) {
        logFirmwareError("first", written.code);
        first = written.code;
    }

    // New commands (new sequence numbers): a late answer to the first
    // transaction can never be taken for the clean-up's.
    auto disable = std::make_shared<Transaction>();
    // Undoes the enabling in reverse order: the write latch goes off while test mode is still on.
    disable->addCommand(u16Command(SPI_FLASH, SPI_FLASH_WRITE_ENABLE, 0));
    disable->addCommand(u16Command(TEST, TEST_MASTER_EN, 0));
    const int cleaned = cleanUp(disable, "writeTrimsFromFile", theTimeOut);
    // With a time-out in the first exchange and a clean-up that returns 0, the caller still gets
    // the time-out.
    return first != METHOD_SUCCESS ? first : cleaned;
}

}  // namespace KestLib

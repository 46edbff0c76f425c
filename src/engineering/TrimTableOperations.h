#pragma once
// TrimTableOperations: copies the ENS's trim table between its SPI flash and a
// trim file in the data folder (TrimFile). Both directions enable the master
// test mode (and, to write, the flash write latch) and end with a clean-up
// transaction that switches them off again. The clean-up is sent whatever
// happened before it (best effort: also after a time-out or a device error), so
// the ENS is not left in test mode with flash writes enabled; the result is the
// first failure.
//
// Threads: any caller thread; each operation blocks for its exchanges.

#include <cstdint>
#include <memory>
#include <string>

#include "engineering/EngineeringHost.h"

namespace KestLib {

class TrimTableOperations {
  public:
    static constexpr std::uint16_t TRIM_SUBSECTOR = 0x1FFE;  // the flash subsector of the table

    explicit TrimTableOperations(ServerModel::EngineeringHost& host);

    // 0, a device error code, METHOD_PROCESSING_TIMEOUT_EXPIRED or
    // TRIM_FILE_NOT_CORRECT_SIZE; a file that cannot be written throws KestError
    // (after the clean-up).
    int readTrimsToFile(const std::string& aTrimFileName, int readTrimOption, int theTimeOut);
    // 0, a device error code, METHOD_PROCESSING_TIMEOUT_EXPIRED, TRIM_FILE_NOT_FOUND,
    // TRIM_FILE_NOT_CORRECT_SIZE or TRIM_FILE_NOT_CORRECT_TABLE_VERSION. A file that
    // fails its checks leaves the ENS untouched.
    int writeTrimsFromFile(const std::string& aTrimFileName, int theTimeOut);

  private:
    // Pauses for the transaction thread's increment, then sends the clean-up.
    int cleanUp(const std::shared_ptr<Transaction>& t, const std::string& operation,
                int theTimeOut);

    ServerModel::EngineeringHost& host_;
};

}  // namespace KestLib

#pragma once
// MMF_Utility: the sample-count word, a u32 at offset 0 of the named
// shared-memory map "!aaaSharedSenseData" (1000 bytes) that another program
// creates. The queue writes the tic of every stream message into it while it
// does not use the sample ring, and reads it back there.
//
// The library never creates the map. It attaches only to a map its own user
// owns. A map that is missing or refused is reported once and then left alone
// for the life of the process (one latch for writing, one for reading).
// Any thread; the word is read and written whole.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace ServerModel {

class MMF_Utility {
  public:
    static constexpr const char* MEMORY_MAPPED_FILE_MAP_NAME = "!aaaSharedSenseData";
    static constexpr std::size_t MEMORY_MAPPED_FILE_SIZE = 1000;
    static constexpr std::size_t LOCATION = 0;

    // The object name: "/" + map name + the name suffix (docs/sense-ring.md).
    static std::string objectName();

    static void writeSampleCount(std::uint32_t count);
    static std::uint32_t getSampleCount();

    // Forgets both views and latches (tests).
    static void resetForTesting();

  private:
    struct View {
        std::atomic<std::uint32_t*> word{nullptr};
        std::atomic<bool> failLatch{false};
    };
    static std::uint32_t* attach(View& view, bool forWriting);
    static View writeView_;
    static View readView_;
    static std::mutex attachMutex_;
};

}  // namespace ServerModel

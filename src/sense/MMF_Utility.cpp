/*
 * Shares one 32-bit count with another process through a named memory map. Writing and reading
 * each have their own view, attached on first use and then reused without a lock. The first failed
 * attach sets that view's latch, after which writes do nothing and reads give 0.
 */
#include "sense/MMF_Utility.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/KestLogger.h"
#include "sense/SharedMemoryNames.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.MMF_Utility");
    return l;
}

// Maps the existing map when this user owns it; nullptr otherwise.
std::uint32_t* mapExisting(const std::string& name, std::size_t& mapped) {
    // Without O_CREAT a missing map makes the open fail instead of creating one.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::uint32_t* word = nullptr;
    // The checks run on the open descriptor, so they apply to the very object that gets mapped. An
    // object under 4 bytes could not hold the word.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) >= sizeof(std::uint32_t)) {
        mapped = std::min<std::size_t>(static_cast<std::size_t>(st.st_size),
                                       MMF_Utility::MEMORY_MAPPED_FILE_SIZE);
        void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) word = static_cast<std::uint32_t*>(p);
    }
    ::close(fd);
    return word;
}
}  // namespace

MMF_Utility::View MMF_Utility::writeView_;
MMF_Utility::View MMF_Utility::readView_;
std::mutex MMF_Utility::attachMutex_;

std::string MMF_Utility::objectName() {
    return sharedMemoryObjectName(MEMORY_MAPPED_FILE_MAP_NAME);
}

// Both values are checked again under the mutex, since another thread may have attached or failed
// while this one waited. The pointer is published last, once the mapping is complete.
std::uint32_t* MMF_Utility::attach(View& view, bool forWriting) {
    if (std::uint32_t* w = view.word.load(std::memory_order_acquire)) return w;
    if (view.failLatch.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(attachMutex_);
    if (std::uint32_t* w = view.word.load()) return w;
    if (view.failLatch.load()) return nullptr;
    const std::string name = objectName();
    if (!forWriting) log().warn("Opening memory mapped file, mmf = {}", name);
    std::size_t mapped = 0;
    std::uint32_t* word = mapExisting(name, mapped);
    if (!word) {
        log().error("Cannot attach to memory mapped file, map name = {}", name);
        // The latch keeps later samples from repeating the system calls and the log line.
        view.failLatch.store(true, std::memory_order_release);
        return nullptr;
    }
    if (forWriting)
        log().error("Created memory mapped file, mmf = {}", name);
    else
        log().warn("this.accessorToRead = {} bytes of {}", mapped, name);
    view.word.store(word, std::memory_order_release);
    return word;
}

void MMF_Utility::writeSampleCount(std::uint32_t count) {
    // LOCATION counts bytes, hence the division by 4. Relaxed order keeps the word whole but
    // orders no other memory.
    if (std::uint32_t* w = attach(writeView_, true))
        std::atomic_ref<std::uint32_t>(w[LOCATION / 4]).store(count, std::memory_order_relaxed);
}

// A result of 0 can mean either a stored zero or no map.
std::uint32_t MMF_Utility::getSampleCount() {
    if (std::uint32_t* w = attach(readView_, false))
        return std::atomic_ref<std::uint32_t>(w[LOCATION / 4]).load(std::memory_order_relaxed);
    return 0;
}

void MMF_Utility::resetForTesting() {
    std::lock_guard lock(attachMutex_);
    // The mappings stay: a thread may still hold a pointer into them.
    for (View* v : {&writeView_, &readView_}) {
        v->word.store(nullptr);
        v->failLatch.store(false);
    }
}

}  // namespace ServerModel

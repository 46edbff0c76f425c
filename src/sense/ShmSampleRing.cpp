/*
 * Opens a shared-memory object, maps it and hands the mapping to the memory_ object that reads and
 * writes the ring's header. Both open functions build a ShmSampleRing, which from then on owns the
 * descriptor and the mapping and gives both back in its destructor. Roles are byte locks taken
 * through that same descriptor, so closing it also gives up any role still held. The header is
 * changed only while the matching lock is held: lock first and then attach, detach first and then
 * unlock.
 */
#include "sense/ShmSampleRing.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ServerModel {
namespace L = RingLayout;

namespace {
// Reads errno, so call it before any other system call can overwrite the value.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Closes the descriptor on each early return and each retry in the open functions, which also
// drops a lock taken through it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};
}  // namespace

SharedMemoryAccess SharedMemoryAccess::forGroupName(const std::string& groupName,
                                                    std::string& problem) {
    SharedMemoryAccess access;
    if (groupName.empty()) return access;
    std::vector<char> buffer(16384);
    struct group g {};
    struct group* found = nullptr;
    // A missing group shows as a return of 0 with `found` still null, so both results are tested.
    if (::getgrnam_r(groupName.c_str(), &g, buffer.data(), buffer.size(), &found) != 0 || !found) {
        problem = "group " + groupName + " does not exist; the shared memory stays owner-only";
        return access;
    }
    access.group = found->gr_gid;
    return access;
}

ShmSampleRing::ShmSampleRing(std::string name, int fd, std::byte* map, std::size_t bytes, dev_t dev,
                             ino_t ino)
    : name_(std::move(name)), fd_(fd), map_(map), bytes_(bytes), dev_(dev), ino_(ino) {
    memory_ = RingMemory(map_);
}

ShmSampleRing::~ShmSampleRing() {
    // Must come first: detaching writes to the mapping and unlocking needs the descriptor, and
    // both are gone after the next two calls.
    if (producer_) releaseProducer();
    ::munmap(map_, bytes_);
    ::close(fd_);
}

bool ShmSampleRing::lockByte(off_t byte, bool wait) {
    // The zero fill matters: open-file-description locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0;
}

void ShmSampleRing::unlockByte(off_t byte) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    ::fcntl(fd_, F_OFD_SETLK, &fl);
}

ShmSampleRing::Opened ShmSampleRing::openAsProducer(const std::string& name,
                                                    const SharedMemoryAccess& access) {
    const std::size_t bytes = L::bytesFor(L::NODE_COUNT);
    // A retry follows when the name vanishes between the two opens or when an object of the wrong
    // size was removed; three rounds bound the loop.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd;
        bool created = false;
        // O_EXCL makes `created` certain: success means that this call made the object, which is
        // then still empty and has to be sized.
        fd.fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, access.mode());
        if (fd.fd >= 0) {
            created = true;
        } else if (errno == EEXIST) {
            fd.fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd.fd < 0 && errno == ENOENT) continue;  // removed meanwhile: create it
            if (fd.fd < 0 && errno == EACCES)
                return {nullptr, Refusal::Foreign, "another user's object holds the name"};
        }
        if (fd.fd < 0) return {nullptr, Refusal::Failed, errnoText("shm_open")};
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) return {nullptr, Refusal::Failed, errnoText("fstat")};
        if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))
            return {nullptr, Refusal::Foreign, "another user's object holds the name"};

        // The producer lock comes before anything is changed, so a live
        // producer's ring is never touched.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        // The same byte that lockByte(0) locks, taken by hand because no ring object exists yet.
        // It does not wait.
        if (::fcntl(fd.fd, F_OFD_SETLK, &fl) != 0) {
            if (errno == EAGAIN || errno == EACCES)
                return {nullptr, Refusal::Busy, "another producer holds the ring"};
            return {nullptr, Refusal::Failed, errnoText("fcntl")};
        }
        bool fresh = created;
        if (!created && static_cast<std::size_t>(st.st_size) != bytes) {
            // Another layout, or a creator that died before sizing it: start
            // over under a new object (readers of the old one keep theirs).
            ::shm_unlink(name.c_str());
            continue;
        }
        if (created && ::ftruncate(fd.fd, static_cast<off_t>(bytes)) != 0) {
            // The text is built before shm_unlink, which may change errno.
            const std::string why = errnoText("ftruncate");
            ::shm_unlink(name.c_str());
            return {nullptr, Refusal::Failed, why};
        }
        void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
        if (map == MAP_FAILED) return {nullptr, Refusal::Failed, errnoText("mmap")};
        // Ownership of the descriptor passes to the ring here, so the returns below clean up
        // through its destructor.
        std::shared_ptr<ShmSampleRing> ring(new ShmSampleRing(
            name, fd.release(), static_cast<std::byte*>(map), bytes, st.st_dev, st.st_ino));
        std::string problem;
        // Applied to existing objects too, as their mode may come from another setting; for new
        // ones the umask may have cut the mode given to shm_open.
        if (!ring->applyAccess(access, problem)) {
            if (created) ::shm_unlink(name.c_str());
            return {nullptr, Refusal::Failed, problem};
        }
        // An object of the right size with a valid header is taken over without initialising it
        // again.
        if (!fresh && !ring->memory_.isValid(bytes)) fresh = true;
        if (fresh) ring->memory_.initialise(L::NODE_COUNT);
        ring->producer_ = true;
        ring->memory_.attachProducer(static_cast<std::uint32_t>(::getpid()));
        return {ring, Refusal::None, ""};
    }
    return {nullptr, Refusal::Failed, "the name kept changing while it was opened"};
}

ShmSampleRing::Opened ShmSampleRing::openAsReader(const std::string& name) {
    Fd fd;
    // Opened for writing even for a reader: the mapping is writable, and a write lock on a reader
    // entry needs a writable descriptor.
    fd.fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd.fd < 0) return {nullptr, Refusal::Failed, errnoText("shm_open")};
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return {nullptr, Refusal::Failed, errnoText("fstat")};
    if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))
        return {nullptr, Refusal::Foreign, "another user's object holds the name"};
    const std::size_t bytes = static_cast<std::size_t>(st.st_size);
    // Checked before isValid looks at the header: an object just created has size 0 until its
    // producer sizes it.
    if (bytes < L::HEADER_BYTES) return {nullptr, Refusal::Failed, "the ring is not set up"};
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (map == MAP_FAILED) return {nullptr, Refusal::Failed, errnoText("mmap")};
    std::shared_ptr<ShmSampleRing> ring(new ShmSampleRing(
        name, fd.release(), static_cast<std::byte*>(map), bytes, st.st_dev, st.st_ino));
    if (!ring->memory_.isValid(bytes))
        return {nullptr, Refusal::Failed, "the ring's header does not describe this layout"};
    return {ring, Refusal::None, ""};
}

bool ShmSampleRing::applyAccess(const SharedMemoryAccess& access, std::string& problem) {
    // A uid of -1 leaves the owner unchanged. If the group cannot be set, the mode drops to 0600
    // so that the object's present group gets no access.
    if (access.group && ::fchown(fd_, static_cast<uid_t>(-1), *access.group) != 0) {
        problem = errnoText("fchown to the shared-memory group");
        ::fchmod(fd_, 0600);
        return false;
    }
    if (::fchmod(fd_, access.mode()) != 0) {
        problem = errnoText("fchmod");
        return false;
    }
    return true;
}

bool ShmSampleRing::acquireProducer() {
    if (producer_) return true;
    if (!lockByte(0)) return false;
    producer_ = true;
    memory_.attachProducer(static_cast<std::uint32_t>(::getpid()));
    return true;
}

void ShmSampleRing::releaseProducer() {
    if (!producer_) return;
    // Detached while the lock is still held; otherwise a successor could attach first and have its
    // entry cleared by this call.
    memory_.detachProducer();
    producer_ = false;
    unlockByte(0);
}

int ShmSampleRing::acquireReaderSlot() {
    for (int s = 0; s < static_cast<int>(L::READER_SLOTS); ++s) {
        // Entry s is byte 1 + s, since byte 0 is the producer's. The first free entry wins; -1
        // means that all are taken.
        if (lockByte(1 + s)) return s;
    }
    return -1;
}

void ShmSampleRing::releaseReaderSlot(int slot) {
    if (slot < 0) return;
    // Freed before the unlock, so that the entry of a reader that takes the slot next is not
    // wiped.
    memory_.freeReaderSlot(slot);
    unlockByte(1 + slot);
}

bool ShmSampleRing::isNamedBy(const std::string& name) const {
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st {};
    // Device and inode identify the object, as the name may have been removed and given to a new
    // one.
    const bool same = ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    ::close(fd);
    return same;
}

void ShmSampleRing::unlinkIfUnused() {
    if (!producer_ && !lockByte(0)) return;  // another producer took it over
    if (isNamedBy(name_)) ::shm_unlink(name_.c_str());
    // Unlocks only a lock taken by this call; a ring that was already the producer stays so.
    if (!producer_) unlockByte(0);
}

}  // namespace ServerModel

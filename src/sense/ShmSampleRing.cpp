/*
 * Creates, opens, locks and removes the shared-memory ring and its readers' table, and keeps the
 * accounts of reader slots. openAsProducer locks and checks the ring, initialises it, has
 * prepare() set the access and open the table, then attaches; reacquireProducer goes through
 * prepare() and attach() again for a ring already mapped, without initialising it. openAsReader
 * maps the ring read-only and leaves the table closed, so the slot methods do nothing on such a
 * ring. Locks belong to fd_ and readersFd_, so closing those descriptors gives them up. Slot
 * entries are written with pwrite, while the loss and index notes use the table's mapping where
 * there is one.
 */
#include "sense/ShmSampleRing.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ServerModel {
namespace L = RingLayout;

namespace {
// Reads errno at the moment of the call, so build the text before any cleanup call that could
// change errno.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Closes the descriptor on every early return, which also drops a lock taken through it. release()
// hands the descriptor to a longer-lived owner and leaves -1, so the destructor then does nothing.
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

// The modes this library gives a ring; an object of any other mode is not one
// of its rings (or someone opened it up): it is not used.
bool isRingMode(mode_t mode) {
    // The mask removes the file type but keeps the set-id and sticky bits: a regular file's
    // 0100600 becomes 0600 and passes, while 01600 stays 01600 and is refused.
    const mode_t m = mode & 07777;
    return m == 0600 || m == 0640;
}

// A short write counts as a failure; nothing is retried.
bool writeAll(int fd, const void* data, std::size_t size, off_t at) {
    return ::pwrite(fd, data, size, at) == static_cast<ssize_t>(size);
}

// The group is changed before the mode, so the group bits never go to whichever group the object
// had before. A uid of -1 leaves the owner as it is. When the group cannot be set, the object
// falls back to 0600 and the caller gets false.
bool applyMode(int fd, const std::optional<gid_t>& group, mode_t mode, std::string& problem) {
    if (group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) {
        problem = errnoText("fchown to the shared-memory group");
        ::fchmod(fd, 0600);
        return false;
    }
    if (::fchmod(fd, mode) != 0) {
        problem = errnoText("fchmod");
        return false;
    }
    return true;
}
}  // namespace

// getgrnam_r reports an unknown group by returning 0 with a null result, so both values are
// tested. Either failure returns owner-only access with `problem` set; an empty name returns the
// same access and leaves `problem` untouched.
SharedMemoryAccess SharedMemoryAccess::forGroupName(const std::string& groupName,
                                                    std::string& problem) {
    SharedMemoryAccess access;
    if (groupName.empty()) return access;
    std::vector<char> buffer(16384);
    struct group g {};
    struct group* found = nullptr;
    if (::getgrnam_r(groupName.c_str(), &g, buffer.data(), buffer.size(), &found) != 0 || !found) {
        problem = "group " + groupName + " does not exist; the shared memory stays owner-only";
        return access;
    }
    access.group = found->gr_gid;
    return access;
}

std::string ShmSampleRing::readersName(const std::string& name) {
    return name + L::READERS_SUFFIX;
}

// Takes ownership of the descriptor and the mapping but not of the producer role: producer_ stays
// false until an opener has finished its checks.
ShmSampleRing::ShmSampleRing(std::string name, int fd, std::byte* map, std::size_t bytes, dev_t dev,
                             ino_t ino)
    : name_(std::move(name)), fd_(fd), map_(map), bytes_(bytes), dev_(dev), ino_(ino) {
    memory_.setBase(map_);
}

// The role goes first, because attach() may have given memory_ a pointer into the readers' table
// that closeReaders() unmaps.
ShmSampleRing::~ShmSampleRing() {
    if (producer_) releaseProducer();
    closeReaders();
    ::munmap(map_, bytes_);
    ::close(fd_);
}

// Does not wait: false means either a conflicting lock or an error. The zeroed struct matters,
// since open-file-description locks require l_pid to be 0. A write lock also needs a descriptor
// open for writing, so this fails on a ring from openAsReader.
bool ShmSampleRing::lockByte(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void ShmSampleRing::unlockByte(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

ShmSampleRing::Opened ShmSampleRing::openAsProducer(const std::string& name,
                                                    const SharedMemoryAccess& access) {
    const std::size_t bytes = L::bytesFor(L::NODE_COUNT);
    // Another attempt is made only when the name existed at the exclusive create but was gone at
    // the plain open. Other failures return at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd;
        bool created = false;
        // Owner-only until the producer holds it and has written it.
        fd.fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
        // An object of another user can still open if its mode permits it, so the owner is checked
        // here as well as through EACCES above.
        if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))
            return {nullptr, Refusal::Foreign, "another user's object holds the name"};

        // The producer lock comes before anything is changed, so a live
        // producer's ring is never touched.
        if (!created && !isRingMode(st.st_mode)) {
            // The masked mode has at most four octal digits, so it fits with its terminator: 0666
            // prints as "0666".
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return {nullptr, Refusal::Invalid,
                    std::string("the existing object has mode ") + mode +
                        ", not one this library makes (remove it to let the library make a new "
                        "one)"};
        }
        // The lock is tied to this open file description. It passes to the ring with fd.release()
        // below, or is dropped when Fd closes on an early return.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        if (::fcntl(fd.fd, F_OFD_SETLK, &fl) != 0) {
            if (errno == EAGAIN || errno == EACCES)
                return {nullptr, Refusal::Busy, "another producer holds the ring"};
            return {nullptr, Refusal::Failed, errnoText("fcntl")};
        }
        if (!created && static_cast<std::size_t>(st.st_size) != bytes)
            return {nullptr, Refusal::Invalid,
                    "the existing object has " + std::to_string(st.st_size) + " bytes, not " +
                        std::to_string(bytes) + " (remove it to let the library make a new one)"};
        // A new object has size 0 and must be grown before it is mapped, as touching pages past
        // the end of the object raises SIGBUS.
        if (created && ::ftruncate(fd.fd, static_cast<off_t>(bytes)) != 0) {
            // The text is taken before shm_unlink, which may overwrite errno.
            const std::string why = errnoText("ftruncate");
            ::shm_unlink(name.c_str());
            return {nullptr, Refusal::Failed, why};
        }
        void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
        if (map == MAP_FAILED) return {nullptr, Refusal::Failed, errnoText("mmap")};
        // From here the ring's destructor unmaps and closes on every return. As producer_ is still
        // false, a refusal below does not call detachProducer on the header.
        std::shared_ptr<ShmSampleRing> ring(new ShmSampleRing(
            name, fd.release(), static_cast<std::byte*>(map), bytes, st.st_dev, st.st_ino));
        // The old contents are about to be discarded, but an object with another layout is refused
        // rather than overwritten.
        if (!created) {
            std::string problem = ring->memory_.problem(bytes);
            if (problem.empty() && ring->memory_.nodeCount() != L::NODE_COUNT)
                problem = "the ring's node count is not " + std::to_string(L::NODE_COUNT);
            if (!problem.empty())
                return {nullptr, Refusal::Invalid,
                        problem + " (remove it to let the library make a new one)"};
        }
        // A ring this process did not produce starts afresh: nothing of what
        // the header or the nodes hold is taken over.
        ring->memory_.initialise(L::NODE_COUNT);
        ring->nodes_ = L::NODE_COUNT;
        std::string problem;
        // Runs after initialise(), so the ring's header is written before the group is given read
        // access. Passing true has the readers' table rewritten even if it looks intact.
        if (!ring->prepare(access, true, problem)) {
            if (created) ::shm_unlink(name.c_str());
            // prepare() reports only text, so the refusal is chosen by its wording: its messages
            // about a foreign table must keep the words "another user" to be returned as Foreign.
            return {nullptr,
                    problem.find("another user") != std::string::npos ? Refusal::Foreign
                                                                      : Refusal::Failed,
                    problem};
        }
        ring->producer_ = true;
        ring->producedHere_ = true;
        ring->attach();
        return {ring, Refusal::None, ""};
    }
    return {nullptr, Refusal::Failed, "the name kept changing while it was opened"};
}

// Needs the producer lock to be held already. Any readers' table open from an earlier session is
// closed first, which also drops the slot locks held through that descriptor. The table is then
// opened or created by name, so it may be a different object from last time. With freshTable
// false, an intact table keeps its entries and totals.
bool ShmSampleRing::prepare(const SharedMemoryAccess& access, bool freshTable,
                            std::string& problem) {
    if (!applyMode(fd_, access.group, access.ringMode(), problem)) return false;
    closeReaders();
    access_ = access;
    groupShared_ = access.group.has_value();
    const std::string rname = readersName(name_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd;
        bool created = false;
        fd.fd = ::shm_open(rname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd.fd >= 0) {
            created = true;
        } else if (errno == EEXIST) {
            fd.fd = ::shm_open(rname.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd.fd < 0 && errno == ENOENT) continue;
            if (fd.fd < 0 && errno == EACCES) {
                problem = "another user's object holds the readers' table name " + rname;
                return false;
            }
        }
        if (fd.fd < 0) {
            problem = errnoText("shm_open of the readers' table");
            return false;
        }
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) {
            problem = errnoText("fstat of the readers' table");
            return false;
        }
        if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
            problem = "another user's object holds the readers' table name " + rname;
            return false;
        }
        // Written with pwrite, never through a mapping a group member could
        // shrink: whatever readers left there is only checked for its magic.
        std::array<char, sizeof L::READERS_MAGIC> magic{};
        // Size and magic must both match; a short read also counts as not intact and has the table
        // written anew.
        const bool intact =
            static_cast<std::size_t>(st.st_size) == L::READERS_BYTES &&
            ::pread(fd.fd, magic.data(), magic.size(), 0) == static_cast<ssize_t>(magic.size()) &&
            std::memcmp(magic.data(), L::READERS_MAGIC, magic.size()) == 0;
        if (created || freshTable || !intact) {
            // The whole table is built in private memory first and then written out. ftruncate
            // brings an object of any other size to exactly READERS_BYTES.
            std::vector<std::byte> block(L::READERS_BYTES);
            ReaderTable::initialiseInto(block.data());
            if (::ftruncate(fd.fd, static_cast<off_t>(L::READERS_BYTES)) != 0 ||
                !writeAll(fd.fd, block.data(), block.size(), 0)) {
                problem = errnoText("writing the readers' table");
                if (created) ::shm_unlink(rname.c_str());
                return false;
            }
        }
        // A newly created table gets its group bits only after its contents are written, so the
        // group cannot open it half made.
        if (!applyMode(fd.fd, access.group, access.readersMode(), problem)) {
            if (created) ::shm_unlink(rname.c_str());
            return false;
        }
        // For a group-shared table readersMap_ stays null, and the methods below take that as the
        // sign to use the descriptor or to skip the work.
        if (!groupShared_) {
            // Only this user can shrink an owner-only table: it may be mapped.
            void* map =
                ::mmap(nullptr, L::READERS_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
            if (map == MAP_FAILED) {
                problem = errnoText("mmap of the readers' table");
                return false;
            }
            readersMap_ = static_cast<std::byte*>(map);
        }
        // Device and inode are remembered so that unlinkIfUnused() can tell this table from a
        // later one with the same name.
        readersDev_ = st.st_dev;
        readersIno_ = st.st_ino;
        readersFd_ = fd.release();
        return true;
    }
    problem = "the readers' table name kept changing while it was opened";
    return false;
}

// Resets both members, so a second call does nothing; prepare() and the destructor both rely on
// this.
void ShmSampleRing::closeReaders() {
    if (readersMap_) ::munmap(readersMap_, L::READERS_BYTES);
    readersMap_ = nullptr;
    if (readersFd_ >= 0) ::close(readersFd_);
    readersFd_ = -1;
}

// Must follow prepare(), which decides groupShared_ and maps the table that sleepers() points
// into.
void ShmSampleRing::attach() {
    memory_.attachProducer(static_cast<std::uint32_t>(::getpid()),
                           groupShared_ ? nullptr : sleepers(), groupShared_);
}

// Accepts only rings of the effective user, even where mode 0640 would let a group member open the
// object. readersFd_ stays -1, so acquireReaderSlot() returns -1 on this ring.
ShmSampleRing::Opened ShmSampleRing::openAsReader(const std::string& name) {
    Fd fd;
    fd.fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd.fd < 0) return {nullptr, Refusal::Failed, errnoText("shm_open")};
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return {nullptr, Refusal::Failed, errnoText("fstat")};
    if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))
        return {nullptr, Refusal::Foreign, "another user's object holds the name"};
    const std::size_t bytes = static_cast<std::size_t>(st.st_size);
    // Checked before mapping, because the header is read through the map. An object that was
    // created but not yet grown has 0 bytes and is refused here.
    if (bytes < L::HEADER_BYTES) return {nullptr, Refusal::Invalid, "the ring is not set up"};
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (map == MAP_FAILED) return {nullptr, Refusal::Failed, errnoText("mmap")};
    std::shared_ptr<ShmSampleRing> ring(new ShmSampleRing(
        name, fd.release(), static_cast<std::byte*>(map), bytes, st.st_dev, st.st_ino));
    const std::string problem = ring->memory_.problem(bytes);
    if (!problem.empty()) return {nullptr, Refusal::Invalid, problem};
    // The node count is read once and checked against the size; the reader
    // never looks at the header's again.
    const std::uint32_t nodes = ring->memory_.nodeCount();
    // The object may be larger than its nodes need but not smaller, so that every node index below
    // nodes_ stays inside the mapping.
    if (nodes == 0 || L::bytesFor(nodes) > bytes)
        return {nullptr, Refusal::Invalid, "the ring's node count does not fit the object"};
    ring->nodes_ = nodes;
    return {ring, Refusal::None, ""};
}

// Works on the object already mapped, not on whatever the name now refers to. If the role is still
// held it returns true at once and `access` is not applied.
bool ShmSampleRing::reacquireProducer(const SharedMemoryAccess& access, std::string& problem) {
    if (producer_) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        problem = errnoText("fstat");
        return false;
    }
    // The size must equal bytes_ because the existing mapping is used again: after a shrink,
    // access past the new end would raise SIGBUS.
    if (st.st_uid != ::geteuid() || !isRingMode(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != bytes_) {
        problem = "the ring's owner, mode or size changed since the last session";
        return false;
    }
    if (!lockByte(fd_, 0)) {
        problem = "another producer holds the ring";
        return false;
    }
    // Passing false keeps an intact readers' table, unlike openAsProducer, which starts a new one.
    if (!prepare(access, false, problem)) {
        unlockByte(fd_, 0);
        return false;
    }
    producer_ = true;
    attach();
    return true;
}

// Uses the access of the last prepare() and drops the problem text.
bool ShmSampleRing::acquireProducer() {
    std::string problem;
    return reacquireProducer(access_, problem);
}

// Detaches while the lock is still held; in the other order the detach could hit the header after
// another producer had attached. The mapping and descriptors stay open for reacquireProducer().
void ShmSampleRing::releaseProducer() {
    if (!producer_) return;
    memory_.detachProducer();
    producer_ = false;
    unlockByte(fd_, 0);
}

// Takes the first slot whose lock is granted, or returns -1 when there is none. Slot s is guarded
// by byte 1 + s, so slot 0 uses byte 1. These are only lock ranges and have no link to the data
// stored at those offsets.
int ShmSampleRing::acquireReaderSlot() {
    if (readersFd_ < 0) return -1;
    for (int s = 0; s < static_cast<int>(L::READER_SLOTS); ++s) {
        if (!lockByte(readersFd_, 1 + s)) continue;
        // Matches one table entry byte for byte: pid at 0, padding at 4, read index at 8, overruns
        // at 16, 24 bytes in all. Writing it whole clears what an earlier holder of the slot left.
        struct {
            std::uint32_t pid;
            std::uint32_t pad;
            std::uint64_t readIndex;
            std::uint64_t overruns;
        } entry{static_cast<std::uint32_t>(::getpid()), 0, 0, 0};
        static_assert(sizeof entry == 24);
        writeAll(readersFd_, &entry, sizeof entry,
                 static_cast<off_t>(L::OFF_READERS + s * L::READER_ENTRY_BYTES));
        return s;
    }
    return -1;
}

// The pid is cleared before the lock is dropped; afterwards the write could erase the pid of a
// reader that had just taken the slot.
void ShmSampleRing::releaseReaderSlot(int slot) {
    if (slot < 0 || readersFd_ < 0) return;
    const std::uint32_t none = 0;
    writeAll(readersFd_, &none, sizeof none,
             static_cast<off_t>(L::OFF_READERS + slot * L::READER_ENTRY_BYTES + L::RD_PID));
    unlockByte(readersFd_, 1 + slot);
}

// Adds to the table's total and to the slot's own count. Without a mapping, a negative slot adds
// to the total alone.
void ShmSampleRing::noteReaderLost(int slot, std::uint64_t lost) {
    if (readersMap_) {
        ReaderTable(readersMap_).addOverruns(slot, lost);
        return;
    }
    if (readersFd_ < 0) return;
    // A report for other processes: read, add, write (another reader's
    // addition at the same moment may be missed).
    const auto add = [&](off_t at) {
        // A failed or short read counts as 0, so the sum restarts from `lost`. Normally a stored 7
        // with 3 lost is written back as 10.
        std::uint64_t v = 0;
        if (::pread(readersFd_, &v, sizeof v, at) != static_cast<ssize_t>(sizeof v)) v = 0;
        v += lost;
        writeAll(readersFd_, &v, sizeof v, at);
    };
    add(static_cast<off_t>(L::RO_OVERRUN_TOTAL));
    if (slot >= 0)
        add(static_cast<off_t>(L::OFF_READERS + slot * L::READER_ENTRY_BYTES + L::RD_OVERRUNS));
}

void ShmSampleRing::noteReaderIndex(int slot, std::uint64_t index) {
    // Without a mapping (a group-shared table) a read would cost a system
    // call: the entry then keeps the index it started at.
    if (readersMap_) ReaderTable(readersMap_).publishReaderIndex(slot, index);
}

// The pointer leads into the mapped table and is valid only until closeReaders(). It is null when
// the table is group-shared or not open.
std::uint32_t* ShmSampleRing::sleepers() {
    return readersMap_ ? ReaderTable(readersMap_).sleepersWord() : nullptr;
}

// Compares device and inode of whatever the name opens now. The open fd_ keeps this object alive,
// so its inode number cannot pass to a newer one. A name that cannot be opened gives false.
bool ShmSampleRing::isNamedBy(const std::string& name) const {
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    ::close(fd);
    return same;
}

void ShmSampleRing::unlinkIfUnused() {
    // Without the role, the lock is taken for the duration of the call, so no producer can take
    // the ring over between the check and the unlink. A ring from openAsReader cannot get this
    // lock and so never removes the names.
    if (!producer_ && !lockByte(fd_, 0)) return;  // another producer took it over
    if (isNamedBy(name_)) {
        ::shm_unlink(name_.c_str());
        const std::string rname = readersName(name_);
        const int fd = ::shm_open(rname.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) {
            struct stat st {};
            // The table is compared on its own, since its name may have been given to a new object
            // even though the ring's was not.
            if (::fstat(fd, &st) == 0 && st.st_dev == readersDev_ && st.st_ino == readersIno_)
                ::shm_unlink(rname.c_str());
            ::close(fd);
        }
    }
    // Only a lock taken by this call is given back; a current producer keeps its role.
    if (!producer_) unlockByte(fd_, 0);
}

}  // namespace ServerModel

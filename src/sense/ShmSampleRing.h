#pragma once
// ShmSampleRing: the sample ring in POSIX shared memory (shm_open), so that
// readers in other processes map the same records (docs/sense-ring.md).
//
// Two objects, split by who may write them:
//  - the ring (the name), written by the producer alone: owner-only (0600),
//    or readable by one named group (0640) when the access says so;
//  - the readers' table (the name + RingLayout::READERS_SUFFIX), which
//    readers write: 0600, or 0660 for the group.
// An object another user owns is never used, so no other account can feed
// records of its own. The producer role is an open-file-description lock on
// byte 0 of the ring (only its owner can open it for writing) and each reader
// entry a lock on byte 1 + entry of the readers' table: the kernel drops them
// when their process dies, so a dead producer or reader never wedges the
// ring, and a ring a dead producer left behind is taken over by the next one.
//
// The producer never maps a readers' table the group may write (a member
// could shrink it under the mapping): it then wakes sleeping readers at every
// publish, and this process's readers note their entries with pwrite.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "sense/SampleRing.h"

namespace ServerModel {

// Who may open the shared-memory objects besides their owner.
struct SharedMemoryAccess {
    std::optional<gid_t> group;  // none: owner only; a group: it may read the ring
    mode_t ringMode() const { return group ? 0640 : 0600; }
    mode_t readersMode() const { return group ? 0660 : 0600; }

    // The access a settings value names: "" for owner only, or a group name.
    // A group that does not exist gives owner only and sets `problem`.
    static SharedMemoryAccess forGroupName(const std::string& groupName, std::string& problem);
};

class ShmSampleRing final : public SampleRingStore {
  public:
    enum class Refusal { None, Busy, Foreign, Invalid, Failed };
    struct Opened {
        std::shared_ptr<ShmSampleRing> ring;  // null when refused
        Refusal refusal = Refusal::None;
        std::string reason;
    };

    // Opens or creates the object `name` ("/" + ring name) and its readers'
    // table, and takes the producer role. Refused as Busy when another
    // producer holds it, Foreign when another user owns either object,
    // Invalid when an existing ring has another mode, size or layout than
    // this library makes, Failed on a system error. A valid ring of this
    // user without a producer is taken over, started afresh.
    static Opened openAsProducer(const std::string& name, const SharedMemoryAccess& access);
    // Opens an existing ring read-only for reading (no producer role, no
    // entry in the readers' table), after checking its header against its size.
    static Opened openAsReader(const std::string& name);
    // The readers' table of the ring `name`.
    static std::string readersName(const std::string& name);

    ~ShmSampleRing() override;

    // The next session of this process: checks the object again (owner, mode,
    // size) and takes the role; false with `problem` when it may not.
    bool reacquireProducer(const SharedMemoryAccess& access, std::string& problem);
    bool acquireProducer() override;
    void releaseProducer() override;
    int acquireReaderSlot() override;
    void releaseReaderSlot(int slot) override;
    void noteReaderLost(int slot, std::uint64_t lost) override;
    void noteReaderIndex(int slot, std::uint64_t index) override;
    std::uint32_t* sleepers() override;

    const std::string& name() const { return name_; }
    // Whether `name` still names this object (and not a newer one).
    bool isNamedBy(const std::string& name) const;
    // Removes the names when no other producer holds the object; mappings stay.
    void unlinkIfUnused();

  private:
    ShmSampleRing(std::string name, int fd, std::byte* map, std::size_t bytes, dev_t dev,
                  ino_t ino);
    bool lockByte(int fd, off_t byte);
    void unlockByte(int fd, off_t byte);
    // Applies the access to the ring and opens (or makes) its readers' table.
    bool prepare(const SharedMemoryAccess& access, bool freshTable, std::string& problem);
    void closeReaders();
    void attach();

    std::string name_;
    int fd_;
    std::byte* map_;
    std::size_t bytes_;
    dev_t dev_;
    ino_t ino_;
    bool producer_ = false;
    int readersFd_ = -1;
    dev_t readersDev_ = 0;
    ino_t readersIno_ = 0;
    std::byte* readersMap_ = nullptr;  // owner-only table: mapped for the sleeper count
    bool groupShared_ = false;
    SharedMemoryAccess access_;
};

}  // namespace ServerModel

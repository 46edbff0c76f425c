#pragma once
// ShmSampleRing: the sample ring in a POSIX shared-memory object (shm_open),
// so that readers in other processes map the same records
// (docs/sense-ring.md).
//
// The object is created owner-only (0600), or 0660 for one named group when
// the access says so; an object another user owns is never used, so no other
// account can read the samples or feed records of its own. The producer role
// is an open-file-description lock on byte 0 of the object and each reader
// entry a lock on byte 1 + entry: the kernel drops them when their process
// dies, so a dead producer or reader never wedges the ring, and a ring a dead
// producer left behind is taken over by the next one.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "sense/SampleRing.h"

namespace ServerModel {

// Who may open the shared-memory objects besides their owner.
struct SharedMemoryAccess {
    std::optional<gid_t> group;  // none: owner only (0600); a group: 0660 for it
    mode_t mode() const { return group ? 0660 : 0600; }

    // The access a settings value names: "" for owner only, or a group name.
    // A group that does not exist gives owner only and sets `problem`.
    static SharedMemoryAccess forGroupName(const std::string& groupName, std::string& problem);
};

class ShmSampleRing final : public SampleRingStore {
  public:
    enum class Refusal { None, Busy, Foreign, Failed };
    struct Opened {
        std::shared_ptr<ShmSampleRing> ring;  // null when refused
        Refusal refusal = Refusal::None;
        std::string reason;
    };

    // Opens or creates the object `name` ("/" + ring name) and takes the
    // producer role. Refused as Busy when another producer holds it, Foreign
    // when another user owns it, Failed on a system error. A ring of another
    // layout, or one being created by nobody, is made afresh.
    static Opened openAsProducer(const std::string& name, const SharedMemoryAccess& access);
    // Opens an existing object for reading (no producer role).
    static Opened openAsReader(const std::string& name);

    ~ShmSampleRing() override;

    bool acquireProducer() override;
    void releaseProducer() override;
    int acquireReaderSlot() override;
    void releaseReaderSlot(int slot) override;

    const std::string& name() const { return name_; }
    // Whether `name` still names this object (and not a newer one).
    bool isNamedBy(const std::string& name) const;
    // Applies the access to the object (mode and group).
    bool applyAccess(const SharedMemoryAccess& access, std::string& problem);
    // Removes the name when no other producer holds the object; mappings stay.
    void unlinkIfUnused();

  private:
    ShmSampleRing(std::string name, int fd, std::byte* map, std::size_t bytes, dev_t dev,
                  ino_t ino);
    bool lockByte(off_t byte, bool wait = false);
    void unlockByte(off_t byte);

    std::string name_;
    int fd_;
    std::byte* map_;
    std::size_t bytes_;
    dev_t dev_;
    ino_t ino_;
    bool producer_ = false;
};

}  // namespace ServerModel

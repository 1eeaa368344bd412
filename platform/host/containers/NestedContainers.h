#pragma once
// Containers held by the files of other containers: a disk image in a ZIP,
// a ZIP in a CD image, an archive in a FAT image.  Such a file is read
// through the container that holds it, which unpacks an archive's member
// into memory only up to kContainerMemberByteLimit.  A longer member that
// holds a container, whose files may lie anywhere in it, is unpacked once,
// whole, into an unlinked temporary file ($TMPDIR, else /tmp), which goes
// with the last reader of the inner container.  The run's temporary space
// bounds what such files hold at once; a member the space cannot take
// whole is taken as far as it goes, and its container says it was cut.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/host/UniqueFd.h"
#include "platform/host/containers/Container.h"

// Room enough for the largest FAT16 disk and the CDs of DOS's days.
inline constexpr uint64_t kDefaultTemporarySpace = uint64_t{4} << 30;

// The bytes the temporary files of a run may hold at once.
class TemporarySpace {
public:
    explicit TemporarySpace(uint64_t limit = kDefaultTemporarySpace) : m_limit(limit) {}
    TemporarySpace(const TemporarySpace&) = delete;
    TemporarySpace& operator=(const TemporarySpace&) = delete;

    void SetLimit(uint64_t limit);
    // Up to `wanted` bytes of room, as many as are left: how many.
    [[nodiscard]] uint64_t Take(uint64_t wanted);
    void GiveBack(uint64_t bytes);
    [[nodiscard]] uint64_t Held() const;

private:
    mutable std::mutex m_lock;
    uint64_t m_limit;
    uint64_t m_held = 0;
};

using SharedTemporarySpace = std::shared_ptr<TemporarySpace>;

// How a temporary file comes to have no name: made without one, as Linux
// makes it (O_TMPFILE), or made under a name of its own that is taken away
// at once, where the file system makes none without a name.
enum class TemporaryFileWay { Unnamed, NamedThenUnlinked };

// A new file in `directory` that no name leads to, open to read and
// write by this process alone; closed, its bytes are gone.  Not open, with
// the host error in `hostError`, when none can be made.
[[nodiscard]] UniqueFd OpenTemporaryFile(const std::string& directory, TemporaryFileWay way, int& hostError);
// The directory of the run's temporary files: $TMPDIR, else /tmp.
[[nodiscard]] std::string TemporaryDirectory();

// The bytes of a container's file, and what kept some of them out.
struct WholeMember {
    SharedByteSource WholeMemberBytes;
    // TemporarySpace when the run's temporary space cut the bytes short;
    // what the container itself could not deliver it says of itself.
    ReadingGap WholeMemberGap = ReadingGap::None;
};
// The file `node` of `container` whole: read through the container, or,
// when the container holds it only in part, unpacked into a temporary file
// as far as `space` (and the disk under it) takes it; past that, and where
// no temporary file can be made at all, it reads as it does in memory.
[[nodiscard]] WholeMember WholeMemberOf(const SharedContainer& container, ContainerNodeIndex node,
                                        const SharedTemporarySpace& space);

// The container the file `node` of `container` holds, opened with
// `opening` (its work budget); null when it holds none.  A member the
// container holds only in part is unpacked into a temporary file first,
// within `space`; when the space cut it short, the inner container is
// marked incomplete for it, or, when what was taken opens as none, the
// outer one.
[[nodiscard]] SharedContainer OpenContainerOfMember(const SharedContainer& container, ContainerNodeIndex node,
                                                    const ContainerOpening& opening,
                                                    const SharedTemporarySpace& space);

#pragma once
// An opened container: a FAT file system in a disk image, a CD image or an
// archive, seen as a tree of DOS directory entries (ContainerTree.h) whose
// files can be read at any offset.  Every container is read-only.
//
// What a container cannot deliver (a sector past the end of a truncated
// image, a broken cluster chain, damaged compressed data, bytes of a
// member past kContainerMemberByteLimit, work past the container's budget)
// is a read fault, EIO, as a sector a disk cannot read: the caller judges
// it as it judges a host read error.  The container then says that it was
// read only in part, and why (Gap), so that what it could not deliver is
// never passed over in silence.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/HostAttempt.h"
#include "platform/host/containers/ContainerByteSource.h"
#include "platform/host/containers/ContainerTree.h"
#include "platform/host/containers/ContainerWorkBudget.h"

enum class ContainerFormat : uint8_t {
    None,
    FatImage,          // a FAT file system from the first sector on
    PartitionedImage,  // a DOS partition table holding FAT partitions
    CdImage,           // ISO 9660
    Zip,
    Lha,
    Cab,
    Rar,
    SevenZip,
    Tar,
    // gzip, bzip2 or xz: an archive only when a tar lies inside.
    CompressedStream,
};

// The most of one compressed member that is unpacked and kept: DOS
// programs are far smaller, and file examination reads the start, the
// entry point and the end.  A member longer than this is listed with its
// full size; its bytes past the limit read as a read fault, so that the
// scan reports the file it could not read instead of never seeing it.
// A longer member that holds a container of its own (a disk image, an
// archive) is unpacked whole into a temporary file instead
// (NestedContainers.h), since its files may lie anywhere in it.
inline constexpr size_t kContainerMemberByteLimit = 8u << 20;
// Unpacked members kept at once in one archive.
inline constexpr size_t kContainerCachedMembers = 4;
// The work one archive may cost: bytes taken from its source and bytes
// unpacked, listing, skipping and reading together.  Enough to read every
// member of an ordinary archive several times over; a bomb meets it soon.
inline constexpr uint64_t kContainerBaseWork = 64u << 20;
inline constexpr uint64_t kContainerWorkPerSourceByte = 32;

// Where the bytes of a member unpacked whole go, from its start on.
class ContainerMemberSink {
public:
    virtual ~ContainerMemberSink() = default;
    // Takes the next `count` bytes of the member; false when it takes no
    // more, which ends the unpacking.
    [[nodiscard]] virtual bool TakeMemberBytes(const uint8_t* bytes, size_t count) = 0;
};

// The budget of a container that has one of its own: one found in a tree
// or on a drive, or a drive's own image.
[[nodiscard]] inline SharedWorkBudget WorkBudgetOfSource(uint64_t sourceLength) {
    return std::make_shared<ContainerWorkBudget>(kContainerBaseWork + kContainerWorkPerSourceByte * sourceLength);
}

// What DOS function 36h tells of a drive.
struct ContainerFreeSpace {
    uint32_t FreeSpaceBytesPerSector = 0;
    uint32_t FreeSpaceSectorsPerCluster = 0;
    uint64_t FreeSpaceFreeClusters = 0;
    uint64_t FreeSpaceTotalClusters = 0;

    // Bytes free as DosServices::FreeSpace gives them: capped at 7FFFFFFFh.
    [[nodiscard]] int32_t FreeBytes() const;
};

class FatImageChanges;

class Container {
public:
    virtual ~Container() = default;

    [[nodiscard]] virtual ContainerFormat Format() const = 0;
    [[nodiscard]] virtual const ContainerTree& Tree() const = 0;
    // Up to `count` bytes of the file `node` from `offset` on; `read` is
    // how many (fewer only at the file's end).  A file's end is its node's
    // full size.  Safe to call from several threads.
    [[nodiscard]] virtual HostAttempt ReadMember(ContainerNodeIndex node, uint64_t offset, uint8_t* bytes, size_t count,
                                                 size_t& read) = 0;
    [[nodiscard]] virtual ContainerFreeSpace FreeSpace() = 0;
    // The FAT image a drive may change, null for every other container.
    [[nodiscard]] virtual FatImageChanges* FatChanges() { return nullptr; }
    // The volume label of a FAT file system, as its root directory holds it.
    [[nodiscard]] virtual std::optional<FcbName> VolumeLabel() const { return std::nullopt; }
    // Whether ReadMember gives only the first kContainerMemberByteLimit
    // bytes of the file `node`: a member of an archive longer than that.
    [[nodiscard]] virtual bool IsMemberHeldInPart(ContainerNodeIndex) const { return false; }
    // The bytes of the file `node` from its start, in order, into `sink`,
    // past the member limit: to the file's end or until the sink takes no
    // more (success), or until its data or the work budget ends (a read
    // fault).  Bytes unpacked count against the budget as ReadMember's do.
    [[nodiscard]] virtual HostAttempt UnpackMember(ContainerNodeIndex node, ContainerMemberSink& sink);

    // What could not be read of the container, the first reason met: what
    // its tree leaves out, what a read could not deliver, and for the
    // container whose budget it is, a budget spent (by it or by the
    // containers opened from its members).  None while everything asked
    // for was read.
    [[nodiscard]] ReadingGap Gap() const {
        if (ReadingGap listed = Tree().Gap(); listed != ReadingGap::None) return listed;
        if (ReadingGap read = m_readGap.load(); read != ReadingGap::None) return read;
        return m_ownsWorkBudget && m_workBudget->IsSpent() ? ReadingGap::WorkBudget : ReadingGap::None;
    }
    // Why a read of it came short: its reason, or damage where it knows none.
    [[nodiscard]] ReadingGap ReasonOfFailedRead() const {
        ReadingGap gap = Gap();
        return gap != ReadingGap::None ? gap : ReadingGap::Damaged;
    }
    // Says that the container cannot deliver all it holds, and why: its
    // reader calls it when a read comes short, and so does whatever cuts a
    // member short for it.  The first reason stays.
    void MarkIncomplete(ReadingGap reason) {
        ReadingGap none = ReadingGap::None;
        m_readGap.compare_exchange_strong(none, reason);
    }
    // The budget its work is charged to, handed down to every container
    // opened from its members.
    [[nodiscard]] const SharedWorkBudget& WorkBudget() const { return m_workBudget; }

protected:
    // The budget of the opening, or without one a budget of its own by its
    // source's length.
    Container(SharedWorkBudget budget, WorkBudgetRole role, uint64_t sourceLength)
        : m_ownsWorkBudget(budget == nullptr || role == WorkBudgetRole::Own),
          m_workBudget(budget != nullptr ? std::move(budget) : WorkBudgetOfSource(sourceLength)) {}

private:
    bool m_ownsWorkBudget;
    SharedWorkBudget m_workBudget;
    std::atomic<ReadingGap> m_readGap{ReadingGap::None};
};

using SharedContainer = std::shared_ptr<Container>;

// What a read of `count` bytes from `offset` may take of a file: the bytes
// up to its end (0 at or past it), in `wanted`; access denied for a node
// that is no file.  Every reader's ReadMember begins with it.
[[nodiscard]] inline HostAttempt MemberReadRange(const ContainerNode& node, uint64_t offset, size_t count,
                                                 size_t& wanted) {
    wanted = 0;
    if (node.NodeKind != ContainerNodeKind::File) return AttemptFailed(DosError::AccessDenied);
    if (offset < node.NodeFullSize) wanted = static_cast<size_t>(std::min<uint64_t>(count, node.NodeFullSize - offset));
    return AttemptSucceeded();
}

struct ContainerOpening {
    // The format expected, or None to go by the content.
    ContainerFormat OpeningFormat = ContainerFormat::None;
    // For a partitioned image: the partition by its number (1 to 4 the
    // primary table's slots, 5 on the logical partitions in their chain's
    // order); 0 for the first FAT partition.
    uint32_t OpeningPartition = 0;
    // The budget its work is charged to: that of the container it is a
    // member of, or its own, which the caller keeps for the container's
    // file; none for a budget of its own, by its source's length.
    SharedWorkBudget OpeningBudget;
    WorkBudgetRole OpeningBudgetRole = WorkBudgetRole::HandedDown;
};

// What the first bytes of a source say it is; None for anything else (an
// ARJ archive included, which the libraries do not read).  A program
// (MZ, or anything without a container's signature at its start) is never
// taken for a container.  Confirmed only by OpenContainer.
[[nodiscard]] ContainerFormat RecognizeContainer(const ContainerByteSource& source);

// A file of a container, read as a source of its own: the bytes of a
// container inside another one.  It holds the container, which caches what
// it unpacks; a read it cannot deliver fails for the container's reason.
[[nodiscard]] SharedByteSource MemberSourceOf(SharedContainer container, ContainerNodeIndex node);

// Opens the container; null when the source is not one of the formats or
// is too damaged to be opened: it then stays a plain file.
[[nodiscard]] SharedContainer OpenContainer(SharedByteSource source, const ContainerOpening& opening = {});

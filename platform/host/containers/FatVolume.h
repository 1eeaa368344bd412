#pragma once
// A FAT12, FAT16 or FAT32 file system in a disk image, read as DOS reads
// it: the boot sector's parameter block, the first FAT copy, cluster
// chains, the 32-byte directory slots and, on FAT32, the information
// sector's free count.  Also the DOS partition table in front of a hard
// disk's file systems, its extended partitions included.
//
// Every byte comes through one store (FatByteStore), and what is kept of
// the image (pieces of the FAT, the chains of the files read last, the
// free count) is kept here and nowhere else: every change of the image
// goes through the volume (FatVolumeWrites.cpp), and every change of the
// FAT through one routine, which brings what is kept up to date.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Platform.h"
#include "platform/host/UniqueFd.h"
#include "platform/host/containers/ContainerByteSource.h"

static_assert(std::endian::native == std::endian::little, "the disk's words are read in place: a little-endian host");

inline constexpr size_t kFatSlotLength = 32;
inline constexpr uint8_t kFatLongNameAttributes = 0x0F;
inline constexpr uint8_t kFatVolumeLabelAttribute = 0x08;
inline constexpr uint8_t kFatDirectoryAttribute = 0x10;
inline constexpr uint8_t kFatDeletedMark = 0xE5;
// A name whose first byte is E5h is stored with 05h there.
inline constexpr uint8_t kFatStoredE5 = 0x05;
// The most a FAT directory holds: 65536 slots.
inline constexpr uint64_t kFatLargestDirectorySlots = 65536;
// The largest file a slot's 32-bit length can give.
inline constexpr uint64_t kFatLargestFileBytes = 0xFFFFFFFF;
// The directory number of the root: the fixed region of FAT12 and FAT16,
// the root's chain on FAT32 (a ".." slot holds 0 for the root as well).
inline constexpr uint32_t kFatRootDirectory = 0;

// One slot of a directory as the disk holds it.
struct [[gnu::packed]] FatDirectorySlot {
    uint8_t SlotName[11];
    uint8_t SlotAttributes;
    uint8_t SlotReserved;
    uint8_t SlotCreationTenths;
    uint16_t SlotCreationTime;
    uint16_t SlotCreationDate;
    uint16_t SlotAccessDate;
    // FAT32 only: FAT12 and FAT16 keep the word for other uses.
    uint16_t SlotStartClusterHigh;
    uint16_t SlotTime;
    uint16_t SlotDate;
    uint16_t SlotStartClusterLow;
    uint32_t SlotSize;
};
static_assert(sizeof(FatDirectorySlot) == kFatSlotLength);

enum class FatKind : uint8_t { Fat12, Fat16, Fat32 };

// The boot sector's parameter block, and what DOS works out of it.
struct FatGeometry {
    FatKind GeometryKind = FatKind::Fat12;
    uint32_t GeometryBytesPerSector = 0;
    uint32_t GeometrySectorsPerCluster = 0;
    uint32_t GeometryReservedSectors = 0;
    // How many copies of the FAT the disk keeps; reading takes the first.
    uint32_t GeometryFatCopies = 0;
    uint32_t GeometryRootEntries = 0;
    uint64_t GeometryTotalSectors = 0;
    uint64_t GeometrySectorsPerFat = 0;
    // FAT32: the root directory's first cluster and the information sector.
    uint32_t GeometryRootCluster = 0;
    uint32_t GeometryInformationSector = 0;
    // The first sector past the FATs (the root directory of FAT12 and
    // FAT16), the first sector of cluster 2, and the clusters from 2 on.
    uint64_t GeometryFirstRootSector = 0;
    uint64_t GeometryFirstClusterSector = 0;
    uint64_t GeometryClusterCount = 0;

    [[nodiscard]] uint64_t ClusterBytes() const {
        return static_cast<uint64_t>(GeometryBytesPerSector) * GeometrySectorsPerCluster;
    }
    [[nodiscard]] bool IsClusterOnDisk(uint64_t cluster) const {
        return cluster >= 2 && cluster < GeometryClusterCount + 2;
    }
};

// The geometry of a boot sector (512 bytes) that holds a FAT file system
// DOS could read: sector and cluster sizes powers of two, at least one
// reserved sector, FAT and cluster.  FAT32 is the parameter block whose
// 16-bit FAT size is 0; otherwise fewer than 4085 clusters are FAT12.
[[nodiscard]] std::optional<FatGeometry> FatGeometryOf(const uint8_t* bootSector);

[[nodiscard]] uint32_t SlotStartCluster(const FatDirectorySlot& slot, FatKind kind);
// The first cluster put into a slot: the high word too on FAT32 only, as
// FAT12 and FAT16 keep that word for other uses.
void SetSlotStartCluster(FatDirectorySlot& slot, uint32_t cluster, FatKind kind);
// The slot's stamp as DOS gives it: the date in the high half.
[[nodiscard]] inline uint32_t SlotStamp(const FatDirectorySlot& slot) {
    return static_cast<uint32_t>(slot.SlotDate) << 16 | slot.SlotTime;
}

// How a read of the image went.  A source that cannot deliver (a host
// read error, a member of another container cut short) fails for the
// source's reason; bytes the image does not hold, a chain that ends, loops
// or leaves the disk, are damage.
enum class FatReadOutcome : uint8_t { Read, Damaged, SourceFailed };

// How a change of the image went.  Where it did not go, the reason says
// whether anything was written: a volume without a way to write, a disk
// or directory too full, a name taken, a slot or length out of reach, or
// damage found before the first write leave the image as it was; a write
// the host refused (WriteFailed, with its error number) can come after
// other writes of the change, in the order that leaves the disk sound.
enum class FatWriteOutcome : uint8_t {
    Written,
    ReadOnly,
    DiskFull,
    DirectoryFull,
    NameTaken,
    NoSuchSlot,
    TooLarge,
    Damaged,
    SourceFailed,
    WriteFailed,
};
struct FatWriteResult {
    FatWriteOutcome ResultOutcome = FatWriteOutcome::Written;
    int ResultHostError = 0;
};
[[nodiscard]] inline FatWriteResult FatWritten() { return FatWriteResult{}; }
[[nodiscard]] inline FatWriteResult FatWriteRefused(FatWriteOutcome outcome) { return FatWriteResult{outcome, 0}; }
[[nodiscard]] inline bool IsWritten(const FatWriteResult& result) {
    return result.ResultOutcome == FatWriteOutcome::Written;
}

// Where the bytes of a writable image go: the host file its byte source
// reads, so that a read after a write sees the write.
class FatWriteTarget {
public:
    virtual ~FatWriteTarget() = default;
    // All `count` bytes at `offset` of the image, or WriteFailed with the
    // host error.
    [[nodiscard]] virtual FatWriteResult WriteImageBytes(uint64_t offset, const uint8_t* bytes, size_t count) = 0;
};
using SharedFatWriteTarget = std::shared_ptr<FatWriteTarget>;

// A host file opened read-write: the source that reads it and the target
// that writes it, over one open file.
struct FatWritableImage {
    SharedByteSource ImageSource;
    SharedFatWriteTarget ImageTarget;
};
// Takes over a descriptor opened read-write (closed with the image); none,
// with the host error in `hostError`, when it is no regular file.
[[nodiscard]] std::optional<FatWritableImage> FatWritableImageOfDescriptor(int fd, int& hostError);
[[nodiscard]] std::optional<FatWritableImage> OpenFatWritableImage(const std::string& hostPath, int& hostError);
// Writes through a descriptor opened read-write (closed with the target).
[[nodiscard]] SharedFatWriteTarget FatWriteTargetOfDescriptor(UniqueFd fd);

// The one way to the image's bytes: the volume's offsets from its boot
// sector on, over the source the container is read from.
class FatByteStore {
public:
    // Without a target the store is read-only: every write is refused.
    FatByteStore(SharedByteSource source, uint64_t volumeOffset, SharedFatWriteTarget target = nullptr)
        : m_source(std::move(source)), m_volumeOffset(volumeOffset), m_target(std::move(target)) {}

    // Exactly `count` bytes from `offset` of the volume, or the reason why not.
    [[nodiscard]] FatReadOutcome ReadVolumeBytes(uint64_t offset, uint8_t* bytes, size_t count) const;
    // Up to `count` bytes: how many the image holds there, -1 when the
    // source could not read them.
    [[nodiscard]] int64_t ReadVolumeBytesHeld(uint64_t offset, uint8_t* bytes, size_t count) const;
    [[nodiscard]] ReadingGap GapOf(FatReadOutcome outcome) const {
        return outcome == FatReadOutcome::SourceFailed ? m_source->ReadFailureGap() : ReadingGap::Damaged;
    }

    [[nodiscard]] bool IsWritable() const { return m_target != nullptr; }
    // From now on writes go to `target`, the same file the source reads.
    void SetTarget(SharedFatWriteTarget target) { m_target = std::move(target); }
    // Exactly `count` bytes at `offset` of the volume, within the image as
    // it was opened (a disk does not grow), or the reason why not.
    [[nodiscard]] FatWriteResult WriteVolumeBytes(uint64_t offset, const uint8_t* bytes, size_t count) const;

private:
    SharedByteSource m_source;
    uint64_t m_volumeOffset;
    SharedFatWriteTarget m_target;
};

// A slot of a directory: the directory by its first cluster
// (kFatRootDirectory for the root), the slot by its number in stored order.
struct FatSlotPlace {
    uint32_t PlaceDirectory = kFatRootDirectory;
    uint32_t PlaceIndex = 0;
};

// What reading a directory delivered: its slots in stored order as far as
// they could be read, and why the rest could not be, if anything is left.
struct FatDirectoryRead {
    std::vector<FatDirectorySlot> DirectorySlots;
    FatReadOutcome DirectoryEnd = FatReadOutcome::Read;
};

class FatVolume {
public:
    // The file system whose boot sector lies at `volumeOffset` of the
    // source; writable when a target for the source's file is given.
    [[nodiscard]] static std::unique_ptr<FatVolume> Open(SharedByteSource source, uint64_t volumeOffset,
                                                         SharedFatWriteTarget target = nullptr);

    [[nodiscard]] const FatGeometry& Geometry() const { return m_geometry; }
    [[nodiscard]] const FatByteStore& Store() const { return m_store; }

    // The slots of the root directory: the fixed region of FAT12 and
    // FAT16, the root's cluster chain on FAT32.
    [[nodiscard]] FatDirectoryRead ReadRootDirectory();
    // The slots of the directory whose chain starts at `firstCluster`, up
    // to the most a directory can hold: whole clusters, in as few reads as
    // the chain's runs allow.
    [[nodiscard]] FatDirectoryRead ReadDirectory(uint32_t firstCluster);
    // `count` bytes of the file of `fileSize` bytes whose chain starts at
    // `firstCluster`, from `offset` on: one read per run of adjoining
    // clusters.  The chain is followed once for the whole file, which is
    // damaged as a whole when the chain does not reach its size.
    [[nodiscard]] FatReadOutcome ReadFileBytes(uint32_t firstCluster, uint64_t fileSize, uint64_t offset,
                                               uint8_t* bytes, size_t count);
    // The free clusters: the FAT32 information sector's count where it
    // holds a plausible one, as DOS takes it, otherwise the FAT's free
    // entries; what the image does not hold counts as used.
    [[nodiscard]] uint64_t FreeClusters();

    // The FAT's entry of a cluster; none when the FAT does not hold it.
    [[nodiscard]] std::optional<uint32_t> FatEntry(uint64_t cluster);
    [[nodiscard]] uint64_t ClusterOffset(uint64_t cluster) const {
        return (m_geometry.GeometryFirstClusterSector + (cluster - 2) * m_geometry.GeometrySectorsPerCluster) *
               m_geometry.GeometryBytesPerSector;
    }

    // Reads of the image made so far, for the tests that count the work.
    [[nodiscard]] uint64_t ReadsMade() const { return m_readsMade.load(); }

    // ---- changes, as DOS makes them on a disk (FatVolumeWrites.cpp) ----
    // Each is whole under the volume's lock, and writes in an order that a
    // stop between any two writes leaves at worst clusters no file owns
    // (lost clusters, a chain longer than its file) or a wrong free count:
    // never two files in one cluster, never a file longer than its chain.
    // Every FAT change goes to every FAT copy, the first copy first, and on
    // FAT32 the information sector's free count (the FAT's own, counted
    // before the first change, whatever the sector stated) and its next
    // free cluster (the lowest free one) are written after the change's
    // FAT writes.  A write that fails makes the volume read again what it
    // kept, as the disk may hold less of the change than it does.

    // The slot at a place; NoSuchSlot past the directory's end.
    [[nodiscard]] FatWriteResult ReadSlot(const FatSlotPlace& place, FatDirectorySlot& slot);
    // The slot's 32 bytes in place: its length, first cluster, stamp and
    // attributes as given (the caller keeps them true to the FAT).
    [[nodiscard]] FatWriteResult WriteSlot(const FatSlotPlace& place, const FatDirectorySlot& slot);
    // `count` bytes into the file of the slot from `offset` on.  Within its
    // length they are written in place, one write per run of its clusters.
    // Past its length the file grows: clusters taken from the FAT first (the
    // first free ones from cluster 2 on, linked after its last one, or its
    // first when it has none), the bytes between its old length and
    // `offset` zeros, its new length in the slot last.  Too few free
    // clusters refuse the whole write (DiskFull), writing nothing.
    [[nodiscard]] FatWriteResult WriteFileBytes(const FatSlotPlace& file, uint64_t offset, const uint8_t* bytes,
                                                size_t count);
    // The file grown to `length` with zeros; a shorter length changes nothing.
    [[nodiscard]] FatWriteResult ExtendFile(const FatSlotPlace& file, uint64_t length);
    // The file cut to `length`: the slot's new length first, then the chain
    // past it freed; at 0 every cluster is freed and the first cluster is 0.
    [[nodiscard]] FatWriteResult CutFile(const FatSlotPlace& file, uint64_t length);
    // A new slot in a directory, in its first free slot (E5h or 00h); a
    // full subdirectory, or FAT32 root, grows by a zeroed cluster, a full
    // fixed root refuses.  A name the directory holds is refused; one whose
    // first byte is E5h is stored with 05h, one of 00h is refused as
    // NoSuchSlot (it would end the directory).
    [[nodiscard]] FatWriteResult CreateSlot(uint32_t directory, const FatDirectorySlot& slot, FatSlotPlace& created);
    // E5h in the slot's first byte, then its chain freed; a chain that does
    // not end (it loops or runs off the disk) is left as it is, as its
    // clusters may be another file's.  The long-name slots that belong to
    // it are marked deleted first.
    [[nodiscard]] FatWriteResult DeleteSlot(const FatSlotPlace& place);
    // The slot's 11-byte name changed in place, its long name (which names
    // it no longer) marked deleted first; a name the directory holds
    // already is refused.
    [[nodiscard]] FatWriteResult RenameSlot(const FatSlotPlace& place, const uint8_t* name);

    // A volume opened to read is written from now on through `target`,
    // which writes the file its source reads; what it keeps is read again.
    void BecomeWritable(SharedFatWriteTarget target);

    // Writes made so far, for the tests that count them.
    [[nodiscard]] uint64_t WritesMade() const { return m_writesMade.load(); }

private:
    // The FAT is read in pieces of this many bytes, each once: a multiple of
    // four, so that no 16-bit or 32-bit entry lies across two pieces, and
    // of every sector size, so that a sector of the FAT lies in one piece.
    static constexpr uint64_t kFatPieceBytes = 64 * 1024;

    // Adjoining clusters of a chain.
    struct ChainRun {
        uint32_t RunFirstCluster;
        uint32_t RunClusters;
    };
    enum class ChainStop : uint8_t { Ended, Damaged, SourceFailed, NotFollowed };
    // A chain from its first cluster as far as it was followed.
    struct FatChain {
        uint32_t ChainFirstCluster = 0;
        std::vector<ChainRun> ChainRuns;
        uint64_t ChainClusters = 0;
        // Why it goes no further: its end-of-chain mark, damage (a loop, a
        // free, bad or reserved entry, a cluster past the disk), a FAT the
        // image could not deliver, or the length asked for was reached.
        ChainStop ChainStopped = ChainStop::NotFollowed;
    };

    FatVolume(SharedByteSource source, uint64_t volumeOffset, SharedFatWriteTarget target,
              const FatGeometry& geometry)
        : m_store(std::move(source), volumeOffset, std::move(target)), m_geometry(geometry) {}

    [[nodiscard]] const FatChain& ChainOf(uint32_t firstCluster, uint64_t clustersWanted);
    [[nodiscard]] FatChain FollowChain(uint32_t firstCluster, uint64_t clustersWanted);
    [[nodiscard]] std::optional<uint32_t> FatEntryLocked(uint64_t cluster);
    [[nodiscard]] const std::vector<uint8_t>* FatPiece(uint64_t piece);
    [[nodiscard]] FatDirectoryRead ReadDirectoryExtents(const std::vector<std::pair<uint64_t, uint64_t>>& extents,
                                                        uint64_t unitBytes);
    [[nodiscard]] FatReadOutcome CountedRead(uint64_t offset, uint8_t* bytes, size_t count);
    [[nodiscard]] std::optional<uint64_t> InformationSectorFreeCount();
    [[nodiscard]] uint64_t CountFreeInFatLocked();

    // The order in which the sectors of one FAT change are written.
    enum class FatSectorOrder : uint8_t { Rising, Falling };
    // What a change of several slots of one directory found of it.
    struct DirectoryLook {
        std::vector<FatDirectorySlot> LookSlots;
        // The directory's clusters, none for the fixed root.
        FatChain LookChain;
        bool LookNameTaken = false;
    };

    [[nodiscard]] FatWriteResult SlotOffsetLocked(const FatSlotPlace& place, uint64_t& offset);
    [[nodiscard]] FatWriteResult ReadSlotLocked(const FatSlotPlace& place, FatDirectorySlot& slot, uint64_t& offset);
    [[nodiscard]] FatWriteResult ReadSlotInUseLocked(const FatSlotPlace& place, FatDirectorySlot& slot,
                                                     uint64_t& offset);
    [[nodiscard]] FatWriteResult WriteSlotAtLocked(uint64_t offset, const FatDirectorySlot& slot);
    [[nodiscard]] FatWriteResult LookAtDirectoryLocked(uint32_t directory, const uint8_t* name, uint32_t besides,
                                                       DirectoryLook& look);
    [[nodiscard]] FatWriteResult DropLongNameLocked(const FatSlotPlace& place, const uint8_t* shortName);
    [[nodiscard]] FatWriteResult PutFileBytesLocked(uint64_t slotOffset, FatDirectorySlot slot, uint64_t offset,
                                                    const uint8_t* bytes, size_t count);
    [[nodiscard]] FatWriteResult WholeChainLocked(uint32_t firstCluster, FatChain& chain);
    [[nodiscard]] FatWriteResult WriteRunsLocked(const std::vector<ChainRun>& runs, uint64_t offset,
                                                 const uint8_t* bytes, uint64_t count);
    [[nodiscard]] bool SetFatEntryLocked(uint64_t cluster, uint32_t value);
    [[nodiscard]] FatWriteResult WriteFatChangesLocked(FatSectorOrder order);
    [[nodiscard]] FatWriteResult WriteInformationSectorLocked();
    [[nodiscard]] FatWriteResult TakeFreeClustersLocked(uint64_t count, std::vector<uint32_t>& taken);
    [[nodiscard]] FatWriteResult LinkChainLocked(uint32_t lastCluster, uint32_t nextCluster);
    [[nodiscard]] FatWriteResult FreeChainLocked(const FatChain& chain, uint64_t keptClusters);
    [[nodiscard]] FatWriteResult CountedWrite(uint64_t offset, const uint8_t* bytes, size_t count);
    void ForgetKeptStateLocked();

    FatByteStore m_store;
    FatGeometry m_geometry;
    std::mutex m_lock;
    // Pieces of the first FAT copy, read once each, by piece number.
    std::unordered_map<uint64_t, std::vector<uint8_t>> m_fatPieces;
    // The chains of the files read last, the one used last at the back.
    std::vector<FatChain> m_chains;
    // Whether the last FAT entry not held was one the source failed to read.
    bool m_fatSourceFailed = false;
    std::optional<uint64_t> m_freeClusters;
    // Whether m_freeClusters is the FAT's own count (taken before the first
    // change, then kept with every entry changed) rather than the stated one.
    bool m_freeCountedInFat = false;
    // Every cluster from 2 up to this one is known to be taken.
    uint64_t m_lowestFreeCluster = 2;
    // The sectors of the FAT (counted from its start) changed in the kept
    // pieces and not yet written to the copies.
    std::set<uint64_t> m_changedFatSectors;
    std::atomic<uint64_t> m_readsMade{0};
    std::atomic<uint64_t> m_writesMade{0};
};

// A partition of a DOS partition table: its number as DOS and Linux give
// it (1 to 4 the primary table's slots, 5 on the logical partitions of the
// extended one in their chain's order), type and sectors of 512 bytes.
struct FatPartition {
    uint32_t PartitionNumber = 0;
    uint8_t PartitionType = 0;
    uint64_t PartitionFirstSector = 0;
    uint64_t PartitionSectors = 0;
};

// The partitions of the table in the source's first sector, primary ones
// and logical ones, ordered by where they start; none without a table.
// An extended partition itself is no partition here, only its chain of
// tables, which is followed as far as it stays on the disk, without loops.
[[nodiscard]] std::vector<FatPartition> DosPartitionsOf(const ContainerByteSource& source);

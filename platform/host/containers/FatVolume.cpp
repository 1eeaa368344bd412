#include "platform/host/containers/FatVolume.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr size_t kChainsKept = 8;
// DOS tells FAT12 from FAT16 by the clusters alone.
constexpr uint64_t kFat12ClusterLimit = 4085;
constexpr uint32_t kFsInformationFreeAt = 488;
// A chain of extended partition tables longer than this is taken for a loop.
constexpr size_t kLogicalTablesLimit = 128;
constexpr uint64_t kPartitionSectorBytes = 512;

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
uint32_t DoubleWord(const uint8_t* bytes) { return Word(bytes) | static_cast<uint32_t>(Word(bytes + 2)) << 16; }

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool HasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// The first entry value that ends a chain, by FAT width.
uint32_t EndOfChainMark(FatKind kind) {
    switch (kind) {
    case FatKind::Fat12:
        return 0xFF8;
    case FatKind::Fat16:
        return 0xFFF8;
    case FatKind::Fat32:
        break;
    }
    return 0x0FFFFFF8;
}

bool IsExtendedPartitionType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

}  // namespace

std::optional<FatGeometry> FatGeometryOf(const uint8_t* boot) {
    FatGeometry geometry;
    geometry.GeometryBytesPerSector = Word(boot + 11);
    geometry.GeometrySectorsPerCluster = boot[13];
    geometry.GeometryReservedSectors = Word(boot + 14);
    geometry.GeometryFatCopies = boot[16];
    geometry.GeometryRootEntries = Word(boot + 17);
    geometry.GeometryTotalSectors = Word(boot + 19) != 0 ? Word(boot + 19) : DoubleWord(boot + 32);
    bool fat32 = Word(boot + 22) == 0;
    geometry.GeometrySectorsPerFat = fat32 ? DoubleWord(boot + 36) : Word(boot + 22);
    geometry.GeometryRootCluster = fat32 ? DoubleWord(boot + 44) : 0;
    geometry.GeometryInformationSector = fat32 ? Word(boot + 48) : 0;
    uint32_t sectorBytes = geometry.GeometryBytesPerSector;
    bool sectorSize = sectorBytes == 512 || sectorBytes == 1024 || sectorBytes == 2048 || sectorBytes == 4096;
    if (!HasBootSignature(boot) || !sectorSize || !IsPowerOfTwo(geometry.GeometrySectorsPerCluster) ||
        geometry.GeometryReservedSectors == 0 || geometry.GeometryFatCopies == 0 ||
        geometry.GeometrySectorsPerFat == 0)
        return std::nullopt;
    uint64_t rootSectors =
        (static_cast<uint64_t>(geometry.GeometryRootEntries) * kFatSlotLength + sectorBytes - 1) / sectorBytes;
    geometry.GeometryFirstRootSector =
        geometry.GeometryReservedSectors + geometry.GeometryFatCopies * geometry.GeometrySectorsPerFat;
    geometry.GeometryFirstClusterSector = geometry.GeometryFirstRootSector + rootSectors;
    if (geometry.GeometryFirstClusterSector >= geometry.GeometryTotalSectors) return std::nullopt;
    geometry.GeometryClusterCount = (geometry.GeometryTotalSectors - geometry.GeometryFirstClusterSector) /
                                    geometry.GeometrySectorsPerCluster;
    if (geometry.GeometryClusterCount == 0) return std::nullopt;
    geometry.GeometryKind = fat32                                                    ? FatKind::Fat32
                            : geometry.GeometryClusterCount < kFat12ClusterLimit ? FatKind::Fat12
                                                                                   : FatKind::Fat16;
    return geometry;
}

uint32_t SlotStartCluster(const FatDirectorySlot& slot, FatKind kind) {
    uint32_t high = kind == FatKind::Fat32 ? slot.SlotStartClusterHigh : 0;
    return high << 16 | slot.SlotStartClusterLow;
}

void SetSlotStartCluster(FatDirectorySlot& slot, uint32_t cluster, FatKind kind) {
    slot.SlotStartClusterLow = static_cast<uint16_t>(cluster);
    if (kind == FatKind::Fat32) slot.SlotStartClusterHigh = static_cast<uint16_t>(cluster >> 16);
}

// ---- the byte store ----

FatReadOutcome FatByteStore::ReadVolumeBytes(uint64_t offset, uint8_t* bytes, size_t count) const {
    int hostError = 0;
    int64_t got = m_source->ReadAt(m_volumeOffset + offset, bytes, count, hostError);
    if (got < 0) return FatReadOutcome::SourceFailed;
    return static_cast<size_t>(got) == count ? FatReadOutcome::Read : FatReadOutcome::Damaged;
}

int64_t FatByteStore::ReadVolumeBytesHeld(uint64_t offset, uint8_t* bytes, size_t count) const {
    int hostError = 0;
    return m_source->ReadAt(m_volumeOffset + offset, bytes, count, hostError);
}

// ---- the volume ----

std::unique_ptr<FatVolume> FatVolume::Open(SharedByteSource source, uint64_t volumeOffset,
                                           SharedFatWriteTarget target) {
    uint8_t boot[512] = {};
    int hostError = 0;
    if (source == nullptr || !ReadExactly(*source, volumeOffset, boot, sizeof boot, hostError)) return nullptr;
    std::optional<FatGeometry> geometry = FatGeometryOf(boot);
    if (!geometry) return nullptr;
    return std::unique_ptr<FatVolume>(new FatVolume(std::move(source), volumeOffset, std::move(target), *geometry));
}

FatReadOutcome FatVolume::CountedRead(uint64_t offset, uint8_t* bytes, size_t count) {
    m_readsMade.fetch_add(1);
    return m_store.ReadVolumeBytes(offset, bytes, count);
}

// A piece of the first FAT copy, as much of it as the image holds; null
// when the source could not deliver it (asked again next time).
const std::vector<uint8_t>* FatVolume::FatPiece(uint64_t piece) {
    if (auto found = m_fatPieces.find(piece); found != m_fatPieces.end()) return &found->second;
    uint64_t fatBytes = m_geometry.GeometrySectorsPerFat * m_geometry.GeometryBytesPerSector;
    uint64_t start = piece * kFatPieceBytes;
    if (start >= fatBytes) return nullptr;
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(kFatPieceBytes, fatBytes - start)));
    uint64_t fatOffset = static_cast<uint64_t>(m_geometry.GeometryReservedSectors) * m_geometry.GeometryBytesPerSector;
    m_readsMade.fetch_add(1);
    int64_t held = m_store.ReadVolumeBytesHeld(fatOffset + start, bytes.data(), bytes.size());
    m_fatSourceFailed = held < 0;
    if (held < 0) return nullptr;
    bytes.resize(static_cast<size_t>(held));
    return &m_fatPieces.emplace(piece, std::move(bytes)).first->second;
}

std::optional<uint32_t> FatVolume::FatEntryLocked(uint64_t cluster) {
    uint64_t at = 0;
    size_t width = 0;
    switch (m_geometry.GeometryKind) {
    case FatKind::Fat12:
        at = cluster * 3 / 2;
        width = 2;
        break;
    case FatKind::Fat16:
        at = cluster * 2;
        width = 2;
        break;
    case FatKind::Fat32:
        at = cluster * 4;
        width = 4;
        break;
    }
    uint8_t bytes[4] = {};
    m_fatSourceFailed = false;
    for (size_t index = 0; index < width; ++index) {
        const std::vector<uint8_t>* piece = FatPiece((at + index) / kFatPieceBytes);
        size_t within = static_cast<size_t>((at + index) % kFatPieceBytes);
        if (piece == nullptr || within >= piece->size()) return std::nullopt;
        bytes[index] = (*piece)[within];
    }
    switch (m_geometry.GeometryKind) {
    case FatKind::Fat12:
        return (cluster & 1) != 0 ? Word(bytes) >> 4 : Word(bytes) & 0xFFFu;
    case FatKind::Fat16:
        return Word(bytes);
    case FatKind::Fat32:
        break;
    }
    return DoubleWord(bytes) & 0x0FFFFFFFu;
}

std::optional<uint32_t> FatVolume::FatEntry(uint64_t cluster) {
    std::lock_guard<std::mutex> guard(m_lock);
    return FatEntryLocked(cluster);
}

// The chain from `firstCluster` on, link after link, until it ends, is
// damaged, or holds `clustersWanted` clusters (then its next link says
// whether it ends there).  A cluster met twice is a loop: the chain goes
// no further than the first time round.
FatVolume::FatChain FatVolume::FollowChain(uint32_t firstCluster, uint64_t clustersWanted) {
    FatChain chain;
    chain.ChainFirstCluster = firstCluster;
    if (!m_geometry.IsClusterOnDisk(firstCluster)) {
        chain.ChainStopped = ChainStop::Damaged;
        return chain;
    }
    // The clusters met, as runs by their first cluster.  Most chains only
    // climb, and a cluster above every one met needs no look: the runs are
    // put in the map only once the chain first turns back.
    std::map<uint32_t, uint32_t> met;
    bool metKept = false;
    uint32_t highest = 0;
    uint32_t endMark = EndOfChainMark(m_geometry.GeometryKind);
    uint32_t cluster = firstCluster;
    for (;;) {
        if (cluster <= highest) {
            if (!metKept)
                for (const ChainRun& run : chain.ChainRuns) met[run.RunFirstCluster] = run.RunClusters;
            metKept = true;
            auto after = met.upper_bound(cluster);
            if (after != met.begin() && cluster < std::prev(after)->first + std::prev(after)->second) {
                chain.ChainStopped = ChainStop::Damaged;
                return chain;
            }
        }
        if (!chain.ChainRuns.empty() &&
            chain.ChainRuns.back().RunFirstCluster + chain.ChainRuns.back().RunClusters == cluster) {
            ++chain.ChainRuns.back().RunClusters;
            if (metKept) ++met[chain.ChainRuns.back().RunFirstCluster];
        } else {
            chain.ChainRuns.push_back(ChainRun{cluster, 1});
            if (metKept) met[cluster] = 1;
        }
        highest = std::max(highest, cluster);
        ++chain.ChainClusters;
        std::optional<uint32_t> next = FatEntryLocked(cluster);
        if (!next) {
            // A FAT the image ends before is damage; one its source could
            // not read fails for the source's reason.
            chain.ChainStopped = m_fatSourceFailed ? ChainStop::SourceFailed : ChainStop::Damaged;
            return chain;
        }
        if (*next >= endMark) {
            chain.ChainStopped = ChainStop::Ended;
            return chain;
        }
        if (chain.ChainClusters >= clustersWanted) {
            chain.ChainStopped = ChainStop::NotFollowed;
            return chain;
        }
        if (!m_geometry.IsClusterOnDisk(*next)) {
            chain.ChainStopped = ChainStop::Damaged;
            return chain;
        }
        cluster = *next;
    }
}

// The chain from `firstCluster`, followed for at least `clustersWanted`
// clusters where it goes that far; kept with the few read last, as a file
// is read in many pieces one after the other.
const FatVolume::FatChain& FatVolume::ChainOf(uint32_t firstCluster, uint64_t clustersWanted) {
    // No chain holds more clusters than the disk: asking for more is
    // asking for the whole chain.
    clustersWanted = std::min<uint64_t>(clustersWanted, m_geometry.GeometryClusterCount + 1);
    for (size_t index = 0; index < m_chains.size(); ++index) {
        FatChain& kept = m_chains[index];
        if (kept.ChainFirstCluster != firstCluster) continue;
        if (kept.ChainStopped == ChainStop::NotFollowed && kept.ChainClusters < clustersWanted) {
            m_chains.erase(m_chains.begin() + static_cast<std::ptrdiff_t>(index));
            break;
        }
        std::rotate(m_chains.begin() + static_cast<std::ptrdiff_t>(index),
                    m_chains.begin() + static_cast<std::ptrdiff_t>(index) + 1, m_chains.end());
        return m_chains.back();
    }
    if (m_chains.size() >= kChainsKept) m_chains.erase(m_chains.begin());
    m_chains.push_back(FollowChain(firstCluster, clustersWanted));
    return m_chains.back();
}

FatReadOutcome FatVolume::ReadFileBytes(uint32_t firstCluster, uint64_t fileSize, uint64_t offset, uint8_t* bytes,
                                        size_t count) {
    if (count == 0) return FatReadOutcome::Read;
    uint64_t clusterBytes = m_geometry.ClusterBytes();
    uint64_t firstIndex = offset / clusterBytes;
    uint64_t lastIndex = (offset + count - 1) / clusterBytes;
    // A file whose chain does not reach its size (it ends early, loops or
    // leaves the disk) is damaged as a whole: none of it is read, as its
    // clusters are not known to be its own.
    uint64_t wanted = std::max((fileSize + clusterBytes - 1) / clusterBytes, lastIndex + 1);
    // The pieces to read, each a run of adjoining clusters, taken out of
    // the chain under the lock.
    struct Piece {
        uint64_t PieceOffset;
        size_t PieceLength;
    };
    std::vector<Piece> pieces;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const FatChain& chain = ChainOf(firstCluster, wanted);
        if (chain.ChainClusters < wanted)
            return chain.ChainStopped == ChainStop::SourceFailed ? FatReadOutcome::SourceFailed
                                                                 : FatReadOutcome::Damaged;
        uint64_t runStartIndex = 0;
        uint64_t position = offset;
        uint64_t end = offset + count;
        for (const ChainRun& run : chain.ChainRuns) {
            uint64_t runEndIndex = runStartIndex + run.RunClusters;
            if (runEndIndex > firstIndex && position < end) {
                uint64_t within = position - runStartIndex * clusterBytes;
                uint64_t runBytes = run.RunClusters * clusterBytes;
                uint64_t length = std::min(runBytes - within, end - position);
                pieces.push_back(Piece{ClusterOffset(run.RunFirstCluster) + within, static_cast<size_t>(length)});
                position += length;
            }
            if (position >= end) break;
            runStartIndex = runEndIndex;
        }
    }
    size_t done = 0;
    for (const Piece& piece : pieces) {
        FatReadOutcome outcome = CountedRead(piece.PieceOffset, bytes + done, piece.PieceLength);
        if (outcome != FatReadOutcome::Read) return outcome;
        done += piece.PieceLength;
    }
    return FatReadOutcome::Read;
}

// Extent after extent (offset and length), read whole where the image
// delivers it; where it does not, unit after unit (a sector of the fixed
// root, a cluster otherwise) up to the first one it cannot deliver, so
// that every slot before a fault is still met.
FatDirectoryRead FatVolume::ReadDirectoryExtents(const std::vector<std::pair<uint64_t, uint64_t>>& extents,
                                                 uint64_t unitBytes) {
    FatDirectoryRead read;
    for (const auto& [offset, length] : extents) {
        size_t had = read.DirectorySlots.size();
        size_t slots = static_cast<size_t>(length / kFatSlotLength);
        read.DirectorySlots.resize(had + slots);
        auto* into = reinterpret_cast<uint8_t*>(read.DirectorySlots.data() + had);
        FatReadOutcome outcome = CountedRead(offset, into, slots * kFatSlotLength);
        if (outcome == FatReadOutcome::Read) continue;
        for (uint64_t done = 0; done < length; done += unitBytes) {
            size_t unit = static_cast<size_t>(std::min(unitBytes, length - done));
            outcome = CountedRead(offset + done, into + done, unit);
            if (outcome != FatReadOutcome::Read) {
                read.DirectorySlots.resize(had + static_cast<size_t>(done / kFatSlotLength));
                read.DirectoryEnd = outcome;
                return read;
            }
        }
    }
    return read;
}

FatDirectoryRead FatVolume::ReadRootDirectory() {
    if (m_geometry.GeometryKind == FatKind::Fat32) return ReadDirectory(m_geometry.GeometryRootCluster);
    uint64_t sectorBytes = m_geometry.GeometryBytesPerSector;
    uint64_t rootBytes = static_cast<uint64_t>(m_geometry.GeometryRootEntries) * kFatSlotLength;
    if (rootBytes == 0) return FatDirectoryRead{};
    return ReadDirectoryExtents({{m_geometry.GeometryFirstRootSector * sectorBytes, rootBytes}}, sectorBytes);
}

FatDirectoryRead FatVolume::ReadDirectory(uint32_t firstCluster) {
    uint64_t clusterBytes = m_geometry.ClusterBytes();
    uint64_t largest = kFatLargestDirectorySlots * kFatSlotLength;
    uint64_t wanted = (largest + clusterBytes - 1) / clusterBytes;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    ChainStop stopped = ChainStop::Ended;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const FatChain& chain = ChainOf(firstCluster, wanted);
        stopped = chain.ChainStopped;
        uint64_t left = largest;
        for (const ChainRun& run : chain.ChainRuns) {
            uint64_t length = std::min<uint64_t>(run.RunClusters * clusterBytes, left);
            extents.emplace_back(ClusterOffset(run.RunFirstCluster), length);
            left -= length;
            if (left == 0) break;
        }
    }
    FatDirectoryRead read = ReadDirectoryExtents(extents, clusterBytes);
    if (read.DirectoryEnd != FatReadOutcome::Read) return read;
    // A chain that goes on past the most a directory holds is damaged too.
    if (stopped == ChainStop::SourceFailed) read.DirectoryEnd = FatReadOutcome::SourceFailed;
    else if (stopped != ChainStop::Ended) read.DirectoryEnd = FatReadOutcome::Damaged;
    return read;
}

std::optional<uint64_t> FatVolume::InformationSectorFreeCount() {
    if (m_geometry.GeometryKind != FatKind::Fat32 || m_geometry.GeometryInformationSector == 0) return std::nullopt;
    uint8_t information[512] = {};
    uint64_t at = static_cast<uint64_t>(m_geometry.GeometryInformationSector) * m_geometry.GeometryBytesPerSector;
    if (CountedRead(at, information, sizeof information) != FatReadOutcome::Read) return std::nullopt;
    if (std::memcmp(information, "RRaA", 4) != 0 || std::memcmp(information + 484, "rrAa", 4) != 0)
        return std::nullopt;
    uint32_t stated = DoubleWord(information + kFsInformationFreeAt);
    if (stated > m_geometry.GeometryClusterCount) return std::nullopt;
    return stated;
}

uint64_t FatVolume::FreeClusters() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_freeClusters) return *m_freeClusters;
    std::optional<uint64_t> stated = InformationSectorFreeCount();
    if (stated) return *(m_freeClusters = stated);
    return *(m_freeClusters = CountFreeInFatLocked());
}

uint64_t FatVolume::CountFreeInFatLocked() {
    uint64_t free = 0;
    for (uint64_t cluster = 2; cluster < m_geometry.GeometryClusterCount + 2; ++cluster) {
        std::optional<uint32_t> entry = FatEntryLocked(cluster);
        if (!entry) break;
        free += *entry == 0 ? 1 : 0;
    }
    return free;
}

// ---- the partition table ----

namespace {

// The logical partitions of an extended partition starting at sector
// `extendedStart`: a chain of tables, each holding one logical partition
// (its start counted from the table) and the next table (its start
// counted from the extended partition's).
void AddLogicalPartitions(const ContainerByteSource& source, uint64_t extendedStart, uint32_t& nextNumber,
                          std::vector<FatPartition>& partitions) {
    std::vector<uint64_t> tablesMet;
    uint64_t table = extendedStart;
    while (tablesMet.size() < kLogicalTablesLimit &&
           std::find(tablesMet.begin(), tablesMet.end(), table) == tablesMet.end()) {
        tablesMet.push_back(table);
        uint8_t sector[512] = {};
        int hostError = 0;
        if (!ReadExactly(source, table * kPartitionSectorBytes, sector, sizeof sector, hostError) ||
            !HasBootSignature(sector))
            return;
        const uint8_t* logical = sector + 446;
        const uint8_t* link = sector + 446 + 16;
        if (logical[4] != 0 && !IsExtendedPartitionType(logical[4]) && DoubleWord(logical + 12) != 0)
            partitions.push_back(FatPartition{nextNumber++, logical[4], table + DoubleWord(logical + 8),
                                              DoubleWord(logical + 12)});
        if (!IsExtendedPartitionType(link[4]) || DoubleWord(link + 8) == 0) return;
        table = extendedStart + DoubleWord(link + 8);
    }
}

}  // namespace

std::vector<FatPartition> DosPartitionsOf(const ContainerByteSource& source) {
    std::vector<FatPartition> partitions;
    uint8_t sector[512] = {};
    int hostError = 0;
    if (!ReadExactly(source, 0, sector, sizeof sector, hostError) || !HasBootSignature(sector)) return partitions;
    uint32_t nextLogical = 5;
    for (uint32_t slot = 0; slot < 4; ++slot) {
        const uint8_t* entry = sector + 446 + 16 * slot;
        uint8_t type = entry[4];
        uint32_t start = DoubleWord(entry + 8);
        uint32_t length = DoubleWord(entry + 12);
        if (type == 0 || length == 0) continue;
        if (IsExtendedPartitionType(type)) {
            if (start != 0) AddLogicalPartitions(source, start, nextLogical, partitions);
            continue;
        }
        partitions.push_back(FatPartition{slot + 1, type, start, length});
    }
    std::stable_sort(partitions.begin(), partitions.end(), [](const FatPartition& left, const FatPartition& right) {
        return left.PartitionFirstSector < right.PartitionFirstSector;
    });
    return partitions;
}

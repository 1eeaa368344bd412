// Changes of a FAT volume, made as DOS makes them on a disk: bytes of a
// file, a file grown or cut, a slot updated, created, deleted or renamed.
//
// A change is several writes, and the program may be stopped between any
// two of them.  Each change writes in the order that leaves the disk sound
// at every stop, at worst with clusters no file owns (lost clusters, or a
// chain longer than its file, which CHKDSK gives back) or a wrong free
// count, never with a cluster in two chains nor a file longer than its
// chain:
// - clusters are taken by marking them in the FAT as a chain of their own
//   first (every FAT copy), then their bytes are written, then they are
//   linked after the file's last cluster, and the slot's new length (or
//   first cluster) comes last;
// - clusters are given back by the slot's new length (or its E5h mark)
//   first, then the end-of-chain mark on the last kept cluster, then the
//   clusters past it freed, in every FAT copy;
// - on FAT32 the information sector's free count and next free cluster
//   follow the FAT changes of the change.
// Each step's FAT changes are written to the copies one after the other,
// the first copy (the one DOS reads) first, each run of changed sectors in
// one write; a sector two steps change (a cut's end-of-chain mark and the
// clusters it frees) is written once for each step, in the order above.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/host/UniqueFd.h"
#include "platform/host/containers/FatVolume.h"

namespace {

constexpr uint64_t kFsInformationFreeAt = 488;
constexpr uint32_t kFsInformationUnknown = 0xFFFFFFFF;
constexpr uint32_t kFsInformationBytes = 512;
// Zeros are written from this many at a time.
constexpr size_t kZeroBytes = 64 * 1024;
const uint8_t kZeros[kZeroBytes] = {};

// The entry that ends a chain, as DOS writes it.
uint32_t EndOfChainValue(FatKind kind) {
    switch (kind) {
    case FatKind::Fat12:
        return 0xFFF;
    case FatKind::Fat16:
        return 0xFFFF;
    case FatKind::Fat32:
        break;
    }
    return 0x0FFFFFFF;
}

bool IsSlotInUse(const FatDirectorySlot& slot) {
    return slot.SlotName[0] != 0 && slot.SlotName[0] != kFatDeletedMark &&
           slot.SlotAttributes != kFatLongNameAttributes;
}

// The checksum of a short name that the long-name slots before it carry.
uint8_t LongNameChecksum(const uint8_t* name) {
    uint8_t sum = 0;
    for (size_t index = 0; index < 11; ++index) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[index]);
    return sum;
}

FatWriteOutcome WriteOutcomeOf(FatReadOutcome outcome) {
    return outcome == FatReadOutcome::SourceFailed ? FatWriteOutcome::SourceFailed : FatWriteOutcome::Damaged;
}

void PutDoubleWord(uint8_t* bytes, uint32_t value) {
    for (size_t index = 0; index < 4; ++index) bytes[index] = static_cast<uint8_t>(value >> (8 * index));
}

class DescriptorWriteTarget final : public FatWriteTarget {
public:
    explicit DescriptorWriteTarget(UniqueFd fd) : m_fd(std::move(fd)) {}

    FatWriteResult WriteImageBytes(uint64_t offset, const uint8_t* bytes, size_t count) override {
        size_t done = 0;
        while (done < count) {
            ssize_t put = pwrite(m_fd.Get(), bytes + done, count - done, static_cast<off_t>(offset + done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return FatWriteResult{FatWriteOutcome::WriteFailed, errno};
            }
            // A write that takes nothing would take nothing when tried again.
            if (put == 0) return FatWriteResult{FatWriteOutcome::WriteFailed, ENOSPC};
            done += static_cast<size_t>(put);
        }
        return FatWritten();
    }

private:
    UniqueFd m_fd;
};

}  // namespace

SharedFatWriteTarget FatWriteTargetOfDescriptor(UniqueFd fd) {
    return std::make_shared<DescriptorWriteTarget>(std::move(fd));
}

void FatVolume::BecomeWritable(SharedFatWriteTarget target) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_store.SetTarget(std::move(target));
    ForgetKeptStateLocked();
}

std::optional<FatWritableImage> FatWritableImageOfDescriptor(int fd, int& hostError) {
    UniqueFd written(fd);
    // The source reads through a descriptor of its own on the same open
    // file, so that what is written is what is read next.
    int read = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (read < 0) {
        hostError = errno;
        return std::nullopt;
    }
    SharedByteSource source = FileByteSourceOfDescriptor(read, hostError);
    if (source == nullptr) return std::nullopt;
    return FatWritableImage{std::move(source), std::make_shared<DescriptorWriteTarget>(std::move(written))};
}

std::optional<FatWritableImage> OpenFatWritableImage(const std::string& hostPath, int& hostError) {
    int fd = open(hostPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        hostError = errno;
        return std::nullopt;
    }
    return FatWritableImageOfDescriptor(fd, hostError);
}

FatWriteResult FatByteStore::WriteVolumeBytes(uint64_t offset, const uint8_t* bytes, size_t count) const {
    if (m_target == nullptr) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    uint64_t length = m_source->Length();
    if (m_volumeOffset > length || offset > length - m_volumeOffset || count > length - m_volumeOffset - offset)
        return FatWriteRefused(FatWriteOutcome::Damaged);
    return m_target->WriteImageBytes(m_volumeOffset + offset, bytes, count);
}

// ---- what the volume keeps, brought up to date ----

// After a write that failed, what the volume keeps may be ahead of the
// disk: it is all read again.
void FatVolume::ForgetKeptStateLocked() {
    m_fatPieces.clear();
    m_chains.clear();
    m_freeClusters.reset();
    m_freeCountedInFat = false;
    m_lowestFreeCluster = 2;
    m_changedFatSectors.clear();
}

FatWriteResult FatVolume::CountedWrite(uint64_t offset, const uint8_t* bytes, size_t count) {
    m_writesMade.fetch_add(1);
    FatWriteResult result = m_store.WriteVolumeBytes(offset, bytes, count);
    if (!IsWritten(result)) ForgetKeptStateLocked();
    return result;
}

// The one place where the FAT changes: the entry in the kept piece, its
// sectors noted for the copies, the free count (the FAT's own, counted
// before the first change) and the lowest free cluster kept with it, and
// the kept chains dropped, as any of them may run through the entry.
bool FatVolume::SetFatEntryLocked(uint64_t cluster, uint32_t value) {
    if (!m_geometry.IsClusterOnDisk(cluster)) return false;
    if (!m_freeCountedInFat) {
        m_freeClusters = CountFreeInFatLocked();
        m_freeCountedInFat = true;
    }
    std::optional<uint32_t> old = FatEntryLocked(cluster);
    if (!old) return false;
    uint64_t at = 0;
    size_t width = 2;
    uint32_t stored = 0;
    switch (m_geometry.GeometryKind) {
    case FatKind::Fat12:
        at = cluster * 3 / 2;
        break;
    case FatKind::Fat16:
        at = cluster * 2;
        break;
    case FatKind::Fat32:
        at = cluster * 4;
        width = 4;
        break;
    }
    uint8_t* bytes[4] = {};
    for (size_t index = 0; index < width; ++index) {
        std::vector<uint8_t>& piece = m_fatPieces.find((at + index) / kFatPieceBytes)->second;
        bytes[index] = &piece[static_cast<size_t>((at + index) % kFatPieceBytes)];
        stored |= static_cast<uint32_t>(*bytes[index]) << (8 * index);
    }
    switch (m_geometry.GeometryKind) {
    case FatKind::Fat12:
        // Two entries share the middle byte: the odd cluster's is the high
        // twelve bits of the word, the even one's the low twelve.
        stored =
            (cluster & 1) != 0 ? (stored & 0x000Fu) | (value & 0xFFFu) << 4 : (stored & 0xF000u) | (value & 0xFFFu);
        break;
    case FatKind::Fat16:
        stored = value & 0xFFFFu;
        break;
    case FatKind::Fat32:
        // The top four bits are reserved and kept as they are.
        stored = (stored & 0xF0000000u) | (value & 0x0FFFFFFFu);
        break;
    }
    for (size_t index = 0; index < width; ++index) {
        *bytes[index] = static_cast<uint8_t>(stored >> (8 * index));
        m_changedFatSectors.insert((at + index) / m_geometry.GeometryBytesPerSector);
    }
    if ((*old == 0) != (value == 0)) *m_freeClusters = value == 0 ? *m_freeClusters + 1 : *m_freeClusters - 1;
    if (value == 0) m_lowestFreeCluster = std::min(m_lowestFreeCluster, cluster);
    m_chains.clear();
    return true;
}

// The changed sectors of the FAT into every copy, the first copy first,
// each run of adjoining sectors in one write (so that a FAT12 entry across
// two sectors is never half written), the runs in the order asked for.
FatWriteResult FatVolume::WriteFatChangesLocked(FatSectorOrder order) {
    uint64_t sectorBytes = m_geometry.GeometryBytesPerSector;
    uint64_t fatBytes = m_geometry.GeometrySectorsPerFat * sectorBytes;
    uint64_t fatOffset = static_cast<uint64_t>(m_geometry.GeometryReservedSectors) * sectorBytes;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t sector : m_changedFatSectors) {
        if (!runs.empty() && runs.back().first + runs.back().second == sector)
            ++runs.back().second;
        else
            runs.emplace_back(sector, 1);
    }
    if (order == FatSectorOrder::Falling) std::reverse(runs.begin(), runs.end());
    std::vector<uint8_t> bytes;
    for (uint32_t copy = 0; copy < m_geometry.GeometryFatCopies; ++copy) {
        for (const auto& [first, sectors] : runs) {
            bytes.resize(static_cast<size_t>(sectors * sectorBytes));
            for (uint64_t index = 0; index < sectors; ++index) {
                uint64_t at = (first + index) * sectorBytes;
                auto piece = m_fatPieces.find(at / kFatPieceBytes);
                size_t within = static_cast<size_t>(at % kFatPieceBytes);
                // A FAT sector the image holds only in part is not written.
                if (piece == m_fatPieces.end() || within + sectorBytes > piece->second.size()) {
                    ForgetKeptStateLocked();
                    return FatWriteRefused(FatWriteOutcome::Damaged);
                }
                std::memcpy(bytes.data() + index * sectorBytes, piece->second.data() + within,
                            static_cast<size_t>(sectorBytes));
            }
            FatWriteResult written =
                CountedWrite(fatOffset + copy * fatBytes + first * sectorBytes, bytes.data(), bytes.size());
            if (!IsWritten(written)) return written;
        }
    }
    m_changedFatSectors.clear();
    return FatWritten();
}

// The FAT32 information sector's free count and next free cluster, as
// they are after the FAT changes made: the FAT's own count, and the
// lowest free cluster (FFFFFFFFh, unknown, when none is free).  A sector
// without the signatures is no information sector and is left alone.
FatWriteResult FatVolume::WriteInformationSectorLocked() {
    if (m_geometry.GeometryKind != FatKind::Fat32 || m_geometry.GeometryInformationSector == 0 || !m_freeCountedInFat)
        return FatWritten();
    uint8_t information[kFsInformationBytes] = {};
    uint64_t at = static_cast<uint64_t>(m_geometry.GeometryInformationSector) * m_geometry.GeometryBytesPerSector;
    if (CountedRead(at, information, sizeof information) != FatReadOutcome::Read ||
        std::memcmp(information, "RRaA", 4) != 0 || std::memcmp(information + 484, "rrAa", 4) != 0)
        return FatWritten();
    uint32_t nextFree = kFsInformationUnknown;
    for (uint64_t cluster = m_lowestFreeCluster; cluster < m_geometry.GeometryClusterCount + 2; ++cluster) {
        std::optional<uint32_t> entry = FatEntryLocked(cluster);
        if (!entry) break;
        if (*entry != 0) continue;
        m_lowestFreeCluster = cluster;
        nextFree = static_cast<uint32_t>(cluster);
        break;
    }
    uint8_t counts[8] = {};
    PutDoubleWord(counts, static_cast<uint32_t>(*m_freeClusters));
    PutDoubleWord(counts + 4, nextFree);
    return CountedWrite(at + kFsInformationFreeAt, counts, sizeof counts);
}

// `count` free clusters, the first ones from cluster 2 on, marked in every
// FAT copy as a chain of their own: no file reaches them yet.  The chain's
// end is written first, so that a stop leaves each marked cluster leading
// to one marked already.  Too few free clusters change nothing.
FatWriteResult FatVolume::TakeFreeClustersLocked(uint64_t count, std::vector<uint32_t>& taken) {
    taken.clear();
    bool lowestMet = false;
    for (uint64_t cluster = m_lowestFreeCluster; cluster < m_geometry.GeometryClusterCount + 2 && taken.size() < count;
         ++cluster) {
        std::optional<uint32_t> entry = FatEntryLocked(cluster);
        if (!entry) break;
        if (*entry != 0) continue;
        if (!lowestMet) m_lowestFreeCluster = cluster;
        lowestMet = true;
        taken.push_back(static_cast<uint32_t>(cluster));
    }
    if (taken.size() < count) {
        taken.clear();
        return FatWriteRefused(FatWriteOutcome::DiskFull);
    }
    uint32_t end = EndOfChainValue(m_geometry.GeometryKind);
    for (size_t index = 0; index < taken.size(); ++index)
        if (!SetFatEntryLocked(taken[index], index + 1 < taken.size() ? taken[index + 1] : end)) {
            ForgetKeptStateLocked();
            return FatWriteRefused(FatWriteOutcome::Damaged);
        }
    return WriteFatChangesLocked(FatSectorOrder::Falling);
}

FatWriteResult FatVolume::LinkChainLocked(uint32_t lastCluster, uint32_t nextCluster) {
    if (!SetFatEntryLocked(lastCluster, nextCluster)) {
        ForgetKeptStateLocked();
        return FatWriteRefused(FatWriteOutcome::Damaged);
    }
    return WriteFatChangesLocked(FatSectorOrder::Rising);
}

// The clusters of a whole chain past the first `keptClusters` freed: the
// last kept one's end-of-chain mark first, in a change of its own, so that
// the kept chain never leads into a free cluster; then the rest, the
// sectors rising, so that a stop leaves the end of a rising chain, whole.
FatWriteResult FatVolume::FreeChainLocked(const FatChain& chain, uint64_t keptClusters) {
    std::vector<uint32_t> clusters;
    for (const ChainRun& run : chain.ChainRuns)
        for (uint32_t index = 0; index < run.RunClusters; ++index) clusters.push_back(run.RunFirstCluster + index);
    if (clusters.size() <= keptClusters) return FatWritten();
    if (keptClusters > 0) {
        if (!SetFatEntryLocked(clusters[keptClusters - 1], EndOfChainValue(m_geometry.GeometryKind))) {
            ForgetKeptStateLocked();
            return FatWriteRefused(FatWriteOutcome::Damaged);
        }
        FatWriteResult marked = WriteFatChangesLocked(FatSectorOrder::Rising);
        if (!IsWritten(marked)) return marked;
    }
    for (size_t index = keptClusters; index < clusters.size(); ++index)
        if (!SetFatEntryLocked(clusters[index], 0)) {
            ForgetKeptStateLocked();
            return FatWriteRefused(FatWriteOutcome::Damaged);
        }
    return WriteFatChangesLocked(FatSectorOrder::Rising);
}

// The whole chain from `firstCluster` (none for 0); damage when it does
// not end with its end-of-chain mark, as clusters of a chain that loops or
// runs into another's are not known to be its own.
FatWriteResult FatVolume::WholeChainLocked(uint32_t firstCluster, FatChain& chain) {
    chain = FatChain{};
    chain.ChainStopped = ChainStop::Ended;
    if (firstCluster == 0) return FatWritten();
    chain = ChainOf(firstCluster, m_geometry.GeometryClusterCount + 1);
    if (chain.ChainStopped == ChainStop::Ended) return FatWritten();
    return FatWriteRefused(chain.ChainStopped == ChainStop::SourceFailed ? FatWriteOutcome::SourceFailed
                                                                         : FatWriteOutcome::Damaged);
}

// `count` bytes (zeros when `bytes` is null) at `offset` of the clusters
// of `runs` taken one after the other: one write per run, zeros in writes
// of at most kZeroBytes.
FatWriteResult FatVolume::WriteRunsLocked(const std::vector<ChainRun>& runs, uint64_t offset, const uint8_t* bytes,
                                          uint64_t count) {
    uint64_t clusterBytes = m_geometry.ClusterBytes();
    uint64_t runStart = 0;
    uint64_t done = 0;
    for (const ChainRun& run : runs) {
        uint64_t runBytes = run.RunClusters * clusterBytes;
        uint64_t position = offset + done;
        if (done < count && position < runStart + runBytes) {
            uint64_t within = position - runStart;
            uint64_t length = std::min(runBytes - within, count - done);
            uint64_t at = ClusterOffset(run.RunFirstCluster) + within;
            for (uint64_t put = 0; put < length;) {
                size_t piece = bytes != nullptr ? static_cast<size_t>(length - put)
                                                : static_cast<size_t>(std::min<uint64_t>(length - put, kZeroBytes));
                FatWriteResult written = CountedWrite(at + put, bytes != nullptr ? bytes + done + put : kZeros, piece);
                if (!IsWritten(written)) return written;
                put += piece;
            }
            done += length;
        }
        runStart += runBytes;
    }
    return done == count ? FatWritten() : FatWriteRefused(FatWriteOutcome::Damaged);
}

// ---- directory slots ----

FatWriteResult FatVolume::SlotOffsetLocked(const FatSlotPlace& place, uint64_t& offset) {
    uint64_t byte = static_cast<uint64_t>(place.PlaceIndex) * kFatSlotLength;
    if (place.PlaceDirectory == kFatRootDirectory && m_geometry.GeometryKind != FatKind::Fat32) {
        if (place.PlaceIndex >= m_geometry.GeometryRootEntries) return FatWriteRefused(FatWriteOutcome::NoSuchSlot);
        offset = m_geometry.GeometryFirstRootSector * m_geometry.GeometryBytesPerSector + byte;
        return FatWritten();
    }
    if (place.PlaceIndex >= kFatLargestDirectorySlots) return FatWriteRefused(FatWriteOutcome::NoSuchSlot);
    uint32_t first = place.PlaceDirectory == kFatRootDirectory ? m_geometry.GeometryRootCluster : place.PlaceDirectory;
    uint64_t clusterBytes = m_geometry.ClusterBytes();
    uint64_t wanted = byte / clusterBytes;
    const FatChain& chain = ChainOf(first, wanted + 1);
    if (chain.ChainClusters <= wanted) {
        if (chain.ChainStopped == ChainStop::Ended) return FatWriteRefused(FatWriteOutcome::NoSuchSlot);
        return FatWriteRefused(chain.ChainStopped == ChainStop::SourceFailed ? FatWriteOutcome::SourceFailed
                                                                             : FatWriteOutcome::Damaged);
    }
    uint64_t passed = 0;
    for (const ChainRun& run : chain.ChainRuns) {
        if (wanted < passed + run.RunClusters) {
            offset = ClusterOffset(run.RunFirstCluster + (wanted - passed)) + byte % clusterBytes;
            break;
        }
        passed += run.RunClusters;
    }
    return FatWritten();
}

FatWriteResult FatVolume::ReadSlotLocked(const FatSlotPlace& place, FatDirectorySlot& slot, uint64_t& offset) {
    FatWriteResult found = SlotOffsetLocked(place, offset);
    if (!IsWritten(found)) return found;
    FatReadOutcome read = CountedRead(offset, reinterpret_cast<uint8_t*>(&slot), kFatSlotLength);
    return read == FatReadOutcome::Read ? FatWritten() : FatWriteRefused(WriteOutcomeOf(read));
}

// The slot of a file, directory or label at a place: a free slot or a
// piece of a long name is no slot a change of a file can be made to.
FatWriteResult FatVolume::ReadSlotInUseLocked(const FatSlotPlace& place, FatDirectorySlot& slot, uint64_t& offset) {
    FatWriteResult read = ReadSlotLocked(place, slot, offset);
    if (!IsWritten(read)) return read;
    return IsSlotInUse(slot) ? FatWritten() : FatWriteRefused(FatWriteOutcome::NoSuchSlot);
}

FatWriteResult FatVolume::WriteSlotAtLocked(uint64_t offset, const FatDirectorySlot& slot) {
    return CountedWrite(offset, reinterpret_cast<const uint8_t*>(&slot), kFatSlotLength);
}

// A directory's slots up to the most it holds, its chain, and whether an
// entry in use other than slot `besides` bears `name` (when one is given).
FatWriteResult FatVolume::LookAtDirectoryLocked(uint32_t directory, const uint8_t* name, uint32_t besides,
                                                DirectoryLook& look) {
    look = DirectoryLook{};
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    if (directory == kFatRootDirectory && m_geometry.GeometryKind != FatKind::Fat32) {
        extents.emplace_back(m_geometry.GeometryFirstRootSector * m_geometry.GeometryBytesPerSector,
                             static_cast<uint64_t>(m_geometry.GeometryRootEntries) * kFatSlotLength);
    } else {
        uint32_t first = directory == kFatRootDirectory ? m_geometry.GeometryRootCluster : directory;
        FatWriteResult whole = WholeChainLocked(first, look.LookChain);
        if (!IsWritten(whole)) return whole;
        if (look.LookChain.ChainClusters == 0) return FatWriteRefused(FatWriteOutcome::Damaged);
        uint64_t left = kFatLargestDirectorySlots * kFatSlotLength;
        for (const ChainRun& run : look.LookChain.ChainRuns) {
            uint64_t length = std::min<uint64_t>(run.RunClusters * m_geometry.ClusterBytes(), left);
            extents.emplace_back(ClusterOffset(run.RunFirstCluster), length);
            left -= length;
            if (left == 0) break;
        }
    }
    for (const auto& [offset, length] : extents) {
        size_t had = look.LookSlots.size();
        look.LookSlots.resize(had + static_cast<size_t>(length / kFatSlotLength));
        FatReadOutcome read = CountedRead(offset, reinterpret_cast<uint8_t*>(look.LookSlots.data() + had),
                                          static_cast<size_t>(length / kFatSlotLength * kFatSlotLength));
        if (read != FatReadOutcome::Read) return FatWriteRefused(WriteOutcomeOf(read));
    }
    if (name == nullptr) return FatWritten();
    for (size_t index = 0; index < look.LookSlots.size(); ++index) {
        const FatDirectorySlot& slot = look.LookSlots[index];
        // DOS looks no further than the slot that ends the directory.
        if (slot.SlotName[0] == 0) break;
        if (index == besides || !IsSlotInUse(slot) || (slot.SlotAttributes & kFatVolumeLabelAttribute) != 0) continue;
        if (std::memcmp(slot.SlotName, name, 11) == 0) look.LookNameTaken = true;
    }
    return FatWritten();
}

// The long-name slots just before a slot, that carry its short name's
// checksum, marked deleted before the slot itself is deleted or renamed:
// a stop between leaves the file with its short name alone, as DOS knows
// it, and no long name is left to a name it no longer belongs to.  Each
// run of adjoining slots is one write.
FatWriteResult FatVolume::DropLongNameLocked(const FatSlotPlace& place, const uint8_t* shortName) {
    uint8_t checksum = LongNameChecksum(shortName);
    std::vector<std::pair<uint64_t, FatDirectorySlot>> pieces;
    for (uint32_t index = place.PlaceIndex; index > 0; --index) {
        FatDirectorySlot slot{};
        uint64_t offset = 0;
        FatWriteResult read = ReadSlotLocked(FatSlotPlace{place.PlaceDirectory, index - 1}, slot, offset);
        if (!IsWritten(read)) return read;
        if (slot.SlotAttributes != kFatLongNameAttributes || slot.SlotName[0] == kFatDeletedMark ||
            slot.SlotCreationTenths != checksum)
            break;
        slot.SlotName[0] = kFatDeletedMark;
        pieces.emplace_back(offset, slot);
    }
    // The pieces in stored order, each run of adjoining ones written at once.
    std::reverse(pieces.begin(), pieces.end());
    for (size_t start = 0; start < pieces.size();) {
        size_t end = start + 1;
        while (end < pieces.size() && pieces[end].first == pieces[end - 1].first + kFatSlotLength) ++end;
        std::vector<FatDirectorySlot> run;
        for (size_t index = start; index < end; ++index) run.push_back(pieces[index].second);
        FatWriteResult written = CountedWrite(pieces[start].first, reinterpret_cast<const uint8_t*>(run.data()),
                                              run.size() * kFatSlotLength);
        if (!IsWritten(written)) return written;
        start = end;
    }
    return FatWritten();
}

// ---- the changes ----

FatWriteResult FatVolume::ReadSlot(const FatSlotPlace& place, FatDirectorySlot& slot) {
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t offset = 0;
    return ReadSlotLocked(place, slot, offset);
}

FatWriteResult FatVolume::WriteSlot(const FatSlotPlace& place, const FatDirectorySlot& slot) {
    if (!m_store.IsWritable()) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t offset = 0;
    FatWriteResult found = SlotOffsetLocked(place, offset);
    if (!IsWritten(found)) return found;
    return WriteSlotAtLocked(offset, slot);
}

// The bytes (zeros when null) into the file of the slot at `slotOffset`.
// Growing it: the clusters it lacks marked in the FAT, the zeros from its
// old length and the bytes written, the clusters linked after its last
// one, the information sector, and the slot's length and first cluster
// last.  Bytes within its length are written over in place, one write per
// run of its clusters.
FatWriteResult FatVolume::PutFileBytesLocked(uint64_t slotOffset, FatDirectorySlot slot, uint64_t offset,
                                             const uint8_t* bytes, size_t count) {
    uint64_t length = slot.SlotSize;
    if (offset > kFatLargestFileBytes || count > kFatLargestFileBytes - offset)
        return FatWriteRefused(FatWriteOutcome::TooLarge);
    uint64_t end = offset + count;
    uint64_t newLength = std::max(length, end);
    uint64_t clusterBytes = m_geometry.ClusterBytes();
    uint64_t clustersNeeded = (newLength + clusterBytes - 1) / clusterBytes;
    uint64_t clustersOwned = (length + clusterBytes - 1) / clusterBytes;
    uint32_t first = SlotStartCluster(slot, m_geometry.GeometryKind);
    FatChain chain;
    chain.ChainStopped = ChainStop::Ended;
    if (first != 0) chain = ChainOf(first, clustersNeeded);
    // The chain must hold the file's own length, and end where the file
    // needs more clusters than it has.
    if (chain.ChainClusters < clustersOwned ||
        (chain.ChainClusters < clustersNeeded && chain.ChainStopped != ChainStop::Ended))
        return FatWriteRefused(chain.ChainStopped == ChainStop::SourceFailed ? FatWriteOutcome::SourceFailed
                                                                             : FatWriteOutcome::Damaged);
    std::vector<ChainRun> runs = chain.ChainRuns;
    std::vector<uint32_t> taken;
    if (chain.ChainClusters < clustersNeeded) {
        FatWriteResult took = TakeFreeClustersLocked(clustersNeeded - chain.ChainClusters, taken);
        if (!IsWritten(took)) return took;
        for (uint32_t cluster : taken) {
            if (!runs.empty() && runs.back().RunFirstCluster + runs.back().RunClusters == cluster)
                ++runs.back().RunClusters;
            else
                runs.push_back(ChainRun{cluster, 1});
        }
    }
    if (offset > length) {
        FatWriteResult zeroed = WriteRunsLocked(runs, length, nullptr, offset - length);
        if (!IsWritten(zeroed)) return zeroed;
    }
    FatWriteResult written = WriteRunsLocked(runs, offset, bytes, count);
    if (!IsWritten(written)) return written;
    if (!taken.empty()) {
        if (first != 0) {
            const ChainRun& last = chain.ChainRuns.back();
            FatWriteResult linked = LinkChainLocked(last.RunFirstCluster + last.RunClusters - 1, taken.front());
            if (!IsWritten(linked)) return linked;
        }
        FatWriteResult counted = WriteInformationSectorLocked();
        if (!IsWritten(counted)) return counted;
    }
    if (newLength == length && !(first == 0 && !taken.empty())) return FatWritten();
    slot.SlotSize = static_cast<uint32_t>(newLength);
    if (first == 0 && !taken.empty()) SetSlotStartCluster(slot, taken.front(), m_geometry.GeometryKind);
    return WriteSlotAtLocked(slotOffset, slot);
}

FatWriteResult FatVolume::WriteFileBytes(const FatSlotPlace& file, uint64_t offset, const uint8_t* bytes,
                                         size_t count) {
    if (!m_store.IsWritable()) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    std::lock_guard<std::mutex> guard(m_lock);
    FatDirectorySlot slot{};
    uint64_t slotOffset = 0;
    FatWriteResult read = ReadSlotInUseLocked(file, slot, slotOffset);
    if (!IsWritten(read)) return read;
    if (count == 0) return FatWritten();
    return PutFileBytesLocked(slotOffset, slot, offset, bytes, count);
}

FatWriteResult FatVolume::ExtendFile(const FatSlotPlace& file, uint64_t length) {
    if (!m_store.IsWritable()) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    std::lock_guard<std::mutex> guard(m_lock);
    FatDirectorySlot slot{};
    uint64_t slotOffset = 0;
    FatWriteResult read = ReadSlotInUseLocked(file, slot, slotOffset);
    if (!IsWritten(read)) return read;
    if (length <= slot.SlotSize) return FatWritten();
    if (length > kFatLargestFileBytes) return FatWriteRefused(FatWriteOutcome::TooLarge);
    return PutFileBytesLocked(slotOffset, slot, slot.SlotSize, nullptr, static_cast<size_t>(length - slot.SlotSize));
}

// The slot's new length (and first cluster 0 at length 0) first: from
// then on the clusters past it are the file's no longer, only lost until
// they are freed, the last kept one's end-of-chain mark first.
FatWriteResult FatVolume::CutFile(const FatSlotPlace& file, uint64_t length) {
    if (!m_store.IsWritable()) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    std::lock_guard<std::mutex> guard(m_lock);
    FatDirectorySlot slot{};
    uint64_t slotOffset = 0;
    FatWriteResult read = ReadSlotInUseLocked(file, slot, slotOffset);
    if (!IsWritten(read)) return read;
    if (length >= slot.SlotSize) return FatWritten();
    FatChain chain;
    FatWriteResult whole = WholeChainLocked(SlotStartCluster(slot, m_geometry.GeometryKind), chain);
    if (!IsWritten(whole)) return whole;
    uint64_t clusterBytes = m_geometry.ClusterBytes();
    if (chain.ChainClusters < (slot.SlotSize + clusterBytes - 1) / clusterBytes)
        return FatWriteRefused(FatWriteOutcome::Damaged);
    uint64_t kept = (length + clusterBytes - 1) / clusterBytes;
    slot.SlotSize = static_cast<uint32_t>(length);
    if (kept == 0) SetSlotStartCluster(slot, 0, m_geometry.GeometryKind);
    FatWriteResult cut = WriteSlotAtLocked(slotOffset, slot);
    if (!IsWritten(cut) || chain.ChainClusters <= kept) return cut;
    FatWriteResult freed = FreeChainLocked(chain, kept);
    if (!IsWritten(freed)) return freed;
    return WriteInformationSectorLocked();
}

// In the first free slot: the slot written is all.  In a directory with
// none: a cluster marked in the FAT, zeroed, linked after the directory's
// last, then the slot in it; a directory is never linked to a cluster
// whose bytes would read as slots that are not there.
FatWriteResult FatVolume::CreateSlot(uint32_t directory, const FatDirectorySlot& slot, FatSlotPlace& created) {
    if (!m_store.IsWritable()) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    std::lock_guard<std::mutex> guard(m_lock);
    FatDirectorySlot stored = slot;
    // A name that begins with E5h is stored with 05h there; one that
    // begins with 00h would end the directory.
    if (stored.SlotName[0] == kFatDeletedMark) stored.SlotName[0] = kFatStoredE5;
    if (stored.SlotName[0] == 0) return FatWriteRefused(FatWriteOutcome::NoSuchSlot);
    DirectoryLook look;
    FatWriteResult looked =
        LookAtDirectoryLocked(directory, stored.SlotName, static_cast<uint32_t>(kFatLargestDirectorySlots), look);
    if (!IsWritten(looked)) return looked;
    if (look.LookNameTaken) return FatWriteRefused(FatWriteOutcome::NameTaken);
    for (size_t index = 0; index < look.LookSlots.size(); ++index) {
        uint8_t first = look.LookSlots[index].SlotName[0];
        if (first != 0 && first != kFatDeletedMark) continue;
        created = FatSlotPlace{directory, static_cast<uint32_t>(index)};
        uint64_t offset = 0;
        FatWriteResult found = SlotOffsetLocked(created, offset);
        if (!IsWritten(found)) return found;
        return WriteSlotAtLocked(offset, stored);
    }
    uint64_t clusterSlots = m_geometry.ClusterBytes() / kFatSlotLength;
    if (look.LookChain.ChainClusters == 0 || look.LookSlots.size() + clusterSlots > kFatLargestDirectorySlots)
        return FatWriteRefused(FatWriteOutcome::DirectoryFull);
    std::vector<uint32_t> taken;
    FatWriteResult took = TakeFreeClustersLocked(1, taken);
    if (!IsWritten(took)) return took;
    FatWriteResult zeroed = WriteRunsLocked({ChainRun{taken.front(), 1}}, 0, nullptr, m_geometry.ClusterBytes());
    if (!IsWritten(zeroed)) return zeroed;
    const ChainRun& last = look.LookChain.ChainRuns.back();
    FatWriteResult linked = LinkChainLocked(last.RunFirstCluster + last.RunClusters - 1, taken.front());
    if (!IsWritten(linked)) return linked;
    FatWriteResult counted = WriteInformationSectorLocked();
    if (!IsWritten(counted)) return counted;
    created = FatSlotPlace{directory, static_cast<uint32_t>(look.LookSlots.size())};
    return WriteSlotAtLocked(ClusterOffset(taken.front()), stored);
}

// Its long name first, then E5h in its first byte (the rest of the slot
// kept, as DOS keeps it), then its chain freed.  A chain that is damaged
// is not freed: its clusters may be another file's.
FatWriteResult FatVolume::DeleteSlot(const FatSlotPlace& place) {
    if (!m_store.IsWritable()) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    std::lock_guard<std::mutex> guard(m_lock);
    FatDirectorySlot slot{};
    uint64_t slotOffset = 0;
    FatWriteResult read = ReadSlotInUseLocked(place, slot, slotOffset);
    if (!IsWritten(read)) return read;
    FatChain chain;
    bool chainWhole = WholeChainLocked(SlotStartCluster(slot, m_geometry.GeometryKind), chain).ResultOutcome ==
                      FatWriteOutcome::Written;
    FatWriteResult dropped = DropLongNameLocked(place, slot.SlotName);
    if (!IsWritten(dropped)) return dropped;
    slot.SlotName[0] = kFatDeletedMark;
    FatWriteResult deleted = WriteSlotAtLocked(slotOffset, slot);
    if (!IsWritten(deleted) || !chainWhole || chain.ChainClusters == 0) return deleted;
    FatWriteResult freed = FreeChainLocked(chain, 0);
    if (!IsWritten(freed)) return freed;
    return WriteInformationSectorLocked();
}

// Its long name first, then the new name in the slot's one write.
FatWriteResult FatVolume::RenameSlot(const FatSlotPlace& place, const uint8_t* name) {
    if (!m_store.IsWritable()) return FatWriteRefused(FatWriteOutcome::ReadOnly);
    std::lock_guard<std::mutex> guard(m_lock);
    FatDirectorySlot slot{};
    uint64_t slotOffset = 0;
    FatWriteResult read = ReadSlotInUseLocked(place, slot, slotOffset);
    if (!IsWritten(read)) return read;
    uint8_t stored[11];
    std::memcpy(stored, name, sizeof stored);
    if (stored[0] == kFatDeletedMark) stored[0] = kFatStoredE5;
    if (stored[0] == 0) return FatWriteRefused(FatWriteOutcome::NoSuchSlot);
    DirectoryLook look;
    FatWriteResult looked = LookAtDirectoryLocked(place.PlaceDirectory, stored, place.PlaceIndex, look);
    if (!IsWritten(looked)) return looked;
    if (look.LookNameTaken) return FatWriteRefused(FatWriteOutcome::NameTaken);
    FatWriteResult dropped = DropLongNameLocked(place, slot.SlotName);
    if (!IsWritten(dropped)) return dropped;
    std::memcpy(slot.SlotName, stored, sizeof stored);
    return WriteSlotAtLocked(slotOffset, slot);
}

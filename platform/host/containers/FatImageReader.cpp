// FAT file systems in disk images, read by FatVolume.  The directories are
// read as DOS reads them, slot after slot of 32 bytes, so that an entry
// with a first cluster past the disk, say, is listed as DOS lists it, and
// only reading it fails.  The facts DOS shows of each entry (its 8.3 name,
// attribute byte, date, time and size) are those 32 bytes.  What cannot be
// read (a directory or file past the image's end, a broken chain, an entry
// DOS could not reach) the image says (Container::Gap).

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/HostTimes.h"
#include "platform/host/containers/ContainerReaders.h"
#include "platform/host/containers/FatImageChanges.h"
#include "platform/host/containers/FatVolume.h"

namespace {

constexpr uint8_t kDosAttributeBits = 0x3F;
// The names of directories the tree is built from, at most.
constexpr size_t kNamesLookedLimit = 4 * static_cast<size_t>(kContainerEntryLimit);

// The bytes DOS refuses in a name: control bytes, DEL, wildcards, path
// separators and the other characters its calls take for something else.
constexpr std::array<bool, 256> RefusedNameBytes() {
    std::array<bool, 256> refused{};
    for (unsigned byte = 0; byte < 0x20; ++byte) refused[byte] = true;
    refused[0x7F] = true;
    for (char byte : std::string_view("\"*+,./:;<=>?[\\]|")) refused[static_cast<uint8_t>(byte)] = true;
    return refused;
}
constexpr std::array<bool, 256> kRefusedNameBytes = RefusedNameBytes();

// Whether DOS could reach the entry by its stored name: a name that
// begins with a blank, or holds a byte DOS refuses in a name, is one no
// DOS call would open, and it would be taken for a pattern or a path here.
// The first byte 05h stands for E5h and is taken.
bool IsNameDosTakes(const uint8_t* stored) {
    if (stored[0] == ' ') return false;
    for (size_t index = 0; index < 11; ++index) {
        uint8_t byte = stored[index];
        if (index == 0 && byte == kFatStoredE5) continue;
        if (kRefusedNameBytes[byte]) return false;
    }
    return true;
}

// The stored name as DOS means it: a first byte 05h is E5h.
FcbName StoredNameOf(const FatDirectorySlot& slot) {
    FcbName name{};
    std::copy(slot.SlotName, slot.SlotName + 11, name.begin());
    if (name[0] == kFatStoredE5) name[0] = kFatDeletedMark;
    return name;
}

bool IsDotName(const FatDirectorySlot& slot, size_t dots) {
    for (size_t index = 0; index < 11; ++index)
        if (slot.SlotName[index] != (index < dots ? '.' : ' ')) return false;
    return true;
}

// Whether a directory's listing goes on after an entry.
enum class ListingOutcome { GoesOn, TreeFull };

// What DOS shows of a slot, as the tree keeps it.
ContainerEntryFacts FactsOfSlot(const FatDirectorySlot& slot, FatKind kind) {
    bool isDirectory = (slot.SlotAttributes & kFatDirectoryAttribute) != 0;
    return ContainerEntryFacts{isDirectory ? ContainerNodeKind::Directory : ContainerNodeKind::File,
                               static_cast<uint8_t>(slot.SlotAttributes & kDosAttributeBits), SlotStamp(slot),
                               isDirectory ? 0 : slot.SlotSize, SlotStartCluster(slot, kind)};
}

// A directory still to be listed: its node, its first cluster, and the
// first clusters of the directories above it.
struct PendingDirectory {
    ContainerNodeIndex PendingNode;
    uint32_t PendingCluster;
    std::vector<uint32_t> PendingAncestors;
};

class FatImage final : public Container, public FatImageChanges {
public:
    FatImage(SharedByteSource source, const ContainerOpening& opening)
        : Container(opening.OpeningBudget, opening.OpeningBudgetRole, source->Length()), m_source(std::move(source)) {}

    FatImageChanges* FatChanges() override { return m_source->HostDescriptor() >= 0 ? this : nullptr; }
    [[nodiscard]] int MakeWritable() override;
    [[nodiscard]] bool IsOpenForWriting() const override { return m_writable; }
    [[nodiscard]] FatVolume& Volume() override { return *m_volume; }
    [[nodiscard]] FatSlotPlace SlotOf(ContainerNodeIndex node) const override { return m_slotPlaces[node]; }
    [[nodiscard]] uint32_t VolumeDirectoryOf(ContainerNodeIndex directory) const override {
        return directory == kContainerRoot ? kFatRootDirectory
                                           : static_cast<uint32_t>(m_tree.Node(directory).NodeMemberKey);
    }
    [[nodiscard]] uint64_t ImageDevice() const override { return m_opened.st_dev; }
    [[nodiscard]] uint64_t ImageInode() const override { return m_opened.st_ino; }
    void TakeChangedSlot(ContainerNodeIndex node, const FatDirectorySlot& slot) override {
        m_tree.ChangeEntryFacts(node, FactsOfSlot(slot, m_volume->Geometry().GeometryKind));
    }
    [[nodiscard]] std::optional<ContainerNodeIndex> TakeNewSlot(ContainerNodeIndex directory, const FatSlotPlace& place,
                                                                const FatDirectorySlot& slot) override;
    void TakeDeletedSlot(ContainerNodeIndex node) override { m_tree.RemoveEntry(node); }
    [[nodiscard]] bool TakeRenamedSlot(ContainerNodeIndex node, const FatDirectorySlot& slot) override {
        return m_tree.RenameStoredEntry(node, StoredNameOf(slot));
    }

    [[nodiscard]] bool Open(uint32_t partition);

    ContainerFormat Format() const override { return m_format; }
    const ContainerTree& Tree() const override { return m_tree; }
    std::optional<FcbName> VolumeLabel() const override { return m_volumeLabel; }

    HostAttempt ReadMember(ContainerNodeIndex node, uint64_t offset, uint8_t* bytes, size_t count,
                           size_t& read) override;
    ContainerFreeSpace FreeSpace() override;

private:
    [[nodiscard]] bool OpenPartition(uint32_t partition);
    void BuildTree();
    void ListDirectory(const PendingDirectory& directory, std::deque<PendingDirectory>& pending);
    void SetDotEntries(ContainerNodeIndex directory, const FatDirectoryRead& read);
    void ReadDotEntries(ContainerNodeIndex directory, uint32_t startCluster);
    [[nodiscard]] ListingOutcome ListEntry(const PendingDirectory& directory, const FatDirectorySlot& slot,
                                           uint32_t slotIndex, std::deque<PendingDirectory>& pending);
    [[nodiscard]] bool IsSound();
    void NoteSlotPlace(ContainerNodeIndex node, const FatSlotPlace& place) {
        if (m_slotPlaces.size() <= node) m_slotPlaces.resize(node + 1);
        m_slotPlaces[node] = place;
    }

    SharedByteSource m_source;
    ContainerFormat m_format = ContainerFormat::FatImage;
    std::unique_ptr<FatVolume> m_volume;
    ContainerTree m_tree;
    std::optional<FcbName> m_volumeLabel;
    size_t m_namesLooked = 0;
    // Where each entry of the tree stands on the disk, by node.
    std::vector<FatSlotPlace> m_slotPlaces;
    // The image file as it was when it was read.
    struct stat m_opened {};
    bool m_writable = false;
    // Why the image is not to be written for the rest of the run, once known.
    int m_writeRefused = 0;
};

// The image's own file is opened again for writing through the open file
// it is read by, so that no other file put under its name meanwhile is
// written; locked for as long as the image is open.
int FatImage::MakeWritable() {
    if (m_writable) return 0;
    if (m_writeRefused != 0) return m_writeRefused;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", m_source->HostDescriptor());
    UniqueFd written(open(path, O_RDWR | O_CLOEXEC));
    struct stat now {};
    bool same = written.IsOpen() && fstat(written.Get(), &now) == 0 && now.st_dev == m_opened.st_dev &&
                now.st_ino == m_opened.st_ino;
    if (!same) return m_writeRefused = EROFS;
    if (flock(written.Get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EWOULDBLOCK : (m_writeRefused = EROFS);
    // Another program wrote the image since it was read: what this run
    // knows of its FAT and directories may be wrong now.
    if (now.st_size != m_opened.st_size || !SameTime(now.st_mtim, m_opened.st_mtim)) return m_writeRefused = EROFS;
    if (!IsSound()) return m_writeRefused = EUCLEAN;
    m_volume->BecomeWritable(FatWriteTargetOfDescriptor(std::move(written)));
    m_writable = true;
    return 0;
}

// Whether the disk is as a sound file system holds it: every entry the
// tree shows was read, each file's and directory's chain ends where a
// chain ends, a file's reaches its length, and no cluster is in two
// chains.  A disk that is not is never written: a change could spread its
// damage to another file (a cluster freed that another chain goes on
// through, a file grown into another's cluster).
bool FatImage::IsSound() {
    if (!m_tree.IsComplete()) return false;
    const FatGeometry& geometry = m_volume->Geometry();
    uint32_t endMark = geometry.GeometryKind == FatKind::Fat12   ? 0xFF8
                       : geometry.GeometryKind == FatKind::Fat16 ? 0xFFF8
                                                                  : 0x0FFFFFF8;
    std::vector<bool> owned(geometry.GeometryClusterCount + 2, false);
    // `bytes` the file's length, none for a directory.
    auto chainIsSound = [&](uint32_t first, std::optional<uint64_t> bytes) {
        if (first == 0) return bytes.has_value() && *bytes == 0;
        uint64_t clusters = 0;
        for (uint32_t cluster = first;;) {
            if (!geometry.IsClusterOnDisk(cluster) || owned[cluster]) return false;
            owned[cluster] = true;
            ++clusters;
            std::optional<uint32_t> next = m_volume->FatEntry(cluster);
            if (!next) return false;
            if (*next >= endMark) break;
            cluster = *next;
        }
        return !bytes || clusters * geometry.ClusterBytes() >= *bytes;
    };
    if (geometry.GeometryKind == FatKind::Fat32 && !chainIsSound(geometry.GeometryRootCluster, std::nullopt))
        return false;
    for (ContainerNodeIndex index = 1; index < m_tree.NodeCount(); ++index) {
        const ContainerNode& node = m_tree.Node(index);
        if (node.NodeRemoved) continue;
        bool isDirectory = node.NodeKind == ContainerNodeKind::Directory;
        std::optional<uint64_t> bytes = isDirectory ? std::nullopt : std::optional<uint64_t>(node.NodeFullSize);
        if (!chainIsSound(static_cast<uint32_t>(node.NodeMemberKey), bytes)) return false;
    }
    return true;
}

// In the directory's stored order: where a slot taken again stood, or
// before the first entry of a later slot.
std::optional<ContainerNodeIndex> FatImage::TakeNewSlot(ContainerNodeIndex directory, const FatSlotPlace& place,
                                                        const FatDirectorySlot& slot) {
    const std::vector<ContainerNodeIndex>& children = m_tree.Node(directory).NodeChildren;
    size_t position = children.size();
    for (size_t index = 0; index < children.size(); ++index)
        if (m_slotPlaces[children[index]].PlaceIndex >= place.PlaceIndex) {
            position = index;
            break;
        }
    std::optional<ContainerNodeIndex> added =
        m_tree.InsertStoredEntry(directory, position, StoredNameOf(slot), FactsOfSlot(slot, m_volume->Geometry().GeometryKind));
    if (added) NoteSlotPlace(*added, place);
    return added;
}

// Partitions are numbered as DOS and Linux number them: the primary
// table's four slots 1 to 4, the logical partitions from 5 on; without a
// number, the first one (by where it starts) that holds FAT.
bool FatImage::OpenPartition(uint32_t partition) {
    for (const FatPartition& candidate : DosPartitionsOf(*m_source)) {
        if (partition != 0 && candidate.PartitionNumber != partition) continue;
        m_volume = FatVolume::Open(m_source, candidate.PartitionFirstSector * 512);
        if (m_volume != nullptr || partition != 0) return m_volume != nullptr;
    }
    return false;
}

bool FatImage::Open(uint32_t partition) {
    if (int fd = m_source->HostDescriptor(); fd >= 0 && fstat(fd, &m_opened) != 0) m_opened = {};
    if (partition == 0 && (m_volume = FatVolume::Open(m_source, 0)) != nullptr) {
        m_format = ContainerFormat::FatImage;
    } else if (OpenPartition(partition)) {
        m_format = ContainerFormat::PartitionedImage;
    } else {
        return false;
    }
    BuildTree();
    return true;
}

// Directory by directory from the root, each listed once: a directory
// whose first cluster is that of a directory above it (a loop of the
// disk's own making) is shown empty.
void FatImage::BuildTree() {
    std::deque<PendingDirectory> pending;
    uint32_t rootCluster =
        m_volume->Geometry().GeometryKind == FatKind::Fat32 ? m_volume->Geometry().GeometryRootCluster : 0;
    ListDirectory(PendingDirectory{kContainerRoot, rootCluster, {rootCluster}}, pending);
    while (!pending.empty()) {
        // Directories that share clusters could make the walk long: it
        // ends when the tree is full or the names it read are many times that.
        if (m_tree.NodeCount() > kContainerEntryLimit || m_namesLooked > kNamesLookedLimit) {
            m_tree.MarkIncomplete(ReadingGap::EntryLimit);
            // The directories left unlisted still show their own "." and "..".
            for (const PendingDirectory& left : pending) ReadDotEntries(left.PendingNode, left.PendingCluster);
            break;
        }
        PendingDirectory directory = std::move(pending.front());
        pending.pop_front();
        ListDirectory(directory, pending);
    }
    m_tree.FinishNames();
}

// A directory as DOS reads it: slot after slot in stored order up to the
// first slot never used (first byte 00h).  The directory's own bytes are
// read in the image, so every slot the disk holds is met; what could not
// be read (a cut chain, a cut image) leaves the tree incomplete, and a
// root of which nothing could be read leaves no disk at all.
void FatImage::ListDirectory(const PendingDirectory& directory, std::deque<PendingDirectory>& pending) {
    bool isRoot = directory.PendingNode == kContainerRoot;
    FatDirectoryRead read = isRoot ? m_volume->ReadRootDirectory() : m_volume->ReadDirectory(directory.PendingCluster);
    if (!isRoot) SetDotEntries(directory.PendingNode, read);
    for (size_t index = 0; index < read.DirectorySlots.size(); ++index) {
        const FatDirectorySlot& slot = read.DirectorySlots[index];
        if (++m_namesLooked > kNamesLookedLimit) {
            m_tree.MarkIncomplete(ReadingGap::EntryLimit);
            return;
        }
        if (slot.SlotName[0] == 0x00) return;
        if (ListEntry(directory, slot, static_cast<uint32_t>(index), pending) == ListingOutcome::TreeFull) return;
    }
    if (read.DirectoryEnd == FatReadOutcome::Read) return;
    if (isRoot && read.DirectorySlots.empty()) m_tree.MarkRootUnreadable();
    m_tree.MarkIncomplete(m_volume->Store().GapOf(read.DirectoryEnd));
}

// One slot of a directory, as a DOS search takes it: deleted entries
// (E5h), long-name pieces (attributes 0Fh) and "." and ".." (taken from
// the directory's first cluster by SetDotEntries) are passed by, and a
// volume label is the disk's label when it stands in the root.  A file's
// first cluster is not looked at: DOS lists the entry whatever it holds,
// and only reading the file fails.
ListingOutcome FatImage::ListEntry(const PendingDirectory& directory, const FatDirectorySlot& slot, uint32_t slotIndex,
                                   std::deque<PendingDirectory>& pending) {
    if (slot.SlotName[0] == kFatDeletedMark) return ListingOutcome::GoesOn;
    uint8_t attributes = slot.SlotAttributes;
    if ((attributes & kFatLongNameAttributes) == kFatLongNameAttributes) return ListingOutcome::GoesOn;
    if (IsDotName(slot, 1) || IsDotName(slot, 2)) return ListingOutcome::GoesOn;
    FcbName name = StoredNameOf(slot);
    if ((attributes & kFatVolumeLabelAttribute) != 0) {
        if (directory.PendingNode == kContainerRoot && !m_volumeLabel) m_volumeLabel = name;
        return ListingOutcome::GoesOn;
    }
    if (!IsNameDosTakes(slot.SlotName)) {
        m_tree.MarkIncomplete(ReadingGap::Damaged);
        return ListingOutcome::GoesOn;
    }
    bool isDirectory = (attributes & kFatDirectoryAttribute) != 0;
    uint32_t startCluster = SlotStartCluster(slot, m_volume->Geometry().GeometryKind);
    ContainerEntryFacts facts{isDirectory ? ContainerNodeKind::Directory : ContainerNodeKind::File,
                              static_cast<uint8_t>(attributes & kDosAttributeBits), SlotStamp(slot),
                              isDirectory ? 0 : slot.SlotSize, startCluster};
    std::optional<ContainerNodeIndex> added = m_tree.AddStoredEntry(directory.PendingNode, name, facts);
    if (!added) return ListingOutcome::TreeFull;
    bool inRoot = directory.PendingNode == kContainerRoot;
    NoteSlotPlace(*added, FatSlotPlace{inRoot ? kFatRootDirectory : directory.PendingCluster, slotIndex});
    if (!isDirectory) return ListingOutcome::GoesOn;
    // A directory whose first cluster is that of a directory above it, or
    // lies outside the disk, shows empty; what the second holds is lost.
    const std::vector<uint32_t>& ancestors = directory.PendingAncestors;
    if (std::find(ancestors.begin(), ancestors.end(), startCluster) != ancestors.end()) return ListingOutcome::GoesOn;
    if (!m_volume->Geometry().IsClusterOnDisk(startCluster)) {
        m_tree.MarkIncomplete(ReadingGap::Damaged);
        return ListingOutcome::GoesOn;
    }
    std::vector<uint32_t> below = ancestors;
    below.push_back(startCluster);
    pending.push_back(PendingDirectory{*added, startCluster, std::move(below)});
    return ListingOutcome::GoesOn;
}

// A DOS search shows the "." and ".." entries of a subdirectory as its
// first cluster holds them: the first two slots the directory's reading
// met, when they are those two.
void FatImage::SetDotEntries(ContainerNodeIndex directory, const FatDirectoryRead& read) {
    if (read.DirectorySlots.size() < 2) return;
    const FatDirectorySlot& dot = read.DirectorySlots[0];
    const FatDirectorySlot& dotDot = read.DirectorySlots[1];
    if (!IsDotName(dot, 1) || !IsDotName(dotDot, 2)) return;
    m_tree.SetDots(directory, ContainerDotEntry{static_cast<uint8_t>(dot.SlotAttributes & kDosAttributeBits), SlotStamp(dot)},
                   ContainerDotEntry{static_cast<uint8_t>(dotDot.SlotAttributes & kDosAttributeBits), SlotStamp(dotDot)});
}

// The "." and ".." of a directory that is not listed, read alone.
void FatImage::ReadDotEntries(ContainerNodeIndex directory, uint32_t startCluster) {
    FatDirectoryRead read;
    read.DirectorySlots.resize(2);
    if (m_volume->Store().ReadVolumeBytes(m_volume->ClusterOffset(startCluster),
                                          reinterpret_cast<uint8_t*>(read.DirectorySlots.data()),
                                          2 * kFatSlotLength) != FatReadOutcome::Read)
        return;
    SetDotEntries(directory, read);
}

HostAttempt FatImage::ReadMember(ContainerNodeIndex node, uint64_t offset, uint8_t* bytes, size_t count,
                                 size_t& read) {
    read = 0;
    const ContainerNode& entry = m_tree.Node(node);
    size_t wanted = 0;
    if (HostAttempt range = MemberReadRange(entry, offset, count, wanted); Failed(range.AttemptError) || wanted == 0)
        return range;
    FatReadOutcome outcome = m_volume->ReadFileBytes(static_cast<uint32_t>(entry.NodeMemberKey), entry.NodeFullSize,
                                                     offset, bytes, wanted);
    if (outcome != FatReadOutcome::Read) {
        MarkIncomplete(m_volume->Store().GapOf(outcome));
        return HostAttempt{DosError::GeneralFailure, EIO};
    }
    read = wanted;
    return AttemptSucceeded();
}

ContainerFreeSpace FatImage::FreeSpace() {
    const FatGeometry& geometry = m_volume->Geometry();
    return ContainerFreeSpace{geometry.GeometryBytesPerSector, geometry.GeometrySectorsPerCluster,
                              m_volume->FreeClusters(), geometry.GeometryClusterCount};
}

}  // namespace

SharedContainer OpenFatImage(SharedByteSource source, const ContainerOpening& opening) {
    auto image = std::make_shared<FatImage>(std::move(source), opening);
    if (!image->Open(opening.OpeningPartition)) return nullptr;
    return image;
}

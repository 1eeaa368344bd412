#include "platform/host/drives/FatImageDrive.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "platform/host/drives/ContainerMemberFile.h"

namespace {

// "FILE@N" names partition N of a partitioned image; the image's own name
// may hold an "@" too, so the number counts only when FILE is a file.
struct DiskImagePath {
    std::string ImageFile;
    uint32_t ImagePartition = 0;
};

DiskImagePath DiskImagePathOf(const std::string& path) {
    size_t at = path.rfind('@');
    if (at != std::string::npos && at + 1 < path.size() && at + 4 >= path.size() &&
        std::all_of(path.begin() + static_cast<ptrdiff_t>(at + 1), path.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        struct stat status {};
        if (stat(path.substr(0, at).c_str(), &status) == 0 && S_ISREG(status.st_mode))
            return DiskImagePath{path.substr(0, at), static_cast<uint32_t>(std::stoul(path.substr(at + 1)))};
    }
    return DiskImagePath{path, 0};
}

}  // namespace

SharedContainer OpenDiskImageOfDrive(const std::string& path) {
    DiskImagePath image = DiskImagePathOf(path);
    struct stat status {};
    if (stat(image.ImageFile.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    int hostError = 0;
    SharedByteSource source = OpenFileByteSource(image.ImageFile, hostError);
    if (source == nullptr) return nullptr;
    ContainerOpening opening;
    opening.OpeningPartition = image.ImagePartition;
    SharedContainer container = OpenContainer(std::move(source), opening);
    // A drive is a disk: an archive is no drive, however well it opens, nor
    // is a disk whose root directory cannot be read at all.
    if (container == nullptr || !container->Tree().IsRootReadable()) return nullptr;
    switch (container->Format()) {
    case ContainerFormat::FatImage:
    case ContainerFormat::PartitionedImage:
    case ContainerFormat::CdImage:
        return container;
    default:
        return nullptr;
    }
}

std::unique_ptr<Drive> MakeImageDrive(SharedContainer image, OpenedContainers& containers, DescriptorRoom& room,
                                      uint8_t driveIndex, HostMedium medium, HostDriveAccess access,
                                      std::string hostPath) {
    bool fat = image->Format() == ContainerFormat::FatImage || image->Format() == ContainerFormat::PartitionedImage;
    if (fat)
        return std::make_unique<FatImageDrive>(std::move(image), containers, room, driveIndex, medium, access,
                                               std::move(hostPath));
    return std::make_unique<MappedImageDrive>(std::move(image), containers, room, driveIndex, medium, access,
                                              std::move(hostPath));
}

// ---------------------------------------------------------------- changes

namespace {

constexpr uint8_t kSettableAttributes =
    FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;

// What a change of the disk ends with, as DOS answers it.  A disk or
// directory that is full, a name taken, a chain not as a sound disk holds
// it: refused, with nothing written.  A write the host refused is the
// host's error, judged by the drive's medium; bytes of the image the host
// could not read, a read fault.
HostAttempt AttemptOfFatWrite(const FatWriteResult& result) {
    switch (result.ResultOutcome) {
    case FatWriteOutcome::Written: return AttemptSucceeded();
    case FatWriteOutcome::ReadOnly: return AttemptFailedWithHostError(EROFS, DosError::AccessDenied);
    case FatWriteOutcome::NoSuchSlot: return AttemptFailed(DosError::FileNotFound);
    case FatWriteOutcome::SourceFailed: return HostAttempt{DosError::GeneralFailure, EIO};
    case FatWriteOutcome::WriteFailed:
        return AttemptFailedWithHostError(result.ResultHostError, DosError::AccessDenied);
    case FatWriteOutcome::DiskFull:
    case FatWriteOutcome::DirectoryFull:
    case FatWriteOutcome::NameTaken:
    case FatWriteOutcome::TooLarge:
    case FatWriteOutcome::Damaged: break;
    }
    return AttemptFailed(DosError::AccessDenied);
}

// The time of day as DOS stamps a file it writes.
uint32_t StampOfNow() { return ContainerDosStampOf(static_cast<int64_t>(time(nullptr))); }

void SetSlotStamp(FatDirectorySlot& slot, uint32_t stamp) {
    slot.SlotTime = static_cast<uint16_t>(stamp & 0xFFFF);
    slot.SlotDate = static_cast<uint16_t>(stamp >> 16);
}

// The 11 bytes of a DOS name as a slot stores them: E5h first as 05h.
void PutSlotName(FatDirectorySlot& slot, const std::string& dosName) {
    FcbName name = FcbNameOf(dosName);
    std::copy(name.begin(), name.end(), slot.SlotName);
    if (slot.SlotName[0] == kFatDeletedMark) slot.SlotName[0] = kFatStoredE5;
}

uint64_t MixedBits(uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// The slot as the disk now holds it, and the tree brought up to it.
HostAttempt TakeSlotOf(FatImageChanges& changes, ContainerNodeIndex node) {
    FatDirectorySlot slot{};
    if (HostAttempt read = AttemptOfFatWrite(changes.Volume().ReadSlot(changes.SlotOf(node), slot));
        Failed(read.AttemptError))
        return read;
    changes.TakeChangedSlot(node, slot);
    return AttemptSucceeded();
}

// Changes the slot of a file or directory in place.
template <typename Change>
HostAttempt ChangeSlot(FatImageChanges& changes, ContainerNodeIndex node, const Change& change) {
    FatDirectorySlot slot{};
    FatSlotPlace place = changes.SlotOf(node);
    if (HostAttempt read = AttemptOfFatWrite(changes.Volume().ReadSlot(place, slot)); Failed(read.AttemptError))
        return read;
    change(slot);
    HostAttempt written = AttemptOfFatWrite(changes.Volume().WriteSlot(place, slot));
    if (Failed(written.AttemptError)) return written;
    changes.TakeChangedSlot(node, slot);
    return AttemptSucceeded();
}

// A file of a FAT image that DOS may change, open.  Read through the
// image's tree, whose entry the handle's own writes keep true; written
// through the volume by the file's slot.
class FatImageFile final : public ContainerMemberFile {
public:
    FatImageFile(const FatImagePlace& place, ContainerNodeIndex node, FileAccess access)
        : ContainerMemberFile(place.PlaceImage, node, place.PlaceFaultsAreDisks, access, place.PlaceDriveIndex),
          m_changes(*place.PlaceChanges), m_changeable(place.PlaceChangeable),
          m_firstCluster(place.PlaceImage->Tree().Node(node).NodeMemberKey) {}

    // A write of no bytes makes the file end at the position, as DOS does:
    // cut there, or grown to it.  A disk too full for the bytes takes none
    // of them, which DOS reports as fewer bytes written.
    [[nodiscard]] HostAttempt Write(const uint8_t* buffer, uint16_t count, uint16_t& written) override {
        written = 0;
        FatVolume& volume = m_changes.Volume();
        FatSlotPlace slot = m_changes.SlotOf(m_node);
        uint64_t length = Entry().NodeFullSize;
        FatWriteResult result = count > 0              ? volume.WriteFileBytes(slot, m_position, buffer, count)
                                : m_position < length ? volume.CutFile(slot, m_position)
                                : m_position > length ? volume.ExtendFile(slot, m_position)
                                                      : FatWritten();
        m_written = true;
        if (result.ResultOutcome == FatWriteOutcome::DiskFull) return TakeSlotOf(m_changes, m_node);
        HostAttempt attempt = AttemptOfFatWrite(result);
        // A change stopped half-way has left the slot as far as it got.
        HostAttempt taken = TakeSlotOf(m_changes, m_node);
        if (Failed(attempt.AttemptError)) return attempt;
        if (Failed(taken.AttemptError)) return taken;
        m_position = static_cast<uint32_t>(m_position + count);
        written = count;
        return AttemptSucceeded();
    }

    // Written into the slot at once, and again at the close, as DOS keeps
    // a time set through the handle over the writes that follow.
    [[nodiscard]] HostAttempt SetStamp(uint32_t stamp) override {
        if (!m_changeable) return AttemptFailedWithHostError(EROFS, DosError::AccessDenied);
        if (HostAttempt writable = MakeFatImageWritable(m_changes); Failed(writable.AttemptError)) return writable;
        m_pendingStamp = stamp;
        m_hasPendingStamp = true;
        return ApplyStamp();
    }

    // Its first cluster when it was opened: a file cut to nothing and grown
    // again is still the file this handle opened.
    [[nodiscard]] FileIdentity Identity() override {
        return FatImageIdentityOfCluster(m_changes, m_node, m_firstCluster);
    }

    // The image is locked against every other run once it is opened for
    // writing; an image that cannot be written needs no hold, as nothing
    // can change it.
    [[nodiscard]] HostAttempt Hold() override {
        if (!m_changeable) return AttemptSucceeded();
        HostAttempt writable = MakeFatImageWritable(m_changes);
        return writable.AttemptError == DosError::SharingViolation ? writable : AttemptSucceeded();
    }
    [[nodiscard]] HostAttempt DenyWritesToOthers() override { return Hold(); }

    // DOS stamps a file written through the handle with the time of the
    // close, unless a time was set through it, and marks it to be backed up.
    [[nodiscard]] HostAttempt Close() override {
        if (m_hasPendingStamp) return ApplyStamp();
        if (!m_written) return AttemptSucceeded();
        uint32_t now = StampOfNow();
        return ChangeSlot(m_changes, m_node, [&](FatDirectorySlot& slot) {
            SetSlotStamp(slot, now);
            slot.SlotAttributes |= FileAttribute::Archive;
        });
    }

private:
    [[nodiscard]] HostAttempt ApplyStamp() {
        return ChangeSlot(m_changes, m_node, [&](FatDirectorySlot& slot) { SetSlotStamp(slot, m_pendingStamp); });
    }

    FatImageChanges& m_changes;
    bool m_changeable;
    uint64_t m_firstCluster;
    bool m_written = false;
    bool m_hasPendingStamp = false;
    uint32_t m_pendingStamp = 0;
};

}  // namespace

HostAttempt MakeFatImageWritable(FatImageChanges& changes) {
    int refused = changes.MakeWritable();
    if (refused == 0) return AttemptSucceeded();
    if (refused == EWOULDBLOCK) return AttemptFailed(DosError::SharingViolation);
    // A damaged disk is the file's failure alone, as a read-only file's.
    if (refused == EUCLEAN) return AttemptFailed(DosError::AccessDenied);
    return AttemptFailedWithHostError(EROFS, DosError::AccessDenied);
}

// The image file, the directory slot and the first cluster: another file
// put into the slot since is another file, and so is the same file of
// another image.
FileIdentity FatImageIdentityOf(FatImageChanges& changes, const ContainerTree& tree, ContainerNodeIndex node) {
    return FatImageIdentityOfCluster(changes, node, tree.Node(node).NodeMemberKey);
}

FileIdentity FatImageIdentityOfCluster(FatImageChanges& changes, ContainerNodeIndex node, uint64_t firstCluster) {
    FatSlotPlace slot = changes.SlotOf(node);
    uint64_t image = MixedBits(changes.ImageDevice()) ^ MixedBits(changes.ImageInode() + 1);
    return FileIdentity{image ^ MixedBits(firstCluster + 2), uint64_t{slot.PlaceDirectory} << 32 | slot.PlaceIndex};
}

// Read-only is the file's attribute, as DOS refuses to open such a file
// for writing.
HostAttempt OpenFatImageFile(const FatImagePlace& place, ContainerNodeIndex node, FileAccess access,
                             std::unique_ptr<DriveFile>& file) {
    if (access != FileAccess::ReadOnly) {
        if ((place.PlaceImage->Tree().Node(node).NodeAttributes & FileAttribute::ReadOnly) != 0)
            return AttemptFailed(DosError::AccessDenied);
        if (HostAttempt writable = MakeFatImageWritable(*place.PlaceChanges); Failed(writable.AttemptError))
            return writable;
    }
    file = std::make_unique<FatImageFile>(place, node, access);
    return AttemptSucceeded();
}

HostAttempt CreateFatImageFile(const FatImagePlace& place, const std::string& dosName, uint8_t attributes,
                               std::unique_ptr<DriveFile>& file) {
    FatImageChanges& changes = *place.PlaceChanges;
    const ContainerTree& tree = place.PlaceImage->Tree();
    uint8_t word = static_cast<uint8_t>((attributes & kSettableAttributes) | FileAttribute::Archive);
    uint32_t now = StampOfNow();
    std::optional<ContainerNodeIndex> existing = tree.ChildNamed(place.PlaceDirectory, FcbNameOf(dosName));
    if (existing) {
        const ContainerNode& node = tree.Node(*existing);
        if (node.NodeKind == ContainerNodeKind::Directory || (node.NodeAttributes & FileAttribute::ReadOnly) != 0)
            return AttemptFailed(DosError::AccessDenied);
    }
    if (HostAttempt writable = MakeFatImageWritable(changes); Failed(writable.AttemptError)) return writable;
    if (existing) {
        // Emptied first, then given its new attributes and time.
        HostAttempt cut = AttemptOfFatWrite(changes.Volume().CutFile(changes.SlotOf(*existing), 0));
        HostAttempt taken = TakeSlotOf(changes, *existing);
        if (Failed(cut.AttemptError)) return cut;
        if (Failed(taken.AttemptError)) return taken;
        HostAttempt stamped = ChangeSlot(changes, *existing, [&](FatDirectorySlot& slot) {
            slot.SlotAttributes = word;
            SetSlotStamp(slot, now);
        });
        if (Failed(stamped.AttemptError)) return stamped;
        file = std::make_unique<FatImageFile>(place, *existing, FileAccess::ReadWrite);
        return AttemptSucceeded();
    }
    FatDirectorySlot slot{};
    PutSlotName(slot, dosName);
    slot.SlotAttributes = word;
    SetSlotStamp(slot, now);
    slot.SlotCreationTime = slot.SlotTime;
    slot.SlotCreationDate = slot.SlotDate;
    slot.SlotAccessDate = slot.SlotDate;
    FatSlotPlace created{};
    HostAttempt made =
        AttemptOfFatWrite(changes.Volume().CreateSlot(changes.VolumeDirectoryOf(place.PlaceDirectory), slot, created));
    if (Failed(made.AttemptError)) return made;
    std::optional<ContainerNodeIndex> node = changes.TakeNewSlot(place.PlaceDirectory, created, slot);
    if (!node) return AttemptFailed(DosError::AccessDenied);
    file = std::make_unique<FatImageFile>(place, *node, FileAccess::ReadWrite);
    return AttemptSucceeded();
}

HostAttempt DeleteFatImageFile(const FatImagePlace& place, ContainerNodeIndex node) {
    const ContainerNode& entry = place.PlaceImage->Tree().Node(node);
    if (entry.NodeKind == ContainerNodeKind::Directory || (entry.NodeAttributes & FileAttribute::ReadOnly) != 0)
        return AttemptFailed(DosError::AccessDenied);
    FatImageChanges& changes = *place.PlaceChanges;
    if (HostAttempt writable = MakeFatImageWritable(changes); Failed(writable.AttemptError)) return writable;
    HostAttempt deleted = AttemptOfFatWrite(changes.Volume().DeleteSlot(changes.SlotOf(node)));
    if (Failed(deleted.AttemptError)) return deleted;
    changes.TakeDeletedSlot(node);
    return AttemptSucceeded();
}

HostAttempt RenameFatImageFile(const FatImagePlace& place, ContainerNodeIndex node, const std::string& newDosName) {
    FatImageChanges& changes = *place.PlaceChanges;
    if (place.PlaceImage->Tree().ChildNamed(place.PlaceDirectory, FcbNameOf(newDosName)))
        return AttemptFailed(DosError::AccessDenied);
    if (HostAttempt writable = MakeFatImageWritable(changes); Failed(writable.AttemptError)) return writable;
    FatDirectorySlot slot{};
    PutSlotName(slot, newDosName);
    HostAttempt renamed = AttemptOfFatWrite(changes.Volume().RenameSlot(changes.SlotOf(node), slot.SlotName));
    if (Failed(renamed.AttemptError)) return renamed;
    if (HostAttempt read = AttemptOfFatWrite(changes.Volume().ReadSlot(changes.SlotOf(node), slot));
        Failed(read.AttemptError))
        return read;
    return changes.TakeRenamedSlot(node, slot) ? AttemptSucceeded() : AttemptFailed(DosError::AccessDenied);
}

// Read-only, hidden, system and archive; a directory stays one.
HostAttempt SetFatImageAttributes(const FatImagePlace& place, ContainerNodeIndex node, uint16_t attributes) {
    uint8_t present = place.PlaceImage->Tree().Node(node).NodeAttributes;
    uint8_t wanted = static_cast<uint8_t>(attributes & kSettableAttributes);
    if ((present & kSettableAttributes) == wanted) return AttemptSucceeded();
    FatImageChanges& changes = *place.PlaceChanges;
    if (HostAttempt writable = MakeFatImageWritable(changes); Failed(writable.AttemptError)) return writable;
    return ChangeSlot(changes, node, [&](FatDirectorySlot& slot) {
        slot.SlotAttributes = static_cast<uint8_t>((slot.SlotAttributes & ~kSettableAttributes) | wanted);
    });
}

#include "platform/host/drives/ContainerDrive.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/host/HostNames.h"
#include "platform/host/drives/ContainerMemberFile.h"
#include "platform/host/drives/FatImageDrive.h"

namespace {

// A member's step in the host path of a finding: its name as the container
// stores it, which a script can look the member up by; or, for a stored
// name that a normalised path would read as a climb or as more than one
// step ("..", "/" or "\\" in a FAT name), the alias the screen shows, so
// that no path through a hostile archive leads out of the scanned tree.
std::string PathStepOfMember(const ContainerNode& node) {
    if (IsPlainPathStep(node.NodeStoredName)) return node.NodeStoredName;
    return PlainPathStepOf(Cp437ToUtf8(node.NodeDosName));
}

// A search of a directory in a container: "." and ".." first below the
// root, then the directory's entries as the container stores them.  What
// DOS shows of each comes from the tree; nothing is asked of the host.
class ContainerSearch final : public DriveSearch {
public:
    ContainerSearch(ContainerPlace place, SearchRequest request, bool inRoot, OpenedContainers& containers)
        : m_place(std::move(place)), m_request(std::move(request)), m_dotEntries(inRoot ? 0 : kDotEntries),
          m_inRoot(inRoot), m_containers(containers) {}

    [[nodiscard]] HostAttempt NextEntry(uint32_t, uint64_t& position, FoundEntry& found) override {
        uint64_t total = m_dotEntries + m_place.PlaceContainer->Tree().Node(m_place.PlaceNode).NodeChildren.size();
        for (; position < total; ++position) {
            found = FoundEntry{};
            LookAt(static_cast<uint32_t>(position), found);
            if (found.FoundPresent && MaskAdmits(m_request.RequestMask, found.FoundAttributes)) return AttemptSucceeded();
        }
        return AttemptFailed(DosError::NoMoreFiles);
    }
    // The label of an image drive, in its root, as the one entry a search
    // for the label gives; no more files anywhere else.
    [[nodiscard]] std::optional<FcbName> VolumeLabel() const override {
        if (!m_place.PlaceFaultsAreDisks || !m_inRoot) return std::nullopt;
        return m_place.PlaceContainer->VolumeLabel();
    }

private:
    void LookAt(uint32_t position, FoundEntry& found) {
        if (position < m_dotEntries) {
            if (!NameDotEntry(m_request.RequestPattern, position, found)) return;
            found.FoundPresent = true;
            found.FoundAttributes = FileAttribute::Directory;
            if (m_request.RequestUse == SearchUse::EveryField) found.FoundStamp = m_place.DotStampOf(position);
            return;
        }
        const ContainerTree& tree = m_place.PlaceContainer->Tree();
        ContainerNodeIndex child = tree.Node(m_place.PlaceNode).NodeChildren[position - m_dotEntries];
        const ContainerNode& node = tree.Node(child);
        if (node.NodeRemoved || !FcbMatches(m_request.RequestPattern, node.NodeFcbName)) return;
        bool shownAsDirectory = m_containers.IsShownAsDirectory(m_place, child);
        if (shownAsDirectory && (m_request.RequestMask & FileAttribute::Directory) == 0) return;
        if (!shownAsDirectory && m_request.RequestUse == SearchUse::Subdirectories) return;
        found.FoundPresent = true;
        found.FoundName = node.NodeDosName;
        bool memberAsDirectory = shownAsDirectory && node.NodeKind == ContainerNodeKind::File;
        found.FoundAttributes = memberAsDirectory ? FileAttribute::Directory : node.NodeAttributes;
        found.FoundStamp = node.NodeStamp;
        found.FoundSize = shownAsDirectory ? 0 : node.NodeSize;
    }

    ContainerPlace m_place;
    SearchRequest m_request;
    uint32_t m_dotEntries;
    bool m_inRoot;
    OpenedContainers& m_containers;
};

}  // namespace

ContainerDrive::ContainerDrive(ContainerEntrance& entrance, OpenedContainers& containers, DescriptorRoom& room,
                               uint8_t driveIndex, HostMedium medium, HostDriveAccess access, std::string hostPath)
    : m_entrance(entrance), m_containers(containers), m_room(room), m_driveIndex(driveIndex), m_medium(medium),
      m_access(access), m_hostPath(std::move(hostPath)) {
    room.AddHolder(*this);
}

HostAttempt ContainerDrive::Locate(const DosPath& path, ContainerPlace& place) {
    place = ContainerPlace{};
    const LocatedPlace& last = m_lastLocated;
    if (last.LocatedValid && last.LocatedAtChange == m_entrance.ChangesMade() &&
        last.LocatedPath.PathComponents == path.PathComponents) {
        place = last.LocatedWhere;
        return AttemptSucceeded();
    }
    size_t firstInside = 0;
    HostAttempt entered = m_entrance.EnterContainer(path, place, firstInside);
    if (Failed(entered.AttemptError) || place.PlaceContainer == nullptr) return entered;
    HostAttempt located = Descend(path, firstInside, place);
    if (!Failed(located.AttemptError)) m_lastLocated = LocatedPlace{true, m_entrance.ChangesMade(), path, place};
    return located;
}

HostAttempt ContainerDrive::PlaceOf(const DosPath& directory, ContainerPlace& place) {
    HostAttempt located = Locate(directory, place);
    if (Failed(located.AttemptError)) return located;
    return place.PlaceContainer != nullptr ? AttemptSucceeded() : AttemptFailed(DosError::PathNotFound);
}

HostAttempt ContainerDrive::Descend(const DosPath& path, size_t firstComponent, ContainerPlace& place) {
    for (size_t index = firstComponent; index < path.PathComponents.size(); ++index) {
        const ContainerTree& tree = place.PlaceContainer->Tree();
        std::optional<ContainerNodeIndex> child = tree.ChildNamed(place.PlaceNode, FcbNameOf(path.PathComponents[index]));
        if (!child) return AttemptFailed(DosError::PathNotFound);
        const ContainerNode& node = tree.Node(*child);
        place.PlaceRelativePath += (place.PlaceRelativePath.empty() ? "" : "/") + PathStepOfMember(node);
        if (node.NodeKind == ContainerNodeKind::Directory) {
            place.PlaceNode = *child;
            continue;
        }
        SharedContainer nested =
            m_containers.IsShownAsDirectory(place, *child) ? m_containers.ContainerOfMember(place, *child) : nullptr;
        if (nested == nullptr) return AttemptFailed(DosError::PathNotFound);
        // ".." shows the stamp of the directory it stands for; a drive's
        // root has none, and the file's own stands in for it.
        bool inDriveRoot = index == 0 && place.PlaceFaultsAreDisks;
        place.PlaceRootDotStamps = {node.NodeStamp, inDriveRoot ? node.NodeStamp : place.DotStampOf(0)};
        place.PlaceOuterStoredPath = place.StoredPathOf(*child);
        place.PlaceContainer = std::move(nested);
        place.PlaceNode = kContainerRoot;
        ++place.PlaceDepth;
    }
    return AttemptSucceeded();
}

HostAttempt ContainerDrive::TestDirectory(const DosPath& directory, LastStep) {
    ContainerPlace place;
    return PlaceOf(directory, place);
}

// A search of a container's root: the walk that lists it asks, once done
// with it, whether the container could be read whole.  Until then the
// container is held, so that what it could not read is not forgotten.
HostAttempt ContainerDrive::StartSearch(const DosPath& directory, SearchRequest request,
                                        std::unique_ptr<DriveSearch>& search) {
    ContainerPlace place;
    HostAttempt located = PlaceOf(directory, place);
    if (Failed(located.AttemptError)) return located;
    if (place.PlaceNode == kContainerRoot) m_searchedContainerRoots[directory.PathComponents] = place.PlaceContainer;
    bool inRoot = directory.PathComponents.empty();
    search = std::make_unique<ContainerSearch>(std::move(place), std::move(request), inRoot, m_containers);
    return AttemptSucceeded();
}

// A container's root that a search listed answers with the container's
// gap, once; everything else was read whole.
ReadingGap ContainerDrive::ReadingGapOfDirectory(const DosPath& directory) {
    if (m_searchedContainerRoots.empty()) return ReadingGap::None;
    auto found = m_searchedContainerRoots.find(directory.PathComponents);
    if (found == m_searchedContainerRoots.end()) return ReadingGap::None;
    ReadingGap gap = found->second->Gap();
    m_searchedContainerRoots.erase(found);
    return gap;
}

HostAttempt ContainerDrive::MemberNamed(const ContainerPlace& place, const std::string& name,
                                        ContainerNodeIndex& node) const {
    std::optional<std::string> dosName = CanonicalDosName(name);
    if (!dosName) return AttemptFailed(DosError::FileNotFound);
    std::optional<ContainerNodeIndex> child = place.PlaceContainer->Tree().ChildNamed(place.PlaceNode, FcbNameOf(*dosName));
    if (!child) return AttemptFailed(DosError::FileNotFound);
    node = *child;
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- changes

// A FAT image that is a host file of its own: the drive's image, or one
// met in the tree.  One inside another container (an archive, or another
// image) stays as it is.
FatImageChanges* ContainerDrive::FatImageOf(const ContainerPlace& place) {
    return place.PlaceDepth == 1 ? place.PlaceContainer->FatChanges() : nullptr;
}

FatImageChanges* ContainerDrive::ChangeableImageOf(const ContainerPlace& place) const {
    return m_access == HostDriveAccess::ReadWrite ? FatImageOf(place) : nullptr;
}

// The one place where a change is refused: a FAT image of a drive mapped
// read-only is a write-protected disk, any other container a read-only
// file.
HostAttempt ContainerDrive::ChangeRefusedAt(const ContainerPlace& place) const {
    if (ChangeableImageOf(place) != nullptr) return AttemptSucceeded();
    if (FatImageOf(place) != nullptr) return AttemptFailedWithHostError(EROFS, DosError::AccessDenied);
    return AttemptFailed(DosError::AccessDenied);
}

bool ContainerDrive::WritableArchiveOf(const ContainerPlace& place, std::string& archivePath,
                                       struct stat& opened) const {
    if (m_access != HostDriveAccess::ReadWrite || place.PlaceDepth != 1 || place.PlaceContainerFileLength == 0)
        return false;
    if (!ZipMemberWrites::IsWritableArchive(*place.PlaceContainer)) return false;
    if (!m_containers.HostFileStatusOf(place.PlaceContainer, opened)) return false;
    archivePath = m_hostPath + "/" + place.ContainerFile();
    return m_archiveMembers.IsRewritableFile(place.PlaceContainer, archivePath, opened);
}

HostAttempt ContainerDrive::OpenArchiveMember(const ContainerPlace& place, ContainerNodeIndex node, FileAccess access,
                                              std::unique_ptr<DriveFile>& file) {
    std::string archivePath;
    struct stat opened {};
    if (!WritableArchiveOf(place, archivePath, opened)) return AttemptFailed(DosError::AccessDenied);
    return m_archiveMembers.OpenMember(place.PlaceContainer, node, archivePath, opened, place.StoredPathOf(node), access,
                                       m_driveIndex, file);
}

HostAttempt ContainerDrive::RefusedChangeIn(const DosPath& directory) {
    ContainerPlace place;
    if (HostAttempt located = PlaceOf(directory, place); Failed(located.AttemptError)) return located;
    if (HostAttempt refused = ChangeRefusedAt(place); Failed(refused.AttemptError)) return refused;
    return MakeFatImageWritable(*ChangeableImageOf(place));
}

HostAttempt ContainerDrive::LocateMember(const DosPath& directory, const std::string& name, ContainerPlace& place,
                                         ContainerNodeIndex& node) {
    if (HostAttempt located = PlaceOf(directory, place); Failed(located.AttemptError)) return located;
    return MemberNamed(place, name, node);
}

namespace {

FatImagePlace FatPlaceOf(const ContainerPlace& place, FatImageChanges& changes, uint8_t driveIndex,
                         HostDriveAccess access = HostDriveAccess::ReadWrite) {
    return FatImagePlace{place.PlaceContainer, &changes,   place.PlaceNode, place.PlaceFaultsAreDisks,
                         driveIndex,           access == HostDriveAccess::ReadWrite};
}

}  // namespace

// A member shown as a directory is no file to open.  A file of a FAT image
// is opened as one DOS may change, to read as well, so that it is the same
// file, by its identity, however it is opened.
HostAttempt ContainerDrive::OpenFile(const DosPath& directory, const std::string& name, FileAccess access,
                                     std::unique_ptr<DriveFile>& file) {
    ContainerPlace place;
    ContainerNodeIndex node = kContainerRoot;
    if (HostAttempt found = LocateMember(directory, name, place, node); Failed(found.AttemptError)) return found;
    if (m_containers.IsShownAsDirectory(place, node)) return AttemptFailed(DosError::AccessDenied);
    if (FatImageChanges* image = FatImageOf(place)) {
        if (access != FileAccess::ReadOnly)
            if (HostAttempt refused = ChangeRefusedAt(place); Failed(refused.AttemptError)) return refused;
        return OpenFatImageFile(FatPlaceOf(place, *image, m_driveIndex, m_access), node, access, file);
    }
    // A member of a ZIP archive is written as a file is; once it was, its
    // bytes are those written, however it is opened.  Whether the archive
    // can be written is asked only then: the answer reads its directory.
    std::string archivePath;
    struct stat opened {};
    bool toWrite = access != FileAccess::ReadOnly || m_archiveMembers.IsStaged(place.PlaceContainer, node);
    if (toWrite && WritableArchiveOf(place, archivePath, opened)) return OpenArchiveMember(place, node, access, file);
    if (access != FileAccess::ReadOnly) return AttemptFailed(DosError::AccessDenied);
    file = std::make_unique<ContainerMemberFile>(place.PlaceContainer, node, place.PlaceFaultsAreDisks,
                                                 FileAccess::ReadOnly, m_driveIndex);
    return AttemptSucceeded();
}

HostAttempt ContainerDrive::CreateFile(const DosPath& directory, const std::string& name, uint8_t attributes,
                                       std::unique_ptr<DriveFile>& file) {
    ContainerPlace place;
    if (HostAttempt located = PlaceOf(directory, place); Failed(located.AttemptError)) return located;
    if (HostAttempt refused = ChangeRefusedAt(place); Failed(refused.AttemptError)) return refused;
    std::optional<std::string> dosName = CanonicalDosName(name);
    if (!dosName) return AttemptFailed(DosError::PathNotFound);
    return CreateFatImageFile(FatPlaceOf(place, *ChangeableImageOf(place), m_driveIndex), *dosName, attributes, file);
}

HostAttempt ContainerDrive::DeleteFile(const DosPath& directory, const std::string& name) {
    ContainerPlace place;
    if (HostAttempt located = PlaceOf(directory, place); Failed(located.AttemptError)) return located;
    if (HostAttempt refused = ChangeRefusedAt(place); Failed(refused.AttemptError)) return refused;
    ContainerNodeIndex node = kContainerRoot;
    if (HostAttempt named = MemberNamed(place, name, node); Failed(named.AttemptError)) return named;
    // A path located before may have led through what is gone.
    m_lastLocated = LocatedPlace{};
    return DeleteFatImageFile(FatPlaceOf(place, *ChangeableImageOf(place), m_driveIndex), node);
}

// Within one directory of the image: DOS would move the file between
// directories of the disk too, which nothing here asks for.
HostAttempt ContainerDrive::RenameFile(const DosPath& oldDirectory, const std::string& oldName,
                                       const DosPath& newDirectory, const std::string& newName) {
    ContainerPlace place;
    if (HostAttempt located = PlaceOf(oldDirectory, place); Failed(located.AttemptError)) return located;
    if (HostAttempt refused = ChangeRefusedAt(place); Failed(refused.AttemptError)) return refused;
    ContainerNodeIndex node = kContainerRoot;
    if (HostAttempt named = MemberNamed(place, oldName, node); Failed(named.AttemptError)) return named;
    if (newDirectory.PathDrive != oldDirectory.PathDrive) return AttemptFailed(kNotSameDevice);
    std::optional<std::string> newDosName = CanonicalDosName(newName);
    if (!newDosName) return AttemptFailed(DosError::PathNotFound);
    ContainerPlace newPlace;
    if (HostAttempt located = PlaceOf(newDirectory, newPlace); Failed(located.AttemptError)) return located;
    if (newPlace.PlaceContainer != place.PlaceContainer || newPlace.PlaceNode != place.PlaceNode)
        return AttemptFailed(DosError::AccessDenied);
    m_lastLocated = LocatedPlace{};
    return RenameFatImageFile(FatPlaceOf(place, *ChangeableImageOf(place), m_driveIndex), node, *newDosName);
}

HostAttempt ContainerDrive::GetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                const FileIdentity& identity, uint16_t& attributes) {
    ContainerPlace place;
    ContainerNodeIndex node = kContainerRoot;
    if (HostAttempt found = LocateMember(directory, name, place, node); Failed(found.AttemptError)) return found;
    if (FatImageChanges* image = FatImageOf(place))
        if (!(FatImageIdentityOf(*image, place.PlaceContainer->Tree(), node) == identity))
            return AttemptFailed(DosError::AccessDenied);
    return NameAttributes(place, name, attributes);
}

HostAttempt ContainerDrive::SetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                const FileIdentity& identity, uint16_t attributes) {
    ContainerPlace place;
    ContainerNodeIndex node = kContainerRoot;
    if (HostAttempt found = LocateMember(directory, name, place, node); Failed(found.AttemptError)) return found;
    if (FatImageChanges* image = FatImageOf(place))
        if (!(FatImageIdentityOf(*image, place.PlaceContainer->Tree(), node) == identity))
            return AttemptFailed(DosError::AccessDenied);
    return SetAttributes(directory, name, attributes);
}

HostAttempt ContainerDrive::NameAttributes(const ContainerPlace& place, const std::string& name, uint16_t& attributes) {
    ContainerNodeIndex node = kContainerRoot;
    if (HostAttempt named = MemberNamed(place, name, node); Failed(named.AttemptError)) return named;
    const ContainerNode& member = place.PlaceContainer->Tree().Node(node);
    bool memberAsDirectory = member.NodeKind == ContainerNodeKind::File && m_containers.IsShownAsDirectory(place, node);
    attributes = memberAsDirectory ? FileAttribute::Directory : member.NodeAttributes;
    uint8_t staged = 0;
    if (!memberAsDirectory && m_archiveMembers.StagedAttributes(place.PlaceContainer, node, staged)) attributes = staged;
    return AttemptSucceeded();
}

HostAttempt ContainerDrive::GetAttributes(const DosPath& directory, const std::string& name, uint16_t& attributes) {
    ContainerPlace place;
    if (HostAttempt located = PlaceOf(directory, place); Failed(located.AttemptError)) return located;
    return NameAttributes(place, name, attributes);
}

// A CD drive refuses every attribute change under DOS, the same ones
// included, and so does a CD image here.  Elsewhere giving a file the
// attributes it has changes nothing, so that is let through: a removal
// that cannot write the file then finds its attributes as they were, and
// says only that it could not write.
HostAttempt ContainerDrive::SetAttributes(const DosPath& directory, const std::string& name, uint16_t attributes) {
    ContainerPlace place;
    if (HostAttempt located = PlaceOf(directory, place); Failed(located.AttemptError)) return located;
    if (place.PlaceContainer->Format() == ContainerFormat::CdImage) return AttemptFailed(DosError::AccessDenied);
    ContainerNodeIndex node = kContainerRoot;
    if (HostAttempt named = MemberNamed(place, name, node); Failed(named.AttemptError)) return named;
    if (FatImageChanges* image = ChangeableImageOf(place))
        return SetFatImageAttributes(FatPlaceOf(place, *image, m_driveIndex), node, attributes);
    uint16_t present = 0;
    if (HostAttempt found = NameAttributes(place, name, present); Failed(found.AttemptError)) return found;
    constexpr uint16_t kSettable =
        FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;
    bool unchanged = (present & FileAttribute::Directory) == 0 && (present & kSettable) == (attributes & kSettable);
    if (unchanged) return AttemptSucceeded();
    // A member of a ZIP archive keeps the attributes it is given for the
    // run; the archive keeps its own.
    std::string archivePath;
    struct stat opened {};
    if ((present & FileAttribute::Directory) == 0 && WritableArchiveOf(place, archivePath, opened)) {
        std::unique_ptr<DriveFile> staging;
        HostAttempt staged = OpenArchiveMember(place, node, FileAccess::ReadOnly, staging);
        if (Failed(staged.AttemptError)) return staged;
        m_archiveMembers.SetStagedAttributes(place.PlaceContainer, node, static_cast<uint8_t>(attributes & kSettable));
        return AttemptSucceeded();
    }
    return ChangeRefusedAt(place);
}

// A drive of containers met in a tree has no disk of its own: the host
// directory drive it belongs to answers for the space.
int32_t ContainerDrive::FreeSpace() { return 0; }

// The container file's host path, then the members' names as the container
// stores them; on an image drive, the members' names after the image's path.
bool ContainerDrive::PlaceOfFile(const DosPath& directory, const std::string& memberName, HostFilePlace& place) {
    ContainerPlace containerPlace;
    if (Failed(PlaceOf(directory, containerPlace).AttemptError)) return false;
    std::optional<std::string> dosName = CanonicalDosName(memberName);
    // No name: the place is the directory itself (an image drive's root).
    std::string name = memberName.empty() ? std::string() : PlainPathStepOf(Cp437ToUtf8(dosName.value_or(memberName)));
    std::string storedDirectory = containerPlace.StoredPathOf(containerPlace.PlaceNode);
    std::string storedName = name;
    if (dosName) {
        const ContainerTree& tree = containerPlace.PlaceContainer->Tree();
        if (std::optional<ContainerNodeIndex> child = tree.ChildNamed(containerPlace.PlaceNode, FcbNameOf(*dosName))) {
            name = PathStepOfMember(tree.Node(*child));
            storedName = tree.Node(*child).NodeStoredName;
        }
    }
    auto joined = [](const std::string& directory, const std::string& step) {
        return directory.empty() ? step : step.empty() ? directory : directory + "/" + step;
    };
    place.HostFilePlaceDrive = static_cast<char>('A' + m_driveIndex);
    place.HostFilePlaceRelative = joined(containerPlace.PlaceRelativePath, name);
    // An image drive's root is the image itself, and its files exist only
    // inside it.
    std::string containerFile = containerPlace.ContainerFile();
    place.HostFilePlaceContainer = containerFile.empty() ? m_hostPath : m_hostPath + "/" + containerFile;
    place.HostFilePlaceMember = joined(storedDirectory, storedName);
    place.HostFilePlaceAbsolute.clear();
    if (place.HostFilePlaceMember.empty()) place.HostFilePlaceAbsolute = place.HostFilePlaceContainer;
    if (place.HostFilePlaceMember.empty()) place.HostFilePlaceContainer.clear();
    std::string archivePath;
    struct stat opened {};
    place.HostFilePlaceWritable =
        ChangeableImageOf(containerPlace) != nullptr || WritableArchiveOf(containerPlace, archivePath, opened);
    return true;
}

// The DOS services of HostDos where a path leads into a container: a disk
// image mapped as a drive, or an archive or disk image found in a host
// directory when archives are opened (and one found inside those).  Every
// container is read-only here: whatever would change it is refused with
// access denied, as DOS refuses a write to a read-only file.
//
// A container's directories are followed through its tree of DOS entries
// (containers/ContainerTree.h); a file inside that holds a container of
// its own is shown, and followed, as a directory of the same name.
//
// A container found in a tree, or on an image drive, has a work budget of
// its own, and every container opened from its members, however deep, is
// charged to that one: a nest of archives costs no more than its outermost
// one may.  A budget is kept by the file it belongs to for the whole run,
// so that a container opened again after it was let go starts from what
// it had spent.  What a container could not deliver the walk hears of
// when it leaves the container's directory (ReadingGapOfDirectory).

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/host/HostDos.h"
#include "platform/host/HostFileFacts.h"
#include "platform/host/HostNames.h"
#include "platform/host/HostTimes.h"

namespace {

constexpr size_t kContainersKept = 8;
constexpr size_t kMemberMarksKept = 64;

// A file named as a program is examined as one, whatever else its bytes
// may also be: a program whose first sector happens to look like a boot
// sector or an archive's header must not slip past the scan as a
// directory.  (.BIN is left out: raw CD images are named so, and a .BIN
// program is looked at by its header alone.)
bool HasProgramExtension(const std::string& dosName) {
    static constexpr const char* kProgramExtensions[] = {"COM", "EXE", "SYS", "DRV", "OVR", "OVL",
                                                         "OV1", "OV2", "OV3", "OLY", "APP"};
    size_t dot = dosName.find('.');
    if (dot == std::string::npos) return false;
    std::string extension = dosName.substr(dot + 1);
    return std::any_of(std::begin(kProgramExtensions), std::end(kProgramExtensions),
                       [&](const char* program) { return extension == program; });
}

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

bool HostDos::MayMeetContainers(uint8_t driveIndex) const {
    return driveIndex < kDriveCount &&
           (m_drives[driveIndex].DriveContainer != nullptr || m_archiveOpening == ArchiveOpening::AsDirectories);
}

uint64_t HostDos::ContainerKeyOf(const Container* container) const { return reinterpret_cast<uintptr_t>(container); }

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

}  // namespace

// Follows the host directories of the path as a lookup does; the first
// file on the way that holds a container is entered, and the rest of the
// path is followed inside it.  A path that meets no such file is left to
// the host lookup, which gives its own answer.
HostAttempt HostDos::LocateContainerPlace(const DosPath& path, ContainerPlace& place) {
    place = ContainerPlace{};
    if (!MayMeetContainers(path.PathDrive)) return AttemptSucceeded();
    if (m_lastLocated.LocatedValid && m_lastLocated.LocatedPath.PathDrive == path.PathDrive &&
        m_lastLocated.LocatedPath.PathComponents == path.PathComponents) {
        place = m_lastLocated.LocatedWhere;
        return AttemptSucceeded();
    }
    HostAttempt located = FollowIntoContainer(path, place);
    if (!Failed(located.AttemptError) && place.PlaceContainer != nullptr)
        m_lastLocated = LocatedPlace{true, path, place};
    return located;
}

HostAttempt HostDos::FollowIntoContainer(const DosPath& path, ContainerPlace& place) {
    HostDrive& drive = m_drives[path.PathDrive];
    if (drive.DriveContainer != nullptr) {
        place.PlaceContainer = drive.DriveContainer;
        place.PlaceDepth = 1;
        place.PlaceFaultsAreDisks = true;
        return DescendInContainer(path, 0, place);
    }
    SharedFd current;
    HostAttempt rootOpened = OpenRoot(drive, LastStep::MayBeTaken, current);
    if (Failed(rootOpened.AttemptError)) return rootOpened;
    std::string relative;
    for (size_t index = 0; index < path.PathComponents.size(); ++index) {
        const SharedListing* listing = nullptr;
        if (HostAttempt listed = ListingOnPath(current->Get(), listing); Failed(listed.AttemptError)) return listed;
        const HostDirectoryEntry* entry = (*listing)->FindByDosName(path.PathComponents[index]);
        if (entry == nullptr) return AttemptSucceeded();
        if (entry->EntryKind == HostEntryKind::Directory) {
            UniqueFd next = OpenGivingBackDescriptors([&] {
                return UniqueFd(
                    openat(current->Get(), entry->EntryHostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            });
            if (int error = next.IsOpen() ? 0 : errno; IsShortOfDescriptors(error))
                return AttemptFailedWithHostError(error, DosError::PathNotFound);
            if (!next.IsOpen()) return AttemptSucceeded();
            relative += entry->EntryHostName + "/";
            current = std::make_shared<const UniqueFd>(std::move(next));
            continue;
        }
        if (HasProgramExtension(entry->EntryDosName)) return AttemptSucceeded();
        int hostError = 0;
        SharedContainer container = ContainerOfHostFile(current->Get(), *entry, hostError);
        if (IsShortOfDescriptors(hostError)) return AttemptFailedWithHostError(hostError, DosError::PathNotFound);
        if (container == nullptr) return AttemptSucceeded();
        place.PlaceContainer = std::move(container);
        place.PlaceDepth = 1;
        place.PlaceRelativePath = relative + entry->EntryHostName;
        struct stat fileStatus {}, directoryStatus {};
        if (fstatat(current->Get(), entry->EntryHostName.c_str(), &fileStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
            fstat(current->Get(), &directoryStatus) == 0)
            place.PlaceRootDotStamps = {DosStampOf(fileStatus.st_mtim), DosStampOf(directoryStatus.st_mtim)};
        return DescendInContainer(path, index + 1, place);
    }
    return AttemptSucceeded();
}

HostAttempt HostDos::DescendInContainer(const DosPath& path, size_t firstComponent, ContainerPlace& place) {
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
        SharedContainer nested = IsShownAsDirectory(place, *child) ? ContainerOfMember(place, *child) : nullptr;
        if (nested == nullptr) return AttemptFailed(DosError::PathNotFound);
        // ".." shows the stamp of the directory it stands for; a drive's
        // root has none, and the file's own stands in for it.
        bool inDriveRoot = index == 0 && place.PlaceFaultsAreDisks;
        place.PlaceRootDotStamps = {node.NodeStamp, inDriveRoot ? node.NodeStamp : DotStampOf(place, 0)};
        place.PlaceContainer = std::move(nested);
        place.PlaceNode = kContainerRoot;
        ++place.PlaceDepth;
    }
    return AttemptSucceeded();
}

// An opened container is kept by the file's identity, length and change
// time, so that every path through it finds the same one, with what it
// has unpacked.  Whether a file holds none is remembered by the listings
// and the members' marks, not here: a directory of plain files must not
// push the containers a walk is in out of the few kept.
SharedContainer HostDos::ContainerOfHostFile(int directoryFd, const HostDirectoryEntry& entry) {
    int hostError = 0;
    return ContainerOfHostFile(directoryFd, entry, hostError);
}

SharedContainer HostDos::ContainerOfHostFile(int directoryFd, const HostDirectoryEntry& entry, int& hostError) {
    UniqueFd fd = OpenGivingBackDescriptors([&] { return OpenHostEntryToRead(directoryFd, entry.EntryHostName.c_str()); });
    if (!fd.IsOpen()) {
        hostError = errno;
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    KeptContainer probe{key, nullptr, static_cast<int64_t>(status.st_size), status.st_ctim, nullptr, 0};
    if (SharedContainer found = OpenedContainerLike(probe)) return found;
    int sourceError = 0;
    SharedByteSource source = FileByteSourceOfDescriptor(fd.Release(), sourceError);
    SharedContainer container;
    if (source != nullptr && RecognizeContainer(*source) != ContainerFormat::None) {
        ContainerOpening opening;
        opening.OpeningBudget = WorkBudgetOfHostFile(key, status, source->Length());
        opening.OpeningBudgetRole = WorkBudgetRole::Own;
        container = OpenContainer(std::move(source), opening);
    }
    if (container != nullptr) {
        probe.KeptOpened = container;
        KeepContainer(std::move(probe));
    }
    return container;
}

// One budget for the run per container file, whatever becomes of the
// containers opened from it: the file's identity, length and change time
// tell it, as they tell a kept container.
SharedWorkBudget HostDos::WorkBudgetOfHostFile(std::pair<uint64_t, uint64_t> key, const struct stat& status,
                                               uint64_t length) {
    KeptBudget& kept = m_hostFileBudgets[key];
    if (kept.KeptBudgetOf == nullptr || kept.KeptBudgetLength != status.st_size ||
        !SameTime(kept.KeptBudgetChanged, status.st_ctim))
        kept = KeptBudget{static_cast<int64_t>(status.st_size), status.st_ctim, WorkBudgetOfSource(length)};
    return kept.KeptBudgetOf;
}

// A member of an image drive's own disk is a container found on a drive,
// with a budget of its own, kept by the member for the run; one of any
// other container is charged to that container's budget.
ContainerOpening HostDos::OpeningForMemberOf(const ContainerPlace& place, ContainerNodeIndex node) {
    ContainerOpening opening;
    bool onDriveItself = place.PlaceFaultsAreDisks && place.PlaceDepth == 1;
    if (!onDriveItself) {
        opening.OpeningBudget = place.PlaceContainer->WorkBudget();
        return opening;
    }
    SharedWorkBudget& kept = m_driveMemberBudgets[{ContainerKeyOf(place.PlaceContainer.get()), node}];
    if (kept == nullptr) kept = WorkBudgetOfSource(place.PlaceContainer->Tree().Node(node).NodeFullSize);
    opening.OpeningBudget = kept;
    opening.OpeningBudgetRole = WorkBudgetRole::Own;
    return opening;
}

SharedContainer HostDos::ContainerOfMember(const ContainerPlace& place, ContainerNodeIndex node) {
    const SharedContainer& container = place.PlaceContainer;
    std::pair<uint64_t, uint64_t> key{ContainerKeyOf(container.get()), node};
    KeptContainer probe{key, container, 0, timespec{}, nullptr, 0};
    if (SharedContainer found = OpenedContainerLike(probe)) return found;
    SharedContainer nested = OpenContainerOfMember(container, node, OpeningForMemberOf(place, node), m_temporarySpace);
    if (nested != nullptr) {
        probe.KeptOpened = nested;
        KeepContainer(std::move(probe));
    }
    return nested;
}

// The container opened for the same file, or the same member of the same
// container, as `probe` names: one of the few kept, or one let go from
// them that something else still holds (a search, an open file, the walk
// that has not left it, a container opened from one of its members).  One
// container file is then one container for as long as it is used, with
// what it has unpacked and what it could not read.
SharedContainer HostDos::OpenedContainerLike(const KeptContainer& probe) {
    auto sameOpening = [&](const std::pair<uint64_t, uint64_t>& key, const Container* parent, int64_t length,
                           const timespec& changed) {
        return key == probe.KeptKey && parent == probe.KeptParent.get() && length == probe.KeptLength &&
               SameTime(changed, probe.KeptChanged);
    };
    for (KeptContainer& kept : m_keptContainers)
        if (sameOpening(kept.KeptKey, kept.KeptParent.get(), kept.KeptLength, kept.KeptChanged)) {
            kept.KeptLastUse = ++m_containerClock;
            return kept.KeptOpened;
        }
    for (const LetGoContainer& letGo : m_letGoContainers) {
        SharedContainer parent = letGo.LetGoParent.lock();
        SharedContainer opened = letGo.LetGoOpened.lock();
        if (opened == nullptr || !sameOpening(letGo.LetGoKey, parent.get(), letGo.LetGoLength, letGo.LetGoChanged))
            continue;
        KeptContainer again = probe;
        again.KeptOpened = opened;
        KeepContainer(std::move(again));
        return opened;
    }
    return nullptr;
}

// Only a container that nothing else holds makes room for another: one a
// search, an open file or a container kept inside it still holds would be
// opened again by the next path through it, and an image unpacked into a
// temporary file unpacked again, whole.  Those held are few: the walk's
// own levels.
void HostDos::KeepContainer(KeptContainer kept) {
    kept.KeptLastUse = ++m_containerClock;
    auto oldest = m_keptContainers.end();
    for (auto candidate = m_keptContainers.begin(); candidate != m_keptContainers.end(); ++candidate)
        if (candidate->KeptOpened.use_count() == 1 &&
            (oldest == m_keptContainers.end() || candidate->KeptLastUse < oldest->KeptLastUse))
            oldest = candidate;
    if (m_keptContainers.size() >= kContainersKept && oldest != m_keptContainers.end()) {
        LetGo(*oldest);
        *oldest = std::move(kept);
        return;
    }
    m_keptContainers.push_back(std::move(kept));
}

// A container held by anything else too (a search or an open file in it, a
// container inside it) would stay open all the same; one inside another
// holds the outer one, which may go in the next round.
void HostDos::DropContainersKeptOnlyHere() {
    while (std::erase_if(m_keptContainers, [](const KeptContainer& kept) { return kept.KeptOpened.use_count() == 1; }) > 0) {
    }
}

// A container pushed out of the few kept is remembered without being held.
void HostDos::LetGo(const KeptContainer& kept) {
    std::erase_if(m_letGoContainers, [&](const LetGoContainer& letGo) {
        return letGo.LetGoOpened.expired() || letGo.LetGoOpened.lock() == kept.KeptOpened;
    });
    m_letGoContainers.push_back(
        LetGoContainer{kept.KeptKey, kept.KeptParent, kept.KeptLength, kept.KeptChanged, kept.KeptOpened});
}

// Whether a member shows as a directory: it does when it holds a container
// and archives are opened.  What each member holds is looked at once per
// container and kept while the container lives.
bool HostDos::IsShownAsDirectory(const ContainerPlace& place, ContainerNodeIndex node) {
    const ContainerTree& tree = place.PlaceContainer->Tree();
    if (tree.Node(node).NodeKind == ContainerNodeKind::Directory) return true;
    if (m_archiveOpening != ArchiveOpening::AsDirectories || HasProgramExtension(tree.Node(node).NodeDosName))
        return false;
    MemberMarks& marks = m_memberMarks[place.PlaceContainer.get()];
    if (marks.MarksOwner.lock() != place.PlaceContainer) {
        if (m_memberMarks.size() > kMemberMarksKept)
            std::erase_if(m_memberMarks, [](const auto& kept) { return kept.second.MarksOwner.expired(); });
        MemberMarks& fresh = m_memberMarks[place.PlaceContainer.get()];
        fresh = MemberMarks{place.PlaceContainer, std::vector<ContainerMark>(tree.NodeCount(), ContainerMark::NotLookedAt)};
        return IsShownAsDirectory(place, node);
    }
    ContainerMark& mark = marks.Marks[node];
    if (mark == ContainerMark::NotLookedAt) mark = LookInsideMember(place, node);
    return mark == ContainerMark::HoldsOne;
}

// A member one level deeper than containers are opened stays a file; when
// it holds a container, what that holds is not read, and its container
// says so.
ContainerMark HostDos::LookInsideMember(const ContainerPlace& place, ContainerNodeIndex node) {
    if (place.PlaceDepth < kContainerNestingLimit)
        return ContainerOfMember(place, node) != nullptr ? ContainerMark::HoldsOne : ContainerMark::HoldsNone;
    if (RecognizeContainer(*MemberSourceOf(place.PlaceContainer, node)) != ContainerFormat::None)
        place.PlaceContainer->MarkIncomplete(ReadingGap::NestingLimit);
    return ContainerMark::HoldsNone;
}

bool HostDos::IsHostFileShownAsDirectory(const HostSearch& search, size_t entryIndex) {
    if (m_archiveOpening != ArchiveOpening::AsDirectories) return false;
    const HostDirectoryEntry& entry = search.SearchListing->Entries()[entryIndex];
    if (entry.EntryKind != HostEntryKind::File || HasProgramExtension(entry.EntryDosName)) return false;
    ContainerMark& mark = search.SearchListing->ContainerMarkOf(entryIndex);
    if (mark != ContainerMark::NotLookedAt) return mark == ContainerMark::HoldsOne;
    int hostError = 0;
    m_searchInStep = &search;
    bool holdsOne = ContainerOfHostFile(search.SearchDirectory->Get(), entry, hostError) != nullptr;
    m_searchInStep = nullptr;
    // A file that could not be looked at for lack of descriptors shows as a
    // file this time, is said, and is looked at again the next time.
    if (IsShortOfDescriptors(hostError)) {
        NoteIfUnopened(hostError, search.SearchDirectoryPath, entry.EntryDosName);
        return false;
    }
    mark = holdsOne ? ContainerMark::HoldsOne : ContainerMark::HoldsNone;
    return holdsOne;
}

bool HostDos::IsHostFileShownAsDirectory(int directoryFd, const HostDirectoryEntry& entry) {
    return m_archiveOpening == ArchiveOpening::AsDirectories && entry.EntryKind == HostEntryKind::File &&
           !HasProgramExtension(entry.EntryDosName) && ContainerOfHostFile(directoryFd, entry) != nullptr;
}

// A step of a search in a container: "." and ".." first below the root,
// then the directory's entries as the container stores them.  What DOS
// shows of each comes from the tree; nothing is asked of the host.
HostAttempt HostDos::LookAtContainerEntry(const HostSearch& search, uint32_t position, FoundEntry& found) {
    const ContainerPlace& place = search.SearchPlace;
    const ContainerTree& tree = place.PlaceContainer->Tree();
    const ContainerNode& directory = tree.Node(place.PlaceNode);
    uint32_t dotEntries = DotEntriesOf(search);
    if (position < dotEntries) {
        if (!NameDotEntry(search, position, found)) return AttemptSucceeded();
        found.FoundPresent = true;
        found.FoundAttributes = FileAttribute::Directory;
        if (search.SearchUseOfEntries == SearchUse::EveryField) found.FoundStamp = DotStampOf(place, position);
        return AttemptSucceeded();
    }
    ContainerNodeIndex child = directory.NodeChildren[position - dotEntries];
    const ContainerNode& node = tree.Node(child);
    if (!FcbMatches(search.SearchPattern, node.NodeFcbName)) return AttemptSucceeded();
    bool shownAsDirectory = IsShownAsDirectory(place, child);
    if (shownAsDirectory && (search.SearchMask & FileAttribute::Directory) == 0) return AttemptSucceeded();
    if (!shownAsDirectory && search.SearchUseOfEntries == SearchUse::Subdirectories) return AttemptSucceeded();
    found.FoundPresent = true;
    found.FoundName = node.NodeDosName;
    bool memberAsDirectory = shownAsDirectory && node.NodeKind == ContainerNodeKind::File;
    found.FoundAttributes = memberAsDirectory ? FileAttribute::Directory : node.NodeAttributes;
    found.FoundStamp = node.NodeStamp;
    found.FoundSize = shownAsDirectory ? 0 : node.NodeSize;
    return AttemptSucceeded();
}

HostAttempt HostDos::OpenDirectoryOrPlace(const DosPath& path, SharedFd& directory, ContainerPlace& place,
                                          LastStep lastStep) {
    place = ContainerPlace{};
    bool imageDrive = IsMapped(path.PathDrive) && m_drives[path.PathDrive].DriveContainer != nullptr;
    if (!imageDrive) {
        HostAttempt opened = OpenDirectory(path, directory, lastStep);
        if (!Failed(opened.AttemptError) || !MayMeetContainers(path.PathDrive) ||
            opened.AttemptError != DosError::PathNotFound || opened.AttemptHostError != 0)
            return opened;
    }
    HostAttempt located = LocateContainerPlace(path, place);
    if (Failed(located.AttemptError)) return located;
    return place.PlaceContainer != nullptr ? AttemptSucceeded() : AttemptFailed(DosError::PathNotFound);
}

// A search of a container's root: the walk that lists it asks, once done
// with it, whether the container could be read whole.  Until then the
// container is held, so that what it could not read is not forgotten.
void HostDos::NoteContainerRootSearched(const DosPath& path, const ContainerPlace& place) {
    if (place.PlaceContainer == nullptr || place.PlaceNode != kContainerRoot) return;
    m_searchedContainerRoots[{path.PathDrive, path.PathComponents}] = place.PlaceContainer;
}

// A directory named as a walk's search named it (its pattern is the
// directory and "\*.*"): a container's root that a search listed answers
// with the container's gap, once; everything else was read whole.
ReadingGap HostDos::ReadingGapOfDirectory(TextView directory) {
    if (m_searchedContainerRoots.empty() || !MayMeetContainers(DriveNamedBy(directory))) return ReadingGap::None;
    std::string pattern = StringOfText(directory) + "\\*.*";
    TextView patternText{reinterpret_cast<const uint8_t*>(pattern.data()), static_cast<uint16_t>(pattern.size())};
    DosPath path;
    std::string finalName;
    if (Failed(ParseFilePath(patternText, path, finalName))) return ReadingGap::None;
    auto found = m_searchedContainerRoots.find({path.PathDrive, path.PathComponents});
    if (found == m_searchedContainerRoots.end()) return ReadingGap::None;
    ReadingGap gap = found->second->Gap();
    m_searchedContainerRoots.erase(found);
    return gap;
}

uint32_t HostDos::DotStampOf(const ContainerPlace& place, uint32_t dot) const {
    if (place.PlaceNode == kContainerRoot) return place.PlaceRootDotStamps[dot];
    return place.PlaceContainer->Tree().Node(place.PlaceNode).NodeDots[dot].DotStamp;
}

bool HostDos::InContainer(TextView name, ContainerPlace& place, std::string& finalName, HostAttempt& attempt) {
    if (!MayMeetContainers(DriveNamedBy(name))) return false;
    DosPath directory;
    if (Failed(ParseFilePath(name, directory, finalName)) || !MayMeetContainers(directory.PathDrive)) return false;
    SharedFd hostDirectory;
    attempt = OpenDirectoryOrPlace(directory, hostDirectory, place, LastStep::MayBeTaken);
    if (Failed(attempt.AttemptError)) return m_drives[directory.PathDrive].DriveContainer != nullptr;
    return place.PlaceContainer != nullptr;
}

HostAttempt HostDos::RefusedInContainer(TextView name) {
    ContainerPlace place;
    std::string finalName;
    HostAttempt located{};
    if (!InContainer(name, place, finalName, located)) return AttemptSucceeded();
    return Failed(located.AttemptError) ? located : AttemptFailed(DosError::AccessDenied);
}

HostAttempt HostDos::OpenContainerFile(const ContainerPlace& place, const std::string& finalName, FileAccess access,
                                       uint8_t driveIndex, FileHandle& handle) {
    std::optional<std::string> dosName = CanonicalDosName(finalName);
    if (!dosName) return AttemptFailed(DosError::FileNotFound);
    const ContainerTree& tree = place.PlaceContainer->Tree();
    std::optional<ContainerNodeIndex> child = tree.ChildNamed(place.PlaceNode, FcbNameOf(*dosName));
    if (!child) return AttemptFailed(DosError::FileNotFound);
    if (IsShownAsDirectory(place, *child) || access != FileAccess::ReadOnly) return AttemptFailed(DosError::AccessDenied);
    OpenHostFile* file = nullptr;
    HostAttempt taken = TakeFreeHandle(FileAccess::ReadOnly, driveIndex, handle, file);
    if (Failed(taken.AttemptError)) return taken;
    file->FileContainer = place.PlaceContainer;
    file->FileNode = *child;
    file->FileFaultsAreDisks = place.PlaceFaultsAreDisks;
    file->FileKnownLength = tree.Node(*child).NodeFullSize;
    return AttemptSucceeded();
}

// What the container cannot deliver is a disk's read fault on an image
// drive; in an archive found in a tree it is that file's error alone, so
// that a damaged archive never stops the walk at a critical-error prompt.
HostAttempt HostDos::ReadContainerFile(OpenHostFile& file, uint8_t* buffer, uint16_t count, uint16_t& read) {
    read = 0;
    uint64_t position = file.FilePosition;
    uint64_t wanted = std::min<uint64_t>(count, uint64_t{kLargestDosPosition} - position);
    size_t got = 0;
    HostAttempt attempt = file.FileContainer->ReadMember(file.FileNode, position, buffer, static_cast<size_t>(wanted), got);
    if (Failed(attempt.AttemptError))
        return file.FileFaultsAreDisks ? attempt : AttemptFailed(DosError::AccessDenied);
    file.FilePosition = static_cast<uint32_t>(position + got);
    read = static_cast<uint16_t>(got);
    return AttemptSucceeded();
}

HostAttempt HostDos::ContainerNameAttributes(const ContainerPlace& place, const std::string& finalName,
                                             uint16_t& attributes) {
    std::optional<std::string> dosName = CanonicalDosName(finalName);
    if (!dosName) return AttemptFailed(DosError::FileNotFound);
    std::optional<ContainerNodeIndex> child =
        place.PlaceContainer->Tree().ChildNamed(place.PlaceNode, FcbNameOf(*dosName));
    if (!child) return AttemptFailed(DosError::FileNotFound);
    const ContainerNode& node = place.PlaceContainer->Tree().Node(*child);
    bool memberAsDirectory = node.NodeKind == ContainerNodeKind::File && IsShownAsDirectory(place, *child);
    attributes = memberAsDirectory ? FileAttribute::Directory : node.NodeAttributes;
    return AttemptSucceeded();
}

// The container file's host path, then the members' names as the container
// stores them; on an image drive, the members' names after the image's path.
bool HostDos::PlaceOfMember(const ContainerPlace& containerPlace, const std::string& memberName, uint8_t driveIndex,
                            HostFilePlace& place) const {
    std::optional<std::string> dosName = CanonicalDosName(memberName);
    // No name: the place is the directory itself (an image drive's root).
    std::string name = memberName.empty() ? std::string() : PlainPathStepOf(Cp437ToUtf8(dosName.value_or(memberName)));
    if (dosName) {
        const ContainerTree& tree = containerPlace.PlaceContainer->Tree();
        if (std::optional<ContainerNodeIndex> child = tree.ChildNamed(containerPlace.PlaceNode, FcbNameOf(*dosName)))
            name = PathStepOfMember(tree.Node(*child));
    }
    const std::string& relativeDirectory = containerPlace.PlaceRelativePath;
    place.HostFilePlaceDrive = static_cast<char>('A' + driveIndex);
    place.HostFilePlaceRelative = relativeDirectory.empty() ? name : relativeDirectory + "/" + name;
    // An image drive's root is the image itself.
    place.HostFilePlaceAbsolute = m_drives[driveIndex].DriveHostDirectory;
    if (!place.HostFilePlaceRelative.empty()) place.HostFilePlaceAbsolute += "/" + place.HostFilePlaceRelative;
    return true;
}

// Nothing in a container changes; giving a file of an image or an archive
// the attributes it has changes nothing, so that is let through: a removal
// that cannot write the file then finds its attributes as they were, and
// says only that it could not write.  A CD drive refuses every attribute
// change under DOS, the same ones included, and so does a CD image here.
HostAttempt HostDos::SetContainerNameAttributes(const ContainerPlace& place, const std::string& finalName,
                                                uint16_t attributes) {
    if (place.PlaceContainer->Format() == ContainerFormat::CdImage) return AttemptFailed(DosError::AccessDenied);
    uint16_t present = 0;
    HostAttempt found = ContainerNameAttributes(place, finalName, present);
    if (Failed(found.AttemptError)) return found;
    constexpr uint16_t kSettable =
        FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;
    bool unchanged = (present & FileAttribute::Directory) == 0 && (present & kSettable) == (attributes & kSettable);
    return unchanged ? AttemptSucceeded() : AttemptFailed(DosError::AccessDenied);
}

// The label's eleven bytes as DOS gives them in a search record: the first
// eight with their trailing blanks cut, a dot and the last three when they
// are not all blanks.  The record continues no search.
HostAttempt HostDos::FindVolumeLabel(const HostSearch& search, const FcbName& pattern, SearchRecord& record) {
    const ContainerPlace& place = search.SearchPlace;
    bool imageRoot = place.PlaceContainer != nullptr && place.PlaceFaultsAreDisks &&
                     search.SearchDirectoryPath.PathComponents.empty();
    std::optional<FcbName> label = imageRoot ? place.PlaceContainer->VolumeLabel() : std::nullopt;
    if (!label || !FcbMatches(pattern, *label)) return AttemptFailed(DosError::NoMoreFiles);
    auto trimmed = [](const uint8_t* bytes, size_t count) {
        while (count > 0 && bytes[count - 1] == ' ') --count;
        return std::string(reinterpret_cast<const char*>(bytes), count);
    };
    std::string name = trimmed(label->data(), 8);
    std::string extension = trimmed(label->data() + 8, 3);
    if (!extension.empty()) name += "." + extension;
    std::memset(&record, 0, sizeof record);
    record.SearchRecordAttribute = FileAttribute::VolumeLabel;
    std::memcpy(record.SearchRecordName, name.data(), std::min(name.size(), sizeof record.SearchRecordName - 1));
    return AttemptSucceeded();
}

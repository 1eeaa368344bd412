#include "platform/host/drives/HostDirectoryDrive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/host/HostNames.h"
#include "platform/host/HostPathPieces.h"
#include "platform/host/drives/HostDirectoryFile.h"
#include "platform/host/drives/HostDirectorySearch.h"

namespace {

constexpr uint64_t kLargestFreeSpace = 0x7FFFFFFF;
constexpr uint8_t kAttributesSetAsBits = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;
constexpr mode_t kAllWritePermissions = S_IWUSR | S_IWGRP | S_IWOTH;

bool IsUnsupportedAttributeStore(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// A change taken back after another failed: its own failure adds nothing.
void IgnoreHostResult(int) {}

// The name of a file reached through its descriptor alone, for a change
// that takes nothing from its name.
const std::string kNoHostName;

UniqueFd OpenRegularFile(int directoryFd, const std::string& hostName, int flags) {
    return UniqueFd(
        openat(directoryFd, hostName.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
}

SharedFd OpenSubdirectory(int parentFd, const std::string& hostName) {
    UniqueFd directory(openat(parentFd, hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return directory.IsOpen() ? std::make_shared<const UniqueFd>(std::move(directory)) : SharedFd{};
}

}  // namespace

HostDirectoryDrive::HostDirectoryDrive(HostDirectoryState& state, OpenedContainers& containers, uint8_t driveIndex,
                                       HostMedium medium, HostDriveAccess access, UniqueFd root,
                                       std::string hostDirectory)
    : m_state(state), m_containers(containers), m_driveIndex(driveIndex), m_medium(medium), m_access(access),
      m_root(std::move(root)), m_hostDirectory(std::move(hostDirectory)),
      m_openedPathSince(state.OpenedPathsForgotten()),
      m_containersInTree(*this, containers, state.Room(), driveIndex, medium, access, m_hostDirectory) {
    state.Room().AddHolder(*this);
}

std::vector<std::string> HostDirectoryDrive::WorkingDirectoryOnDrive(const std::string& mappedDirectory) {
    char* working = getcwd(nullptr, 0);
    char* drive = realpath(mappedDirectory.c_str(), nullptr);
    std::string workingPath = working ? working : "";
    std::string drivePath = drive ? drive : "";
    std::free(working);
    std::free(drive);
    if (workingPath.empty() || drivePath.empty()) return {};
    if (drivePath.back() != '/') drivePath += '/';
    if (workingPath.back() != '/') workingPath += '/';
    if (workingPath.compare(0, drivePath.size(), drivePath) != 0) return {};

    std::vector<std::string> dosNames;
    UniqueFd current(openat(m_root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t start = drivePath.size();
    while (current.IsOpen() && start < workingPath.size()) {
        size_t end = workingPath.find('/', start);
        std::string hostName = workingPath.substr(start, end - start);
        start = end + 1;
        SharedListing listing;
        if (m_state.Directories().ListingOf(current.Get(), listing) != 0) return {};
        const HostDirectoryEntry* entry = listing->FindByHostName(hostName);
        if (entry == nullptr || entry->EntryKind != HostEntryKind::Directory) return {};
        dosNames.push_back(entry->EntryDosName);
        current.Reset(openat(current.Get(), hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current.IsOpen() ? dosNames : std::vector<std::string>{};
}

HostAttempt HostDirectoryDrive::RefusalOfReadOnly() const {
    return m_access == HostDriveAccess::ReadOnly ? AttemptFailedWithHostError(EROFS, DosError::AccessDenied)
                                                 : AttemptSucceeded();
}

// ---------------------------------------------------------------- where a path leads

// The one place where a path crosses from host directories into a
// container: a host directory is looked for first, as the usual case, and
// only a path that leads to none, without a host error, is followed into
// the archive or image met on the way.
Drive& HostDirectoryDrive::DriveHolding(const DosPath& directory, LastStep lastStep, HostAttempt& attempt) {
    attempt = AttemptSucceeded();
    if (!m_containers.OpensArchives()) return *this;
    SharedFd opened;
    attempt = OpenDirectory(directory, opened, lastStep);
    if (!Failed(attempt.AttemptError) || attempt.AttemptError != DosError::PathNotFound || attempt.AttemptHostError != 0)
        return *this;
    ContainerPlace place;
    attempt = m_containersInTree.Locate(directory, place);
    if (Failed(attempt.AttemptError)) return *this;
    if (place.PlaceContainer == nullptr) {
        attempt = AttemptFailed(DosError::PathNotFound);
        return *this;
    }
    return m_containersInTree;
}

// Follows the host directories of the path as a lookup does; the first
// file on the way that holds a container is entered, and the rest of the
// path is followed inside it.  A path that meets no such file is left to
// the host lookup, which gives its own answer.
HostAttempt HostDirectoryDrive::EnterContainer(const DosPath& path, ContainerPlace& place, size_t& firstInside) {
    SharedFd current;
    HostAttempt rootOpened = OpenRoot(LastStep::MayBeTaken, current);
    if (Failed(rootOpened.AttemptError)) return rootOpened;
    std::string relative;
    for (size_t index = 0; index < path.PathComponents.size(); ++index) {
        const SharedListing* listing = nullptr;
        if (HostAttempt listed = ListingOnPath(current->Get(), listing); Failed(listed.AttemptError)) return listed;
        const HostDirectoryEntry* entry = (*listing)->FindByDosName(path.PathComponents[index]);
        if (entry == nullptr) return AttemptSucceeded();
        if (entry->EntryKind == HostEntryKind::Directory) {
            UniqueFd next = m_state.Room().OpenGivingBack([&] {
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
        SharedContainer container = m_containers.ContainerOfHostFile(current->Get(), *entry, hostError);
        if (IsShortOfDescriptors(hostError)) return AttemptFailedWithHostError(hostError, DosError::PathNotFound);
        if (container == nullptr) return AttemptSucceeded();
        place.PlaceContainer = std::move(container);
        place.PlaceDepth = 1;
        place.PlaceRelativePath = relative + entry->EntryHostName;
        place.PlaceContainerFileLength = static_cast<uint32_t>(place.PlaceRelativePath.size());
        struct stat fileStatus {}, directoryStatus {};
        if (fstatat(current->Get(), entry->EntryHostName.c_str(), &fileStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
            fstat(current->Get(), &directoryStatus) == 0)
            place.PlaceRootDotStamps = {DosStampOf(fileStatus.st_mtim), DosStampOf(directoryStatus.st_mtim)};
        firstInside = index + 1;
        return AttemptSucceeded();
    }
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- following paths

// A directory renamed through DOS on any drive, or descriptors given back,
// and no step of the opened path is taken again.
std::vector<HostDirectoryDrive::OpenedStep>& HostDirectoryDrive::OpenedPath() {
    if (m_openedPathSince != m_state.OpenedPathsForgotten()) {
        m_openedPath.clear();
        m_openedPathSince = m_state.OpenedPathsForgotten();
    }
    return m_openedPath;
}

HostAttempt HostDirectoryDrive::OpenRoot(LastStep lastStep, SharedFd& root) {
    std::vector<OpenedStep>& steps = OpenedPath();
    if (lastStep == LastStep::MayBeTaken && !steps.empty()) {
        root = steps.front().StepDirectory;
        return AttemptSucceeded();
    }
    UniqueFd opened(openat(m_root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.IsOpen()) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    root = std::make_shared<const UniqueFd>(std::move(opened));
    if (lastStep == LastStep::MayBeTaken) steps.push_back(OpenedStep{"", nullptr, root});
    return AttemptSucceeded();
}

// Follows the path one name at a time from the drive's root, each name
// looked up among the DOS names of its parent's listing and opened without
// following a link.  The directories of the drive's opened path are taken
// instead of being opened again:
//  - to read, by their names alone.  Each was opened once without following
//    a link and stays the directory it was, and a walk opens every file of
//    a directory by its whole path; a directory renamed or removed from
//    outside meanwhile is still the one the walk was in, as a DOS program
//    stays in the directory it is in.  Only a directory renamed through DOS
//    changes where a name leads (ForgetOpenedPaths).
//  - to change something, only when the parent's listing is the very one
//    the directory was reached through: the parent is then unchanged (the
//    listing cache looks at its times), so the name still leads there.
// Every directory handed out has its listing looked at by the caller, as
// an opened one would have, so a directory whose permissions changed is
// noticed all the same.
//
// A process that may hold no more descriptors gives back those it holds
// to save work later and follows the path once more, holding as few as it
// can: the drive's opened path would hold a descriptor for every directory
// of a deep path, and a limit tight enough to be met may not have room for
// them.
HostAttempt HostDirectoryDrive::OpenDirectory(const DosPath& path, SharedFd& directory, LastStep lastStep, PathUse pathUse) {
    HostAttempt opened = FollowOpenedPath(path, directory, lastStep, pathUse);
    if (!IsShortOfDescriptors(opened.AttemptHostError)) return opened;
    m_state.Room().GiveBack();
    return FollowHoldingLeast(path, directory);
}

HostAttempt HostDirectoryDrive::FollowOpenedPath(const DosPath& path, SharedFd& directory, LastStep lastStep, PathUse pathUse) {
    size_t count = path.PathComponents.size();
    SharedFd root;
    HostAttempt rootOpened = OpenRoot(count == 0 ? lastStep : LastStep::MayBeTaken, root);
    if (Failed(rootOpened.AttemptError)) return rootOpened;
    std::vector<OpenedStep>& steps = OpenedPath();
    // The directory reached so far: a step of the opened path, or one
    // opened afresh for the last name.
    const SharedFd* current = &root;
    SharedFd openedAfresh;
    // Still on the opened path: `current` is steps[index].
    bool onOpenedPath = !steps.empty() && root == steps.front().StepDirectory;
    for (size_t index = 0; index < count; ++index) {
        const std::string& dosName = path.PathComponents[index];
        bool mayTake = lastStep == LastStep::MayBeTaken || index + 1 < count;
        bool stepHeld = mayTake && onOpenedPath && index + 1 < steps.size() && steps[index + 1].StepDosName == dosName;
        if (stepHeld && pathUse == PathUse::Reading) {
            current = &steps[index + 1].StepDirectory;
            continue;
        }
        const SharedListing* listing = nullptr;
        if (HostAttempt listed = ListingOnPath((*current)->Get(), listing); Failed(listed.AttemptError)) return listed;
        if (stepHeld && steps[index + 1].StepParentListing == *listing) {
            current = &steps[index + 1].StepDirectory;
            continue;
        }
        onOpenedPath = false;
        SharedFd next;
        if (HostAttempt stepped = OpenStepOfPath((*current)->Get(), *listing, dosName, next); Failed(stepped.AttemptError))
            return stepped;
        if (!mayTake) {
            openedAfresh = std::move(next);
            current = &openedAfresh;
            continue;
        }
        steps.resize(index + 1);
        steps.push_back(OpenedStep{dosName, *listing, std::move(next)});
        current = &steps.back().StepDirectory;
    }
    directory = *current;
    return AttemptSucceeded();
}

// Every directory opened afresh from the root, each parent closed once its
// child is open, and nothing kept on the drive's opened path.
HostAttempt HostDirectoryDrive::FollowHoldingLeast(const DosPath& path, SharedFd& directory) {
    SharedFd current;
    HostAttempt rootOpened = OpenRoot(LastStep::OpenedAfresh, current);
    if (Failed(rootOpened.AttemptError)) return rootOpened;
    for (const std::string& dosName : path.PathComponents) {
        const SharedListing* listing = nullptr;
        if (HostAttempt listed = ListingOnPath(current->Get(), listing); Failed(listed.AttemptError)) return listed;
        SharedFd next;
        if (HostAttempt stepped = OpenStepOfPath(current->Get(), *listing, dosName, next); Failed(stepped.AttemptError))
            return stepped;
        current = std::move(next);
    }
    directory = std::move(current);
    return AttemptSucceeded();
}

HostAttempt HostDirectoryDrive::ListingOnPath(int directoryFd, const SharedListing*& listing) {
    if (int error = m_state.Directories().ListingOf(directoryFd, listing); error != 0)
        return AttemptFailedWithHostError(error, DosError::PathNotFound);
    return AttemptSucceeded();
}

HostAttempt HostDirectoryDrive::OpenStepOfPath(int directoryFd, const SharedListing& listing, const std::string& dosName,
                                    SharedFd& next) {
    const HostDirectoryEntry* entry = listing->FindByDosName(dosName);
    if (entry == nullptr || entry->EntryKind != HostEntryKind::Directory) return AttemptFailed(DosError::PathNotFound);
    next = OpenSubdirectory(directoryFd, entry->EntryHostName);
    if (next == nullptr) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    return AttemptSucceeded();
}


// A walk opens each file its search has just given by the search's own
// directory and the name given ("C:\GAMES" and "\DOOM.EXE").  Such a name
// needs no parsing and no following: it is the entry found last, as long
// as the drive's opened path still holds the search's directory where the
// path leads, which is where following it to read would end.  A path
// followed since, or a directory renamed through DOS, has replaced it
// there.
const HostDirectoryEntry* HostDirectoryDrive::LastFoundEntryByPath(TextView name) {
    const LastFoundEntry& last = m_state.LastFound();
    if (last.LastFoundDirectory == nullptr || last.LastFoundDirectoryText.empty() || last.LastFoundDrive != this)
        return nullptr;
    const HostDirectoryEntry& entry = last.LastFoundListing->Entries()[last.LastFoundIndex];
    const std::string& directory = last.LastFoundDirectoryText;
    const std::string& dosName = entry.EntryDosName;
    if (name.Length != directory.size() + 1 + dosName.size()) return nullptr;
    if (!IsPathSeparator(static_cast<char>(name.Data[directory.size()]))) return nullptr;
    if (std::memcmp(name.Data, directory.data(), directory.size()) != 0 ||
        std::memcmp(name.Data + directory.size() + 1, dosName.data(), dosName.size()) != 0)
        return nullptr;
    const std::vector<OpenedStep>& steps = OpenedPath();
    if (steps.size() <= last.LastFoundDepth || steps[last.LastFoundDepth].StepDirectory != last.LastFoundDirectory)
        return nullptr;
    return &entry;
}

const HostDirectoryEntry* HostDirectoryDrive::LastFoundEntryNamed(const SharedFd& directory,
                                                                  const std::string& dosName) const {
    const LastFoundEntry& last = m_state.LastFound();
    if (directory == nullptr || directory != last.LastFoundDirectory) return nullptr;
    const HostDirectoryEntry& entry = last.LastFoundListing->Entries()[last.LastFoundIndex];
    return entry.EntryDosName == dosName ? &entry : nullptr;
}

// The entry and its directory stay while it is opened, whatever a giving
// back of descriptors lets go.  An archive shown as a directory is one to
// every call that names it.
bool HostDirectoryDrive::OpenFoundLast(TextView dosName, std::unique_ptr<DriveFile>& file, HostAttempt& attempt) {
    const HostDirectoryEntry* entry = LastFoundEntryByPath(dosName);
    if (entry == nullptr) return false;
    m_state.KeepLastFoundWhileInUse(true);
    int directoryFd = m_state.LastFound().LastFoundDirectory->Get();
    if (entry->EntryKind == HostEntryKind::Directory || m_containers.IsHostFileShownAsDirectory(directoryFd, *entry))
        attempt = AttemptFailed(DosError::AccessDenied);
    else
        attempt = OpenEntry(directoryFd, entry->EntryHostName, FileAccess::ReadOnly, file);
    m_state.KeepLastFoundWhileInUse(false);
    return true;
}

HostAttempt HostDirectoryDrive::ResolveName(const DosPath& directory, const std::string& finalName, NameUse use,
                                            PathUse pathUse, ResolvedName& resolved) {
    std::optional<std::string> dosName = CanonicalDosName(finalName);
    if (!dosName) return AttemptFailed(use == NameUse::ExistingName ? DosError::FileNotFound : DosError::PathNotFound);
    resolved.NameDosName = *dosName;
    HostAttempt opened = OpenDirectory(directory, resolved.NameDirectory, LastStep::MayBeTaken, pathUse);
    if (Failed(opened.AttemptError)) return opened;
    const HostDirectoryEntry* found = nullptr;
    if (pathUse == PathUse::Reading) found = LastFoundEntryNamed(resolved.NameDirectory, resolved.NameDosName);
    if (found != nullptr) {
        resolved.NameExists = true;
        resolved.NameEntry = *found;
        if (m_containers.IsHostFileShownAsDirectory(resolved.NameDirectory->Get(), resolved.NameEntry))
            resolved.NameEntry.EntryKind = HostEntryKind::Directory;
        return AttemptSucceeded();
    }
    const SharedListing* listing = nullptr;
    if (int error = m_state.Directories().ListingOf(resolved.NameDirectory->Get(), listing); error != 0)
        return AttemptFailedWithHostError(error, DosError::PathNotFound);
    const HostDirectoryEntry* entry = (*listing)->FindByDosName(resolved.NameDosName);
    resolved.NameExists = entry != nullptr;
    if (entry != nullptr) resolved.NameEntry = *entry;
    // An archive shown as a directory is one to every call that names it.
    if (entry != nullptr && m_containers.IsHostFileShownAsDirectory(resolved.NameDirectory->Get(), *entry))
        resolved.NameEntry.EntryKind = HostEntryKind::Directory;
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- directories

HostAttempt HostDirectoryDrive::TestDirectory(const DosPath& directory, LastStep lastStep) {
    SharedFd opened;
    return OpenDirectory(directory, opened, lastStep);
}

HostAttempt HostDirectoryDrive::StartSearch(const DosPath& directory, SearchRequest request,
                                            std::unique_ptr<DriveSearch>& search) {
    SharedFd opened;
    if (HostAttempt found = OpenDirectory(directory, opened); Failed(found.AttemptError)) return found;
    SharedListing listing;
    if (int error = m_state.Directories().ListingOf(opened->Get(), listing); error != 0)
        return AttemptFailedWithHostError(error, DosError::PathNotFound);
    auto started = std::make_unique<HostDirectorySearch>(*this, m_state, m_containers, directory, std::move(request),
                                                         std::move(opened), std::move(listing));
    if (!m_shown.ShowsEveryEntry()) started->ShowOnly(ShownEntriesOf(directory));
    search = std::move(started);
    return AttemptSucceeded();
}

// Where the directory stands below the drive's directory, in host names,
// is looked up only when a pattern may need it: one with a '/' in it.
ShownEntriesOfDirectory HostDirectoryDrive::ShownEntriesOf(const DosPath& directory) {
    if (directory.PathComponents.empty()) return ShownEntriesOfDirectory(m_shown, std::string(), DirectoryPlace::Root);
    std::string relative;
    if (AnyPatternNamesAPath(m_shown.ShownExcluded)) {
        DosPath parent = directory;
        parent.PathComponents.pop_back();
        HostFilePlace place;
        if (PlaceOfFile(parent, directory.PathComponents.back(), place)) relative = place.HostFilePlaceRelative + "/";
    }
    return ShownEntriesOfDirectory(m_shown, std::move(relative), DirectoryPlace::BelowRoot);
}

int32_t HostDirectoryDrive::FreeSpace() {
    struct statvfs status {};
    if (fstatvfs(m_root.Get(), &status) != 0) return 0;
    uint64_t available = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
    return static_cast<int32_t>(std::min(available, kLargestFreeSpace));
}

// Follows the name's directories from the drive's root as a lookup does,
// each DOS name to the host name behind it, without following a link.  The
// last name may be gone (or not be there yet): it then stands as DOS names it.
bool HostDirectoryDrive::PlaceOfFile(const DosPath& directory, const std::string& finalName, HostFilePlace& place) {
    UniqueFd current = m_state.Room().OpenGivingBack(
        [&] { return UniqueFd(openat(m_root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
    std::string relative;
    auto entryNamed = [&](const std::string& name) -> std::optional<HostDirectoryEntry> {
        SharedListing listing;
        if (!current.IsOpen() || m_state.Directories().ListingOf(current.Get(), listing) != 0) return std::nullopt;
        const HostDirectoryEntry* entry = listing->FindByDosName(name);
        if (entry == nullptr) return std::nullopt;
        return *entry;
    };
    for (const std::string& component : directory.PathComponents) {
        std::optional<HostDirectoryEntry> entry = entryNamed(component);
        if (!entry || entry->EntryKind != HostEntryKind::Directory) return false;
        relative += entry->EntryHostName + "/";
        current = m_state.Room().OpenGivingBack([&] {
            return UniqueFd(
                openat(current.Get(), entry->EntryHostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        });
    }
    std::optional<std::string> canonical = CanonicalDosName(finalName);
    std::optional<HostDirectoryEntry> entry = canonical ? entryNamed(*canonical) : std::nullopt;
    relative += entry ? entry->EntryHostName : PlainPathStepOf(Cp437ToUtf8(canonical.value_or(finalName)));
    place.HostFilePlaceDrive = static_cast<char>('A' + m_driveIndex);
    place.HostFilePlaceRelative = relative;
    place.HostFilePlaceAbsolute = m_hostDirectory + "/" + relative;
    return true;
}

// ---------------------------------------------------------------- files

HostAttempt HostDirectoryDrive::OpenFile(const DosPath& directory, const std::string& name, FileAccess access,
                                         std::unique_ptr<DriveFile>& file) {
    if (access != FileAccess::ReadOnly)
        if (HostAttempt refused = RefusalOfReadOnly(); Failed(refused.AttemptError)) return refused;
    ResolvedName resolved;
    PathUse pathUse = access == FileAccess::ReadOnly ? PathUse::Reading : PathUse::Changing;
    HostAttempt found = ResolveName(directory, name, NameUse::ExistingName, pathUse, resolved);
    if (Failed(found.AttemptError)) return found;
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory) return AttemptFailed(DosError::AccessDenied);
    return OpenEntry(resolved.NameDirectory->Get(), resolved.NameEntry.EntryHostName, access, file);
}

// Opens a regular file's entry of the directory open as `directoryFd`.
HostAttempt HostDirectoryDrive::OpenEntry(int directoryFd, const std::string& hostName, FileAccess access,
                                          std::unique_ptr<DriveFile>& file) {
    int flags = access == FileAccess::ReadOnly ? O_RDONLY : access == FileAccess::WriteOnly ? O_WRONLY : O_RDWR;
    auto open = [&] {
        return access == FileAccess::ReadOnly ? OpenHostEntryToRead(directoryFd, hostName.c_str())
                                              : OpenRegularFile(directoryFd, hostName, flags);
    };
    UniqueFd fd = m_state.Room().OpenGivingBack(open);
    if (!fd.IsOpen()) return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    // A file opened to read needs only its length at first, which a seek
    // to its end gives for less than a look at its status costs (a walk
    // opens every program file so).  A pipe that a race put under the name
    // cannot seek and is refused by its status; a device or directory put
    // there reads as what it is, and nothing is ever written through such a
    // handle: opening to write looks at the status first.
    if (access == FileAccess::ReadOnly)
        if (off_t end = lseek(fd.Get(), 0, SEEK_END); end >= 0) {
            auto opened = std::make_unique<HostDirectoryFile>(m_state, std::move(fd), access, m_driveIndex,
                                                              static_cast<uint64_t>(end));
            if (m_access == HostDriveAccess::ReadOnly) opened->KeepUnchanged();
            file = std::move(opened);
            return AttemptSucceeded();
        }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    // Read-only is the owner's write permission, whoever runs the program.
    if (access != FileAccess::ReadOnly && IsReadOnlyByPermission(status)) return AttemptFailed(DosError::AccessDenied);
    // Anything else that a race might have put under the name is closed again.
    if (!S_ISREG(status.st_mode)) return AttemptFailed(DosError::AccessDenied);
    std::optional<uint64_t> length;
    if (access == FileAccess::ReadOnly) length = static_cast<uint64_t>(status.st_size);
    auto opened = std::make_unique<HostDirectoryFile>(m_state, std::move(fd), access, m_driveIndex, length);
    opened->KnowIdentity(status);
    if (m_access == HostDriveAccess::ReadOnly) opened->KeepUnchanged();
    file = std::move(opened);
    return AttemptSucceeded();
}

HostAttempt HostDirectoryDrive::CreateFile(const DosPath& directory, const std::string& name, uint8_t attributes,
                                           std::unique_ptr<DriveFile>& file) {
    if (HostAttempt refused = RefusalOfReadOnly(); Failed(refused.AttemptError)) return refused;
    ResolvedName resolved;
    HostAttempt found = ResolveName(directory, name, NameUse::NewName, PathUse::Changing, resolved);
    if (Failed(found.AttemptError)) return found;
    m_state.ForgetEntryFacts();
    int directoryFd = resolved.NameDirectory->Get();
    UniqueFd fd;
    HostAttempt opened = resolved.NameExists ? EmptyExistingFile(resolved, fd)
                                             : CreateNewFile(directoryFd, Cp437ToUtf8(resolved.NameDosName), fd);
    if (Failed(opened.AttemptError)) return opened;

    // A new file is one to back up: it carries archive besides what it was
    // given.  A file system that keeps no attribute only loses the bits; a
    // disk fault or a file system gone read-only fails the creation, and the
    // try loop gives the failure the meaning it has on the drive.
    uint8_t bits = static_cast<uint8_t>((attributes & kAttributesSetAsBits) | FileAttribute::Archive);
    int stored = StoreDosAttributeBitsOfOpenFile(fd.Get(), bits, FileAttribute::Archive);
    if (ClassifyHostError(stored, HostMedium::Removable).FaultIsCritical)
        return AttemptFailedWithHostError(stored, DosError::AccessDenied);
    // Read-only takes effect after the opening, so the creating handle may
    // still write, as on DOS.
    if ((attributes & FileAttribute::ReadOnly) != 0) {
        struct stat status {};
        if (fstat(fd.Get(), &status) != 0 || fchmod(fd.Get(), status.st_mode & 07777 & ~kAllWritePermissions) != 0)
            return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    if (!S_ISREG(status.st_mode)) return AttemptFailed(DosError::AccessDenied);
    auto created = std::make_unique<HostDirectoryFile>(m_state, std::move(fd), FileAccess::ReadWrite, m_driveIndex,
                                                       std::nullopt);
    created->KnowIdentity(status);
    // Other handles of a truncated file must not read what it held.
    created->CutReadBuffersOfFile(0);
    file = std::move(created);
    return AttemptSucceeded();
}

// O_EXCL: whatever else bears the name (a link the drive does not show) is
// left alone and the creation is refused.
HostAttempt HostDirectoryDrive::CreateNewFile(int directoryFd, const std::string& hostName, UniqueFd& fd) {
    fd = m_state.Room().OpenGivingBack([&] { return OpenRegularFile(directoryFd, hostName, O_RDWR | O_CREAT | O_EXCL); });
    m_state.Directories().Forget(directoryFd);
    if (!fd.IsOpen()) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    return AttemptSucceeded();
}

// A name that exists is emptied, as DOS empties it, when it is its file's
// only name.  A file with other links is left as it is and the name goes to
// a new file instead: a hard link planted under the name may have its other
// name outside every drive.  The file is judged by its opened descriptor
// (opened without truncating), so no other file can take the name between
// the look and the emptying.
HostAttempt HostDirectoryDrive::EmptyExistingFile(const ResolvedName& resolved, UniqueFd& fd) {
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory) return AttemptFailed(DosError::AccessDenied);
    int directoryFd = resolved.NameDirectory->Get();
    const std::string& hostName = resolved.NameEntry.EntryHostName;
    // A device is never opened at all, not even to be refused.
    struct stat status {};
    if (fstatat(directoryFd, hostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    if (!S_ISREG(status.st_mode)) return AttemptFailed(DosError::AccessDenied);
    fd = m_state.Room().OpenGivingBack([&] { return OpenRegularFile(directoryFd, hostName, O_RDWR); });
    if (!fd.IsOpen()) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    if (fstat(fd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    if (!S_ISREG(status.st_mode) || IsReadOnlyByPermission(status)) return AttemptFailed(DosError::AccessDenied);
    if (status.st_nlink == 1) {
        if (ftruncate(fd.Get(), 0) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
        return AttemptSucceeded();
    }
    fd.Reset();
    if (unlinkat(directoryFd, hostName.c_str(), 0) != 0) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    return CreateNewFile(directoryFd, hostName, fd);
}

HostAttempt HostDirectoryDrive::DeleteFile(const DosPath& directory, const std::string& name) {
    if (HostAttempt refused = RefusalOfReadOnly(); Failed(refused.AttemptError)) return refused;
    ResolvedName resolved;
    HostAttempt found = ResolveName(directory, name, NameUse::ExistingName, PathUse::Changing, resolved);
    if (Failed(found.AttemptError)) return found;
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory) return AttemptFailed(DosError::AccessDenied);
    int directoryFd = resolved.NameDirectory->Get();
    const std::string& hostName = resolved.NameEntry.EntryHostName;
    struct stat status {};
    if (fstatat(directoryFd, hostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    if (!S_ISREG(status.st_mode)) return AttemptFailed(DosError::FileNotFound);
    if (IsReadOnlyByPermission(status)) return AttemptFailed(DosError::AccessDenied);
    m_state.ForgetEntryFacts();
    if (unlinkat(directoryFd, hostName.c_str(), 0) != 0) return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    m_state.Directories().Forget(directoryFd);
    return AttemptSucceeded();
}

HostAttempt HostDirectoryDrive::RenameFile(const DosPath& oldDirectory, const std::string& oldName,
                                           const DosPath& newDirectory, const std::string& newName) {
    if (HostAttempt refused = RefusalOfReadOnly(); Failed(refused.AttemptError)) return refused;
    ResolvedName from;
    HostAttempt foundFrom = ResolveName(oldDirectory, oldName, NameUse::ExistingName, PathUse::Changing, from);
    if (Failed(foundFrom.AttemptError)) return foundFrom;
    if (!from.NameExists) return AttemptFailed(DosError::FileNotFound);
    if (newDirectory.PathDrive != m_driveIndex) return AttemptFailed(kNotSameDevice);
    ResolvedName to;
    HostAttempt foundTo = ResolveName(newDirectory, newName, NameUse::NewName, PathUse::Changing, to);
    if (Failed(foundTo.AttemptError)) return foundTo;
    // The new name must be free, by its DOS name and by its host name alike.
    if (to.NameExists) return AttemptFailed(DosError::AccessDenied);
    std::string newHostName = Cp437ToUtf8(to.NameDosName);
    m_state.ForgetEntryFacts();
    if (from.NameEntry.EntryKind == HostEntryKind::Directory) m_state.ForgetOpenedPaths();
    if (renameat2(from.NameDirectory->Get(), from.NameEntry.EntryHostName.c_str(), to.NameDirectory->Get(),
                  newHostName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL) return AttemptFailedWithHostError(errno, DosError::FileNotFound);
        // A file system without the no-replace rename: look, then rename.
        struct stat status {};
        if (fstatat(to.NameDirectory->Get(), newHostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            return AttemptFailed(DosError::AccessDenied);
        if (renameat(from.NameDirectory->Get(), from.NameEntry.EntryHostName.c_str(), to.NameDirectory->Get(),
                     newHostName.c_str()) != 0)
            return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    }
    m_state.Directories().Forget(from.NameDirectory->Get());
    m_state.Directories().Forget(to.NameDirectory->Get());
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- attributes

HostAttempt HostDirectoryDrive::GetAttributes(const DosPath& directory, const std::string& name, uint16_t& attributes) {
    ResolvedName resolved;
    HostAttempt found = ResolveName(directory, name, NameUse::ExistingName, PathUse::Reading, resolved);
    if (Failed(found.AttemptError)) return found;
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    struct stat status {};
    if (fstatat(resolved.NameDirectory->Get(), resolved.NameEntry.EntryHostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return AttemptFailed(DosError::FileNotFound);
    attributes = DosAttributesOf(resolved.NameDirectory->Get(), resolved.NameEntry.EntryHostName, status);
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory && S_ISREG(status.st_mode))
        attributes = FileAttribute::Directory;
    return AttemptSucceeded();
}

// On a drive mapped read-only, the word a file has already asks for no
// change; any other is refused.
HostAttempt HostDirectoryDrive::SameAttributesOrRefused(const DosPath& directory, const std::string& name,
                                                        uint16_t attributes) {
    uint16_t present = 0;
    HostAttempt found = GetAttributes(directory, name, present);
    if (Failed(found.AttemptError)) return found;
    constexpr uint16_t kSettable =
        FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;
    return (present & kSettable) == (attributes & kSettable) ? AttemptSucceeded() : RefusalOfReadOnly();
}

// Read-only becomes the write permission; hidden, system and archive go to
// the extended attribute, where the file system keeps one.
HostAttempt HostDirectoryDrive::SetAttributes(const DosPath& directory, const std::string& name, uint16_t attributes) {
    if (m_access == HostDriveAccess::ReadOnly) return SameAttributesOrRefused(directory, name, attributes);
    ResolvedName resolved;
    HostAttempt found = ResolveName(directory, name, NameUse::ExistingName, PathUse::Changing, resolved);
    if (Failed(found.AttemptError)) return found;
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    m_state.ForgetEntryFacts();
    int directoryFd = resolved.NameDirectory->Get();
    const std::string& hostName = resolved.NameEntry.EntryHostName;
    struct stat status {};
    if (fstatat(directoryFd, hostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    if (S_ISREG(status.st_mode))
        return SetFileAttributes(HostAttributeTarget{-1, directoryFd, hostName}, status,
                                 static_cast<uint8_t>(attributes));
    if (!S_ISDIR(status.st_mode)) return AttemptFailed(DosError::FileNotFound);
    bool readOnly = (attributes & FileAttribute::ReadOnly) != 0;
    uint8_t bits = static_cast<uint8_t>(FileAttribute::Directory | (attributes & kAttributesSetAsBits) |
                                        (readOnly ? FileAttribute::ReadOnly : 0));
    uint8_t hiddenByName = hostName[0] == '.' ? FileAttribute::Hidden : 0;
    int stored = StoreDosAttributeBitsUnlessDefault(directoryFd, hostName, bits,
                                                    static_cast<uint8_t>(FileAttribute::Directory | hiddenByName));
    if (stored != 0 && !IsUnsupportedAttributeStore(stored)) return AttemptFailedWithHostError(stored, DosError::AccessDenied);
    return AttemptSucceeded();
}

// Read-only that the permissions show already leaves them alone: setting
// the word a file was read with changes nothing of it.  Clearing read-only
// adds only the owner's write bit; setting it takes every write bit, unless
// the change gives back the word of the last change of this file, which is
// then undone exactly.  A change that fails half-way is taken back: a
// failed call changes nothing.
HostAttempt HostDirectoryDrive::SetFileAttributes(const HostAttributeTarget& target, const struct stat& status,
                                                  uint8_t word) {
    std::optional<uint8_t> storedBefore = ReadStoredDosAttributeBitsOf(target);
    if (UndoesLastAttributeChange(status, word, storedBefore)) return UndoLastAttributeChange(target);
    const std::string& hostName = target.TargetHostName;
    uint8_t wordBefore = DosAttributesFromStoredBits(storedBefore, hostName, status);
    bool readOnly = (word & FileAttribute::ReadOnly) != 0;
    mode_t mode = status.st_mode & 07777;
    mode_t wanted = mode;
    if (readOnly != IsReadOnlyByPermission(status)) wanted = readOnly ? (mode & ~kAllWritePermissions) : (mode | S_IWUSR);
    if (wanted != mode)
        if (int changed = ChangeModeOf(target, wanted); changed != 0)
            return AttemptFailedWithHostError(changed, DosError::AccessDenied);
    // A file that keeps no attribute of its own and is given the bits it
    // shows without one stays without.
    uint8_t bits = static_cast<uint8_t>(word & kAttributesSetAsBits);
    uint8_t hiddenByName = hostName[0] == '.' ? FileAttribute::Hidden : 0;
    bool leftWithout = !storedBefore && bits == (FileAttribute::Archive | hiddenByName);
    int stored = leftWithout ? 0 : StoreDosAttributeBitsOf(target, bits);
    if (stored != 0 && !IsUnsupportedAttributeStore(stored)) {
        if (wanted != mode) IgnoreHostResult(ChangeModeOf(target, mode));
        return AttemptFailedWithHostError(stored, DosError::AccessDenied);
    }
    m_state.LastAttributeChange() = AttributeChange{true,         status.st_dev, status.st_ino, wordBefore, mode, wanted,
                                                    storedBefore, ReadStoredDosAttributeBitsOf(target)};
    return AttemptSucceeded();
}

// The file must still stand as the last change left it: another change of
// its permissions or stored bits since then is not undone.
bool HostDirectoryDrive::UndoesLastAttributeChange(const struct stat& status, uint8_t word,
                                                   std::optional<uint8_t> stored) const {
    const AttributeChange& change = m_state.LastAttributeChange();
    return change.ChangePresent && change.ChangeDevice == status.st_dev && change.ChangeInode == status.st_ino &&
           change.ChangeWordBefore == word && change.ChangeModeAfter == (status.st_mode & 07777) &&
           change.ChangeStoredAfter == stored;
}

HostAttempt HostDirectoryDrive::UndoLastAttributeChange(const HostAttributeTarget& target) {
    AttributeChange change = m_state.LastAttributeChange();
    m_state.LastAttributeChange() = AttributeChange{};
    if (change.ChangeModeBefore != change.ChangeModeAfter)
        if (int changed = ChangeModeOf(target, change.ChangeModeBefore); changed != 0)
            return AttemptFailedWithHostError(changed, DosError::AccessDenied);
    if (change.ChangeStoredBefore == change.ChangeStoredAfter) return AttemptSucceeded();
    int stored = change.ChangeStoredBefore ? StoreDosAttributeBitsOf(target, *change.ChangeStoredBefore)
                                           : RemoveDosAttributeBitsOf(target);
    if (stored != 0 && !IsUnsupportedAttributeStore(stored)) return AttemptFailedWithHostError(stored, DosError::AccessDenied);
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- files of an identity

// The file is opened and its identity taken from the descriptor, through
// which alone it is then read or changed: a file renamed into the place
// between the look and the change cannot take the change.
HostAttempt HostDirectoryDrive::OpenIdentifiedFile(const DosPath& directory, const std::string& name,
                                                   const FileIdentity& identity, PathUse pathUse,
                                                   IdentifiedFile& file) {
    ResolvedName resolved;
    HostAttempt found = ResolveName(directory, name, NameUse::ExistingName, pathUse, resolved);
    if (Failed(found.AttemptError)) return found;
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory) return AttemptFailed(DosError::AccessDenied);
    int directoryFd = resolved.NameDirectory->Get();
    file.IdentifiedHostName = resolved.NameEntry.EntryHostName;
    auto open = [&] { return OpenHostEntryToRead(directoryFd, file.IdentifiedHostName.c_str()); };
    file.IdentifiedFd = m_state.Room().OpenGivingBack(open);
    if (!file.IdentifiedFd.IsOpen()) return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    if (fstat(file.IdentifiedFd.Get(), &file.IdentifiedStatus) != 0)
        return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    bool same = S_ISREG(file.IdentifiedStatus.st_mode) &&
                static_cast<uint64_t>(file.IdentifiedStatus.st_dev) == identity.FileIdentityDevice &&
                static_cast<uint64_t>(file.IdentifiedStatus.st_ino) == identity.FileIdentityNumber;
    if (!same) {
        file.IdentifiedFd.Reset();
        return AttemptFailed(DosError::AccessDenied);
    }
    return AttemptSucceeded();
}

HostAttempt HostDirectoryDrive::GetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                    const FileIdentity& identity, uint16_t& attributes) {
    IdentifiedFile file;
    HostAttempt opened = OpenIdentifiedFile(directory, name, identity, PathUse::Reading, file);
    if (Failed(opened.AttemptError)) return opened;
    int fd = file.IdentifiedFd.Get();
    attributes = DosAttributesFromStoredBits(ReadStoredDosAttributeBitsOfOpenFile(fd), file.IdentifiedHostName,
                                             file.IdentifiedStatus);
    return AttemptSucceeded();
}

// Where the name leads elsewhere by now, the file this program holds for a
// removal, when it is that file, may still be given back the attributes
// its last change took: through the descriptor the hold keeps, which is
// the examined file's own.
HostAttempt HostDirectoryDrive::SetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                    const FileIdentity& identity, uint16_t attributes) {
    if (m_access == HostDriveAccess::ReadOnly) {
        uint16_t present = 0;
        HostAttempt found = GetAttributesOfFile(directory, name, identity, present);
        if (Failed(found.AttemptError)) return found;
        return (present & 0x27) == (attributes & 0x27) ? AttemptSucceeded() : RefusalOfReadOnly();
    }
    m_state.ForgetEntryFacts();
    IdentifiedFile file;
    HostAttempt opened = OpenIdentifiedFile(directory, name, identity, PathUse::Changing, file);
    uint8_t word = static_cast<uint8_t>(attributes);
    if (!Failed(opened.AttemptError))
        return SetFileAttributes(HostAttributeTarget{file.IdentifiedFd.Get(), -1, file.IdentifiedHostName},
                                 file.IdentifiedStatus, word);
    const HeldFile& heldFile = m_state.Held();
    bool held = heldFile.Holds(static_cast<dev_t>(identity.FileIdentityDevice),
                               static_cast<ino_t>(identity.FileIdentityNumber));
    if (opened.AttemptHostError != 0 || !held) return opened;
    struct stat status {};
    if (fstat(heldFile.HeldFd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    HostAttributeTarget target{heldFile.HeldFd.Get(), -1, kNoHostName};
    std::optional<uint8_t> stored = ReadStoredDosAttributeBitsOf(target);
    if (UndoesLastAttributeChange(status, word, stored)) return UndoLastAttributeChange(target);
    // The word the file shows already asks for no change.
    if (DosAttributesFromStoredBits(stored, kNoHostName, status) == word) return AttemptSucceeded();
    return opened;
}

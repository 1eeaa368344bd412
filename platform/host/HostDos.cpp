#include "platform/host/HostDos.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/HeldEnds.h"
#include "platform/host/HostFileFacts.h"
#include "platform/host/HostNames.h"
#include "platform/host/HostPathPieces.h"
#include "platform/host/HostSignals.h"

namespace {

// What we tell the program we are.
constexpr uint8_t kPretendedDosVersion = 5;
constexpr uint8_t kTerminatedExitCode = 255;
constexpr size_t kCommandTailLimit = 126;
// The longest current directory DOS keeps, without drive and backslash.
constexpr size_t kCurrentDirectoryLimit = 63;
constexpr uint64_t kLargestFreeSpace = 0x7FFFFFFF;

constexpr size_t kSearchesHoldingDirectories = 64;
constexpr size_t kSearchesKept = 1024;

// Device control answers.
constexpr uint16_t kRemovableMedium = 0;
constexpr uint16_t kFixedMedium = 1;
constexpr uint16_t kInvalidFunctionCode = 0x01;
constexpr uint16_t kInvalidDriveCode = 0x0F;
constexpr uint16_t kRemoteDriveBit = 0x1000;

constexpr uint8_t kHiddenSystem = FileAttribute::Hidden | FileAttribute::System;
constexpr uint8_t kHiddenSystemDirectory = kHiddenSystem | FileAttribute::Directory;
constexpr uint8_t kAttributesSetAsBits = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;
constexpr mode_t kAllWritePermissions = S_IWUSR | S_IWGRP | S_IWOTH;

// Where the last separator stands, npos without one: every file a program
// opens has its path cut here.
size_t LastSeparatorIn(std::string_view path) {
    for (size_t index = path.size(); index > 0; --index)
        if (IsPathSeparator(path[index - 1])) return index - 1;
    return std::string_view::npos;
}

char UpperCaseAsciiLetter(char character) {
    return (character >= 'a' && character <= 'z') ? static_cast<char>(character - 32) : character;
}

template <uint16_t Capacity>
void AssignBytes(Text<Capacity>& text, const std::string& bytes) {
    text.Clear();
    for (char byte : bytes) text.Append(static_cast<uint8_t>(byte));
}

std::string JoinedDirectory(const std::vector<std::string>& components) {
    std::string joined;
    for (const std::string& component : components) {
        if (!joined.empty()) joined += '\\';
        joined += component;
    }
    return joined;
}

// Every search step reads and writes two of these: one move each, turned
// around only on a processor that keeps its words the other way.
uint32_t LittleEndianOf(uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

void StoreLittleEndian(uint8_t* bytes, uint32_t value) {
    value = LittleEndianOf(value);
    std::memcpy(bytes, &value, sizeof value);
}

uint32_t LoadLittleEndian(const uint8_t* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return LittleEndianOf(value);
}

// The continuation kept in the platform's part of a search record: the
// search's number and the index of the next entry to look at.
constexpr size_t kRecordSearchIdAt = 0;
constexpr size_t kRecordIndexAt = 4;

// DOS lets a search return an entry unless it has the hidden, system or
// directory attribute and the mask lacks it; read-only and archive never
// keep an entry out.
bool MaskAdmits(uint8_t mask, uint8_t attributes) { return (attributes & kHiddenSystemDirectory & ~mask) == 0; }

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

}  // namespace

// ---------------------------------------------------------------- set-up

HostDos::HostDos(std::vector<HostDriveMapping> drives, std::string programPath, std::string commandTail,
                 std::function<void(uint8_t)> finish)
    : m_finish(std::move(finish)) {
    for (const HostDriveMapping& mapping : drives) {
        char letter = UpperCaseAsciiLetter(mapping.HostDriveLetter);
        if (letter < 'A' || letter > 'Z') continue;
        HostDrive& drive = m_drives[static_cast<uint8_t>(letter - 'A')];
        drive.DriveRoot.Reset(open(mapping.HostDriveDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!drive.DriveRoot.IsOpen())
            drive.DriveContainer = mapping.HostDriveImage != nullptr ? mapping.HostDriveImage
                                                                     : OpenDiskImageOfDrive(mapping.HostDriveDirectory);
        char* absolute = realpath(mapping.HostDriveDirectory.c_str(), nullptr);
        drive.DriveHostDirectory = absolute != nullptr ? absolute : mapping.HostDriveDirectory;
        std::free(absolute);
        drive.DriveMapped = drive.DriveRoot.IsOpen() || drive.DriveContainer != nullptr;
        drive.DriveKind = mapping.HostDriveKindOf;
    }
    constexpr uint8_t kDriveC = 2;
    if (!IsMapped(kDriveC)) {
        for (uint8_t index = 0; index < kDriveCount; ++index)
            if (IsMapped(index)) {
                m_currentDrive = index;
                break;
            }
    }
    for (const HostDriveMapping& mapping : drives) {
        uint8_t index = static_cast<uint8_t>(UpperCaseAsciiLetter(mapping.HostDriveLetter) - 'A');
        if (index < kDriveCount && IsMapped(index) && m_drives[index].DriveContainer == nullptr)
            m_drives[index].DriveCurrentDirectory = DosDirectoryOfWorkingDirectory(index, mapping.HostDriveDirectory);
    }
    for (char character : Utf8ToCp437Leniently(programPath)) m_programPath += UpperCaseAsciiLetter(character);
    m_commandTail = Utf8ToCp437Leniently(commandTail).substr(0, kCommandTailLimit);
}

HostDos::~HostDos() = default;

void HostDos::UseMemoryForVectors(MemoryView& memory) { m_vectorMemory = &memory; }

// The DOS names of the directories from the drive's root to the working
// directory, when that lies inside the drive; otherwise the root.
std::vector<std::string> HostDos::DosDirectoryOfWorkingDirectory(uint8_t driveIndex, const std::string& hostDirectory) {
    char* working = getcwd(nullptr, 0);
    char* drive = realpath(hostDirectory.c_str(), nullptr);
    std::string workingPath = working ? working : "";
    std::string drivePath = drive ? drive : "";
    std::free(working);
    std::free(drive);
    if (workingPath.empty() || drivePath.empty()) return {};
    if (drivePath.back() != '/') drivePath += '/';
    if (workingPath.back() != '/') workingPath += '/';
    if (workingPath.compare(0, drivePath.size(), drivePath) != 0) return {};

    std::vector<std::string> dosNames;
    UniqueFd current(openat(m_drives[driveIndex].DriveRoot.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t start = drivePath.size();
    while (current.IsOpen() && start < workingPath.size()) {
        size_t end = workingPath.find('/', start);
        std::string hostName = workingPath.substr(start, end - start);
        start = end + 1;
        SharedListing listing;
        if (m_directories.ListingOf(current.Get(), listing) != 0) return {};
        const HostDirectoryEntry* entry = listing->FindByHostName(hostName);
        if (entry == nullptr || entry->EntryKind != HostEntryKind::Directory) return {};
        dosNames.push_back(entry->EntryDosName);
        current.Reset(openat(current.Get(), hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current.IsOpen() ? dosNames : std::vector<std::string>{};
}

// ---------------------------------------------------------------- critical errors and the end

template <typename Attempt>
DosError HostDos::Guarded(uint8_t driveIndex, const Attempt& attempt) {
    // A terminating signal ends the program before its next DOS call, as
    // Ctrl-Break would, but not the calls of the end itself.
    if (NotedTerminatingSignal() != 0 && !m_closingHookRun && !PostponeEndWhileHeld(kTerminatedExitCode))
        EndProgram(kTerminatedExitCode);
    FaultEnding ending = FaultEnding::ReturnToCaller;
    DosError error = RunThroughCriticalErrors(attempt, MediumOf(driveIndex), m_criticalErrorHandler, ending);
    // The program ends outside the handler, once the failing call is over,
    // so that the closing hook may use DOS again; in the middle of a
    // removal, once the removal is done.
    if (ending == FaultEnding::EndProgramAfterReturn && !PostponeEndWhileHeld(kTerminatedExitCode))
        EndProgram(kTerminatedExitCode);
    return error;
}

uint8_t HostDos::MajorVersion() { return kPretendedDosVersion; }

void HostDos::HookCriticalErrors(CriticalErrorRoutine handler) { m_criticalErrorHandler = handler; }

void HostDos::SetClosingHook(void (*hook)()) { m_closingHook = hook; }

void HostDos::EndProgram(uint8_t exitCode) {
    TellUnopenedOnce();
    // A fault inside the hook or while closing may end the program again;
    // that ending goes straight on instead of running them a second time.
    if (!m_closingHookRun) {
        m_closingHookRun = true;
        if (m_closingHook != nullptr) m_closingHook();
    }
    if (!m_filesClosedAtEnd) {
        m_filesClosedAtEnd = true;
        CloseAllFiles();
        // The files written at the end (a screen dump, a memory image)
        // find room however tight the limit on descriptors.
        GiveBackDescriptors();
    }
    m_finish(exitCode);
    std::abort();
}

// Follows the name's directories from the drive's root as a lookup does,
// each DOS name to the host name behind it, without following a link.  The
// last name may be gone (or not be there yet): it then stands as DOS names it.
bool HostDos::PlaceOfFile(TextView dosName, HostFilePlace& place) {
    ContainerPlace containerPlace;
    std::string memberName;
    if (HostAttempt located{}; InContainer(dosName, containerPlace, memberName, located))
        return !Failed(located.AttemptError) && PlaceOfMember(containerPlace, memberName, DriveNamedBy(dosName), place);
    DosPath directory;
    std::string finalName;
    if (Failed(ParseFilePath(dosName, directory, finalName)) || !IsMapped(directory.PathDrive)) return false;
    HostDrive& drive = m_drives[directory.PathDrive];
    UniqueFd current = OpenGivingBackDescriptors(
        [&] { return UniqueFd(openat(drive.DriveRoot.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
    std::string relative;
    auto entryNamed = [&](const std::string& name) -> std::optional<HostDirectoryEntry> {
        SharedListing listing;
        if (!current.IsOpen() || m_directories.ListingOf(current.Get(), listing) != 0) return std::nullopt;
        const HostDirectoryEntry* entry = listing->FindByDosName(name);
        if (entry == nullptr) return std::nullopt;
        return *entry;
    };
    for (const std::string& component : directory.PathComponents) {
        std::optional<HostDirectoryEntry> entry = entryNamed(component);
        if (!entry || entry->EntryKind != HostEntryKind::Directory) return false;
        relative += entry->EntryHostName + "/";
        current = OpenGivingBackDescriptors([&] {
            return UniqueFd(
                openat(current.Get(), entry->EntryHostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        });
    }
    std::optional<std::string> canonical = CanonicalDosName(finalName);
    std::optional<HostDirectoryEntry> entry = canonical ? entryNamed(*canonical) : std::nullopt;
    relative += entry ? entry->EntryHostName : PlainPathStepOf(Cp437ToUtf8(canonical.value_or(finalName)));
    place.HostFilePlaceDrive = static_cast<char>('A' + directory.PathDrive);
    place.HostFilePlaceRelative = relative;
    place.HostFilePlaceAbsolute = drive.DriveHostDirectory + "/" + relative;
    return true;
}

void HostDos::GetInterruptVector(uint8_t number, uint16_t& segment, uint16_t& offset) {
    segment = 0;
    offset = 0;
    if (m_vectorMemory == nullptr) return;
    uint16_t entry = static_cast<uint16_t>(number * 4);
    offset = m_vectorMemory->ReadWord(0, entry);
    segment = m_vectorMemory->ReadWord(0, static_cast<uint16_t>(entry + 2));
}

void HostDos::ProgramPath(Text<128>& path) { AssignBytes(path, m_programPath); }

void HostDos::CommandTail(Text<127>& tail) { AssignBytes(tail, m_commandTail); }

// ---------------------------------------------------------------- drives

bool HostDos::IsDiskFault(uint8_t driveIndex, int hostError) const {
    return ClassifyHostError(hostError, MediumOf(driveIndex)).FaultIsCritical;
}

// The drive a DOS path names: the one of its drive letter, else the current
// one; a sign before the colon that is no letter names no drive.
uint8_t HostDos::DriveNamedBy(TextView path) const {
    if (path.Length < 2 || path.Data[1] != ':') return m_currentDrive;
    char letter = UpperCaseAsciiLetter(static_cast<char>(path.Data[0]));
    return (letter >= 'A' && letter <= 'Z') ? static_cast<uint8_t>(letter - 'A') : kDriveCount;
}

bool HostDos::DriveIndexOf(uint8_t driveNumber, uint8_t& driveIndex) const {
    driveIndex = driveNumber == 0 ? m_currentDrive : static_cast<uint8_t>(driveNumber - 1);
    return IsMapped(driveIndex);
}

uint8_t HostDos::CurrentDrive() { return m_currentDrive; }

void HostDos::SelectDrive(uint8_t drive) {
    if (IsMapped(drive)) m_currentDrive = drive;
}

DosError HostDos::GetCurrentDirectory(uint8_t drive, Text<64>& directory) {
    directory.Clear();
    uint8_t index = 0;
    if (!DriveIndexOf(drive, index)) return DosError::InvalidDrive;
    AssignBytes(directory, JoinedDirectory(m_drives[index].DriveCurrentDirectory));
    return DosError::None;
}

DosError HostDos::ChangeDirectory(TextView path) {
    if (path.IsEmpty()) return DosError::None;
    DosError error = Guarded(DriveNamedBy(path), [&] { return ChangeDirectoryAttempt(path); });
    TellUnopenedOnce();
    return error;
}

HostAttempt HostDos::ChangeDirectoryAttempt(TextView text) {
    DosPath path;
    if (Failed(ParseDirectoryPath(text, path))) return AttemptFailed(DosError::PathNotFound);
    if (JoinedDirectory(path.PathComponents).size() > kCurrentDirectoryLimit) return AttemptFailed(DosError::PathNotFound);
    SharedFd directory;
    ContainerPlace place;
    HostAttempt opened = OpenDirectoryOrPlace(path, directory, place, LastStep::OpenedAfresh);
    if (Failed(opened.AttemptError)) {
        NoteIfUnopened(opened.AttemptHostError, path);
        return opened;
    }
    m_drives[path.PathDrive].DriveCurrentDirectory = path.PathComponents;
    return AttemptSucceeded();
}

int32_t HostDos::FreeSpace(uint8_t drive) {
    uint8_t index = 0;
    if (!DriveIndexOf(drive, index)) return -1;
    if (m_drives[index].DriveContainer != nullptr) return m_drives[index].DriveContainer->FreeSpace().FreeBytes();
    struct statvfs status {};
    if (fstatvfs(m_drives[index].DriveRoot.Get(), &status) != 0) return 0;
    uint64_t available = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
    return static_cast<int32_t>(std::min(available, kLargestFreeSpace));
}

// A network drive answers as a redirector does: it does not know the
// removable-medium question (invalid function) and reports itself remote.
DeviceControlAnswer HostDos::IsRemovable(uint8_t drive) {
    uint8_t index = 0;
    if (!DriveIndexOf(drive, index)) return DeviceControlAnswer{true, kInvalidDriveCode};
    switch (m_drives[index].DriveKind) {
    case HostDriveKind::Floppy:
        return DeviceControlAnswer{false, kRemovableMedium};
    case HostDriveKind::Network:
        return DeviceControlAnswer{true, kInvalidFunctionCode};
    case HostDriveKind::Fixed:
        break;
    }
    return DeviceControlAnswer{false, kFixedMedium};
}

DeviceControlAnswer HostDos::DeviceAttributes(uint8_t drive) {
    uint8_t index = 0;
    if (!DriveIndexOf(drive, index)) return DeviceControlAnswer{true, kInvalidDriveCode};
    bool remote = m_drives[index].DriveKind == HostDriveKind::Network;
    return DeviceControlAnswer{false, remote ? kRemoteDriveBit : uint16_t{0}};
}

// Every host drive is a drive of its own: no drive letter shares it.
DeviceControlAnswer HostDos::LogicalDriveMap(uint8_t drive) {
    uint8_t index = 0;
    if (!DriveIndexOf(drive, index)) return DeviceControlAnswer{true, kInvalidDriveCode};
    return DeviceControlAnswer{false, 0};
}

// ---------------------------------------------------------------- paths

// Takes the drive off a DOS path and starts its directories: at the root
// for a path beginning with a backslash, else at the drive's current
// directory.  `rest` is the path without its drive.
DosError HostDos::StartPath(TextView text, DosPath& path, std::string& rest) const {
    rest = StringOfText(text);
    path.PathDrive = DriveNamedBy(text);
    if (rest.size() >= 2 && rest[1] == ':') rest.erase(0, 2);
    if (!IsMapped(path.PathDrive)) return DosError::PathNotFound;
    if (!rest.empty() && IsPathSeparator(rest[0]))
        path.PathComponents.clear();
    else
        path.PathComponents = m_drives[path.PathDrive].DriveCurrentDirectory;
    return DosError::None;
}

namespace {

// Adds the directories of a backslash-separated text: "." stays, ".."
// goes up but never above the root, and each name is read as DOS reads it.
DosError AppendDirectories(const std::string& text, std::vector<std::string>& components) {
    bool named = TakePathPieces(text, [&](std::string_view piece) {
        if (piece == "..") {
            if (!components.empty()) components.pop_back();
            return true;
        }
        std::optional<std::string> name = CanonicalDosName(std::string(piece));
        if (!name) return false;
        components.push_back(*name);
        return true;
    });
    return named ? DosError::None : DosError::PathNotFound;
}

}  // namespace

DosError HostDos::ParseDirectoryPath(TextView text, DosPath& path) const {
    std::string rest;
    if (DosError error = StartPath(text, path, rest); Failed(error)) return error;
    return AppendDirectories(rest, path.PathComponents);
}

// A path given with its drive and from the root names its directories by
// its text alone, and a walk gives path after path in the same directory:
// the directories of the last such path are kept as parsed.
DosError HostDos::ParseFilePath(TextView text, DosPath& directory, std::string& finalName) {
    std::string_view given(reinterpret_cast<const char*>(text.Data), text.Length);
    size_t givenSeparator = LastSeparatorIn(given);
    bool fromRoot = given.size() >= 3 && given[1] == ':' && IsPathSeparator(given[2]);
    std::string_view directoryText = given.substr(0, givenSeparator == std::string_view::npos ? 0 : givenSeparator);
    if (fromRoot && m_lastParsedDirectory.ParsedValid && directoryText == m_lastParsedDirectory.ParsedText) {
        directory = m_lastParsedDirectory.ParsedPath;
        finalName = std::string(given.substr(givenSeparator + 1));
        return DosError::None;
    }
    std::string rest;
    if (DosError error = StartPath(text, directory, rest); Failed(error)) return error;
    size_t lastSeparator = LastSeparatorIn(rest);
    if (lastSeparator == std::string::npos) {
        finalName = rest;
        return DosError::None;
    }
    finalName = rest.substr(lastSeparator + 1);
    DosError error = AppendDirectories(rest.substr(0, lastSeparator), directory.PathComponents);
    if (fromRoot && !Failed(error))
        m_lastParsedDirectory = ParsedDirectory{true, std::string(directoryText), directory};
    return error;
}

namespace {

SharedFd OpenSubdirectory(int parentFd, const std::string& hostName) {
    UniqueFd directory(openat(parentFd, hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return directory.IsOpen() ? std::make_shared<const UniqueFd>(std::move(directory)) : SharedFd{};
}

}  // namespace

HostAttempt HostDos::OpenRoot(HostDrive& drive, LastStep lastStep, SharedFd& root) {
    if (lastStep == LastStep::MayBeTaken && !drive.DriveOpenedPath.empty()) {
        root = drive.DriveOpenedPath.front().StepDirectory;
        return AttemptSucceeded();
    }
    UniqueFd opened(openat(drive.DriveRoot.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.IsOpen()) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    root = std::make_shared<const UniqueFd>(std::move(opened));
    if (lastStep == LastStep::MayBeTaken) drive.DriveOpenedPath.push_back(OpenedStep{"", nullptr, root});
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
HostAttempt HostDos::OpenDirectory(const DosPath& path, SharedFd& directory, LastStep lastStep, PathUse pathUse) {
    HostAttempt opened = FollowOpenedPath(path, directory, lastStep, pathUse);
    if (!IsShortOfDescriptors(opened.AttemptHostError)) return opened;
    GiveBackDescriptors();
    return FollowHoldingLeast(path, directory);
}

HostAttempt HostDos::FollowOpenedPath(const DosPath& path, SharedFd& directory, LastStep lastStep, PathUse pathUse) {
    HostDrive& drive = m_drives[path.PathDrive];
    size_t count = path.PathComponents.size();
    SharedFd root;
    HostAttempt rootOpened = OpenRoot(drive, count == 0 ? lastStep : LastStep::MayBeTaken, root);
    if (Failed(rootOpened.AttemptError)) return rootOpened;
    std::vector<OpenedStep>& steps = drive.DriveOpenedPath;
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
HostAttempt HostDos::FollowHoldingLeast(const DosPath& path, SharedFd& directory) {
    SharedFd current;
    HostAttempt rootOpened = OpenRoot(m_drives[path.PathDrive], LastStep::OpenedAfresh, current);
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

HostAttempt HostDos::ListingOnPath(int directoryFd, const SharedListing*& listing) {
    if (int error = m_directories.ListingOf(directoryFd, listing); error != 0)
        return AttemptFailedWithHostError(error, DosError::PathNotFound);
    return AttemptSucceeded();
}

HostAttempt HostDos::OpenStepOfPath(int directoryFd, const SharedListing& listing, const std::string& dosName,
                                    SharedFd& next) {
    const HostDirectoryEntry* entry = listing->FindByDosName(dosName);
    if (entry == nullptr || entry->EntryKind != HostEntryKind::Directory) return AttemptFailed(DosError::PathNotFound);
    next = OpenSubdirectory(directoryFd, entry->EntryHostName);
    if (next == nullptr) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    return AttemptSucceeded();
}

// A search gives entry after entry of one listing: what the entries share
// is taken again only when the search is another.
void HostDos::NoteLastFound(uint32_t searchId, const HostSearch& search, size_t entryIndex) {
    m_lastFound.LastFoundIndex = entryIndex;
    if (m_lastFound.LastFoundSearchId == searchId && m_lastFound.LastFoundDirectory == search.SearchDirectory &&
        m_lastFound.LastFoundListing == search.SearchListing)
        return;
    m_lastFound.LastFoundSearchId = searchId;
    m_lastFound.LastFoundDirectory = search.SearchDirectory;
    m_lastFound.LastFoundListing = search.SearchListing;
    m_lastFound.LastFoundDirectoryText = search.SearchDirectoryText;
    m_lastFound.LastFoundDrive = search.SearchDirectoryPath.PathDrive;
    m_lastFound.LastFoundDepth = search.SearchDirectoryPath.PathComponents.size();
}

// A walk opens each file its search has just given by the search's own
// directory and the name given ("C:\GAMES" and "\DOOM.EXE").  Such a name
// needs no parsing and no following: it is the entry found last, as long
// as the drive's opened path still holds the search's directory where the
// path leads, which is where following it to read would end.  A path
// followed since, or a directory renamed through DOS, has replaced it
// there.
const HostDirectoryEntry* HostDos::LastFoundEntryByPath(TextView name) const {
    const LastFoundEntry& last = m_lastFound;
    if (last.LastFoundDirectory == nullptr || last.LastFoundDirectoryText.empty()) return nullptr;
    const HostDirectoryEntry& entry = last.LastFoundListing->Entries()[last.LastFoundIndex];
    const std::string& directory = last.LastFoundDirectoryText;
    const std::string& dosName = entry.EntryDosName;
    if (name.Length != directory.size() + 1 + dosName.size()) return nullptr;
    if (!IsPathSeparator(static_cast<char>(name.Data[directory.size()]))) return nullptr;
    if (std::memcmp(name.Data, directory.data(), directory.size()) != 0 ||
        std::memcmp(name.Data + directory.size() + 1, dosName.data(), dosName.size()) != 0)
        return nullptr;
    const std::vector<OpenedStep>& steps = m_drives[last.LastFoundDrive].DriveOpenedPath;
    if (steps.size() <= last.LastFoundDepth || steps[last.LastFoundDepth].StepDirectory != last.LastFoundDirectory)
        return nullptr;
    return &entry;
}

const HostDirectoryEntry* HostDos::LastFoundEntryNamed(const SharedFd& directory, const std::string& dosName) const {
    if (directory == nullptr || directory != m_lastFound.LastFoundDirectory) return nullptr;
    const HostDirectoryEntry& entry = m_lastFound.LastFoundListing->Entries()[m_lastFound.LastFoundIndex];
    return entry.EntryDosName == dosName ? &entry : nullptr;
}

void HostDos::ForgetOpenedPaths() {
    for (HostDrive& drive : m_drives) drive.DriveOpenedPath.clear();
}

HostAttempt HostDos::ResolveName(TextView text, NameUse use, PathUse pathUse, ResolvedName& resolved) {
    std::string finalName;
    if (Failed(ParseFilePath(text, resolved.NameDirectoryPath, finalName))) return AttemptFailed(DosError::PathNotFound);
    std::optional<std::string> dosName = CanonicalDosName(finalName);
    if (!dosName) return AttemptFailed(use == NameUse::ExistingName ? DosError::FileNotFound : DosError::PathNotFound);
    resolved.NameDosName = *dosName;
    HostAttempt opened = OpenDirectory(resolved.NameDirectoryPath, resolved.NameDirectory, LastStep::MayBeTaken, pathUse);
    if (Failed(opened.AttemptError)) return opened;
    const HostDirectoryEntry* found = nullptr;
    if (pathUse == PathUse::Reading) found = LastFoundEntryNamed(resolved.NameDirectory, resolved.NameDosName);
    if (found != nullptr) {
        resolved.NameExists = true;
        resolved.NameEntry = *found;
        if (IsHostFileShownAsDirectory(resolved.NameDirectory->Get(), resolved.NameEntry))
            resolved.NameEntry.EntryKind = HostEntryKind::Directory;
        return AttemptSucceeded();
    }
    const SharedListing* listing = nullptr;
    if (int error = m_directories.ListingOf(resolved.NameDirectory->Get(), listing); error != 0)
        return AttemptFailedWithHostError(error, DosError::PathNotFound);
    const HostDirectoryEntry* entry = (*listing)->FindByDosName(resolved.NameDosName);
    resolved.NameExists = entry != nullptr;
    if (entry != nullptr) resolved.NameEntry = *entry;
    // An archive shown as a directory is one to every call that names it.
    if (entry != nullptr && IsHostFileShownAsDirectory(resolved.NameDirectory->Get(), *entry))
        resolved.NameEntry.EntryKind = HostEntryKind::Directory;
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- directory search

DosError HostDos::FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) {
    DosError error = Guarded(DriveNamedBy(pattern), [&] { return FindFirstAttempt(record, pattern, attributeMask, use); });
    TellUnopenedOnce();
    return error;
}

DosError HostDos::FindNext(SearchRecord& record) {
    DosError error = Guarded(DriveOfSearch(record), [&] { return FindNextAttempt(record); });
    TellUnopenedOnce();
    return error;
}

// A record whose search has ended (or was never ours) names no drive of its
// own; its FindNext fails without a host call.
uint8_t HostDos::DriveOfSearch(const SearchRecord& record) const {
    auto found = m_searches.find(LoadLittleEndian(record.SearchRecordReserved + kRecordSearchIdAt));
    return found != m_searches.end() ? found->second.SearchDirectoryPath.PathDrive : m_currentDrive;
}

HostAttempt HostDos::FindFirstAttempt(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) {
    HostSearch search;
    std::string finalName;
    if (Failed(ParseFilePath(pattern, search.SearchDirectoryPath, finalName)))
        return AttemptFailed(DosError::PathNotFound);
    HostAttempt opened =
        OpenDirectoryOrPlace(search.SearchDirectoryPath, search.SearchDirectory, search.SearchPlace, LastStep::MayBeTaken);
    if (Failed(opened.AttemptError)) {
        NoteIfUnopened(opened.AttemptHostError, search.SearchDirectoryPath);
        return opened;
    }
    NoteContainerRootSearched(search.SearchDirectoryPath, search.SearchPlace);
    if (search.SearchPlace.PlaceContainer == nullptr)
        if (int error = m_directories.ListingOf(search.SearchDirectory->Get(), search.SearchListing); error != 0)
            return AttemptFailedWithHostError(error, DosError::PathNotFound);
    // A mask of the volume label alone asks for the label, which host
    // directories do not have and a disk image's root may; an empty name
    // matches nothing.
    if (attributeMask == FileAttribute::VolumeLabel && !finalName.empty())
        return FindVolumeLabel(search, FcbPatternOf(finalName), record);
    if (attributeMask == FileAttribute::VolumeLabel || finalName.empty()) return AttemptFailed(DosError::NoMoreFiles);
    search.SearchPattern = FcbPatternOf(finalName);
    search.SearchTakesEveryName = MatchesEveryName(search.SearchPattern);
    if (std::string_view given(reinterpret_cast<const char*>(pattern.Data), pattern.Length);
        given.size() >= 3 && given[1] == ':' && IsPathSeparator(given[2]))
        search.SearchDirectoryText = std::string(given.substr(0, LastSeparatorIn(given)));
    search.SearchMask = attributeMask;
    search.SearchUseOfEntries = use;
    // Only a search that reads every field has anything for the helpers to
    // look at ahead of it: reading a walk's listings ahead on another
    // processor saves less than the handing over costs.
    if (use == SearchUse::EveryField && search.SearchPlace.PlaceContainer == nullptr)
        m_lookAhead.LookAheadOf(search.SearchListing, search.SearchDirectory, search.SearchPattern);
    uint32_t searchId = StartSearch(std::move(search));
    HostAttempt step = DeliverSearchStep(searchId, m_searches.at(searchId), 0, record);
    if (Failed(step.AttemptError)) m_searches.erase(searchId);
    return step;
}

HostAttempt HostDos::FindNextAttempt(SearchRecord& record) {
    uint32_t searchId = LoadLittleEndian(record.SearchRecordReserved + kRecordSearchIdAt);
    uint32_t index = LoadLittleEndian(record.SearchRecordReserved + kRecordIndexAt);
    auto found = m_searches.find(searchId);
    // A record whose search has ended (or was never ours) has no more files.
    if (found == m_searches.end()) return AttemptFailed(DosError::NoMoreFiles);
    HostSearch& search = found->second;
    search.SearchLastUse = ++m_searchClock;
    if (search.SearchDirectory == nullptr && search.SearchPlace.PlaceContainer == nullptr) {
        HostAttempt reopened = ReopenSearch(search);
        if (Failed(reopened.AttemptError)) {
            if (!IsDiskFault(search.SearchDirectoryPath.PathDrive, reopened.AttemptHostError)) m_searches.erase(found);
            return reopened;
        }
        LimitSearchesHoldingDirectories(searchId);
    }
    HostAttempt step = DeliverSearchStep(searchId, search, index, record);
    if (step.AttemptError == DosError::NoMoreFiles) m_searches.erase(searchId);
    return step;
}

// A search that gave up its directory to newer ones lists it again and goes
// on at the same index: an unchanged directory lists in the same order.
HostAttempt HostDos::ReopenSearch(HostSearch& search) {
    // A directory gone meanwhile ends the search; one that cannot be opened
    // for lack of descriptors ends it too, and is said.
    HostAttempt opened = OpenDirectory(search.SearchDirectoryPath, search.SearchDirectory);
    if (Failed(opened.AttemptError)) {
        NoteIfUnopened(opened.AttemptHostError, search.SearchDirectoryPath);
        return IsDiskFault(search.SearchDirectoryPath.PathDrive, opened.AttemptHostError)
                   ? opened
                   : AttemptFailed(DosError::NoMoreFiles);
    }
    if (int error = m_directories.ListingOf(search.SearchDirectory->Get(), search.SearchListing); error != 0) {
        search.SearchDirectory.reset();
        return AttemptFailedWithHostError(error, DosError::NoMoreFiles);
    }
    return AttemptSucceeded();
}

uint32_t HostDos::StartSearch(HostSearch search) {
    if (m_searches.size() >= kSearchesKept) {
        auto oldest = std::min_element(m_searches.begin(), m_searches.end(), [](const auto& left, const auto& right) {
            return left.second.SearchLastUse < right.second.SearchLastUse;
        });
        m_searches.erase(oldest);
    }
    do ++m_lastSearchId;
    while (m_lastSearchId == 0 || m_searches.count(m_lastSearchId) != 0);
    search.SearchLastUse = ++m_searchClock;
    m_searches.emplace(m_lastSearchId, std::move(search));
    LimitSearchesHoldingDirectories(m_lastSearchId);
    return m_lastSearchId;
}

// Searches are never closed on DOS: a program simply stops calling
// FindNext.  So only the searches used last keep their directory open.
void HostDos::LimitSearchesHoldingDirectories(uint32_t keptSearchId) {
    size_t holding = 0;
    for (const auto& [id, search] : m_searches) holding += search.SearchDirectory != nullptr ? 1 : 0;
    while (holding > kSearchesHoldingDirectories) {
        HostSearch* oldest = nullptr;
        for (auto& [id, search] : m_searches)
            if (id != keptSearchId && search.SearchDirectory != nullptr &&
                (oldest == nullptr || search.SearchLastUse < oldest->SearchLastUse))
                oldest = &search;
        if (oldest == nullptr) return;
        oldest->SearchDirectory.reset();
        oldest->SearchListing.reset();
        --holding;
    }
}

// Looks at entries from `index` on, "." and ".." first below the root, and
// fills the record with the first that the pattern and mask take.
HostAttempt HostDos::DeliverSearchStep(uint32_t searchId, HostSearch& search, uint32_t index, SearchRecord& record) {
    uint32_t dotEntries = DotEntriesOf(search);
    bool inContainer = search.SearchPlace.PlaceContainer != nullptr;
    uint64_t total = dotEntries + (inContainer ? search.SearchPlace.PlaceContainer->Tree()
                                                     .Node(search.SearchPlace.PlaceNode)
                                                     .NodeChildren.size()
                                               : search.SearchListing->Entries().size());
    // A search for subdirectories passes the files by unlooked at, unless
    // an archive may show as a directory.
    bool passFilesBy = !inContainer && search.SearchUseOfEntries == SearchUse::Subdirectories &&
                       m_archiveOpening != ArchiveOpening::AsDirectories;
    for (uint64_t position = index; position < total; ++position) {
        if (passFilesBy && position >= dotEntries &&
            search.SearchListing->Entries()[position - dotEntries].EntryKind == HostEntryKind::File)
            continue;
        FoundEntry found;
        HostAttempt looked = inContainer ? LookAtContainerEntry(search, static_cast<uint32_t>(position), found)
                             : position < dotEntries
                                 ? LookAtDotEntry(search, static_cast<uint32_t>(position), found)
                                 : LookAtEntry(search, static_cast<size_t>(position - dotEntries), found);
        if (Failed(looked.AttemptError)) return looked;
        if (!found.FoundPresent || !MaskAdmits(search.SearchMask, found.FoundAttributes)) continue;

        if (position >= dotEntries && !inContainer)
            NoteLastFound(searchId, search, static_cast<size_t>(position - dotEntries));
        std::memset(record.SearchRecordReserved, 0, sizeof record.SearchRecordReserved);
        StoreLittleEndian(record.SearchRecordReserved + kRecordSearchIdAt, searchId);
        StoreLittleEndian(record.SearchRecordReserved + kRecordIndexAt, static_cast<uint32_t>(position + 1));
        record.SearchRecordAttribute = found.FoundAttributes;
        record.SearchRecordTime = static_cast<uint16_t>(found.FoundStamp & 0xFFFF);
        record.SearchRecordDate = static_cast<uint16_t>(found.FoundStamp >> 16);
        record.SearchRecordSize = found.FoundSize;
        std::memset(record.SearchRecordName, 0, sizeof record.SearchRecordName);
        std::memcpy(record.SearchRecordName, found.FoundName.data(),
                    std::min(found.FoundName.size(), sizeof record.SearchRecordName - 1));
        return AttemptSucceeded();
    }
    return AttemptFailed(DosError::NoMoreFiles);
}

bool HostDos::NameDotEntry(const HostSearch& search, uint32_t dot, FoundEntry& found) {
    static const FcbName kDotFcbNames[kDotEntries] = {FcbNameOf("."), FcbNameOf("..")};
    found.FoundName = dot == 0 ? "." : "..";
    return FcbMatches(search.SearchPattern, kDotFcbNames[dot]);
}

HostAttempt HostDos::LookAtDotEntry(const HostSearch& search, uint32_t index, FoundEntry& found) {
    if (!NameDotEntry(search, index, found)) return AttemptSucceeded();
    if (search.SearchUseOfEntries != SearchUse::EveryField) {
        found.FoundPresent = true;
        found.FoundAttributes = FileAttribute::Directory;
        return AttemptSucceeded();
    }
    struct stat status {};
    // Not the root, so ".." is a directory of the same drive.
    int result = index == 0 ? fstat(search.SearchDirectory->Get(), &status)
                            : fstatat(search.SearchDirectory->Get(), "..", &status, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return AttemptFailedWithHostError(errno, DosError::NoMoreFiles);
    found.FoundPresent = true;
    found.FoundAttributes = FileAttribute::Directory;
    found.FoundStamp = DosStampOf(status.st_mtim);
    return AttemptSucceeded();
}

// An entry's name and kind come with the listing; its attributes, time
// stamp and size cost host calls, which are made only for what the mask
// and the search's use need.  A directory is left out by a mask without
// the directory bit whatever else it carries.
HostAttempt HostDos::LookAtEntry(const HostSearch& search, size_t entryIndex, FoundEntry& found) {
    const HostDirectoryEntry& entry = search.SearchListing->Entries()[entryIndex];
    if (!search.SearchTakesEveryName && !FcbMatches(search.SearchPattern, entry.EntryFcbName))
        return AttemptSucceeded();
    bool isDirectory = entry.EntryKind == HostEntryKind::Directory;
    bool archiveAsDirectory = !isDirectory && IsHostFileShownAsDirectory(search, entryIndex);
    if ((isDirectory || archiveAsDirectory) && (search.SearchMask & FileAttribute::Directory) == 0)
        return AttemptSucceeded();
    if (archiveAsDirectory) {
        // An archive shown as a directory: the attribute of a plain one,
        // and the file's own time stamp.
        if (search.SearchUseOfEntries == SearchUse::EveryField) {
            HostAttempt looked = LookAtEveryField(search, entryIndex, found);
            if (Failed(looked.AttemptError) || !found.FoundPresent) return looked;
        }
        found.FoundPresent = true;
        found.FoundName = entry.EntryDosName;
        found.FoundAttributes = FileAttribute::Directory;
        found.FoundSize = 0;
        return AttemptSucceeded();
    }
    switch (search.SearchUseOfEntries) {
    case SearchUse::EveryField: return LookAtEveryField(search, entryIndex, found);
    case SearchUse::Subdirectories:
        if (!isDirectory) return AttemptSucceeded();
        LookAtAttributesOnly(search, entry, found);
        break;
    case SearchUse::NamesOnly:
        // Only hidden and system can keep an entry out of a search.
        if ((search.SearchMask & kHiddenSystem) != kHiddenSystem) LookAtAttributesOnly(search, entry, found);
        else found.FoundAttributes = isDirectory ? FileAttribute::Directory : 0;
        break;
    }
    found.FoundPresent = true;
    found.FoundName = entry.EntryDosName;
    return AttemptSucceeded();
}

// The attribute bits that a name's status has no part in: all of a
// directory's, a file's but read-only.  The stored bits are read without a
// stat, and a file system without extended attributes answers at once.
void HostDos::LookAtAttributesOnly(const HostSearch& search, const HostDirectoryEntry& entry, FoundEntry& found) {
    std::optional<uint8_t> stored = ReadStoredDosAttributeBits(search.SearchDirectory->Get(), entry.EntryHostName);
    found.FoundAttributes = entry.EntryKind == HostEntryKind::Directory
                                ? DosAttributesOfDirectory(stored, entry.EntryHostName)
                                : DosAttributesOfFileButReadOnly(stored, entry.EntryHostName);
}

// The facts come from the listing's table when a helper (or an earlier
// search of the same listing) has them; otherwise this search looks, as it
// always did, and leaves the facts for the next one.
HostAttempt HostDos::LookAtEveryField(const HostSearch& search, size_t entryIndex, FoundEntry& found) {
    const HostDirectoryEntry& entry = search.SearchListing->Entries()[entryIndex];
    HostEntryFactsTable& table = search.SearchListing->Facts();
    uint64_t generation = m_lookAhead.Generation();
    HostEntryFacts facts;
    if (table.KeptOrClaimed(entryIndex, generation, FactsClock(), facts) == FactsClaim::ClaimedForLooking) {
        EntryLook look =
            LookAtHostEntry(search.SearchDirectory->Get(), entry.EntryHostName, AttributeReading::ThroughRememberedBits);
        table.EndClaim(entryIndex, generation, look);
        if (look.LookHostError != 0) {
            // Gone since the listing was read: the search passes it by.
            if (IsDiskFault(search.SearchDirectoryPath.PathDrive, look.LookHostError))
                return AttemptFailedWithHostError(look.LookHostError, DosError::NoMoreFiles);
            return AttemptSucceeded();
        }
        if (!look.LookShown) return AttemptSucceeded();
        facts = look.LookFacts;
    }
    found.FoundPresent = true;
    found.FoundName = entry.EntryDosName;
    found.FoundAttributes = facts.FactsAttributes;
    found.FoundStamp = facts.FactsStamp;
    found.FoundSize = facts.FactsSize;
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- descriptors

// What the process holds only to save work later goes, so that an open
// that met the limit on descriptors can be made: the closes put off, the
// look-ahead's helpers with the directories of their work, the
// directories of the drives' opened paths, of the searches (which open
// theirs again when they go on) and of the entry found last, and the
// containers nothing but the kept list holds.  What the call under way
// uses stays: the search taking a step, and the entry found last while it
// is being opened.
void HostDos::GiveBackDescriptors() {
    m_lookAhead.StopForGood();
    m_closesPutOff.CloseAll();
    ForgetOpenedPaths();
    for (auto& [id, search] : m_searches) {
        if (&search == m_searchInStep) continue;
        search.SearchDirectory.reset();
        search.SearchListing.reset();
    }
    if (!m_lastFoundInUse) m_lastFound = LastFoundEntry{};
    m_lastLocated = LocatedPlace{};
    DropContainersKeptOnlyHere();
}

void HostDos::NoteUnopened(TextView dosName) { NoteUnopened(StringOfText(dosName)); }

void HostDos::NoteUnopened(const DosPath& directory, std::string_view entryName) {
    std::string dosName = std::string(1, static_cast<char>('A' + directory.PathDrive)) + ":\\" +
                          JoinedDirectory(directory.PathComponents);
    if (!entryName.empty() && !directory.PathComponents.empty()) dosName += '\\';
    NoteUnopened(dosName.append(entryName));
}

void HostDos::NoteUnopened(std::string dosName) {
    if (m_unopenedTold.insert(dosName).second) m_unopenedToTell.push_back(std::move(dosName));
}

void HostDos::TellUnopened() {
    std::vector<std::string> names = std::move(m_unopenedToTell);
    m_unopenedToTell.clear();
    if (!m_unopenedListener) return;
    for (const std::string& name : names)
        m_unopenedListener(TextView{reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint16_t>(name.size())});
}

// ---------------------------------------------------------------- handles

HostDos::OpenHostFile* HostDos::FileOf(FileHandle handle) {
    if (handle < kFirstFileHandle || handle >= kHandleCount || !m_files[handle].IsInUse()) return nullptr;
    return &m_files[handle];
}

bool HostDos::FindFreeHandle(FileHandle& handle) const {
    for (FileHandle candidate = kFirstFileHandle; candidate < kHandleCount; ++candidate)
        if (!m_files[candidate].IsInUse()) {
            handle = candidate;
            return true;
        }
    return false;
}

// Puts an opened regular file into a free handle; anything else that a
// race might have put under the name is closed again.
// `status` is the opened file's own, taken after the opening.
HostAttempt HostDos::TakeOpenedFile(UniqueFd fd, const struct stat& status, FileAccess access, uint8_t driveIndex,
                                    FileHandle& handle) {
    if (!S_ISREG(status.st_mode)) return AttemptFailed(DosError::AccessDenied);
    OpenHostFile* file = nullptr;
    HostAttempt placed = PlaceInFreeHandle(std::move(fd), access, driveIndex, handle, file);
    if (Failed(placed.AttemptError)) return placed;
    file->FileIdentityKnown = true;
    file->FileDevice = status.st_dev;
    file->FileInode = status.st_ino;
    if (access == FileAccess::ReadOnly) file->FileKnownLength = static_cast<uint64_t>(status.st_size);
    return AttemptSucceeded();
}

// A file opened to read, whose length its descriptor just gave.
HostAttempt HostDos::TakeFileOpenedForReading(UniqueFd fd, uint64_t length, uint8_t driveIndex, FileHandle& handle) {
    OpenHostFile* file = nullptr;
    HostAttempt placed = PlaceInFreeHandle(std::move(fd), FileAccess::ReadOnly, driveIndex, handle, file);
    if (!Failed(placed.AttemptError)) file->FileKnownLength = length;
    return placed;
}

HostAttempt HostDos::PlaceInFreeHandle(UniqueFd fd, FileAccess access, uint8_t driveIndex, FileHandle& handle,
                                       OpenHostFile*& file) {
    HostAttempt taken = TakeFreeHandle(access, driveIndex, handle, file);
    if (Failed(taken.AttemptError)) return taken;
    file->FileFd = std::move(fd);
    file->FileBuffer.resize(kReadBufferSize);
    return AttemptSucceeded();
}

HostAttempt HostDos::TakeFreeHandle(FileAccess access, uint8_t driveIndex, FileHandle& handle, OpenHostFile*& file) {
    FileHandle free = 0;
    if (!FindFreeHandle(free)) return AttemptFailed(DosError::TooManyOpenFiles);
    file = &m_files[free];
    ClearHandle(*file);
    file->FileAccessMode = access;
    file->FileDrive = driveIndex;
    handle = free;
    return AttemptSucceeded();
}

bool HostDos::KnowIdentity(OpenHostFile& file) {
    if (file.FileIdentityKnown) return true;
    struct stat status {};
    if (fstat(file.FileFd.Get(), &status) != 0) return false;
    file.FileIdentityKnown = true;
    file.FileDevice = status.st_dev;
    file.FileInode = status.st_ino;
    return true;
}

// Closes the handle's file and forgets all about it but the room of its
// read buffer, which the next file opened under the handle uses again.
// Made again in place rather than assigned a cleared record: every file
// opened and closed comes here twice, and the assignment would build and
// tear down a whole record each time.
void HostDos::ClearHandle(OpenHostFile& file) {
    std::vector<uint8_t> buffer = std::move(file.FileBuffer);
    std::destroy_at(&file);
    std::construct_at(&file)->FileBuffer = std::move(buffer);
}

DosError HostDos::OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) {
    DosError error = Guarded(DriveNamedBy(name), [&] {
        HostAttempt opened = OpenFileAttempt(name, access, handle);
        if (Failed(opened.AttemptError) || sharing == FileSharing::Compatibility) return opened;
        return DenyWritesToOtherRuns(handle);
    });
    TellUnopenedOnce();
    return error;
}

HostAttempt HostDos::OpenFileAttempt(TextView name, FileAccess access, FileHandle& handle) {
    if (access != FileAccess::ReadOnly && access != FileAccess::WriteOnly && access != FileAccess::ReadWrite)
        return AttemptFailed(DosError::InvalidAccessCode);
    FileHandle free = 0;
    if (!FindFreeHandle(free)) return AttemptFailed(DosError::TooManyOpenFiles);
    ContainerPlace place;
    std::string finalName;
    if (HostAttempt located{}; InContainer(name, place, finalName, located))
        return Failed(located.AttemptError) ? located
                                            : OpenContainerFile(place, finalName, access, DriveNamedBy(name), handle);
    if (access == FileAccess::ReadOnly)
        if (const HostDirectoryEntry* entry = LastFoundEntryByPath(name)) {
            // The entry and its directory stay while it is opened, whatever
            // a giving back of descriptors lets go.
            m_lastFoundInUse = true;
            HostAttempt opened = OpenLastFoundEntry(*entry, handle);
            m_lastFoundInUse = false;
            if (Failed(opened.AttemptError)) NoteIfUnopened(opened.AttemptHostError, name);
            return opened;
        }
    ResolvedName resolved;
    PathUse pathUse = access == FileAccess::ReadOnly ? PathUse::Reading : PathUse::Changing;
    HostAttempt found = ResolveName(name, NameUse::ExistingName, pathUse, resolved);
    if (Failed(found.AttemptError)) {
        NoteIfUnopened(found.AttemptHostError, name);
        return found;
    }
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory) return AttemptFailed(DosError::AccessDenied);
    HostAttempt opened = OpenEntry(resolved.NameDirectory->Get(), resolved.NameEntry.EntryHostName, access,
                                   resolved.NameDirectoryPath.PathDrive, handle);
    if (Failed(opened.AttemptError)) NoteIfUnopened(opened.AttemptHostError, name);
    return opened;
}

HostAttempt HostDos::OpenLastFoundEntry(const HostDirectoryEntry& entry, FileHandle& handle) {
    int directoryFd = m_lastFound.LastFoundDirectory->Get();
    // An archive shown as a directory is one to every call that names it.
    if (entry.EntryKind == HostEntryKind::Directory || IsHostFileShownAsDirectory(directoryFd, entry))
        return AttemptFailed(DosError::AccessDenied);
    return OpenEntry(directoryFd, entry.EntryHostName, FileAccess::ReadOnly, m_lastFound.LastFoundDrive, handle);
}

// Opens a regular file's entry of the directory open as `directoryFd`.
HostAttempt HostDos::OpenEntry(int directoryFd, const std::string& hostName, FileAccess access, uint8_t driveIndex,
                               FileHandle& handle) {
    int flags = access == FileAccess::ReadOnly ? O_RDONLY : access == FileAccess::WriteOnly ? O_WRONLY : O_RDWR;
    auto open = [&] {
        return access == FileAccess::ReadOnly ? OpenHostEntryToRead(directoryFd, hostName.c_str())
                                              : OpenRegularFile(directoryFd, hostName, flags);
    };
    UniqueFd fd = OpenGivingBackDescriptors(open);
    if (!fd.IsOpen()) return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    // A file opened to read needs only its length at first, which a seek
    // to its end gives for less than a look at its status costs (a walk
    // opens every program file so).  A pipe that a race put under the name
    // cannot seek and is refused by its status; a device or directory put
    // there reads as what it is, and nothing is ever written through such a
    // handle: opening to write looks at the status first.
    if (access == FileAccess::ReadOnly)
        if (off_t end = lseek(fd.Get(), 0, SEEK_END); end >= 0)
            return TakeFileOpenedForReading(std::move(fd), static_cast<uint64_t>(end), driveIndex, handle);
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    // Read-only is the owner's write permission, whoever runs the program.
    if (access != FileAccess::ReadOnly && IsReadOnlyByPermission(status)) return AttemptFailed(DosError::AccessDenied);
    return TakeOpenedFile(std::move(fd), status, access, driveIndex, handle);
}

DosError HostDos::CreateFile(TextView name, uint8_t attributes, FileHandle& handle) {
    return Guarded(DriveNamedBy(name), [&] { return CreateFileAttempt(name, attributes, handle); });
}

HostAttempt HostDos::CreateFileAttempt(TextView name, uint8_t attributes, FileHandle& handle) {
    if ((attributes & (FileAttribute::VolumeLabel | FileAttribute::Directory)) != 0)
        return AttemptFailed(DosError::AccessDenied);
    if (HostAttempt refused = RefusedInContainer(name); Failed(refused.AttemptError)) return refused;
    FileHandle free = 0;
    if (!FindFreeHandle(free)) return AttemptFailed(DosError::TooManyOpenFiles);
    ResolvedName resolved;
    HostAttempt found = ResolveName(name, NameUse::NewName, PathUse::Changing, resolved);
    if (Failed(found.AttemptError)) return found;
    ForgetEntryFacts();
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
    // Other handles of a truncated file must not read what it held.
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    CutReadBuffers(status.st_dev, status.st_ino, 0);
    return TakeOpenedFile(std::move(fd), status, FileAccess::ReadWrite, resolved.NameDirectoryPath.PathDrive, handle);
}

// O_EXCL: whatever else bears the name (a link the drive does not show) is
// left alone and the creation is refused.
HostAttempt HostDos::CreateNewFile(int directoryFd, const std::string& hostName, UniqueFd& fd) {
    fd = OpenGivingBackDescriptors([&] { return OpenRegularFile(directoryFd, hostName, O_RDWR | O_CREAT | O_EXCL); });
    m_directories.Forget(directoryFd);
    if (!fd.IsOpen()) return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    return AttemptSucceeded();
}

// A name that exists is emptied, as DOS empties it, when it is its file's
// only name.  A file with other links is left as it is and the name goes to
// a new file instead: a hard link planted under the name may have its other
// name outside every drive.  The file is judged by its opened descriptor
// (opened without truncating), so no other file can take the name between
// the look and the emptying.
HostAttempt HostDos::EmptyExistingFile(const ResolvedName& resolved, UniqueFd& fd) {
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory) return AttemptFailed(DosError::AccessDenied);
    int directoryFd = resolved.NameDirectory->Get();
    const std::string& hostName = resolved.NameEntry.EntryHostName;
    // A device is never opened at all, not even to be refused.
    struct stat status {};
    if (fstatat(directoryFd, hostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return AttemptFailedWithHostError(errno, DosError::PathNotFound);
    if (!S_ISREG(status.st_mode)) return AttemptFailed(DosError::AccessDenied);
    fd = OpenGivingBackDescriptors([&] { return OpenRegularFile(directoryFd, hostName, O_RDWR); });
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

DosError HostDos::CloseFile(FileHandle handle) {
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    DosError error = Guarded(file->FileDrive, [&] { return ApplyPendingStamp(*file); });
    if (file->FileAccessMode == FileAccess::ReadOnly) m_closesPutOff.PutOff(std::move(file->FileFd));
    ClearHandle(*file);
    return error;
}

// A time set through the handle is the file's time once it is closed, even
// when the handle wrote after setting it, as DOS writes the directory entry
// at the close.
HostAttempt HostDos::ApplyPendingStamp(OpenHostFile& file) {
    if (!file.FileHasPendingStamp) return AttemptSucceeded();
    ForgetEntryFacts();
    timespec times[2] = {{0, UTIME_OMIT}, file.FilePendingStamp};
    if (futimens(file.FileFd.Get(), times) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    return AttemptSucceeded();
}

void HostDos::CloseAllFiles() {
    for (FileHandle handle = kFirstFileHandle; handle < kHandleCount; ++handle)
        if (FileOf(handle) != nullptr) IgnoreResult(CloseFile(handle));
}

DosError HostDos::ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) {
    read = 0;
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->FileAccessMode == FileAccess::WriteOnly) return DosError::AccessDenied;
    if (file->FileContainer != nullptr)
        return Guarded(file->FileDrive, [&] { return ReadContainerFile(*file, static_cast<uint8_t*>(buffer), count, read); });
    return Guarded(file->FileDrive, [&] { return ReadAttempt(*file, static_cast<uint8_t*>(buffer), count, read); });
}

namespace {

constexpr uint64_t kHostPageSize = 4096;
constexpr uint64_t kCacheLineSize = 64;

}  // namespace

// A fill reads on to the end of the page where the bytes asked for end, and
// no further: a program that seeks and reads a little, as an examination
// of a file does, touches no page it does not read from.  Only reading on
// from the end of the buffer fills it whole; a fill elsewhere (the first
// one, or one after a seek) takes what was asked, to whole cache lines, as
// such a reader most often wants a header or the bytes at an entry point,
// and copying a file's bytes from memory they were never read into before
// costs by the cache line.
size_t HostDos::FillLengthFor(const OpenHostFile& file, uint64_t position, uint64_t wanted) {
    uint64_t pageEnd = (position + wanted + kHostPageSize - 1) / kHostPageSize * kHostPageSize;
    uint64_t length = std::min<uint64_t>(kReadBufferSize, pageEnd - position);
    bool readingOn = file.FileBufferLength > 0 && position == uint64_t{file.FileBufferStart} + file.FileBufferLength;
    if (!readingOn) length = std::min(length, (wanted + kCacheLineSize - 1) / kCacheLineSize * kCacheLineSize);
    return static_cast<size_t>(length);
}

// Reads through the handle's buffer, so that a program reading a byte at a
// time makes a host call per buffer, not per byte.  A read at or past the
// end succeeds with no bytes, as on DOS.
HostAttempt HostDos::ReadAttempt(OpenHostFile& file, uint8_t* buffer, uint16_t count, uint16_t& read) {
    uint64_t position = file.FilePosition;
    uint64_t wanted = std::min<uint64_t>(count, uint64_t{kLargestDosPosition} - position);
    uint64_t done = 0;
    // A fill that came back short met the end of the file: the read ends
    // there instead of asking the host once more for nothing.
    bool metTheEnd = false;
    while (done < wanted) {
        uint64_t bufferEnd = uint64_t{file.FileBufferStart} + file.FileBufferLength;
        if (position >= file.FileBufferStart && position < bufferEnd) {
            size_t piece = static_cast<size_t>(std::min(wanted - done, bufferEnd - position));
            std::memcpy(buffer + done, file.FileBuffer.data() + (position - file.FileBufferStart), piece);
            done += piece;
            position += piece;
            continue;
        }
        if (metTheEnd) break;
        uint64_t remaining = wanted - done;
        if (remaining >= kReadBufferSize) {
            ssize_t direct = pread(file.FileFd.Get(), buffer + done, remaining, static_cast<off_t>(position));
            if (direct < 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
            if (direct == 0) break;
            done += static_cast<uint64_t>(direct);
            position += static_cast<uint64_t>(direct);
            continue;
        }
        size_t fillLength = FillLengthFor(file, position, remaining);
        ssize_t filled = pread(file.FileFd.Get(), file.FileBuffer.data(), fillLength, static_cast<off_t>(position));
        if (filled < 0) {
            file.FileBufferLength = 0;
            return AttemptFailedWithHostError(errno, DosError::AccessDenied);
        }
        metTheEnd = static_cast<size_t>(filled) < fillLength;
        file.FileBufferStart = static_cast<uint32_t>(position);
        file.FileBufferLength = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(filled), kLargestDosPosition - position));
        if (file.FileBufferLength == 0) break;
    }
    file.FilePosition = static_cast<uint32_t>(position);
    read = static_cast<uint16_t>(done);
    return AttemptSucceeded();
}

DosError HostDos::WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) {
    written = 0;
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->FileAccessMode == FileAccess::ReadOnly) return DosError::AccessDenied;
    return Guarded(file->FileDrive,
                   [&] { return WriteAttempt(*file, static_cast<const uint8_t*>(buffer), count, written); });
}

// Writes straight through, so that a full disk shows at the write that met
// it: fewer bytes written than asked, and no error, as DOS reports it.
HostAttempt HostDos::WriteAttempt(OpenHostFile& file, const uint8_t* buffer, uint16_t count, uint16_t& written) {
    ForgetEntryFacts();
    uint64_t position = file.FilePosition;
    if (count == 0) {
        if (ftruncate(file.FileFd.Get(), static_cast<off_t>(position)) != 0)
            return AttemptFailedWithHostError(errno, DosError::AccessDenied);
        CutReadBuffers(file.FileDevice, file.FileInode, position);
        return AttemptSucceeded();
    }
    uint64_t wanted = std::min<uint64_t>(count, uint64_t{kLargestDosPosition} - position);
    uint64_t done = 0;
    while (done < wanted) {
        ssize_t piece = pwrite(file.FileFd.Get(), buffer + done, wanted - done, static_cast<off_t>(position + done));
        if (piece < 0 && errno == EINTR) continue;
        if (piece < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;
        if (piece < 0) {
            int error = errno;
            PatchReadBuffers(file.FileDevice, file.FileInode, position, buffer, done);
            return AttemptFailedWithHostError(error, DosError::AccessDenied);
        }
        if (piece == 0) break;
        done += static_cast<uint64_t>(piece);
    }
    PatchReadBuffers(file.FileDevice, file.FileInode, position, buffer, done);
    file.FilePosition = static_cast<uint32_t>(position + done);
    written = static_cast<uint16_t>(done);
    return AttemptSucceeded();
}

// Every handle of the written file keeps seeing the file as it now is.
void HostDos::PatchReadBuffers(dev_t device, ino_t inode, uint64_t start, const uint8_t* bytes, size_t count) {
    uint64_t end = start + count;
    for (OpenHostFile& file : m_files) {
        if (!file.FileFd.IsOpen() || !KnowIdentity(file) || file.FileDevice != device || file.FileInode != inode)
            continue;
        file.FileKnownLength.reset();
        uint64_t bufferStart = file.FileBufferStart;
        uint64_t bufferEnd = bufferStart + file.FileBufferLength;
        uint64_t from = std::max(start, bufferStart);
        uint64_t to = std::min(end, bufferEnd);
        if (from < to) std::memcpy(file.FileBuffer.data() + (from - bufferStart), bytes + (from - start), to - from);
    }
}

void HostDos::CutReadBuffers(dev_t device, ino_t inode, uint64_t length) {
    for (OpenHostFile& file : m_files) {
        if (!file.FileFd.IsOpen() || !KnowIdentity(file) || file.FileDevice != device || file.FileInode != inode)
            continue;
        file.FileKnownLength.reset();
        if (length <= file.FileBufferStart)
            file.FileBufferLength = 0;
        else
            file.FileBufferLength = static_cast<uint32_t>(std::min<uint64_t>(file.FileBufferLength, length - file.FileBufferStart));
    }
}

DosError HostDos::SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) {
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    return Guarded(file->FileDrive, [&] { return SeekAttempt(*file, origin, offset, position); });
}

HostAttempt HostDos::SeekAttempt(OpenHostFile& file, SeekOrigin origin, int32_t offset, uint32_t& position) {
    int64_t base = 0;
    switch (origin) {
    case SeekOrigin::Start: base = 0; break;
    case SeekOrigin::Current: base = file.FilePosition; break;
    case SeekOrigin::End: {
        if (file.FileKnownLength) {
            base = static_cast<int64_t>(*file.FileKnownLength);
            break;
        }
        struct stat status {};
        if (fstat(file.FileFd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
        base = status.st_size;
        break;
    }
    default:
        return AttemptFailed(DosError::InvalidFunction);
    }
    int64_t target = base + offset;
    // A position before the start of the file is refused; one past the end
    // is taken, and the file grows only when written there.
    if (target < 0) return AttemptFailed(DosError::InvalidFunction);
    file.FilePosition = static_cast<uint32_t>(std::min<int64_t>(target, kLargestDosPosition));
    position = file.FilePosition;
    return AttemptSucceeded();
}

// The device and inode of the opened file, taken from its descriptor: a
// name can be given to another file at any moment, the descriptor cannot.
// Zeros when the descriptor cannot say, as for a handle not open.
void HostDos::IdentifyFile(FileHandle handle, FileIdentity& identity) {
    identity = FileIdentity{};
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return;
    if (file->FileContainer != nullptr)
        identity = FileIdentity{ContainerKeyOf(file->FileContainer.get()), file->FileNode};
    else if (KnowIdentity(*file))
        identity = FileIdentity{static_cast<uint64_t>(file->FileDevice), static_cast<uint64_t>(file->FileInode)};
}

DosError HostDos::GetTimeStamp(FileHandle handle, uint32_t& stamp) {
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    return Guarded(file->FileDrive, [&] { return GetTimeStampAttempt(*file, stamp); });
}

// The exact time behind the stamp is remembered, so that a file given back
// its own stamp gets back its own time, to the nanosecond.
HostAttempt HostDos::GetTimeStampAttempt(OpenHostFile& file, uint32_t& stamp) {
    if (file.FileContainer != nullptr) {
        stamp = file.FileContainer->Tree().Node(file.FileNode).NodeStamp;
        return AttemptSucceeded();
    }
    struct stat status {};
    if (fstat(file.FileFd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    stamp = DosStampOf(status.st_mtim);
    constexpr size_t kRememberedStampLimit = 4096;
    if (m_rememberedStamps.size() >= kRememberedStampLimit) m_rememberedStamps.clear();
    m_rememberedStamps[{status.st_dev, status.st_ino}] = RememberedStamp{stamp, status.st_mtim};
    return AttemptSucceeded();
}

DosError HostDos::SetTimeStamp(FileHandle handle, uint32_t stamp) {
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    return Guarded(file->FileDrive, [&] { return SetTimeStampAttempt(*file, stamp); });
}

HostAttempt HostDos::SetTimeStampAttempt(OpenHostFile& file, uint32_t stamp) {
    if (file.FileContainer != nullptr) return AttemptFailed(DosError::AccessDenied);
    if (!KnowIdentity(file)) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    auto remembered = m_rememberedStamps.find({file.FileDevice, file.FileInode});
    bool ownStamp = remembered != m_rememberedStamps.end() && remembered->second.RememberedDosStamp == stamp;
    file.FilePendingStamp = ownStamp ? remembered->second.RememberedTime : TimeOfDosStamp(stamp);
    file.FileHasPendingStamp = true;
    return ApplyPendingStamp(file);
}

// ---------------------------------------------------------------- names

DosError HostDos::GetAttributes(TextView name, uint16_t& attributes) {
    return Guarded(DriveNamedBy(name), [&] { return GetAttributesAttempt(name, attributes); });
}

HostAttempt HostDos::GetAttributesAttempt(TextView name, uint16_t& attributes) {
    ContainerPlace place;
    std::string finalName;
    if (HostAttempt located{}; InContainer(name, place, finalName, located))
        return Failed(located.AttemptError) ? located : ContainerNameAttributes(place, finalName, attributes);
    ResolvedName resolved;
    HostAttempt found = ResolveName(name, NameUse::ExistingName, PathUse::Reading, resolved);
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

// A word no file may take (a volume label's, a directory's) is refused, and
// a name inside a container is answered by the container, before anything
// on the host is looked at.
bool HostDos::AnswersAttributesBeforeTheHost(TextView name, uint16_t attributes, HostAttempt& answer) {
    if ((attributes & (FileAttribute::VolumeLabel | FileAttribute::Directory)) != 0) {
        answer = AttemptFailed(DosError::AccessDenied);
        return true;
    }
    ContainerPlace place;
    std::string finalName;
    if (!InContainer(name, place, finalName, answer)) return false;
    if (!Failed(answer.AttemptError)) answer = SetContainerNameAttributes(place, finalName, attributes);
    return true;
}

DosError HostDos::SetAttributes(TextView name, uint16_t attributes) {
    return Guarded(DriveNamedBy(name), [&] { return SetAttributesAttempt(name, attributes); });
}

// Read-only becomes the write permission; hidden, system and archive go to
// the extended attribute, where the file system keeps one.
HostAttempt HostDos::SetAttributesAttempt(TextView name, uint16_t attributes) {
    if (HostAttempt answer{}; AnswersAttributesBeforeTheHost(name, attributes, answer)) return answer;
    ResolvedName resolved;
    HostAttempt found = ResolveName(name, NameUse::ExistingName, PathUse::Changing, resolved);
    if (Failed(found.AttemptError)) return found;
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    ForgetEntryFacts();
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
HostAttempt HostDos::SetFileAttributes(const HostAttributeTarget& target, const struct stat& status, uint8_t word) {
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
    m_lastAttributeChange = AttributeChange{true,        status.st_dev, status.st_ino, wordBefore, mode, wanted,
                                            storedBefore, ReadStoredDosAttributeBitsOf(target)};
    return AttemptSucceeded();
}

// The file must still stand as the last change left it: another change of
// its permissions or stored bits since then is not undone.
bool HostDos::UndoesLastAttributeChange(const struct stat& status, uint8_t word, std::optional<uint8_t> stored) const {
    const AttributeChange& change = m_lastAttributeChange;
    return change.ChangePresent && change.ChangeDevice == status.st_dev && change.ChangeInode == status.st_ino &&
           change.ChangeWordBefore == word && change.ChangeModeAfter == (status.st_mode & 07777) &&
           change.ChangeStoredAfter == stored;
}

HostAttempt HostDos::UndoLastAttributeChange(const HostAttributeTarget& target) {
    AttributeChange change = m_lastAttributeChange;
    m_lastAttributeChange = AttributeChange{};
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

DosError HostDos::GetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t& attributes) {
    return Guarded(DriveNamedBy(name), [&] { return GetAttributesOfFileAttempt(name, identity, attributes); });
}

DosError HostDos::SetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t attributes) {
    return Guarded(DriveNamedBy(name), [&] { return SetAttributesOfFileAttempt(name, identity, attributes); });
}

// The file is opened and its identity taken from the descriptor, through
// which alone it is then read or changed: a file renamed into the place
// between the look and the change cannot take the change.
HostAttempt HostDos::OpenIdentifiedFile(TextView name, const FileIdentity& identity, PathUse pathUse,
                                        IdentifiedFile& file) {
    ResolvedName resolved;
    HostAttempt found = ResolveName(name, NameUse::ExistingName, pathUse, resolved);
    if (Failed(found.AttemptError)) return found;
    if (!resolved.NameExists) return AttemptFailed(DosError::FileNotFound);
    if (resolved.NameEntry.EntryKind == HostEntryKind::Directory) return AttemptFailed(DosError::AccessDenied);
    int directoryFd = resolved.NameDirectory->Get();
    file.IdentifiedHostName = resolved.NameEntry.EntryHostName;
    auto open = [&] { return OpenHostEntryToRead(directoryFd, file.IdentifiedHostName.c_str()); };
    file.IdentifiedFd = OpenGivingBackDescriptors(open);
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

// Nothing in a container changes, nor can another file take a member's
// place: the plain calls answer there.
HostAttempt HostDos::GetAttributesOfFileAttempt(TextView name, const FileIdentity& identity, uint16_t& attributes) {
    ContainerPlace place;
    std::string finalName;
    if (HostAttempt located{}; InContainer(name, place, finalName, located))
        return Failed(located.AttemptError) ? located : ContainerNameAttributes(place, finalName, attributes);
    IdentifiedFile file;
    HostAttempt opened = OpenIdentifiedFile(name, identity, PathUse::Reading, file);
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
HostAttempt HostDos::SetAttributesOfFileAttempt(TextView name, const FileIdentity& identity, uint16_t attributes) {
    if (HostAttempt answer{}; AnswersAttributesBeforeTheHost(name, attributes, answer)) return answer;
    ForgetEntryFacts();
    IdentifiedFile file;
    HostAttempt opened = OpenIdentifiedFile(name, identity, PathUse::Changing, file);
    uint8_t word = static_cast<uint8_t>(attributes);
    if (!Failed(opened.AttemptError))
        return SetFileAttributes(HostAttributeTarget{file.IdentifiedFd.Get(), -1, file.IdentifiedHostName},
                                 file.IdentifiedStatus, word);
    bool held = m_heldFile.Holds(static_cast<dev_t>(identity.FileIdentityDevice),
                                 static_cast<ino_t>(identity.FileIdentityNumber));
    if (opened.AttemptHostError != 0 || !held) return opened;
    struct stat status {};
    if (fstat(m_heldFile.HeldFd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    HostAttributeTarget heldFile{m_heldFile.HeldFd.Get(), -1, kNoHostName};
    std::optional<uint8_t> stored = ReadStoredDosAttributeBitsOf(heldFile);
    if (UndoesLastAttributeChange(status, word, stored)) return UndoLastAttributeChange(heldFile);
    // The word the file shows already asks for no change.
    if (DosAttributesFromStoredBits(stored, kNoHostName, status) == word) return AttemptSucceeded();
    return opened;
}

// ---------------------------------------------------------------- holding a file

// The examination's own open file is held, through a descriptor of its
// own, so that the hold is on the examined file whatever becomes of its
// name, and stays while the handle is closed and the file opened again.
// An exclusive flock: it is taken on a descriptor opened only to read (a
// read-only file is held before it is made writable), it keeps apart the
// openings of one file even within one process, and the kernel gives it up
// when the program ends, however it ends.  (An open file description lock
// would need a descriptor open for writing.)  A file system that keeps no
// locks holds nothing, as DOS without file sharing.
DosError HostDos::HoldFile(FileHandle handle) {
    ReleaseHeldFile();
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->FileContainer != nullptr) return DosError::None;
    return Guarded(file->FileDrive, [&] { return HoldFileAttempt(*file); });
}

HostAttempt HostDos::HoldFileAttempt(OpenHostFile& file) {
    if (!KnowIdentity(file)) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    auto duplicate = [&] { return UniqueFd(fcntl(file.FileFd.Get(), F_DUPFD_CLOEXEC, 0)); };
    UniqueFd held = OpenGivingBackDescriptors(duplicate);
    if (!held.IsOpen()) return AttemptFailed(DosError::TooManyOpenFiles);
    bool locked = flock(held.Get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK) return AttemptFailed(DosError::SharingViolation);
    m_heldFile.HeldFd = std::move(held);
    m_heldFile.HeldDevice = file.FileDevice;
    m_heldFile.HeldInode = file.FileInode;
    m_heldFile.HeldLocked = locked;
    return AttemptSucceeded();
}

// The lock belongs to the examination's open file, whose descriptor a
// close put off may still keep: it is given up outright.
void HostDos::ReleaseHeldFile() {
    if (!m_heldFile.HeldFd.IsOpen()) return;
    if (m_heldFile.HeldLocked) (void)flock(m_heldFile.HeldFd.Get(), LOCK_UN);
    m_heldFile.HeldFd.Reset();
    m_heldFile.HeldLocked = false;
}

// An opening that denies writes takes the file's lock as a hold does, for
// as long as the handle is open.  The file this program holds needs no
// other lock (nor could take one: the hold's would keep it out).
HostAttempt HostDos::DenyWritesToOtherRuns(FileHandle handle) {
    OpenHostFile* file = FileOf(handle);
    if (file == nullptr || file->FileContainer != nullptr) return AttemptSucceeded();
    if (!KnowIdentity(*file)) return AttemptSucceeded();
    bool held = m_heldFile.Holds(file->FileDevice, file->FileInode);
    if (held || flock(file->FileFd.Get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return AttemptSucceeded();
    ClearHandle(*file);
    return AttemptFailed(DosError::SharingViolation);
}

DosError HostDos::DeleteFile(TextView name) {
    return Guarded(DriveNamedBy(name), [&] { return DeleteFileAttempt(name); });
}

HostAttempt HostDos::DeleteFileAttempt(TextView name) {
    if (HostAttempt refused = RefusedInContainer(name); Failed(refused.AttemptError)) return refused;
    ResolvedName resolved;
    HostAttempt found = ResolveName(name, NameUse::ExistingName, PathUse::Changing, resolved);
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
    ForgetEntryFacts();
    if (unlinkat(directoryFd, hostName.c_str(), 0) != 0) return AttemptFailedWithHostError(errno, DosError::FileNotFound);
    m_directories.Forget(directoryFd);
    return AttemptSucceeded();
}

DosError HostDos::RenameFile(TextView oldName, TextView newName) {
    return Guarded(DriveNamedBy(oldName), [&] { return RenameFileAttempt(oldName, newName); });
}

HostAttempt HostDos::RenameFileAttempt(TextView oldName, TextView newName) {
    if (HostAttempt refused = RefusedInContainer(oldName); Failed(refused.AttemptError)) return refused;
    if (HostAttempt refused = RefusedInContainer(newName); Failed(refused.AttemptError)) return refused;
    ResolvedName from;
    HostAttempt foundFrom = ResolveName(oldName, NameUse::ExistingName, PathUse::Changing, from);
    if (Failed(foundFrom.AttemptError)) return foundFrom;
    if (!from.NameExists) return AttemptFailed(DosError::FileNotFound);
    ResolvedName to;
    HostAttempt foundTo = ResolveName(newName, NameUse::NewName, PathUse::Changing, to);
    if (Failed(foundTo.AttemptError)) return foundTo;
    if (to.NameDirectoryPath.PathDrive != from.NameDirectoryPath.PathDrive) return AttemptFailed(kNotSameDevice);
    // The new name must be free, by its DOS name and by its host name alike.
    if (to.NameExists) return AttemptFailed(DosError::AccessDenied);
    std::string newHostName = Cp437ToUtf8(to.NameDosName);
    ForgetEntryFacts();
    if (from.NameEntry.EntryKind == HostEntryKind::Directory) ForgetOpenedPaths();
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
    m_directories.Forget(from.NameDirectory->Get());
    m_directories.Forget(to.NameDirectory->Get());
    return AttemptSucceeded();
}

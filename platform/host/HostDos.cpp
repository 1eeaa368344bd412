#include "platform/host/HostDos.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/HeldEnds.h"
#include "platform/host/HostNames.h"
#include "platform/host/HostPathPieces.h"
#include "platform/host/HostSignals.h"
#include "platform/host/drives/ContainerDrive.h"
#include "platform/host/drives/HostDirectoryDrive.h"

namespace {

// What we tell the program we are.
constexpr uint8_t kPretendedDosVersion = 5;
constexpr uint8_t kTerminatedExitCode = 255;
constexpr size_t kCommandTailLimit = 126;
// The longest current directory DOS keeps, without drive and backslash.
constexpr size_t kCurrentDirectoryLimit = 63;

constexpr size_t kSearchesHoldingDirectories = 64;
constexpr size_t kSearchesKept = 1024;

// Device control answers.
constexpr uint16_t kRemovableMedium = 0;
constexpr uint16_t kFixedMedium = 1;
constexpr uint16_t kInvalidFunctionCode = 0x01;
constexpr uint16_t kInvalidDriveCode = 0x0F;
constexpr uint16_t kRemoteDriveBit = 0x1000;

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

HostMedium MediumOfKind(HostDriveKind kind) {
    // Only a floppy drive has a write-protect tab.
    return kind == HostDriveKind::Floppy ? HostMedium::Removable : HostMedium::Fixed;
}

}  // namespace

// ---------------------------------------------------------------- set-up

HostDos::HostDos(std::vector<HostDriveMapping> drives, std::string programPath, std::string commandTail,
                 std::function<void(uint8_t)> finish)
    : m_finish(std::move(finish)) {
    // The order in which descriptors are given back: what holds a container
    // (the drives' paths, the searches) before the kept containers.
    m_room.AddHolder(m_hostState);
    for (const HostDriveMapping& mapping : drives) MapDrive(mapping);
    m_room.AddHolder(*this);
    m_room.AddHolder(m_containers);
    constexpr uint8_t kDriveC = 2;
    if (!IsMapped(kDriveC)) {
        for (uint8_t index = 0; index < kDriveCount; ++index)
            if (IsMapped(index)) {
                m_currentDrive = index;
                break;
            }
    }
    for (char character : Utf8ToCp437Leniently(programPath)) m_programPath += UpperCaseAsciiLetter(character);
    m_commandTail = Utf8ToCp437Leniently(commandTail).substr(0, kCommandTailLimit);
}

// A directory is a host directory drive, starting in the working directory
// when that lies inside it; a file is a disk image's drive.
void HostDos::MapDrive(const HostDriveMapping& mapping) {
    char letter = UpperCaseAsciiLetter(mapping.HostDriveLetter);
    if (letter < 'A' || letter > 'Z') return;
    uint8_t index = static_cast<uint8_t>(letter - 'A');
    LetterDrive& drive = m_drives[index];
    drive = LetterDrive{};
    drive.LetterKind = mapping.HostDriveKindOf;
    HostMedium medium = MediumOfKind(mapping.HostDriveKindOf);
    char* absolute = realpath(mapping.HostDriveDirectory.c_str(), nullptr);
    std::string hostPath = absolute != nullptr ? absolute : mapping.HostDriveDirectory;
    std::free(absolute);
    UniqueFd root(open(mapping.HostDriveDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.IsOpen()) {
        auto directoryDrive = std::make_unique<HostDirectoryDrive>(
            m_hostState, m_containers, index, medium, mapping.HostDriveAccessOf, std::move(root), std::move(hostPath));
        drive.LetterCurrentDirectory = directoryDrive->WorkingDirectoryOnDrive(mapping.HostDriveDirectory);
        if (!mapping.HostDriveShown.ShowsEveryEntry()) directoryDrive->SetShownEntries(mapping.HostDriveShown);
        drive.LetterBackend = std::move(directoryDrive);
        return;
    }
    SharedContainer image =
        mapping.HostDriveImage != nullptr ? mapping.HostDriveImage : OpenDiskImageOfDrive(mapping.HostDriveDirectory);
    if (image != nullptr)
        drive.LetterBackend = MakeImageDrive(std::move(image), m_containers, m_room, index, medium,
                                             mapping.HostDriveAccessOf, std::move(hostPath));
}

HostDos::~HostDos() = default;

void HostDos::UseMemoryForVectors(MemoryView& memory) { m_vectorMemory = &memory; }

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
        m_room.GiveBack();
    }
    m_finish(exitCode);
    std::abort();
}

bool HostDos::PlaceOfFile(TextView dosName, HostFilePlace& place) {
    DosPath directory;
    std::string finalName;
    if (Failed(ParseFilePath(dosName, directory, finalName))) return false;
    return DriveForName(directory).PlaceOfFile(directory, finalName, place);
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
    AssignBytes(directory, JoinedDirectory(m_drives[index].LetterCurrentDirectory));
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
    HostAttempt routed{};
    Drive& drive = m_drives[path.PathDrive].LetterBackend->DriveHolding(path, LastStep::OpenedAfresh, routed);
    HostAttempt opened = Failed(routed.AttemptError) ? routed : drive.TestDirectory(path, LastStep::OpenedAfresh);
    if (Failed(opened.AttemptError)) {
        m_room.NoteIfUnopened(opened.AttemptHostError, path);
        return opened;
    }
    m_drives[path.PathDrive].LetterCurrentDirectory = path.PathComponents;
    return AttemptSucceeded();
}

int32_t HostDos::FreeSpace(uint8_t drive) {
    uint8_t index = 0;
    if (!DriveIndexOf(drive, index)) return -1;
    return m_drives[index].LetterBackend->FreeSpace();
}

// A private drive is no drive to device control, as an unmapped one.
bool HostDos::IsKnownToDeviceControl(uint8_t driveNumber, uint8_t& driveIndex) const {
    return DriveIndexOf(driveNumber, driveIndex) && m_drives[driveIndex].LetterKind != HostDriveKind::Private;
}

// A network drive answers as a redirector does: it does not know the
// removable-medium question (invalid function) and reports itself remote.
DeviceControlAnswer HostDos::IsRemovable(uint8_t drive) {
    uint8_t index = 0;
    if (!IsKnownToDeviceControl(drive, index)) return DeviceControlAnswer{true, kInvalidDriveCode};
    switch (m_drives[index].LetterKind) {
    case HostDriveKind::Floppy:
        return DeviceControlAnswer{false, kRemovableMedium};
    case HostDriveKind::Network:
        return DeviceControlAnswer{true, kInvalidFunctionCode};
    case HostDriveKind::Fixed:
    case HostDriveKind::Private:
        break;
    }
    return DeviceControlAnswer{false, kFixedMedium};
}

DeviceControlAnswer HostDos::DeviceAttributes(uint8_t drive) {
    uint8_t index = 0;
    if (!IsKnownToDeviceControl(drive, index)) return DeviceControlAnswer{true, kInvalidDriveCode};
    bool remote = m_drives[index].LetterKind == HostDriveKind::Network;
    return DeviceControlAnswer{false, remote ? kRemoteDriveBit : uint16_t{0}};
}

// Every host drive is a drive of its own: no drive letter shares it.
DeviceControlAnswer HostDos::LogicalDriveMap(uint8_t drive) {
    uint8_t index = 0;
    if (!IsKnownToDeviceControl(drive, index)) return DeviceControlAnswer{true, kInvalidDriveCode};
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
        path.PathComponents = m_drives[path.PathDrive].LetterCurrentDirectory;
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

// A name in a directory the drive cannot route (one it does not have) is
// left to the drive itself, which gives its own answer.
Drive& HostDos::DriveForName(const DosPath& directory) {
    Drive& own = *m_drives[directory.PathDrive].LetterBackend;
    HostAttempt routed{};
    Drive& holding = own.DriveHolding(directory, LastStep::MayBeTaken, routed);
    return Failed(routed.AttemptError) ? own : holding;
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
    return found != m_searches.end() ? found->second.SearchDrive : m_currentDrive;
}

HostAttempt HostDos::FindFirstAttempt(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) {
    DosPath directory;
    std::string finalName;
    if (Failed(ParseFilePath(pattern, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
    SearchRequest request;
    request.RequestPattern = FcbPatternOf(finalName);
    request.RequestTakesEveryName = MatchesEveryName(request.RequestPattern);
    if (std::string_view given(reinterpret_cast<const char*>(pattern.Data), pattern.Length);
        given.size() >= 3 && given[1] == ':' && IsPathSeparator(given[2]))
        request.RequestDirectoryText = std::string(given.substr(0, LastSeparatorIn(given)));
    request.RequestMask = attributeMask;
    request.RequestUse = use;
    HostSearch search;
    search.SearchDrive = directory.PathDrive;
    HostAttempt routed{};
    search.SearchBackend = &m_drives[directory.PathDrive].LetterBackend->DriveHolding(directory, LastStep::MayBeTaken, routed);
    HostAttempt opened =
        Failed(routed.AttemptError) ? routed : search.SearchBackend->StartSearch(directory, std::move(request), search.SearchCursor);
    if (Failed(opened.AttemptError)) {
        m_room.NoteIfUnopened(opened.AttemptHostError, directory);
        return opened;
    }
    // A mask of the volume label alone asks for the label, which host
    // directories do not have and a disk image's root may; an empty name
    // matches nothing.
    if (attributeMask == FileAttribute::VolumeLabel && !finalName.empty()) {
        std::optional<FcbName> label = search.SearchCursor->VolumeLabel();
        if (!label) return AttemptFailed(DosError::NoMoreFiles);
        return DeliverVolumeLabel(*label, FcbPatternOf(finalName), record);
    }
    if (attributeMask == FileAttribute::VolumeLabel || finalName.empty()) return AttemptFailed(DosError::NoMoreFiles);
    search.SearchCursor->StartLookingAhead();
    uint32_t searchId = StartSearch(std::move(search));
    HostAttempt step = DeliverSearchStep(searchId, m_searches.at(searchId), 0, record);
    if (Failed(step.AttemptError)) m_searches.erase(searchId);
    return step;
}

// The label's eleven bytes as DOS gives them in a search record: the first
// eight with their trailing blanks cut, a dot and the last three when they
// are not all blanks.  The record continues no search.
HostAttempt HostDos::DeliverVolumeLabel(const FcbName& label, const FcbName& pattern, SearchRecord& record) {
    if (!FcbMatches(pattern, label)) return AttemptFailed(DosError::NoMoreFiles);
    auto trimmed = [](const uint8_t* bytes, size_t count) {
        while (count > 0 && bytes[count - 1] == ' ') --count;
        return std::string(reinterpret_cast<const char*>(bytes), count);
    };
    std::string name = trimmed(label.data(), 8);
    std::string extension = trimmed(label.data() + 8, 3);
    if (!extension.empty()) name += "." + extension;
    std::memset(&record, 0, sizeof record);
    record.SearchRecordAttribute = FileAttribute::VolumeLabel;
    std::memcpy(record.SearchRecordName, name.data(), std::min(name.size(), sizeof record.SearchRecordName - 1));
    return AttemptSucceeded();
}

HostAttempt HostDos::FindNextAttempt(SearchRecord& record) {
    uint32_t searchId = LoadLittleEndian(record.SearchRecordReserved + kRecordSearchIdAt);
    uint32_t index = LoadLittleEndian(record.SearchRecordReserved + kRecordIndexAt);
    auto found = m_searches.find(searchId);
    // A record whose search has ended (or was never ours) has no more files.
    if (found == m_searches.end()) return AttemptFailed(DosError::NoMoreFiles);
    HostSearch& search = found->second;
    search.SearchLastUse = ++m_searchClock;
    if (search.SearchCursor->HasLetDirectoryGo()) {
        HostAttempt reopened = search.SearchCursor->TakeDirectoryAgain();
        if (Failed(reopened.AttemptError)) {
            if (!search.SearchBackend->IsDiskFault(reopened.AttemptHostError)) m_searches.erase(found);
            return reopened;
        }
        LimitSearchesHoldingDirectories(searchId);
    }
    HostAttempt step = DeliverSearchStep(searchId, search, index, record);
    if (step.AttemptError == DosError::NoMoreFiles) m_searches.erase(searchId);
    return step;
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
    for (const auto& [id, search] : m_searches) holding += search.SearchCursor->HoldsDirectory() ? 1 : 0;
    while (holding > kSearchesHoldingDirectories) {
        HostSearch* oldest = nullptr;
        for (auto& [id, search] : m_searches)
            if (id != keptSearchId && search.SearchCursor->HoldsDirectory() &&
                (oldest == nullptr || search.SearchLastUse < oldest->SearchLastUse))
                oldest = &search;
        if (oldest == nullptr) return;
        oldest->SearchCursor->LetDirectoryGo();
        --holding;
    }
}

// Fills the record with the first entry from `index` on that the pattern
// and mask take; the record keeps where the search goes on.
HostAttempt HostDos::DeliverSearchStep(uint32_t searchId, HostSearch& search, uint32_t index, SearchRecord& record) {
    uint64_t position = index;
    FoundEntry found;
    m_searchInStep = search.SearchCursor.get();
    HostAttempt step = search.SearchCursor->NextEntry(searchId, position, found);
    m_searchInStep = nullptr;
    if (Failed(step.AttemptError)) return step;
    m_driveFoundLast = search.SearchBackend;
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

// A directory named as a walk's search named it (its pattern is the
// directory and "\*.*").
ReadingGap HostDos::ReadingGapOfDirectory(TextView directory) {
    std::string pattern = StringOfText(directory) + "\\*.*";
    TextView patternText{reinterpret_cast<const uint8_t*>(pattern.data()), static_cast<uint16_t>(pattern.size())};
    DosPath path;
    std::string finalName;
    if (Failed(ParseFilePath(patternText, path, finalName))) return ReadingGap::None;
    return m_drives[path.PathDrive].LetterBackend->ReadingGapOfDirectory(path);
}

// ---------------------------------------------------------------- descriptors

void HostDos::GiveBackDescriptors() {
    for (auto& [id, search] : m_searches)
        if (search.SearchCursor.get() != m_searchInStep) search.SearchCursor->LetDirectoryGo();
}

void HostDos::TellUnopened() {
    std::vector<std::string> names = m_room.TakeUnopenedToTell();
    if (!m_unopenedListener) return;
    for (const std::string& name : names)
        m_unopenedListener(TextView{reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint16_t>(name.size())});
}

// ---------------------------------------------------------------- handles

DriveFile* HostDos::FileOf(FileHandle handle) {
    if (handle < kFirstFileHandle || handle >= kHandleCount) return nullptr;
    return m_files[handle].get();
}

bool HostDos::FindFreeHandle(FileHandle& handle) const {
    for (FileHandle candidate = kFirstFileHandle; candidate < kHandleCount; ++candidate)
        if (m_files[candidate] == nullptr) {
            handle = candidate;
            return true;
        }
    return false;
}

DosError HostDos::OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) {
    DosError error = Guarded(DriveNamedBy(name), [&] {
        HostAttempt opened = OpenFileAttempt(name, access, handle);
        if (Failed(opened.AttemptError) || sharing == FileSharing::Compatibility) return opened;
        HostAttempt denied = m_files[handle]->DenyWritesToOthers();
        if (Failed(denied.AttemptError)) m_files[handle].reset();
        return denied;
    });
    TellUnopenedOnce();
    return error;
}

HostAttempt HostDos::OpenFileAttempt(TextView name, FileAccess access, FileHandle& handle) {
    if (access != FileAccess::ReadOnly && access != FileAccess::WriteOnly && access != FileAccess::ReadWrite)
        return AttemptFailed(DosError::InvalidAccessCode);
    FileHandle free = 0;
    if (!FindFreeHandle(free)) return AttemptFailed(DosError::TooManyOpenFiles);
    std::unique_ptr<DriveFile> file;
    HostAttempt opened{};
    bool openedFoundLast = access == FileAccess::ReadOnly && m_driveFoundLast != nullptr &&
                           m_driveFoundLast->OpenFoundLast(name, file, opened);
    if (!openedFoundLast) {
        DosPath directory;
        std::string finalName;
        if (Failed(ParseFilePath(name, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
        opened = DriveForName(directory).OpenFile(directory, finalName, access, file);
    }
    if (Failed(opened.AttemptError)) {
        NoteIfUnopened(opened.AttemptHostError, name);
        return opened;
    }
    m_files[free] = std::move(file);
    handle = free;
    return AttemptSucceeded();
}

DosError HostDos::CreateFile(TextView name, uint8_t attributes, FileHandle& handle) {
    return Guarded(DriveNamedBy(name), [&] { return CreateFileAttempt(name, attributes, handle); });
}

HostAttempt HostDos::CreateFileAttempt(TextView name, uint8_t attributes, FileHandle& handle) {
    if ((attributes & (FileAttribute::VolumeLabel | FileAttribute::Directory)) != 0)
        return AttemptFailed(DosError::AccessDenied);
    DosPath directory;
    std::string finalName;
    if (Failed(ParseFilePath(name, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
    Drive& drive = DriveForName(directory);
    if (HostAttempt refused = drive.RefusedChangeIn(directory); Failed(refused.AttemptError)) return refused;
    FileHandle free = 0;
    if (!FindFreeHandle(free)) return AttemptFailed(DosError::TooManyOpenFiles);
    std::unique_ptr<DriveFile> file;
    HostAttempt created = drive.CreateFile(directory, finalName, attributes, file);
    if (Failed(created.AttemptError)) return created;
    m_files[free] = std::move(file);
    handle = free;
    return AttemptSucceeded();
}

DosError HostDos::CloseFile(FileHandle handle) {
    DriveFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    DosError error = Guarded(file->DriveIndex(), [&] { return file->Close(); });
    m_files[handle].reset();
    return error;
}

void HostDos::CloseAllFiles() {
    for (FileHandle handle = kFirstFileHandle; handle < kHandleCount; ++handle)
        if (FileOf(handle) != nullptr) IgnoreResult(CloseFile(handle));
}

DosError HostDos::ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) {
    read = 0;
    DriveFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->Access() == FileAccess::WriteOnly) return DosError::AccessDenied;
    return Guarded(file->DriveIndex(), [&] { return file->Read(static_cast<uint8_t*>(buffer), count, read); });
}

DosError HostDos::WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) {
    written = 0;
    DriveFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->Access() == FileAccess::ReadOnly) return DosError::AccessDenied;
    return Guarded(file->DriveIndex(), [&] { return file->Write(static_cast<const uint8_t*>(buffer), count, written); });
}

DosError HostDos::SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) {
    DriveFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    return Guarded(file->DriveIndex(), [&] { return file->Seek(origin, offset, position); });
}

// Zeros when the file cannot say, as for a handle not open.
void HostDos::IdentifyFile(FileHandle handle, FileIdentity& identity) {
    DriveFile* file = FileOf(handle);
    identity = file != nullptr ? file->Identity() : FileIdentity{};
}

DosError HostDos::GetTimeStamp(FileHandle handle, uint32_t& stamp) {
    DriveFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    return Guarded(file->DriveIndex(), [&] { return file->GetStamp(stamp); });
}

DosError HostDos::SetTimeStamp(FileHandle handle, uint32_t stamp) {
    DriveFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    return Guarded(file->DriveIndex(), [&] { return file->SetStamp(stamp); });
}

DosError HostDos::HoldFile(FileHandle handle) {
    ReleaseHeldFile();
    DriveFile* file = FileOf(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    return Guarded(file->DriveIndex(), [&] { return file->Hold(); });
}

void HostDos::ReleaseHeldFile() { m_hostState.ReleaseHeldFile(); }

// ---------------------------------------------------------------- names

DosError HostDos::GetAttributes(TextView name, uint16_t& attributes) {
    return Guarded(DriveNamedBy(name), [&] { return GetAttributesAttempt(name, attributes); });
}

HostAttempt HostDos::GetAttributesAttempt(TextView name, uint16_t& attributes) {
    DosPath directory;
    std::string finalName;
    if (Failed(ParseFilePath(name, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
    return DriveForName(directory).GetAttributes(directory, finalName, attributes);
}

DosError HostDos::SetAttributes(TextView name, uint16_t attributes) {
    return Guarded(DriveNamedBy(name), [&] { return SetAttributesAttempt(name, attributes); });
}

// A word no file may take (a volume label's, a directory's) is refused
// before anything is looked at.
HostAttempt HostDos::SetAttributesAttempt(TextView name, uint16_t attributes) {
    if ((attributes & (FileAttribute::VolumeLabel | FileAttribute::Directory)) != 0)
        return AttemptFailed(DosError::AccessDenied);
    DosPath directory;
    std::string finalName;
    if (Failed(ParseFilePath(name, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
    return DriveForName(directory).SetAttributes(directory, finalName, attributes);
}

DosError HostDos::GetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t& attributes) {
    return Guarded(DriveNamedBy(name), [&] {
        DosPath directory;
        std::string finalName;
        if (Failed(ParseFilePath(name, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
        return DriveForName(directory).GetAttributesOfFile(directory, finalName, identity, attributes);
    });
}

DosError HostDos::SetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t attributes) {
    return Guarded(DriveNamedBy(name), [&] {
        if ((attributes & (FileAttribute::VolumeLabel | FileAttribute::Directory)) != 0)
            return AttemptFailed(DosError::AccessDenied);
        DosPath directory;
        std::string finalName;
        if (Failed(ParseFilePath(name, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
        return DriveForName(directory).SetAttributesOfFile(directory, finalName, identity, attributes);
    });
}

DosError HostDos::DeleteFile(TextView name) {
    return Guarded(DriveNamedBy(name), [&] { return DeleteFileAttempt(name); });
}

HostAttempt HostDos::DeleteFileAttempt(TextView name) {
    DosPath directory;
    std::string finalName;
    if (Failed(ParseFilePath(name, directory, finalName))) return AttemptFailed(DosError::PathNotFound);
    return DriveForName(directory).DeleteFile(directory, finalName);
}

DosError HostDos::RenameFile(TextView oldName, TextView newName) {
    return Guarded(DriveNamedBy(oldName), [&] { return RenameFileAttempt(oldName, newName); });
}

// A drive that can change nothing refuses either name first; the rename is
// then the old name's drive's, which moves nothing to another drive.
HostAttempt HostDos::RenameFileAttempt(TextView oldName, TextView newName) {
    DosPath oldDirectory, newDirectory;
    std::string oldFinal, newFinal;
    if (Failed(ParseFilePath(oldName, oldDirectory, oldFinal))) return AttemptFailed(DosError::PathNotFound);
    Drive& from = DriveForName(oldDirectory);
    if (HostAttempt refused = from.RefusedChangeIn(oldDirectory); Failed(refused.AttemptError)) return refused;
    if (Failed(ParseFilePath(newName, newDirectory, newFinal))) return AttemptFailed(DosError::PathNotFound);
    Drive& to = DriveForName(newDirectory);
    if (HostAttempt refused = to.RefusedChangeIn(newDirectory); Failed(refused.AttemptError)) return refused;
    return from.RenameFile(oldDirectory, oldFinal, newDirectory, newFinal);
}

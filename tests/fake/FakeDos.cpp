#include "tests/fake/FakeDos.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/HeldEnds.h"

namespace {

// Places in a directory listing: "." and ".." come first, as on a DOS disk.
constexpr uint32_t kDotSequence = 1;
constexpr uint32_t kDotDotSequence = 2;
constexpr uint32_t kFirstChildSequence = 3;
constexpr uint32_t kSearchExhausted = 0xFFFFFFFFu;

// A file never grows past this; a write beyond it behaves as on a full disk
// (a seek far past the end is legal and must not eat the test's memory).
constexpr size_t kLargestFile = size_t{16} << 20;

// Marks the reserved bytes of a search record as filled by FindFirst.
constexpr uint8_t kSearchMagic[2] = {'F', 'k'};

// DOS error 11h: rename across drives.  Not one of the program's own codes.
constexpr uint16_t kNotSameDevice = 17;

constexpr uint8_t kFileAttributeBits =
    FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;

char UpperAscii(char character) {
    return (character >= 'a' && character <= 'z') ? static_cast<char>(character - 'a' + 'A') : character;
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& character : upper) character = UpperAscii(character);
    return upper;
}

bool IsSeparator(char character) { return character == '\\' || character == '/'; }

bool HasWildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// DOS keeps 8 characters of name and 3 of extension and cuts what is longer.
std::string CanonicalName(std::string_view name) {
    std::string upper = UpperAscii(name);
    size_t dot = upper.find('.');
    std::string base = upper.substr(0, std::min(dot, upper.size())).substr(0, 8);
    if (dot == std::string::npos) return base;
    std::string extension = upper.substr(dot + 1, 3);
    return extension.empty() ? base : base + "." + extension;
}

// A name that a test may put on the fake disk: a DOS 8.3 name.
bool IsValidStoredName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("\\/:*?") != std::string_view::npos) return false;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return name.size() <= 8;
    if (name.find('.', dot + 1) != std::string_view::npos) return false;
    size_t extensionLength = name.size() - dot - 1;
    return dot >= 1 && dot <= 8 && extensionLength >= 1 && extensionLength <= 3;
}

using FcbName = std::array<uint8_t, 11>;

// Fills one field of the blank-padded 11-byte form; "*" fills the rest of
// the field with "?", as DOS expands it.
void FillFcbField(FcbName& form, size_t start, size_t width, std::string_view part) {
    for (size_t index = 0; index < part.size() && index < width; ++index) {
        if (part[index] == '*') {
            for (size_t rest = index; rest < width; ++rest) form[start + rest] = '?';
            return;
        }
        form[start + index] = static_cast<uint8_t>(UpperAscii(part[index]));
    }
}

// The form in which DOS compares names with a search pattern.
FcbName FcbFormOf(std::string_view name) {
    FcbName form;
    form.fill(' ');
    if (name == "." || name == "..") {
        for (size_t index = 0; index < name.size(); ++index) form[index] = '.';
        return form;
    }
    size_t dot = name.find('.');
    FillFcbField(form, 0, 8, name.substr(0, std::min(dot, name.size())));
    if (dot != std::string_view::npos) FillFcbField(form, 8, 3, name.substr(dot + 1));
    return form;
}

bool FcbPatternMatches(const FcbName& pattern, const FcbName& name) {
    for (size_t index = 0; index < pattern.size(); ++index)
        if (pattern[index] != '?' && pattern[index] != name[index]) return false;
    return true;
}

// Read-only and archive never hide an entry; hidden, system and directory
// entries are found only when the mask asks for them.  A mask of exactly
// 08h asks for the volume label alone, which the fake disks do not have.
bool AttributesAllowed(uint8_t attributes, uint8_t mask) {
    if (mask == FileAttribute::VolumeLabel) return false;
    constexpr uint8_t kSpecial = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Directory;
    return (attributes & kSpecial & ~mask) == 0;
}

bool PathMatchesFilter(const std::string& filter, const std::string& path) {
    if (filter.empty()) return true;
    std::string upperFilter = UpperAscii(filter);
    std::string upperPath = UpperAscii(path);
    if (upperPath == upperFilter) return true;
    if (upperPath.size() <= upperFilter.size()) return false;
    size_t start = upperPath.size() - upperFilter.size();
    return upperPath.compare(start, std::string::npos, upperFilter) == 0 && IsSeparator(upperPath[start - 1]);
}

const char* ActionName(CriticalErrorAction action) {
    switch (action) {
    case CriticalErrorAction::Retry: return "Retry";
    case CriticalErrorAction::Terminate: return "Terminate";
    case CriticalErrorAction::Fail: return "Fail";
    }
    return "Unknown";
}

std::string Number(long long value) { return std::to_string(value); }

}  // namespace

struct FakeDosNode {
    std::string Name;  // as stored; empty for a root
    bool IsDirectory = false;
    uint8_t Attributes = 0;
    uint32_t Stamp = 0;
    std::vector<uint8_t> Bytes;
    std::vector<std::shared_ptr<FakeDosNode>> Children;  // in listing order
    std::weak_ptr<FakeDosNode> Parent;
    uint32_t Sequence = 0;  // place in the parent's listing; kept by a rename in place
    uint32_t NextChildSequence = kFirstChildSequence;
    // What a host would call its inode: different for every node ever made.
    uint64_t Serial = NextSerial();
    bool HeldByAnotherRun = false;

    static uint64_t NextSerial() {
        static std::atomic<uint64_t> serials{0};
        return ++serials;
    }
};

struct FakeResolvedPath {
    int Drive = -1;  // 0 = A:, -1 for a letter that is no drive letter
    char DriveLetter = '?';
    std::vector<std::string> Components;  // after "." and "..", as written
    bool AboveRoot = false;               // a ".." climbed past the root
    std::string Text;                     // full and upper case: C:\DOS\FORMAT.COM
};

struct FakeLookup {
    DosError Error = DosError::None;
    std::shared_ptr<FakeDosNode> Parent;  // the directory that holds the last name
    std::shared_ptr<FakeDosNode> Node;    // null when the last name is not there
    std::string LastName;                 // empty for a root
};

namespace {

std::shared_ptr<FakeDosNode> ChildNamed(const FakeDosNode& directory, std::string_view name) {
    std::string wanted = CanonicalName(name);
    for (const auto& child : directory.Children)
        if (CanonicalName(child->Name) == wanted) return child;
    return nullptr;
}

void AddChild(const std::shared_ptr<FakeDosNode>& directory, const std::shared_ptr<FakeDosNode>& node) {
    node->Sequence = directory->NextChildSequence++;
    node->Parent = directory;
    directory->Children.push_back(node);
}

void RemoveChild(FakeDosNode& directory, const std::shared_ptr<FakeDosNode>& node) {
    auto& children = directory.Children;
    children.erase(std::remove(children.begin(), children.end(), node), children.end());
    node->Parent.reset();
}

std::shared_ptr<FakeDosNode> NewDirectoryNode(std::string name, uint8_t attributes) {
    auto node = std::make_shared<FakeDosNode>();
    node->Name = std::move(name);
    node->IsDirectory = true;
    node->Attributes = static_cast<uint8_t>(attributes | FileAttribute::Directory);
    return node;
}

// The stored names from the root down to `node`.
std::vector<std::string> StoredComponentsOf(std::shared_ptr<FakeDosNode> node) {
    std::vector<std::string> components;
    while (node) {
        std::shared_ptr<FakeDosNode> parent = node->Parent.lock();
        if (!parent) break;
        components.push_back(node->Name);
        node = parent;
    }
    std::reverse(components.begin(), components.end());
    return components;
}

// ---- Runs of the core on a thread of their own ---------------------------

struct FakeRunState {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Finished = false;
    bool ProgramEnded = false;
    uint8_t ExitCode = 0;
    std::exception_ptr Failure;
};

// The run whose body this thread executes; null on every other thread.
thread_local FakeRunState* t_runOfThisThread = nullptr;

// The ended program's thread stays here until the test process exits.  It
// touches no shared object, so destroying the fakes under it is safe.
[[noreturn]] void ParkThreadForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

TextView FakeText(const std::string& text) {
    size_t length = std::min<size_t>(text.size(), 0xFFFF);
    return TextView{reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(length)};
}

std::string FakeString(TextView text) {
    if (text.Length == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(text.Data), text.Length);
}

uint32_t FakeStamp(int year, int month, int day, int hour, int minute, int second) {
    uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return (date << 16) | time;
}

FakeDos::FakeDos() { Reset(); }
FakeDos::~FakeDos() = default;

void FakeDos::Reset() {
    m_state = State{};
    ResetHeldEnds();
    AddDrive('C');
}

// ---- Test API: drives ------------------------------------------------------

int FakeDos::DriveIndexForTest(char letter) {
    char upper = UpperAscii(letter);
    if (upper < 'A' || upper > 'Z') throw std::invalid_argument(std::string("not a drive letter: ") + letter);
    return upper - 'A';
}

FakeDos::Drive& FakeDos::DriveForTest(char letter) { return m_state.Drives[DriveIndexForTest(letter)]; }

// Maps the letter, or changes only the kind of a mapped drive: its files stay.
void FakeDos::AddDrive(char letter, FakeDriveKind kind) {
    Drive& drive = DriveForTest(letter);
    drive.Kind = kind;
    if (drive.Mapped) return;
    drive.Mapped = true;
    drive.Root = NewDirectoryNode(std::string(), 0);
    drive.CurrentDirectory.clear();
}

void FakeDos::RemoveDrive(char letter) {
    Drive& drive = DriveForTest(letter);
    drive.Mapped = false;
    drive.Root.reset();
    drive.CurrentDirectory.clear();
}

void FakeDos::SetCurrentDrive(char letter) { m_state.CurrentDrive = DriveIndexForTest(letter); }

void FakeDos::SetFreeSpace(char letter, int32_t bytes) { DriveForTest(letter).FreeSpace = bytes; }
void FakeDos::SetRemovableAnswer(char letter, DeviceControlAnswer answer) {
    DriveForTest(letter).RemovableAnswer = answer;
}
void FakeDos::SetDeviceAttributesAnswer(char letter, DeviceControlAnswer answer) {
    DriveForTest(letter).AttributesAnswer = answer;
}
void FakeDos::SetLogicalDriveMap(char letter, DeviceControlAnswer answer) {
    DriveForTest(letter).DriveMapAnswer = answer;
}

void FakeDos::SetInterruptVector(uint8_t number, uint16_t segment, uint16_t offset) {
    m_state.Vectors[number] = std::make_pair(segment, offset);
}

// ---- Paths ---------------------------------------------------------------------

// An optional drive letter, then a path from the root (leading backslash)
// or from the drive's current directory; "." and ".." are taken out and
// empty parts (a trailing backslash) dropped.
FakeResolvedPath FakeDos::Resolve(std::string_view path) const {
    FakeResolvedPath resolved;
    resolved.Drive = m_state.CurrentDrive;
    size_t at = 0;
    if (path.size() >= 2 && path[1] == ':') {
        char letter = UpperAscii(path[0]);
        resolved.Drive = (letter >= 'A' && letter <= 'Z') ? letter - 'A' : -1;
        at = 2;
    }
    resolved.DriveLetter = resolved.Drive >= 0 ? static_cast<char>('A' + resolved.Drive) : UpperAscii(path[0]);
    bool fromRoot = at < path.size() && IsSeparator(path[at]);
    if (!fromRoot && MappedDrive(resolved.Drive) != nullptr)
        resolved.Components = m_state.Drives[resolved.Drive].CurrentDirectory;

    while (at < path.size()) {
        while (at < path.size() && IsSeparator(path[at])) ++at;
        size_t end = at;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        std::string_view part = path.substr(at, end - at);
        at = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (resolved.Components.empty())
                resolved.AboveRoot = true;
            else
                resolved.Components.pop_back();
            continue;
        }
        resolved.Components.emplace_back(part);
    }

    resolved.Text = std::string(1, resolved.DriveLetter) + ":\\";
    for (size_t index = 0; index < resolved.Components.size(); ++index) {
        if (index > 0) resolved.Text += '\\';
        resolved.Text += CanonicalName(resolved.Components[index]);
    }
    return resolved;
}

const FakeDos::Drive* FakeDos::MappedDrive(int index) const {
    if (index < 0 || index >= kDriveCount || !m_state.Drives[index].Mapped) return nullptr;
    return &m_state.Drives[index];
}

// 0 is the current drive, 1 = A:; -1 for a number beyond Z:.
int FakeDos::DriveIndexOf(uint8_t driveNumberFromOne) const {
    if (driveNumberFromOne == 0) return m_state.CurrentDrive;
    if (driveNumberFromOne > kDriveCount) return -1;
    return driveNumberFromOne - 1;
}

FakeLookup FakeDos::Lookup(const FakeResolvedPath& path) const {
    FakeLookup lookup;
    const Drive* drive = MappedDrive(path.Drive);
    if (drive == nullptr || path.AboveRoot) {
        lookup.Error = DosError::PathNotFound;
        return lookup;
    }
    std::shared_ptr<FakeDosNode> directory = drive->Root;
    if (path.Components.empty()) {
        lookup.Node = directory;
        return lookup;
    }
    for (size_t index = 0; index + 1 < path.Components.size(); ++index) {
        std::shared_ptr<FakeDosNode> child = ChildNamed(*directory, path.Components[index]);
        if (!child || !child->IsDirectory) {
            lookup.Error = DosError::PathNotFound;
            return lookup;
        }
        directory = child;
    }
    lookup.Parent = directory;
    lookup.LastName = path.Components.back();
    lookup.Node = ChildNamed(*directory, lookup.LastName);
    return lookup;
}

FakeLookup FakeDos::LookupForTest(const std::string& path) const { return Lookup(Resolve(path)); }

std::shared_ptr<FakeDosNode> FakeDos::ExistingNodeForTest(const std::string& path) const {
    FakeLookup lookup = LookupForTest(path);
    if (Failed(lookup.Error) || !lookup.Node) throw std::invalid_argument("nothing on the fake disk at " + path);
    return lookup.Node;
}

std::shared_ptr<FakeDosNode> FakeDos::MakeDirectoriesForTest(const FakeResolvedPath& path, size_t depth) {
    const Drive* drive = MappedDrive(path.Drive);
    if (drive == nullptr) throw std::invalid_argument("no such fake drive in " + path.Text);
    if (path.AboveRoot) throw std::invalid_argument("path climbs above the root: " + path.Text);
    std::shared_ptr<FakeDosNode> directory = drive->Root;
    for (size_t index = 0; index < depth; ++index) {
        const std::string& name = path.Components[index];
        std::shared_ptr<FakeDosNode> child = ChildNamed(*directory, name);
        if (!child) {
            if (!IsValidStoredName(name)) throw std::invalid_argument("not a DOS 8.3 name: " + name);
            child = NewDirectoryNode(name, 0);
            AddChild(directory, child);
        } else if (!child->IsDirectory) {
            throw std::invalid_argument("a file stands where a directory is wanted: " + path.Text);
        }
        directory = child;
    }
    return directory;
}

// ---- Test API: files and directories -------------------------------------------

void FakeDos::AddDirectory(const std::string& path, uint8_t attributes) {
    FakeResolvedPath resolved = Resolve(path);
    std::shared_ptr<FakeDosNode> directory = MakeDirectoriesForTest(resolved, resolved.Components.size());
    if (!resolved.Components.empty())
        directory->Attributes = static_cast<uint8_t>(attributes | FileAttribute::Directory);
}

void FakeDos::AddFile(const std::string& path, std::vector<uint8_t> bytes, uint8_t attributes, uint32_t stamp) {
    FakeResolvedPath resolved = Resolve(path);
    if (resolved.Components.empty()) throw std::invalid_argument("a file needs a name: " + path);
    std::shared_ptr<FakeDosNode> directory = MakeDirectoriesForTest(resolved, resolved.Components.size() - 1);
    const std::string& name = resolved.Components.back();
    std::shared_ptr<FakeDosNode> file = ChildNamed(*directory, name);
    if (file && file->IsDirectory) throw std::invalid_argument("a directory stands at " + path);
    if (!file) {
        if (!IsValidStoredName(name)) throw std::invalid_argument("not a DOS 8.3 name: " + name);
        file = std::make_shared<FakeDosNode>();
        file->Name = name;
        AddChild(directory, file);
    }
    file->Bytes = std::move(bytes);
    file->Attributes = attributes;
    file->Stamp = stamp;
}

std::vector<uint8_t> FakeDos::FileBytes(const std::string& path) const {
    std::shared_ptr<FakeDosNode> node = ExistingNodeForTest(path);
    if (node->IsDirectory) throw std::invalid_argument("a directory has no bytes: " + path);
    return node->Bytes;
}

uint8_t FakeDos::Attributes(const std::string& path) const { return ExistingNodeForTest(path)->Attributes; }
uint32_t FakeDos::TimeStamp(const std::string& path) const { return ExistingNodeForTest(path)->Stamp; }

bool FakeDos::Exists(const std::string& path) const {
    FakeLookup lookup = LookupForTest(path);
    return !Failed(lookup.Error) && lookup.Node != nullptr;
}

std::vector<std::string> FakeDos::ListNames(const std::string& directoryPath) const {
    std::shared_ptr<FakeDosNode> directory = ExistingNodeForTest(directoryPath);
    if (!directory->IsDirectory) throw std::invalid_argument("not a directory: " + directoryPath);
    std::vector<std::string> names;
    for (const auto& child : directory->Children) names.push_back(child->Name);
    return names;
}

int FakeDos::OpenHandleCount() const {
    return static_cast<int>(std::count_if(m_state.Handles.begin(), m_state.Handles.end(),
                                          [](const auto& handle) { return handle.has_value(); }));
}

void FakeDos::ReplaceFile(const std::string& path, std::vector<uint8_t> bytes, uint8_t attributes, uint32_t stamp) {
    FakeLookup lookup = LookupForTest(path);
    if (Failed(lookup.Error) || lookup.Node == nullptr || lookup.Node->IsDirectory)
        throw std::invalid_argument("no file to replace at " + path);
    RemoveChild(*lookup.Parent, lookup.Node);
    auto file = std::make_shared<FakeDosNode>();
    file->Name = lookup.Node->Name;
    file->Bytes = std::move(bytes);
    file->Attributes = attributes;
    file->Stamp = stamp;
    AddChild(lookup.Parent, file);
}

void FakeDos::HoldForAnotherRun(const std::string& path, bool held) {
    ExistingNodeForTest(path)->HeldByAnotherRun = held;
}

// ---- Faults ----------------------------------------------------------------------

void FakeDos::FailNext(FakeOperation operation, DosError error, int count, std::string pathFilter, int letThrough) {
    if (count > 0)
        m_state.Faults.push_back(Fault{operation, error, count, std::move(pathFilter), std::max(letThrough, 0)});
}

void FakeDos::RaiseCriticalError(FakeOperation operation, uint8_t code, std::string pathFilter, int count,
                                 int letThrough) {
    if (count > 0)
        m_state.CriticalFaults.push_back(
            CriticalFault{operation, code, count, std::move(pathFilter), std::max(letThrough, 0)});
}

void FakeDos::BeforeCall(FakeOperation operation, std::string pathFilter, std::function<void()> action,
                         int letThrough) {
    m_state.CallActions.push_back(CallAction{operation, std::move(pathFilter), std::move(action), std::max(letThrough, 0)});
}

void FakeDos::ShortenNextWrites(uint16_t taken, int count, std::string pathFilter, int letThrough) {
    if (count > 0)
        m_state.ShortWrites.push_back(
            ShortWrite{FakeOperation::WriteFile, taken, count, std::move(pathFilter), std::max(letThrough, 0)});
}

void FakeDos::IgnoreNextCuts(int count, std::string pathFilter, int letThrough) {
    if (count > 0)
        m_state.IgnoredCuts.push_back(
            IgnoredCut{FakeOperation::WriteFile, count, std::move(pathFilter), std::max(letThrough, 0)});
}

namespace {
// The first armed fault that this call meets; every fault still letting
// calls through counts the call.  Null when none fires.
template <typename FaultKind>
FaultKind* FiringFault(std::vector<FaultKind>& faults, FakeOperation operation, const std::string& path) {
    FaultKind* firing = nullptr;
    for (FaultKind& fault : faults) {
        if (fault.Operation != operation || !PathMatchesFilter(fault.PathFilter, path)) continue;
        if (fault.LetThrough > 0)
            --fault.LetThrough;
        else if (firing == nullptr)
            firing = &fault;
    }
    return firing;
}

template <typename FaultKind>
void UseUpOnce(std::vector<FaultKind>& faults, FaultKind* fault) {
    if (--fault->Remaining == 0) faults.erase(faults.begin() + (fault - faults.data()));
}
}  // namespace

// Decides the fate of a call before it acts.  A critical error goes to the
// hooked handler, from inside the call as on DOS, and is raised again on
// every retry until its attempts are used up.
DosError FakeDos::InjectedFault(FakeOperation operation, const std::string& path) {
    if (CallAction* call = FiringFault(m_state.CallActions, operation, path)) {
        std::function<void()> action = std::move(call->Action);
        m_state.CallActions.erase(m_state.CallActions.begin() + (call - m_state.CallActions.data()));
        action();
    }
    for (;;) {
        CriticalFault* critical = FiringFault(m_state.CriticalFaults, operation, path);
        if (critical == nullptr) break;
        uint8_t code = critical->Code;
        UseUpOnce(m_state.CriticalFaults, critical);
        CriticalErrorAction action = CriticalErrorAction::Fail;
        if (m_state.CriticalHandler != nullptr) {
            m_state.InsideCriticalHandler = true;
            action = m_state.CriticalHandler(code);
            m_state.InsideCriticalHandler = false;
        }
        Log("CriticalError " + Number(code) + " " + ActionName(action));
        if (action == CriticalErrorAction::Retry) continue;
        // Leaving at the prompt: as both builds do it, the call fails and
        // the program ends once it is back, or, in the middle of a change
        // to a file, once that change is done.
        if (action == CriticalErrorAction::Terminate) EndProgramWhenAllowed(255);
        return DosError::FailedOnInterrupt24;
    }
    Fault* fault = FiringFault(m_state.Faults, operation, path);
    if (fault == nullptr) return DosError::None;
    DosError error = fault->Error;
    UseUpOnce(m_state.Faults, fault);
    return error;
}

void FakeDos::Log(std::string line) { m_state.CallLog.push_back(std::move(line)); }

// ---- Handles ---------------------------------------------------------------------

FakeDos::OpenFileState* FakeDos::OpenedFile(FileHandle handle) {
    if (handle >= kHandleCount || !m_state.Handles[handle]) return nullptr;
    return &*m_state.Handles[handle];
}

std::string FakeDos::HandlePath(FileHandle handle) {
    OpenFileState* file = OpenedFile(handle);
    return file != nullptr ? file->Path : "#" + Number(handle);
}

DosError FakeDos::NewHandle(std::shared_ptr<FakeDosNode> node, std::string path, FileAccess access, bool written,
                            FileHandle& handle) {
    for (FileHandle candidate = kFirstHandle; candidate < kHandleCount; ++candidate) {
        if (m_state.Handles[candidate]) continue;
        OpenFileState file;
        file.Node = std::move(node);
        file.Path = std::move(path);
        file.Access = access;
        file.Written = written;
        m_state.Handles[candidate] = std::move(file);
        handle = candidate;
        return DosError::None;
    }
    return DosError::TooManyOpenFiles;
}

// DOS writes the directory entry when the handle closes: an explicit stamp
// if one was set after the last write, else "now" for a file written through
// this handle.
void FakeDos::CloseHandle(FileHandle handle) {
    OpenFileState& file = *m_state.Handles[handle];
    if (file.StampAtClose)
        file.Node->Stamp = *file.StampAtClose;
    else if (file.Written)
        file.Node->Stamp = m_state.NowStamp;
    m_state.Handles[handle].reset();
}

void FakeDos::CloseAllHandles() {
    for (FileHandle handle = 0; handle < kHandleCount; ++handle)
        if (m_state.Handles[handle]) CloseHandle(handle);
}

// ---- DosServices: machine and drives ----------------------------------------------

uint8_t FakeDos::MajorVersion() {
    Log("MajorVersion");
    return m_state.MajorVersion;
}

void FakeDos::HookCriticalErrors(CriticalErrorRoutine handler) {
    Log("HookCriticalErrors");
    m_state.CriticalHandler = handler;
}

void FakeDos::GetInterruptVector(uint8_t number, uint16_t& segment, uint16_t& offset) {
    Log("GetInterruptVector " + Number(number));
    if (m_state.Vectors[number]) {
        segment = m_state.Vectors[number]->first;
        offset = m_state.Vectors[number]->second;
    } else if (m_memory != nullptr) {
        offset = m_memory->ReadWord(0, static_cast<uint16_t>(number * 4));
        segment = m_memory->ReadWord(0, static_cast<uint16_t>(number * 4 + 2));
    } else {
        segment = 0;
        offset = 0;
    }
}

uint8_t FakeDos::CurrentDrive() {
    Log("CurrentDrive");
    return static_cast<uint8_t>(m_state.CurrentDrive);
}

void FakeDos::SelectDrive(uint8_t drive) {
    Log("SelectDrive " + Number(drive));
    if (MappedDrive(drive) != nullptr) m_state.CurrentDrive = drive;
}

DosError FakeDos::GetCurrentDirectory(uint8_t drive, Text<64>& directory) {
    directory.Clear();
    int index = DriveIndexOf(drive);
    Log("GetCurrentDirectory " + Number(drive));
    std::string path = index >= 0 ? std::string(1, static_cast<char>('A' + index)) + ":\\" : std::string();
    if (DosError fault = InjectedFault(FakeOperation::GetCurrentDirectory, path); Failed(fault)) return fault;
    const Drive* mapped = MappedDrive(index);
    if (mapped == nullptr) return DosError::InvalidDrive;
    for (size_t part = 0; part < mapped->CurrentDirectory.size(); ++part) {
        if (part > 0) directory.Append('\\');
        directory.Append(FakeText(mapped->CurrentDirectory[part]));
    }
    return DosError::None;
}

// Changes the current directory of the drive that the path names, which
// need not be the current drive.  An empty path, or a drive alone, names
// the drive's current directory and so succeeds without a change.
DosError FakeDos::ChangeDirectory(TextView path) {
    FakeResolvedPath resolved = Resolve(FakeString(path));
    Log("ChangeDirectory " + resolved.Text);
    if (DosError fault = InjectedFault(FakeOperation::ChangeDirectory, resolved.Text); Failed(fault)) return fault;
    FakeLookup lookup = Lookup(resolved);
    if (Failed(lookup.Error) || !lookup.Node || !lookup.Node->IsDirectory) return DosError::PathNotFound;
    m_state.Drives[resolved.Drive].CurrentDirectory = StoredComponentsOf(lookup.Node);
    return DosError::None;
}

int32_t FakeDos::FreeSpace(uint8_t drive) {
    Log("FreeSpace " + Number(drive));
    const Drive* mapped = MappedDrive(DriveIndexOf(drive));
    return mapped != nullptr ? mapped->FreeSpace : -1;
}

namespace {
constexpr DeviceControlAnswer kInvalidDriveAnswer{true, 0x0F};
constexpr uint16_t kRemoteDriveBit = 0x1000;
}  // namespace

DeviceControlAnswer FakeDos::IsRemovable(uint8_t drive) {
    Log("IsRemovable " + Number(drive));
    int index = DriveIndexOf(drive);
    if (index >= 0 && m_state.Drives[index].RemovableAnswer) return *m_state.Drives[index].RemovableAnswer;
    const Drive* mapped = MappedDrive(index);
    if (mapped == nullptr) return kInvalidDriveAnswer;
    switch (mapped->Kind) {
    case FakeDriveKind::Fixed: return DeviceControlAnswer{false, 1};
    case FakeDriveKind::Floppy: return DeviceControlAnswer{false, 0};
    // Network redirectors do not support the call: invalid function, whose
    // low byte reads as "fixed".
    case FakeDriveKind::Network: return DeviceControlAnswer{true, 1};
    }
    return kInvalidDriveAnswer;
}

DeviceControlAnswer FakeDos::DeviceAttributes(uint8_t drive) {
    Log("DeviceAttributes " + Number(drive));
    int index = DriveIndexOf(drive);
    if (index >= 0 && m_state.Drives[index].AttributesAnswer) return *m_state.Drives[index].AttributesAnswer;
    const Drive* mapped = MappedDrive(index);
    if (mapped == nullptr) return kInvalidDriveAnswer;
    return DeviceControlAnswer{false, mapped->Kind == FakeDriveKind::Network ? kRemoteDriveBit : uint16_t{0}};
}

DeviceControlAnswer FakeDos::LogicalDriveMap(uint8_t drive) {
    Log("LogicalDriveMap " + Number(drive));
    int index = DriveIndexOf(drive);
    if (index >= 0 && m_state.Drives[index].DriveMapAnswer) return *m_state.Drives[index].DriveMapAnswer;
    if (MappedDrive(index) == nullptr) return kInvalidDriveAnswer;
    return DeviceControlAnswer{false, 0};
}

// ---- DosServices: directory search --------------------------------------------------

namespace {

struct SearchContinuation {
    uint32_t SearchIndex;
    uint32_t LastSequence;
};

void StoreContinuation(SearchRecord& record, SearchContinuation continuation) {
    std::memcpy(record.SearchRecordReserved, kSearchMagic, sizeof kSearchMagic);
    std::memcpy(record.SearchRecordReserved + 2, &continuation.SearchIndex, 4);
    std::memcpy(record.SearchRecordReserved + 6, &continuation.LastSequence, 4);
}

std::optional<SearchContinuation> LoadContinuation(const SearchRecord& record) {
    if (std::memcmp(record.SearchRecordReserved, kSearchMagic, sizeof kSearchMagic) != 0) return std::nullopt;
    SearchContinuation continuation{};
    std::memcpy(&continuation.SearchIndex, record.SearchRecordReserved + 2, 4);
    std::memcpy(&continuation.LastSequence, record.SearchRecordReserved + 6, 4);
    return continuation;
}

// Delivers what DOS delivers, every entry the mask admits, but leaves the
// fields the use does not promise at 0, so that a caller that reads one it
// said it would not gets a wrong answer in the tests, as it would from the
// host build.
void FillFoundEntry(SearchRecord& record, const std::string& name, const FakeDosNode& node, SearchUse use) {
    bool detailed = use == SearchUse::EveryField;
    record.SearchRecordAttribute = use == SearchUse::NamesOnly ? 0 : node.Attributes;
    record.SearchRecordTime = detailed ? static_cast<uint16_t>(node.Stamp & 0xFFFF) : 0;
    record.SearchRecordDate = detailed ? static_cast<uint16_t>(node.Stamp >> 16) : 0;
    record.SearchRecordSize = detailed && !node.IsDirectory ? static_cast<uint32_t>(node.Bytes.size()) : 0;
    std::memset(record.SearchRecordName, 0, sizeof record.SearchRecordName);
    std::memcpy(record.SearchRecordName, name.data(), std::min(name.size(), sizeof record.SearchRecordName - 1));
}

}  // namespace

// Splits the pattern into its directory and its last part, which may hold
// wildcards, and starts a listing of that directory.
DosError FakeDos::FindFirst(SearchRecord& record, TextView pattern, uint8_t attributeMask, SearchUse use) {
    std::string text = FakeString(pattern);
    size_t separator = text.find_last_of("\\/");
    size_t nameStart = separator != std::string::npos ? separator + 1 : (text.size() >= 2 && text[1] == ':' ? 2 : 0);
    std::string namePart = text.substr(nameStart);
    FakeResolvedPath directory = Resolve(text.substr(0, nameStart));
    std::string fullPattern = directory.Text;
    if (fullPattern.back() != '\\') fullPattern += '\\';
    fullPattern += UpperAscii(namePart);

    Log("FindFirst " + fullPattern + " " + Number(attributeMask));
    if (DosError fault = InjectedFault(FakeOperation::FindFirst, fullPattern); Failed(fault)) return fault;
    FakeLookup lookup = Lookup(directory);
    if (Failed(lookup.Error) || !lookup.Node || !lookup.Node->IsDirectory) return DosError::PathNotFound;

    Search search;
    search.Directory = lookup.Node;
    search.DirectoryIsRoot = directory.Components.empty();
    search.Pattern = FcbFormOf(namePart);
    search.AttributeMask = attributeMask;
    search.Use = use;
    search.Path = fullPattern;
    m_state.Searches.push_back(search);
    StoreContinuation(record, SearchContinuation{static_cast<uint32_t>(m_state.Searches.size() - 1), 0});
    return ContinueSearch(search, 0, record);
}

DosError FakeDos::FindNext(SearchRecord& record) {
    std::optional<SearchContinuation> continuation = LoadContinuation(record);
    bool known = continuation && continuation->SearchIndex < m_state.Searches.size();
    Log("FindNext " + (known ? m_state.Searches[continuation->SearchIndex].Path : std::string("(no search)")));
    if (!known) return DosError::NoMoreFiles;
    std::string path = m_state.Searches[continuation->SearchIndex].Path;
    if (DosError fault = InjectedFault(FakeOperation::FindNext, path); Failed(fault)) return fault;
    Search search = m_state.Searches[continuation->SearchIndex];
    return ContinueSearch(search, continuation->LastSequence, record);
}

// The next entry after `afterSequence` that the pattern and the mask let
// through.  The place is kept in the record itself, so a copy of a record
// goes on independently, as a copied DOS transfer area does.
DosError FakeDos::ContinueSearch(const Search& search, uint32_t afterSequence, SearchRecord& record) const {
    std::optional<SearchContinuation> continuation = LoadContinuation(record);
    auto offer = [&](uint32_t sequence, const std::string& name, const FakeDosNode& node) {
        if (sequence <= afterSequence) return false;
        if (!AttributesAllowed(node.Attributes, search.AttributeMask)) return false;
        if (!FcbPatternMatches(search.Pattern, FcbFormOf(name))) return false;
        FillFoundEntry(record, name, node, search.Use);
        StoreContinuation(record, SearchContinuation{continuation->SearchIndex, sequence});
        return true;
    };
    const FakeDosNode& directory = *search.Directory;
    if (!search.DirectoryIsRoot) {
        if (offer(kDotSequence, ".", directory)) return DosError::None;
        std::shared_ptr<FakeDosNode> parent = directory.Parent.lock();
        if (offer(kDotDotSequence, "..", parent ? *parent : directory)) return DosError::None;
    }
    for (const auto& child : directory.Children)
        if (offer(child->Sequence, child->Name, *child)) return DosError::None;
    StoreContinuation(record, SearchContinuation{continuation->SearchIndex, kSearchExhausted});
    return DosError::NoMoreFiles;
}

// ---- DosServices: files ------------------------------------------------------------

// Truncates an existing file or makes a new one, and opens it for reading
// and writing whatever attributes it is given.
DosError FakeDos::CreateFile(TextView name, uint8_t attributes, FileHandle& handle) {
    FakeResolvedPath resolved = Resolve(FakeString(name));
    Log("CreateFile " + resolved.Text + " " + Number(attributes));
    if (DosError fault = InjectedFault(FakeOperation::CreateFile, resolved.Text); Failed(fault)) return fault;
    FakeLookup lookup = Lookup(resolved);
    if (Failed(lookup.Error) || lookup.LastName.empty()) return DosError::PathNotFound;
    std::shared_ptr<FakeDosNode> file = lookup.Node;
    if (file && (file->IsDirectory || (file->Attributes & FileAttribute::ReadOnly))) return DosError::AccessDenied;
    std::string storedName = CanonicalName(lookup.LastName);
    if (!file && (storedName.empty() || HasWildcard(storedName))) return DosError::PathNotFound;
    if (OpenHandleCount() >= kHandleCount - kFirstHandle) return DosError::TooManyOpenFiles;
    if (!file) {
        file = std::make_shared<FakeDosNode>();
        file->Name = storedName;
        AddChild(lookup.Parent, file);
    }
    file->Bytes.clear();
    file->Attributes = static_cast<uint8_t>(attributes & kFileAttributeBits);
    file->Stamp = m_state.NowStamp;
    return NewHandle(file, resolved.Text, FileAccess::ReadWrite, true, handle);
}

// The log shows AL as DOS gets it: the access code and the sharing mode.
DosError FakeDos::OpenFile(TextView name, FileAccess access, FileSharing sharing, FileHandle& handle) {
    FakeResolvedPath resolved = Resolve(FakeString(name));
    Log("OpenFile " + resolved.Text + " " + Number(static_cast<int>(access) | static_cast<int>(sharing)));
    if (DosError fault = InjectedFault(FakeOperation::OpenFile, resolved.Text); Failed(fault)) return fault;
    if (static_cast<uint8_t>(access) > static_cast<uint8_t>(FileAccess::ReadWrite)) return DosError::InvalidAccessCode;
    FakeLookup lookup = Lookup(resolved);
    if (Failed(lookup.Error)) return DosError::PathNotFound;
    if (!lookup.Node) return DosError::FileNotFound;
    if (lookup.Node->IsDirectory) return DosError::AccessDenied;
    if ((lookup.Node->Attributes & FileAttribute::ReadOnly) && access != FileAccess::ReadOnly)
        return DosError::AccessDenied;
    if (sharing == FileSharing::DenyWrite && lookup.Node->HeldByAnotherRun) return DosError::SharingViolation;
    return NewHandle(lookup.Node, resolved.Text, access, false, handle);
}

DosError FakeDos::CloseFile(FileHandle handle) {
    Log("CloseFile " + HandlePath(handle));
    if (DosError fault = InjectedFault(FakeOperation::CloseFile, HandlePath(handle)); Failed(fault)) return fault;
    if (OpenedFile(handle) == nullptr) return DosError::InvalidHandle;
    CloseHandle(handle);
    return DosError::None;
}

// At or past the end a read succeeds with 0 bytes, as on DOS.
DosError FakeDos::ReadFile(FileHandle handle, void* buffer, uint16_t count, uint16_t& read) {
    read = 0;
    Log("ReadFile " + HandlePath(handle) + " " + Number(count));
    if (DosError fault = InjectedFault(FakeOperation::ReadFile, HandlePath(handle)); Failed(fault)) return fault;
    OpenFileState* file = OpenedFile(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->Access == FileAccess::WriteOnly) return DosError::AccessDenied;
    const std::vector<uint8_t>& bytes = file->Node->Bytes;
    if (file->Position >= bytes.size()) return DosError::None;
    size_t available = bytes.size() - file->Position;
    uint16_t taken = static_cast<uint16_t>(std::min<size_t>(count, available));
    std::memcpy(buffer, bytes.data() + file->Position, taken);
    file->Position += taken;
    read = taken;
    return DosError::None;
}

// A count of 0 makes the position the length, cutting or extending the
// file.  Bytes written past the end extend it, with zeros in any gap.  The
// write limit cuts a write short without an error, as a full disk does.
DosError FakeDos::WriteFile(FileHandle handle, const void* buffer, uint16_t count, uint16_t& written) {
    written = 0;
    Log("WriteFile " + HandlePath(handle) + " " + Number(count));
    if (DosError fault = InjectedFault(FakeOperation::WriteFile, HandlePath(handle)); Failed(fault)) return fault;
    OpenFileState* file = OpenedFile(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->Access == FileAccess::ReadOnly) return DosError::AccessDenied;
    file->Written = true;
    file->StampAtClose.reset();
    std::vector<uint8_t>& bytes = file->Node->Bytes;
    if (count == 0) {
        if (IgnoredCut* ignored = FiringFault(m_state.IgnoredCuts, FakeOperation::WriteFile, file->Path)) {
            UseUpOnce(m_state.IgnoredCuts, ignored);
            return DosError::None;
        }
        if (file->Position <= kLargestFile) bytes.resize(file->Position);
        return DosError::None;
    }
    size_t accepted = count;
    if (ShortWrite* shortWrite = FiringFault(m_state.ShortWrites, FakeOperation::WriteFile, file->Path)) {
        accepted = std::min<size_t>(accepted, shortWrite->Taken);
        UseUpOnce(m_state.ShortWrites, shortWrite);
    }
    size_t overwritten = file->Position < bytes.size() ? bytes.size() - file->Position : 0;
    if (m_state.WriteBudget) accepted = std::min<size_t>(accepted, overwritten + *m_state.WriteBudget);
    accepted = file->Position >= kLargestFile ? 0 : std::min<size_t>(accepted, kLargestFile - file->Position);
    if (accepted == 0) return DosError::None;
    size_t grown = accepted > overwritten ? accepted - overwritten : 0;
    if (file->Position + accepted > bytes.size()) bytes.resize(file->Position + accepted);
    std::memcpy(bytes.data() + file->Position, buffer, accepted);
    file->Position += static_cast<uint32_t>(accepted);
    if (m_state.WriteBudget) *m_state.WriteBudget -= static_cast<uint32_t>(grown);
    written = static_cast<uint16_t>(accepted);
    return DosError::None;
}

// Positions are 32-bit and unchecked: past the end is accepted, and one
// before the start wraps around, as DOS leaves it to the next read or write.
DosError FakeDos::SeekFile(FileHandle handle, SeekOrigin origin, int32_t offset, uint32_t& position) {
    Log("SeekFile " + HandlePath(handle) + " " + Number(static_cast<int>(origin)) + " " + Number(offset));
    if (DosError fault = InjectedFault(FakeOperation::SeekFile, HandlePath(handle)); Failed(fault)) return fault;
    OpenFileState* file = OpenedFile(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    uint32_t base = 0;
    switch (origin) {
    case SeekOrigin::Start: base = 0; break;
    case SeekOrigin::Current: base = file->Position; break;
    case SeekOrigin::End: base = static_cast<uint32_t>(file->Node->Bytes.size()); break;
    default: return DosError::InvalidFunction;
    }
    file->Position = base + static_cast<uint32_t>(offset);
    position = file->Position;
    return DosError::None;
}

DosError FakeDos::GetAttributes(TextView name, uint16_t& attributes) {
    return GetNodeAttributes(name, nullptr, attributes);
}

DosError FakeDos::SetAttributes(TextView name, uint16_t attributes) {
    return SetNodeAttributes(name, nullptr, attributes);
}

// The same calls (in the log, and for faults), but only for the file of
// the identity.
DosError FakeDos::GetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t& attributes) {
    return GetNodeAttributes(name, &identity, attributes);
}

DosError FakeDos::SetAttributesOfFile(TextView name, const FileIdentity& identity, uint16_t attributes) {
    return SetNodeAttributes(name, &identity, attributes);
}

bool FakeDos::IsFileOf(const std::shared_ptr<FakeDosNode>& node, const FileIdentity* identity) {
    return identity == nullptr || FileIdentity{0, node->Serial} == *identity;
}

DosError FakeDos::GetNodeAttributes(TextView name, const FileIdentity* identity, uint16_t& attributes) {
    attributes = 0;
    FakeResolvedPath resolved = Resolve(FakeString(name));
    Log("GetAttributes " + resolved.Text);
    if (DosError fault = InjectedFault(FakeOperation::GetAttributes, resolved.Text); Failed(fault)) return fault;
    FakeLookup lookup = Lookup(resolved);
    if (Failed(lookup.Error)) return DosError::PathNotFound;
    if (!lookup.Node || lookup.LastName.empty()) return DosError::FileNotFound;
    if (!IsFileOf(lookup.Node, identity)) return DosError::AccessDenied;
    attributes = lookup.Node->Attributes;
    return DosError::None;
}

// Only read-only, hidden, system and archive can be set; asking for the
// directory or volume bit is refused.  A directory keeps its directory bit.
// The file of an identity that no name leads to any more is still reached
// while this program holds it, as the host reaches it through its hold.
DosError FakeDos::SetNodeAttributes(TextView name, const FileIdentity* identity, uint16_t attributes) {
    FakeResolvedPath resolved = Resolve(FakeString(name));
    Log("SetAttributes " + resolved.Text + " " + Number(attributes));
    if (DosError fault = InjectedFault(FakeOperation::SetAttributes, resolved.Text); Failed(fault)) return fault;
    FakeLookup lookup = Lookup(resolved);
    std::shared_ptr<FakeDosNode> node = Failed(lookup.Error) || lookup.LastName.empty() ? nullptr : lookup.Node;
    bool reached = node && IsFileOf(node, identity);
    if (!reached && identity != nullptr && m_state.HeldFile && IsFileOf(m_state.HeldFile, identity)) {
        node = m_state.HeldFile;
        reached = true;
    }
    if (!reached) {
        if (Failed(lookup.Error)) return DosError::PathNotFound;
        return node ? DosError::AccessDenied : DosError::FileNotFound;
    }
    if (attributes & ~uint16_t{kFileAttributeBits}) return DosError::AccessDenied;
    uint8_t kept = node->IsDirectory ? FileAttribute::Directory : 0;
    node->Attributes = static_cast<uint8_t>(attributes | kept);
    return DosError::None;
}

DosError FakeDos::GetTimeStamp(FileHandle handle, uint32_t& stamp) {
    stamp = 0;
    Log("GetTimeStamp " + HandlePath(handle));
    if (DosError fault = InjectedFault(FakeOperation::GetTimeStamp, HandlePath(handle)); Failed(fault)) return fault;
    OpenFileState* file = OpenedFile(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    stamp = file->StampAtClose.value_or(file->Node->Stamp);
    return DosError::None;
}

DosError FakeDos::SetTimeStamp(FileHandle handle, uint32_t stamp) {
    Log("SetTimeStamp " + HandlePath(handle) + " " + Number(stamp));
    if (DosError fault = InjectedFault(FakeOperation::SetTimeStamp, HandlePath(handle)); Failed(fault)) return fault;
    OpenFileState* file = OpenedFile(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    file->StampAtClose = stamp;
    return DosError::None;
}

DosError FakeDos::DeleteFile(TextView name) {
    FakeResolvedPath resolved = Resolve(FakeString(name));
    Log("DeleteFile " + resolved.Text);
    if (DosError fault = InjectedFault(FakeOperation::DeleteFile, resolved.Text); Failed(fault)) return fault;
    FakeLookup lookup = Lookup(resolved);
    if (Failed(lookup.Error)) return DosError::PathNotFound;
    if (!lookup.Node) return DosError::FileNotFound;
    if (lookup.LastName.empty() || lookup.Node->IsDirectory) return DosError::AccessDenied;
    if (lookup.Node->Attributes & FileAttribute::ReadOnly) return DosError::AccessDenied;
    RemoveChild(*lookup.Parent, lookup.Node);
    return DosError::None;
}

// Moves a file to another name and, on the same drive, another directory.
// A directory may only be renamed where it stands.  An existing new name
// is refused.
DosError FakeDos::RenameFile(TextView oldName, TextView newName) {
    FakeResolvedPath from = Resolve(FakeString(oldName));
    FakeResolvedPath to = Resolve(FakeString(newName));
    Log("RenameFile " + from.Text + " " + to.Text);
    if (DosError fault = InjectedFault(FakeOperation::RenameFile, from.Text); Failed(fault)) return fault;
    FakeLookup source = Lookup(from);
    if (Failed(source.Error)) return DosError::PathNotFound;
    if (!source.Node) return DosError::FileNotFound;
    if (source.LastName.empty()) return DosError::AccessDenied;
    if (from.Drive != to.Drive) return static_cast<DosError>(kNotSameDevice);
    FakeLookup target = Lookup(to);
    if (Failed(target.Error) || target.LastName.empty()) return DosError::PathNotFound;
    if (target.Node) return DosError::AccessDenied;
    std::string storedName = CanonicalName(target.LastName);
    if (storedName.empty() || HasWildcard(storedName)) return DosError::PathNotFound;
    if (target.Parent != source.Parent) {
        if (source.Node->IsDirectory) return DosError::AccessDenied;
        RemoveChild(*source.Parent, source.Node);
        AddChild(target.Parent, source.Node);
    }
    source.Node->Name = storedName;
    return DosError::None;
}

// ---- DosServices: program ---------------------------------------------------------

void FakeDos::IdentifyFile(FileHandle handle, FileIdentity& identity) {
    identity = FileIdentity{};
    OpenFileState* file = OpenedFile(handle);
    if (file != nullptr) identity.FileIdentityNumber = file->Node->Serial;
}

DosError FakeDos::HoldFile(FileHandle handle) {
    Log("HoldFile " + HandlePath(handle));
    m_state.HeldFile.reset();
    if (DosError fault = InjectedFault(FakeOperation::HoldFile, HandlePath(handle)); Failed(fault)) return fault;
    OpenFileState* file = OpenedFile(handle);
    if (file == nullptr) return DosError::InvalidHandle;
    if (file->Node->HeldByAnotherRun) return DosError::SharingViolation;
    m_state.HeldFile = file->Node;
    return DosError::None;
}

void FakeDos::ReleaseHeldFile() {
    Log("ReleaseHeldFile");
    m_state.HeldFile.reset();
}

ReadingGap FakeDos::ReadingGapOfDirectory(TextView directory) {
    std::string name = FakeString(directory);
    Log("ReadingGapOfDirectory " + name);
    auto found = m_state.ReadingGaps.find(name);
    return found == m_state.ReadingGaps.end() ? ReadingGap::None : found->second;
}

void FakeDos::ProgramPath(Text<128>& path) {
    Log("ProgramPath");
    path.Assign(FakeText(m_state.ProgramPath));
}

void FakeDos::CommandTail(Text<127>& tail) {
    Log("CommandTail");
    tail.Assign(FakeText(m_state.CommandTail));
}

void FakeDos::SetClosingHook(void (*hook)()) {
    Log("SetClosingHook");
    m_state.ClosingHook = hook;
}

// The closing hook runs once per run; an EndProgram from inside it ends the
// program with its own code without running the hook again.  DOS then
// closes every handle the program left open.
void FakeDos::EndProgram(uint8_t exitCode) {
    Log("EndProgram " + Number(exitCode));
    if (m_state.ClosingHook != nullptr && !m_state.ClosingHookRan) {
        m_state.ClosingHookRan = true;
        ++m_state.ClosingHookRuns;
        m_state.ClosingHook();
    }
    CloseAllHandles();
    m_state.ExitCode = exitCode;
    FakeRunState* run = t_runOfThisThread;
    if (run == nullptr) throw FakeProgramEnded{exitCode};
    {
        std::lock_guard<std::mutex> lock(run->Mutex);
        run->ProgramEnded = true;
        run->ExitCode = exitCode;
        run->Finished = true;
    }
    run->Changed.notify_all();
    ParkThreadForever();
}

FakeRunResult FakeDos::RunUntilEnd(std::function<void()> body) {
    m_state.ClosingHookRan = false;
    // A run that ended in the middle of a held stretch left it held.
    ResetHeldEnds();
    m_state.ExitCode.reset();
    auto run = std::make_shared<FakeRunState>();
    std::thread worker([run, body = std::move(body)] {
        t_runOfThisThread = run.get();
        try {
            body();
        } catch (...) {
            run->Failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(run->Mutex);
            run->Finished = true;
        }
        run->Changed.notify_all();
    });
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(run->Mutex);
        run->Changed.wait(lock, [&] { return run->Finished; });
        ended = run->ProgramEnded;
    }
    if (ended)
        worker.detach();
    else
        worker.join();
    if (run->Failure) std::rethrow_exception(run->Failure);
    return FakeRunResult{ended, ended ? run->ExitCode : uint8_t{0}};
}

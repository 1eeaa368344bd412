// Fuzz target: the examination of one file with removal on, over the fake
// machine, with faults and keys chosen by the input, and the outcomes that
// must hold for every input checked afterwards through the fake disk and
// the texts the program gave out.
//
// The input is read as a little program of the case (every byte past the
// end reads as 0, so any input is a case):
//   byte 0     options besides /KILL: /FIND /MAIL /REPORT /TALK /ALL+/PAK /SPEC
//   byte 1     the file's name (3 bits), read-only, hidden, system, and
//              whether the file is built from a sample or is the input's rest
//   byte 2     how many faults follow (0 to 7), and a write limit
//   [byte]     the write limit in bytes, when asked for
//   4 bytes    per fault: kind and call, error or code and path, calls let
//              through, count
//   byte       the keys for four critical-error prompts (Enter, Space, Esc
//              or a key the prompt ignores); every later prompt gets Enter
//   sample:    which synthetic infected program (tests/fixtures), a length
//              change, a number of byte patches and the patches
//   raw:       the rest of the input is the file
// Building files from the fixture samples puts every recogniser's pattern
// and layout within a few mutations of any input.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/Options.h"
#include "app/Run.h"
#include "console/Channels.h"
#include "console/CriticalErrorPrompt.h"
#include "scan/FileExamination.h"
#include "scan/RunState.h"
#include "scan/Walk.h"
#include "tests/fake/FakeConsole.h"
#include "tests/fake/FakeDos.h"
#include "tests/fake/FakeMemory.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/fuzz/FuzzMachine.h"

namespace {

constexpr const char* kReportPath = "C:\\TUBRAN.BAJ";
const uint32_t kStamp = FakeStamp(1994, 3, 15, 10, 20, 30);
// What another program puts under the examined file's name.
const uint32_t kReplacementStamp = FakeStamp(1995, 7, 1, 8, 0, 0);
constexpr uint8_t kReplacementAttributes = FileAttribute::System | FileAttribute::Archive;

const char* const kNames[] = {
    "C:\\X.COM", "C:\\X.EXE", "C:\\WIN.COM", "C:\\SUB\\WIN.COM", "C:\\SUB\\Y.CO!", "C:\\SUB\\DEEP\\A.OVL", "C:\\Z",
    "C:\\SUB\\DEEP\\WIN.COM",
};

constexpr FakeOperation kOperations[] = {
    FakeOperation::OpenFile,      FakeOperation::CloseFile,     FakeOperation::ReadFile,
    FakeOperation::WriteFile,     FakeOperation::SeekFile,      FakeOperation::GetAttributes,
    FakeOperation::SetAttributes, FakeOperation::GetTimeStamp,  FakeOperation::SetTimeStamp,
    FakeOperation::CreateFile,    FakeOperation::DeleteFile,
};

constexpr DosError kErrors[] = {DosError::AccessDenied, DosError::WriteProtected, DosError::GeneralFailure,
                                DosError::InvalidHandle};

enum class FaultKind : uint8_t { FailingCall, CriticalError, ShortWrite, Replacement };

struct FuzzFault {
    FaultKind FuzzFaultKind;
    FakeOperation FuzzFaultOperation;
    uint8_t FuzzFaultValue;  // error index, critical-error code or bytes a short write takes
    std::string FuzzFaultPath;
    int FuzzFaultLetThrough;
    int FuzzFaultCount;
};

struct FuzzCase {
    std::string FuzzCaseTail;
    std::string FuzzCaseName;
    uint8_t FuzzCaseAttributes = 0;
    std::vector<FuzzFault> FuzzCaseFaults;
    bool FuzzCaseWriteLimited = false;
    uint8_t FuzzCaseWriteLimit = 0;
    std::string FuzzCaseKeys;
    int FuzzCaseSample = -1;  // -1: raw bytes
    bool FuzzCaseSampleUntouched = false;
    ByteString FuzzCaseBytes;
};

// The input's bytes one by one; 0 once they run out.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Next() { return m_next < m_size ? m_data[m_next++] : 0; }
    uint16_t NextWord() {
        uint16_t low = Next();
        return static_cast<uint16_t>(low | (Next() << 8));
    }
    ByteString Rest() {
        ByteString rest(m_data + std::min(m_next, m_size), m_data + m_size);
        m_next = m_size;
        return rest;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_next = 0;
};

// The samples a file may be built from: every removable one, Coincidence,
// which only reports, and a WIN.COM with its start destroyed.
const std::vector<InfectedSample>& Samples() {
    static const std::vector<InfectedSample> samples = [] {
        std::vector<InfectedSample> all = EveryRemovableSample();
        all.push_back(InfectWithCoincidence(CleanComProgram(1000, 31)));
        all.push_back(DamageWinCom(CleanComProgram(2000, 32)));
        return all;
    }();
    return samples;
}
const size_t kRemovableSampleCount = EveryRemovableSample().size();

std::string CopyPathOf(const std::string& name) { return name.substr(0, name.size() - 1) + "!"; }

std::string TailFrom(uint8_t options) {
    std::string tail = " /KILL";
    if (options & 0x01) tail += " /FIND";
    if (options & 0x02) tail += " /MAIL";
    if (options & 0x04) tail += " /REPORT";
    if (options & 0x08) tail += " /TALK";
    if (options & 0x10) tail += " /ALL /PAK";
    if (options & 0x20) tail += " /SPEC";
    return tail;
}

std::string KeysFrom(uint8_t keys) {
    static const char kKeys[] = {'\r', ' ', 27, 'n'};
    std::string script;
    for (int prompt = 0; prompt < 4; ++prompt) script += kKeys[(keys >> (2 * prompt)) & 3];
    // Every later prompt is answered with a retry: the faults end after a
    // few attempts, so the run goes on.
    return script + std::string(32, '\r');
}

FuzzFault FaultFrom(FuzzInput& input, const std::string& name) {
    uint8_t kindAndCall = input.Next();
    uint8_t valueAndPath = input.Next();
    uint8_t letThrough = input.Next();
    uint8_t count = input.Next();
    const std::string paths[] = {std::string(), name, kReportPath, CopyPathOf(name)};
    FuzzFault fault;
    fault.FuzzFaultKind = static_cast<FaultKind>(kindAndCall & 3);
    fault.FuzzFaultOperation = kOperations[(kindAndCall >> 2) % std::size(kOperations)];
    fault.FuzzFaultPath = paths[(valueAndPath >> 6) & 3];
    fault.FuzzFaultLetThrough = letThrough & 31;
    fault.FuzzFaultCount = 1 + (count & 3);
    switch (fault.FuzzFaultKind) {
    case FaultKind::FailingCall:
        fault.FuzzFaultValue = static_cast<uint8_t>((valueAndPath & 0x3F) % std::size(kErrors));
        break;
    case FaultKind::CriticalError:
        fault.FuzzFaultValue = static_cast<uint8_t>((valueAndPath & 0x3F) % 13);
        break;
    case FaultKind::ShortWrite:
        fault.FuzzFaultValue = static_cast<uint8_t>(valueAndPath & 0x3F);
        break;
    case FaultKind::Replacement:
        fault.FuzzFaultValue = 0;
        fault.FuzzFaultPath = name;
        break;
    }
    return fault;
}

void BuildFromSample(FuzzInput& input, FuzzCase& examination) {
    examination.FuzzCaseSample = static_cast<int>(input.Next() % Samples().size());
    ByteString bytes = Samples()[examination.FuzzCaseSample].InfectedSampleBytes;
    int8_t lengthChange = static_cast<int8_t>(input.Next());
    uint8_t patches = input.Next() & 7;
    examination.FuzzCaseSampleUntouched = lengthChange == 0 && patches == 0;
    bytes.resize(static_cast<size_t>(static_cast<int>(bytes.size()) + lengthChange));
    for (uint8_t patch = 0; patch < patches; ++patch) {
        uint16_t offset = input.NextWord();
        uint8_t value = input.Next();
        if (!bytes.empty()) bytes[offset % bytes.size()] = value;
    }
    examination.FuzzCaseBytes = std::move(bytes);
}

FuzzCase FuzzCaseFrom(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    FuzzCase examination;
    examination.FuzzCaseTail = TailFrom(input.Next());
    uint8_t file = input.Next();
    examination.FuzzCaseName = kNames[file & 7];
    examination.FuzzCaseAttributes = static_cast<uint8_t>(FileAttribute::Archive | ((file >> 3) & 7));
    uint8_t faults = input.Next();
    examination.FuzzCaseWriteLimited = (faults & 0x08) != 0;
    if (examination.FuzzCaseWriteLimited) examination.FuzzCaseWriteLimit = input.Next();
    for (int fault = 0; fault < (faults & 7); ++fault)
        examination.FuzzCaseFaults.push_back(FaultFrom(input, examination.FuzzCaseName));
    examination.FuzzCaseKeys = KeysFrom(input.Next());
    if (file & 0x80)
        examination.FuzzCaseBytes = input.Rest();
    else
        BuildFromSample(input, examination);
    return examination;
}

// ---- The fake disk before and after ------------------------------------------

struct FileFacts {
    ByteString FileFactsBytes;
    uint8_t FileFactsAttributes;
    uint32_t FileFactsStamp;
    bool operator==(const FileFacts&) const = default;
};
using DiskFacts = std::map<std::string, FileFacts>;

void CollectFacts(const FakeDos& dos, const std::string& directory, DiskFacts& facts) {
    for (const std::string& name : dos.ListNames(directory)) {
        std::string path = directory + (directory.back() == '\\' ? "" : "\\") + name;
        uint8_t attributes = dos.Attributes(path);
        if (attributes & FileAttribute::Directory)
            CollectFacts(dos, path, facts);
        else
            facts[path] = FileFacts{dos.FileBytes(path), attributes, dos.TimeStamp(path)};
    }
}

DiskFacts FactsOf(const FakeDos& dos) {
    DiskFacts facts;
    CollectFacts(dos, "C:\\", facts);
    return facts;
}

// Files that are not examined, so that a write to any of them shows, with
// the facts they are given: the disk before the run, apart from the
// examined file.
DiskFacts NeighbourFacts() {
    const ByteString program = CleanExeProgram(700, 41);
    return DiskFacts{
        {"C:\\TUBRAN.EXE", FileFacts{program, FileAttribute::Archive, kStamp}},
        {"C:\\OTHER.COM", FileFacts{InfectWithJesus(CleanComProgram(1000, 42)).InfectedSampleBytes,
                                     FileAttribute::ReadOnly | FileAttribute::Archive, kStamp}},
        {"C:\\SUB\\KEEP.EXE", FileFacts{program, FileAttribute::Hidden, kStamp}},
        {"C:\\SUB\\DEEP\\NOTE.TXT", FileFacts{HexBytes("48 45 4C 4C 4F 0D 0A"), FileAttribute::Archive, kStamp}},
    };
}

const DiskFacts& Neighbours() {
    static const DiskFacts neighbours = NeighbourFacts();
    return neighbours;
}

// ---- One run -----------------------------------------------------------------------

// The machine of one input, made and destroyed with it: what the input
// allocates it frees, so that libFuzzer's leak check does not run every
// input twice.  The memory image, which file examination never reads, is
// kept from input to input.
struct FuzzRun {
    FakeDos FuzzRunFakeDos;
    FakeConsole FuzzRunConsole;
    FuzzDos FuzzRunDos{FuzzRunFakeDos};
    const FuzzCase* FuzzRunCase = nullptr;
    std::array<FuzzHandle, FuzzDos::kHandleCount> FuzzRunHandlesAfterExamination{};
    bool FuzzRunExamined = false;
    bool FuzzRunReplaced = false;
};

FakeMemory& KeptMemory() {
    static FakeMemory* memory = new FakeMemory;
    return *memory;
}

// The examination as a stage of the scan, as the run brings it about.
void ExamineAsScanStage(void* argument) {
    FuzzRun& run = *static_cast<FuzzRun*>(argument);
    ScanTotals = ScanTotalsRecord{};
    ResetOptions();
    ResetChannels();
    SplitCommandLine();
    BuildOptionString();
    DecodeOptions();
    Dos().HookCriticalErrors(&CriticalErrorHandler);
    OpenRunReport();
    CurrentFileName.Assign(FakeText(run.FuzzRunCase->FuzzCaseName));
    ExamineFile(CurrentFileName);
    run.FuzzRunHandlesAfterExamination = run.FuzzRunDos.Handles();
    run.FuzzRunExamined = true;
    CloseReportChannel();
    EndRunOnPendingOutputFailure();
}

const ByteString& ReplacementBytes() {
    static const ByteString bytes = CleanComProgram(600, 43);
    return bytes;
}

void ArmFault(FuzzRun& run, const FuzzFault& fault) {
    FakeDos& dos = run.FuzzRunFakeDos;
    switch (fault.FuzzFaultKind) {
    case FaultKind::FailingCall:
        dos.FailNext(fault.FuzzFaultOperation, kErrors[fault.FuzzFaultValue], fault.FuzzFaultCount, fault.FuzzFaultPath,
                     fault.FuzzFaultLetThrough);
        return;
    case FaultKind::CriticalError:
        dos.RaiseCriticalError(fault.FuzzFaultOperation, fault.FuzzFaultValue, fault.FuzzFaultPath,
                               fault.FuzzFaultCount, fault.FuzzFaultLetThrough);
        return;
    case FaultKind::ShortWrite:
        dos.ShortenNextWrites(fault.FuzzFaultValue, fault.FuzzFaultCount, fault.FuzzFaultPath,
                              fault.FuzzFaultLetThrough);
        return;
    case FaultKind::Replacement:
        // Another program puts another file under the name at that moment.
        dos.BeforeCall(
            fault.FuzzFaultOperation, fault.FuzzFaultPath,
            [&run, &dos, name = fault.FuzzFaultPath] {
                dos.ReplaceFile(name, ReplacementBytes(), kReplacementAttributes, kReplacementStamp);
                run.FuzzRunReplaced = true;
            },
            fault.FuzzFaultLetThrough);
        return;
    }
}

void PrepareMachine(FuzzRun& run, const FuzzCase& examination) {
    FakeDos& dos = run.FuzzRunFakeDos;
    dos.AttachMemory(&KeptMemory());
    run.FuzzRunConsole.AttachDos(&dos);
    run.FuzzRunDos.BeginRun();
    run.FuzzRunCase = &examination;
    dos.SetProgramPath("C:\\TUBRAN.EXE");
    dos.SetCommandTail(examination.FuzzCaseTail);
    for (const auto& [path, facts] : Neighbours())
        dos.AddFile(path, facts.FileFactsBytes, facts.FileFactsAttributes, facts.FileFactsStamp);
    dos.AddFile(examination.FuzzCaseName, examination.FuzzCaseBytes, examination.FuzzCaseAttributes, kStamp);
    for (const FuzzFault& fault : examination.FuzzCaseFaults) ArmFault(run, fault);
    if (examination.FuzzCaseWriteLimited) dos.LimitWrites(examination.FuzzCaseWriteLimit);
    run.FuzzRunConsole.QueueKeys(examination.FuzzCaseKeys);
    InstallPlatform(Platform{&run.FuzzRunDos, &run.FuzzRunConsole, &KeptMemory()});
}

// ---- What must hold -------------------------------------------------------------------

struct ReportedTexts {
    bool ReportedTextsRemoved;
    bool ReportedTextsHalfDone;
    bool ReportedTextsCannotWrite;
    bool ReportedTextsStampsNotRestored;
    bool ReportedTextsCopyNamed;
};

bool Contains(const std::string& text, const char* utf8) {
    return text.find(Utf8ToCp437(utf8)) != std::string::npos;
}

// What the program gave out, on the screen or meant for the report file.
ReportedTexts TextsOf(const std::string& text) {
    return ReportedTexts{
        Contains(text, " kiirtva...") || Contains(text, " == A WIN.COM-ot megpróbáltam kijavítani"),
        Contains(text, " Félbemaradt, a file sérült lehet!!!"),
        Contains(text, " Nem tudom írni a file-t!!!"),
        Contains(text, "  A file dátumát vagy attribútumait nem tudtam visszaállítani."),
        Contains(text, "  Gyanús file másolata: "),
    };
}

const char* OperationName(FakeOperation operation) {
    switch (operation) {
    case FakeOperation::OpenFile: return "OpenFile";
    case FakeOperation::CloseFile: return "CloseFile";
    case FakeOperation::ReadFile: return "ReadFile";
    case FakeOperation::WriteFile: return "WriteFile";
    case FakeOperation::SeekFile: return "SeekFile";
    case FakeOperation::GetAttributes: return "GetAttributes";
    case FakeOperation::SetAttributes: return "SetAttributes";
    case FakeOperation::GetTimeStamp: return "GetTimeStamp";
    case FakeOperation::SetTimeStamp: return "SetTimeStamp";
    case FakeOperation::CreateFile: return "CreateFile";
    case FakeOperation::DeleteFile: return "DeleteFile";
    default: return "another call";
    }
}

[[noreturn]] void Broken(const char* invariant, const FuzzRun& run, const std::string& text) {
    const FuzzCase& examination = *run.FuzzRunCase;
    std::fprintf(stderr, "\nfuzz: broken: %s\n", invariant);
    std::fprintf(stderr, "  tail \"%s\", file %s, attributes %02X, %zu bytes", examination.FuzzCaseTail.c_str(),
                 examination.FuzzCaseName.c_str(), examination.FuzzCaseAttributes, examination.FuzzCaseBytes.size());
    if (examination.FuzzCaseSample >= 0)
        std::fprintf(stderr, " from sample %s%s", Samples()[examination.FuzzCaseSample].InfectedSampleVirus,
                     examination.FuzzCaseSampleUntouched ? " (untouched)" : "");
    std::fprintf(stderr, "\n");
    if (examination.FuzzCaseWriteLimited) std::fprintf(stderr, "  write limit %d\n", examination.FuzzCaseWriteLimit);
    static const char* const kKinds[] = {"fails", "critical error", "short write", "replaced before"};
    for (const FuzzFault& fault : examination.FuzzCaseFaults)
        std::fprintf(stderr, "  fault: %s %s value %d path \"%s\" after %d, %d times\n",
                     kKinds[static_cast<int>(fault.FuzzFaultKind)], OperationName(fault.FuzzFaultOperation),
                     fault.FuzzFaultValue, fault.FuzzFaultPath.c_str(), fault.FuzzFaultLetThrough,
                     fault.FuzzFaultCount);
    std::fprintf(stderr, "  ended %d exit code %d, replaced %d\n  calls:\n", run.FuzzRunDos.Ended(),
                 run.FuzzRunDos.ExitCode(), run.FuzzRunReplaced);
    for (const std::string& call : run.FuzzRunFakeDos.CallLog()) std::fprintf(stderr, "    %s\n", call.c_str());
    std::fprintf(stderr, "  texts:\n%s\n", Cp437ToUtf8(text).c_str());
    std::abort();
}

ByteString Complement(const ByteString& bytes) {
    ByteString complement(bytes);
    for (uint8_t& byte : complement) byte = static_cast<uint8_t>(~byte);
    return complement;
}

bool IsPrefixOf(const ByteString& prefix, const ByteString& bytes) {
    return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The examined file: changed only by a removal that says so, never longer,
// untouched when it says it could not write, and with its own date, time
// and attributes unless it says they could not be put back.
void CheckExaminedFile(const FuzzRun& run, const FileFacts& before, const FileFacts& after, const ReportedTexts& said,
                       const std::string& text) {
    bool changed = after.FileFactsBytes != before.FileFactsBytes;
    bool changeSaid = said.ReportedTextsRemoved || said.ReportedTextsHalfDone;
    if (changed && !changeSaid) Broken("the file changed, but no removal said so", run, text);
    if (changed && after.FileFactsBytes.size() > before.FileFactsBytes.size())
        Broken("a removal made the file longer", run, text);
    if (changed && said.ReportedTextsCannotWrite && !changeSaid)
        Broken("the file changed, though the program said it could not write it", run, text);
    if (!said.ReportedTextsStampsNotRestored && after.FileFactsAttributes != before.FileFactsAttributes)
        Broken("the file's attributes changed", run, text);
    if (!said.ReportedTextsStampsNotRestored && after.FileFactsStamp != before.FileFactsStamp)
        Broken("the file's date and time changed", run, text);
}

// A file put under the examined one's name is never written to and keeps
// its date and time and its attributes: they are set by name only while
// the name leads to the examined file.
void CheckReplacement(const FuzzRun& run, const FileFacts& after, const ReportedTexts& said, const std::string& text) {
    if (after.FileFactsBytes != ReplacementBytes())
        Broken("the file put in the examined one's place was written", run, text);
    if (!said.ReportedTextsStampsNotRestored && after.FileFactsStamp != kReplacementStamp)
        Broken("the file put in the examined one's place got another date and time", run, text);
    if (after.FileFactsAttributes != kReplacementAttributes)
        Broken("the file put in the examined one's place got other attributes", run, text);
}

// The sample copy of /MAIL: the complement of the examined bytes, named
// only when whole, and an unfinished one deleted again.
void CheckSampleCopy(const FuzzRun& run, const ByteString& examined, const DiskFacts& after, const ReportedTexts& said,
                     const std::string& text) {
    const std::string copyPath = CopyPathOf(run.FuzzRunCase->FuzzCaseName);
    // A name that ends in "!" gets no copy: it would be its own.
    if (copyPath == run.FuzzRunCase->FuzzCaseName) return;
    bool named = said.ReportedTextsCopyNamed;
    auto copy = after.find(copyPath);
    if (copy == after.end()) {
        if (named) Broken("a sample copy was named but is not there", run, text);
        return;
    }
    // A file put in the examined one's place may have been copied instead.
    std::vector<ByteString> wholeCopies{Complement(examined)};
    if (run.FuzzRunReplaced) wholeCopies.push_back(Complement(ReplacementBytes()));
    const ByteString& bytes = copy->second.FileFactsBytes;
    bool begun = std::any_of(wholeCopies.begin(), wholeCopies.end(),
                             [&](const ByteString& whole) { return IsPrefixOf(bytes, whole); });
    bool whole = std::find(wholeCopies.begin(), wholeCopies.end(), bytes) != wholeCopies.end();
    if (!begun) Broken("the sample copy is not the complement of the examined file", run, text);
    if (named && !whole) Broken("a sample copy was named but is not whole", run, text);
    bool deleteFailed = run.FuzzRunDos.CallFailed(FakeOperation::DeleteFile, copyPath);
    if (!whole && !run.FuzzRunDos.Ended() && !deleteFailed)
        Broken("an unfinished sample copy was left behind", run, text);
}

// Nothing else on the disk changes; what may be new is the report file and
// the sample copy.
void CheckNeighbours(const FuzzRun& run, const DiskFacts& before, const DiskFacts& after, const std::string& text) {
    const std::string& name = run.FuzzRunCase->FuzzCaseName;
    for (const auto& [path, facts] : before) {
        if (path == name) continue;
        auto found = after.find(path);
        if (found == after.end()) Broken(("a file disappeared: " + path).c_str(), run, text);
        if (!(found->second == facts)) Broken(("another file changed: " + path).c_str(), run, text);
    }
    for (const auto& [path, facts] : after)
        if (before.count(path) == 0 && path != kReportPath && path != CopyPathOf(name))
            Broken(("an unexpected file appeared: " + path).c_str(), run, text);
}

// After the examination only the report file may be open, and a file that
// DOS refused to close.  A program that ended leaves no file it wrote to
// open but the report and the sample copy, which DOS closes as they are.
void CheckHandles(const FuzzRun& run, const std::string& text) {
    const std::string& name = run.FuzzRunCase->FuzzCaseName;
    const auto& handles = run.FuzzRunExamined ? run.FuzzRunHandlesAfterExamination : run.FuzzRunDos.Handles();
    for (const FuzzHandle& handle : handles) {
        if (!handle.FuzzHandleOpen || handle.FuzzHandlePath == kReportPath) continue;
        if (run.FuzzRunDos.CallFailed(FakeOperation::CloseFile, handle.FuzzHandlePath)) continue;
        if (!run.FuzzRunExamined && (handle.FuzzHandlePath == CopyPathOf(name) || !handle.FuzzHandleWritten)) continue;
        Broken(("a file was left open: " + handle.FuzzHandlePath).c_str(), run, text);
    }
}

// With nothing in the way, /KILL gives back the clean program exactly.
void CheckCleanResult(const FuzzRun& run, const FileFacts& before, const FileFacts& after, const ReportedTexts& said,
                      const std::string& text) {
    const FuzzCase& examination = *run.FuzzRunCase;
    bool nothingInTheWay = examination.FuzzCaseFaults.empty() && !examination.FuzzCaseWriteLimited;
    if (!examination.FuzzCaseSampleUntouched || examination.FuzzCaseSample >= static_cast<int>(kRemovableSampleCount) ||
        !nothingInTheWay)
        return;
    if (!said.ReportedTextsRemoved || said.ReportedTextsCannotWrite || said.ReportedTextsHalfDone)
        Broken("a sample was not removed", run, text);
    if (after.FileFactsBytes != Samples()[examination.FuzzCaseSample].InfectedSampleClean)
        Broken("a removal did not give back the clean program", run, text);
    if (after.FileFactsAttributes != before.FileFactsAttributes || after.FileFactsStamp != before.FileFactsStamp)
        Broken("a clean removal lost the date, time or attributes", run, text);
}

size_t CountOf(const std::string& text, const char* utf8) {
    const std::string wanted = Utf8ToCp437(utf8);
    size_t count = 0;
    for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) ++count;
    return count;
}

// Every removal that says it is done is counted, and only those.
void CheckTotals(const FuzzRun& run, const std::string& text) {
    if (run.FuzzRunDos.Ended()) return;
    size_t said = CountOf(text, " kiirtva...") + CountOf(text, " == A WIN.COM-ot megpróbáltam kijavítani");
    if (ScanTotals.Removed != said) Broken("the count of removals differs from the removals reported", run, text);
    if (ScanTotals.Removed > ScanTotals.Infected) Broken("more removals than infections were counted", run, text);
}

void CheckOutcome(const FuzzRun& run, const DiskFacts& before) {
    const std::string& name = run.FuzzRunCase->FuzzCaseName;
    std::string text = run.FuzzRunConsole.Output() + run.FuzzRunDos.WritesAskedFor(kReportPath);
    ReportedTexts said = TextsOf(text);
    DiskFacts after = FactsOf(run.FuzzRunFakeDos);
    if (run.FuzzRunDos.Ended() && run.FuzzRunDos.ExitCode() == 0)
        Broken("the program ended with exit code 0", run, text);
    auto examined = after.find(name);
    if (examined == after.end()) Broken("the examined file is gone", run, text);
    if (run.FuzzRunReplaced)
        CheckReplacement(run, examined->second, said, text);
    else
        CheckExaminedFile(run, before.at(name), examined->second, said, text);
    CheckCleanResult(run, before.at(name), examined->second, said, text);
    CheckSampleCopy(run, before.at(name).FileFactsBytes, after, said, text);
    CheckNeighbours(run, before, after, text);
    CheckHandles(run, text);
    CheckTotals(run, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCase examination = FuzzCaseFrom(data, size);
    // Longer files reach nothing new, only cost time.
    if (examination.FuzzCaseBytes.size() > (size_t{1} << 16)) return 0;
    FuzzRun run;
    PrepareMachine(run, examination);
    RunOnCoreStack(&ExamineAsScanStage, &run);
    InstallPlatform(Platform{nullptr, nullptr, nullptr});
    DiskFacts before = Neighbours();
    before[examination.FuzzCaseName] = FileFacts{examination.FuzzCaseBytes, examination.FuzzCaseAttributes, kStamp};
    CheckOutcome(run, before);
    return 0;
}

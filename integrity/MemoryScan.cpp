#include "integrity/MemoryScan.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/ScanEvents.h"
#include "platform/Platform.h"
#include "scan/RunState.h"

uint8_t MemoryFindings[kMemoryFindingCount];

namespace {

// The flags of the scan in progress.
uint8_t* ScanFindings = MemoryFindings;

// Memory is addressed linearly here; a place outside the first megabyte's
// conventional part, below address 0 in particular, reads as 0 and takes
// no write.
using LinearAddress = int32_t;

uint16_t ReadWordAt(LinearAddress address) {
    if (address < 0) return 0;
    return Memory().ReadWord(static_cast<uint16_t>(address >> 4), static_cast<uint16_t>(address & 15));
}

uint8_t ReadByteAt(LinearAddress address) {
    if (address < 0) return 0;
    return Memory().ReadByte(static_cast<uint16_t>(address >> 4), static_cast<uint16_t>(address & 15));
}

// The first words of the nine checks lie within 3Ch bytes of the scan
// position.  They are looked for in a copy of the memory ahead, refilled as
// the scan moves on; a candidate is then compared word by word in memory
// itself.  Every write of the scan goes to the copy too, and is counted, so
// that the search for candidates knows when to look again.
struct LookAheadRecord {
    LinearAddress LookAheadBase;
    uint16_t LookAheadWrites;
    uint8_t LookAheadBytes[1024];
};
LookAheadRecord LookAhead{-1, 0, {}};
constexpr uint16_t kFirstWordReach = 0x3C;
// The positions one filling of the copy serves, from its base on.
constexpr uint16_t kCoveredPositions = sizeof LookAhead.LookAheadBytes - kFirstWordReach + 1;

bool CopyCovers(LinearAddress position) {
    constexpr LinearAddress kSize = sizeof LookAhead.LookAheadBytes;
    return LookAhead.LookAheadBase >= 0 && position >= LookAhead.LookAheadBase &&
           position + kFirstWordReach <= LookAhead.LookAheadBase + kSize;
}

// The memory is read in one platform request, from the base's paragraph:
// the offsets stay far below FFFFh.
void FillLookAheadFrom(LinearAddress base) {
    LookAhead.LookAheadBase = base;
    Memory().ReadBytes(static_cast<uint16_t>(base >> 4), static_cast<uint16_t>(base & 15), LookAhead.LookAheadBytes,
                       sizeof LookAhead.LookAheadBytes);
}

const uint8_t* LookAheadAt(LinearAddress position) {
    if (!CopyCovers(position)) FillLookAheadFrom(position);
    return LookAhead.LookAheadBytes + (position - LookAhead.LookAheadBase);
}

void KeepLookAheadByte(LinearAddress address, uint8_t byte) {
    LinearAddress index = address - LookAhead.LookAheadBase;
    if (LookAhead.LookAheadBase < 0 || index < 0 || index >= static_cast<LinearAddress>(sizeof LookAhead.LookAheadBytes))
        return;
    LookAhead.LookAheadBytes[index] = byte;
    ++LookAhead.LookAheadWrites;
}

// Each patch word is one 16-bit store: resident code may run between two.
void WriteWordAt(LinearAddress address, uint16_t word) {
    if (address < 0) return;
    Memory().WriteWord(static_cast<uint16_t>(address >> 4), static_cast<uint16_t>(address & 15), word);
    KeepLookAheadByte(address, static_cast<uint8_t>(word & 0xFF));
    KeepLookAheadByte(address + 1, static_cast<uint8_t>(word >> 8));
}

void WriteByteAt(LinearAddress address, uint8_t byte) {
    if (address < 0) return;
    Memory().WriteByte(static_cast<uint16_t>(address >> 4), static_cast<uint16_t>(address & 15), byte);
    KeepLookAheadByte(address, byte);
}

// A word of a pattern or a patch, at an offset from the scan position.
// The scanner's own code and data lie in the scanned memory: the words are
// kept with their offsets between them, never as the byte strings that
// they form in memory, so that the scanner cannot find itself.
struct PlacedWord {
    int16_t PlacedWordOffset;
    uint16_t PlacedWordValue;
};

struct MemoryCheck {
    const PlacedWord* MemoryCheckWords;
    uint8_t MemoryCheckWordCount;
    const PlacedWord* MemoryCheckPatches;
    uint8_t MemoryCheckPatchCount;
    uint8_t MemoryCheckFinding;
    TextView MemoryCheckMessage;  // empty: the virus is only flagged
};

bool WordsMatch(LinearAddress position, const PlacedWord* words, uint8_t count) {
    for (uint8_t index = 0; index < count; ++index)
        if (ReadWordAt(position + words[index].PlacedWordOffset) != words[index].PlacedWordValue) return false;
    return true;
}

constexpr PlacedWord kAlexWords[] = {{0, 0x3DFC}, {2, 0x4B00}, {4, 0x4174}, {6, 0x003D}, {8, 0x756C}};
constexpr PlacedWord kAndromedaWords[] = {{7, 0x0375}, {9, 0xE8E9}, {0x0B, 0x8000}, {0x0D, 0x30FC}, {0x0F, 0x0975}};
constexpr PlacedWord kAndromedaPatches[] = {{4, 0x14EB}, {7, 0x9090}};
constexpr PlacedWord kJesusWords[] = {{0, 0xFA81}, {2, 0x9FFF}, {4, 0x0375}, {6, 0x1BEB}, {8, 0x0790}, {0x0A, 0x8C2E}};
constexpr PlacedWord kJesusPatches[] = {{0x91, 0x64EB}, {0x107, 0x03EB}};
constexpr PlacedWord kCoincidenceWords[] = {{0x2F, 0x5F52}, {0x31, 0x00B8}, {0x33, 0xCD43},
                                            {0x35, 0x1E47}, {0x37, 0xC033}, {0x39, 0xD88E}};
constexpr PlacedWord kCoincidencePatches[] = {{0x35, 0x9090}, {0x10, 0x11EB}, {0x12, 0x0000}};
constexpr PlacedWord kPifPafWords[] = {{0x0C, 0x4BFE}, {0x0E, 0x21CD}, {0x10, 0xFF81},
                                       {0x12, 0x0100}, {0x14, 0x4772}, {0x16, 0xD88C}};
constexpr PlacedWord kPifPafPatches[] = {{0x0C, 0x9090}, {0xB8, 0x0BE9}, {0xBA, 0x9002}};
constexpr PlacedWord kYankeeWords[] = {{0, 0x002C}, {2, 0xB8F8}, {4, 0xC603}, {6, 0x21CD}, {8, 0x735B}, {0x0A, 0x5807}};
constexpr PlacedWord kDir2FatWords[] = {{0, 0x30B4}, {2, 0x24E8}, {4, 0x3C01}, {6, 0x1904}, {8, 0xC6F6}, {0x0A, 0x6506}};
constexpr PlacedWord kComComWords[] = {{0, 0xF987}, {2, 0x1E00}, {4, 0xBE07}, {6, 0x00F9}, {8, 0xF303}, {0x0A, 0x0DBF}};
constexpr PlacedWord kComComPatches[] = {{-0x12C, 0x0AEB}, {0, 0x9090}};

// The LEGOzz virus body holds its code twice, 2816 bytes apart.
constexpr PlacedWord kLegozzWords[] = {{0x3A, 0x753D}, {0x3C, 0x7475}, {0x3E, 0x9D17},
                                       {0x40, 0xDEE9}, {0x42, 0x2E01}, {0x220, 0xEA9D}};
constexpr LinearAddress kLegozzSecondCopy = 0xB00;
constexpr uint16_t kLegozzBodyLength = 0x12D0;
constexpr int16_t kLegozzFarJump = 0x221;
constexpr PlacedWord kLegozzSequencePatches[] = {{0x2A, 0xF4E9}, {0, 0x9001}};

template <size_t Count>
constexpr uint8_t CountOf(const PlacedWord (&)[Count]) {
    return static_cast<uint8_t>(Count);
}

// The checks run at a position in this order; the LEGOzz check comes last.
constexpr MemoryCheck kChecks[] = {
    {kAlexWords, CountOf(kAlexWords), nullptr, 0, MemoryFinding::Alex, TextView{}},
    {kAndromedaWords, CountOf(kAndromedaWords), kAndromedaPatches, CountOf(kAndromedaPatches),
     MemoryFinding::Andromeda, "Andromeda 1.1 vírus a memóriában áthidalva!"_cp},
    {kJesusWords, CountOf(kJesusWords), kJesusPatches, CountOf(kJesusPatches), MemoryFinding::Jesus,
     "Jesus vírus a memóriában áthidalva..."_cp},
    {kCoincidenceWords, CountOf(kCoincidenceWords), kCoincidencePatches, CountOf(kCoincidencePatches),
     MemoryFinding::Coincidence, "Coincidence vírus a memóriában áthidalva..."_cp},
    {kPifPafWords, CountOf(kPifPafWords), kPifPafPatches, CountOf(kPifPafPatches), MemoryFinding::PifPaf,
     "PifPaf vírus a memóriában áthidalva..."_cp},
    {kYankeeWords, CountOf(kYankeeWords), nullptr, 0, MemoryFinding::YankeeDoodle, TextView{}},
    {kDir2FatWords, CountOf(kDir2FatWords), nullptr, 0, MemoryFinding::Dir2Fat, TextView{}},
    {kComComWords, CountOf(kComComWords), kComComPatches, CountOf(kComComPatches), MemoryFinding::ComCom,
     "COMcom vírus a memóriában áthidalva!"_cp},
};

void PatchAndReport(const MemoryCheck& check, LinearAddress position) {
    ScanFindings[check.MemoryCheckFinding] = 1;
    for (uint8_t index = 0; index < check.MemoryCheckPatchCount; ++index)
        WriteWordAt(position + check.MemoryCheckPatches[index].PlacedWordOffset,
                    check.MemoryCheckPatches[index].PlacedWordValue);
    if (check.MemoryCheckMessage.IsEmpty()) return;
    ScreenChannel.WriteLine(check.MemoryCheckMessage);
}

uint16_t WordIn(const uint8_t* bytes, int16_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The first word from the look-ahead copy, every word from memory.
bool FirstWordMatches(const uint8_t* ahead, const PlacedWord* words) {
    return WordIn(ahead, words[0].PlacedWordOffset) == words[0].PlacedWordValue;
}

void RunCheck(const MemoryCheck& check, LinearAddress position, const uint8_t* ahead) {
    if (!FirstWordMatches(ahead, check.MemoryCheckWords)) return;
    if (WordsMatch(position, check.MemoryCheckWords, check.MemoryCheckWordCount)) PatchAndReport(check, position);
}

// The whole virus is filled with no-ops but for its far jump; a lone copy
// of its code sequence gets two patch words.
void CheckLegozz(LinearAddress position, const uint8_t* ahead) {
    if (!FirstWordMatches(ahead, kLegozzWords)) return;
    if (!WordsMatch(position, kLegozzWords, CountOf(kLegozzWords))) return;
    if (WordsMatch(position + kLegozzSecondCopy, kLegozzWords, CountOf(kLegozzWords))) {
        ScanFindings[MemoryFinding::Legozz] = 1;
        uint8_t target[4];
        for (uint8_t index = 0; index < 4; ++index) target[index] = ReadByteAt(position + kLegozzFarJump + 1 + index);
        for (uint16_t offset = 0; offset < kLegozzBodyLength; ++offset) WriteByteAt(position + offset, 0x90);
        WriteByteAt(position + kLegozzFarJump, 0xEA);
        for (uint8_t index = 0; index < 4; ++index) WriteByteAt(position + kLegozzFarJump + 1 + index, target[index]);
        ScreenChannel.WriteLine("LEGOzz vírus a memóriában áthidalva!"_cp);
        return;
    }
    for (const PlacedWord& patch : kLegozzSequencePatches)
        WriteWordAt(position + patch.PlacedWordOffset, patch.PlacedWordValue);
    ScreenChannel.WriteLine("LEGOzz vírusszekvencia a memóriában áthidalva!"_cp);
}

void RunChecksAt(LinearAddress position) {
    // The copy is not refilled while the checks of one position run, and
    // their patches go into it as well.
    const uint8_t* ahead = LookAheadAt(position);
    for (const MemoryCheck& check : kChecks) RunCheck(check, position, ahead);
    CheckLegozz(position, ahead);
}

// The first words of all nine checks, LEGOzz's last.
template <typename Visit>
constexpr void ForEachFirstWord(Visit visit) {
    for (const MemoryCheck& check : kChecks) visit(check.MemoryCheckWords[0]);
    visit(kLegozzWords[0]);
}

// Which low bytes can begin one of the first words: a position whose
// bytes this table turns down at every first-word offset needs no check.
// Its entries are 0 and 1, which no pattern holds.
struct FirstByteTable {
    uint8_t FirstByteAdmits[256];
};

constexpr FirstByteTable BuildFirstByteTable() {
    FirstByteTable table{};
    ForEachFirstWord([&table](const PlacedWord& word) { table.FirstByteAdmits[word.PlacedWordValue & 0xFF] = 1; });
    return table;
}
constexpr FirstByteTable kFirstBytes = BuildFirstByteTable();

constexpr int16_t LastFirstWordOffset() {
    int16_t last = 0;
    ForEachFirstWord([&last](const PlacedWord& word) {
        if (word.PlacedWordOffset > last) last = word.PlacedWordOffset;
    });
    return last;
}
constexpr int16_t kLastFirstWordOffset = LastFirstWordOffset();
static_assert(kLastFirstWordOffset + 2 <= kFirstWordReach, "every first word lies in the copy");

constexpr bool FirstWordsLieAhead() {
    bool ahead = true;
    ForEachFirstWord([&ahead](const PlacedWord& word) { ahead = ahead && word.PlacedWordOffset >= 0; });
    return ahead;
}
static_assert(FirstWordsLieAhead(), "the search for candidates looks ahead of the position only");

// The positions of one stretch that the copy serves, one bit each, set
// where some check's first word stands in the copy.
struct CandidateRecord {
    LinearAddress CandidateFrom;  // the position of bit 0
    uint8_t CandidateBits[(kCoveredPositions + 7) / 8];
};
CandidateRecord Candidates;

// Four bytes at a time while none of them is admitted: on a 16-bit
// machine that halves the loop's cost per byte.
const uint8_t* NextAdmittedByte(const uint8_t* cursor, const uint8_t* end) {
    const uint8_t* admits = kFirstBytes.FirstByteAdmits;
    while (end - cursor >= 4 && (admits[cursor[0]] | admits[cursor[1]] | admits[cursor[2]] | admits[cursor[3]]) == 0)
        cursor += 4;
    for (; cursor != end; ++cursor)
        if (admits[*cursor] != 0) break;
    return cursor;
}

// The positions in [from, to) whose check could start with the word at
// the copy's byte.
void MarkChecksStartingAt(const uint8_t* byte, LinearAddress address, LinearAddress to) {
    uint16_t word = WordIn(byte, 0);
    ForEachFirstWord([=](const PlacedWord& first) {
        if (word != first.PlacedWordValue) return;
        LinearAddress position = address - first.PlacedWordOffset;
        if (position < Candidates.CandidateFrom || position >= to) return;
        uint16_t index = static_cast<uint16_t>(position - Candidates.CandidateFrom);
        Candidates.CandidateBits[index >> 3] |= static_cast<uint8_t>(1 << (index & 7));
    });
}

// Every byte of the copy that a first word of [from, to) can begin at is
// read once; the copy covers the whole stretch.
void MarkCandidates(LinearAddress from, LinearAddress to) {
    Candidates.CandidateFrom = from;
    for (uint8_t& bits : Candidates.CandidateBits) bits = 0;
    const uint8_t* start = LookAhead.LookAheadBytes + (from - LookAhead.LookAheadBase);
    const uint8_t* end = start + (to - from) + kLastFirstWordOffset;
    for (const uint8_t* cursor = NextAdmittedByte(start, end); cursor != end; cursor = NextAdmittedByte(cursor + 1, end))
        MarkChecksStartingAt(cursor, from + (cursor - start), to);
}

// The first marked position from position on, or to; whole bytes of
// unmarked positions are passed at once.
LinearAddress NextCandidate(LinearAddress position, LinearAddress to) {
    uint16_t index = static_cast<uint16_t>(position - Candidates.CandidateFrom);
    uint16_t count = static_cast<uint16_t>(to - Candidates.CandidateFrom);
    while (index < count) {
        uint8_t bits = static_cast<uint8_t>(Candidates.CandidateBits[index >> 3] >> (index & 7));
        if (bits == 0) {
            index = static_cast<uint16_t>((index | 7) + 1);
            continue;
        }
        if ((bits & 1) != 0) return Candidates.CandidateFrom + index;
        ++index;
    }
    return to;
}

// The checks run at the candidates of [from, to) alone, which the copy
// covers.  A write of the checks may change the first words ahead: the
// candidates after it are marked again.
void ScanCoveredPositions(LinearAddress from, LinearAddress to) {
    MarkCandidates(from, to);
    uint16_t writes = LookAhead.LookAheadWrites;
    for (LinearAddress position = NextCandidate(from, to); position < to; position = NextCandidate(position + 1, to)) {
        RunChecksAt(position);
        if (LookAhead.LookAheadWrites == writes) continue;
        writes = LookAhead.LookAheadWrites;
        if (position + 1 < to) MarkCandidates(position + 1, to);
    }
}

// The copy is filled at the same positions as when every position asked
// for it: at the first one that it does not cover.
void ScanPositions(LinearAddress from, LinearAddress to) {
    while (from < to) {
        (void)LookAheadAt(from);
        LinearAddress covered = LookAhead.LookAheadBase + kCoveredPositions;
        LinearAddress end = covered < to ? covered : to;
        ScanCoveredPositions(from, end);
        from = end;
    }
}

void ShowProgress(uint16_t windowSegment) {
    ScreenChannel.Write("Memória: "_cp);
    ScreenChannel.WriteUnsigned(windowSegment >> 6, 4);
    ScreenChannel.Write(" kB"_cp);
    Screen().ShowNow();
    Screen().MoveCursor(1, Screen().CursorRow());
}

struct SummaryLine {
    uint8_t SummaryLineFinding;
    TextView SummaryLineText;
    TextView SummaryLineVirus;  // the name the platform is told
};

void TellMemoryInfection(TextView virus) {
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::MemoryInfection;
    event.ScanEventText = virus;
    TellScanEvent(event);
}

void WriteSummary() {
    static constexpr SummaryLine kLines[] = {
        {MemoryFinding::Jesus, "Jesus vírus"_cp, "Jesus"_cp},
        {MemoryFinding::PifPaf, "Pif-Paf vírus"_cp, "PifPaf"_cp},
        {MemoryFinding::Alex, "Alex vírus"_cp, "Alex"_cp},
        {MemoryFinding::Andromeda, "Andromeda 1.1 vírus"_cp, "Andromeda 1.1"_cp},
        {MemoryFinding::Coincidence, "Coincidence vírus"_cp, "Coincidence"_cp},
        {MemoryFinding::YankeeDoodle, "Yankee 44 vírus"_cp, "Yankee 44"_cp},
        {MemoryFinding::Dir2Fat, "Dir2Fat vírus"_cp, "Dir2Fat"_cp},
        {MemoryFinding::ComCom, "COMcom vírus"_cp, "COMcom"_cp},
        {MemoryFinding::Legozz, "LEGOzz vírus"_cp, "LEGOzz"_cp},
    };
    Screen().SetAttribute(15);
    for (const SummaryLine& line : kLines) {
        if (ScanFindings[line.SummaryLineFinding] == 0) continue;
        ScreenChannel.WriteLine(line.SummaryLineText);
        TellMemoryInfection(line.SummaryLineVirus);
    }
    Screen().SetAttribute(7);
}

bool AnyFinding() {
    for (uint8_t index = 0; index < kMemoryFindingCount; ++index)
        if (ScanFindings[index] != 0) return true;
    return false;
}

void SoundAlarm() {
    for (uint16_t step = 1; step <= 100; ++step) {
        Screen().StartTone(static_cast<uint16_t>(44 * step));
        Screen().Wait(2);
    }
    Screen().StopTone();
}

}  // namespace

bool FirstWordCanStartWith(uint8_t lowByte) { return kFirstBytes.FirstByteAdmits[lowByte] != 0; }

void ScanMemory(uint8_t (&findings)[kMemoryFindingCount]) {
    ScreenChannel.EndLine();
    ScanFindings = findings;
    LookAhead.LookAheadBase = -1;
    for (uint8_t& finding : findings) finding = 0;
    constexpr uint16_t kWindowParagraphs = 0x800;
    constexpr uint16_t kWindowBytes = 0x8000;
    uint16_t windowSegment = 0;
    ShowProgress(windowSegment);
    uint16_t end = static_cast<uint16_t>(MemoryTop + kWindowParagraphs);
    while (windowSegment < end) {
        LinearAddress windowStart = static_cast<LinearAddress>(windowSegment) * 16;
        ScanPositions(windowStart, windowStart + kWindowBytes);
        windowSegment = static_cast<uint16_t>(windowSegment + kWindowParagraphs);
        ShowProgress(windowSegment);
        if (windowSegment == 0) break;
    }
    ScreenChannel.Write("Memória:"_cp);
    ScreenChannel.EndLine();
    WriteSummary();
    if (!AnyFinding())
        ScreenChannel.Write("O.K. (?)"_cp);
    else
        SoundAlarm();
    ScreenChannel.EndLine();
    ScreenChannel.EndLine();
}

/*
 * Turns the command line, or a parameter file in its place, into the settings of the run. The tail
 * is first split into words, which are then joined without separators into one upper-case
 * OptionString; a parameter file, when read, replaces that string. Decoding looks option words up
 * in the string and sets ScanOptions, ExtensionList and MemoryTop. ResetOptions has to run before
 * decoding, because ExtensionList and MemoryTop are written there only when their option is
 * present.
 */
#include "app/Options.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/Platform.h"
#include "scan/RunState.h"

Text<kOptionStringLimit> OptionString;

namespace {

// Enough for any tail of 127 characters: 64 one-character words need 63 separators between them,
// 127 in all.
constexpr uint8_t kMaximumWords = 64;

struct CommandLineRecord {
    Text<127> CommandLineTail;
    uint8_t CommandLineWordStart[kMaximumWords];
    uint8_t CommandLineWordLength[kMaximumWords];
    uint8_t CommandLineWordCount;
};
// Value-initialised, so that the record is a constant zero in .bss: with
// its arrays left uninitialised the compiler would clear its text again in
// start-up code, after the start-up has cleared .bss.
CommandLineRecord CommandLine{};

constexpr uint16_t kParameterLineLimit = 80;
constexpr uint8_t kControlZ = 0x1A;

}  // namespace

void SplitCommandLine() {
    Dos().CommandTail(CommandLine.CommandLineTail);
    CommandLine.CommandLineWordCount = 0;
    TextView tail = CommandLine.CommandLineTail;
    uint16_t index = 0;
    while (index < tail.Length && CommandLine.CommandLineWordCount < kMaximumWords) {
        while (index < tail.Length && tail[index] <= ' ') ++index;
        // Blanks at the end of the tail lead here; without the break an empty word would be
        // recorded.
        if (index == tail.Length) break;
        uint16_t start = index;
        while (index < tail.Length && tail[index] > ' ') ++index;
        // Start and length fit a byte because the tail has at most 127 characters. " C: /KILL"
        // gives starts 1 and 4, lengths 2 and 5.
        CommandLine.CommandLineWordStart[CommandLine.CommandLineWordCount] = static_cast<uint8_t>(start);
        CommandLine.CommandLineWordLength[CommandLine.CommandLineWordCount] = static_cast<uint8_t>(index - start);
        ++CommandLine.CommandLineWordCount;
    }
}

uint8_t CommandLineWordCount() { return CommandLine.CommandLineWordCount; }

// The result is a view into the stored tail, not a copy, so another SplitCommandLine changes what
// it shows.
TextView CommandLineWord(uint8_t index) {
    if (index >= CommandLine.CommandLineWordCount) return TextView{};
    return CommandLine.CommandLineTail.View().Slice(CommandLine.CommandLineWordStart[index],
                                                   CommandLine.CommandLineWordLength[index]);
}

// FindText gives a one-based place, 0 for no match. A word that begins a longer one is found in it
// too: "/HELP" also switches on "/H". Check new option words against the existing ones for this.
bool OptionPresent(TextView word) { return FindText(OptionString, word) > 0; }

void UpperCaseAsciiLetters(Text<kOptionStringLimit>& text) {
    for (uint16_t index = 0; index < text.Length(); ++index) {
        uint8_t character = text[index];
        if (character >= 'a' && character <= 'z') text.Set(index, static_cast<uint8_t>(character - 32));
    }
}

// The slash that starts an option is all that parts it from the word before: "C:\DOS /kill"
// becomes "C:\DOS/KILL".
void BuildOptionString() {
    OptionString.Clear();
    for (uint8_t index = 0; index < CommandLineWordCount(); ++index) OptionString.Append(CommandLineWord(index));
    UpperCaseAsciiLetters(OptionString);
}

namespace {

// Reads a text file in the program's own small blocks: a line is its first
// 80 characters; the file ends at its physical end or at the first Ctrl-Z.
// A read that fails ends the reading; the whole lines read before it stay,
// the line it broke off is dropped, so no option is taken from half a word.
class ParameterFileReader {
public:
    explicit ParameterFileReader(FileHandle handle) : m_handle(handle) {}

    [[nodiscard]] bool ReadLine(Text<kParameterLineLimit>& line) {
        line.Clear();
        bool sawAny = false;
        for (;;) {
            uint8_t byte = 0;
            // At the end of the file, text without a line end still counts as a last line; with
            // nothing read there is no line.
            if (!NextByte(byte)) return sawAny && m_state == ReaderState::Ended;
            sawAny = true;
            if (byte == '\n') return true;
            if (byte == '\r') {
                uint8_t next = 0;
                // CR LF counts as one line end, even when the LF is the first byte of the next
                // block. A peek that fails here leaves the line whole, and the next call reports
                // the end.
                if (PeekByte(next) && next == '\n') (void)NextByte(next);
                return true;
            }
            line.Append(byte);
        }
    }

private:
    enum class ReaderState : uint8_t { Reading, Ended, Failed };

    [[nodiscard]] bool Fill() {
        // Ended and Failed are final: no further read is tried after either.
        if (m_state != ReaderState::Reading) return false;
        uint16_t read = 0;
        if (Failed(Dos().ReadFile(m_handle, m_buffer, sizeof m_buffer, read))) {
            m_state = ReaderState::Failed;
            return false;
        }
        if (read == 0) {
            m_state = ReaderState::Ended;
            return false;
        }
        m_filled = read;
        m_next = 0;
        return true;
    }
    [[nodiscard]] bool PeekByte(uint8_t& byte) {
        // Both indexes start at 0, so the first peek already fills the buffer.
        if (m_next == m_filled && !Fill()) return false;
        byte = m_buffer[m_next];
        if (byte == kControlZ) {
            m_state = ReaderState::Ended;
            // Dropping the rest of the block sends later peeks to Fill, which refuses because the
            // state is Ended.
            m_next = m_filled;
            return false;
        }
        return true;
    }
    [[nodiscard]] bool NextByte(uint8_t& byte) {
        if (!PeekByte(byte)) return false;
        ++m_next;
        return true;
    }

    FileHandle m_handle;
    uint8_t m_buffer[128];
    uint16_t m_filled = 0;
    uint16_t m_next = 0;
    ReaderState m_state = ReaderState::Reading;
};

}  // namespace

void ReadParameterFile() {
    Text<80> name;
    FormNameBesideProgram("EST"_cp, name);
    FileHandle handle = 0;
    if (Failed(Dos().OpenFile(name, FileAccess::ReadOnly, handle))) {
        ScreenChannel.WriteLine("A paraméter file hiányzik!"_cp);
        return;
    }
    // Cleared only after the open succeeded, so a missing file leaves the options of the command
    // line in force.
    OptionString.Clear();
    ParameterFileReader reader(handle);
    Text<kParameterLineLimit> line;
    while (reader.ReadLine(line)) OptionString.Append(line);
    if (OptionString.IsEmpty())
        ScreenChannel.WriteLine("A paraméter file üres!"_cp);
    else
        UpperCaseAsciiLetters(OptionString);
    IgnoreResult(Dos().CloseFile(handle));
}

void ResetOptions() {
    ScanOptions = ScanOptionsRecord{};
    // Groups of four, a dot and three characters each: the walk holds a
    // name's extension against each group.
    ExtensionList.Assign(".EXE.COM.DRV.BIN.SYS.OVR.OVL.OV1.OV2.OV3.OLY.APP"_cp);
    MemoryTop = kInitialMemoryTop;
}

namespace {

// The three characters after "/MEMTOP=" when they are three decimal digits
// from 256 to 640; 640 in every other case.
uint16_t MemoryLimitInKilobytes(uint16_t wordPosition) {
    constexpr uint16_t kDefaultKilobytes = 640;
    // The position is one-based: less 1 it is the index of the slash, and 8 more skips "/MEMTOP=".
    // In "/MEMTOP=512" the digits start at index 8 and end exactly at the length, 11.
    uint16_t first = wordPosition - 1 + 8;
    if (first + 3 > OptionString.Length()) return kDefaultKilobytes;
    uint16_t value = 0;
    for (uint16_t index = first; index < first + 3; ++index) {
        uint8_t character = OptionString[index];
        if (character < '0' || character > '9') return kDefaultKilobytes;
        value = static_cast<uint16_t>(value * 10 + (character - '0'));
    }
    if (value < 256 || value > 640) return kDefaultKilobytes;
    return value;
}

void DecodeMemoryTop() {
    uint16_t position = FindText(OptionString, "/MEMTOP="_cp);
    if (position == 0) return;
    uint16_t kilobytes = MemoryLimitInKilobytes(position);
    // 64 units to the kilobyte, so MemoryTop counts steps of 16 bytes. For 512 kB this is 32768,
    // and 30720 after the subtraction below; the message names the figure before it. The largest
    // product, 640 * 64 = 40960, fits 16 bits.
    MemoryTop = static_cast<uint16_t>(kilobytes * 64);
    ScreenChannel.WriteUnsigned(kilobytes);
    ScreenChannel.WriteLine(" kB-ig fogom vizsgálni a memóriát."_cp);
    MemoryTop = static_cast<uint16_t>(MemoryTop - 2048);
}

void DecodeFind() {
    if (!OptionPresent("/FIND"_cp)) {
        ScanOptions.Find = false;
        return;
    }
    // Relies on DecodeOptions having set Talk before it calls DecodeFind.
    if (ScanOptions.Talk) {
        ScreenChannel.WriteLine("Figyelem!    Ha \"Gyanús\" file-okat jelzek, még nem teljesen biztos,"_cp);
        ScreenChannel.WriteLine("hogy valódi vírust találtam. Jobb ilyenkor más keresővel is ellenőrizni,"_cp);
        ScreenChannel.WriteLine("vagy a szerzőt(engem) értesíteni a kiírt indexszám vagy a file megadásával."_cp);
        ScreenChannel.EndLine();
    }
    Screen().Wait(500);
    ScanOptions.Find = true;
}

struct DriveClassWord {
    TextView DriveClassWordText;
    uint8_t DriveClassWordBits;
};

// The bits of the words found are combined: "/NET/FIX" gives 1 + 4 = 5, and "/FULL" sets all four.
// A mask left at 0 makes RunProgram scan a path instead of drives.
void DecodeDriveClasses() {
    const DriveClassWord words[] = {
        {"/NET"_cp, 1}, {"/LOC"_cp, 2}, {"/FIX"_cp, 4}, {"/REM"_cp, 8}, {"/FULL"_cp, 15},
    };
    ScanOptions.DriveClassMask = 0;
    for (const DriveClassWord& word : words)
        if (OptionPresent(word.DriveClassWordText)) ScanOptions.DriveClassMask |= word.DriveClassWordBits;
}

}  // namespace

void DecodeOptions() {
    ScanOptions.Kill = OptionPresent("/KILL"_cp);
    ScanOptions.NoWriteTest = OptionPresent("/NOWR"_cp);
    if (OptionPresent("/ONLY"_cp)) ExtensionList.Assign(".COM.EXE."_cp);
    ScanOptions.Mail = OptionPresent("/MAIL"_cp);
    ScanOptions.Spec = OptionPresent("/SPEC"_cp);
    ScanOptions.Talk = OptionPresent("/TALK"_cp);
    ScanOptions.All = OptionPresent("/ALL"_cp);
    ScanOptions.Pak = OptionPresent("/PAK"_cp);
    ScanOptions.Report = OptionPresent("/REPORT"_cp);
    ScanOptions.Many = OptionPresent("/MANY"_cp);
    DecodeMemoryTop();
    DecodeFind();
    DecodeDriveClasses();
}

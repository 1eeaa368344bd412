#include "scan/FileExamination.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/ScanEvents.h"
#include "scan/RunState.h"
#include "scan/ScannedFile.h"
#include "scan/Suspicion.h"
#include "viruses/Recognisers.h"

namespace {

// A note on the file goes to the report channel and to the platform.
void WriteFileNote(TextView note) {
    ReportChannel.WriteLine(note);
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::Note;
    event.ScanEventFile = ScannedFileName();
    event.ScanEventText = note;
    TellScanEvent(event);
}

constexpr uint16_t kMzSignature = 0x5A4D;
constexpr uint16_t kZmSignature = 0x4D5A;
constexpr uint8_t kNearJump = 0xE9;
constexpr uint8_t kShortJump = 0xEB;
constexpr uint8_t kFarJump = 0xEA;

bool HeaderBytesAre(uint16_t offset, uint8_t first, uint8_t second) {
    return HeaderBuffer[offset] == first && HeaderBuffer[offset + 1] == second;
}

// The file is longer than the header, so anything short of 32 bytes is a
// failed read.
[[nodiscard]] bool ReadHeader() { return ReadScannedBytes(HeaderBuffer, kHeaderSize) == kHeaderSize; }

void WriteArchiveNotes() {
    if (!(ScanOptions.All && ScanOptions.Pak)) return;
    if (HeaderBytesAre(0x00, 0x60, 0xEA))
        WriteFileNote(" ** ARJ-tömörített file(?). Belül nem nézem meg!..."_cp);
    if (HeaderBytesAre(0x00, 'P', 'K'))
        WriteFileNote(" ** ZIP-tömörített file(?). Belül nem nézem meg!..."_cp);
    if (HeaderBytesAre(0x03, 'l', 'h'))
        WriteFileNote(" ** LHA-tömörített file(?). Belül nem nézem meg!..."_cp);
}

bool IsExeFile() {
    uint16_t signature = WordAt(HeaderBuffer, 0x00);
    return signature == kMzSignature || (signature == kZmSignature && ScanOptions.Spec);
}

void WriteExeNotes() {
    if (WordAt(HeaderBuffer, 0x1A) != 0 && ScanOptions.Talk)
        WriteFileNote(" Ez egy program Overlay állománya."_cp);
    if (WordAt(HeaderBuffer, 0x00) == kZmSignature) WriteFileNote("Ez egy Quarnelti-EXE file! (nem vírus)"_cp);
    if (!ScanOptions.Pak) return;
    if (HeaderBytesAre(0x1E, 'P', 'K'))
        WriteFileNote(" ** PkLite-tömörített file. Csak kívül nézem meg..."_cp);
    if (HeaderBytesAre(0x1C, 'R', 'J') && HeaderBytesAre(0x1E, 'S', 'X'))
        WriteFileNote(" ** ARJSFX-tömörített file. Csak kívül nézem meg..."_cp);
    if (HeaderBytesAre(0x1C, 'L', 'Z'))
        WriteFileNote(" ** LZEXE-tömörített file. Csak kívül nézem meg..."_cp);
}

// The entry point of an EXE program: the load image starts after the
// header, and CS is counted from there.  CS FFF0h is a large offset, not a
// negative segment.
void ExamineExeFile() {
    WriteExeNotes();
    uint32_t codeSegment = WordAt(HeaderBuffer, 0x16);
    uint32_t headerParagraphs = WordAt(HeaderBuffer, 0x08);
    uint32_t instructionPointer = WordAt(HeaderBuffer, 0x14);
    EntryOffset = 16 * codeSegment + 16 * headerParagraphs + instructionPointer;
    IgnoreResult(SeekScannedFile(EntryOffset));
    ReadEntryAndRecognise();
}

// A program that starts with a jump has its entry point at the jump's
// target.  The short jump gets the same +3 as the near one and its
// displacement is not sign-extended.
void ExamineJumpTarget() {
    if (HeaderBuffer[0] == kNearJump)
        EntryOffset = static_cast<uint16_t>(WordAt(HeaderBuffer, 0x01) + 3);
    else
        EntryOffset = static_cast<uint32_t>(HeaderBuffer[1]) + 3;
    if (EntryOffset + kEntrySize >= FileLength) {
        if (ScanOptions.Talk)
            WriteFileNote("A file vagy nem tartalmaz általam ismert vírust, vagy a vége hiányzik."_cp);
        return;
    }
    if (Failed(SeekScannedFile(EntryOffset))) {
        WriteFileNote("  Nem tudok a file-ban pozicionálni."_cp);
        return;
    }
    ReadEntryAndRecognise();
}

void ExamineOtherFile(TextView fullName) {
    if (FindText(fullName, "WIN.COM"_cp) > 0 && HeaderBuffer[0] == kFarJump) RepairWinCom();
    if (HeaderBuffer[0] == kNearJump || HeaderBuffer[0] == kShortJump) ExamineJumpTarget();
}

}  // namespace

// One request for the 256 bytes: DOS stops at the end of the file, which
// leaves the position just behind the last byte read, and every byte not
// read is 0.  On DOS a request per byte would cost a system call each.
void ReadEntryAndRecognise() {
    uint16_t offset = ReadScannedBytes(EntryBuffer, kEntrySize);
    for (; offset < kEntrySize; ++offset) EntryBuffer[offset] = 0;
    if (ScanOptions.Find) CheckSuspicion();
    RunRecognisers();
}

void ExamineFile(TextView fullName) {
    if (ScanOptions.Report) ReportChannel.WriteLine(fullName);
    FileOpenMode = FileAccess::ReadOnly;
    if (Failed(OpenScannedFile(fullName))) {
        WriteFileNote("  A file nem megnyitható."_cp);
        return;
    }
    FileLength = MeasureScannedFile();
    if (FileLength <= kHeaderSize) {
        if (ScanOptions.Talk) WriteFileNote("  A file túl rövid."_cp);
    } else if (!ReadHeader()) {
        WriteFileNote("  A file nem olvasható."_cp);
    } else {
        NoteExaminedFile();
        WriteArchiveNotes();
        if (IsExeFile())
            ExamineExeFile();
        else
            ExamineOtherFile(fullName);
    }
    CloseScannedFileIfOpen();
}

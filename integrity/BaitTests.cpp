/*
 * Detects infection by length: a 4096-byte program is written and closed, its attributes and time
 * stamp are set again, and it is then reopened and measured. The .EXE and .COM tests run the same
 * sequence, each with its own table of names, texts and byte generator. An unchanged bait is
 * deleted, while one of another length is kept, renamed if possible. The platform is told one of
 * three outcomes; the return value is true only for a changed bait, so a test that could not be
 * made returns false like a clean one.
 */
#include "integrity/BaitTests.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/ScanEvents.h"
#include "platform/Platform.h"
#include "scan/ScannedFile.h"

namespace {

// Both the number of bytes written and the length expected back. The EXE header's 8 pages of 512
// bytes give the same 4096, so the two must change together.
constexpr uint16_t kBaitLength = 4096;
constexpr int32_t kRoomNeeded = 8000;
constexpr uint8_t kBell = 7;

// The program's first instructions: jump over a no-op, then end the
// program through DOS function 4Ch.
constexpr uint8_t kEndingCode[] = {0xEB, 0x01, 0x90, 0xB4, 0x4C, 0xCD, 0x21};
constexpr uint8_t kNoOperation = 0x90;

// A valid EXE header of 512 bytes: 8 full pages, 32 paragraphs of header,
// entry at the start of the load module.
constexpr uint8_t kExeHeaderStart[] = {
    0x4D, 0x5A, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFB, 0x20, 0x72, 0x6A,
};
constexpr unsigned kExeHeaderSize = 0x200;

// The bait's contents come from a function of the offset, so the 4096 bytes need no buffer.
struct BaitTestValues {
    TextView BaitName;
    unsigned char (*BaitByte)(unsigned offset);
    TextView BaitInfectedName;
    TextView BaitCleanText;
    TextView BaitInfectionText;
    TextView BaitRenamedText;
    TextView BaitRenameFailedFirst;
    TextView BaitRenameFailedSecond;
};

uint8_t CodeByte(unsigned offset) {
    return offset < sizeof kEndingCode ? kEndingCode[offset] : kNoOperation;
}

// Write results are ignored here; a bait cut short shows up only as a different length when it is
// measured.
void WriteBait(FileHandle handle, const BaitTestValues& bait) {
    for (unsigned offset = 0; offset < kBaitLength; ++offset) {
        uint8_t byte = bait.BaitByte(offset);
        uint16_t written = 0;
        IgnoreResult(Dos().WriteFile(handle, &byte, 1, written));
    }
}

// Function 57h works on a handle: the bait's date and time are touched on
// an opening of its own, after the close.
void TouchTimeStamp(TextView name) {
    FileHandle handle = 0;
    if (Failed(Dos().OpenFile(name, FileAccess::ReadWrite, handle))) return;
    uint32_t stamp = 0;
    // The stamp just read is written back as it was: the request is made, but the date and time
    // keep their value.
    if (!Failed(Dos().GetTimeStamp(handle, stamp))) IgnoreResult(Dos().SetTimeStamp(handle, stamp));
    IgnoreResult(Dos().CloseFile(handle));
}

void TouchAttributes(TextView name) {
    uint16_t attributes = 0;
    if (!Failed(Dos().GetAttributes(name, attributes))) IgnoreResult(Dos().SetAttributes(name, attributes));
}

// The length after opening again; a bait that cannot be opened counts as 0.
uint32_t MeasureBait(TextView name) {
    FileHandle handle = 0;
    if (Failed(Dos().OpenFile(name, FileAccess::ReadWrite, handle))) return 0;
    uint32_t length = 0;
    // Seeking 0 bytes from the end yields the length; a failed seek counts as 0, like a failed
    // open.
    if (Failed(Dos().SeekFile(handle, SeekOrigin::End, 0, length))) length = 0;
    IgnoreResult(Dos().CloseFile(handle));
    return length;
}

// When the rename fails, the bait stays on the disk under its first name, and the user is told so
// in three lines.
void KeepInfectedBait(const BaitTestValues& bait) {
    if (!Failed(Dos().RenameFile(bait.BaitName, bait.BaitInfectedName))) {
        ScreenChannel.WriteLine(bait.BaitRenamedText);
        return;
    }
    ScreenChannel.WriteLine(bait.BaitRenameFailedFirst);
    ScreenChannel.WriteLine(bait.BaitRenameFailedSecond);
    ScreenChannel.WriteLine("és az újat is, persze csak akkor, ha nem tudja a program kiirtani..."_cp);
}

void TellBaitResult(const BaitTestValues& bait, BaitOutcome outcome) {
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::BaitResult;
    event.ScanEventText = bait.BaitName;
    event.ScanEventBait = outcome;
    TellScanEvent(event);
}

bool RunBaitTest(const BaitTestValues& bait) {
    // Checked before anything is created, because a bait that ran out of room would be measured as
    // changed. Exactly 8000 free bytes are not enough.
    if (!(Dos().FreeSpace(0) > kRoomNeeded)) {
        ScreenChannel.WriteLine(" A lemezen nincs elég hely (min. 8 kB). Teszt nem történt."_cp);
        TellBaitResult(bait, BaitOutcome::NotTested);
        return false;
    }
    FileOpenMode = FileAccess::ReadWrite;
    FileHandle handle = 0;
    if (Failed(Dos().CreateFile(bait.BaitName, 0, handle))) {
        ScreenChannel.WriteLine(" A lemez nem írható. Teszt nem történt."_cp);
        TellBaitResult(bait, BaitOutcome::NotTested);
        return false;
    }
    WriteBait(handle, bait);
    // The close comes before the touching and measuring, so that a change made on closing is
    // already in the measured length.
    IgnoreResult(Dos().CloseFile(handle));
    TouchAttributes(bait.BaitName);
    TouchTimeStamp(bait.BaitName);
    // Any other length, shorter ones and 0 included, takes the path for an infected bait below.
    if (MeasureBait(bait.BaitName) == kBaitLength) {
        ScreenChannel.WriteLine(bait.BaitCleanText);
        IgnoreResult(Dos().DeleteFile(bait.BaitName));
        TellBaitResult(bait, BaitOutcome::Clean);
        return false;
    }
    ScreenChannel.Write(kBell);
    ScreenChannel.Write(bait.BaitInfectionText);
    ScreenChannel.Write(kBell);
    ScreenChannel.EndLine();
    KeepInfectedBait(bait);
    TellBaitResult(bait, BaitOutcome::Infected);
    return true;
}

}  // namespace

// Offsets 0 to 33 come from the header table, 34 to 511 are 0, and the code starts at 512, where
// the header says the load module begins. Offset 519 is past the seven code bytes and gives the
// first filler no-op.
unsigned char ExeBaitByte(unsigned offset) {
    if (offset < sizeof kExeHeaderStart) return kExeHeaderStart[offset];
    if (offset < kExeHeaderSize) return 0;
    return CodeByte(offset - kExeHeaderSize);
}

unsigned char ComBaitByte(unsigned offset) { return CodeByte(offset); }

bool BaitTestExe() {
    static constexpr BaitTestValues kExeBait = {
        "tst!fil.exe"_cp,
        &ExeBaitByte,
        "SENDTOME.VRS"_cp,
        ".EXE file teszt rendben!"_cp,
        " Az .EXE file-ok nyitáskor vagy záráskor megfertőződnek!"_cp,
        "Tesztfile átnevezve. Az új név: SendToMe.Vrs"_cp,
        "A tesztfile nem átnevezhető (Már létezik a SendToMe.Vrs file.)."_cp,
        "Ha lehet, küldd el nekem az átnevezett régi SendToMe.Vrs file-t,"_cp,
    };
    return RunBaitTest(kExeBait);
}

// The sample's extension differs from the .EXE test's, so both changed baits can be kept side by
// side.
bool BaitTestCom() {
    static constexpr BaitTestValues kComBait = {
        "user@example.com"_cp,
        &ComBaitByte,
        "SENDTOME.VIR"_cp,
        ".COM file teszt rendben!"_cp,
        " A .COM file-ok nyitáskor vagy záráskor megfertőződnek!"_cp,
        "Tesztfile átnevezve. Az új név: SendToMe.Vir"_cp,
        "A tesztfile nem átnevezhető (Már létezik a SendToMe.Vir file.)."_cp,
        "Ha lehet, küldd el nekem az átnevezett régi SendToMe.Vir file-t,"_cp,
    };
    return RunBaitTest(kComBait);
}

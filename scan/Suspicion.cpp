#include "scan/Suspicion.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/ScanEvents.h"
#include "scan/RunState.h"
#include "scan/ScannedFile.h"
#include "scan/Walk.h"

namespace {

constexpr uint16_t kPositionsTried = 33;
constexpr uint8_t kNearCall = 0xE8;
constexpr uint8_t kPopBx = 0x5B;
constexpr uint8_t kPopSi = 0x5E;
constexpr uint8_t kSampleMark = '!';

bool IsHit(uint16_t position) {
    return EntryBuffer[position] == kNearCall && EntryBuffer[position + 1] == 0 && EntryBuffer[position + 2] == 0 &&
           (EntryBuffer[position + 3] == kPopBx || EntryBuffer[position + 3] == kPopSi);
}

// The number the user quotes when asking about the file: the bytes that
// follow the entry buffer up to the end of the file, less another 256.
int32_t SuspicionIndex() {
    return static_cast<int32_t>(FileLength) - static_cast<int32_t>(ScannedFilePosition()) - 256;
}

uint8_t DriveOfName(TextView fullName) {
    if (fullName.Length >= 2 && fullName[1] == ':') {
        uint8_t letter = fullName[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<uint8_t>(letter - 32);
        return static_cast<uint8_t>(letter - 'A' + 1);
    }
    return 0;
}

// Writes the complement of every byte of the scanned file into the copy;
// false unless every byte went in.  The failure has no effect on the
// examination.
[[nodiscard]] bool CopyComplemented(FileHandle copy) {
    if (Failed(SeekScannedFile(0))) return false;
    uint8_t block[128];
    uint32_t left = FileLength;
    while (left > 0) {
        uint16_t wanted = left < sizeof block ? static_cast<uint16_t>(left) : static_cast<uint16_t>(sizeof block);
        uint16_t read = 0;
        if (Failed(Dos().ReadFile(ScannedFileHandle(), block, wanted, read)) || read == 0) return false;
        for (uint16_t index = 0; index < read; ++index) block[index] = static_cast<uint8_t>(~block[index]);
        uint16_t written = 0;
        if (Failed(Dos().WriteFile(copy, block, read, written)) || written != read) return false;
        left -= read;
    }
    return true;
}

// A copy is made whole or not at all: a part of one is deleted again, and
// only a whole copy is named to the user.
[[nodiscard]] bool MakeWholeCopy(TextView copyName) {
    FileHandle copy = 0;
    if (Failed(Dos().CreateFile(copyName, 0, copy))) return false;
    bool copied = CopyComplemented(copy);
    bool closed = !Failed(Dos().CloseFile(copy));
    if (copied && closed) return true;
    IgnoreResult(Dos().DeleteFile(copyName));
    return false;
}

// Free space is at most 7FFFFFFFh and below 0 for a drive that does not
// answer; a file length is unsigned and may reach 2 GiB or more.  Compared
// as signed, such a length turns negative, a copy is always tried, and a
// small drive fills up with a part of one.
bool HasRoomForCopy(int32_t freeSpace) {
    return freeSpace > 0 && static_cast<uint32_t>(freeSpace) > FileLength;
}

void TellSampleCopy(TextView fullName, TextView copyName) {
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::SampleCopy;
    event.ScanEventFile = fullName;
    event.ScanEventText = copyName;
    TellScanEvent(event);
}

void TellSuspicion(int32_t index, uint16_t position) {
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::Suspicious;
    event.ScanEventFile = CurrentFileName;
    event.ScanEventNumber = index;
    event.ScanEventPosition = position;
    TellScanEvent(event);
}

void CopyNameOf(TextView fullName, Text<128>& copyName) {
    copyName.Assign(fullName.Slice(0, static_cast<uint16_t>(fullName.Length - 1)));
    copyName.Append(kSampleMark);
}

void NameSampleCopy(TextView copyName) {
    ScreenChannel.Write("  Gyanús file másolata: "_cp);
    ScreenChannel.WriteLine(copyName);
}

}  // namespace

bool MakeSampleCopy(TextView fullName) {
    // The copy's name ends in "!": a file that already does would be
    // written over by its own copy.
    if (fullName.IsEmpty() || fullName[fullName.Length - 1] == kSampleMark) return false;
    int32_t freeSpace = Dos().FreeSpace(DriveOfName(fullName));
    if (!HasRoomForCopy(freeSpace)) {
        if (ScanOptions.Talk) ScreenChannel.WriteLine("  Nincs elég hely a másolatnak."_cp);
        return false;
    }
    uint32_t position = ScannedFilePosition();
    Text<128> copyName;
    CopyNameOf(fullName, copyName);
    bool made = MakeWholeCopy(copyName);
    if (made) {
        NameSampleCopy(copyName);
        TellSampleCopy(fullName, copyName);
    }
    IgnoreResult(SeekScannedFile(position));
    return made;
}

namespace {

// Every hit names the copy; it is made once, at the first hit that can
// make it whole: made again under the same name, a copy that failed
// half-way would destroy the whole one named before.
void NameOrMakeSampleCopy(bool& copied) {
    if (!copied) {
        copied = MakeSampleCopy(CurrentFileName);
        return;
    }
    Text<128> copyName;
    CopyNameOf(CurrentFileName, copyName);
    NameSampleCopy(copyName);
}

}  // namespace

void CheckSuspicion() {
    bool copied = false;
    for (uint16_t position = 0; position < kPositionsTried; ++position) {
        if (!IsHit(position)) continue;
        ReportChannel.Write("  Gyanús! "_cp);
        ReportChannel.Write("Index:"_cp);
        int32_t index = SuspicionIndex();
        ReportChannel.WriteSigned(index, 6);
        ReportChannel.Write(":"_cp);
        ReportChannel.WriteUnsigned(position);
        ReportChannel.EndLine();
        TellSuspicion(index, position);
        if (ScanOptions.Mail) NameOrMakeSampleCopy(copied);
        ++ScanTotals.Suspicious;
    }
}

// PifPaf and LEGOzz, removed from COM and EXE programs alike: in a COM
// program the first three bytes come back; in an EXE program the header's
// start address (and for PifPaf the stack) and size are rebuilt.  Both cut
// the virus off at the entry point.

#include "base/Cp437.h"
#include "console/Channels.h"
#include "scan/ScannedFile.h"
#include "viruses/Recognisers.h"
#include "viruses/RemovalFrame.h"

namespace {

constexpr uint8_t kNearJump = 0xE9;
constexpr uint16_t kMzSignature = 0x5A4D;
constexpr uint16_t kZmSignature = 0x4D5A;
constexpr uint8_t kRebuiltHeaderSize = 30;

enum class InfectedShape : uint8_t { Com, Exe, Neither };

// A COM program whose length is the jump's word plus the virus's constant,
// taken in 16 bits: only a length below 65536 can match.
InfectedShape ShapeOf(int32_t length, uint16_t comLengthConstant) {
    uint16_t expected = static_cast<uint16_t>(WordAt(HeaderBuffer, 0x01) + comLengthConstant);
    if (HeaderBuffer[0] == kNearJump && length == static_cast<int32_t>(expected)) return InfectedShape::Com;
    uint16_t signature = WordAt(HeaderBuffer, 0x00);
    if (signature == kMzSignature || signature == kZmSignature) return InfectedShape::Exe;
    return InfectedShape::Neither;
}

void PutWord(uint8_t* buffer, uint16_t offset, uint16_t word) {
    buffer[offset] = static_cast<uint8_t>(word & 0xFF);
    buffer[offset + 1] = static_cast<uint8_t>(word >> 8);
}

// The size fields of an EXE header for a program of `size` bytes: the
// bytes in the last page and the pages, the last one counted even if
// partly used.
void SetExeSize(uint32_t size) {
    PutWord(HeaderBuffer, 0x02, static_cast<uint16_t>(size % 512));
    PutWord(HeaderBuffer, 0x04, static_cast<uint16_t>(size / 512 + (size % 512 != 0 ? 1 : 0)));
}

// PifPaf keeps what it replaced 718 bytes past the entry point, unencoded.
RemovalOutcome RemovePifPaf(int32_t length) {
    constexpr int32_t kStoredFromEntry = 718;
    int32_t entry = static_cast<int32_t>(EntryOffset);
    switch (ShapeOf(length, 763)) {
    case InfectedShape::Com: {
        int32_t storedAt = static_cast<uint16_t>(WordAt(HeaderBuffer, 0x01) + 3 + kStoredFromEntry);
        if (!RangeInsideFile(storedAt, 3, length) || !RangeInsideFile(entry, 0, length)) return RemovalOutcome::LeftAlone;
        uint8_t stored[3];
        if (!ReadStoredBytes(storedAt, stored, 3)) return RemovalOutcome::LeftAlone;
        for (uint8_t index = 0; index < 3; ++index) EntryBuffer[index] = stored[index];
        return RewriteStartAndCut(EntryBuffer, 3, entry);
    }
    case InfectedShape::Exe: {
        int32_t storedAt = entry + kStoredFromEntry;
        if (entry < 0 || !RangeInsideFile(storedAt, kRebuiltHeaderSize, length) || !RangeInsideFile(entry, 0, length))
            return RemovalOutcome::LeftAlone;
        uint8_t stored[kRebuiltHeaderSize];
        if (!ReadStoredBytes(storedAt, stored, kRebuiltHeaderSize)) return RemovalOutcome::LeftAlone;
        for (uint8_t index = 0; index < kRebuiltHeaderSize; ++index) EntryBuffer[index] = stored[index];
        PutWord(HeaderBuffer, 0x0E, WordAt(EntryBuffer, 0x00));
        PutWord(HeaderBuffer, 0x10, WordAt(EntryBuffer, 0x02));
        PutWord(HeaderBuffer, 0x16, WordAt(EntryBuffer, 0x04));
        PutWord(HeaderBuffer, 0x14, WordAt(EntryBuffer, 0x06));
        SetExeSize(EntryOffset);
        return RewriteStartAndCut(HeaderBuffer, kRebuiltHeaderSize, entry);
    }
    case InfectedShape::Neither:
        break;
    }
    return RemovalOutcome::LeftAlone;
}

// LEGOzz keeps what it replaced near the entry point, every byte XORed with
// the key byte at entry offset 46h.
RemovalOutcome RemoveLegozz(int32_t length) {
    constexpr uint32_t kVirusLength = 1000;
    constexpr uint16_t kKeyOffset = 0x46;
    constexpr uint16_t kCodedStartOffset = 0x63;
    uint8_t key = EntryBuffer[kKeyOffset];
    int32_t entry = static_cast<int32_t>(EntryOffset);
    // The key, and in a COM program the coded start, come from
    // examination's reading: they must still be the file's own.
    if (!EntryBytesStillInFile(kKeyOffset, &key, 1)) return RemovalOutcome::LeftAlone;
    switch (ShapeOf(length, 3 + kVirusLength)) {
    case InfectedShape::Com:
        if (!RangeInsideFile(entry, 0, length)) return RemovalOutcome::LeftAlone;
        if (!EntryBytesStillInFile(kCodedStartOffset, EntryBuffer + kCodedStartOffset, 3))
            return RemovalOutcome::LeftAlone;
        for (uint16_t offset = kCodedStartOffset; offset <= 0x65; ++offset)
            EntryBuffer[offset] = static_cast<uint8_t>(EntryBuffer[offset] ^ key);
        return RewriteStartAndCut(EntryBuffer + kCodedStartOffset, 3, entry);
    case InfectedShape::Exe: {
        constexpr uint8_t kReread = 128;
        if (entry < 0 || !RangeInsideFile(entry, kReread, length) || FileLength < kVirusLength)
            return RemovalOutcome::LeftAlone;
        uint8_t reread[kReread];
        if (!ReadStoredBytes(entry, reread, kReread)) return RemovalOutcome::LeftAlone;
        for (uint8_t index = 0; index < kReread; ++index) EntryBuffer[index] = reread[index];
        auto decoded = [&](uint16_t offset) {
            return static_cast<uint16_t>((EntryBuffer[offset] ^ key) | ((EntryBuffer[offset + 1] ^ key) << 8));
        };
        PutWord(HeaderBuffer, 0x14, decoded(0x66));
        PutWord(HeaderBuffer, 0x16, decoded(0x68));
        SetExeSize(FileLength - kVirusLength);
        return RewriteStartAndCut(HeaderBuffer, kRebuiltHeaderSize, entry);
    }
    case InfectedShape::Neither:
        break;
    }
    return RemovalOutcome::LeftAlone;
}

constexpr uint8_t kPifPafBytes[] = {0x1E, 0x06, 0xB8, 0xFE, 0x4B, 0xCD, 0x21, 0x81, 0xFF, 0x00};
constexpr uint8_t kLegozzBytes[] = {0x03, 0xC1, 0x8E, 0xD0, 0xE8, 0x00, 0x00, 0x5D, 0x83, 0xED};

constexpr VirusPattern kPifPaf{0x09, kPifPafBytes, sizeof kPifPafBytes};
constexpr VirusPattern kLegozz{0x2B, kLegozzBytes, sizeof kLegozzBytes};

}  // namespace

void CheckPifPaf() {
    if (!EntryBufferMatches(kPifPaf)) return;
    if (ReportFinding("PifPaf"_cp, " -- PifPaf vírus! "_cp) == RemovalGate::ReportOnly) return;
    if (!OpenForRemoval(kPifPaf)) return;
    FinishRemoval(RemovePifPaf(CurrentFileLength()), " == PifPaf kiirtva..."_cp);
}

void CheckLEGOzz() {
    if (!EntryBufferMatches(kLegozz)) return;
    if (ReportFinding("LEGOzz"_cp, " -- LEGOzz vírus! "_cp) == RemovalGate::ReportOnly) return;
    if (!OpenForRemoval(kLegozz)) return;
    FinishRemoval(RemoveLegozz(CurrentFileLength()), " == LEGOzz kiirtva..."_cp);
}

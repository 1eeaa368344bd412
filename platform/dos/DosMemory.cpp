#include "platform/dos/DosMemory.h"

#include "platform/dos/FarMemory.h"

namespace {

constexpr uint16_t kLastOffset = 0xFFFF;
// The byte after segment:FFFFh is the first byte of the segment 1000h
// paragraphs on (linear address segment * 16 + offset + 1).
constexpr uint16_t kParagraphsPerSegment = 0x1000;

[[nodiscard]] uint16_t SegmentAfter(uint16_t segment) { return static_cast<uint16_t>(segment + kParagraphsPerSegment); }

}  // namespace

uint8_t LiveMemory::ReadByte(uint16_t segment, uint16_t offset) { return FarReadByte(segment, offset); }

// A word at offset FFFFh is read as two bytes: as one word it would run past
// the end of the segment, which the processor does not allow.
uint16_t LiveMemory::ReadWord(uint16_t segment, uint16_t offset) {
    if (offset != kLastOffset) return FarReadWord(segment, offset);
    return static_cast<uint16_t>(FarReadByte(SegmentAfter(segment), 0) << 8 | FarReadByte(segment, offset));
}

void LiveMemory::WriteByte(uint16_t segment, uint16_t offset, uint8_t value) { FarWriteByte(segment, offset, value); }

void LiveMemory::WriteWord(uint16_t segment, uint16_t offset, uint16_t value) {
    if (offset != kLastOffset) {
        FarWriteWord(segment, offset, value);
        return;
    }
    FarWriteByte(segment, offset, static_cast<uint8_t>(value));
    FarWriteByte(SegmentAfter(segment), 0, static_cast<uint8_t>(value >> 8));
}

void LiveMemory::ReadBytes(uint16_t segment, uint16_t offset, uint8_t* bytes, uint16_t count) {
    FarReadBytes(segment, offset, bytes, count);
}

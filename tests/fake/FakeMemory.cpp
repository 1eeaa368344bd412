/*
 * Turns segment:offset accesses into linear addresses and sends them, like the test API's words,
 * vectors and loads, through ByteAt or SetByteAt, whose bounds checks keep every access inside the
 * array.
 */
#include "tests/fake/FakeMemory.h"

FakeMemory::FakeMemory() { Reset(); }

void FakeMemory::Reset() {
    m_bytes.assign(kSize, 0);
    // Must follow the fill, which would zero it: 640 is 0280h, so 80h goes to 413h and 02h to
    // 414h.
    SetWordAt(kBaseMemorySizeAddress, kCleanBaseMemoryKilobytes);
}

uint8_t FakeMemory::ByteAt(uint32_t linear) const { return linear < kSize ? m_bytes[linear] : 0; }

void FakeMemory::SetByteAt(uint32_t linear, uint8_t value) {
    if (linear < kSize) m_bytes[linear] = value;
}

// Little-endian, byte by byte, so that a word straddling the end of the
// megabyte keeps its low byte.
uint16_t FakeMemory::WordAt(uint32_t linear) const {
    return static_cast<uint16_t>(ByteAt(linear) | (ByteAt(linear + 1) << 8));
}

void FakeMemory::SetWordAt(uint32_t linear, uint16_t value) {
    SetByteAt(linear, static_cast<uint8_t>(value & 0xFF));
    SetByteAt(linear + 1, static_cast<uint8_t>(value >> 8));
}

void FakeMemory::Load(uint32_t linear, const std::vector<uint8_t>& bytes) {
    for (size_t index = 0; index < bytes.size(); ++index) SetByteAt(linear + static_cast<uint32_t>(index), bytes[index]);
}

void FakeMemory::SetInterruptVector(uint8_t number, uint16_t segment, uint16_t offset) {
    // Four bytes per vector: for 21h the offset goes to 84h and the segment to 86h.
    SetWordAt(uint32_t{number} * 4, offset);
    SetWordAt(uint32_t{number} * 4 + 2, segment);
}

uint8_t FakeMemory::ReadByte(uint16_t segment, uint16_t offset) { return ByteAt(LinearAddress(segment, offset)); }

// At offset FFFFh the high byte comes from the next linear address, not from offset 0 of the
// segment.
uint16_t FakeMemory::ReadWord(uint16_t segment, uint16_t offset) { return WordAt(LinearAddress(segment, offset)); }

void FakeMemory::WriteByte(uint16_t segment, uint16_t offset, uint8_t value) {
    SetByteAt(LinearAddress(segment, offset), value);
}

void FakeMemory::WriteWord(uint16_t segment, uint16_t offset, uint16_t value) {
    SetWordAt(LinearAddress(segment, offset), value);
}

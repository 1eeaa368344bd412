#pragma once
// Reads and writes outside the program's own segment.  The compiler's
// pointers are offsets in DS, so memory elsewhere is reached through FS with
// a segment override.  FS is loaded again for every access: the compiler
// never uses it, and a resident program or the BIOS may change it between
// two accesses.  Offsets go in a 32-bit register with the upper half zero,
// as the compiler addresses everything.

#include <stdint.h>

[[nodiscard]] inline uint8_t FarReadByte(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

// A word at offset FFFFh would run past the segment's end, which a 386
// answers with an exception; the caller splits such a word into bytes.
[[nodiscard]] inline uint16_t FarReadWord(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

inline void FarWriteByte(uint16_t segment, uint16_t offset, uint8_t value) {
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)"
                 :
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)), "q"(value)
                 : "memory");
}

inline void FarWriteWord(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %2, %%fs:(%1)"
                 :
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)), "r"(value)
                 : "memory");
}

// The segment that DOS loaded the program into: CS, DS, ES and SS all hold it.
[[nodiscard]] inline uint16_t ProgramSegment() {
    uint16_t segment;
    asm("movw %%ds, %0" : "=r"(segment));
    return segment;
}

// The offset of an object of the program in its segment, for DOS and the
// BIOS, which take addresses as DS:DX and the like.
[[nodiscard]] inline uint16_t NearOffset(const volatile void* object) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object));
}

// `count` bytes from segment:offset into the program's own segment, in one
// string move (ES is the program's segment, as the compiler assumes; the
// direction flag is clear).  The bytes must not run past the segment's end.
inline void FarReadBytes(uint16_t segment, uint16_t offset, uint8_t* bytes, uint16_t count) {
    uint32_t source = offset;
    uint32_t destination = NearOffset(bytes);
    uint32_t left = count;
    asm volatile("movw %w3, %%fs\n\trep movsb %%fs:(%%esi), %%es:(%%edi)"
                 : "+S"(source), "+D"(destination), "+c"(left)
                 : "r"(segment)
                 : "memory");
}

// `count` (1 or more) words from segment:offset on, each a character of
// `characters` (in the program's segment) with `attribute` above it: a run
// of text cells in video memory, four instructions a cell (the direction
// flag is clear).
inline void FarWriteCells(uint16_t segment, uint16_t offset, const uint8_t* characters, uint8_t count,
                          uint8_t attribute) {
    uint32_t source = NearOffset(characters);
    uint32_t destination = offset;
    uint32_t left = count;
    uint16_t cell = static_cast<uint16_t>(attribute << 8);
    asm volatile("movw %w4, %%fs\n"
                 "1:\n\t"
                 "lodsb (%%esi), %%al\n\t"
                 "movw %%ax, %%fs:(%%edi)\n\t"
                 "addl $2, %%edi\n\t"
                 "loopl 1b"
                 : "+S"(source), "+D"(destination), "+c"(left), "+a"(cell)
                 : "r"(segment)
                 : "memory");
}

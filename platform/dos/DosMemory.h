/*
 * Passes segment:offset accesses straight to the far-memory helpers, except a word at offset
 * FFFFh, which becomes two single-byte accesses.
 */
#pragma once
// The first megabyte as the running machine holds it.

#include <stdint.h>

#include "platform/Platform.h"

class LiveMemory final : public MemoryView {
public:
    uint8_t ReadByte(uint16_t segment, uint16_t offset) override;
    uint16_t ReadWord(uint16_t segment, uint16_t offset) override;
    void WriteByte(uint16_t segment, uint16_t offset, uint8_t value) override;
    void WriteWord(uint16_t segment, uint16_t offset, uint16_t value) override;
    // Not split as words are: offset + count must not exceed 10000h.
    void ReadBytes(uint16_t segment, uint16_t offset, uint8_t* bytes, uint16_t count) override;
};

#pragma once
// The first megabyte of real-mode memory as a byte array, for the unit
// tests: a clean machine holds zeros everywhere but the BIOS base-memory
// size at 0040:0013, which says 640 KB.  Addresses past the megabyte (a
// segment near FFFFh with a large offset) read as 0 and drop writes.

#include <cstdint>
#include <vector>

#include "platform/Platform.h"

class FakeMemory final : public MemoryView {
public:
    static constexpr uint32_t kSize = 0x100000;
    static constexpr uint32_t kBaseMemorySizeAddress = 0x413;  // 0040:0013
    static constexpr uint16_t kCleanBaseMemoryKilobytes = 640;

    FakeMemory();
    FakeMemory(const FakeMemory&) = delete;
    FakeMemory& operator=(const FakeMemory&) = delete;

    void Reset();

    uint8_t ReadByte(uint16_t segment, uint16_t offset) override;
    uint16_t ReadWord(uint16_t segment, uint16_t offset) override;
    void WriteByte(uint16_t segment, uint16_t offset, uint8_t value) override;
    void WriteWord(uint16_t segment, uint16_t offset, uint16_t value) override;

    // Test API, by linear address.
    [[nodiscard]] static uint32_t LinearAddress(uint16_t segment, uint16_t offset) {
        return uint32_t{segment} * 16 + offset;
    }
    [[nodiscard]] uint8_t ByteAt(uint32_t linear) const;
    [[nodiscard]] uint16_t WordAt(uint32_t linear) const;
    void SetByteAt(uint32_t linear, uint8_t value);
    void SetWordAt(uint32_t linear, uint16_t value);
    // Copies `bytes` in from `linear` on; what passes the megabyte is dropped.
    void Load(uint32_t linear, const std::vector<uint8_t>& bytes);
    // Entry `number` of the vector table at 0000:0000: offset, then segment.
    void SetInterruptVector(uint8_t number, uint16_t segment, uint16_t offset);
    [[nodiscard]] const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

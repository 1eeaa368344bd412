#pragma once
// Real-mode memory on the host: a raw image from linear address 0, by
// default a clean machine of 1 MiB zeros whose BIOS reports 640 KB.  Reads
// past the image's end give 0 and writes there are dropped, so a short dump
// can be checked as well as a whole one.

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/Platform.h"

class HostMemory final : public MemoryView {
public:
    HostMemory();
    // False when the file is no regular file or cannot be read.  An image
    // longer than 1 MiB gives its first MiB: real-mode memory ends there.
    [[nodiscard]] bool LoadImage(const std::string& path);
    [[nodiscard]] bool SaveImage(const std::string& path) const;

    uint8_t ReadByte(uint16_t segment, uint16_t offset) override;
    uint16_t ReadWord(uint16_t segment, uint16_t offset) override;
    void WriteByte(uint16_t segment, uint16_t offset, uint8_t value) override;
    void WriteWord(uint16_t segment, uint16_t offset, uint16_t value) override;
    void ReadBytes(uint16_t segment, uint16_t offset, uint8_t* bytes, uint16_t count) override;

private:
    uint8_t ByteAt(uint32_t linear) const { return linear < m_bytes.size() ? m_bytes[linear] : 0; }
    void SetByteAt(uint32_t linear, uint8_t value) {
        if (linear < m_bytes.size()) m_bytes[linear] = value;
    }
    std::vector<uint8_t> m_bytes;
};

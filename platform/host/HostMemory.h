#pragma once
// Real-mode memory on the host: a raw image from linear address 0, by
// default a clean machine of 1 MiB zeros whose BIOS reports 640 KB.  Reads
// past the image's end give 0 and writes there are dropped, so a short dump
// can be checked as well as a whole one.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/Platform.h"

// Bytes that start as zeros without being written: calloc takes a block
// this large fresh from the system, whose pages read as zeros until used,
// so the parts of the mebibyte a run never looks at (all of it with /NOMEM)
// cost no page faults.
class ZeroedBytes {
public:
    explicit ZeroedBytes(size_t size);
    ZeroedBytes(ZeroedBytes&& other) noexcept : m_bytes(other.m_bytes), m_size(other.m_size) {
        other.m_bytes = nullptr;
        other.m_size = 0;
    }
    ZeroedBytes& operator=(ZeroedBytes&& other) noexcept;
    ZeroedBytes(const ZeroedBytes&) = delete;
    ZeroedBytes& operator=(const ZeroedBytes&) = delete;
    ~ZeroedBytes();

    [[nodiscard]] uint8_t* data() { return m_bytes; }
    [[nodiscard]] const uint8_t* data() const { return m_bytes; }
    [[nodiscard]] size_t size() const { return m_size; }
    uint8_t& operator[](size_t index) { return m_bytes[index]; }
    uint8_t operator[](size_t index) const { return m_bytes[index]; }
    // Fewer bytes count from now on; the room stays.
    void CutTo(size_t size) { m_size = size < m_size ? size : m_size; }

private:
    uint8_t* m_bytes;
    size_t m_size;
};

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
    ZeroedBytes m_bytes;
};

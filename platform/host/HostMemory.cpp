#include "platform/host/HostMemory.h"

#include <fstream>
#include <iterator>

namespace {
constexpr uint32_t kOneMebibyte = 1u << 20;
constexpr uint32_t kBiosMemorySizeWord = 0x413;
constexpr uint16_t kCleanMachineKilobytes = 640;

uint32_t Linear(uint16_t segment, uint16_t offset) { return static_cast<uint32_t>(segment) * 16u + offset; }
}  // namespace

HostMemory::HostMemory() : m_bytes(kOneMebibyte, 0) {
    m_bytes[kBiosMemorySizeWord] = kCleanMachineKilobytes & 0xFF;
    m_bytes[kBiosMemorySizeWord + 1] = kCleanMachineKilobytes >> 8;
}

bool HostMemory::LoadImage(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    m_bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

bool HostMemory::SaveImage(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(m_bytes.data()), static_cast<std::streamsize>(m_bytes.size()));
    return static_cast<bool>(file.flush());
}

uint8_t HostMemory::ReadByte(uint16_t segment, uint16_t offset) { return ByteAt(Linear(segment, offset)); }

uint16_t HostMemory::ReadWord(uint16_t segment, uint16_t offset) {
    uint32_t linear = Linear(segment, offset);
    return static_cast<uint16_t>(ByteAt(linear) | (ByteAt(linear + 1) << 8));
}

void HostMemory::WriteByte(uint16_t segment, uint16_t offset, uint8_t value) {
    SetByteAt(Linear(segment, offset), value);
}

void HostMemory::WriteWord(uint16_t segment, uint16_t offset, uint16_t value) {
    uint32_t linear = Linear(segment, offset);
    SetByteAt(linear, static_cast<uint8_t>(value & 0xFF));
    SetByteAt(linear + 1, static_cast<uint8_t>(value >> 8));
}

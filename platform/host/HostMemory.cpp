#include "platform/host/HostMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "platform/host/UniqueFd.h"

namespace {
constexpr uint32_t kOneMebibyte = 1u << 20;
constexpr uint32_t kBiosMemorySizeWord = 0x413;
constexpr uint16_t kCleanMachineKilobytes = 640;

uint32_t Linear(uint16_t segment, uint16_t offset) { return static_cast<uint32_t>(segment) * 16u + offset; }
}  // namespace

ZeroedBytes::ZeroedBytes(size_t size)
    : m_bytes(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1))), m_size(size) {
    if (m_bytes == nullptr) throw std::bad_alloc();
}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
    if (this != &other) {
        std::free(m_bytes);
        m_bytes = other.m_bytes;
        m_size = other.m_size;
        other.m_bytes = nullptr;
        other.m_size = 0;
    }
    return *this;
}

ZeroedBytes::~ZeroedBytes() { std::free(m_bytes); }

HostMemory::HostMemory() : m_bytes(kOneMebibyte) {
    m_bytes[kBiosMemorySizeWord] = kCleanMachineKilobytes & 0xFF;
    m_bytes[kBiosMemorySizeWord + 1] = kCleanMachineKilobytes >> 8;
}

// Only a regular file is an image.  It is opened without waiting for a
// writer (a FIFO) and without becoming the controlling terminal, and judged
// by its descriptor, so that a name changed meanwhile cannot slip a device
// in; a directory, device, FIFO or socket is refused, and no read goes past
// the first mebibyte, where real-mode memory ends.
bool HostMemory::LoadImage(const std::string& path) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen()) return false;
    struct stat status {};
    if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    ZeroedBytes bytes(kOneMebibyte);
    size_t length = 0;
    while (length < bytes.size()) {
        ssize_t piece = read(file.Get(), bytes.data() + length, bytes.size() - length);
        if (piece < 0 && errno == EINTR) continue;
        if (piece < 0) return false;
        if (piece == 0) break;
        length += static_cast<size_t>(piece);
    }
    bytes.CutTo(length);
    m_bytes = std::move(bytes);
    return true;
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

// Inside the image one copy; past its end the bytes read 0, as ByteAt says.
void HostMemory::ReadBytes(uint16_t segment, uint16_t offset, uint8_t* bytes, uint16_t count) {
    uint32_t linear = Linear(segment, offset);
    size_t inside = linear < m_bytes.size() ? std::min<size_t>(count, m_bytes.size() - linear) : 0;
    if (inside > 0) std::memcpy(bytes, m_bytes.data() + linear, inside);
    if (inside < count) std::memset(bytes + inside, 0, count - inside);
}

#include "platform/host/HostFileFacts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Platform.h"

namespace {

constexpr uint8_t kStoredFileBits = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive;
constexpr uint8_t kStoredDirectoryBits = kStoredFileBits | FileAttribute::ReadOnly;
constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;
constexpr size_t kAttributeTextLimit = 64;

constexpr uint32_t PackDosStamp(int year, int month, int day, int hour, int minute, int second) {
    uint32_t timeWord = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
    uint32_t dateWord = static_cast<uint32_t>((year - kFirstDosYear) << 9 | month << 5 | day);
    return dateWord << 16 | timeWord;
}
constexpr uint32_t kEarliestDosStamp = PackDosStamp(kFirstDosYear, 1, 1, 0, 0, 0);
constexpr uint32_t kLatestDosStamp = PackDosStamp(kLastDosYear, 12, 31, 23, 59, 58);

// The extended attribute is reached through the directory's descriptor, so
// that a path can neither be replaced on the way nor follow a link at its
// end.  Without /proc the file is opened for the moment instead.
bool ProcFdAvailable() {
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string ProcPathOf(int directoryFd, const std::string& hostName) {
    return "/proc/self/fd/" + std::to_string(directoryFd) + "/" + hostName;
}

int OpenForAttribute(int directoryFd, const std::string& hostName) {
    return openat(directoryFd, hostName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

ssize_t ReadAttributeText(int directoryFd, const std::string& hostName, char* text, size_t size) {
    if (ProcFdAvailable())
        return lgetxattr(ProcPathOf(directoryFd, hostName).c_str(), kDosAttributeXattr, text, size);
    int fd = OpenForAttribute(directoryFd, hostName);
    if (fd < 0) return -1;
    ssize_t length = fgetxattr(fd, kDosAttributeXattr, text, size);
    close(fd);
    return length;
}

int HexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

std::optional<uint8_t> StoredAttributeBits(int directoryFd, const std::string& hostName) {
    char text[kAttributeTextLimit];
    ssize_t length = ReadAttributeText(directoryFd, hostName, text, sizeof text);
    if (length <= 0) return std::nullopt;
    return ParseDosAttributeText(text, static_cast<size_t>(length));
}

bool IsReadOnlyByPermission(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

}  // namespace

std::optional<uint8_t> ParseDosAttributeText(const char* text, size_t length) {
    while (length > 0 && text[length - 1] == 0) --length;
    if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    unsigned value = 0;
    for (size_t index = 2; index < length; ++index) {
        int digit = HexDigitValue(text[index]);
        if (digit < 0 || value > 0xFFFF) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<uint8_t>(value);
}

uint8_t DosAttributesOf(int directoryFd, const std::string& hostName, const struct stat& status) {
    std::optional<uint8_t> stored = StoredAttributeBits(directoryFd, hostName);
    bool dotName = !hostName.empty() && hostName[0] == '.';
    uint8_t hiddenByName = dotName ? FileAttribute::Hidden : 0;
    if (S_ISDIR(status.st_mode))
        return FileAttribute::Directory | (stored ? (*stored & kStoredDirectoryBits) : hiddenByName);
    uint8_t readOnly = IsReadOnlyByPermission(status) ? FileAttribute::ReadOnly : 0;
    return readOnly | (stored ? (*stored & kStoredFileBits) : (FileAttribute::Archive | hiddenByName));
}

int StoreDosAttributeBits(int directoryFd, const std::string& hostName, uint8_t bits) {
    char text[8];
    int length = std::snprintf(text, sizeof text, "0x%02x", bits);
    if (ProcFdAvailable()) {
        int result = lsetxattr(ProcPathOf(directoryFd, hostName).c_str(), kDosAttributeXattr, text,
                               static_cast<size_t>(length), 0);
        return result == 0 ? 0 : errno;
    }
    int fd = OpenForAttribute(directoryFd, hostName);
    if (fd < 0) return errno;
    int result = fsetxattr(fd, kDosAttributeXattr, text, static_cast<size_t>(length), 0);
    int error = result == 0 ? 0 : errno;
    close(fd);
    return error;
}

int StoreDosAttributeBitsUnlessDefault(int directoryFd, const std::string& hostName, uint8_t bits,
                                        uint8_t bitsWithoutAttribute) {
    // A file that keeps no attribute of its own and is given back the bits
    // it shows without one stays without: putting back a file's attributes
    // leaves it as it was.
    if (bits == bitsWithoutAttribute && !StoredAttributeBits(directoryFd, hostName)) return 0;
    return StoreDosAttributeBits(directoryFd, hostName, bits);
}

int StoreDosAttributeBitsOfOpenFile(int fd, uint8_t bits, uint8_t bitsWithoutAttribute) {
    if (bits == bitsWithoutAttribute) {
        if (fremovexattr(fd, kDosAttributeXattr) == 0 || errno == ENODATA) return 0;
        return errno;
    }
    char text[8];
    int length = std::snprintf(text, sizeof text, "0x%02x", bits);
    return fsetxattr(fd, kDosAttributeXattr, text, static_cast<size_t>(length), 0) == 0 ? 0 : errno;
}

uint32_t DosStampOf(const timespec& time) {
    struct tm local {};
    time_t seconds = time.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) return kEarliestDosStamp;
    int year = local.tm_year + 1900;
    if (year < kFirstDosYear) return kEarliestDosStamp;
    if (year > kLastDosYear) return kLatestDosStamp;
    return PackDosStamp(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

timespec TimeOfDosStamp(uint32_t stamp) {
    uint32_t timeWord = stamp & 0xFFFF;
    uint32_t dateWord = stamp >> 16;
    struct tm local {};
    local.tm_sec = static_cast<int>(timeWord & 0x1F) * 2;
    local.tm_min = static_cast<int>((timeWord >> 5) & 0x3F);
    local.tm_hour = static_cast<int>(timeWord >> 11);
    local.tm_mday = static_cast<int>(dateWord & 0x1F);
    local.tm_mon = static_cast<int>((dateWord >> 5) & 0x0F) - 1;
    local.tm_year = static_cast<int>(dateWord >> 9) + kFirstDosYear - 1900;
    local.tm_isdst = -1;
    return timespec{mktime(&local), 0};
}

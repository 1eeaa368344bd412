#include "platform/host/HostFileFacts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>

#include "platform/Platform.h"
#include "platform/host/HostTimes.h"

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

// Linux 6.13 reads an extended attribute relative to a directory in one
// call, without the walk through /proc, which costs three times as much in a
// directory search that reads the attribute of every entry.  The call has
// the same number on every architecture that numbers new calls alike.
#if defined(SYS_getxattrat)
constexpr long kGetXattrAtCall = SYS_getxattrat;
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__) || defined(__riscv)
constexpr long kGetXattrAtCall = 464;
#else
constexpr long kGetXattrAtCall = -1;
#endif

// The kernel's struct xattr_args.
struct XattrAtArguments {
    uint64_t ArgumentsValue;
    uint32_t ArgumentsSize;
    uint32_t ArgumentsFlags;
};

// Atomic: the entries of a listing are looked at from several threads.
enum class XattrAtState { NotTried, Working, Missing };
std::atomic<XattrAtState> XattrAt{kGetXattrAtCall < 0 ? XattrAtState::Missing : XattrAtState::NotTried};

// Sets `length` to what lgetxattr would give (-1 with errno on a failure);
// false when the kernel, or a sandbox filtering calls, does not offer the
// call, which is then not tried again.
bool ReadAttributeTextAt(int directoryFd, const std::string& hostName, char* text, size_t size, ssize_t& length) {
    if (XattrAt == XattrAtState::Missing) return false;
    XattrAtArguments arguments{reinterpret_cast<uintptr_t>(text), static_cast<uint32_t>(size), 0};
    length = syscall(kGetXattrAtCall, directoryFd, hostName.c_str(), AT_SYMLINK_NOFOLLOW, kDosAttributeXattr,
                     &arguments, sizeof arguments);
    XattrAtState state = XattrAtState::NotTried;
    if (length < 0 && (errno == ENOSYS || errno == EPERM)) {
        if (XattrAt.compare_exchange_strong(state, XattrAtState::Missing) || state == XattrAtState::Missing)
            return false;
    } else if (XattrAt.load(std::memory_order_relaxed) == XattrAtState::NotTried) {
        XattrAt.compare_exchange_strong(state, XattrAtState::Working);
    }
    return true;
}

ssize_t ReadAttributeText(int directoryFd, const std::string& hostName, char* text, size_t size) {
    if (ssize_t length = -1; ReadAttributeTextAt(directoryFd, hostName, text, size, length)) return length;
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

}  // namespace

bool IsReadOnlyByPermission(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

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

namespace {

// A directory search reads every entry's attributes, and a walk searches
// each directory twice, for its files and for its subdirectories.  Writing
// or removing the attribute changes the inode's change time, so the bits
// read while the change time was what it still is are the bits stored now.
// Bits read within the time stamp clock's granularity of the last change
// are not kept (SettledBefore).  The table is a fixed one with a place per
// inode number: it has to hold one directory's entries from one search to
// the next, not the whole drive.
constexpr size_t kRememberedAttributePlaces = 4096;

struct RememberedAttribute {
    bool RememberedPresent;
    dev_t RememberedDevice;
    ino_t RememberedInode;
    timespec RememberedChange;
    std::optional<uint8_t> RememberedBits;
};

// Zeros from the start, with no code run for them: the table's pages are
// touched only where an inode lands.
constinit std::array<RememberedAttribute, kRememberedAttributePlaces> RememberedAttributes{};

bool RemembersInodeAsItIs(const RememberedAttribute& place, const struct stat& status) {
    return place.RememberedPresent && place.RememberedInode == status.st_ino &&
           place.RememberedDevice == status.st_dev && SameTime(place.RememberedChange, status.st_ctim);
}

std::optional<uint8_t> StoredAttributeBitsOfInode(int directoryFd, const std::string& hostName,
                                                  const struct stat& status) {
    RememberedAttribute& place = RememberedAttributes[static_cast<size_t>(status.st_ino) % kRememberedAttributePlaces];
    if (RemembersInodeAsItIs(place, status)) return place.RememberedBits;
    timespec readingStarted{};
    clock_gettime(CLOCK_REALTIME, &readingStarted);
    std::optional<uint8_t> stored = StoredAttributeBits(directoryFd, hostName);
    if (SettledBefore(status.st_ctim, readingStarted)) place = RememberedAttribute{true, status.st_dev, status.st_ino, status.st_ctim, stored};
    return stored;
}

}  // namespace

uint8_t DosAttributesOf(int directoryFd, const std::string& hostName, const struct stat& status) {
    return DosAttributesFromStoredBits(StoredAttributeBitsOfInode(directoryFd, hostName, status), hostName, status);
}

std::optional<uint8_t> ReadStoredDosAttributeBits(int directoryFd, const std::string& hostName) {
    return StoredAttributeBits(directoryFd, hostName);
}

namespace {

uint8_t HiddenByName(const std::string& hostName) {
    return !hostName.empty() && hostName[0] == '.' ? FileAttribute::Hidden : 0;
}

}  // namespace

uint8_t DosAttributesOfDirectory(std::optional<uint8_t> stored, const std::string& hostName) {
    return FileAttribute::Directory | (stored ? (*stored & kStoredDirectoryBits) : HiddenByName(hostName));
}

uint8_t DosAttributesOfFileButReadOnly(std::optional<uint8_t> stored, const std::string& hostName) {
    return stored ? (*stored & kStoredFileBits) : (FileAttribute::Archive | HiddenByName(hostName));
}

uint8_t DosAttributesFromStoredBits(std::optional<uint8_t> stored, const std::string& hostName,
                                    const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return DosAttributesOfDirectory(stored, hostName);
    uint8_t readOnly = IsReadOnlyByPermission(status) ? FileAttribute::ReadOnly : 0;
    return readOnly | DosAttributesOfFileButReadOnly(stored, hostName);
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

int RemoveDosAttributeBits(int directoryFd, const std::string& hostName) {
    if (ProcFdAvailable()) {
        int result = lremovexattr(ProcPathOf(directoryFd, hostName).c_str(), kDosAttributeXattr);
        return result == 0 || errno == ENODATA ? 0 : errno;
    }
    int fd = OpenForAttribute(directoryFd, hostName);
    if (fd < 0) return errno;
    int result = fremovexattr(fd, kDosAttributeXattr);
    int error = result == 0 || errno == ENODATA ? 0 : errno;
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
    if (bits == bitsWithoutAttribute) return RemoveDosAttributeBitsOfOpenFile(fd);
    return WriteDosAttributeBitsOfOpenFile(fd, bits);
}

std::optional<uint8_t> ReadStoredDosAttributeBitsOfOpenFile(int fd) {
    char text[kAttributeTextLimit];
    ssize_t length = fgetxattr(fd, kDosAttributeXattr, text, sizeof text);
    if (length <= 0) return std::nullopt;
    return ParseDosAttributeText(text, static_cast<size_t>(length));
}

int WriteDosAttributeBitsOfOpenFile(int fd, uint8_t bits) {
    char text[8];
    int length = std::snprintf(text, sizeof text, "0x%02x", bits);
    return fsetxattr(fd, kDosAttributeXattr, text, static_cast<size_t>(length), 0) == 0 ? 0 : errno;
}

int RemoveDosAttributeBitsOfOpenFile(int fd) {
    if (fremovexattr(fd, kDosAttributeXattr) == 0 || errno == ENODATA) return 0;
    return errno;
}

std::optional<uint8_t> ReadStoredDosAttributeBitsOf(const HostAttributeTarget& target) {
    if (target.TargetFd >= 0) return ReadStoredDosAttributeBitsOfOpenFile(target.TargetFd);
    return ReadStoredDosAttributeBits(target.TargetDirectoryFd, target.TargetHostName);
}

int StoreDosAttributeBitsOf(const HostAttributeTarget& target, uint8_t bits) {
    if (target.TargetFd >= 0) return WriteDosAttributeBitsOfOpenFile(target.TargetFd, bits);
    return StoreDosAttributeBits(target.TargetDirectoryFd, target.TargetHostName, bits);
}

int RemoveDosAttributeBitsOf(const HostAttributeTarget& target) {
    if (target.TargetFd >= 0) return RemoveDosAttributeBitsOfOpenFile(target.TargetFd);
    return RemoveDosAttributeBits(target.TargetDirectoryFd, target.TargetHostName);
}

int ChangeModeOf(const HostAttributeTarget& target, mode_t mode) {
    int result = target.TargetFd >= 0
                     ? fchmod(target.TargetFd, mode)
                     : fchmodat(target.TargetDirectoryFd, target.TargetHostName.c_str(), mode, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : errno;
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

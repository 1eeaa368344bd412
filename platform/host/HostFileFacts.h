#pragma once
// The DOS view of a host file's attributes and modification time.
//
// Read-only is a file without owner write permission.  Hidden, system and
// archive come from the extended attribute user.DOSATTRIB, written as text
// such as "0x20" the way the Linux file servers and DOS emulators keep it;
// without it a file carries archive, and a name beginning with a dot is
// hidden, as such names are in a Linux listing.  Directories never take
// read-only from their permissions (a directory without write permission
// is a different matter on Linux); their read-only bit lives in the
// extended attribute too.

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <string>

inline constexpr const char* kDosAttributeXattr = "user.DOSATTRIB";

// Whether the permissions make a file read-only to DOS: no owner write.
[[nodiscard]] bool IsReadOnlyByPermission(const struct stat& status);

// The attribute bits of text like "0x20" (a trailing NUL allowed); other
// forms of the attribute are ignored.
[[nodiscard]] std::optional<uint8_t> ParseDosAttributeText(const char* text, size_t length);

// The attribute byte of a regular file or directory of `directoryFd`.
// Remembers the stored bits of the inodes it looked at, so it is for one
// thread only.
[[nodiscard]] uint8_t DosAttributesOf(int directoryFd, const std::string& hostName, const struct stat& status);

// The bits stored in user.DOSATTRIB of the name, read now; empty when the
// name has no such attribute in the form DOS keeps.  Safe on any thread.
[[nodiscard]] std::optional<uint8_t> ReadStoredDosAttributeBits(int directoryFd, const std::string& hostName);
// The attribute byte given the bits stored (if any) and the name's status.
[[nodiscard]] uint8_t DosAttributesFromStoredBits(std::optional<uint8_t> stored, const std::string& hostName,
                                                  const struct stat& status);
// The same for a directory, whose attributes take nothing from its status.
[[nodiscard]] uint8_t DosAttributesOfDirectory(std::optional<uint8_t> stored, const std::string& hostName);
// The same for a regular file, but for read-only, which only its
// permissions give: what a search that needs no status can tell.
[[nodiscard]] uint8_t DosAttributesOfFileButReadOnly(std::optional<uint8_t> stored, const std::string& hostName);

// Stores the bits in user.DOSATTRIB without following a symbolic link;
// 0 or the host error number.
[[nodiscard]] int StoreDosAttributeBits(int directoryFd, const std::string& hostName, uint8_t bits);

// Removes user.DOSATTRIB of the name without following a symbolic link; 0
// (also when there was none) or the host error number.
[[nodiscard]] int RemoveDosAttributeBits(int directoryFd, const std::string& hostName);

// As StoreDosAttributeBits, but a name without a stored attribute whose
// bits equal those it shows without one is left without.
[[nodiscard]] int StoreDosAttributeBitsUnlessDefault(int directoryFd, const std::string& hostName, uint8_t bits,
                                                     uint8_t bitsWithoutAttribute);
// The same for a file open as `fd`: the bits given, or, when they are the
// ones a file carries without the attribute anyway, no attribute at all.
[[nodiscard]] int StoreDosAttributeBitsOfOpenFile(int fd, uint8_t bits, uint8_t bitsWithoutAttribute);
// The file open as `fd` itself, whatever its names are by now: the bits
// stored, the storing and the removing of them (0 or the host error).
[[nodiscard]] std::optional<uint8_t> ReadStoredDosAttributeBitsOfOpenFile(int fd);
[[nodiscard]] int WriteDosAttributeBitsOfOpenFile(int fd, uint8_t bits);
[[nodiscard]] int RemoveDosAttributeBitsOfOpenFile(int fd);

// A regular file whose attributes are read or changed: through a descriptor
// open on the file itself, or by its name in the directory open as
// `TargetDirectoryFd`, no link followed.  The name also tells what the file
// shows without a stored attribute.
struct HostAttributeTarget {
    int TargetFd;  // -1: by name
    int TargetDirectoryFd;
    const std::string& TargetHostName;
};
[[nodiscard]] std::optional<uint8_t> ReadStoredDosAttributeBitsOf(const HostAttributeTarget& target);
[[nodiscard]] int StoreDosAttributeBitsOf(const HostAttributeTarget& target, uint8_t bits);
[[nodiscard]] int RemoveDosAttributeBitsOf(const HostAttributeTarget& target);
// The permissions; 0 or the host error.
[[nodiscard]] int ChangeModeOf(const HostAttributeTarget& target, mode_t mode);

// DOS time word (low half) and date word (high half) of a host time, in
// local time; times outside 1980 to 2107 are held at the nearest end.
[[nodiscard]] uint32_t DosStampOf(const timespec& time);
// The host time a DOS stamp stands for, in local time.
[[nodiscard]] timespec TimeOfDosStamp(uint32_t stamp);

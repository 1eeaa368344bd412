#pragma once
// A file opened on a drive, as DOS keeps it in its table of open files:
// the one way to its bytes, its stamp and its identity, whatever medium
// holds it.  The DOS layer keeps these in its handle table and checks the
// access a handle was opened with before it reads or writes.

#include <stdint.h>

#include "platform/Platform.h"
#include "platform/host/HostAttempt.h"

class DriveFile {
public:
    DriveFile(FileAccess access, uint8_t driveIndex) : m_access(access), m_driveIndex(driveIndex) {}
    virtual ~DriveFile() = default;
    DriveFile(const DriveFile&) = delete;
    DriveFile& operator=(const DriveFile&) = delete;

    [[nodiscard]] FileAccess Access() const { return m_access; }
    // The drive letter's index (0 = A:) whose medium judges the file's faults.
    [[nodiscard]] uint8_t DriveIndex() const { return m_driveIndex; }

    // From the file's position on; a read at or past the end succeeds with
    // no bytes, as on DOS.
    [[nodiscard]] virtual HostAttempt Read(uint8_t* buffer, uint16_t count, uint16_t& read) = 0;
    // At the file's position; a write of no bytes cuts the file there, and
    // a full disk shows as fewer bytes written than asked, without an error.
    [[nodiscard]] virtual HostAttempt Write(const uint8_t* buffer, uint16_t count, uint16_t& written) = 0;
    [[nodiscard]] virtual HostAttempt Seek(SeekOrigin origin, int32_t offset, uint32_t& position) = 0;
    [[nodiscard]] virtual HostAttempt GetStamp(uint32_t& stamp) = 0;
    [[nodiscard]] virtual HostAttempt SetStamp(uint32_t stamp) = 0;
    // Zeros when the file cannot say.
    [[nodiscard]] virtual FileIdentity Identity() = 0;
    // Held against every other run for a removal, until ReleaseHeldFile.
    [[nodiscard]] virtual HostAttempt Hold() = 0;
    // An opening that denies writes to others: taken for as long as the
    // file is open, or refused with a sharing violation.
    [[nodiscard]] virtual HostAttempt DenyWritesToOthers() = 0;
    // What the close must still do, as DOS writes the directory entry at
    // the close (a stamp set through the handle).  The file goes after it,
    // whatever it answers.
    [[nodiscard]] virtual HostAttempt Close() = 0;

private:
    FileAccess m_access;
    uint8_t m_driveIndex;
};

// The largest position DOS keeps.
inline constexpr uint32_t kLargestDosPosition = 0xFFFFFFFF;

// Where a seek (function 42h) leads in a file of `length` bytes from
// `current`: a position before the start is refused, one past the end is
// taken, and the file grows only when written there.
[[nodiscard]] inline HostAttempt SeekWithin(SeekOrigin origin, int32_t offset, uint32_t current, uint64_t length,
                                            uint32_t& position) {
    int64_t base = 0;
    switch (origin) {
    case SeekOrigin::Start: base = 0; break;
    case SeekOrigin::Current: base = current; break;
    case SeekOrigin::End: base = static_cast<int64_t>(length); break;
    default: return AttemptFailed(DosError::InvalidFunction);
    }
    int64_t target = base + offset;
    if (target < 0) return AttemptFailed(DosError::InvalidFunction);
    position = static_cast<uint32_t>(target < int64_t{kLargestDosPosition} ? target : int64_t{kLargestDosPosition});
    return AttemptSucceeded();
}

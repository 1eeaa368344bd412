#pragma once
// A regular file of a host directory drive, opened through DOS: read
// through a buffer of its own, written straight through, its stamp kept
// to the nanosecond when it is given back, its identity its descriptor's.

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <optional>

#include "platform/host/UniqueFd.h"
#include "platform/host/drives/DriveFile.h"
#include "platform/host/drives/HostDirectoryState.h"

class HostDirectoryFile final : public DriveFile {
public:
    // `length` is the file's when it is opened to read, as DOS keeps it in
    // the open file's table entry; a file opened to write asks each time.
    HostDirectoryFile(HostDirectoryState& state, UniqueFd fd, FileAccess access, uint8_t driveIndex,
                      std::optional<uint64_t> length);
    ~HostDirectoryFile() override;

    // A walk opens and closes every file it examines: the room of a file
    // closed, read buffer and all, is the next one's.
    static void* operator new(size_t size);
    static void operator delete(void* room, size_t size);

    // On a drive mapped read-only: not even its time is changed.
    void KeepUnchanged() { m_keptUnchanged = true; }
    // The device and inode, when the opening looked at the status.
    void KnowIdentity(const struct stat& status) {
        m_identityKnown = true;
        m_device = status.st_dev;
        m_inode = status.st_ino;
    }

    [[nodiscard]] HostAttempt Read(uint8_t* buffer, uint16_t count, uint16_t& read) override;
    [[nodiscard]] HostAttempt Write(const uint8_t* buffer, uint16_t count, uint16_t& written) override;
    [[nodiscard]] HostAttempt Seek(SeekOrigin origin, int32_t offset, uint32_t& position) override;
    [[nodiscard]] HostAttempt GetStamp(uint32_t& stamp) override;
    [[nodiscard]] HostAttempt SetStamp(uint32_t stamp) override;
    [[nodiscard]] FileIdentity Identity() override;
    [[nodiscard]] HostAttempt Hold() override;
    [[nodiscard]] HostAttempt DenyWritesToOthers() override;
    [[nodiscard]] HostAttempt Close() override;

    // Every handle of the file drops what it read past `length`.
    void CutReadBuffersOfFile(uint64_t length);
    // Every handle of a written file keeps seeing the file as it now is.
    void PatchReadBuffer(dev_t device, ino_t inode, uint64_t start, const uint8_t* bytes, size_t count);
    void CutReadBuffer(dev_t device, ino_t inode, uint64_t length);

private:
    static constexpr size_t kReadBufferSize = 4096;

    // False when the descriptor cannot say; the identity stays unknown then.
    [[nodiscard]] bool KnowIdentity();
    [[nodiscard]] bool IsFile(dev_t device, ino_t inode) {
        return m_fd.IsOpen() && KnowIdentity() && m_device == device && m_inode == inode;
    }
    [[nodiscard]] size_t FillLengthFor(uint64_t position, uint64_t wanted) const;
    [[nodiscard]] HostAttempt ApplyPendingStamp();
    void PatchReadBuffers(uint64_t start, const uint8_t* bytes, size_t count);

    HostDirectoryState& m_state;
    UniqueFd m_fd;
    uint32_t m_position = 0;
    // The file's device and inode, read from the descriptor the first time
    // they are wanted: a handle opened only to read is rarely asked, and a
    // look at the file's status costs the host more than the opening's
    // seek to the end that gives the length.
    bool m_identityKnown = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    // A handle opened for reading knows its file's length from the opening
    // on, until a write through DOS changes the file; one opened for
    // writing asks the host each time, so that a removal works on the
    // length as it is.
    std::optional<uint64_t> m_knownLength;
    std::array<uint8_t, kReadBufferSize> m_buffer;  // file bytes from m_bufferStart on
    uint32_t m_bufferStart = 0;
    uint32_t m_bufferLength = 0;
    bool m_hasPendingStamp = false;
    bool m_closedThroughDos = false;
    bool m_keptUnchanged = false;
    timespec m_pendingStamp{};
};

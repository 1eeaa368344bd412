#include "platform/host/drives/HostDirectoryFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/host/HostFileFacts.h"

namespace {

constexpr uint64_t kHostPageSize = 4096;
constexpr uint64_t kCacheLineSize = 64;
constexpr size_t kRememberedStampLimit = 4096;

// Rooms of closed files, as many as DOS may have open at once.  Files are
// opened and closed on the walk's thread alone.
constexpr size_t kRoomsKept = 20;
std::array<void*, kRoomsKept> g_roomsKept{};
size_t g_roomsKeptCount = 0;

}  // namespace

void* HostDirectoryFile::operator new(size_t size) {
    if (size == sizeof(HostDirectoryFile) && g_roomsKeptCount > 0) return g_roomsKept[--g_roomsKeptCount];
    return ::operator new(size);
}

void HostDirectoryFile::operator delete(void* room, size_t size) {
    if (size == sizeof(HostDirectoryFile) && g_roomsKeptCount < kRoomsKept) {
        g_roomsKept[g_roomsKeptCount++] = room;
        return;
    }
    ::operator delete(room);
}

HostDirectoryFile::HostDirectoryFile(HostDirectoryState& state, UniqueFd fd, FileAccess access, uint8_t driveIndex,
                                     std::optional<uint64_t> length)
    : DriveFile(access, driveIndex), m_state(state), m_fd(std::move(fd)), m_knownLength(length) {
    m_state.AddOpenFile(this);
}

// A file only read and closed through DOS is closed on the host later, a
// few at a time (PutOffCloses).
HostDirectoryFile::~HostDirectoryFile() {
    if (m_closedThroughDos && Access() == FileAccess::ReadOnly) m_state.ClosesPutOff().PutOff(std::move(m_fd));
    m_state.RemoveOpenFile(this);
}

bool HostDirectoryFile::KnowIdentity() {
    if (m_identityKnown) return true;
    struct stat status {};
    if (fstat(m_fd.Get(), &status) != 0) return false;
    KnowIdentity(status);
    return true;
}

// The device and inode of the opened file, taken from its descriptor: a
// name can be given to another file at any moment, the descriptor cannot.
FileIdentity HostDirectoryFile::Identity() {
    if (!KnowIdentity()) return FileIdentity{};
    return FileIdentity{static_cast<uint64_t>(m_device), static_cast<uint64_t>(m_inode)};
}

// A fill reads on to the end of the page where the bytes asked for end, and
// no further: a program that seeks and reads a little, as an examination
// of a file does, touches no page it does not read from.  Only reading on
// from the end of the buffer fills it whole; a fill elsewhere (the first
// one, or one after a seek) takes what was asked, to whole cache lines, as
// such a reader most often wants a header or the bytes at an entry point,
// and copying a file's bytes from memory they were never read into before
// costs by the cache line.
size_t HostDirectoryFile::FillLengthFor(uint64_t position, uint64_t wanted) const {
    uint64_t pageEnd = (position + wanted + kHostPageSize - 1) / kHostPageSize * kHostPageSize;
    uint64_t length = std::min<uint64_t>(kReadBufferSize, pageEnd - position);
    bool readingOn = m_bufferLength > 0 && position == uint64_t{m_bufferStart} + m_bufferLength;
    if (!readingOn) length = std::min(length, (wanted + kCacheLineSize - 1) / kCacheLineSize * kCacheLineSize);
    return static_cast<size_t>(length);
}

// Reads through the handle's buffer, so that a program reading a byte at a
// time makes a host call per buffer, not per byte.
HostAttempt HostDirectoryFile::Read(uint8_t* buffer, uint16_t count, uint16_t& read) {
    uint64_t position = m_position;
    uint64_t wanted = std::min<uint64_t>(count, uint64_t{kLargestDosPosition} - position);
    uint64_t done = 0;
    // A fill that came back short met the end of the file: the read ends
    // there instead of asking the host once more for nothing.
    bool metTheEnd = false;
    while (done < wanted) {
        uint64_t bufferEnd = uint64_t{m_bufferStart} + m_bufferLength;
        if (position >= m_bufferStart && position < bufferEnd) {
            size_t piece = static_cast<size_t>(std::min(wanted - done, bufferEnd - position));
            std::memcpy(buffer + done, m_buffer.data() + (position - m_bufferStart), piece);
            done += piece;
            position += piece;
            continue;
        }
        if (metTheEnd) break;
        uint64_t remaining = wanted - done;
        if (remaining >= kReadBufferSize) {
            ssize_t direct = pread(m_fd.Get(), buffer + done, remaining, static_cast<off_t>(position));
            if (direct < 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
            if (direct == 0) break;
            done += static_cast<uint64_t>(direct);
            position += static_cast<uint64_t>(direct);
            continue;
        }
        size_t fillLength = FillLengthFor(position, remaining);
        ssize_t filled = pread(m_fd.Get(), m_buffer.data(), fillLength, static_cast<off_t>(position));
        if (filled < 0) {
            m_bufferLength = 0;
            return AttemptFailedWithHostError(errno, DosError::AccessDenied);
        }
        metTheEnd = static_cast<size_t>(filled) < fillLength;
        m_bufferStart = static_cast<uint32_t>(position);
        m_bufferLength =
            static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(filled), kLargestDosPosition - position));
        if (m_bufferLength == 0) break;
    }
    m_position = static_cast<uint32_t>(position);
    read = static_cast<uint16_t>(done);
    return AttemptSucceeded();
}

// Writes straight through, so that a full disk shows at the write that met
// it: fewer bytes written than asked, and no error, as DOS reports it.
HostAttempt HostDirectoryFile::Write(const uint8_t* buffer, uint16_t count, uint16_t& written) {
    m_state.ForgetEntryFacts();
    uint64_t position = m_position;
    if (count == 0) {
        if (ftruncate(m_fd.Get(), static_cast<off_t>(position)) != 0)
            return AttemptFailedWithHostError(errno, DosError::AccessDenied);
        CutReadBuffersOfFile(position);
        return AttemptSucceeded();
    }
    uint64_t wanted = std::min<uint64_t>(count, uint64_t{kLargestDosPosition} - position);
    uint64_t done = 0;
    while (done < wanted) {
        ssize_t piece = pwrite(m_fd.Get(), buffer + done, wanted - done, static_cast<off_t>(position + done));
        if (piece < 0 && errno == EINTR) continue;
        if (piece < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;
        if (piece < 0) {
            int error = errno;
            PatchReadBuffers(position, buffer, done);
            return AttemptFailedWithHostError(error, DosError::AccessDenied);
        }
        if (piece == 0) break;
        done += static_cast<uint64_t>(piece);
    }
    PatchReadBuffers(position, buffer, done);
    m_position = static_cast<uint32_t>(position + done);
    written = static_cast<uint16_t>(done);
    return AttemptSucceeded();
}

void HostDirectoryFile::PatchReadBuffers(uint64_t start, const uint8_t* bytes, size_t count) {
    if (!KnowIdentity()) return;
    for (HostDirectoryFile* file : m_state.OpenFiles()) file->PatchReadBuffer(m_device, m_inode, start, bytes, count);
}

void HostDirectoryFile::CutReadBuffersOfFile(uint64_t length) {
    if (!KnowIdentity()) return;
    for (HostDirectoryFile* file : m_state.OpenFiles()) file->CutReadBuffer(m_device, m_inode, length);
}

void HostDirectoryFile::PatchReadBuffer(dev_t device, ino_t inode, uint64_t start, const uint8_t* bytes, size_t count) {
    if (!IsFile(device, inode)) return;
    m_knownLength.reset();
    uint64_t end = start + count;
    uint64_t bufferStart = m_bufferStart;
    uint64_t bufferEnd = bufferStart + m_bufferLength;
    uint64_t from = std::max(start, bufferStart);
    uint64_t to = std::min(end, bufferEnd);
    if (from < to) std::memcpy(m_buffer.data() + (from - bufferStart), bytes + (from - start), to - from);
}

void HostDirectoryFile::CutReadBuffer(dev_t device, ino_t inode, uint64_t length) {
    if (!IsFile(device, inode)) return;
    m_knownLength.reset();
    if (length <= m_bufferStart)
        m_bufferLength = 0;
    else
        m_bufferLength = static_cast<uint32_t>(std::min<uint64_t>(m_bufferLength, length - m_bufferStart));
}

HostAttempt HostDirectoryFile::Seek(SeekOrigin origin, int32_t offset, uint32_t& position) {
    int64_t base = 0;
    switch (origin) {
    case SeekOrigin::Start: base = 0; break;
    case SeekOrigin::Current: base = m_position; break;
    case SeekOrigin::End: {
        if (m_knownLength) {
            base = static_cast<int64_t>(*m_knownLength);
            break;
        }
        struct stat status {};
        if (fstat(m_fd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
        base = status.st_size;
        break;
    }
    default:
        return AttemptFailed(DosError::InvalidFunction);
    }
    int64_t target = base + offset;
    // A position before the start of the file is refused; one past the end
    // is taken, and the file grows only when written there.
    if (target < 0) return AttemptFailed(DosError::InvalidFunction);
    m_position = static_cast<uint32_t>(std::min<int64_t>(target, kLargestDosPosition));
    position = m_position;
    return AttemptSucceeded();
}

// The exact time behind the stamp is remembered, so that a file given back
// its own stamp gets back its own time, to the nanosecond.
HostAttempt HostDirectoryFile::GetStamp(uint32_t& stamp) {
    struct stat status {};
    if (fstat(m_fd.Get(), &status) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    stamp = DosStampOf(status.st_mtim);
    auto& remembered = m_state.RememberedStamps();
    if (remembered.size() >= kRememberedStampLimit) remembered.clear();
    remembered[{status.st_dev, status.st_ino}] = RememberedStamp{stamp, status.st_mtim};
    return AttemptSucceeded();
}

HostAttempt HostDirectoryFile::SetStamp(uint32_t stamp) {
    if (m_keptUnchanged) return AttemptFailedWithHostError(EROFS, DosError::AccessDenied);
    if (!KnowIdentity()) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    auto& stamps = m_state.RememberedStamps();
    auto remembered = stamps.find({m_device, m_inode});
    bool ownStamp = remembered != stamps.end() && remembered->second.RememberedDosStamp == stamp;
    m_pendingStamp = ownStamp ? remembered->second.RememberedTime : TimeOfDosStamp(stamp);
    m_hasPendingStamp = true;
    return ApplyPendingStamp();
}

// A time set through the handle is the file's time once it is closed, even
// when the handle wrote after setting it, as DOS writes the directory entry
// at the close.
HostAttempt HostDirectoryFile::ApplyPendingStamp() {
    if (!m_hasPendingStamp) return AttemptSucceeded();
    m_state.ForgetEntryFacts();
    timespec times[2] = {{0, UTIME_OMIT}, m_pendingStamp};
    if (futimens(m_fd.Get(), times) != 0) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    return AttemptSucceeded();
}

HostAttempt HostDirectoryFile::Close() {
    m_closedThroughDos = true;
    return ApplyPendingStamp();
}

// The examination's own open file is held, through a descriptor of its
// own, so that the hold is on the examined file whatever becomes of its
// name, and stays while the handle is closed and the file opened again.
// An exclusive flock: it is taken on a descriptor opened only to read (a
// read-only file is held before it is made writable), it keeps apart the
// openings of one file even within one process, and the kernel gives it up
// when the program ends, however it ends.  (An open file description lock
// would need a descriptor open for writing.)  A file system that keeps no
// locks holds nothing, as DOS without file sharing.
HostAttempt HostDirectoryFile::Hold() {
    if (!KnowIdentity()) return AttemptFailedWithHostError(errno, DosError::AccessDenied);
    auto duplicate = [&] { return UniqueFd(fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0)); };
    UniqueFd held = m_state.Room().OpenGivingBack(duplicate);
    if (!held.IsOpen()) return AttemptFailed(DosError::TooManyOpenFiles);
    bool locked = flock(held.Get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK) return AttemptFailed(DosError::SharingViolation);
    HeldFile& heldFile = m_state.Held();
    heldFile.HeldFd = std::move(held);
    heldFile.HeldDevice = m_device;
    heldFile.HeldInode = m_inode;
    heldFile.HeldLocked = locked;
    return AttemptSucceeded();
}

void HostDirectoryState::ReleaseHeldFile() {
    if (!m_heldFile.HeldFd.IsOpen()) return;
    if (m_heldFile.HeldLocked) (void)flock(m_heldFile.HeldFd.Get(), LOCK_UN);
    m_heldFile.HeldFd.Reset();
    m_heldFile.HeldLocked = false;
}

// An opening that denies writes takes the file's lock as a hold does, for
// as long as the handle is open.  The file this program holds needs no
// other lock (nor could take one: the hold's would keep it out).
HostAttempt HostDirectoryFile::DenyWritesToOthers() {
    if (!KnowIdentity()) return AttemptSucceeded();
    bool held = m_state.Held().Holds(m_device, m_inode);
    if (held || flock(m_fd.Get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return AttemptSucceeded();
    return AttemptFailed(DosError::SharingViolation);
}

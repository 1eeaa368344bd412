#include "platform/host/containers/ZipRewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/HostFileFacts.h"
#include "platform/host/HostSignals.h"
#include "platform/host/HostTimes.h"
#include "platform/host/UniqueFd.h"

namespace {

// ---- The archive's directory as stored -----------------------------------
// Read by our own code, not libzip's: the rewrite must know the bytes the
// archive holds (a DOS date libzip would carry through the local time
// zone, an extra field libzip takes for its own), both to find the
// members by their stored names and to compare what libzip wrote.

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndLocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraField = 0x0001;
constexpr size_t kLocalHeaderLength = 30;
constexpr size_t kCentralHeaderLength = 46;
constexpr size_t kEndLength = 22;
constexpr size_t kZip64EndLocatorLength = 20;
constexpr uint16_t kEncryptedFlag = 0x0001;
// Deflate's option bits and the data descriptor bit: what libzip may set
// anew for a member it writes.
constexpr uint16_t kWrittenAnewFlags = 0x000E;
constexpr uint16_t kDataDescriptorFlag = 0x0008;
constexpr uint16_t kStoredMethod = 0;
constexpr uint16_t kDeflatedMethod = 8;
// A directory this large is no DOS archive's: not read into memory.
constexpr uint32_t kCentralDirectoryLimit = 64u << 20;

struct StoredZipEntry {
    uint64_t EntryCentralOffset;
    uint16_t EntryMadeBy;
    uint16_t EntryNeeded;
    uint16_t EntryFlags;
    uint16_t EntryMethod;
    uint16_t EntryTime;
    uint16_t EntryDate;
    uint32_t EntryCrc;
    uint32_t EntryCompressedSize;
    uint32_t EntrySize;
    uint16_t EntryDiskStart;
    uint16_t EntryInternalAttributes;
    uint32_t EntryExternalAttributes;
    uint32_t EntryLocalOffset;
    std::string EntryName;
    std::string EntryExtra;
    std::string EntryComment;
    std::string EntryLocalName;
    std::string EntryLocalExtra;
};

struct StoredZipDirectory {
    std::vector<StoredZipEntry> DirectoryEntries;
    std::string DirectoryComment;
};

enum class DirectoryReading : uint8_t { Read, Unreadable, Damaged, Refused };

uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Doubleword(const uint8_t* at) { return Word(at) | static_cast<uint32_t>(Word(at + 2)) << 16; }
void PutWord(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// All `length` bytes at `offset`; false on a host error or the file's end.
bool ReadExactly(int fd, uint64_t offset, void* into, size_t length) {
    auto* bytes = static_cast<uint8_t*>(into);
    while (length > 0) {
        ssize_t count = pread(fd, bytes, length, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes += count;
        offset += static_cast<uint64_t>(count);
        length -= static_cast<size_t>(count);
    }
    return true;
}

bool ReadText(int fd, uint64_t offset, size_t length, std::string& text) {
    text.resize(length);
    return length == 0 || ReadExactly(fd, offset, text.data(), length);
}

bool HoldsExtraField(const std::string& extra, uint16_t wanted) {
    for (size_t at = 0; at + 4 <= extra.size();) {
        const auto* field = reinterpret_cast<const uint8_t*>(extra.data() + at);
        if (Word(field) == wanted) return true;
        at += 4 + Word(field + 2);
    }
    return false;
}

bool HoldsZip64Field(const std::string& extra) { return HoldsExtraField(extra, kZip64ExtraField); }

// The end record: the last one whose comment fits in the file.
std::optional<uint64_t> FindEndRecord(const std::vector<uint8_t>& tail, uint64_t tailOffset, uint64_t length) {
    for (size_t at = tail.size() >= kEndLength ? tail.size() - kEndLength + 1 : 0; at-- > 0;) {
        if (Doubleword(&tail[at]) != kEndSignature) continue;
        if (tailOffset + at + kEndLength + Word(&tail[at + 20]) <= length) return tailOffset + at;
    }
    return std::nullopt;
}

DirectoryReading ReadLocalHeader(int fd, StoredZipEntry& entry) {
    uint8_t header[kLocalHeaderLength];
    if (!ReadExactly(fd, entry.EntryLocalOffset, header, sizeof header)) return DirectoryReading::Damaged;
    if (Doubleword(header) != kLocalHeaderSignature) return DirectoryReading::Damaged;
    uint64_t at = entry.EntryLocalOffset + kLocalHeaderLength;
    if (!ReadText(fd, at, Word(header + 26), entry.EntryLocalName) ||
        !ReadText(fd, at + Word(header + 26), Word(header + 28), entry.EntryLocalExtra))
        return DirectoryReading::Damaged;
    return HoldsZip64Field(entry.EntryLocalExtra) ? DirectoryReading::Refused : DirectoryReading::Read;
}

DirectoryReading ReadCentralEntry(int fd, const std::vector<uint8_t>& central, size_t& at, uint64_t centralOffset,
                                  StoredZipEntry& entry) {
    if (at + kCentralHeaderLength > central.size()) return DirectoryReading::Damaged;
    const uint8_t* header = &central[at];
    if (Doubleword(header) != kCentralHeaderSignature) return DirectoryReading::Damaged;
    size_t nameLength = Word(header + 28), extraLength = Word(header + 30), commentLength = Word(header + 32);
    if (at + kCentralHeaderLength + nameLength + extraLength + commentLength > central.size())
        return DirectoryReading::Damaged;
    entry.EntryCentralOffset = centralOffset + at;
    entry.EntryMadeBy = Word(header + 4);
    entry.EntryNeeded = Word(header + 6);
    entry.EntryFlags = Word(header + 8);
    entry.EntryMethod = Word(header + 10);
    entry.EntryTime = Word(header + 12);
    entry.EntryDate = Word(header + 14);
    entry.EntryCrc = Doubleword(header + 16);
    entry.EntryCompressedSize = Doubleword(header + 20);
    entry.EntrySize = Doubleword(header + 24);
    entry.EntryDiskStart = Word(header + 34);
    entry.EntryInternalAttributes = Word(header + 36);
    entry.EntryExternalAttributes = Doubleword(header + 38);
    entry.EntryLocalOffset = Doubleword(header + 42);
    const char* variable = reinterpret_cast<const char*>(header + kCentralHeaderLength);
    entry.EntryName.assign(variable, nameLength);
    entry.EntryExtra.assign(variable + nameLength, extraLength);
    entry.EntryComment.assign(variable + nameLength + extraLength, commentLength);
    at += kCentralHeaderLength + nameLength + extraLength + commentLength;
    // An archive across disks, or ZIP64 sizes and offsets: libzip would
    // write their fields anew.
    if (entry.EntryDiskStart != 0 || entry.EntryCompressedSize == UINT32_MAX || entry.EntrySize == UINT32_MAX ||
        entry.EntryLocalOffset == UINT32_MAX || HoldsZip64Field(entry.EntryExtra))
        return DirectoryReading::Refused;
    return ReadLocalHeader(fd, entry);
}

DirectoryReading ReadStoredZipDirectory(int fd, uint64_t length, StoredZipDirectory& directory) {
    uint64_t tailLength = std::min<uint64_t>(length, kEndLength + 0xFFFF);
    std::vector<uint8_t> tail(tailLength);
    if (!ReadExactly(fd, length - tailLength, tail.data(), tail.size())) return DirectoryReading::Unreadable;
    std::optional<uint64_t> end = FindEndRecord(tail, length - tailLength, length);
    if (!end) return DirectoryReading::Damaged;
    const uint8_t* record = &tail[*end - (length - tailLength)];
    // Bytes behind the comment would be lost in a rewrite.
    if (*end + kEndLength + Word(record + 20) != length) return DirectoryReading::Refused;
    uint16_t disk = Word(record + 4), centralDisk = Word(record + 6);
    uint16_t entriesHere = Word(record + 8), entries = Word(record + 10);
    uint32_t centralLength = Doubleword(record + 12), centralOffset = Doubleword(record + 16);
    if (disk != 0 || centralDisk != 0 || entriesHere != entries || entries == UINT16_MAX ||
        centralLength == UINT32_MAX || centralOffset == UINT32_MAX)
        return DirectoryReading::Refused;
    if (*end >= kZip64EndLocatorLength) {
        uint8_t locator[4];
        if (!ReadExactly(fd, *end - kZip64EndLocatorLength, locator, sizeof locator)) return DirectoryReading::Unreadable;
        if (Doubleword(locator) == kZip64EndLocatorSignature) return DirectoryReading::Refused;
    }
    // Bytes between the directory and its end record would be lost.
    if (static_cast<uint64_t>(centralOffset) + centralLength != *end) return DirectoryReading::Refused;
    if (centralLength > kCentralDirectoryLimit) return DirectoryReading::Refused;
    std::vector<uint8_t> central(centralLength);
    if (!ReadExactly(fd, centralOffset, central.data(), central.size())) return DirectoryReading::Damaged;
    directory.DirectoryComment.assign(reinterpret_cast<const char*>(record + kEndLength), Word(record + 20));
    directory.DirectoryEntries.assign(entries, StoredZipEntry{});
    size_t at = 0;
    for (StoredZipEntry& entry : directory.DirectoryEntries) {
        DirectoryReading reading = ReadCentralEntry(fd, central, at, centralOffset, entry);
        if (reading != DirectoryReading::Read) return reading;
    }
    return at == central.size() ? DirectoryReading::Read : DirectoryReading::Damaged;
}

ZipRewriteOutcome OutcomeOfReading(DirectoryReading reading) {
    switch (reading) {
    case DirectoryReading::Read: return ZipRewriteOutcome::Rewritten;
    case DirectoryReading::Refused: return ZipRewriteOutcome::RefusedFormat;
    case DirectoryReading::Unreadable:
    case DirectoryReading::Damaged: break;
    }
    return ZipRewriteOutcome::CannotRead;
}

// ---- What libzip wrote, against the old archive --------------------------

// Whether the new entry keeps all that the old one had, but for the data
// descriptor libzip leaves out (it knows the sizes before the data) and,
// for a replaced member, what new bytes change: sizes, CRC, the version
// needed, the creating version (not its system) and deflate's options.
bool KeepsEntry(const StoredZipEntry& old, const StoredZipEntry& now, std::optional<size_t> newSize) {
    bool same = now.EntryName == old.EntryName && now.EntryLocalName == old.EntryName &&
                now.EntryExtra == old.EntryExtra && now.EntryLocalExtra == old.EntryLocalExtra &&
                now.EntryComment == old.EntryComment && now.EntryMethod == old.EntryMethod &&
                now.EntryDiskStart == old.EntryDiskStart &&
                now.EntryInternalAttributes == old.EntryInternalAttributes &&
                now.EntryExternalAttributes == old.EntryExternalAttributes &&
                (now.EntryMadeBy >> 8) == (old.EntryMadeBy >> 8);
    if (!same) return false;
    if (newSize) {
        return (now.EntryFlags & ~kWrittenAnewFlags) == (old.EntryFlags & ~kWrittenAnewFlags) &&
               now.EntrySize == *newSize;
    }
    return (now.EntryFlags | kDataDescriptorFlag) == (old.EntryFlags | kDataDescriptorFlag) &&
           now.EntryMadeBy == old.EntryMadeBy && now.EntryNeeded == old.EntryNeeded &&
           now.EntryCrc == old.EntryCrc && now.EntryCompressedSize == old.EntryCompressedSize &&
           now.EntrySize == old.EntrySize;
}

// libzip carries a stored DOS date and time through the local time zone
// (mktime and back): a time in the hour a change to summer time skips, or
// a date DOS tools leave zero, would come out different.  The old bytes
// are put back in both headers.
bool PutBackDosStamp(int fd, const StoredZipEntry& old, const StoredZipEntry& now) {
    if (now.EntryTime == old.EntryTime && now.EntryDate == old.EntryDate) return true;
    uint8_t stamp[4];
    PutWord(stamp, old.EntryTime);
    PutWord(stamp + 2, old.EntryDate);
    return pwrite(fd, stamp, 4, static_cast<off_t>(now.EntryCentralOffset + 12)) == 4 &&
           pwrite(fd, stamp, 4, static_cast<off_t>(now.EntryLocalOffset + 10)) == 4;
}

// ---- The rewrite ------------------------------------------------------------

ZipRewriteStepHook g_stepHook = nullptr;
void* g_stepHookContext = nullptr;

// Whether the step may go ahead: false is the fault a test asked for.
bool StepGoesAhead(ZipRewriteStep step) {
    if (g_stepHook == nullptr || g_stepHook(step, g_stepHookContext)) return true;
    errno = EIO;
    return false;
}

struct PlannedReplacement {
    size_t PlannedIndex;
    const ZipMemberReplacement* PlannedMember;
};

// The session behind our libzip source: the old archive read through its
// descriptor, the new one written to the temporary file, and the first
// failure met, which says the outcome.
struct RewriteSession {
    RewriteSession(const ZipArchiveIdentity& identity, const StoredZipDirectory& oldDirectory,
                   const std::vector<PlannedReplacement>& plan, PendingTemporaryFile* pending)
        : SessionIdentity(identity), SessionOldDirectory(oldDirectory), SessionPlan(plan), SessionPending(pending) {
        zip_error_init(&SessionError);
    }
    ~RewriteSession() { zip_error_fini(&SessionError); }
    RewriteSession(const RewriteSession&) = delete;
    RewriteSession& operator=(const RewriteSession&) = delete;

    const ZipArchiveIdentity& SessionIdentity;
    const StoredZipDirectory& SessionOldDirectory;
    const std::vector<PlannedReplacement>& SessionPlan;
    PendingTemporaryFile* SessionPending;
    int SessionDirectoryFd = -1;
    std::string SessionArchiveName;
    std::string SessionDirectoryPath;
    int SessionArchiveFd = -1;
    uint64_t SessionArchiveLength = 0;
    uint64_t SessionReadOffset = 0;
    UniqueFd SessionTemporaryFd;
    std::string SessionTemporaryName;
    uint64_t SessionWriteOffset = 0;
    uint64_t SessionWriteEnd = 0;
    bool SessionRenamed = false;
    std::optional<ZipRewriteResult> SessionFailure;
    zip_error_t SessionError;
};

// The failure's outcome is the first one's; libzip hears of it as an
// error of its own kind.
zip_int64_t Fail(RewriteSession& session, ZipRewriteOutcome outcome, int libzipError) {
    int hostError = errno;
    if (!session.SessionFailure) session.SessionFailure = ZipRewriteResult{outcome, hostError};
    zip_error_set(&session.SessionError, libzipError, hostError);
    return -1;
}

// A path too long to note whole is not noted: a shortened one could name
// another file.
void NotePending(RewriteSession& session) {
    PendingTemporaryFile* pending = session.SessionPending;
    if (pending == nullptr) return;
    pending->PendingNoted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int length = snprintf(pending->PendingPath, sizeof pending->PendingPath, "%s/%s",
                          session.SessionDirectoryPath.c_str(), session.SessionTemporaryName.c_str());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (length > 0 && static_cast<size_t>(length) < sizeof pending->PendingPath) pending->PendingNoted = 1;
}

void ForgetPending(RewriteSession& session) {
    if (session.SessionPending != nullptr) session.SessionPending->PendingNoted = 0;
}

// `.NAME.tubran-rewrite-XXXXXX`: hidden from listings and from DOS, beside
// the archive it replaces (a rename within one directory is atomic), and
// telling what it is when an end the program cannot catch leaves it.  The
// archive's name is shortened to leave room for the rest.
constexpr char kTemporaryMarker[] = ".tubran-rewrite-";
constexpr size_t kTemporaryRandomLength = 6;

std::string TemporaryNameFor(const std::string& archiveName) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    size_t room = NAME_MAX - 1 - (sizeof kTemporaryMarker - 1) - kTemporaryRandomLength;
    std::string name = "." + archiveName.substr(0, room) + kTemporaryMarker;
    uint8_t random[kTemporaryRandomLength] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        uint64_t mixed = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^ static_cast<uint64_t>(time(nullptr));
        for (uint8_t& byte : random) byte = static_cast<uint8_t>(mixed >>= 7);
    }
    for (uint8_t byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

zip_int64_t CreateTemporary(RewriteSession& session) {
    // libzip writes the whole archive anew when keeping its start failed:
    // a fresh try, whose own failure says the outcome.
    session.SessionFailure.reset();
    if (!StepGoesAhead(ZipRewriteStep::CreateTemporary)) return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_TMPOPEN);
    for (int attempt = 0; attempt < 100; ++attempt) {
        session.SessionTemporaryName = TemporaryNameFor(session.SessionArchiveName);
        // Noted before it exists: a signal between the two finds nothing
        // to remove, never a file it does not know.
        NotePending(session);
        int fd = openat(session.SessionDirectoryFd, session.SessionTemporaryName.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            session.SessionTemporaryFd.Reset(fd);
            session.SessionWriteOffset = session.SessionWriteEnd = 0;
            return 0;
        }
        if (errno != EEXIST) break;
    }
    int hostError = errno;
    ForgetPending(session);
    session.SessionTemporaryName.clear();
    errno = hostError;
    return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_TMPOPEN);
}

void RemoveTemporary(RewriteSession& session) {
    if (session.SessionTemporaryName.empty()) return;
    session.SessionTemporaryFd.Reset();
    unlinkat(session.SessionDirectoryFd, session.SessionTemporaryName.c_str(), 0);
    ForgetPending(session);
    session.SessionTemporaryName.clear();
}

bool WriteExactly(int fd, uint64_t offset, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t count = pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += count;
        offset += static_cast<uint64_t>(count);
        length -= static_cast<size_t>(count);
    }
    return true;
}

zip_int64_t WriteTemporary(RewriteSession& session, const void* data, zip_uint64_t length) {
    if (!StepGoesAhead(ZipRewriteStep::WriteTemporary) ||
        !WriteExactly(session.SessionTemporaryFd.Get(), session.SessionWriteOffset, static_cast<const uint8_t*>(data),
                      length))
        return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_WRITE);
    session.SessionWriteOffset += length;
    session.SessionWriteEnd = std::max(session.SessionWriteEnd, session.SessionWriteOffset);
    return static_cast<zip_int64_t>(length);
}

// libzip keeps the bytes before the first replaced member as they are:
// whatever precedes the first member (a self-extractor's program) and the
// members before, headers and data descriptors and all.
zip_int64_t CreateTemporaryCloning(RewriteSession& session, zip_uint64_t length) {
    if (CreateTemporary(session) < 0) return -1;
    std::vector<uint8_t> buffer(std::min<zip_uint64_t>(length, 1u << 20));
    for (uint64_t at = 0; at < length;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - at));
        if (!ReadExactly(session.SessionArchiveFd, at, buffer.data(), piece)) {
            RemoveTemporary(session);
            return Fail(session, ZipRewriteOutcome::CannotRead, ZIP_ER_READ);
        }
        if (WriteTemporary(session, buffer.data(), piece) < 0) {
            RemoveTemporary(session);
            return -1;
        }
        at += piece;
    }
    return 0;
}

zip_int64_t SeekTemporary(RewriteSession& session, void* data, zip_uint64_t length) {
    auto* arguments = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &session.SessionError);
    if (arguments == nullptr) return -1;
    int64_t base = arguments->whence == SEEK_SET ? 0
                   : arguments->whence == SEEK_CUR ? static_cast<int64_t>(session.SessionWriteOffset)
                                                   : static_cast<int64_t>(session.SessionWriteEnd);
    if (arguments->whence != SEEK_SET && arguments->whence != SEEK_CUR && arguments->whence != SEEK_END) {
        zip_error_set(&session.SessionError, ZIP_ER_INVAL, 0);
        return -1;
    }
    int64_t offset = base + arguments->offset;
    if (offset < 0) {
        zip_error_set(&session.SessionError, ZIP_ER_INVAL, 0);
        return -1;
    }
    session.SessionWriteOffset = static_cast<uint64_t>(offset);
    return 0;
}

// What libzip wrote, read back and held against the old directory; the
// old DOS stamps put back.
zip_int64_t CheckWritten(RewriteSession& session) {
    if (!StepGoesAhead(ZipRewriteStep::CheckWritten)) return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_WRITE);
    StoredZipDirectory written;
    DirectoryReading reading = ReadStoredZipDirectory(session.SessionTemporaryFd.Get(), session.SessionWriteEnd, written);
    if (reading == DirectoryReading::Unreadable) return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_WRITE);
    const std::vector<StoredZipEntry>& old = session.SessionOldDirectory.DirectoryEntries;
    bool kept = reading == DirectoryReading::Read && written.DirectoryEntries.size() == old.size() &&
                written.DirectoryComment == session.SessionOldDirectory.DirectoryComment;
    for (size_t index = 0; kept && index < old.size(); ++index) {
        std::optional<size_t> newSize;
        for (const PlannedReplacement& planned : session.SessionPlan)
            if (planned.PlannedIndex == index) newSize = planned.PlannedMember->ReplacementBytes.size();
        kept = KeepsEntry(old[index], written.DirectoryEntries[index], newSize);
    }
    if (!kept) {
        errno = 0;
        return Fail(session, ZipRewriteOutcome::RefusedFormat, ZIP_ER_INCONS);
    }
    for (size_t index = 0; index < old.size(); ++index)
        if (!PutBackDosStamp(session.SessionTemporaryFd.Get(), old[index], written.DirectoryEntries[index]))
            return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_WRITE);
    return 0;
}

// The old archive's owner where the process may give it (the group alone
// when only that is allowed), then its permissions, which a change of
// owner may have cut; its DOS attributes.
bool KeepOwnerAndMode(RewriteSession& session, const struct stat& status) {
    int fd = session.SessionTemporaryFd.Get();
    if (fchown(fd, status.st_uid, status.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0 &&
        errno != EPERM)
        return false;
    if (fchmod(fd, status.st_mode & 07777) != 0) return false;
    std::optional<uint8_t> attributes = ReadStoredDosAttributeBitsOfOpenFile(session.SessionArchiveFd);
    if (attributes && WriteDosAttributeBitsOfOpenFile(fd, *attributes) != 0) return false;
    return true;
}

bool IsIdentity(const struct stat& status, const ZipArchiveIdentity& identity) {
    return S_ISREG(status.st_mode) && status.st_dev == identity.IdentityDevice &&
           status.st_ino == identity.IdentityInode && status.st_size == identity.IdentityLength &&
           SameTime(status.st_mtim, identity.IdentityModified);
}

// The name must still lead to the file read, unchanged, the moment before
// the new archive takes its place.
bool StillTheArchiveRead(RewriteSession& session) {
    struct stat underName {}, opened {};
    return fstatat(session.SessionDirectoryFd, session.SessionArchiveName.c_str(), &underName, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(session.SessionArchiveFd, &opened) == 0 && IsIdentity(underName, session.SessionIdentity) &&
           IsIdentity(opened, session.SessionIdentity);
}

zip_int64_t CommitTemporary(RewriteSession& session) {
    if (CheckWritten(session) < 0) return -1;
    int fd = session.SessionTemporaryFd.Get();
    if (!StepGoesAhead(ZipRewriteStep::SyncTemporary) || fsync(fd) != 0)
        return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_WRITE);
    struct stat status {};
    if (!StepGoesAhead(ZipRewriteStep::KeepOwnerAndMode) || fstat(session.SessionArchiveFd, &status) != 0 ||
        !KeepOwnerAndMode(session, status))
        return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_WRITE);
    if (!StepGoesAhead(ZipRewriteStep::CheckIdentity)) return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_WRITE);
    if (!StillTheArchiveRead(session)) {
        errno = 0;
        return Fail(session, ZipRewriteOutcome::ArchiveChanged, ZIP_ER_CHANGED);
    }
    if (!StepGoesAhead(ZipRewriteStep::Rename) ||
        renameat(session.SessionDirectoryFd, session.SessionTemporaryName.c_str(), session.SessionDirectoryFd,
                 session.SessionArchiveName.c_str()) != 0)
        return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_RENAME);
    ForgetPending(session);
    session.SessionTemporaryName.clear();
    session.SessionTemporaryFd.Reset();
    session.SessionRenamed = true;
    // The new archive is in place by now: a directory that cannot be
    // synced leaves it there, as a later sync of the disk will.
    if (StepGoesAhead(ZipRewriteStep::SyncDirectory)) (void)fsync(session.SessionDirectoryFd);
    return 0;
}

zip_int64_t ReadArchive(RewriteSession& session, void* data, zip_uint64_t length) {
    uint64_t left = session.SessionArchiveLength - std::min(session.SessionReadOffset, session.SessionArchiveLength);
    size_t piece = static_cast<size_t>(std::min<uint64_t>(length, left));
    if (piece > 0 && !ReadExactly(session.SessionArchiveFd, session.SessionReadOffset, data, piece))
        return Fail(session, ZipRewriteOutcome::CannotRead, ZIP_ER_READ);
    session.SessionReadOffset += piece;
    return static_cast<zip_int64_t>(piece);
}

zip_int64_t StatArchive(RewriteSession& session, void* data, zip_uint64_t length) {
    if (length < sizeof(zip_stat_t)) {
        zip_error_set(&session.SessionError, ZIP_ER_INTERNAL, 0);
        return -1;
    }
    auto* status = static_cast<zip_stat_t*>(data);
    zip_stat_init(status);
    status->size = session.SessionArchiveLength;
    status->mtime = session.SessionIdentity.IdentityModified.tv_sec;
    status->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    return sizeof(zip_stat_t);
}

// The source libzip reads the old archive from and writes the new one to
// (zip_source_function(3)): a file source of libzip's own would rename its
// temporary file over the archive without a sync and without asking
// whether the archive is still the one read.
zip_int64_t AnswerSourceCommand(RewriteSession& session, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
    case ZIP_SOURCE_OPEN: session.SessionReadOffset = 0; return 0;
    case ZIP_SOURCE_READ: return ReadArchive(session, data, length);
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: return StatArchive(session, data, length);
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&session.SessionError, data, length);
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_SEEK: {
        zip_int64_t offset = zip_source_seek_compute_offset(session.SessionReadOffset, session.SessionArchiveLength,
                                                            data, length, &session.SessionError);
        if (offset < 0) return -1;
        session.SessionReadOffset = static_cast<uint64_t>(offset);
        return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(session.SessionReadOffset);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_BEGIN_WRITE_CLONING, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_ACCEPT_EMPTY, -1);
    case ZIP_SOURCE_ACCEPT_EMPTY: return 0;
    case ZIP_SOURCE_BEGIN_WRITE: return CreateTemporary(session);
    case ZIP_SOURCE_BEGIN_WRITE_CLONING: return CreateTemporaryCloning(session, length);
    case ZIP_SOURCE_WRITE: return WriteTemporary(session, data, length);
    case ZIP_SOURCE_SEEK_WRITE: return SeekTemporary(session, data, length);
    case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(session.SessionWriteOffset);
    case ZIP_SOURCE_COMMIT_WRITE: return CommitTemporary(session);
    case ZIP_SOURCE_ROLLBACK_WRITE: RemoveTemporary(session); return 0;
    // Only an archive left without members is removed; no rewrite takes
    // one away.
    case ZIP_SOURCE_REMOVE:
    default: zip_error_set(&session.SessionError, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// No exception may pass through libzip's C frames: memory that runs out in
// our part of a command fails the command.
zip_int64_t ArchiveSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    RewriteSession& session = *static_cast<RewriteSession*>(state);
    try {
        return AnswerSourceCommand(session, data, length, command);
    } catch (...) {
        errno = ENOMEM;
        return Fail(session, ZipRewriteOutcome::CannotWrite, ZIP_ER_MEMORY);
    }
}

// What libzip's own failures (not our source's) mean to the caller.
ZipRewriteOutcome OutcomeOfLibzipError(int libzipError) {
    switch (libzipError) {
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_COMPNOTSUPP: return ZipRewriteOutcome::RefusedFormat;
    case ZIP_ER_MEMORY:
    case ZIP_ER_WRITE:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_RENAME: return ZipRewriteOutcome::CannotWrite;
    default: return ZipRewriteOutcome::CannotRead;
    }
}

// A member no rewrite may replace: encrypted, or packed by a method other
// than deflate or stored.
bool IsReplaceableEntry(const StoredZipEntry& entry) {
    return (entry.EntryFlags & kEncryptedFlag) == 0 &&
           (entry.EntryMethod == kStoredMethod || entry.EntryMethod == kDeflatedMethod);
}

// The Unicode path and comment extra fields (7075h, 6375h): libzip reads the name or
// comment from them and writes the entry without them, so that what it
// wrote never checks out against the old directory.
constexpr uint16_t kUnicodePathField = 0x7075;
constexpr uint16_t kUnicodeCommentField = 0x6375;

bool HoldsFieldLibzipTakes(const StoredZipEntry& entry) {
    for (const std::string* extra : {&entry.EntryExtra, &entry.EntryLocalExtra})
        if (HoldsExtraField(*extra, kUnicodePathField) || HoldsExtraField(*extra, kUnicodeCommentField)) return true;
    return false;
}

// The members to replace by their places in the directory: each name must
// be stored once, and named once.
ZipRewriteOutcome PlanReplacements(const StoredZipDirectory& directory,
                                   std::span<const ZipMemberReplacement> replacements,
                                   std::vector<PlannedReplacement>& plan) {
    for (const ZipMemberReplacement& replacement : replacements) {
        std::optional<size_t> found;
        for (size_t index = 0; index < directory.DirectoryEntries.size(); ++index) {
            if (directory.DirectoryEntries[index].EntryName != replacement.ReplacementStoredName) continue;
            if (found) return ZipRewriteOutcome::RefusedFormat;
            found = index;
        }
        if (!found) return ZipRewriteOutcome::MemberNotFound;
        for (const PlannedReplacement& planned : plan)
            if (planned.PlannedIndex == *found) return ZipRewriteOutcome::MemberNotFound;
        if (!IsReplaceableEntry(directory.DirectoryEntries[*found])) return ZipRewriteOutcome::RefusedFormat;
        if (replacement.ReplacementBytes.size() >= UINT32_MAX) return ZipRewriteOutcome::RefusedFormat;
        plan.push_back({*found, &replacement});
    }
    return ZipRewriteOutcome::Rewritten;
}

// Each planned member's new bytes, with its method, DOS stamp and
// attributes as the old entry has them.
bool ReplaceMembers(zip_t* archive, const StoredZipDirectory& directory, const std::vector<PlannedReplacement>& plan) {
    for (const PlannedReplacement& planned : plan) {
        const StoredZipEntry& entry = directory.DirectoryEntries[planned.PlannedIndex];
        std::span<const uint8_t> bytes = planned.PlannedMember->ReplacementBytes;
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (source == nullptr) return false;
        if (zip_file_replace(archive, planned.PlannedIndex, source, 0) != 0) {
            zip_source_free(source);
            return false;
        }
        zip_int32_t method = entry.EntryMethod == kDeflatedMethod ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
        if (zip_set_file_compression(archive, planned.PlannedIndex, method, 0) != 0 ||
            zip_file_set_dostime(archive, planned.PlannedIndex, entry.EntryTime, entry.EntryDate, 0) != 0 ||
            zip_file_set_external_attributes(archive, planned.PlannedIndex, 0,
                                             static_cast<zip_uint8_t>(entry.EntryMadeBy >> 8),
                                             entry.EntryExternalAttributes) != 0)
            return false;
    }
    return true;
}

// Our source's first failure, or else libzip's own.
ZipRewriteResult ResultOfFailure(const RewriteSession& session, zip_error_t* error) {
    if (session.SessionFailure) return *session.SessionFailure;
    ZipRewriteOutcome outcome = OutcomeOfLibzipError(zip_error_code_zip(error));
    int hostError = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
    bool saysHostError = outcome == ZipRewriteOutcome::CannotWrite || outcome == ZipRewriteOutcome::CannotRead;
    return ZipRewriteResult{outcome, saysHostError ? hostError : 0};
}

ZipRewriteResult RewriteThroughLibzip(RewriteSession& session) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(ArchiveSourceCallback, &session, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return ZipRewriteResult{ZipRewriteOutcome::CannotWrite, ENOMEM};
    }
    zip_t* archive = zip_open_from_source(source, 0, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        ZipRewriteResult result = ResultOfFailure(session, &error);
        zip_error_fini(&error);
        return result;
    }
    zip_error_fini(&error);
    if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(session.SessionOldDirectory.DirectoryEntries.size())) {
        zip_discard(archive);
        return ZipRewriteResult{ZipRewriteOutcome::RefusedFormat, 0};
    }
    if (!ReplaceMembers(archive, session.SessionOldDirectory, session.SessionPlan)) {
        ZipRewriteResult result = ResultOfFailure(session, zip_get_error(archive));
        zip_discard(archive);
        return result;
    }
    if (zip_close(archive) != 0) {
        ZipRewriteResult result = ResultOfFailure(session, zip_get_error(archive));
        zip_discard(archive);
        RemoveTemporary(session);
        return result;
    }
    RemoveTemporary(session);
    if (session.SessionRenamed) return ZipRewriteResult{ZipRewriteOutcome::Rewritten, 0};
    return session.SessionFailure.value_or(ZipRewriteResult{ZipRewriteOutcome::CannotWrite, 0});
}

// A host call that failed before anything was written: a name no longer
// there is an archive changed, anything else one that cannot be read.
ZipRewriteResult ResultOfFailedOpening(int hostError) {
    if (hostError == ENOENT || hostError == ENOTDIR || hostError == ELOOP)
        return ZipRewriteResult{ZipRewriteOutcome::ArchiveChanged, 0};
    return ZipRewriteResult{ZipRewriteOutcome::CannotRead, hostError};
}

// The archive under its name, still the file that was read, and its
// directory as stored.
struct OpenedStoredArchive {
    std::string OpenedDirectoryPath;
    std::string OpenedName;
    UniqueFd OpenedDirectory;
    UniqueFd OpenedArchive;
    uint64_t OpenedLength = 0;
    StoredZipDirectory OpenedStored;
};

ZipRewriteResult OpenStoredArchive(const char* archivePath, const ZipArchiveIdentity& identity,
                                   OpenedStoredArchive& opened) {
    std::string path = archivePath;
    size_t slash = path.rfind('/');
    opened.OpenedDirectoryPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    opened.OpenedName = slash == std::string::npos ? path : path.substr(slash + 1);
    opened.OpenedDirectory = UniqueFd(open(opened.OpenedDirectoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.OpenedDirectory.IsOpen()) return ResultOfFailedOpening(errno);
    opened.OpenedArchive = UniqueFd(openat(opened.OpenedDirectory.Get(), opened.OpenedName.c_str(),
                                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!opened.OpenedArchive.IsOpen()) return ResultOfFailedOpening(errno);
    struct stat status {};
    if (fstat(opened.OpenedArchive.Get(), &status) != 0) return ZipRewriteResult{ZipRewriteOutcome::CannotRead, errno};
    if (!IsIdentity(status, identity)) return ZipRewriteResult{ZipRewriteOutcome::ArchiveChanged, 0};
    opened.OpenedLength = static_cast<uint64_t>(status.st_size);
    errno = 0;
    DirectoryReading reading = ReadStoredZipDirectory(opened.OpenedArchive.Get(), opened.OpenedLength, opened.OpenedStored);
    return ZipRewriteResult{OutcomeOfReading(reading), reading == DirectoryReading::Unreadable ? errno : 0};
}

ZipRewriteResult RewriteOpenedArchive(const char* archivePath, const ZipArchiveIdentity& identity,
                                      std::span<const ZipMemberReplacement> replacements,
                                      PendingTemporaryFile* pending) {
    OpenedStoredArchive opened;
    if (ZipRewriteResult read = OpenStoredArchive(archivePath, identity, opened);
        read.ResultOutcome != ZipRewriteOutcome::Rewritten)
        return read;
    std::vector<PlannedReplacement> plan;
    ZipRewriteOutcome outcome = PlanReplacements(opened.OpenedStored, replacements, plan);
    if (outcome != ZipRewriteOutcome::Rewritten || plan.empty()) return ZipRewriteResult{outcome, 0};

    RewriteSession session(identity, opened.OpenedStored, plan, pending);
    session.SessionDirectoryFd = opened.OpenedDirectory.Get();
    session.SessionArchiveName = opened.OpenedName;
    session.SessionDirectoryPath = opened.OpenedDirectoryPath;
    session.SessionArchiveFd = opened.OpenedArchive.Get();
    session.SessionArchiveLength = opened.OpenedLength;
    return RewriteThroughLibzip(session);
}


}  // namespace

ZipArchiveIdentity IdentityOfArchiveStatus(const struct stat& status) {
    return ZipArchiveIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

ZipRewriteResult RewriteZipArchive(const char* archivePath, const ZipArchiveIdentity& identity,
                                   std::span<const ZipMemberReplacement> replacements,
                                   PendingTemporaryFile* pending) noexcept {
    // Memory that runs out is the one failure that throws here; the old
    // archive is untouched then, and the temporary file gone with its
    // session.
    try {
        return RewriteOpenedArchive(archivePath, identity, replacements, pending);
    } catch (...) {
        return ZipRewriteResult{ZipRewriteOutcome::CannotWrite, ENOMEM};
    }
}

ZipRewriteOutcome CheckZipArchiveRewritable(const char* archivePath, const ZipArchiveIdentity& identity) noexcept {
    try {
        OpenedStoredArchive opened;
        ZipRewriteResult read = OpenStoredArchive(archivePath, identity, opened);
        if (read.ResultOutcome != ZipRewriteOutcome::Rewritten) return read.ResultOutcome;
        // A name stored twice is one no rewrite may replace either.
        std::set<std::string_view> names;
        for (const StoredZipEntry& entry : opened.OpenedStored.DirectoryEntries)
            if (!IsReplaceableEntry(entry) || HoldsFieldLibzipTakes(entry) || !names.insert(entry.EntryName).second)
                return ZipRewriteOutcome::RefusedFormat;
        return ZipRewriteOutcome::Rewritten;
    } catch (...) {
        return ZipRewriteOutcome::CannotRead;
    }
}

void SetZipRewriteStepHook(ZipRewriteStepHook hook, void* context) {
    g_stepHook = hook;
    g_stepHookContext = context;
}

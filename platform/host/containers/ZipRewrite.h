#pragma once
// A ZIP archive written anew once the removals in its members are done:
// the members named get their new bytes, everything else of the archive
// stays as it was.
//
// Each replaced member keeps its stored name, its DOS date and time, its
// external attributes (the DOS attribute byte) and its compression method
// (deflate or stored); every other member keeps its compressed bytes, its
// name, its date and time, its extra fields and its place; the archive's
// comment stays.  libzip writes the new archive, read through a source of
// our own (ZipRewrite.cpp) that writes to a temporary file beside the
// archive, `.NAME.tubran-rewrite-XXXXXX`, and puts it in the archive's
// place only when it checks out: what libzip wrote is compared with the
// old archive's directory, the file is synced, and the archive must still
// be the very file that was read.  Until the rename the old archive is
// never written to, so that whatever fails leaves it byte for byte as it
// was, and the temporary file is removed.  The new archive takes the old
// one's permissions, its owner where the process may give it, and its
// stored DOS attributes; its modification time is the rewrite's.
//
// Lives in the readers' module (libzip brings libcrypto with it), so the
// program reaches it through ContainerReaderTable.

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <span>
#include <string_view>

struct PendingTemporaryFile;

// The archive as it was when its members were read: a rewrite goes ahead
// only while the file under the name is still this one.
struct ZipArchiveIdentity {
    dev_t IdentityDevice;
    ino_t IdentityInode;
    off_t IdentityLength;
    timespec IdentityModified;
};
[[nodiscard]] ZipArchiveIdentity IdentityOfArchiveStatus(const struct stat& status);

// One member to replace: its name as the archive stores it, byte for
// byte, and its new bytes, whole.
struct ZipMemberReplacement {
    std::string_view ReplacementStoredName;
    std::span<const uint8_t> ReplacementBytes;
};

enum class ZipRewriteOutcome : uint8_t {
    Rewritten,
    // The file under the name is no longer the one read (another file,
    // another length or modification time), at the start or just before
    // the new archive would take its place.
    ArchiveChanged,
    // The new archive could not be written beside the old one or put in
    // its place: no permission, a read-only mount, a full disk.
    CannotWrite,
    // An archive this rewrite cannot keep whole, or a member it must not
    // replace: an encrypted member to replace, one compressed by another
    // method than deflate or stored, ZIP64, an archive across disks, bytes
    // outside its members and directory, a name stored twice, or anything
    // libzip would have written differently from the old archive.
    RefusedFormat,
    // A name to replace that no member of the archive stores (or one named
    // twice in the list).
    MemberNotFound,
    // The old archive could not be read, or its directory is damaged.
    CannotRead,
};

// The outcome, and the host error number behind a CannotWrite or a
// CannotRead (0 for the other outcomes, or where libzip gave none), for the
// caller's DOS error mapping (HostAttempt.h).
struct ZipRewriteResult {
    ZipRewriteOutcome ResultOutcome;
    int ResultHostError;
};

// Rewrites the archive at `archivePath` with the members replaced (an
// empty list leaves it as it is, Rewritten).  While the temporary file
// exists its path is noted in `pending` (when given), so that an end of the
// program at once removes it (HostSignals.h).
[[nodiscard]] ZipRewriteResult RewriteZipArchive(const char* archivePath, const ZipArchiveIdentity& identity,
                                                 std::span<const ZipMemberReplacement> replacements,
                                                 PendingTemporaryFile* pending) noexcept;

// Whether the archive at `archivePath`, still the file read, is one a
// rewrite would take, asked before any member is written so that an
// archive that could never be written is known as one at once: Rewritten
// when it is; RefusedFormat for ZIP64 records, a disk number, bytes a
// rewrite would lose, a name stored twice, the Unicode extra fields
// (which libzip would leave out), or any member encrypted or
// packed by another method than deflate or stored; ArchiveChanged or
// CannotRead as for a rewrite.
// Reads the end record, the directory and the members' local headers only.
[[nodiscard]] ZipRewriteOutcome CheckZipArchiveRewritable(const char* archivePath,
                                                          const ZipArchiveIdentity& identity) noexcept;

// ---- For the tests: a fault at a chosen step of the rewrite -------------
// The steps in the order they are taken.  Each write of libzip to the
// temporary file is a WriteTemporary step of its own.
enum class ZipRewriteStep : uint8_t {
    CreateTemporary,
    WriteTemporary,
    CheckWritten,
    SyncTemporary,
    KeepOwnerAndMode,
    CheckIdentity,
    Rename,
    SyncDirectory,
};
// Asked before each step; false makes the step fail as the host's EIO
// would.  Null (the program's case): every step goes ahead.
using ZipRewriteStepHook = bool (*)(ZipRewriteStep step, void* context);
void SetZipRewriteStepHook(ZipRewriteStepHook hook, void* context);

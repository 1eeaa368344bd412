/*
 * Holds ZIP members in memory while DOS programs change them, and puts each change back into the
 * archive on disk. The first open unpacks the member into a shared record, which stays for the
 * life of the owning object, and later opens get a new file handle on that same record. A write
 * changes the shared bytes, has the container reader module rewrite the archive, and restores the
 * last committed bytes if that fails. Handles on one member share its contents, stamp and
 * attributes, but each has its own position.
 */
#include "platform/host/drives/ZipMemberWrites.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/host/HostSignals.h"
#include "platform/host/HostTimes.h"
#include "platform/host/containers/ContainerReaderLoader.h"
#include "platform/host/containers/ZipRewrite.h"

namespace {

// Made here: the module's own maker of it is the module's.
ZipArchiveIdentity IdentityOf(const struct stat& status) {
    return ZipArchiveIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

// The archive written anew with the member's bytes; the archive's file as
// it then is becomes the one a next rewrite must find.
HostAttempt Commit(ZipMemberWrites::StagedMember& member) {
    const ContainerReaderTable* readers = LoadedContainerReaders();
    // The rewriter lives in a loaded module, so a missing module or entry refuses the write before
    // anything on disk is touched.
    if (readers == nullptr || readers->ReaderRewriteZip == nullptr) return AttemptFailed(DosError::AccessDenied);
    ZipMemberWrites::ArchiveFile& archive = *member.StagedFile;
    // The span only views the staged bytes, so they must not be resized until the rewrite call
    // returns.
    ZipMemberReplacement replacement{member.StagedStoredPath,
                                     std::span<const uint8_t>(member.StagedBytes.data(), member.StagedBytes.size())};
    ZipArchiveIdentity identity = IdentityOf(archive.ArchiveStatus);
    ZipRewriteResult result =
        readers->ReaderRewriteZip(archive.ArchivePath.c_str(), identity,
                                  std::span<const ZipMemberReplacement>(&replacement, 1), &g_pendingTemporaryFile);
    switch (result.ResultOutcome) {
    case ZipRewriteOutcome::Rewritten: break;
    case ZipRewriteOutcome::CannotWrite:
        // A result without a host error is reported as EIO, so that the failure never carries an
        // error of 0.
        return AttemptFailedWithHostError(result.ResultHostError != 0 ? result.ResultHostError : EIO,
                                          DosError::AccessDenied);
    default: return AttemptFailed(DosError::AccessDenied);
    }
    struct stat now {};
    // The rewrite changes at least the file's size, time or inode, so the identity is taken again;
    // with the old one the next write would no longer match the file.
    if (stat(archive.ArchivePath.c_str(), &now) == 0) archive.ArchiveStatus = now;
    member.StagedCommitted = member.StagedBytes;
    return AttemptSucceeded();
}

// A member of the archive as DOS changes a file.
class ZipMemberFile final : public DriveFile {
public:
    ZipMemberFile(std::shared_ptr<ZipMemberWrites::StagedMember> member, FileAccess access, uint8_t driveIndex)
        : DriveFile(access, driveIndex), m_member(std::move(member)) {}

    [[nodiscard]] HostAttempt Read(uint8_t* buffer, uint16_t count, uint16_t& read) override {
        const std::vector<uint8_t>& bytes = m_member->StagedBytes;
        // A position at or past the end gives no bytes and still succeeds: with 4 bytes and
        // position 10, the unsigned difference would wrap, so available is set to 0.
        size_t available = m_position < bytes.size() ? bytes.size() - m_position : 0;
        size_t taken = std::min<size_t>(count, available);
        if (taken > 0) std::memcpy(buffer, bytes.data() + m_position, taken);
        m_position += static_cast<uint32_t>(taken);
        read = static_cast<uint16_t>(taken);
        return AttemptSucceeded();
    }

    // A write of no bytes makes the member end at the position.  Whatever
    // the archive could not take is taken back here too.
    [[nodiscard]] HostAttempt Write(const uint8_t* buffer, uint16_t count, uint16_t& written) override {
        written = 0;
        std::vector<uint8_t>& bytes = m_member->StagedBytes;
        if (count == 0) {
            // This cuts as well as extends: at position 50 a member of 80 bytes loses its last 30,
            // and one of 20 gains 30 zeros.
            bytes.resize(m_position, 0);
        } else {
            // The sum is made in 64 bits so that it cannot wrap. With 100 bytes, position 120 and
            // count 10, the member grows to 130 and bytes 100 to 119 are zero.
            if (bytes.size() < uint64_t{m_position} + count) bytes.resize(uint64_t{m_position} + count, 0);
            std::memcpy(bytes.data() + m_position, buffer, count);
        }
        // The position and the written count move only after the archive has taken the bytes, so a
        // failed write reports 0 and leaves this handle where it was.
        HostAttempt committed = Commit(*m_member);
        if (Failed(committed.AttemptError)) {
            // The reference leads to the shared record, so the restored bytes are what every other
            // handle on the member sees too.
            bytes = m_member->StagedCommitted;
            return committed;
        }
        m_position += count;
        written = count;
        return AttemptSucceeded();
    }

    [[nodiscard]] HostAttempt Seek(SeekOrigin origin, int32_t offset, uint32_t& position) override {
        // The length as the file now is: one written through another
        // handle has its new one.
        HostAttempt sought = SeekWithin(origin, offset, m_position, m_member->StagedBytes.size(), m_position);
        position = m_position;
        return sought;
    }

    [[nodiscard]] HostAttempt GetStamp(uint32_t& stamp) override {
        stamp = m_member->StagedStamp;
        return AttemptSucceeded();
    }
    // Changes the shared record only and does not rewrite the archive; other handles on the member
    // read the new stamp at once.
    [[nodiscard]] HostAttempt SetStamp(uint32_t stamp) override {
        m_member->StagedStamp = stamp;
        return AttemptSucceeded();
    }
    // Two handles on the same member give equal identities, because both take the container's
    // address and node from the one shared record.
    [[nodiscard]] FileIdentity Identity() override {
        return FileIdentity{ContainerKeyOf(m_member->StagedArchive.get()), m_member->StagedNode};
    }
    [[nodiscard]] HostAttempt Hold() override { return AttemptSucceeded(); }
    [[nodiscard]] HostAttempt DenyWritesToOthers() override { return AttemptSucceeded(); }
    // Nothing is left to flush, since each successful write has already reached the archive. The
    // record stays staged, so a later open finds the bytes as written.
    [[nodiscard]] HostAttempt Close() override { return AttemptSucceeded(); }

private:
    static uint64_t ContainerKeyOf(const Container* container) { return reinterpret_cast<uintptr_t>(container); }

    std::shared_ptr<ZipMemberWrites::StagedMember> m_member;
    uint32_t m_position = 0;
};

}  // namespace

bool ZipMemberWrites::IsWritableArchive(const Container& archive) {
    return archive.Format() == ContainerFormat::Zip && archive.Tree().IsComplete();
}

bool ZipMemberWrites::IsRewritableFile(const SharedContainer& archive, const std::string& archivePath,
                                       const struct stat& opened) const {
    RewritableAnswer& answer = m_rewritable[archive.get()];
    // The map is keyed by address, which a new container may reuse after the old one is gone. The
    // weak pointer then no longer locks to this archive, and the question is asked again.
    if (answer.AnswerArchive.lock() == archive) return answer.AnswerRewritable;
    const ContainerReaderTable* readers = LoadedContainerReaders();
    bool rewritable = readers != nullptr && readers->ReaderCheckZipRewritable != nullptr &&
                      readers->ReaderCheckZipRewritable(archivePath.c_str(), IdentityOf(opened)) ==
                          ZipRewriteOutcome::Rewritten;
    // A refusal is remembered as well, including one caused by a module that could not be loaded.
    answer = RewritableAnswer{archive, rewritable};
    return rewritable;
}

bool ZipMemberWrites::IsStaged(const SharedContainer& archive, ContainerNodeIndex node) const {
    return m_staged.count({archive.get(), node}) != 0;
}

// Returns false and leaves the output untouched for a member that is not staged, so the caller
// must take the attributes from elsewhere.
bool ZipMemberWrites::StagedAttributes(const SharedContainer& archive, ContainerNodeIndex node,
                                       uint8_t& attributes) const {
    auto found = m_staged.find({archive.get(), node});
    if (found == m_staged.end()) return false;
    attributes = found->second->StagedAttributes;
    return true;
}

void ZipMemberWrites::SetStagedAttributes(const SharedContainer& archive, ContainerNodeIndex node,
                                          uint8_t attributes) {
    auto found = m_staged.find({archive.get(), node});
    if (found != m_staged.end()) found->second->StagedAttributes = attributes;
}

HostAttempt ZipMemberWrites::OpenMember(const SharedContainer& archive, ContainerNodeIndex node,
                                        const std::string& archivePath, const struct stat& opened,
                                        const std::string& storedPath, FileAccess access, uint8_t driveIndex,
                                        std::unique_ptr<DriveFile>& file) {
    // For a member already staged, the path, status and stored name passed in are ignored; those
    // of the first open stay in force.
    auto found = m_staged.find({archive.get(), node});
    if (found == m_staged.end()) {
        const ContainerNode& entry = archive->Tree().Node(node);
        // A member held only in part cannot be written back whole.
        if (archive->IsMemberHeldInPart(node)) return AttemptFailed(DosError::AccessDenied);
        auto member = std::make_shared<StagedMember>();
        member->StagedArchive = archive;
        member->StagedNode = node;
        member->StagedStoredPath = storedPath;
        member->StagedBytes.resize(static_cast<size_t>(entry.NodeFullSize));
        size_t read = 0;
        HostAttempt unpacked = archive->ReadMember(node, 0, member->StagedBytes.data(), member->StagedBytes.size(), read);
        // A short read counts as a failure, since writing the member back would lose data. Nothing
        // has been put in the maps yet, so a later open starts afresh.
        if (Failed(unpacked.AttemptError) || read != member->StagedBytes.size()) return AttemptFailed(DosError::AccessDenied);
        member->StagedCommitted = member->StagedBytes;
        member->StagedAttributes = entry.NodeAttributes;
        member->StagedStamp = entry.NodeStamp;
        // All staged members of an archive share one file record. After a rewrite through one
        // member, the others thus compare against the updated status instead of the one from their
        // own opening.
        std::shared_ptr<ArchiveFile>& archiveFile = m_archives[archive.get()];
        if (archiveFile == nullptr) archiveFile = std::make_shared<ArchiveFile>(ArchiveFile{archivePath, opened});
        member->StagedFile = archiveFile;
        // The record holds the container by shared pointer, which keeps the address used as key
        // from being reused while the entry exists.
        found = m_staged.emplace(MemberKey{archive.get(), node}, std::move(member)).first;
    }
    file = std::make_unique<ZipMemberFile>(found->second, access, driveIndex);
    return AttemptSucceeded();
}

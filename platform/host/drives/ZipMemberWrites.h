#pragma once
// Members of a ZIP archive met in a tree, changed as DOS changes a file.
// A member opened to be written is unpacked whole into memory; every write
// through DOS (a removal's new start, its cut) writes the archive anew with
// the member's new bytes (containers/ZipRewrite.h), so that what DOS is
// told is what the archive on disk holds: a write the archive could not
// take leaves the member, in memory and on disk, as it was, and fails as a
// write to a read-only file does.  Every other member keeps its stored
// bytes; the member keeps its name, time, attributes and compression method.
//
// The archive is known by its file as it was when it was read, and by that
// again after each rewrite: a file changed by anyone else meanwhile is not
// written.  Times and attributes given to a member are kept for the run
// only: the rewrite keeps the member's own, which a removal gives back.

#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/containers/Container.h"
#include "platform/host/drives/DriveFile.h"

class ZipMemberWrites {
public:
    // Whether members of the archive can be written at all: a ZIP that is a
    // host file of its own, read whole into its tree.
    [[nodiscard]] static bool IsWritableArchive(const Container& archive);
    // Whether the archive's file, at `archivePath` and as `opened` when it
    // was read, is one a rewrite takes: no ZIP64, no disks, no member
    // encrypted or packed otherwise than by deflate or stored.  Asked once
    // per archive, before any member is written, so that an archive that
    // could never be written is a read-only container from the start
    // rather than a write that fails.
    [[nodiscard]] bool IsRewritableFile(const SharedContainer& archive, const std::string& archivePath,
                                        const struct stat& opened) const;

    // The member as it now stands, when one was opened to be written.
    [[nodiscard]] bool IsStaged(const SharedContainer& archive, ContainerNodeIndex node) const;
    // A file of the member: to write, after it is unpacked whole; to read,
    // of what was written.  `archivePath` is the archive's host path,
    // `opened` its file's status when it was read; `storedPath` the
    // member's name in it.
    [[nodiscard]] HostAttempt OpenMember(const SharedContainer& archive, ContainerNodeIndex node,
                                         const std::string& archivePath, const struct stat& opened,
                                         const std::string& storedPath, FileAccess access, uint8_t driveIndex,
                                         std::unique_ptr<DriveFile>& file);
    // The attributes a staged member shows, or was given.
    [[nodiscard]] bool StagedAttributes(const SharedContainer& archive, ContainerNodeIndex node,
                                        uint8_t& attributes) const;
    void SetStagedAttributes(const SharedContainer& archive, ContainerNodeIndex node, uint8_t attributes);

    struct ArchiveFile {
        std::string ArchivePath;
        struct stat ArchiveStatus {};
    };
    struct StagedMember {
        SharedContainer StagedArchive;
        ContainerNodeIndex StagedNode = 0;
        std::string StagedStoredPath;
        std::vector<uint8_t> StagedBytes;
        // What the archive on disk holds of the member.
        std::vector<uint8_t> StagedCommitted;
        uint8_t StagedAttributes = 0;
        uint32_t StagedStamp = 0;
        std::shared_ptr<ArchiveFile> StagedFile;
    };

private:
    using MemberKey = std::pair<const Container*, ContainerNodeIndex>;
    std::map<MemberKey, std::shared_ptr<StagedMember>> m_staged;
    std::map<const Container*, std::shared_ptr<ArchiveFile>> m_archives;
    struct RewritableAnswer {
        std::weak_ptr<Container> AnswerArchive;
        bool AnswerRewritable = false;
    };
    mutable std::map<const Container*, RewritableAnswer> m_rewritable;
};

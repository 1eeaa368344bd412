#pragma once
// One DOS drive of the host build, whatever medium holds it: a host
// directory (HostDirectoryDrive.h), a FAT disk image (FatImageDrive.h), or
// a container read through its tree of DOS entries, read-only
// (ContainerDrive.h).  The DOS layer parses DOS paths, keeps the drive
// letters, the current directories, the handles and the searches, and
// hands every call to the drive that holds the path; a drive answers as
// DOS would answer on its medium, with DOS error codes and the host error
// behind a failure, and never calls back into the DOS layer.

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Platform.h"
#include "platform/host/HostAttempt.h"
#include "platform/host/HostCriticalErrors.h"
#include "platform/host/HostFindings.h"
#include "platform/host/HostNames.h"
#include "platform/host/drives/DriveFile.h"
#include "platform/host/drives/DrivePath.h"

// "." and "..", which every directory below a root shows first.
inline constexpr uint32_t kDotEntries = 2;

// DOS lets a search return an entry unless it has the hidden, system or
// directory attribute and the mask lacks it; read-only and archive never
// keep an entry out.
[[nodiscard]] inline bool MaskAdmits(uint8_t mask, uint8_t attributes) {
    constexpr uint8_t kHiddenSystemDirectory = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Directory;
    return (attributes & kHiddenSystemDirectory & ~mask) == 0;
}

// What a search asks of the entries of its directory.
struct SearchRequest {
    FcbName RequestPattern{};
    // "*.*": no entry's name needs to be matched against the pattern.
    bool RequestTakesEveryName = false;
    // The pattern's directory as it was given, when it named one from a
    // drive's root ("C:\GAMES"); empty otherwise.
    std::string RequestDirectoryText;
    uint8_t RequestMask = 0;
    SearchUse RequestUse = SearchUse::EveryField;
};

// An entry a search step found.
struct FoundEntry {
    bool FoundPresent = false;
    std::string_view FoundName;  // valid until the search goes on
    uint8_t FoundAttributes = 0;
    uint32_t FoundStamp = 0;
    uint32_t FoundSize = 0;
};

// Names the entry "." (0) or ".." (1); whether the pattern takes it.
[[nodiscard]] inline bool NameDotEntry(const FcbName& pattern, uint32_t dot, FoundEntry& found) {
    static const FcbName kDotFcbNames[kDotEntries] = {FcbNameOf("."), FcbNameOf("..")};
    found.FoundName = dot == 0 ? "." : "..";
    return FcbMatches(pattern, kDotFcbNames[dot]);
}

// A directory search under way: the entries of one directory, "." and ".."
// first below the root, at positions that stay while the directory does.
class DriveSearch {
public:
    virtual ~DriveSearch() = default;
    // The first entry from `position` on that the pattern and mask take;
    // `position` is then that entry's.  No more files past the last.
    [[nodiscard]] virtual HostAttempt NextEntry(uint32_t searchId, uint64_t& position, FoundEntry& found) = 0;
    // The volume label a search for the label alone finds in the directory.
    [[nodiscard]] virtual std::optional<FcbName> VolumeLabel() const { return std::nullopt; }
    // The search will deliver entries: what helps it may start.
    virtual void StartLookingAhead() {}
    // Searches are never closed on DOS, so only the searches used last keep
    // their directory open; one that let it go takes it again to go on.
    [[nodiscard]] virtual bool HoldsDirectory() const { return false; }
    [[nodiscard]] virtual bool HasLetDirectoryGo() const { return false; }
    virtual void LetDirectoryGo() {}
    [[nodiscard]] virtual HostAttempt TakeDirectoryAgain() { return AttemptSucceeded(); }
};

class Drive {
public:
    virtual ~Drive() = default;

    // How the drive's faults are judged: a removable medium's critical
    // errors include a write-protected diskette.
    [[nodiscard]] virtual HostMedium Medium() const = 0;
    [[nodiscard]] bool IsDiskFault(int hostError) const {
        return ClassifyHostError(hostError, Medium()).FaultIsCritical;
    }
    // Nothing on it can be changed: every change is access denied.
    [[nodiscard]] virtual bool IsReadOnly() const = 0;

    // The drive that holds the directory: this one, or the drive of a
    // container met on the way there.  A failure is the directory's.
    [[nodiscard]] virtual Drive& DriveHolding(const DosPath&, LastStep, HostAttempt& attempt) {
        attempt = AttemptSucceeded();
        return *this;
    }

    // Whether the path names a directory of the drive (changing into it).
    [[nodiscard]] virtual HostAttempt TestDirectory(const DosPath& directory, LastStep lastStep) = 0;
    [[nodiscard]] virtual HostAttempt StartSearch(const DosPath& directory, SearchRequest request,
                                                  std::unique_ptr<DriveSearch>& search) = 0;
    // `name` is the path's last part as given.
    [[nodiscard]] virtual HostAttempt OpenFile(const DosPath& directory, const std::string& name, FileAccess access,
                                               std::unique_ptr<DriveFile>& file) = 0;
    // A walk opens each file its last search step gave by that search's
    // directory and the name given; a drive may know it without following
    // the path.  False when it does not, and the plain opening goes on.
    [[nodiscard]] virtual bool OpenFoundLast(TextView, std::unique_ptr<DriveFile>&, HostAttempt&) { return false; }
    // A change in the directory refused before anything is looked at: a
    // read-only drive refuses every change.  Success where changes may be
    // tried.
    [[nodiscard]] virtual HostAttempt RefusedChangeIn(const DosPath&) { return AttemptSucceeded(); }
    [[nodiscard]] virtual HostAttempt CreateFile(const DosPath& directory, const std::string& name, uint8_t attributes,
                                                 std::unique_ptr<DriveFile>& file) = 0;
    [[nodiscard]] virtual HostAttempt DeleteFile(const DosPath& directory, const std::string& name) = 0;
    // Both names on this drive; the new one must be free.
    [[nodiscard]] virtual HostAttempt RenameFile(const DosPath& oldDirectory, const std::string& oldName,
                                                 const DosPath& newDirectory, const std::string& newName) = 0;
    [[nodiscard]] virtual HostAttempt GetAttributes(const DosPath& directory, const std::string& name,
                                                    uint16_t& attributes) = 0;
    // The word is one a file may take (no label, no directory bit).
    [[nodiscard]] virtual HostAttempt SetAttributes(const DosPath& directory, const std::string& name,
                                                    uint16_t attributes) = 0;
    // The same, only for the file of the identity: a file renamed into the
    // name's place meanwhile is not touched.
    [[nodiscard]] virtual HostAttempt GetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                          const FileIdentity& identity, uint16_t& attributes) = 0;
    [[nodiscard]] virtual HostAttempt SetAttributesOfFile(const DosPath& directory, const std::string& name,
                                                          const FileIdentity& identity, uint16_t attributes) = 0;
    // Bytes free, as DOS function 36h gives them: capped at 7FFFFFFFh.
    [[nodiscard]] virtual int32_t FreeSpace() = 0;
    // Where the name lies on the host; false when the path leads to no
    // directory of the drive.  An empty name is the directory itself.
    [[nodiscard]] virtual bool PlaceOfFile(const DosPath& directory, const std::string& name, HostFilePlace& place) = 0;
    // What could not be read of the directory a walk is done with: a
    // container's root whose container could not be read whole says why.
    [[nodiscard]] virtual ReadingGap ReadingGapOfDirectory(const DosPath&) { return ReadingGap::None; }
};

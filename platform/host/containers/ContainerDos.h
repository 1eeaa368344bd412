#pragma once
// DOS services over a container (Container.h), for HostDos to hand over to
// when a drive is a disk image or a path passes through an archive or an
// image in a host tree.  HostDos keeps the drives, the current
// directories, the handles and the search records, parses paths into DOS
// names, and runs every operation here through its critical-error loop
// (each one answers a HostAttempt; a read fault is EIO).  Here paths are
// the DOS names of the directories from the container's root, as DosPath
// holds them, and a final name.
//
// Searches follow DOS as HostDos does: the entries in stored order, "."
// and ".." first below the drive's root, the pattern matched as an FCB
// name, and an entry with the hidden, system or directory bit kept out
// unless the mask has that bit; a mask of the volume label alone asks for
// the label.  With NestedContainers::OpenedAsDirectories a file that is
// itself an archive or an image (by its content) shows as a directory of
// the same name holding its members, to kNestingLimit containers deep.
//
// Everything is read-only: opening for writing, creating, writing,
// deleting, renaming, making or removing directories and setting
// attributes or time stamps are refused with access denied (error 5).
// The interface keeps to whole operations, so that a writable image can
// take the same calls later.  One ContainerDos is used from one thread at a
// time, as HostDos calls it; the containers under it may be read from
// several.

#include <stdint.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/host/HostCriticalErrors.h"
#include "platform/host/HostNames.h"
#include "platform/host/containers/Container.h"

enum class NestedContainers : uint8_t { ShownAsFiles, OpenedAsDirectories };
// Where the container's root lies: the root of a drive (an image drive,
// which has no "." and ".."), or below it (an archive met in a host tree,
// whose root directory shows "." and ".." as any subdirectory does).
enum class ContainerRootPlace : uint8_t { DriveRoot, Subdirectory };

// Containers inside containers are opened this deep, the outermost one
// counting as the first.
inline constexpr uint32_t kNestingLimit = 4;
// Nested containers kept open at once; one put aside is opened again from
// its member when it is needed.
inline constexpr size_t kNestedContainersKept = 8;

struct ContainerMount {
    SharedContainer MountContainer;
    ContainerRootPlace MountRootPlace = ContainerRootPlace::DriveRoot;
    // "." and ".." of the root, when it lies below a drive's root: the
    // container file's own stamp, and its directory's.
    std::array<ContainerDotEntry, 2> MountRootDots{};
    NestedContainers MountNested = NestedContainers::ShownAsFiles;
};

// A directory or file: a container by its number here, and a node of it.
struct ContainerPlace {
    uint32_t PlaceContainer = 0;  // 0: the mounted container
    ContainerNodeIndex PlaceNode = kContainerRoot;
};

struct ContainerFoundEntry {
    std::string FoundName;  // CP437, as the search record takes it
    uint8_t FoundAttributes = 0;
    uint32_t FoundStamp = 0;  // date in the high half, time in the low half
    uint32_t FoundSize = 0;
};

// A search in progress; HostDos keeps it behind the search record.  It
// holds no container, so that the many searches DOS leaves unfinished
// cost nothing: one whose nested container was put aside opens it again.
struct ContainerSearch {
    ContainerPlace SearchDirectory;
    FcbName SearchPattern{};
    uint8_t SearchMask = 0;
    uint32_t SearchPosition = 0;  // "." and ".." first where they are shown
};

// A file open for reading; HostDos keeps it behind a handle.
struct ContainerOpenFile {
    SharedContainer FileContainer;  // kept open while the file is
    ContainerPlace FilePlace;
    uint64_t FileLength = 0;
    uint32_t FilePosition = 0;
    uint32_t FileStamp = 0;
};

class ContainerDos {
public:
    explicit ContainerDos(ContainerMount mount);

    [[nodiscard]] HostAttempt FindDirectory(const std::vector<std::string>& directory, ContainerPlace& place);
    // 4Eh: `pattern` is the last component of the search's path.  The
    // first entry comes from NextEntry, as every later one.
    [[nodiscard]] HostAttempt StartSearch(const std::vector<std::string>& directory, const std::string& pattern,
                                          uint8_t attributeMask, ContainerSearch& search);
    // 4Fh: the next entry the pattern and mask take; NoMoreFiles at the end.
    [[nodiscard]] HostAttempt NextEntry(ContainerSearch& search, ContainerFoundEntry& found);

    [[nodiscard]] HostAttempt OpenFile(const std::vector<std::string>& directory, const std::string& name,
                                       FileAccess access, ContainerOpenFile& file);
    [[nodiscard]] HostAttempt ReadFile(ContainerOpenFile& file, uint8_t* buffer, uint16_t count, uint16_t& read);
    [[nodiscard]] HostAttempt SeekFile(ContainerOpenFile& file, SeekOrigin origin, int32_t offset,
                                       uint32_t& position);
    [[nodiscard]] HostAttempt GetTimeStamp(const ContainerOpenFile& file, uint32_t& stamp) const;
    [[nodiscard]] HostAttempt GetAttributes(const std::vector<std::string>& directory, const std::string& name,
                                            uint16_t& attributes);
    // What the file is to IdentifyFile: a device number above the host's,
    // of this ContainerDos and the file's container, and the file's node.
    [[nodiscard]] FileIdentity IdentityOf(const ContainerOpenFile& file) const;
    // For DOS function 36h of an image drive.
    [[nodiscard]] ContainerFreeSpace FreeSpace();
    // What a file found in the tree turned out to be: a nested container
    // shown as a directory, or a plain file.  For HostDos's own walk of a
    // host tree it tells nothing: that is RecognizeContainer's part.
    [[nodiscard]] bool IsNestedContainer(const ContainerPlace& place);

    // Every change is refused.
    [[nodiscard]] static HostAttempt RefuseChange() { return AttemptFailed(DosError::AccessDenied); }
    [[nodiscard]] HostAttempt CreateFile() const { return RefuseChange(); }
    [[nodiscard]] HostAttempt WriteFile() const { return RefuseChange(); }
    [[nodiscard]] HostAttempt DeleteFile() const { return RefuseChange(); }
    [[nodiscard]] HostAttempt RenameFile() const { return RefuseChange(); }
    [[nodiscard]] HostAttempt SetAttributes() const { return RefuseChange(); }
    [[nodiscard]] HostAttempt SetTimeStamp() const { return RefuseChange(); }
    [[nodiscard]] HostAttempt MakeDirectory() const { return RefuseChange(); }
    [[nodiscard]] HostAttempt RemoveDirectory() const { return RefuseChange(); }

private:
    // A container this one knows: the mounted one (number 0) or one inside
    // a file of another, open or put aside.
    struct KnownContainer {
        SharedContainer KnownOpened;
        uint32_t KnownParent = 0;
        ContainerNodeIndex KnownParentNode = kContainerRoot;
        uint32_t KnownDepth = 1;
        uint64_t KnownLastUse = 0;
    };
    // What a file of a container was found to be.
    enum class FileContent : uint8_t { Plain, Nested };
    struct NestedLook {
        FileContent LookContent = FileContent::Plain;
        uint32_t LookContainer = 0;
    };
    // What a step of a search looks at.
    struct EntryView {
        bool ViewPresent = false;
        std::string ViewName;
        uint8_t ViewAttributes = 0;
        uint32_t ViewStamp = 0;
        uint32_t ViewSize = 0;
    };

    [[nodiscard]] SharedContainer Opened(uint32_t container);
    void PutAsideOldContainers();
    [[nodiscard]] SharedContainer OpenNested(uint32_t parent, ContainerNodeIndex node);
    [[nodiscard]] NestedLook LookAtFile(uint32_t container, ContainerNodeIndex node);
    // The directory a place shows: a directory node, or the root of the
    // nested container a file holds.
    [[nodiscard]] bool EnterDirectory(ContainerPlace& place);
    [[nodiscard]] HostAttempt FindEntry(const std::vector<std::string>& directory, const std::string& name,
                                        ContainerPlace& place, bool& isDirectory);
    [[nodiscard]] bool IsBelowDriveRoot(const ContainerPlace& directory) const;
    [[nodiscard]] std::array<ContainerDotEntry, 2> DotsOf(const ContainerPlace& directory);
    [[nodiscard]] EntryView ViewOfChild(const ContainerPlace& directory, ContainerNodeIndex child);
    [[nodiscard]] HostAttempt NextLabel(ContainerSearch& search, ContainerFoundEntry& found);

    ContainerMount m_mount;
    uint32_t m_instance = 0;
    std::vector<KnownContainer> m_known;
    std::map<std::pair<uint32_t, ContainerNodeIndex>, NestedLook> m_looks;
    uint64_t m_clock = 0;
};

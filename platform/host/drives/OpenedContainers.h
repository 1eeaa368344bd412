#pragma once
// The containers a DOS layer has opened: disk images and archives found in
// host directories, and those found inside them, kept so that a walk
// opens each one once, with what it unpacked and what it could not read.
//
// A container found in a tree, or on an image drive, has a work budget of
// its own, and every container opened from its members, however deep, is
// charged to that one: a nest of archives costs no more than its outermost
// one may.  A budget is kept by the file it belongs to for the whole run,
// so that a container opened again after it was let go starts from what
// it had spent.

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host/HostDirectories.h"
#include "platform/host/containers/Container.h"
#include "platform/host/containers/NestedContainers.h"
#include "platform/host/drives/DescriptorRoom.h"

// Whether an archive or a disk image found in a host directory stays a file
// or is shown as a directory of the same name holding its members.
enum class ArchiveOpening { LeftAsFiles, AsDirectories };

// A file named as a program is examined as one, whatever else its bytes
// may also be.
[[nodiscard]] bool HasProgramExtension(const std::string& dosName);

// A directory inside a container: of an image drive, or of an archive or
// image found in a host directory (and of those found inside them).
struct ContainerPlace {
    SharedContainer PlaceContainer;  // null: the path stays in host directories
    ContainerNodeIndex PlaceNode = kContainerRoot;
    // Containers entered to come here, the image drive's or the file's in a
    // tree counted as the first.
    uint8_t PlaceDepth = 0;
    // The stamps "." and ".." show in the container's root, which is a
    // directory below a drive's root: the container file's own, and its
    // directory's.
    std::array<uint32_t, 2> PlaceRootDotStamps{};
    // A read fault of an image drive is a disk's, judged by the drive's
    // medium; one of an archive in a tree is a plain error of that file.
    bool PlaceFaultsAreDisks = false;
    // Where it lies on the host: the container file's path from the
    // drive's directory and the members' names after it.
    std::string PlaceRelativePath;
    // How much of PlaceRelativePath is the outermost container's file (0
    // for the drive's own image), and the member of the outer containers
    // this container is, in the names they store it by (empty for the
    // outermost one).  Kept short: every path a walk opens in a container
    // copies the place.
    uint32_t PlaceContainerFileLength = 0;
    std::string PlaceOuterStoredPath;

    [[nodiscard]] std::string ContainerFile() const { return PlaceRelativePath.substr(0, PlaceContainerFileLength); }
    // A node's path from the outermost container's root, in stored names.
    [[nodiscard]] std::string StoredPathOf(ContainerNodeIndex node) const {
        const ContainerTree& tree = PlaceContainer->Tree();
        std::string path;
        for (ContainerNodeIndex step = node; step != kContainerRoot; step = tree.Node(step).NodeParent)
            path = path.empty() ? tree.Node(step).NodeStoredName : tree.Node(step).NodeStoredName + "/" + path;
        if (PlaceOuterStoredPath.empty()) return path;
        return path.empty() ? PlaceOuterStoredPath : PlaceOuterStoredPath + "/" + path;
    }

    // The stamp of "." (0) or ".." (1) in the place's directory.
    [[nodiscard]] uint32_t DotStampOf(uint32_t dot) const {
        if (PlaceNode == kContainerRoot) return PlaceRootDotStamps[dot];
        return PlaceContainer->Tree().Node(PlaceNode).NodeDots[dot].DotStamp;
    }
};

// A container's part of the keys of its members, and of the identity of
// an opened member: its address, its own while the container lives.
[[nodiscard]] inline uint64_t ContainerKeyOf(const Container* container) {
    return reinterpret_cast<uintptr_t>(container);
}

class OpenedContainers final : public DescriptorHolder {
public:
    explicit OpenedContainers(DescriptorRoom& room) : m_room(room) {}
    OpenedContainers(const OpenedContainers&) = delete;
    OpenedContainers& operator=(const OpenedContainers&) = delete;

    // Chosen once, before the first search.
    void SetArchiveOpening(ArchiveOpening opening) { m_archiveOpening = opening; }
    [[nodiscard]] bool OpensArchives() const { return m_archiveOpening == ArchiveOpening::AsDirectories; }
    // The most the temporary files of members unpacked whole hold at once.
    void SetTemporarySpace(uint64_t bytes) { m_temporarySpace->SetLimit(bytes); }

    // The container a host file holds, kept for the next lookups; null when
    // it holds none, with the host error of a file that could not be opened.
    [[nodiscard]] SharedContainer ContainerOfHostFile(int directoryFd, const HostDirectoryEntry& entry, int& hostError);
    // Whether a file named in a host directory is one to every call that
    // names it: an archive or image shown as a directory.
    [[nodiscard]] bool IsHostFileShownAsDirectory(int directoryFd, const HostDirectoryEntry& entry);
    // The container a member holds, kept likewise.
    [[nodiscard]] SharedContainer ContainerOfMember(const ContainerPlace& place, ContainerNodeIndex node);
    // Whether a member shows as a directory: a directory, or a file that
    // holds a container while archives are opened.
    [[nodiscard]] bool IsShownAsDirectory(const ContainerPlace& place, ContainerNodeIndex node);

    // The status of the host file a container was opened from, as it was
    // at the opening; false for a container of no host file of its own.
    [[nodiscard]] bool HostFileStatusOf(const SharedContainer& container, struct stat& status) const;

    // Lets go of the containers nothing but this keeps.
    void GiveBackDescriptors() override;

private:
    static constexpr size_t kContainersKept = 8;
    static constexpr size_t kMemberMarksKept = 64;
    // Containers inside containers are opened this deep; a container's
    // member deeper down stays a file.  Each level holds what it unpacked,
    // and an archive that holds itself would otherwise go on as deep as the
    // walk does.
    static constexpr uint8_t kContainerNestingLimit = 4;

    // A container opened last, so that a walk opens each one once.
    struct KeptContainer {
        // (device, inode) of a host file, (container key, node) of a member.
        std::pair<uint64_t, uint64_t> KeptKey;
        // A member's container, held so that its key stays its own.
        SharedContainer KeptParent;
        // A host file's length and change time, so that a file replaced
        // since is looked at again.
        int64_t KeptLength = 0;
        timespec KeptChanged{};
        SharedContainer KeptOpened;
        uint64_t KeptLastUse = 0;
    };
    // A container pushed out of the few kept, known while something else
    // holds it.
    struct LetGoContainer {
        std::pair<uint64_t, uint64_t> LetGoKey;
        std::weak_ptr<Container> LetGoParent;
        int64_t LetGoLength = 0;
        timespec LetGoChanged{};
        std::weak_ptr<Container> LetGoOpened;
    };
    // The work budget of a container file, for the run.
    struct KeptBudget {
        int64_t KeptBudgetLength = 0;
        timespec KeptBudgetChanged{};
        SharedWorkBudget KeptBudgetOf;
    };
    // What each member of a container holds, by node, while it lives.
    struct MemberMarks {
        std::weak_ptr<Container> MarksOwner;
        std::vector<ContainerMark> Marks;
    };

    [[nodiscard]] SharedWorkBudget WorkBudgetOfHostFile(std::pair<uint64_t, uint64_t> key, const struct stat& status,
                                                        uint64_t length);
    [[nodiscard]] ContainerOpening OpeningForMemberOf(const ContainerPlace& place, ContainerNodeIndex node);
    [[nodiscard]] ContainerMark LookInsideMember(const ContainerPlace& place, ContainerNodeIndex node);
    [[nodiscard]] SharedContainer OpenedContainerLike(const KeptContainer& probe);
    void KeepContainer(KeptContainer kept);
    void LetGo(const KeptContainer& kept);

    struct OpenedFileStatus {
        std::weak_ptr<Container> StatusOf;
        struct stat StatusWhenOpened;
    };
    std::unordered_map<const Container*, OpenedFileStatus> m_openedFileStatus;

    DescriptorRoom& m_room;
    ArchiveOpening m_archiveOpening = ArchiveOpening::LeftAsFiles;
    std::vector<KeptContainer> m_keptContainers;
    std::vector<LetGoContainer> m_letGoContainers;
    SharedTemporarySpace m_temporarySpace = std::make_shared<TemporarySpace>();
    uint64_t m_containerClock = 0;
    std::unordered_map<const Container*, MemberMarks> m_memberMarks;
    std::map<std::pair<uint64_t, uint64_t>, KeptBudget> m_hostFileBudgets;
    std::map<std::pair<uint64_t, uint64_t>, SharedWorkBudget> m_driveMemberBudgets;
};

#pragma once
// A container's content as DOS directory entries: a read-only tree of
// directories and files, each with the 8.3 name, attribute byte, time stamp
// and 32-bit size that a DOS directory search shows, children in the order
// the container stores them.
//
// A FAT image gives its entries as the directory sectors hold them.  An
// archive or a CD image gives member paths, which are host text: each path
// is cut at '/' and '\', empty and "." components are dropped, so that an
// absolute path lands inside the tree, and every other component is a
// name in its directory, "..", a drive letter and all: nothing ever leads
// outside the tree or above its root.  Names are turned into DOS names by
// the rules of host names (HostNames.h); a name with a byte outside
// printable ASCII, a name DOS would refuse and a second entry of the same
// name get an alias, so that the names of one directory always differ.
//
// The tree is bounded: at most kContainerEntryLimit entries and
// kContainerDepthLimit directory levels; whatever lies beyond is left out
// and the tree says it is incomplete, and why.

#include <stdint.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/host/HostNames.h"

inline constexpr uint32_t kContainerEntryLimit = 65536;
// DOS keeps at most 64 bytes of path: 32 levels of one-letter names.
inline constexpr uint32_t kContainerDepthLimit = 32;

using ContainerNodeIndex = uint32_t;
inline constexpr ContainerNodeIndex kContainerRoot = 0;

enum class ContainerNodeKind : uint8_t { Directory, File };

// What a DOS search shows for "." or ".." in a directory below the root.
struct ContainerDotEntry {
    uint8_t DotAttributes = 0x10;
    uint32_t DotStamp = 0;
};

struct ContainerNode {
    std::string NodeDosName;  // CP437, "NAME.EXT"; empty for the root
    FcbName NodeFcbName{};
    // The name as the container stores it: UTF-8 for members, the 8.3
    // name with its blanks dropped for FAT entries.
    std::string NodeStoredName;
    ContainerNodeKind NodeKind = ContainerNodeKind::File;
    uint8_t NodeAttributes = 0;
    uint32_t NodeStamp = 0;   // DOS date in the high half, time in the low half
    uint32_t NodeSize = 0;    // the size DOS shows (the full size, cut at 4 GiB - 1)
    uint64_t NodeFullSize = 0;
    // The reader's own key of the entry's data: a FAT file's metadata
    // address, an archive member's index in the archive.
    uint64_t NodeMemberKey = 0;
    ContainerNodeIndex NodeParent = kContainerRoot;
    uint32_t NodeDepth = 0;  // steps up to the root: 0 for the root, 1 for its entries
    std::vector<ContainerNodeIndex> NodeChildren;  // stored order
    std::array<ContainerDotEntry, 2> NodeDots{};   // "." and "..", for a directory below the root
    // Deleted from a disk image since the tree was read: it keeps its place
    // among its directory's entries, as its slot does, and no search or
    // lookup finds it.
    bool NodeRemoved = false;
};

// Facts of one entry as a reader hands it to the tree.
struct ContainerEntryFacts {
    ContainerNodeKind FactsKind = ContainerNodeKind::File;
    uint8_t FactsAttributes = 0;
    uint32_t FactsStamp = 0;
    uint64_t FactsSize = 0;
    uint64_t FactsMemberKey = 0;
};

// The entries of a tree in blocks of many: a tree of many thousand entries
// grows without moving the ones it holds, with one allocation for each
// block (a block stays below the size the allocator maps pages for, as
// most containers are small).
class ContainerNodeStore {
public:
    ContainerNodeStore() = default;
    // A copy's blocks would be as full as they are, and grow by moving.
    ContainerNodeStore(const ContainerNodeStore&) = delete;
    ContainerNodeStore& operator=(const ContainerNodeStore&) = delete;
    ContainerNodeStore(ContainerNodeStore&&) = default;
    ContainerNodeStore& operator=(ContainerNodeStore&&) = default;

    [[nodiscard]] size_t size() const { return m_count; }
    [[nodiscard]] ContainerNode& operator[](size_t index) { return m_blocks[index / kBlockNodes][index % kBlockNodes]; }
    [[nodiscard]] const ContainerNode& operator[](size_t index) const {
        return m_blocks[index / kBlockNodes][index % kBlockNodes];
    }
    void push_back(ContainerNode&& node) { emplace_back() = std::move(node); }
    ContainerNode& emplace_back() {
        if (m_count % kBlockNodes == 0) m_blocks.emplace_back().reserve(kBlockNodes);
        ++m_count;
        return m_blocks.back().emplace_back();
    }

private:
    static constexpr size_t kBlockNodes = 256;
    std::vector<std::vector<ContainerNode>> m_blocks;
    size_t m_count = 0;
};

class ContainerTree {
public:
    ContainerTree();

    [[nodiscard]] const ContainerNode& Node(ContainerNodeIndex index) const { return m_nodes[index]; }
    [[nodiscard]] size_t NodeCount() const { return m_nodes.size(); }
    // The entry of `directory` named `name` (as FcbNameOf gives it), if any.
    [[nodiscard]] std::optional<ContainerNodeIndex> ChildNamed(ContainerNodeIndex directory, const FcbName& name) const;
    // Whether every entry the container holds is in the tree; if not, the
    // first reason met.
    [[nodiscard]] bool IsComplete() const { return m_gap == ReadingGap::None; }
    [[nodiscard]] ReadingGap Gap() const { return m_gap; }
    // Whether the root directory could be read at all: a disk whose root
    // cannot be read is no drive.
    [[nodiscard]] bool IsRootReadable() const { return m_rootReadable; }
    [[nodiscard]] uint32_t DepthOf(ContainerNodeIndex index) const;

    // ---- building (the readers) ----
    // An entry of a FAT directory under its stored 8.3 name: the eleven
    // bytes of the entry, the first one as DOS means it (05h already E5h).
    // Empty when the entry limit is reached.
    [[nodiscard]] std::optional<ContainerNodeIndex> AddStoredEntry(ContainerNodeIndex directory,
                                                                   const FcbName& storedName,
                                                                   const ContainerEntryFacts& facts);
    // A member under its path (UTF-8, or bytes read as CP437 where they are
    // no UTF-8), with the directories on its way made where the container
    // has not named them yet; a directory member named again takes the
    // facts given.  Empty when the member was left out: for the limits,
    // which the tree then says, or for a path with no name left in it.
    std::optional<ContainerNodeIndex> AddMemberPath(const std::string& path, const ContainerEntryFacts& facts);
    void SetDots(ContainerNodeIndex directory, const ContainerDotEntry& dot, const ContainerDotEntry& dotDot);
    // Something the container holds is left out; the first reason stays.
    void MarkIncomplete(ReadingGap reason) {
        if (m_gap == ReadingGap::None) m_gap = reason;
    }
    void MarkRootUnreadable() {
        MarkIncomplete(ReadingGap::Damaged);
        m_rootReadable = false;
    }
    // Puts every directory's entries in the order a CD's directory records
    // keep them, by name and then extension, as ISO 9660 sorts them; the
    // library hands out a CD's members in the order of their data instead.
    void OrderAsCdDirectories();
    // Gives every entry its DOS name; called once, when everything is added.
    void FinishNames();

    // ---- changing (the drive of a FAT image, after its disk changed) ----
    // The facts of an entry as its slot now holds them.
    void ChangeEntryFacts(ContainerNodeIndex index, const ContainerEntryFacts& facts);
    // A new entry of a FAT directory under its stored 8.3 name, at
    // `position` among the directory's entries (a removed entry standing
    // there gives up its place), found by its name at once.  Empty when the
    // tree is full or deep enough, or the directory holds the name.
    [[nodiscard]] std::optional<ContainerNodeIndex> InsertStoredEntry(ContainerNodeIndex directory, size_t position,
                                                                      const FcbName& storedName,
                                                                      const ContainerEntryFacts& facts);
    void RemoveEntry(ContainerNodeIndex index);
    // False when the directory holds the name already.
    [[nodiscard]] bool RenameStoredEntry(ContainerNodeIndex index, const FcbName& storedName);

private:
    [[nodiscard]] std::optional<ContainerNodeIndex> AddNode(ContainerNodeIndex directory, std::string storedName,
                                                           const ContainerEntryFacts& facts);
    [[nodiscard]] std::optional<ContainerNodeIndex> MemberDirectoryNamed(ContainerNodeIndex directory,
                                                                         const std::string& storedName,
                                                                         const ContainerEntryFacts& facts);
    [[nodiscard]] size_t FirstPlaceOf(ContainerNodeIndex directory, const FcbName& name) const;
    // False when the entry's directory has an entry of its name already.
    [[nodiscard]] bool FindByName(ContainerNodeIndex index);
    void NoLongerFindByName(ContainerNodeIndex index);
    [[nodiscard]] bool PlainNameInto(ContainerNodeIndex index);
    [[nodiscard]] bool TakePlainNamesOf(ContainerNodeIndex directory);
    void FinishNamesOf(ContainerNodeIndex directory);
    [[nodiscard]] bool NameStoredEntry(ContainerNodeIndex index, const FcbName& storedName);
    void MakeRoomForNames();

    ContainerNodeStore m_nodes;
    // The directories that member paths named, by parent and stored name.
    std::map<std::pair<ContainerNodeIndex, std::string>, ContainerNodeIndex> m_memberDirectories;
    // Every entry by directory and DOS name, once the names are given: a
    // table of entry indexes open to probing, 0 for a free place (the root
    // is no directory's entry), sized to four times the entries at least.
    // (Hashed: every file a walk opens is looked up here.)
    std::vector<ContainerNodeIndex> m_entriesByName;
    // Whether a node's stored name is host text (members) rather than the
    // CP437 bytes of a FAT entry.
    std::vector<bool> m_hostTextNames;
    ReadingGap m_gap = ReadingGap::None;
    bool m_rootReadable = true;
};

// DOS date and time of a host time (seconds since 1970, UTC) in local time,
// as DOS keeps them: 1980-01-01 00:00:00 for anything earlier, 2107-12-31
// 23:59:58 for anything later.
[[nodiscard]] uint32_t ContainerDosStampOf(int64_t unixSeconds);

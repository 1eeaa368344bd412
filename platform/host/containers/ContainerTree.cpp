/*
 * Holds the directories and files of a container as nodes in one vector, where a node's index is
 * its lasting identity and each directory lists its children in order. Readers first add entries,
 * either FAT entries with 8.3 names or member paths of an archive, and FinishNames then gives
 * every child its DOS name. That step also fills m_entriesByName, a hash table shared by all
 * directories that ChildNamed searches. Later insertions, removals and renames each keep nodes,
 * child lists and table in step. Going over the entry or depth limit leaves the entry out and
 * marks the tree incomplete.
 */
#include "platform/host/containers/ContainerTree.h"

#include <time.h>

#include <algorithm>

#include "platform/host/HostPathPieces.h"

namespace {

constexpr uint8_t kBlank = ' ';
// Stands for a character outside printable ASCII in a member's name: DOS
// refuses it in a name, so the name takes an alias, and the alias shows it
// as "_".
constexpr char kForcesAlias = '+';

// Whether `text` is well-formed UTF-8 (overlong forms and surrogates
// included as ill-formed).
bool IsWellFormedUtf8(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        uint8_t lead = static_cast<uint8_t>(text[at]);
        size_t length = 0;
        uint32_t codePoint = 0;
        // The lowest code point that needs this many bytes. A sequence that decodes to less is
        // overlong: E0 80 AF gives 0x2F, below 0x800, and is refused.
        uint32_t smallest = 0;
        if (lead < 0x80) { ++at; continue; }
        // C0 and C1 are left out because they could only begin overlong forms. Continuation bytes,
        // 80 to BF, match no branch either and make the text ill-formed.
        if (lead >= 0xC2 && lead <= 0xDF) { length = 2; codePoint = lead & 0x1F; smallest = 0x80; }
        else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; codePoint = lead & 0x0F; smallest = 0x800; }
        else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; codePoint = lead & 0x07; smallest = 0x10000; }
        else return false;
        // A sequence cut off by the end of the text is ill-formed; the test also keeps the loop
        // below inside the string.
        if (at + length > text.size()) return false;
        for (size_t index = 1; index < length; ++index) {
            uint8_t next = static_cast<uint8_t>(text[at + index]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, past the last code
        // point; the lead byte alone rules out neither.
        if (codePoint < smallest || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) return false;
        at += length;
    }
    return true;
}

// A member's name as the host name whose DOS name it gets: every
// character outside printable ASCII (each UTF-8 sequence, each stray byte)
// becomes one character that forces an alias.
std::string NamingTextOfMember(const std::string& utf8) {
    std::string naming;
    for (size_t at = 0; at < utf8.size(); ++at) {
        uint8_t byte = static_cast<uint8_t>(utf8[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            naming += static_cast<char>(byte);
            continue;
        }
        // A lead byte takes its continuation bytes along, so C3 A9 followed by ".txt" becomes
        // "+.txt". A continuation byte met on its own gets a "+" for itself, as do control
        // characters and 7F.
        naming += kForcesAlias;
        // The continuation bytes of the same character.
        if (byte >= 0xC0)
            while (at + 1 < utf8.size() && (static_cast<uint8_t>(utf8[at + 1]) & 0xC0) == 0x80) ++at;
    }
    return naming;
}

// The 8.3 name of a FAT entry: base and extension without their blanks,
// made in place (every entry of every FAT directory comes here).
std::string StoredNameOf(const FcbName& stored) {
    // "README  TXT" becomes "README.TXT". Only trailing blanks go, a blank inside the base or the
    // extension stays, and a blank extension brings no dot.
    size_t baseLength = 8;
    while (baseLength > 0 && stored[baseLength - 1] == kBlank) --baseLength;
    size_t extensionLength = 3;
    while (extensionLength > 0 && stored[8 + extensionLength - 1] == kBlank) --extensionLength;
    // Just enough for eight characters, the dot and three more. No terminating zero is stored, so
    // the length has to go to the string's constructor.
    char name[12];
    std::copy_n(stored.begin(), baseLength, name);
    size_t length = baseLength;
    if (extensionLength > 0) {
        name[length++] = '.';
        std::copy_n(stored.begin() + 8, extensionLength, name + length);
        length += extensionLength;
    }
    return std::string(name, length);
}

}  // namespace

// The root takes index 0, so no child ever has it, and zero can mark a free place in
// m_entriesByName. m_hostTextNames grows with m_nodes, one flag for each node, and the two must
// stay the same length.
ContainerTree::ContainerTree() {
    ContainerNode root;
    root.NodeKind = ContainerNodeKind::Directory;
    root.NodeAttributes = 0x10;
    m_nodes.push_back(std::move(root));
    m_hostTextNames.push_back(false);
}

// Kept in the entry: every entry a FAT directory adds asks it.
uint32_t ContainerTree::DepthOf(ContainerNodeIndex index) const { return m_nodes[index].NodeDepth; }

namespace {

// Marks a place whose entry was taken out again: probing goes on past it.
constexpr ContainerNodeIndex kPlaceEmptied = UINT32_MAX;

}  // namespace

// An FNV-1a hash over the name, begun with the directory's index so that equal names in different
// directories spread out. The mask works as a remainder only while the table's size is a power of
// two, and the table must not be empty.
size_t ContainerTree::FirstPlaceOf(ContainerNodeIndex directory, const FcbName& name) const {
    uint64_t hash = 14695981039346656037ull ^ directory;
    for (uint8_t byte : name) hash = (hash ^ byte) * 1099511628211ull;
    return static_cast<size_t>(hash ^ (hash >> 32)) & (m_entriesByName.size() - 1);
}

// Linear probing from the name's first place. The parent is compared as well as the name, because
// entries of all directories lie in the same table.
std::optional<ContainerNodeIndex> ContainerTree::ChildNamed(ContainerNodeIndex directory, const FcbName& name) const {
    // The table is empty until FinishNames has run, so nothing is found by name before that.
    if (m_entriesByName.empty()) return std::nullopt;
    size_t mask = m_entriesByName.size() - 1;
    for (size_t place = FirstPlaceOf(directory, name);; place = (place + 1) & mask) {
        ContainerNodeIndex entry = m_entriesByName[place];
        // A free place ends the probe: FindByName would have used it had the name been entered.
        // Without a match it is the loop's only way out, so the table must keep free places.
        if (entry == 0) return std::nullopt;
        if (entry != kPlaceEmptied && m_nodes[entry].NodeParent == directory && m_nodes[entry].NodeFcbName == name)
            return entry;
    }
}

// Enters the node in the table under its parent and FCB name, both of which must be set before.
// False, with the table unchanged, when the directory already has that name, even if the holder is
// this same node. Emptied places are passed over rather than filled, since the same name may still
// lie beyond them.
bool ContainerTree::FindByName(ContainerNodeIndex index) {
    const ContainerNode& node = m_nodes[index];
    size_t mask = m_entriesByName.size() - 1;
    for (size_t place = FirstPlaceOf(node.NodeParent, node.NodeFcbName);; place = (place + 1) & mask) {
        ContainerNodeIndex entry = m_entriesByName[place];
        if (entry == 0) {
            m_entriesByName[place] = index;
            return true;
        }
        if (entry != kPlaceEmptied && m_nodes[entry].NodeParent == node.NodeParent &&
            m_nodes[entry].NodeFcbName == node.NodeFcbName)
            return false;
    }
}

// Must be called while the node still has the name it was entered under, because the probe starts
// from that name's hash. A node that is not in the table is left as it is.
void ContainerTree::NoLongerFindByName(ContainerNodeIndex index) {
    const ContainerNode& node = m_nodes[index];
    size_t mask = m_entriesByName.size() - 1;
    for (size_t place = FirstPlaceOf(node.NodeParent, node.NodeFcbName); m_entriesByName[place] != 0;
         place = (place + 1) & mask)
        if (m_entriesByName[place] == index) {
            // Writing zero here would hide other entries. If A and B both hash to place 5 and B
            // went on to place 6, a zero in 5 would end the search for B before it got there.
            m_entriesByName[place] = kPlaceEmptied;
            return;
        }
}

std::optional<ContainerNodeIndex> ContainerTree::AddNode(ContainerNodeIndex directory, std::string storedName,
                                                         const ContainerEntryFacts& facts) {
    // The extra one is the root, which does not count as an entry. Removed nodes stay in m_nodes
    // and so still count.
    if (m_nodes.size() >= kContainerEntryLimit + 1) {
        MarkIncomplete(ReadingGap::EntryLimit);
        return std::nullopt;
    }
    auto index = static_cast<ContainerNodeIndex>(m_nodes.size());
    // Read before the vector grows. Growing may move every node, so callers must not use a
    // reference into m_nodes across this call; the parent is reached by its index again below.
    uint32_t depth = m_nodes[directory].NodeDepth + 1;
    // Made in its place: every entry of a container comes here.
    ContainerNode& node = m_nodes.emplace_back();
    node.NodeStoredName = std::move(storedName);
    node.NodeKind = facts.FactsKind;
    node.NodeAttributes = facts.FactsAttributes;
    node.NodeStamp = facts.FactsStamp;
    node.NodeFullSize = facts.FactsKind == ContainerNodeKind::Directory ? 0 : facts.FactsSize;
    // The size DOS sees is held to 32 bits: a file of 5,368,709,120 bytes shows 4,294,967,295,
    // while NodeFullSize keeps the true length.
    node.NodeSize = static_cast<uint32_t>(std::min<uint64_t>(node.NodeFullSize, 0xFFFFFFFF));
    node.NodeMemberKey = facts.FactsMemberKey;
    node.NodeParent = directory;
    node.NodeDepth = depth;
    if (facts.FactsKind == ContainerNodeKind::Directory) {
        node.NodeAttributes |= 0x10;
        // Both dots take the directory's own stamp until SetDots or, for a member, AddMemberPath
        // gives others.
        node.NodeDots[0] = ContainerDotEntry{0x10, facts.FactsStamp};
        node.NodeDots[1] = ContainerDotEntry{0x10, facts.FactsStamp};
    }
    m_hostTextNames.push_back(false);
    m_nodes[directory].NodeChildren.push_back(index);
    return index;
}

std::optional<ContainerNodeIndex> ContainerTree::AddStoredEntry(ContainerNodeIndex directory,
                                                                const FcbName& storedName,
                                                                const ContainerEntryFacts& facts) {
    // A directory at the limit may exist but takes no entries, so no node added here lies deeper
    // than kContainerDepthLimit.
    if (DepthOf(directory) >= kContainerDepthLimit) {
        MarkIncomplete(ReadingGap::DepthLimit);
        return std::nullopt;
    }
    return AddNode(directory, StoredNameOf(storedName), facts);
}

// The directory a member path goes through: the one an earlier member made
// or named, or a new one with the facts of the member that needs it.
std::optional<ContainerNodeIndex> ContainerTree::MemberDirectoryNamed(ContainerNodeIndex directory,
                                                                      const std::string& storedName,
                                                                      const ContainerEntryFacts& facts) {
    auto found = m_memberDirectories.find({directory, storedName});
    if (found != m_memberDirectories.end()) return found->second;
    // Only the stamp is borrowed from the member passing through; size and member key are zero. If
    // the archive lists the directory itself later, AddMemberPath puts its real facts in.
    ContainerEntryFacts directoryFacts{ContainerNodeKind::Directory, 0x10, facts.FactsStamp, 0, 0};
    std::optional<ContainerNodeIndex> made = AddNode(directory, storedName, directoryFacts);
    if (!made) return std::nullopt;
    m_hostTextNames[*made] = true;
    m_memberDirectories.emplace(std::make_pair(directory, storedName), *made);
    return made;
}

std::optional<ContainerNodeIndex> ContainerTree::AddMemberPath(const std::string& path,
                                                               const ContainerEntryFacts& facts) {
    // A name that is not valid UTF-8 is taken as CP437. A lone byte 81, for instance, fails the
    // test and is converted to the UTF-8 form of "ü".
    std::string text = IsWellFormedUtf8(path) ? path : Cp437ToUtf8(path);
    std::vector<std::string> components;
    static_cast<void>(TakePathPieces(text, [&](std::string_view piece) {
        components.emplace_back(piece);
        return true;
    }));
    if (components.empty()) return std::nullopt;
    // Checked before the first directory is made, so a path that is too deep leaves nothing behind
    // in the tree.
    if (components.size() > kContainerDepthLimit) {
        MarkIncomplete(ReadingGap::DepthLimit);
        return std::nullopt;
    }
    ContainerNodeIndex directory = kContainerRoot;
    // Every piece but the last is a directory. If the entry limit stops the walk midway, the
    // directories made so far remain.
    for (size_t index = 0; index + 1 < components.size(); ++index) {
        std::optional<ContainerNodeIndex> next = MemberDirectoryNamed(directory, components[index], facts);
        if (!next) return std::nullopt;
        directory = *next;
    }
    if (facts.FactsKind == ContainerNodeKind::Directory) {
        // A directory may be known already from the path of an earlier member, so it is looked up
        // first and its facts are then overwritten. Listed twice, it stays one node with the facts
        // of the later listing.
        std::optional<ContainerNodeIndex> named = MemberDirectoryNamed(directory, components.back(), facts);
        if (named) {
            ContainerNode& node = m_nodes[*named];
            node.NodeAttributes = static_cast<uint8_t>(facts.FactsAttributes | 0x10);
            node.NodeStamp = facts.FactsStamp;
            node.NodeMemberKey = facts.FactsMemberKey;
            node.NodeDots[0].DotStamp = facts.FactsStamp;
            node.NodeDots[1].DotStamp = facts.FactsStamp;
        }
        return named;
    }
    // Files are not looked up: two members with the same path become two nodes, which
    // FinishNamesOf tells apart by their DOS names.
    std::optional<ContainerNodeIndex> added = AddNode(directory, components.back(), facts);
    if (added) m_hostTextNames[*added] = true;
    return added;
}

void ContainerTree::SetDots(ContainerNodeIndex directory, const ContainerDotEntry& dot,
                            const ContainerDotEntry& dotDot) {
    m_nodes[directory].NodeDots = {dot, dotDot};
}

// Sorts the child lists only; the nodes keep their indexes.
void ContainerTree::OrderAsCdDirectories() {
    // Name and extension are compared as if padded with blanks.
    auto isoBefore = [this](ContainerNodeIndex left, ContainerNodeIndex right) {
        auto parts = [](const std::string& name) {
            size_t dot = name.find('.');
            return std::make_pair(name.substr(0, dot), dot == std::string::npos ? std::string() : name.substr(dot + 1));
        };
        auto padded = [](std::string first, std::string second) {
            size_t length = std::max(first.size(), second.size());
            first.resize(length, ' ');
            second.resize(length, ' ');
            return std::make_pair(first, second);
        };
        auto [leftBase, leftExtension] = parts(m_nodes[left].NodeStoredName);
        auto [rightBase, rightExtension] = parts(m_nodes[right].NodeStoredName);
        // Comparing whole names would give another order: in "A.TXT" and "A-B.TXT" the "-" sorts
        // before the ".", but with the base padded to "A  " the blank sorts before "-", and
        // "A.TXT" comes first.
        auto [baseOne, baseTwo] = padded(leftBase, rightBase);
        if (baseOne != baseTwo) return baseOne < baseTwo;
        auto [extensionOne, extensionTwo] = padded(leftExtension, rightExtension);
        return extensionOne < extensionTwo;
    };
    for (ContainerNodeIndex index = 0; index < m_nodes.size(); ++index) {
        ContainerNode& node = m_nodes[index];
        std::stable_sort(node.NodeChildren.begin(), node.NodeChildren.end(), isoBefore);
    }
}

void ContainerTree::FinishNames() {
    // An entry takes a place once, and a second one where its directory's
    // plain names were taken back: at most half the places are ever taken,
    // so that probing stays short whatever names a container holds.
    size_t places = 4;
    while (places < 4 * m_nodes.size()) places *= 2;
    // For a tree of 10 nodes the loop doubles 4 until it reaches at least 40, which gives 64
    // places. Doubling from 4 keeps the size the power of two that the mask needs.
    m_entriesByName.assign(places, 0);
    for (ContainerNodeIndex index = 0; index < m_nodes.size(); ++index)
        if (m_nodes[index].NodeKind == ContainerNodeKind::Directory && !TakePlainNamesOf(index)) FinishNamesOf(index);
}

// A FAT entry's name is read as CP437 bytes, which every byte DOS allows in
// a name survives; a member's as host text with its characters outside
// printable ASCII forcing an alias.
bool ContainerTree::PlainNameInto(ContainerNodeIndex index) {
    // Both names are written straight into the node. After a false answer they are not relied on:
    // FinishNamesOf sets them anew, and RenameStoredEntry puts the old ones back.
    ContainerNode& node = m_nodes[index];
    return m_hostTextNames[index]
               ? PlainDosNameInto(NamingTextOfMember(node.NodeStoredName), node.NodeDosName, node.NodeFcbName)
               : PlainDosNameOfCp437Into(node.NodeStoredName, node.NodeDosName, node.NodeFcbName);
}

// The usual directory holds plain 8.3 names only, no two alike: they are
// its DOS names as they stand (what AssignDosNames gives them then), read
// straight into its entries.  False, with none of its entries found by
// name, for any other directory.
bool ContainerTree::TakePlainNamesOf(ContainerNodeIndex directory) {
    const std::vector<ContainerNodeIndex>& children = m_nodes[directory].NodeChildren;
    // All names are read before the first is entered in the table, so a name that is not plain
    // leaves nothing to take back.
    for (ContainerNodeIndex child : children)
        if (!PlainNameInto(child)) return false;
    for (size_t position = 0; position < children.size(); ++position) {
        if (FindByName(children[position])) continue;
        // The child at this position was not entered, only those before it. If the third child
        // repeats a name, the first two are taken out, and FinishNamesOf later enters all of them
        // under new places.
        for (size_t taken = 0; taken < position; ++taken) NoLongerFindByName(children[taken]);
        return false;
    }
    return true;
}

void ContainerTree::FinishNamesOf(ContainerNodeIndex directory) {
    const std::vector<ContainerNodeIndex>& children = m_nodes[directory].NodeChildren;
    // Runs parallel to the children: the text at a position gives the DOS name of the child at
    // that position, so no child may be skipped.
    std::vector<std::string> namingTexts;
    namingTexts.reserve(children.size());
    for (ContainerNodeIndex child : children)
        namingTexts.push_back(m_hostTextNames[child] ? NamingTextOfMember(m_nodes[child].NodeStoredName)
                                                     : Cp437ToUtf8(m_nodes[child].NodeStoredName));
    std::vector<std::string> dosNames = AssignDosNames(namingTexts);
    for (size_t position = 0; position < children.size(); ++position) {
        ContainerNode& node = m_nodes[children[position]];
        node.NodeDosName = dosNames[position];
        // Has to be set before FindByName, which hashes and compares it.
        node.NodeFcbName = FcbNameOf(node.NodeDosName);
        // The names differ: each is found.
        static_cast<void>(FindByName(children[position]));
    }
}

// The node keeps the kind it was made with and FactsKind is not looked at, so a directory still
// has size 0 and its directory bit. Name, dots, parent and children stay as they are.
void ContainerTree::ChangeEntryFacts(ContainerNodeIndex index, const ContainerEntryFacts& facts) {
    ContainerNode& node = m_nodes[index];
    node.NodeAttributes = facts.FactsAttributes;
    node.NodeStamp = facts.FactsStamp;
    node.NodeFullSize = node.NodeKind == ContainerNodeKind::Directory ? 0 : facts.FactsSize;
    node.NodeSize = static_cast<uint32_t>(std::min<uint64_t>(node.NodeFullSize, 0xFFFFFFFF));
    node.NodeMemberKey = facts.FactsMemberKey;
    if (node.NodeKind == ContainerNodeKind::Directory) node.NodeAttributes |= 0x10;
}

// The names stay at most a quarter of the places, as FinishNames left them.
void ContainerTree::MakeRoomForNames() {
    // A table of 64 places serves 16 nodes; the 17th asks for 68 and doubles it to 128.
    // FinishNames must have run before, since doubling an empty table would never reach the size
    // wanted.
    if (m_entriesByName.size() >= 4 * m_nodes.size()) return;
    size_t places = m_entriesByName.size() * 2;
    while (places < 4 * m_nodes.size()) places *= 2;
    // Starting from zeros also drops the marks of emptied places. Removed nodes are still in their
    // child lists and must be skipped, or their names would be found again.
    m_entriesByName.assign(places, 0);
    for (ContainerNodeIndex index = 0; index < m_nodes.size(); ++index)
        for (ContainerNodeIndex child : m_nodes[index].NodeChildren)
            if (!m_nodes[child].NodeRemoved) static_cast<void>(FindByName(child));
}

// A name DOS gave: plain 8.3 CP437, its own DOS name.
bool ContainerTree::NameStoredEntry(ContainerNodeIndex index, const FcbName& storedName) {
    // The stored name is replaced before anything is checked, so on false the caller has to undo
    // it. False means that the name is not plain or that the directory already has it; in both
    // cases the node is not in the table.
    ContainerNode& node = m_nodes[index];
    node.NodeStoredName = StoredNameOf(storedName);
    if (!PlainNameInto(index)) return false;
    return FindByName(index);
}

std::optional<ContainerNodeIndex> ContainerTree::InsertStoredEntry(ContainerNodeIndex directory, size_t position,
                                                                   const FcbName& storedName,
                                                                   const ContainerEntryFacts& facts) {
    std::optional<ContainerNodeIndex> added = AddStoredEntry(directory, storedName, facts);
    if (!added) return std::nullopt;
    // Taken only now, because adding the node may have moved the one that holds this list.
    std::vector<ContainerNodeIndex>& children = m_nodes[directory].NodeChildren;
    // AddNode put the entry last. It is taken off the list so that a rebuild in MakeRoomForNames
    // does not enter it before it has its name, and so that it can go to its own position below.
    children.pop_back();
    MakeRoomForNames();
    if (!NameStoredEntry(*added, storedName)) {
        // The refused node stays in m_nodes, in no child list, and no index changes.
        m_nodes[*added].NodeRemoved = true;
        return std::nullopt;
    }
    // A removed entry at the position is replaced and the others do not move: [a, removed, c] with
    // position 1 becomes [a, new, c]. With a live b there, the list becomes [a, new, b, c]. A
    // position past the end appends.
    if (position < children.size() && m_nodes[children[position]].NodeRemoved)
        children[position] = *added;
    else
        children.insert(children.begin() + static_cast<ptrdiff_t>(std::min(position, children.size())), *added);
    return added;
}

// The node keeps its slot in the child list, so the entries after it do not shift; code that walks
// the children must test NodeRemoved. Lookup by name does not test the flag and misses the entry
// only because it left the table. Removing twice does nothing.
void ContainerTree::RemoveEntry(ContainerNodeIndex index) {
    if (m_nodes[index].NodeRemoved) return;
    NoLongerFindByName(index);
    m_nodes[index].NodeRemoved = true;
}

bool ContainerTree::RenameStoredEntry(ContainerNodeIndex index, const FcbName& storedName) {
    ContainerNode& node = m_nodes[index];
    std::optional<ContainerNodeIndex> holder = ChildNamed(node.NodeParent, storedName);
    // Finding the entry itself is no conflict, so renaming to the name it already has goes
    // through.
    if (holder && *holder != index) return false;
    // Must come before the name changes, as the old name leads to its place. It also keeps
    // FindByName from meeting this very entry and refusing an unchanged name.
    NoLongerFindByName(index);
    ContainerNode before = node;
    if (NameStoredEntry(index, storedName)) return true;
    node.NodeStoredName = before.NodeStoredName;
    node.NodeDosName = before.NodeDosName;
    node.NodeFcbName = before.NodeFcbName;
    // Succeeds, as the old name was given up just above and nothing has taken it since.
    static_cast<void>(FindByName(index));
    return false;
}

// Gives local time as a DOS stamp, date in the high half. Times before 1980, or ones that cannot
// be converted, become 1 January 1980, 00:00.
uint32_t ContainerDosStampOf(int64_t unixSeconds) {
    time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return (0u << 25) | (1u << 21) | (1u << 16);
    // The year has seven bits counted from 1980, so 2107 is the last; anything later becomes 31
    // December 2107, 23:59:58.
    if (local.tm_year > 207) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    // 15 March 2024, 13:45:30 gives 44, 3 and 15 for the date, 0x586F, and 13, 45 and 15 for the
    // time, 0x6DAF; together 0x586F6DAF. Seconds are halved to fit five bits, so an odd second is
    // lost.
    uint32_t date = static_cast<uint32_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    return date << 16 | time;
}

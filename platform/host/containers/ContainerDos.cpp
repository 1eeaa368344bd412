/*
 * Answers DOS searches, opens, reads and seeks from the node trees of a mounted container and of
 * the containers nested in its files. Names are walked to a place, which is a container number and
 * a node; the numbers index m_known, where records are only appended, so a place stays valid while
 * its container is put aside and opened again. LookAtFile decides once for each file whether it is
 * nested, and walks and search results both follow that verdict. StartSearch must fill a search
 * before NextEntry advances it, and OpenFile fills the record that reads and seeks then use.
 */
#include "platform/host/containers/ContainerDos.h"

#include <algorithm>
#include <atomic>

namespace {

// The only bits that can keep an entry out of a search. An entry that is both hidden and system
// needs both bits in the mask.
constexpr uint8_t kHiddenSystemDirectory = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Directory;
// Where the dots are shown they take positions 0 and 1, and the first child has position 2.
constexpr uint32_t kDotEntries = 2;
// Enough of a file to tell a container by: the boot sector of an image,
// the first header of an archive.
constexpr size_t kHeadLength = 512;
// The smallest file that can hold a CD image's volume descriptor.
constexpr uint64_t kSmallestCdImage = 16 * 2048 + 2048;
// IdentifyFile's device numbers of files inside containers: above any
// device number the host gives.
constexpr uint64_t kContainerDevice = uint64_t{1} << 63;

// DOS lets a search return an entry unless it has the hidden, system or
// directory attribute and the mask lacks it.
bool MaskAdmits(uint8_t mask, uint8_t attributes) { return (attributes & kHiddenSystemDirectory & ~mask) == 0; }

std::string LabelText(const FcbName& label) {
    // The name is eight characters and three, padded with spaces. "WORK DISK 1" fills all eleven
    // and comes out as "WORK DIS.K 1", a dot after the eighth.
    std::string base(label.begin(), label.begin() + 8);
    std::string extension(label.begin() + 8, label.end());
    // For a part of spaces alone the search gives npos, and npos + 1 is 0, so the whole part is
    // erased.
    base.erase(base.find_last_not_of(' ') + 1);
    extension.erase(extension.find_last_not_of(' ') + 1);
    return extension.empty() ? base : base + "." + extension;
}

}  // namespace

// Each ContainerDos numbers its files' identities apart from every other's.
ContainerDos::ContainerDos(ContainerMount mount) : m_mount(std::move(mount)) {
    // Shared by all instances and atomic, so that two made on different threads still get
    // different numbers. The first one is 1.
    static std::atomic<uint32_t> instances{0};
    m_instance = ++instances;
    // Must be the first record, since container number 0 means the mounted one everywhere here.
    // Its depth is the default, 1.
    KnownContainer root;
    root.KnownOpened = m_mount.MountContainer;
    m_known.push_back(std::move(root));
}

// ---------------------------------------------------------------- containers

SharedContainer ContainerDos::Opened(uint32_t container) {
    // A container put aside is opened again through its parent, which may have to be opened again
    // first, and so on up towards number 0. If a step fails, null is returned and the record stays
    // closed, so the next call tries again.
    KnownContainer& known = m_known[container];
    known.KnownLastUse = ++m_clock;
    if (known.KnownOpened != nullptr) return known.KnownOpened;
    SharedContainer opened = OpenNested(known.KnownParent, known.KnownParentNode);
    m_known[container].KnownOpened = opened;
    PutAsideOldContainers();
    return opened;
}

// Only the nested containers used last stay open; open files keep theirs.
void ContainerDos::PutAsideOldContainers() {
    for (;;) {
        size_t open = 0;
        KnownContainer* oldest = nullptr;
        // Starts at 1 because the mounted container is neither counted nor put aside.
        for (size_t index = 1; index < m_known.size(); ++index) {
            KnownContainer& known = m_known[index];
            if (known.KnownOpened == nullptr) continue;
            ++open;
            if (oldest == nullptr || known.KnownLastUse < oldest->KnownLastUse) oldest = &known;
        }
        // With nine open, the first pass releases the one used longest ago and the second pass
        // counts eight and returns.
        if (open <= kNestedContainersKept || oldest == nullptr) return;
        // Drops only this list's reference. The record keeps its parent and node, which is all
        // Opened needs to build the container again.
        oldest->KnownOpened.reset();
    }
}

// The file's bytes, unpacked into memory, opened as a container of its own.
SharedContainer ContainerDos::OpenNested(uint32_t parent, ContainerNodeIndex node) {
    // Held to the end of the method, because the node below belongs to the tree of this container.
    SharedContainer outer = Opened(parent);
    if (outer == nullptr) return nullptr;
    const ContainerNode& file = outer->Tree().Node(node);
    // Tested before the buffer is made, as the whole member is going to be held in memory.
    if (file.NodeFullSize > kContainerMemberByteLimit) return nullptr;
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(file.NodeFullSize));
    size_t read = 0;
    HostAttempt attempt = outer->ReadMember(node, 0, bytes->data(), bytes->size(), read);
    // A member that comes out short is refused, so no container is opened over a partly filled
    // buffer.
    if (Failed(attempt.AttemptError) || read != bytes->size()) return nullptr;
    return OpenContainer(MemoryByteSource(std::move(bytes)));
}

ContainerDos::NestedLook ContainerDos::LookAtFile(uint32_t container, ContainerNodeIndex node) {
    if (m_mount.MountNested != NestedContainers::OpenedAsDirectories) return NestedLook{};
    // Plain and nested verdicts are both kept, so a file is read for this once, and a nested
    // container does not get a second number.
    auto known = m_looks.find({container, node});
    if (known != m_looks.end()) return known->second;
    NestedLook look;
    SharedContainer outer = Opened(container);
    const ContainerNode& file = outer->Tree().Node(node);
    // The mounted container has depth 1. Files in one of depth 3 may open as depth 4; files in one
    // of depth 4 stay plain.
    uint32_t depth = m_known[container].KnownDepth;
    if (file.NodeKind == ContainerNodeKind::File && depth < kNestingLimit &&
        file.NodeFullSize <= kContainerMemberByteLimit) {
        // Only the head is read at first, to spare unpacking every file whole. A file of 100 bytes
        // gives a head of 100.
        auto head = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(std::min<uint64_t>(kHeadLength, file.NodeFullSize)));
        size_t read = 0;
        HostAttempt attempt = outer->ReadMember(node, 0, head->data(), head->size(), read);
        // True for an empty head as well, but the size test below then rules the file out.
        bool zeros = std::all_of(head->begin(), head->end(), [](uint8_t byte) { return byte == 0; });
        // A CD image may begin with zeros, since its volume descriptor lies 32768 bytes in. Such a
        // head tells nothing, so a large enough file is opened to find out.
        bool worthOpening = !Failed(attempt.AttemptError) && read == head->size() &&
                            (RecognizeContainer(*MemoryByteSource(head)) != ContainerFormat::None ||
                             (zeros && file.NodeFullSize >= kSmallestCdImage));
        // The full opening has the last word: if it gives null, the file stays plain in spite of
        // its head.
        SharedContainer inner = worthOpening ? OpenNested(container, node) : nullptr;
        if (inner != nullptr) {
            KnownContainer nested;
            nested.KnownOpened = std::move(inner);
            nested.KnownParent = container;
            nested.KnownParentNode = node;
            nested.KnownDepth = depth + 1;
            // Marked as the newest, so that the tidying below picks an older container to put
            // aside.
            nested.KnownLastUse = ++m_clock;
            // The size before the push is the index the new record will have, so this must come
            // first.
            look = NestedLook{FileContent::Nested, static_cast<uint32_t>(m_known.size())};
            m_known.push_back(std::move(nested));
            PutAsideOldContainers();
        }
    }
    m_looks.emplace(std::make_pair(container, node), look);
    return look;
}

bool ContainerDos::IsNestedContainer(const ContainerPlace& place) {
    return LookAtFile(place.PlaceContainer, place.PlaceNode).LookContent == FileContent::Nested;
}

bool ContainerDos::EnterDirectory(ContainerPlace& place) {
    SharedContainer container = Opened(place.PlaceContainer);
    // A true answer means that the container could be opened. The name lookups rely on this when
    // they use the result of Opened without a test.
    if (container == nullptr) return false;
    if (container->Tree().Node(place.PlaceNode).NodeKind == ContainerNodeKind::Directory) return true;
    NestedLook look = LookAtFile(place.PlaceContainer, place.PlaceNode);
    if (look.LookContent != FileContent::Nested) return false;
    // The place moves from the file in the outer container to the root of the inner one, and later
    // names are looked up there.
    place = ContainerPlace{look.LookContainer, kContainerRoot};
    return Opened(place.PlaceContainer) != nullptr;
}

// ---------------------------------------------------------------- names

HostAttempt ContainerDos::FindDirectory(const std::vector<std::string>& directory, ContainerPlace& place) {
    // The walk starts at the root of container 0, which is also the answer for an empty path.
    place = ContainerPlace{};
    for (const std::string& component : directory) {
        // Entering comes before each lookup. For A, B.ZIP, C the lookup of B.ZIP gives a file
        // node; the next round enters it and finds C in its tree.
        if (!EnterDirectory(place)) return AttemptFailed(DosError::PathNotFound);
        std::optional<std::string> canonical = CanonicalDosName(component);
        if (!canonical) return AttemptFailed(DosError::PathNotFound);
        std::optional<ContainerNodeIndex> child =
            Opened(place.PlaceContainer)->Tree().ChildNamed(place.PlaceNode, FcbNameOf(*canonical));
        if (!child) return AttemptFailed(DosError::PathNotFound);
        place.PlaceNode = *child;
    }
    // The last component has only been found so far. Entering it refuses a plain file and moves a
    // nested container's file to its root.
    if (!EnterDirectory(place)) return AttemptFailed(DosError::PathNotFound);
    return AttemptSucceeded();
}

HostAttempt ContainerDos::FindEntry(const std::vector<std::string>& directory, const std::string& name,
                                    ContainerPlace& place, bool& isDirectory) {
    ContainerPlace parent;
    HostAttempt found = FindDirectory(directory, parent);
    if (Failed(found.AttemptError)) return found;
    std::optional<std::string> canonical = CanonicalDosName(name);
    // A bad final name is a missing file, while a bad directory name is a missing path.
    if (!canonical) return AttemptFailed(DosError::FileNotFound);
    std::optional<ContainerNodeIndex> child =
        Opened(parent.PlaceContainer)->Tree().ChildNamed(parent.PlaceNode, FcbNameOf(*canonical));
    if (!child) return AttemptFailed(DosError::FileNotFound);
    // The place remains the file itself even when it holds a nested container, so its own
    // attributes can still be read from the outer tree.
    place = ContainerPlace{parent.PlaceContainer, *child};
    isDirectory = Opened(place.PlaceContainer)->Tree().Node(*child).NodeKind == ContainerNodeKind::Directory ||
                  IsNestedContainer(place);
    return AttemptSucceeded();
}

// ---------------------------------------------------------------- searches

HostAttempt ContainerDos::StartSearch(const std::vector<std::string>& directory, const std::string& pattern,
                                      uint8_t attributeMask, ContainerSearch& search) {
    search = ContainerSearch{};
    HostAttempt found = FindDirectory(directory, search.SearchDirectory);
    if (Failed(found.AttemptError)) return found;
    // An empty pattern matches nothing, so the search ends before it begins.
    if (pattern.empty()) return AttemptFailed(DosError::NoMoreFiles);
    search.SearchPattern = FcbPatternOf(pattern);
    search.SearchMask = attributeMask;
    return AttemptSucceeded();
}

bool ContainerDos::IsBelowDriveRoot(const ContainerPlace& directory) const {
    // False only for the root of the mounted container when it is a drive's root. The root of a
    // nested container counts as below it.
    return !(directory.PlaceContainer == 0 && directory.PlaceNode == kContainerRoot &&
             m_mount.MountRootPlace == ContainerRootPlace::DriveRoot);
}

std::array<ContainerDotEntry, 2> ContainerDos::DotsOf(const ContainerPlace& directory) {
    // Directories inside a container bring their own dots; the two kinds of root have none in
    // their tree and are handled below.
    if (directory.PlaceNode != kContainerRoot) return Opened(directory.PlaceContainer)->Tree().Node(directory.PlaceNode).NodeDots;
    if (directory.PlaceContainer == 0) return m_mount.MountRootDots;
    // The root of a nested container is the file that holds it.
    const KnownContainer& known = m_known[directory.PlaceContainer];
    uint32_t stamp = Opened(known.KnownParent)->Tree().Node(known.KnownParentNode).NodeStamp;
    return {ContainerDotEntry{FileAttribute::Directory, stamp}, ContainerDotEntry{FileAttribute::Directory, stamp}};
}

// A nested container shows as a directory: its file's attributes with the
// directory bit, and no size.
ContainerDos::EntryView ContainerDos::ViewOfChild(const ContainerPlace& directory, ContainerNodeIndex child) {
    const ContainerNode& node = Opened(directory.PlaceContainer)->Tree().Node(child);
    EntryView view{true, node.NodeDosName, node.NodeAttributes, node.NodeStamp, node.NodeSize};
    // This look may read the file and unpack it. With nesting turned off it returns at once and
    // the file stays a file.
    if (node.NodeKind == ContainerNodeKind::File && IsNestedContainer(ContainerPlace{directory.PlaceContainer, child})) {
        view.ViewAttributes = static_cast<uint8_t>(node.NodeAttributes | FileAttribute::Directory);
        view.ViewSize = 0;
    }
    return view;
}

// A mask of the volume label alone finds the label, in the root of an
// image drive only.
HostAttempt ContainerDos::NextLabel(ContainerSearch& search, ContainerFoundEntry& found) {
    std::optional<FcbName> label = m_mount.MountContainer->VolumeLabel();
    bool atRoot = !IsBelowDriveRoot(search.SearchDirectory);
    // The position is advanced first, whatever the other tests say, so a label is given at most
    // once in a search.
    if (search.SearchPosition++ != 0 || !atRoot || !label || !FcbMatches(search.SearchPattern, *label))
        return AttemptFailed(DosError::NoMoreFiles);
    found = ContainerFoundEntry{LabelText(*label), FileAttribute::VolumeLabel, 0, 0};
    return AttemptSucceeded();
}

HostAttempt ContainerDos::NextEntry(ContainerSearch& search, ContainerFoundEntry& found) {
    // Only the exact mask asks for the label. With other bits beside it the search runs as usual
    // and no label is returned.
    if (search.SearchMask == FileAttribute::VolumeLabel) return NextLabel(search, found);
    // Held through the loop, since the directory node belongs to this tree and looking at children
    // may put containers aside.
    SharedContainer container = Opened(search.SearchDirectory.PlaceContainer);
    if (container == nullptr) return AttemptFailed(DosError::NoMoreFiles);
    const ContainerNode& directory = container->Tree().Node(search.SearchDirectory.PlaceNode);
    uint32_t dotEntries = IsBelowDriveRoot(search.SearchDirectory) ? kDotEntries : 0;
    // Below the drive's root, three children give a total of 5: positions 0 and 1 are the dots, 2
    // to 4 are children 0 to 2.
    uint64_t total = dotEntries + directory.NodeChildren.size();
    while (search.SearchPosition < total) {
        // Advanced before the tests, so an entry that is passed over is not met again and the next
        // call goes on behind the one returned.
        uint32_t position = search.SearchPosition++;
        EntryView view;
        if (position < dotEntries) {
            const char* name = position == 0 ? "." : "..";
            if (!FcbMatches(search.SearchPattern, FcbNameOf(name))) continue;
            ContainerDotEntry dot = DotsOf(search.SearchDirectory)[position];
            view = EntryView{true, name, dot.DotAttributes, dot.DotStamp, 0};
        } else {
            ContainerNodeIndex child = directory.NodeChildren[position - dotEntries];
            // The name is tested before the view is made, so that files the pattern leaves out are
            // not read to see whether they are nested.
            if (!FcbMatches(search.SearchPattern, container->Tree().Node(child).NodeFcbName)) continue;
            view = ViewOfChild(search.SearchDirectory, child);
        }
        // Tested on the attributes shown, not those stored: a nested container is left out when
        // the mask lacks the directory bit.
        if (!MaskAdmits(search.SearchMask, view.ViewAttributes)) continue;
        found = ContainerFoundEntry{view.ViewName, view.ViewAttributes, view.ViewStamp, view.ViewSize};
        return AttemptSucceeded();
    }
    return AttemptFailed(DosError::NoMoreFiles);
}

// ---------------------------------------------------------------- files

HostAttempt ContainerDos::OpenFile(const std::vector<std::string>& directory, const std::string& name,
                                   FileAccess access, ContainerOpenFile& file) {
    if (access != FileAccess::ReadOnly && access != FileAccess::WriteOnly && access != FileAccess::ReadWrite)
        return AttemptFailed(DosError::InvalidAccessCode);
    ContainerPlace place;
    bool isDirectory = false;
    HostAttempt found = FindEntry(directory, name, place, isDirectory);
    if (Failed(found.AttemptError)) return found;
    // Comes after the lookup, so a missing file is reported as not found even when opened for
    // writing. A nested container is refused like any directory.
    if (isDirectory || access != FileAccess::ReadOnly) return RefuseChange();
    SharedContainer container = Opened(place.PlaceContainer);
    const ContainerNode& node = container->Tree().Node(place.PlaceNode);
    // The record shares ownership of the container, so reads go on after m_known has put it aside.
    file = ContainerOpenFile{container, place, node.NodeFullSize, 0, node.NodeStamp};
    return AttemptSucceeded();
}

HostAttempt ContainerDos::ReadFile(ContainerOpenFile& file, uint8_t* buffer, uint16_t count, uint16_t& read) {
    read = 0;
    if (file.FileContainer == nullptr) return AttemptFailed(DosError::InvalidHandle);
    // Reading at or past the end succeeds with a count of 0.
    if (file.FilePosition >= file.FileLength) return AttemptSucceeded();
    size_t got = 0;
    HostAttempt attempt = file.FileContainer->ReadMember(file.FilePlace.PlaceNode, file.FilePosition, buffer, count, got);
    // Returns before the position moves, so a repeated call reads the same range again.
    if (Failed(attempt.AttemptError)) return attempt;
    read = static_cast<uint16_t>(got);
    file.FilePosition += read;
    return AttemptSucceeded();
}

// As on a DOS disk: a position before the start is refused, one past the
// end is taken (and reads nothing).
HostAttempt ContainerDos::SeekFile(ContainerOpenFile& file, SeekOrigin origin, int32_t offset, uint32_t& position) {
    if (file.FileContainer == nullptr) return AttemptFailed(DosError::InvalidHandle);
    // Wide enough that a 32-bit position plus a signed offset cannot overflow.
    int64_t base = 0;
    switch (origin) {
    case SeekOrigin::Start: base = 0; break;
    case SeekOrigin::Current: base = file.FilePosition; break;
    case SeekOrigin::End: base = static_cast<int64_t>(std::min<uint64_t>(file.FileLength, 0xFFFFFFFF)); break;
    default: return AttemptFailed(DosError::InvalidFunction);
    }
    int64_t target = base + offset;
    // From the end of a file of 1000 bytes, an offset of -100 gives 900, while -2000 gives -1000
    // and is refused with the position unchanged.
    if (target < 0) return AttemptFailed(DosError::InvalidFunction);
    // Held at the highest 32-bit position: 0xFFFFFFF0 plus 0x100 gives 0xFFFFFFFF instead of
    // wrapping to the start.
    file.FilePosition = static_cast<uint32_t>(std::min<int64_t>(target, 0xFFFFFFFF));
    position = file.FilePosition;
    return AttemptSucceeded();
}

// Gives the stamp copied when the file was opened, so no container has to be opened again for it.
HostAttempt ContainerDos::GetTimeStamp(const ContainerOpenFile& file, uint32_t& stamp) const {
    if (file.FileContainer == nullptr) return AttemptFailed(DosError::InvalidHandle);
    stamp = file.FileStamp;
    return AttemptSucceeded();
}

HostAttempt ContainerDos::GetAttributes(const std::vector<std::string>& directory, const std::string& name,
                                        uint16_t& attributes) {
    ContainerPlace place;
    bool isDirectory = false;
    HostAttempt found = FindEntry(directory, name, place, isDirectory);
    if (Failed(found.AttemptError)) return found;
    // Read from the file's node in the outer container; the directory bit is added as ViewOfChild
    // does, so both report the same.
    uint8_t stored = Opened(place.PlaceContainer)->Tree().Node(place.PlaceNode).NodeAttributes;
    attributes = static_cast<uint8_t>(isDirectory ? stored | FileAttribute::Directory : stored);
    return AttemptSucceeded();
}

// Instance 1 and container 2 give device 0x8000000100000002. The container number fills the low
// half, so equal nodes of different containers stay apart.
FileIdentity ContainerDos::IdentityOf(const ContainerOpenFile& file) const {
    return FileIdentity{kContainerDevice | static_cast<uint64_t>(m_instance) << 32 | file.FilePlace.PlaceContainer,
                        file.FilePlace.PlaceNode};
}

// Asks the mounted container alone; nested ones have no part in the figure.
ContainerFreeSpace ContainerDos::FreeSpace() { return m_mount.MountContainer->FreeSpace(); }

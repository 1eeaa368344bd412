// The containers opened by a DOS layer, kept for the paths that come
// through them again (OpenedContainers.h).

#include "platform/host/drives/OpenedContainers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/host/HostTimes.h"
#include "platform/host/containers/FatImageChanges.h"

// A file named as a program is examined as one, whatever else its bytes
// may also be: a program whose first sector happens to look like a boot
// sector or an archive's header must not slip past the scan as a
// directory.  (.BIN is left out: raw CD images are named so, and a .BIN
// program is looked at by its header alone.)
bool HasProgramExtension(const std::string& dosName) {
    static constexpr const char* kProgramExtensions[] = {"COM", "EXE", "SYS", "DRV", "OVR", "OVL",
                                                         "OV1", "OV2", "OV3", "OLY", "APP"};
    size_t dot = dosName.find('.');
    if (dot == std::string::npos) return false;
    std::string extension = dosName.substr(dot + 1);
    return std::any_of(std::begin(kProgramExtensions), std::end(kProgramExtensions),
                       [&](const char* program) { return extension == program; });
}

// An opened container is kept by the file's identity, length and change
// time, so that every path through it finds the same one, with what it
// has unpacked.  Whether a file holds none is remembered by the listings
// and the members' marks, not here: a directory of plain files must not
// push the containers a walk is in out of the few kept.
SharedContainer OpenedContainers::ContainerOfHostFile(int directoryFd, const HostDirectoryEntry& entry, int& hostError) {
    UniqueFd fd = m_room.OpenGivingBack([&] { return OpenHostEntryToRead(directoryFd, entry.EntryHostName.c_str()); });
    if (!fd.IsOpen()) {
        hostError = errno;
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    KeptContainer probe{key, nullptr, static_cast<int64_t>(status.st_size), status.st_ctim, nullptr, 0};
    if (SharedContainer found = OpenedContainerLike(probe)) return found;
    int sourceError = 0;
    SharedByteSource source = FileByteSourceOfDescriptor(fd.Release(), sourceError);
    SharedContainer container;
    if (source != nullptr && RecognizeContainer(*source) != ContainerFormat::None) {
        ContainerOpening opening;
        opening.OpeningBudget = WorkBudgetOfHostFile(key, status, source->Length());
        opening.OpeningBudgetRole = WorkBudgetRole::Own;
        container = OpenContainer(std::move(source), opening);
    }
    if (container != nullptr) {
        constexpr size_t kStatusesKept = 256;
        if (m_openedFileStatus.size() > kStatusesKept)
            std::erase_if(m_openedFileStatus, [](const auto& kept) { return kept.second.StatusOf.expired(); });
        m_openedFileStatus[container.get()] = OpenedFileStatus{container, status};
        probe.KeptOpened = container;
        KeepContainer(std::move(probe));
    }
    return container;
}

// One budget for the run per container file, whatever becomes of the
// containers opened from it: the file's identity, length and change time
// tell it, as they tell a kept container.
SharedWorkBudget OpenedContainers::WorkBudgetOfHostFile(std::pair<uint64_t, uint64_t> key, const struct stat& status,
                                               uint64_t length) {
    KeptBudget& kept = m_hostFileBudgets[key];
    if (kept.KeptBudgetOf == nullptr || kept.KeptBudgetLength != status.st_size ||
        !SameTime(kept.KeptBudgetChanged, status.st_ctim))
        kept = KeptBudget{static_cast<int64_t>(status.st_size), status.st_ctim, WorkBudgetOfSource(length)};
    return kept.KeptBudgetOf;
}

// A member of an image drive's own disk is a container found on a drive,
// with a budget of its own, kept by the member for the run; one of any
// other container is charged to that container's budget.
ContainerOpening OpenedContainers::OpeningForMemberOf(const ContainerPlace& place, ContainerNodeIndex node) {
    ContainerOpening opening;
    bool onDriveItself = place.PlaceFaultsAreDisks && place.PlaceDepth == 1;
    if (!onDriveItself) {
        opening.OpeningBudget = place.PlaceContainer->WorkBudget();
        return opening;
    }
    SharedWorkBudget& kept = m_driveMemberBudgets[{ContainerKeyOf(place.PlaceContainer.get()), node}];
    if (kept == nullptr) kept = WorkBudgetOfSource(place.PlaceContainer->Tree().Node(node).NodeFullSize);
    opening.OpeningBudget = kept;
    opening.OpeningBudgetRole = WorkBudgetRole::Own;
    return opening;
}

SharedContainer OpenedContainers::ContainerOfMember(const ContainerPlace& place, ContainerNodeIndex node) {
    const SharedContainer& container = place.PlaceContainer;
    std::pair<uint64_t, uint64_t> key{ContainerKeyOf(container.get()), node};
    KeptContainer probe{key, container, 0, timespec{}, nullptr, 0};
    if (SharedContainer found = OpenedContainerLike(probe)) return found;
    SharedContainer nested = OpenContainerOfMember(container, node, OpeningForMemberOf(place, node), m_temporarySpace);
    if (nested != nullptr) {
        probe.KeptOpened = nested;
        KeepContainer(std::move(probe));
    }
    return nested;
}

// The container opened for the same file, or the same member of the same
// container, as `probe` names: one of the few kept, or one let go from
// them that something else still holds (a search, an open file, the walk
// that has not left it, a container opened from one of its members).  One
// container file is then one container for as long as it is used, with
// what it has unpacked and what it could not read.
//
// An image this run writes changes its file's times with every change, and
// stays the one container of its file: it holds the file locked against
// every other run, and it is the disk as this run has left it.
SharedContainer OpenedContainers::OpenedContainerLike(const KeptContainer& probe) {
    auto sameOpening = [&](const std::pair<uint64_t, uint64_t>& key, const Container* parent, int64_t length,
                           const timespec& changed) {
        return key == probe.KeptKey && parent == probe.KeptParent.get() && length == probe.KeptLength &&
               SameTime(changed, probe.KeptChanged);
    };
    auto writtenHere = [&](KeptContainer& kept) {
        FatImageChanges* image = kept.KeptOpened->FatChanges();
        return kept.KeptKey == probe.KeptKey && kept.KeptParent == probe.KeptParent &&
               kept.KeptLength == probe.KeptLength && image != nullptr && image->IsWrittenByThisRun();
    };
    for (KeptContainer& kept : m_keptContainers)
        if (sameOpening(kept.KeptKey, kept.KeptParent.get(), kept.KeptLength, kept.KeptChanged) || writtenHere(kept)) {
            kept.KeptChanged = probe.KeptChanged;
            kept.KeptLastUse = ++m_containerClock;
            return kept.KeptOpened;
        }
    for (const LetGoContainer& letGo : m_letGoContainers) {
        SharedContainer parent = letGo.LetGoParent.lock();
        SharedContainer opened = letGo.LetGoOpened.lock();
        if (opened == nullptr) continue;
        FatImageChanges* image = opened->FatChanges();
        bool written = image != nullptr && image->IsWrittenByThisRun() && letGo.LetGoKey == probe.KeptKey &&
                       parent == probe.KeptParent && letGo.LetGoLength == probe.KeptLength;
        if (!written && !sameOpening(letGo.LetGoKey, parent.get(), letGo.LetGoLength, letGo.LetGoChanged)) continue;
        KeptContainer again = probe;
        again.KeptOpened = opened;
        KeepContainer(std::move(again));
        return opened;
    }
    return nullptr;
}

// Only a container that nothing else holds makes room for another: one a
// search, an open file or a container kept inside it still holds would be
// opened again by the next path through it, and an image unpacked into a
// temporary file unpacked again, whole.  Those held are few: the walk's
// own levels.
void OpenedContainers::KeepContainer(KeptContainer kept) {
    kept.KeptLastUse = ++m_containerClock;
    auto oldest = m_keptContainers.end();
    for (auto candidate = m_keptContainers.begin(); candidate != m_keptContainers.end(); ++candidate)
        if (candidate->KeptOpened.use_count() == 1 &&
            (oldest == m_keptContainers.end() || candidate->KeptLastUse < oldest->KeptLastUse))
            oldest = candidate;
    if (m_keptContainers.size() >= kContainersKept && oldest != m_keptContainers.end()) {
        LetGo(*oldest);
        *oldest = std::move(kept);
        return;
    }
    m_keptContainers.push_back(std::move(kept));
}

// A container held by anything else too (a search or an open file in it, a
// container inside it) would stay open all the same; one inside another
// holds the outer one, which may go in the next round.
void OpenedContainers::GiveBackDescriptors() {
    while (std::erase_if(m_keptContainers, [](const KeptContainer& kept) { return kept.KeptOpened.use_count() == 1; }) > 0) {
    }
}

// A container pushed out of the few kept is remembered without being held.
void OpenedContainers::LetGo(const KeptContainer& kept) {
    std::erase_if(m_letGoContainers, [&](const LetGoContainer& letGo) {
        return letGo.LetGoOpened.expired() || letGo.LetGoOpened.lock() == kept.KeptOpened;
    });
    m_letGoContainers.push_back(
        LetGoContainer{kept.KeptKey, kept.KeptParent, kept.KeptLength, kept.KeptChanged, kept.KeptOpened});
}

// Whether a member shows as a directory: it does when it holds a container
// and archives are opened.  What each member holds is looked at once per
// container and kept while the container lives.
bool OpenedContainers::IsShownAsDirectory(const ContainerPlace& place, ContainerNodeIndex node) {
    const ContainerTree& tree = place.PlaceContainer->Tree();
    if (tree.Node(node).NodeKind == ContainerNodeKind::Directory) return true;
    if (m_archiveOpening != ArchiveOpening::AsDirectories || HasProgramExtension(tree.Node(node).NodeDosName))
        return false;
    MemberMarks& marks = m_memberMarks[place.PlaceContainer.get()];
    if (marks.MarksOwner.lock() != place.PlaceContainer) {
        if (m_memberMarks.size() > kMemberMarksKept)
            std::erase_if(m_memberMarks, [](const auto& kept) { return kept.second.MarksOwner.expired(); });
        MemberMarks& fresh = m_memberMarks[place.PlaceContainer.get()];
        fresh = MemberMarks{place.PlaceContainer, std::vector<ContainerMark>(tree.NodeCount(), ContainerMark::NotLookedAt)};
        return IsShownAsDirectory(place, node);
    }
    // A FAT image's tree grows as DOS makes files on the disk: an entry
    // made since the marks were is looked at as the others were.
    if (node >= marks.Marks.size()) marks.Marks.resize(tree.NodeCount(), ContainerMark::NotLookedAt);
    ContainerMark& mark = marks.Marks[node];
    if (mark == ContainerMark::NotLookedAt) mark = LookInsideMember(place, node);
    return mark == ContainerMark::HoldsOne;
}

// A member one level deeper than containers are opened stays a file; when
// it holds a container, what that holds is not read, and its container
// says so.
ContainerMark OpenedContainers::LookInsideMember(const ContainerPlace& place, ContainerNodeIndex node) {
    if (place.PlaceDepth < kContainerNestingLimit)
        return ContainerOfMember(place, node) != nullptr ? ContainerMark::HoldsOne : ContainerMark::HoldsNone;
    if (RecognizeContainer(*MemberSourceOf(place.PlaceContainer, node)) != ContainerFormat::None)
        place.PlaceContainer->MarkIncomplete(ReadingGap::NestingLimit);
    return ContainerMark::HoldsNone;
}

bool OpenedContainers::HostFileStatusOf(const SharedContainer& container, struct stat& status) const {
    auto found = m_openedFileStatus.find(container.get());
    if (found == m_openedFileStatus.end() || found->second.StatusOf.lock() != container) return false;
    status = found->second.StatusWhenOpened;
    return true;
}

bool OpenedContainers::IsHostFileShownAsDirectory(int directoryFd, const HostDirectoryEntry& entry) {
    int hostError = 0;
    return m_archiveOpening == ArchiveOpening::AsDirectories && entry.EntryKind == HostEntryKind::File &&
           !HasProgramExtension(entry.EntryDosName) && ContainerOfHostFile(directoryFd, entry, hostError) != nullptr;
}

#pragma once
// What the host directory drives of one DOS layer share, as they share the
// host's one file system: the listings kept and read ahead, the closes
// put off, the entry a search gave last, the stamps and the attribute
// change to be given back exactly, the file held for a removal, and the
// files open through DOS, whose read buffers a write through any of them
// keeps true.

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/HostDirectories.h"
#include "platform/host/HostLookAhead.h"
#include "platform/host/UniqueFd.h"
#include "platform/host/drives/DescriptorRoom.h"

class HostDirectoryFile;

// The entry a search step delivered last.  A DOS program opens what it
// has just found, by its whole path; that name, in that directory, is
// taken from the search's listing without looking at the directory's
// times again, as the search looked at them when it began.
struct LastFoundEntry {
    SharedFd LastFoundDirectory;
    SharedListing LastFoundListing;
    size_t LastFoundIndex = 0;
    uint32_t LastFoundSearchId = 0;
    // The search's directory as its pattern named it from a drive's root
    // ("C:\GAMES"), empty for a pattern that did not; the drive that
    // searched it and where the directory stands on that drive's opened
    // path.
    std::string LastFoundDirectoryText;
    const void* LastFoundDrive = nullptr;
    size_t LastFoundDepth = 0;
};

// The stamp GetTimeStamp last gave for a file, and the exact time behind it.
struct RememberedStamp {
    uint32_t RememberedDosStamp;
    timespec RememberedTime;
};

// The file whose attributes were changed last, as it stood before and
// after the change.  A removal clears read-only (adding only the owner's
// write bit, and storing bits the name does not show by itself) and then
// gives back the word it read; that second change undoes the first
// exactly, group and other write bits and the absent extended attribute
// included, as long as the file still stands as the first change left it.
struct AttributeChange {
    bool ChangePresent = false;
    dev_t ChangeDevice = 0;
    ino_t ChangeInode = 0;
    uint8_t ChangeWordBefore = 0;
    mode_t ChangeModeBefore = 0;
    mode_t ChangeModeAfter = 0;
    std::optional<uint8_t> ChangeStoredBefore;
    std::optional<uint8_t> ChangeStoredAfter;
};

// The file held for a change (HoldFile), by a descriptor of its own,
// locked against every other run where the file system keeps locks.
struct HeldFile {
    UniqueFd HeldFd;
    dev_t HeldDevice = 0;
    ino_t HeldInode = 0;
    bool HeldLocked = false;
    [[nodiscard]] bool Holds(dev_t device, ino_t inode) const {
        return HeldFd.IsOpen() && HeldDevice == device && HeldInode == inode;
    }
};

class HostDirectoryState final : public DescriptorHolder {
public:
    explicit HostDirectoryState(DescriptorRoom& room) : m_room(room) {}
    HostDirectoryState(const HostDirectoryState&) = delete;
    HostDirectoryState& operator=(const HostDirectoryState&) = delete;

    [[nodiscard]] DescriptorRoom& Room() { return m_room; }
    [[nodiscard]] HostDirectoryCache& Directories() { return m_directories; }
    [[nodiscard]] HostLookAhead& LookAhead() { return m_lookAhead; }
    [[nodiscard]] PutOffCloses& ClosesPutOff() { return m_closesPutOff; }
    [[nodiscard]] LastFoundEntry& LastFound() { return m_lastFound; }
    [[nodiscard]] std::map<std::pair<dev_t, ino_t>, RememberedStamp>& RememberedStamps() { return m_rememberedStamps; }
    [[nodiscard]] AttributeChange& LastAttributeChange() { return m_lastAttributeChange; }
    [[nodiscard]] HeldFile& Held() { return m_heldFile; }

    // Before any change through DOS: the facts searches kept are read
    // again, and the entry found last and every path located in a
    // container are looked up again.  The files closed through DOS whose
    // host closing was put off are closed first: an NFS client keeps a
    // removed file that is still open under a hidden name in its
    // directory, and an SMB share may refuse to remove or rename it.
    void ForgetEntryFacts() {
        m_closesPutOff.CloseAll();
        m_lookAhead.StartNewGeneration();
        m_lastFound = LastFoundEntry{};
        ++m_changesMade;
    }
    [[nodiscard]] uint64_t ChangesMade() const { return m_changesMade; }
    // After a directory was renamed through DOS: its old path must not
    // lead to it any more, so no drive's opened path is taken again.
    void ForgetOpenedPaths() { ++m_openedPathsForgotten; }
    [[nodiscard]] uint64_t OpenedPathsForgotten() const { return m_openedPathsForgotten; }

    // The entry found last and its directory stay while it is opened,
    // whatever a giving back of descriptors lets go.
    void KeepLastFoundWhileInUse(bool inUse) { m_lastFoundInUse = inUse; }
    void GiveBackDescriptors() override {
        m_lookAhead.StopForGood();
        m_closesPutOff.CloseAll();
        if (!m_lastFoundInUse) m_lastFound = LastFoundEntry{};
    }

    // The lock belongs to the examination's open file, whose descriptor a
    // close put off may still keep: it is given up outright.
    void ReleaseHeldFile();

    // The files open through DOS on host directory drives.
    void AddOpenFile(HostDirectoryFile* file) { m_openFiles.push_back(file); }
    void RemoveOpenFile(HostDirectoryFile* file) { std::erase(m_openFiles, file); }
    [[nodiscard]] const std::vector<HostDirectoryFile*>& OpenFiles() const { return m_openFiles; }
private:
    DescriptorRoom& m_room;
    HostDirectoryCache m_directories;
    PutOffCloses m_closesPutOff;
    LastFoundEntry m_lastFound;
    bool m_lastFoundInUse = false;
    std::map<std::pair<dev_t, ino_t>, RememberedStamp> m_rememberedStamps;
    AttributeChange m_lastAttributeChange;
    HeldFile m_heldFile;
    uint64_t m_changesMade = 0;
    uint64_t m_openedPathsForgotten = 0;
    std::vector<HostDirectoryFile*> m_openFiles;
    // Last, so that its helpers have stopped before anything they use goes.
    HostLookAhead m_lookAhead{m_directories};
};

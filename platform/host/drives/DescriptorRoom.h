#pragma once
// Room for host descriptors, shared by the drives of one DOS layer.  What
// the drives hold only to save work later (open directories, closes put
// off, containers kept) is given back when an open meets the limit on
// descriptors, and the open is tried once more; a name that could not be
// opened even then is noted, to be told once the DOS call is done.

#include <errno.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/UniqueFd.h"
#include "platform/host/drives/DrivePath.h"

// The process's own limit, or the system's table: either way, giving back
// descriptors this process holds may make room.
[[nodiscard]] inline bool IsShortOfDescriptors(int hostError) { return hostError == EMFILE || hostError == ENFILE; }

// Whatever holds descriptors it can do without.
class DescriptorHolder {
public:
    virtual void GiveBackDescriptors() = 0;

protected:
    ~DescriptorHolder() = default;
};

class DescriptorRoom {
public:
    DescriptorRoom() = default;
    DescriptorRoom(const DescriptorRoom&) = delete;
    DescriptorRoom& operator=(const DescriptorRoom&) = delete;

    // Holders give back in the order they were added: what holds a
    // container before the kept containers that only it still holds.
    void AddHolder(DescriptorHolder& holder) { m_holders.push_back(&holder); }
    void RemoveHolder(DescriptorHolder& holder) { std::erase(m_holders, &holder); }
    void GiveBack() {
        for (DescriptorHolder* holder : m_holders) holder->GiveBackDescriptors();
    }

    // Opens through `open`, which gives a descriptor, or none with errno
    // set; a process that may hold no more descriptors gives back those it
    // holds to save work later and opens once more.
    template <typename Open>
    [[nodiscard]] UniqueFd OpenGivingBack(const Open& open) {
        UniqueFd fd = open();
        if (fd.IsOpen() || !IsShortOfDescriptors(errno)) return fd;
        GiveBack();
        return open();
    }

    // Notes the name when the host error is one of lack of descriptors.
    // The look at the error is in line, and the name is made only then:
    // every file a walk opens comes by.
    void NoteIfUnopened(int hostError, std::string_view dosName) {
        if (IsShortOfDescriptors(hostError)) NoteUnopened(std::string(dosName));
    }
    void NoteIfUnopened(int hostError, const DosPath& directory, std::string_view entryName = {}) {
        if (IsShortOfDescriptors(hostError)) NoteUnopened(DosNameOfPath(directory, entryName));
    }
    // Each name once for the run.
    void NoteUnopened(std::string dosName) {
        if (m_unopenedTold.insert(dosName).second) m_unopenedToTell.push_back(std::move(dosName));
    }
    [[nodiscard]] bool HasUnopenedToTell() const { return !m_unopenedToTell.empty(); }
    [[nodiscard]] std::vector<std::string> TakeUnopenedToTell() {
        std::vector<std::string> names = std::move(m_unopenedToTell);
        m_unopenedToTell.clear();
        return names;
    }

private:
    std::vector<DescriptorHolder*> m_holders;
    std::vector<std::string> m_unopenedToTell;
    std::set<std::string> m_unopenedTold;
};

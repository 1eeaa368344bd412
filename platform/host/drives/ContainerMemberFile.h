#pragma once
// A file inside a container, read through the container's tree at any
// offset: a member of an archive, or a file of a disk image.  Its length
// and stamp are the tree's entry as it now stands, so a file written
// through another handle (on a FAT image) is seen as it now is.  Nothing
// is changed through it: the backends that write a container's files
// (FatImageDrive.cpp) take it as their base.

#include <stdint.h>

#include <algorithm>

#include "platform/host/containers/Container.h"
#include "platform/host/drives/DriveFile.h"
#include "platform/host/drives/OpenedContainers.h"

class ContainerMemberFile : public DriveFile {
public:
    ContainerMemberFile(SharedContainer container, ContainerNodeIndex node, bool faultsAreDisks, FileAccess access,
                        uint8_t driveIndex)
        : DriveFile(access, driveIndex), m_container(std::move(container)), m_node(node),
          m_faultsAreDisks(faultsAreDisks) {}

    // What the container cannot deliver is a disk's read fault on an image
    // drive; in an archive found in a tree it is that file's error alone,
    // so that a damaged archive never stops the walk at a critical-error
    // prompt.
    [[nodiscard]] HostAttempt Read(uint8_t* buffer, uint16_t count, uint16_t& read) override {
        read = 0;
        uint64_t wanted = std::min<uint64_t>(count, uint64_t{kLargestDosPosition} - m_position);
        size_t got = 0;
        HostAttempt attempt = m_container->ReadMember(m_node, m_position, buffer, static_cast<size_t>(wanted), got);
        if (Failed(attempt.AttemptError)) return m_faultsAreDisks ? attempt : AttemptFailed(DosError::AccessDenied);
        m_position = static_cast<uint32_t>(m_position + got);
        read = static_cast<uint16_t>(got);
        return AttemptSucceeded();
    }
    [[nodiscard]] HostAttempt Write(const uint8_t*, uint16_t, uint16_t&) override {
        return AttemptFailed(DosError::AccessDenied);
    }
    [[nodiscard]] HostAttempt Seek(SeekOrigin origin, int32_t offset, uint32_t& position) override {
        HostAttempt sought = SeekWithin(origin, offset, m_position, Entry().NodeFullSize, m_position);
        position = m_position;
        return sought;
    }
    [[nodiscard]] HostAttempt GetStamp(uint32_t& stamp) override {
        stamp = Entry().NodeStamp;
        return AttemptSucceeded();
    }
    [[nodiscard]] HostAttempt SetStamp(uint32_t) override { return AttemptFailed(DosError::AccessDenied); }
    // The container's key and the member's node: another member, or the
    // same one of a container opened again, is another file.
    [[nodiscard]] FileIdentity Identity() override { return FileIdentity{ContainerKeyOf(m_container.get()), m_node}; }
    // Nothing else can change a member: there is nothing to hold.
    [[nodiscard]] HostAttempt Hold() override { return AttemptSucceeded(); }
    [[nodiscard]] HostAttempt DenyWritesToOthers() override { return AttemptSucceeded(); }
    [[nodiscard]] HostAttempt Close() override { return AttemptSucceeded(); }

protected:
    [[nodiscard]] const ContainerNode& Entry() const { return m_container->Tree().Node(m_node); }

    SharedContainer m_container;
    ContainerNodeIndex m_node;
    bool m_faultsAreDisks;
    uint32_t m_position = 0;
};

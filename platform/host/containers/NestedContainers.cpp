#include "platform/host/containers/NestedContainers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

constexpr size_t kCopyBlock = 64 * 1024;

// A member unpacked into a temporary file: as long as the member, of which
// the first `held` bytes are in the file.  A read past them is a read
// fault, as a read past the member limit is in memory.  The room the file
// holds goes back to the run's space with the source.  It holds the
// container it was unpacked from, as a member read through it does: a
// path to the member leads through that container, which is then found
// open, with its inner container, rather than opened and unpacked again.
class SpilledSource final : public ContainerByteSource {
public:
    SpilledSource(UniqueFd fd, uint64_t length, uint64_t held, SharedTemporarySpace space, SharedContainer from,
                  ReadingGap shortBy)
        : m_fd(std::move(fd)),
          m_length(length),
          m_held(held),
          m_space(std::move(space)),
          m_from(std::move(from)),
          m_shortBy(shortBy) {}
    ~SpilledSource() override { m_space->GiveBack(m_held); }
    SpilledSource(const SpilledSource&) = delete;
    SpilledSource& operator=(const SpilledSource&) = delete;

    uint64_t Length() const override { return m_length; }

    int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int& hostError) const override {
        if (offset >= m_length) return 0;
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, m_length - offset));
        if (offset + wanted > m_held) {
            hostError = EIO;
            return -1;
        }
        size_t done = 0;
        while (done < wanted) {
            ssize_t got = pread(m_fd.Get(), bytes + done, wanted - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                hostError = got < 0 ? errno : EIO;
                return -1;
            }
            done += static_cast<size_t>(got);
        }
        return static_cast<int64_t>(done);
    }

    // Bytes past those held are missing for the reason that cut them: the
    // space, or what the container they came from could not deliver.
    ReadingGap ReadFailureGap() const override {
        return m_shortBy != ReadingGap::None ? m_shortBy : m_from->ReasonOfFailedRead();
    }

private:
    UniqueFd m_fd;
    uint64_t m_length;
    uint64_t m_held;
    SharedTemporarySpace m_space;
    SharedContainer m_from;
    ReadingGap m_shortBy;
};

// A member that found no room on the disk, read through its container as
// far as the container keeps it in memory.  The bytes past that are asked
// of nobody: they are missing for want of temporary space, not because the
// member is too large for an archive to hold, and so the container holding
// the member is not said to be read in part for them.
class MemberInMemorySource final : public ContainerByteSource {
public:
    MemberInMemorySource(SharedContainer container, ContainerNodeIndex node)
        : m_member(MemberSourceOf(std::move(container), node)) {}

    uint64_t Length() const override { return m_member->Length(); }

    int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int& hostError) const override {
        if (offset < Length() && offset + count > kContainerMemberByteLimit) {
            hostError = EIO;
            return -1;
        }
        return m_member->ReadAt(offset, bytes, count, hostError);
    }

    ReadingGap ReadFailureGap() const override { return ReadingGap::TemporarySpace; }

private:
    SharedByteSource m_member;
};

// Writes a member's bytes into a temporary file, up to the room it was
// given; a write the host refuses (a full disk) ends it as the room does.
class TemporaryFileSink final : public ContainerMemberSink {
public:
    TemporaryFileSink(int fd, uint64_t room) : m_fd(fd), m_room(room) {}

    bool TakeMemberBytes(const uint8_t* bytes, size_t count) override {
        auto fits = static_cast<size_t>(std::min<uint64_t>(count, m_room - m_written));
        size_t done = 0;
        while (done < fits) {
            ssize_t wrote = write(m_fd, bytes + done, fits - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        m_written += done;
        m_stopped = done < count;
        return !m_stopped;
    }

    [[nodiscard]] uint64_t Written() const { return m_written; }
    // Whether the room or the disk ended the bytes before the member did.
    [[nodiscard]] bool IsStopped() const { return m_stopped; }

private:
    int m_fd;
    uint64_t m_room;
    uint64_t m_written = 0;
    bool m_stopped = false;
};

// Whether the host refused an unnamed file for the file system (or the
// kernel) rather than for the directory.
bool IsUnnamedFileRefused(int hostError) { return hostError == EOPNOTSUPP || hostError == EISDIR; }

UniqueFd OpenRunTemporaryFile(int& hostError) {
    std::string directory = TemporaryDirectory();
    UniqueFd fd = OpenTemporaryFile(directory, TemporaryFileWay::Unnamed, hostError);
    if (fd.IsOpen() || !IsUnnamedFileRefused(hostError)) return fd;
    return OpenTemporaryFile(directory, TemporaryFileWay::NamedThenUnlinked, hostError);
}

}  // namespace

HostAttempt Container::UnpackMember(ContainerNodeIndex node, ContainerMemberSink& sink) {
    uint64_t length = Tree().Node(node).NodeFullSize;
    std::vector<uint8_t> block(kCopyBlock);
    for (uint64_t offset = 0; offset < length;) {
        size_t read = 0;
        HostAttempt attempt = ReadMember(node, offset, block.data(), block.size(), read);
        if (Failed(attempt.AttemptError)) return attempt;
        if (read == 0 || !sink.TakeMemberBytes(block.data(), read)) break;
        offset += read;
    }
    return AttemptSucceeded();
}

void TemporarySpace::SetLimit(uint64_t limit) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_limit = limit;
}

uint64_t TemporarySpace::Take(uint64_t wanted) {
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t left = m_limit > m_held ? m_limit - m_held : 0;
    uint64_t taken = std::min(wanted, left);
    m_held += taken;
    return taken;
}

void TemporarySpace::GiveBack(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_held -= std::min(bytes, m_held);
}

uint64_t TemporarySpace::Held() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

std::string TemporaryDirectory() {
    const char* directory = getenv("TMPDIR");
    return directory != nullptr && *directory != 0 ? directory : "/tmp";
}

UniqueFd OpenTemporaryFile(const std::string& directory, TemporaryFileWay way, int& hostError) {
    if (way == TemporaryFileWay::Unnamed) {
        UniqueFd fd(open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.IsOpen()) hostError = errno;
        return fd;
    }
    // mkostemp makes the file for its owner alone (0600) under a name no
    // other file has; the name goes at once, before a byte is written.
    std::string name = directory + "/tubran-XXXXXX";
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.IsOpen()) {
        hostError = errno;
        return fd;
    }
    if (unlink(name.c_str()) != 0) {
        hostError = errno;
        return UniqueFd();
    }
    return fd;
}

// A room no larger than the member limit gains nothing over memory.
WholeMember WholeMemberOf(const SharedContainer& container, ContainerNodeIndex node, const SharedTemporarySpace& space) {
    if (!container->IsMemberHeldInPart(node)) return WholeMember{MemberSourceOf(container, node)};
    uint64_t length = container->Tree().Node(node).NodeFullSize;
    uint64_t room = space->Take(length);
    int hostError = 0;
    UniqueFd fd = room > kContainerMemberByteLimit ? OpenRunTemporaryFile(hostError) : UniqueFd();
    if (!fd.IsOpen()) {
        space->GiveBack(room);
        return WholeMember{std::make_shared<const MemberInMemorySource>(container, node), ReadingGap::TemporarySpace};
    }
    TemporaryFileSink sink(fd.Get(), room);
    // A member whose data or work budget ends first reads as a read fault
    // from there on, as in memory; the archive tells of that itself.
    (void)container->UnpackMember(node, sink);
    space->GiveBack(room - sink.Written());
    ReadingGap gap = sink.IsStopped() ? ReadingGap::TemporarySpace : ReadingGap::None;
    return WholeMember{
        std::make_shared<const SpilledSource>(std::move(fd), length, sink.Written(), space, container, gap), gap};
}

SharedContainer OpenContainerOfMember(const SharedContainer& container, ContainerNodeIndex node,
                                      const ContainerOpening& opening, const SharedTemporarySpace& space) {
    if (RecognizeContainer(*MemberSourceOf(container, node)) == ContainerFormat::None) return nullptr;
    WholeMember whole = WholeMemberOf(container, node, space);
    SharedContainer nested = OpenContainer(std::move(whole.WholeMemberBytes), opening);
    if (whole.WholeMemberGap != ReadingGap::None)
        (nested != nullptr ? nested : container)->MarkIncomplete(whole.WholeMemberGap);
    return nested;
}

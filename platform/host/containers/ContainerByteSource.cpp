/*
 * Serves bytes at any offset from either a file descriptor or a shared vector, behind one
 * interface. OpenFileByteSource passes its descriptor to FileByteSourceOfDescriptor, which admits
 * regular files and gives them to a FileSource to close. Both sources clip a request to their
 * length and report a short count as success; ReadExactly turns that into an error.
 */
#include "platform/host/containers/ContainerByteSource.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

class FileSource final : public ContainerByteSource {
public:
    FileSource(int fd, uint64_t length) : m_fd(fd), m_length(length) {}
    ~FileSource() override { close(m_fd); }
    // A copy would close the same descriptor a second time.
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t Length() const override { return m_length; }
    int HostDescriptor() const override { return m_fd; }

    int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int& hostError) const override {
        if (offset >= m_length) return 0;
        // The check above keeps the subtraction from wrapping: with length 1000, offset 900 and
        // count 512, 100 bytes are wanted.
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, m_length - offset));
        size_t done = 0;
        while (done < wanted) {
            ssize_t got = pread(m_fd, bytes + done, wanted - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                // A signal came before any byte was read; done is unchanged, so the same range is
                // asked for again.
                if (errno == EINTR) continue;
                hostError = errno;
                return -1;
            }
            // The file grew shorter since it was opened: what is left is all.
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        return static_cast<int64_t>(done);
    }

private:
    int m_fd;
    uint64_t m_length;
};

class MemorySource final : public ContainerByteSource {
public:
    explicit MemorySource(SharedBytes bytes) : m_bytes(std::move(bytes)) {}

    uint64_t Length() const override { return m_bytes->size(); }

    int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int&) const override {
        if (offset >= m_bytes->size()) return 0;
        size_t taken = static_cast<size_t>(std::min<uint64_t>(count, m_bytes->size() - offset));
        std::memcpy(bytes, m_bytes->data() + offset, taken);
        return static_cast<int64_t>(taken);
    }

private:
    SharedBytes m_bytes;
};

}  // namespace

SharedByteSource FileByteSourceOfDescriptor(int fd, int& hostError) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        hostError = errno;
        // The descriptor belongs to this function from the call on, so failures close it too and
        // the caller must not.
        close(fd);
        return nullptr;
    }
    // Only regular files hold containers: a device or a FIFO is never read.
    if (!S_ISREG(status.st_mode)) {
        hostError = EINVAL;
        close(fd);
        return nullptr;
    }
    return std::make_shared<FileSource>(fd, static_cast<uint64_t>(status.st_size));
}

SharedByteSource OpenFileByteSource(const std::string& hostPath, int& hostError) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so that the file type
    // check can refuse it.
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        hostError = errno;
        return nullptr;
    }
    return FileByteSourceOfDescriptor(fd, hostError);
}

SharedByteSource MemoryByteSource(SharedBytes bytes) {
    // Null becomes an empty vector, since MemorySource dereferences its pointer unchecked.
    if (bytes == nullptr) bytes = std::make_shared<const std::vector<uint8_t>>();
    return std::make_shared<MemorySource>(std::move(bytes));
}

bool ReadExactly(const ContainerByteSource& source, uint64_t offset, uint8_t* bytes, size_t count, int& hostError) {
    int64_t got = source.ReadAt(offset, bytes, count, hostError);
    if (got < 0) return false;
    // On this failure the bytes that were read are already in the buffer.
    if (static_cast<size_t>(got) != count) {
        hostError = EIO;
        return false;
    }
    return true;
}

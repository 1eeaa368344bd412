#pragma once
// Where the bytes of a container come from: a host file, read with pread at
// any offset without moving a shared file position, or bytes held in memory
// (a member of another container, unpacked).  Every read is bounded by the
// source's length and by the count asked for; nothing is ever written.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

class ContainerByteSource {
public:
    virtual ~ContainerByteSource() = default;
    [[nodiscard]] virtual uint64_t Length() const = 0;
    // Up to `count` bytes from `offset` on into `bytes`: how many were read
    // (fewer only at the end of the source), or -1 with a host error number
    // in `hostError` when the host could not read them.
    [[nodiscard]] virtual int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int& hostError) const = 0;
    // Why the bytes a reader wanted were not there, for the container read
    // from the source to say: a host file or bytes that end too soon are
    // damage; a member of another container fails for that container's
    // reason.
    [[nodiscard]] virtual ReadingGap ReadFailureGap() const { return ReadingGap::Damaged; }
    // The host file's descriptor the bytes are read through; -1 for bytes
    // that are no host file's.
    [[nodiscard]] virtual int HostDescriptor() const { return -1; }
};

using SharedByteSource = std::shared_ptr<const ContainerByteSource>;
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// A host file, opened read-only here; the length is taken once, at the
// opening, as a disk's size does not change under DOS.  Null, with the host
// error in `hostError`, when the file cannot be opened.
[[nodiscard]] SharedByteSource OpenFileByteSource(const std::string& hostPath, int& hostError);
// Takes over an open descriptor (closed with the source).
[[nodiscard]] SharedByteSource FileByteSourceOfDescriptor(int fd, int& hostError);
[[nodiscard]] SharedByteSource MemoryByteSource(SharedBytes bytes);

// Reads exactly `count` bytes or fails: a short read counts as a failure
// (EIO in `hostError`), as a sector the disk cannot deliver.
[[nodiscard]] bool ReadExactly(const ContainerByteSource& source, uint64_t offset, uint8_t* bytes, size_t count,
                               int& hostError);

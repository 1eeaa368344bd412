/*
 * Adds up the regular files below each directory that a scan reports as not entered. The event's
 * DOS name is turned into a host path, and that tree is walked with a list of waiting directories
 * instead of recursion.
 */
#include "platform/host/HostUnreachable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/host/UniqueFd.h"

namespace {

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// An entry of unknown type is looked at without following it.
unsigned char TypeOfEntry(int directoryFd, const dirent64& record) {
    if (record.d_type != DT_UNKNOWN) return record.d_type;
    struct stat status {};
    if (fstatat(directoryFd, record.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(status.st_mode)) return DT_REG;
    if (S_ISDIR(status.st_mode)) return DT_DIR;
    // Links, devices, FIFOs and sockets end here too, so the caller neither counts nor enters
    // them.
    return DT_UNKNOWN;
}

}  // namespace

// Directory after directory, each open only while it is read: a tree of
// any depth takes one descriptor at a time.
uint64_t CountFilesInHostTree(const std::string& directory) {
    uint64_t count = 0;
    std::vector<std::string> waiting{directory};
    alignas(dirent64) char records[32768];
    while (!waiting.empty()) {
        std::string path = std::move(waiting.back());
        waiting.pop_back();
        // A directory replaced by a link since it was listed fails to open under O_NOFOLLOW and is
        // passed over.
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.IsOpen()) continue;
        for (;;) {
            ssize_t filled = getdents64(fd.Get(), records, sizeof records);
            if (filled <= 0) break;
            for (ssize_t offset = 0; offset < filled;) {
                const auto* record = reinterpret_cast<const dirent64*>(records + offset);
                // Advanced before the continue below, which would otherwise meet the same record
                // again without end.
                offset += record->d_reclen;
                if (IsDotOrDotDot(record->d_name)) continue;
                unsigned char type = TypeOfEntry(fd.Get(), *record);
                if (type == DT_REG) ++count;
                if (type == DT_DIR) waiting.push_back(path + "/" + record->d_name);
            }
        }
    }
    return count;
}

void HostUnreachable::FollowScanEvent(const ScanEvent& event) {
    if (event.ScanEventKind != ScanEventType::NotEntered) return;
    HostFilePlace place;
    // Without a finder, or without a host path from it, the event leaves the count as it was.
    if (!m_placeOf || !m_placeOf(event.ScanEventFile, place) || place.HostFilePlaceAbsolute.empty()) return;
    m_fileCount += CountFilesInHostTree(place.HostFilePlaceAbsolute);
}

#pragma once
// The findings file of the host build (--findings FILE, "-" for standard
// error): JSON Lines in UTF-8, one object per thing the engine tells as it
// happens (an infected file and what became of it, a suspicious place, a
// sample copy, a note on a file, a resident virus, a bait test, an archive
// or image read only in part), and a last
// object with the totals and the exit code.  Each line is written out whole
// as soon as it is known, so that a reader following the file sees every
// finding at once.

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/ScanEvents.h"

// Where a DOS file name lies on the host.
struct HostFilePlace {
    char HostFilePlaceDrive = '?';
    std::string HostFilePlaceRelative;  // from the drive's directory, '/' between names
    // The file's own host path; empty for a member of a container.
    std::string HostFilePlaceAbsolute;
    // A member of a container: the host path of the outermost container
    // file that exists on disk, and the member's path inside it, its
    // names as the containers store them, '/' between them.
    std::string HostFilePlaceContainer;
    std::string HostFilePlaceMember;
    // False for a member of a container nothing here writes (an archive,
    // a CD image, an image inside another container, a drive mapped
    // read-only).
    bool HostFilePlaceWritable = true;
};

// `text` as the contents of a JSON string, quotes included: quotes,
// backslashes and control characters escaped, valid UTF-8 kept, and each
// byte that is not part of valid UTF-8 given as U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// The totals the last object carries.
struct HostFindingsTotals {
    uint32_t TotalsFiles;
    uint16_t TotalsSuspicious;
    uint16_t TotalsInfected;
    uint16_t TotalsRemoved;
    // Files below subdirectories the walk did not enter (HostUnreachable.h).
    uint64_t TotalsUnreachable;
};

class HostFindings {
public:
    // `placeOf` tells where a DOS file name lies on the host; false when it
    // cannot.
    using PlaceFinder = std::function<bool(TextView dosName, HostFilePlace& place)>;

    // Opens (creates or empties) the file, or takes standard error for "-".
    // Without a file the findings are only counted, for the exit status.
    [[nodiscard]] bool Open(const std::string& path, PlaceFinder placeOf);
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
    void Write(const ScanEvent& event);
    // A file or directory the host could not open because the process may
    // hold no more descriptors: what a scan did not read, which counts as a
    // finding.
    void WriteUnopened(TextView dosName);
    // The last object.  Closes the file.
    void WriteEnd(const HostFindingsTotals& totals, int exitCode);
    // Anything infected or suspicious, in a file, in memory or in a bait,
    // anything read only in part, and anything the host could not open.
    [[nodiscard]] bool FoundAnything() const { return m_foundAnything; }
    // A line could not be written (a full disk, a reader gone): the file
    // takes no more, and the run must not end as if it had them all.
    [[nodiscard]] bool HasFailed() const { return m_failed; }

private:
    // The place too, when it is known.
    bool AppendFileFields(std::string& line, TextView dosName, const char* prefix, HostFilePlace& place);
    void AppendFileFields(std::string& line, TextView dosName, const char* prefix) {
        HostFilePlace place;
        static_cast<void>(AppendFileFields(line, dosName, prefix, place));
    }
    void WriteLine(std::string line);
    void GiveUpTheFile();

    int m_fd = -1;
    bool m_ownsFd = false;
    bool m_foundAnything = false;
    bool m_failed = false;
    PlaceFinder m_placeOf;
};

#pragma once
// The host build's own command line: `tubran [HOST OPTIONS] [--] [WORDS...]`.
// Leading words that begin with "--", and the short forms -h and -V, are
// host options, up to the first other word or a lone "--"; the words after
// them are the DOS command tail.

#include <optional>
#include <string>
#include <vector>

#include "platform/host/HostDriveMapping.h"
#include "platform/host/containers/NestedContainers.h"

enum class HostRequest { Run, ShowUsage, ShowVersion };

struct HostOptions {
    HostRequest HostOptionsRequest = HostRequest::Run;
    std::vector<HostDriveMapping> HostOptionsDrives;
    // --scan, in order: drives C:, D:, ...; one is walked from C:\ unless a
    // DOS path is given, several as the fixed drives they are.
    std::vector<std::string> HostOptionsScanPlaces;
    std::vector<std::string> HostOptionsExcluded;  // --exclude: shell globs, for every host directory drive
    std::string HostOptionsProgram;        // empty: X:\TUBRAN.EXE on the current drive
    std::string HostOptionsMemoryImage;
    std::string HostOptionsMemoryOut;
    std::string HostOptionsScreenDump;
    // Where the report of a --scan run goes: empty for TUBRAN.BAJ in the
    // working directory.
    std::string HostOptionsReport;
    bool HostOptionsProgramGiven = false;
    std::string HostOptionsFindings;      // JSON Lines of what was found; "-" for standard error
    bool HostOptionsFindingsStatus = false;  // exit code 1 for a run with findings that would end with 0
    bool HostOptionsNoWait = false;
    bool HostOptionsQuiet = false;  // the line log of findings and totals only
    bool HostOptionsSorted = false;
    HostDriveAccess HostOptionsDriveAccess = HostDriveAccess::ReadWrite;  // --read-only: every drive of the run
    bool HostOptionsOpenArchives = false;  // archives and images in trees shown as directories
    // What the temporary files of images and archives unpacked out of archives hold at once.
    uint64_t HostOptionsTemporarySpace = kDefaultTemporarySpace;
    std::string HostOptionsCommandTail;         // as DOS hands it over: a blank, then the words
    std::vector<std::string> HostOptionsWarnings;  // one line each, for standard error; the run goes on
};

// Fills `options`; on a word it cannot take, returns the message to show.
// A first DOS word that names something on the host, with no "--" before
// it, is one such word: the run must not take a Linux path for DOS words.
[[nodiscard]] std::optional<std::string> ParseHostOptions(const std::vector<std::string>& arguments, HostOptions& options);

// The drive that is current at the start: C: if mapped, else the first.
char InitialDriveLetter(const std::vector<HostDriveMapping>& drives);

std::string HostUsageText();
// The line under a message about a bad host option, in place of the usage.
std::string HostUsageHintText();
std::string HostVersionText();

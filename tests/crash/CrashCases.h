#pragma once
// The removals that the crash tests stop dead, and the states a stopped
// removal may leave its program in: the infected file as it was, the
// program's own start over the dead virus body (the start is back, the cut
// not yet made), or the clean program.  The same cases and the same rule
// serve a program on a host directory and a program inside a disk image.

#include <stddef.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fixtures/InfectedSamples.h"

// No remover writes past the 32-byte header it reads: COM removers put
// back 3 or 10 bytes, EXE removers rebuild the 30-byte header, the WIN.COM
// repair writes 5.
inline constexpr size_t kLongestRestoredStart = 32;

struct CrashCase {
    std::string CrashCaseName;      // the test's name
    std::string CrashCaseFileName;  // the one program of the tree
    InfectedSample CrashCaseSample;
};

// Every removable virus in its program, and WIN.COM to repair.
std::vector<CrashCase> EveryCrashCase();

// gtest and ctest name a case by its virus.
void PrintTo(const CrashCase& crash, std::ostream* out);

enum class FileState { Original, DeadBody, Clean, Mixed };

const char* FileStateName(FileState state);

// The restored start written, the cut not yet made.
ByteString DeadBodyOf(const InfectedSample& sample);

// The clean form comes first: for WIN.COM, repaired without a cut, the
// dead-body form is the clean file itself.
FileState StateOf(const ByteString& file, const InfectedSample& sample);

// How many of the first bytes the removal changes.
size_t ChangedStartLength(const InfectedSample& sample);

// A mixed file's start beside the original's and the clean one's, and the
// three lengths: what a failure says of it.
std::string DescribeMixedFile(const ByteString& file, const InfectedSample& sample);

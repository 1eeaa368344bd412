// The host build's start: host options, the drives, the terminal and the
// memory image, then the same run as on DOS.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Run.h"
#include "platform/HeldEnds.h"
#include "platform/Platform.h"
#include "platform/ScanEvents.h"
#include "platform/host/HostConsole.h"
#include "platform/host/HostDirectories.h"
#include "platform/host/HostDos.h"
#include "platform/host/HostFindings.h"
#include "platform/host/HostMemory.h"
#include "platform/host/HostNames.h"
#include "platform/host/HostOptions.h"
#include "platform/host/HostSignals.h"
#include "platform/host/HostUnreachable.h"
#include "platform/host/containers/ContainerReaderLoader.h"
#include "scan/RunState.h"

namespace {

// The exit code of the host build's own failures: a host option it cannot
// take, a memory image it cannot read, an output file it cannot write.
constexpr int kHostFailure = 2;

struct HostMachine {
    HostOptions* MachineOptions;
    HostConsole* MachineConsole;
    HostMemory* MachineMemory;
    HostFindings* MachineFindings;
    HostUnreachable* MachineUnreachable;
};
HostMachine Machine;

// A findings file that stops taking lines ends the run as Ctrl-Break
// would: at once, or, in the middle of a removal, once the removal and its
// stamps are done.  The run must not go on as if a script reading the file
// saw what it does.
void WriteFinding(const ScanEvent& event) {
    HostFindings& findings = *Machine.MachineFindings;
    Machine.MachineConsole->FollowScanEvent(event);
    Machine.MachineUnreachable->FollowScanEvent(event);
    findings.Write(event);
    if (findings.HasFailed()) EndProgramWhenAllowed(kHostFailure);
}

// What the scan could not read is said on standard error and in the
// findings, whatever the DOS program makes of the failure it was given.
void SayUnopened(TextView dosName) {
    std::string name = Cp437ToUtf8(StringOfText(dosName));
    std::fprintf(stderr, "tubran: túl sok a nyitott file, nem nyitható meg: %s\n", name.c_str());
    Machine.MachineFindings->WriteUnopened(dosName);
}

// The exit code a script reads: 2 when a file asked for was not written
// (a caller must never take a missing dump for a success), 1 with
// --findings-status for a run that found something and would end with 0,
// else the DOS program's.
int HostExitCode(uint8_t exitCode, bool outputsWritten) {
    if (!outputsWritten) return kHostFailure;
    const HostOptions& options = *Machine.MachineOptions;
    if (options.HostOptionsFindingsStatus && exitCode == 0 && Machine.MachineFindings->FoundAnything()) return 1;
    return exitCode;
}

void WriteFindingsEnd(int exitCode) {
    int signalNumber = NotedTerminatingSignal();
    HostFindingsTotals totals{ScanTotals.FilesSeen, ScanTotals.Suspicious, ScanTotals.Infected, ScanTotals.Removed,
                              Machine.MachineUnreachable->FileCount()};
    Machine.MachineFindings->WriteEnd(totals, signalNumber != 0 ? 128 + signalNumber : exitCode);
}

// ---- the private drive of a --scan run

// A --scan run writes nothing into what it scans unless /KILL removes
// something: the bait tests run in a directory of the run's own, mapped as
// a drive no walk of the drives meets (its current drive), and the report,
// written beside the program there, goes to the working directory (or to
// --report FILE) once the run is over.
struct PrivateDrive {
    std::string PrivateDirectory;  // empty: none
    char PrivateLetter = 0;
};
PrivateDrive RunDrive;

[[nodiscard]] bool MapPrivateDrive(HostOptions& options) {
    if (options.HostOptionsScanPlaces.empty()) return true;
    char letter = 'Z';
    auto taken = [&](char candidate) {
        for (const HostDriveMapping& drive : options.HostOptionsDrives)
            if (drive.HostDriveLetter == candidate) return true;
        return false;
    };
    while (letter > 'C' && taken(letter)) --letter;
    if (taken(letter)) return true;
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/tubran-run-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    RunDrive = PrivateDrive{pattern, letter};
    options.HostOptionsDrives.push_back(HostDriveMapping{letter, pattern, HostDriveKind::Private});
    if (!options.HostOptionsProgramGiven) options.HostOptionsProgram = std::string(1, letter) + ":\\TUBRAN.EXE";
    return true;
}

// The report, moved where it belongs: renamed where the same file system
// holds both places, copied otherwise.
[[nodiscard]] bool MoveReport(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    FILE* in = std::fopen(from.c_str(), "rb");
    // A link under the report's name is not followed: the report goes to
    // the name itself, as the rename would put it there.
    int written = in != nullptr ? open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
    FILE* out = written >= 0 ? fdopen(written, "wb") : nullptr;
    if (written >= 0 && out == nullptr) close(written);
    bool copied = in != nullptr && out != nullptr;
    char buffer[65536];
    for (size_t got = 0; copied && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        copied = std::fwrite(buffer, 1, got, out) == got;
    copied = copied && !std::ferror(in);
    if (in != nullptr) std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0) copied = false;
    if (copied) unlink(from.c_str());
    return copied;
}

// False when a report there was could not be moved.
[[nodiscard]] bool PutPrivateDriveAway(const HostOptions& options) {
    if (RunDrive.PrivateDirectory.empty()) return true;
    const std::string report = RunDrive.PrivateDirectory + "/TUBRAN.BAJ";
    bool moved = true;
    struct stat status {};
    if (lstat(report.c_str(), &status) == 0) {
        std::string target = options.HostOptionsReport.empty() ? "TUBRAN.BAJ" : options.HostOptionsReport;
        moved = MoveReport(report, target);
        if (!moved) std::fprintf(stderr, "tubran: a riport nem írható: %s\n", target.c_str());
    }
    if (DIR* directory = opendir(RunDrive.PrivateDirectory.c_str())) {
        while (dirent* entry = readdir(directory))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlinkat(dirfd(directory), entry->d_name, 0);
        closedir(directory);
    }
    rmdir(RunDrive.PrivateDirectory.c_str());
    return moved;
}

// Every way the run ends comes here once the core's closing hook has run.
[[noreturn]] void FinishRun(uint8_t exitCode) {
    Machine.MachineConsole->Finish();
    const HostOptions& options = *Machine.MachineOptions;
    bool outputsWritten = PutPrivateDriveAway(options);
    if (!options.HostOptionsScreenDump.empty() && !Machine.MachineConsole->WriteScreenDump(options.HostOptionsScreenDump)) {
        std::fprintf(stderr, "tubran: a képernyőkép nem írható: %s\n", options.HostOptionsScreenDump.c_str());
        outputsWritten = false;
    }
    if (!options.HostOptionsMemoryOut.empty() && !Machine.MachineMemory->SaveImage(options.HostOptionsMemoryOut)) {
        std::fprintf(stderr, "tubran: a memóriakép nem írható: %s\n", options.HostOptionsMemoryOut.c_str());
        outputsWritten = false;
    }
    if (uint64_t unreachable = Machine.MachineUnreachable->FileCount(); unreachable != 0)
        std::fprintf(stderr, "tubran: %llu file nem volt elérhető DOS-útként (túl mély könyvtárban vagy túl hosszú úton)\n",
                     static_cast<unsigned long long>(unreachable));
    int hostExitCode = HostExitCode(exitCode, outputsWritten && !Machine.MachineFindings->HasFailed());
    WriteFindingsEnd(hostExitCode);
    if (Machine.MachineFindings->HasFailed()) {
        std::fprintf(stderr, "tubran: a leletek file-ja nem írható: %s\n", options.HostOptionsFindings.c_str());
        hostExitCode = kHostFailure;
    }
    std::fflush(nullptr);
    // Ended by SIGTERM or SIGHUP: the process ends by that signal too.
    EndByNotedSignal();
    _exit(hostExitCode);
}

}  // namespace

namespace {

// A write that the host refuses is an error the program reports, never an
// end without a word: a findings file whose reader went away (SIGPIPE) or
// one past the file-size limit (SIGXFSZ) answers the write with an error.
// Both signals would otherwise end the run at once, in the middle of a
// removal too.
void IgnoreSignalsOfFailedWrites() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// Without TZ the C library looks at /etc/localtime again at every mktime,
// which the archive library calls for every member header it reads: the
// zone named once is read once.  A TZ the user set is left as it is.
void FixTimeZoneForTheRun() {
    if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
}

}  // namespace

int main(int argumentCount, char** argumentValues) {
    FixTimeZoneForTheRun();
    IgnoreSignalsOfFailedWrites();
    std::vector<std::string> arguments(argumentValues + 1, argumentValues + argumentCount);
    static HostOptions options;
    if (auto message = ParseHostOptions(arguments, options)) {
        std::fprintf(stderr, "tubran: %s\n%s", message->c_str(), HostUsageHintText().c_str());
        return kHostFailure;
    }
    for (const std::string& warning : options.HostOptionsWarnings) std::fprintf(stderr, "tubran: %s\n", warning.c_str());
    if (options.HostOptionsRequest == HostRequest::ShowUsage) {
        std::fputs(HostUsageText().c_str(), stdout);
        return 0;
    }
    if (options.HostOptionsRequest == HostRequest::ShowVersion) {
        std::fputs(HostVersionText().c_str(), stdout);
        return 0;
    }

    if (options.HostOptionsSorted) SetHostListingOrder(HostListingOrder::ByDosName);
    static HostMemory memory;
    if (!options.HostOptionsMemoryImage.empty() && !memory.LoadImage(options.HostOptionsMemoryImage)) {
        std::fprintf(stderr, "tubran: a memóriakép nem olvasható: %s\n", options.HostOptionsMemoryImage.c_str());
        return kHostFailure;
    }
    if (!MapPrivateDrive(options)) {
        std::fprintf(stderr, "tubran: a futás saját könyvtára nem hozható létre\n");
        return kHostFailure;
    }
    static HostDos dos(options.HostOptionsDrives, options.HostOptionsProgram, options.HostOptionsCommandTail,
                       [](uint8_t exitCode) { FinishRun(exitCode); });
    // The bait tests are made in the current directory of the current drive.
    if (RunDrive.PrivateLetter != 0) dos.SelectDrive(static_cast<uint8_t>(RunDrive.PrivateLetter - 'A'));
    dos.UseMemoryForVectors(memory);
    dos.SetTemporarySpace(options.HostOptionsTemporarySpace);
    dos.SetArchiveOpening(options.HostOptionsOpenArchives ? ArchiveOpening::AsDirectories : ArchiveOpening::LeftAsFiles);
    // Loaded while descriptors are free: a loading that met the limit on
    // them would leave every archive of the run a plain file.
    if (options.HostOptionsOpenArchives) static_cast<void>(LoadedContainerReaders());
    static HostFindings findings;
    if (!options.HostOptionsFindings.empty() &&
        !findings.Open(options.HostOptionsFindings,
                       [](TextView dosName, HostFilePlace& place) { return dos.PlaceOfFile(dosName, place); })) {
        std::fprintf(stderr, "tubran: a leletek file-ja nem írható: %s\n", options.HostOptionsFindings.c_str());
        return kHostFailure;
    }
    ListenToScanEvents(&WriteFinding);
    dos.ListenToUnopened(&SayUnopened);
    static HostConsole console(STDIN_FILENO, STDOUT_FILENO,
                               options.HostOptionsNoWait ? HostWaits::Skipped : HostWaits::Real,
                               [] { EndProgramWhenAllowed(ExitCode::Broken); });
    if (options.HostOptionsQuiet) console.KeepLogLines(HostLogLines::Findings);
    static HostUnreachable unreachable(
        [](TextView dosName, HostFilePlace& place) { return dos.PlaceOfFile(dosName, place); });
    Machine = HostMachine{&options, &console, &memory, &findings, &unreachable};
    console.Start();
    InstallPlatform(Platform{&dos, &console, &memory});
    RunProgram();
}

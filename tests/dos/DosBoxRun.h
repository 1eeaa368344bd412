#pragma once
// Runs one DOS command line inside DOSBox, headless, and brings back the
// exit code and the final text screen.
//
// Inside DOSBox, C: is the test tree and the current drive; D: is the
// program's folder (when asked for); E: holds the harness tools and the run's
// results, so nothing of the harness ever appears on C: or D:.  A drive may
// be a disk image instead, mounted by IMGMOUNT; DOSBox writes what the
// program writes there into the image file.  The run goes through
// run-in-dosbox.py: the before-commands, typed-ahead keys, CLS, the command
// line, then an IF ERRORLEVEL chain, a screen dump and the after-commands.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One entry of the BIOS keyboard buffer, as int 16h returns it.
struct BiosKey {
    uint8_t ScanCode = 0;  // 0: the scan code a US keyboard gives Character
    uint8_t Character = 0;

    // A key that types `character`, with its usual scan code.
    [[nodiscard]] static BiosKey Typed(char character);
    // A key without a character: cursor keys, function keys (character 0).
    [[nodiscard]] static BiosKey Extended(uint8_t scanCode);
    // Exactly this scan code and character.
    [[nodiscard]] static BiosKey Exact(uint8_t scanCode, uint8_t character);
};

// One typed key per byte of `text`.
[[nodiscard]] std::vector<BiosKey> TypedKeys(std::string_view text);

// How many keys the BIOS buffer holds; more are refused before the run.
inline constexpr size_t BiosKeyBufferCapacity = 15;

enum class DosBoxMedium {
    Floppy,    // a diskette image of a size DOSBox knows (1440 KB and the like)
    HardDisk,  // a partitioned image of whole cylinders of 16 heads, 63 sectors: its first partition
    Cd,        // an ISO 9660 image, through DOSBox's MSCDEX
};

struct DosBoxImage {
    char DosBoxImageDrive = 'A';
    DosBoxMedium DosBoxImageMedium = DosBoxMedium::Floppy;
    std::string DosBoxImageFile;
};

struct DosBoxRunOptions {
    // Host file copied into the D: folder before the run; empty: none.
    std::string ProgramFile;
    // Host folder mounted as D:.  Empty: a scratch folder when ProgramFile is
    // given (removed after the run), otherwise no D: at all.  Give a folder to
    // read what the program wrote beside itself.
    std::string DriveDFolder;
    // Host folder mounted as A:, a removable diskette drive; empty: none.
    std::string FloppyAFolder;
    // Disk images, each the drive it names.  An image of C: stands in the
    // place of the C: folder, which is then given empty.
    std::vector<DosBoxImage> Images;
    int TimeoutSeconds = 120;
    // Emulated instructions per millisecond; 0: the driver's fixed default.
    int Cycles = 0;
    // Every key read that finds the BIOS buffer empty gets Esc (ESCFEED.COM
    // resident before the run), as on the host build once its input ends.
    bool EscapeWhenKeysRunOut = false;
    // Batch lines run before the keys are typed ahead and before CLS, in
    // this order: resident fixtures that the program should meet in memory.
    std::vector<std::string> BeforeCommands;
    // Batch lines run after the screen dump, in this order: tools that read
    // what the program left in memory or on the disks.
    std::vector<std::string> AfterCommands;
    // Host folder mounted as E: (the harness tools and the run's results).
    // Empty: a scratch folder removed after the run.  Give a folder to read
    // the files that the after-commands write to E:.
    std::string ResultsFolder;
};

enum class DosBoxOutcome {
    Finished,         // the command line ended and its exit code came back
    KeysRefused,      // KEYS.COM rejected the keys; the command line never ran
    NoExitCode,       // timed out, or DOSBox ended before the exit code was written
    NotStarted,       // the driver could not be started or rejected its arguments
    ImageNotMounted,  // IMGMOUNT refused an image; Diagnostics holds its words
};

struct DosBoxRunResult {
    int ExitCode = -1;
    std::string Screen;  // 4000 bytes: 80 x 25 character and attribute pairs
    bool Ran = false;    // Outcome == Finished
    DosBoxOutcome Outcome = DosBoxOutcome::NotStarted;
    std::string Diagnostics;  // the driver's messages and DOSBox's log
};

// Runs `commandLine` (as typed at the DOS prompt, e.g. "D:\TUBRAN.COM C:")
// with `keys` typed ahead, drive C: being `driveCFolder` (empty when an
// image of the options is C:).
[[nodiscard]] DosBoxRunResult RunInDosBox(const std::string& driveCFolder, const std::string& commandLine,
                                          const std::vector<BiosKey>& keys,
                                          const DosBoxRunOptions& options = {});

// Whether DOSBox, python3 and the harness tools are there; tests skip when not.
[[nodiscard]] bool DosBoxAvailable();

// The host file of the harness tool `name` ("EXITWITH.COM"), for tests that
// want one as their program.
[[nodiscard]] std::string DosHarnessToolFile(const std::string& name);

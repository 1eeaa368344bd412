/*
 * Turns a run request into one argument list for a Python driver, spawns it, waits for it and
 * reads back the files left in the results folder. RunInDosBox ties the steps together: scratch
 * folders first, then the arguments, the spawn, the outcome from the exit status, and last the
 * screen, exit code and messages. The files can only lower a Finished outcome to NoExitCode, never
 * raise another one. Runs share no state; only the answer of DosBoxAvailable is kept for the whole
 * process.
 */
#include "tests/dos/DosBoxRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef DOSBOX_RUN_DRIVER
#error "DOSBOX_RUN_DRIVER must name run-in-dosbox.py"
#endif
#ifndef DOSBOX_TOOLS_FOLDER
#error "DOSBOX_TOOLS_FOLDER must name the folder of the assembled harness tools"
#endif

// POSIX leaves this declaration to the program. RunDriver passes it on so that the driver inherits
// the caller's environment.
extern char** environ;

namespace {

// The driver's exit statuses.
constexpr int DriverFinished = 0;
constexpr int DriverKeysRefused = 2;
constexpr int DriverNoExitCode = 3;
constexpr int DriverImageNotMounted = 4;

// A dump of any other size costs the run its Finished outcome, so once Ran is true a test may
// index every cell.
constexpr size_t ScreenBytes = 80 * 25 * 2;

// A fresh folder under the system's temporary folder, removed with the
// object.  DOSBox mounts it, so its path must not need quoting.
class ScratchFolder {
public:
    // mkdtemp writes the chosen name over the X's, hence the writable, null-terminated copy. On
    // failure the path stays empty, which is the only sign of it; RunInDosBox checks for that.
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dosbox-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) m_path = buffer.data();
    }
    ~ScratchFolder() {
        if (m_path.empty()) return;
        // With an error code remove_all reports file system errors without throwing; an exception
        // leaving a destructor would end the test process.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would have two destructors removing the same folder, the first while the other object
    // still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    [[nodiscard]] const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A file that is missing or cannot be opened gives an empty string, the same as an empty file. The
// callers rely on this and judge by content or size.
[[nodiscard]] std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

[[nodiscard]] bool IsExecutableFile(const std::string& path) {
    struct stat status {};
    // The regular-file test matters because a folder also passes X_OK, where it means permission
    // to enter.
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

[[nodiscard]] bool IsOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::istringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && IsExecutableFile(folder + "/" + program)) return true;
    return false;
}

// KEYS.COM's notation: two hex digits for a character with its usual scan
// code, four for an exact scan code and character.
[[nodiscard]] std::string KeysArgument(const std::vector<BiosKey>& keys) {
    std::string argument;
    for (const BiosKey& key : keys) {
        char token[8];
        // A zero scan code selects the short form: Typed('Y') gives "59", Exact(0x2E, 0x03) gives
        // "2E03", and that key followed by Typed('\r') gives "2E03 0D". Four digits and the
        // terminator fit the token.
        if (key.ScanCode == 0)
            std::snprintf(token, sizeof token, "%02X", key.Character);
        else
            std::snprintf(token, sizeof token, "%02X%02X", key.ScanCode, key.Character);
        if (!argument.empty()) argument += ' ';
        argument += token;
    }
    return argument;
}

// The driver's word for each kind: IMGMOUNT's -t.
[[nodiscard]] const char* MediumWord(DosBoxMedium medium) {
    switch (medium) {
    case DosBoxMedium::Floppy: return "floppy";
    case DosBoxMedium::HardDisk: return "hdd";
    case DosBoxMedium::Cd: return "iso";
    }
    // Reached only by a value outside the enumerators.
    return "floppy";
}

[[nodiscard]] std::vector<std::string> DriverArguments(const std::string& driveCFolder,
                                                       const std::string& commandLine,
                                                       const std::vector<BiosKey>& keys,
                                                       const DosBoxRunOptions& options,
                                                       const std::string& driveDFolder,
                                                       const std::string& resultsFolder) {
    // Each word becomes one argv entry without a shell between, so spaces in host paths need no
    // quoting here. Options left empty add no word at all.
    std::vector<std::string> words{"python3",        DOSBOX_RUN_DRIVER, "--tools", DOSBOX_TOOLS_FOLDER,
                                   "--results",      resultsFolder,     "--timeout", std::to_string(options.TimeoutSeconds)};
    if (!driveCFolder.empty()) {
        words.push_back("--drive-c");
        words.push_back(driveCFolder);
    }
    // A hard disk image for C: becomes, for example, "--image=C:hdd:/tmp/disk.img".
    for (const DosBoxImage& image : options.Images)
        words.push_back("--image=" + std::string(1, image.DosBoxImageDrive) + ":" + MediumWord(image.DosBoxImageMedium) +
                        ":" + image.DosBoxImageFile);
    if (!driveDFolder.empty()) {
        words.push_back("--drive-d");
        words.push_back(driveDFolder);
    }
    if (!options.FloppyAFolder.empty()) {
        words.push_back("--floppy-a");
        words.push_back(options.FloppyAFolder);
    }
    if (!options.ProgramFile.empty()) {
        words.push_back("--program");
        words.push_back(options.ProgramFile);
    }
    if (!keys.empty()) {
        words.push_back("--keys");
        words.push_back(KeysArgument(keys));
    }
    if (options.EscapeWhenKeysRunOut) words.push_back("--escape-when-empty");
    // The "=" form keeps a command that begins with a dash a value.
    for (const std::string& command : options.BeforeCommands) words.push_back("--before=" + command);
    for (const std::string& command : options.AfterCommands) words.push_back("--after=" + command);
    if (options.Cycles > 0) {
        words.push_back("--cycles");
        words.push_back(std::to_string(options.Cycles));
    }
    // The DOS command line follows the separator as a single word, spaces included, so its own
    // switches are not taken for the driver's.
    words.push_back("--");
    words.push_back(commandLine);
    return words;
}

// Runs the driver with its output in `messagesPath`; its exit status, or -1.
[[nodiscard]] int RunDriver(std::vector<std::string> words, const std::string& messagesPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, messagesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added. Standard error must be duplicated after
    // descriptor 1 is opened on the messages file, or it would go to the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, so the vector must stay unchanged until the
    // spawn returns. argv entries are non-const, which is why the words are taken by value.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and creates no child then, so there is nothing
    // to wait for.
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    // A driver killed by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

[[nodiscard]] DosBoxOutcome OutcomeOfDriverStatus(int status) {
    switch (status) {
    case DriverFinished: return DosBoxOutcome::Finished;
    case DriverKeysRefused: return DosBoxOutcome::KeysRefused;
    case DriverNoExitCode: return DosBoxOutcome::NoExitCode;
    case DriverImageNotMounted: return DosBoxOutcome::ImageNotMounted;
    // Takes in RunDriver's -1 as well as any other status, such as 127 from a child that could not
    // execute the program.
    default: return DosBoxOutcome::NotStarted;
    }
}

// EXITCODE.TXT holds "EXIT=n" and a line end.
[[nodiscard]] int ParseExitCodeFile(const std::string& text) {
    constexpr std::string_view prefix = "EXIT=";
    if (text.compare(0, prefix.size(), prefix) != 0) return -1;
    int value = 0;
    size_t digits = 0;
    // Stops at the first non-digit, so the line end needs no trimming: "EXIT=255\r\n" goes through
    // 2 and 25 to 255.
    for (size_t index = prefix.size(); index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
        value = value * 10 + (text[index] - '0');
        ++digits;
    }
    // The digit count tells "EXIT=" (-1) from "EXIT=0" (0). A DOS exit code is one byte, so
    // "EXIT=256" is refused too.
    return digits > 0 && value <= 255 ? value : -1;
}

}  // namespace

// The cast keeps bytes above 7Fh intact where char is signed.
BiosKey BiosKey::Typed(char character) { return BiosKey{0, static_cast<uint8_t>(character)}; }

// The scan code must not be 0: KeysArgument would then write the key in the short form, as
// character 00.
BiosKey BiosKey::Extended(uint8_t scanCode) { return BiosKey{scanCode, 0}; }

BiosKey BiosKey::Exact(uint8_t scanCode, uint8_t character) { return BiosKey{scanCode, character}; }

std::vector<BiosKey> TypedKeys(std::string_view text) {
    std::vector<BiosKey> keys;
    for (char character : text) keys.push_back(BiosKey::Typed(character));
    return keys;
}

DosBoxRunResult RunInDosBox(const std::string& driveCFolder, const std::string& commandLine,
                            const std::vector<BiosKey>& keys, const DosBoxRunOptions& options) {
    DosBoxRunResult result;
    // Both folders must outlive every read below, since their destructors delete the files. They
    // are made even when the options name folders, because the driver's messages always need one.
    ScratchFolder results;
    ScratchFolder scratchDriveD;
    if (results.Path().empty() || scratchDriveD.Path().empty()) {
        result.Diagnostics = "cannot create a scratch folder";
        // The result still has its defaults here: NotStarted, exit code -1, empty screen.
        return result;
    }
    const std::string& resultsFolder = options.ResultsFolder.empty() ? results.Path() : options.ResultsFolder;
    std::string driveDFolder = options.DriveDFolder;
    if (driveDFolder.empty() && !options.ProgramFile.empty()) driveDFolder = scratchDriveD.Path();

    // The driver's messages go to the scratch folder, never into a results
    // folder that the test gave.
    std::string messagesPath = results.Path() + "/DRIVER.TXT";
    int status = RunDriver(DriverArguments(driveCFolder, commandLine, keys, options, driveDFolder, resultsFolder),
                           messagesPath);
    result.Outcome = OutcomeOfDriverStatus(status);
    // Read for every outcome, so a failed run can still show the screen it left; empty when there
    // was no dump.
    result.Screen = ReadWholeFile(resultsFolder + "/SCREEN.BIN");
    if (result.Outcome == DosBoxOutcome::Finished) {
        result.ExitCode = ParseExitCodeFile(ReadWholeFile(resultsFolder + "/EXITCODE.TXT"));
        // ExitCode is not reset here: "EXIT=0" with a short dump leaves 0 beside NoExitCode. Check
        // Ran before trusting the exit code.
        if (result.ExitCode < 0 || result.Screen.size() != ScreenBytes) result.Outcome = DosBoxOutcome::NoExitCode;
    }
    // Must follow the check above, which can still take Finished away.
    result.Ran = result.Outcome == DosBoxOutcome::Finished;
    result.Diagnostics = ReadWholeFile(messagesPath) + ReadWholeFile(resultsFolder + "/DOSBOX.LOG");
    return result;
}

bool DosBoxAvailable() {
    // Evaluated once, on the first call; a tool installed or built later in the same process goes
    // unnoticed. An empty tool file counts as missing.
    static const bool available = IsOnPath("dosbox") && IsOnPath("python3") && IsOnPath("timeout") &&
                                  !ReadWholeFile(DosHarnessToolFile("SCRDUMP.COM")).empty() &&
                                  !ReadWholeFile(DosHarnessToolFile("KEYS.COM")).empty();
    return available;
}

std::string DosHarnessToolFile(const std::string& name) { return std::string(DOSBOX_TOOLS_FOLDER) + "/" + name; }

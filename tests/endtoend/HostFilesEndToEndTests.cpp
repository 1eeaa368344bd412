// The host build's own files beside the DOS run: a memory image is taken
// only from a regular file and never past its first mebibyte, and a dump
// that cannot be written fails the run with exit code 2.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

// Each test sets up scratch directories, builds a command line through one helper and judges the
// finished process from outside, by its exit code, error text, line log and the files it left.
// Small makers supply the memory image and the socket name, and tables of cases drive the tests
// that expect one failure for many causes. The tests put nothing on the mapped drive: images and
// dumps live in a second directory, so they cannot enter the totals. The directories go with each
// test, so none depends on another.
constexpr int kHostFailure = 2;
constexpr size_t kOneMebibyte = 1u << 20;
const char* const kPathTotalsOfNothing = "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 0, Összesen: 0 file";

// Every run has a time limit: an input that blocks fails its test instead
// of hanging the whole suite.
TubranRun RunWithin20Seconds(const ScratchDirectory& drive, std::vector<std::string> hostOptions,
                             std::vector<std::string> words) {
    // When time runs out, timeout itself exits with 124, which matches neither the 0 nor the 2 the
    // tests expect. Host options must come before the "--" and DOS words after it.
    std::vector<std::string> command{"timeout", "20", TUBRAN_BINARY, "--no-wait", "--drive", "C=" + drive.Path()};
    command.insert(command.end(), hostOptions.begin(), hostOptions.end());
    command.push_back("--");
    command.insert(command.end(), words.begin(), words.end());
    return RunCommand(command, drive.Path());
}

// A socket's name in the file system, left there once its socket is closed.
bool MakeSocketName(const std::string& path) {
    int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (socketFd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field keeps the zero from the initialisation above as
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool bound = bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socketFd);
    return bound;
}

// The image is all zeros but for one word, 640 stored low byte first: 0x280 gives 0x80 at 0x413
// and 0x02 at 0x414. The size must therefore be at least 0x415 bytes.
std::string CleanImage(size_t size) {
    std::string image(size, '\0');
    image[0x413] = static_cast<char>(640 & 0xFF);
    image[0x414] = static_cast<char>(640 >> 8);
    return image;
}

struct BadImageCase {
    const char* BadImageKind;
    std::string BadImagePath;
    bool BadImageReadableByRoot;  // root reads past permissions
};

TEST(HostFilesEndToEnd, AMemoryImageThatIsNoReadableRegularFileEndsWithExitCodeTwo) {
    ScratchDirectory drive;
    ScratchDirectory inputs;
    MakeHostDirectory(inputs / "directory");
    ASSERT_EQ(mkfifo((inputs / "fifo").c_str(), 0644), 0);
    ASSERT_TRUE(MakeSocketName(inputs / "socket"));
    WriteHostFile(inputs / "locked.bin", CleanImage(kOneMebibyte));
    // The permissions go only after the content is written. The image itself is a good one, so
    // only the mode can cause the refusal.
    ASSERT_EQ(chmod((inputs / "locked.bin").c_str(), 0), 0);
    // The FIFO and /dev/zero would block or never end if simply read, and then the time limit
    // would give 124. /proc/self/mem passes as a regular file, but nothing is mapped at its start,
    // so the failure comes from the read itself.
    const BadImageCase cases[] = {
        {"a directory", inputs / "directory", false},
        {"a device without end", "/dev/zero", false},
        {"a FIFO without a writer", inputs / "fifo", false},
        {"a socket", inputs / "socket", false},
        {"a missing file", inputs / "missing.bin", false},
        {"a regular file whose reads fail", "/proc/self/mem", false},
        {"a file without read permission", inputs / "locked.bin", true},
    };
    for (const BadImageCase& testCase : cases) {
        if (testCase.BadImageReadableByRoot && geteuid() == 0) continue;
        TubranRun run = RunWithin20Seconds(drive, {"--memory", testCase.BadImagePath}, {"/NOWR"});
        EXPECT_EQ(run.TubranRunExitCode, kHostFailure) << testCase.BadImageKind;
        EXPECT_EQ(run.TubranRunErrors, "tubran: a memóriakép nem olvasható: " + testCase.BadImagePath + "\n")
            << testCase.BadImageKind;
        // An empty log shows that the refusal came before the DOS run printed a line.
        EXPECT_EQ(run.TubranRunOutput, "") << testCase.BadImageKind;
    }
}

TEST(HostFilesEndToEnd, AnImageLongerThanOneMebibyteGivesItsFirstMebibyte) {
    ScratchDirectory drive;
    ScratchDirectory files;
    // The 64 KiB tail is 'x' while the image's end is zero, so a byte taken from the wrong side of
    // the limit would show.
    std::string image = CleanImage(kOneMebibyte) + std::string(64 * 1024, 'x');
    WriteHostFile(files / "long.bin", image);
    TubranRun run =
        RunWithin20Seconds(drive, {"--memory", files / "long.bin", "--memory-out", files / "after.bin"}, {"/NOWR"});
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    EXPECT_EQ(LogLines(run.TubranRunOutput).back(), kPathTotalsOfNothing);
    // Equality checks the length, 1048576 of the 1114112 bytes given, and also that the run left
    // the memory unchanged.
    EXPECT_EQ(ReadHostFile(files / "after.bin"), image.substr(0, kOneMebibyte));
}

struct UnwrittenDumpCase {
    const char* DumpOption;
    std::string DumpPath;
    std::vector<std::string> DumpWords;
    const char* DumpMessage;
};

// Exit code 2 replaces the DOS exit code, 0 and 1 alike: the run did not
// give what it was asked for.
TEST(HostFilesEndToEnd, ADumpThatCannotBeWrittenEndsTheRunWithExitCodeTwo) {
    ScratchDirectory drive;
    ScratchDirectory files;
    MakeHostDirectory(files / "directory");
    // Two causes are tried for each option: the target is an existing directory, or its parent is
    // missing. The last case walks a path the empty drive lacks, so a DOS error code is replaced
    // too.
    const UnwrittenDumpCase cases[] = {
        {"--screen-dump", files / "directory", {"/NOWR"}, "tubran: a képernyőkép nem írható: "},
        {"--screen-dump", files / "missing/screen.bin", {"/NOWR"}, "tubran: a képernyőkép nem írható: "},
        {"--memory-out", files / "directory", {"/NOWR"}, "tubran: a memóriakép nem írható: "},
        {"--memory-out", files / "missing/memory.bin", {"/NOWR"}, "tubran: a memóriakép nem írható: "},
        {"--memory-out", files / "missing/memory.bin", {"C:\\NOPE", "/NOWR"}, "tubran: a memóriakép nem írható: "},
    };
    for (const UnwrittenDumpCase& testCase : cases) {
        TubranRun run = RunWithin20Seconds(drive, {testCase.DumpOption, testCase.DumpPath}, testCase.DumpWords);
        EXPECT_EQ(run.TubranRunExitCode, kHostFailure) << testCase.DumpOption << " " << testCase.DumpPath;
        EXPECT_EQ(run.TubranRunErrors, testCase.DumpMessage + testCase.DumpPath + "\n") << testCase.DumpPath;
        // The DOS run itself went to its end.
        EXPECT_FALSE(run.TubranRunOutput.empty()) << testCase.DumpPath;
    }
    // A failed dump must not leave a partial or temporary file inside the directory it was pointed
    // at.
    EXPECT_TRUE(std::filesystem::is_empty(files / "directory"));
}

TEST(HostFilesEndToEnd, AMemoryDumpThatFailsLeavesTheScreenDumpWritten) {
    ScratchDirectory drive;
    ScratchDirectory files;
    TubranRun run = RunWithin20Seconds(
        drive, {"--screen-dump", files / "screen.bin", "--memory-out", files / "missing/memory.bin"}, {"/NOWR"});
    EXPECT_EQ(run.TubranRunExitCode, kHostFailure);
    EXPECT_EQ(run.TubranRunErrors, "tubran: a memóriakép nem írható: " + (files / "missing/memory.bin") + "\n");
    // The control run asks for no memory dump, so equal bytes show that the failure changed
    // nothing in the screen dump.
    TubranRun control = RunWithin20Seconds(drive, {"--screen-dump", files / "control.bin"}, {"/NOWR"});
    EXPECT_EQ(control.TubranRunExitCode, 0);
    std::string dump = ReadHostFile(files / "screen.bin");
    EXPECT_EQ(dump.size(), 4000u);
    EXPECT_EQ(dump, ReadHostFile(files / "control.bin"));
}

}  // namespace

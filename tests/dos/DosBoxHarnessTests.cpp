// Proves the DOSBox harness itself with DOS's own commands and the tiny
// test programs beside it, before any test trusts it with the real program.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/dos/DosBoxRun.h"
#include "tests/support/DiskImages.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/ScratchFiles.h"

namespace {

// Runs DOS commands and small test programs through RunInDosBox and compares the exit code, the
// screen, the outcome or the files left behind with known values. The fixture gives each test a
// fresh host folder to serve as C:, while the test programs are started from E:. Tests that expect
// a good run assert Ran before they look at anything else, and tests of failure check the Outcome
// instead. The later tests build disk images on the host, mount them as drives, and pass an empty
// folder name where an image stands for C:.
constexpr uint8_t LightGreyOnBlack = 0x07;

// Owns one temporary host folder per test. GoogleTest makes a new fixture object for each test, so
// files left by one run can't reach the next.
class DosBoxHarness : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DosBoxAvailable()) GTEST_SKIP() << "dosbox, python3 or the assembled harness tools are missing";
        // mkdtemp needs a template ending in six X characters and overwrites them in place, hence
        // the writable copy with its own closing zero byte. The finished path is then read back
        // from that same buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "dosbox-drive-c-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        m_driveC = buffer.data();
    }
    // Runs after a skipped or failed SetUp as well, when m_driveC is still empty and there is no
    // folder to remove. Errors go into a local code, so a failed removal neither throws nor fails
    // the test.
    void TearDown() override {
        std::error_code ignored;
        if (!m_driveC.empty()) std::filesystem::remove_all(m_driveC, ignored);
    }

    [[nodiscard]] const std::string& DriveC() const { return m_driveC; }

private:
    std::string m_driveC;
};

// A cleared screen with `text` from the top left corner, as CLS leaves it.
[[nodiscard]] std::string ScreenWithText(const std::string& text) {
    // Text mode memory holds two bytes a cell, the character and then its attribute, so the result
    // is 80 * 25 * 2 = 4000 bytes. HELLO takes bytes 0, 2, 4, 6 and 8. Text runs on from cell to
    // cell: a line break in it would become a character and not a new row.
    std::string screen;
    for (size_t cell = 0; cell < 80 * 25; ++cell) {
        screen += cell < text.size() ? text[cell] : ' ';
        screen += static_cast<char>(LightGreyOnBlack);
    }
    return screen;
}

// Lists one level and doesn't go into subfolders. The set makes comparisons independent of the
// order in which the host lists a directory; a folder that doesn't exist throws.
[[nodiscard]] std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Changes the time limit alone; the other options keep their defaults.
[[nodiscard]] DosBoxRunOptions WithTimeout(int seconds) {
    DosBoxRunOptions options;
    options.TimeoutSeconds = seconds;
    return options;
}

void CopyHostFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

TEST_F(DosBoxHarness, EchoedTextIsAloneOnTheClearedScreen) {
    DosBoxRunResult run = RunInDosBox(DriveC(), "ECHO HELLO", {});
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(run.ExitCode, 0);
    // Compares the whole dump, attributes included, so a leftover prompt, mount message or echoed
    // command line anywhere on the screen fails the test.
    EXPECT_EQ(run.Screen, ScreenWithText("HELLO"));
}

// The batch language doubles percent signs; the driver must undo that.
TEST_F(DosBoxHarness, PercentSignInTheCommandLineReachesDos) {
    DosBoxRunResult run = RunInDosBox(DriveC(), "ECHO 100% DONE", {});
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(run.Screen, ScreenWithText("100% DONE"));
}

TEST_F(DosBoxHarness, ExitCodeComesBackExactlyThroughTheDescendingChain) {
    // A DOS exit code is one byte, so 0 and 255 are its ends, and from 128 up a signed reading
    // would turn negative. IF ERRORLEVEL n is true for n and all higher codes, so a chain of such
    // tests has to start at the top; 254 beside 255 shows that neighbours are told apart.
    for (int code : {0, 1, 7, 128, 254, 255}) {
        SCOPED_TRACE(code);
        DosBoxRunResult run = RunInDosBox(DriveC(), "E:\\EXITWITH.COM " + std::to_string(code), {});
        ASSERT_TRUE(run.Ran) << run.Diagnostics;
        EXPECT_EQ(run.ExitCode, code);
    }
}

// One run of READKEY: the keys typed ahead, the command line whose letter picks what is reported,
// and the exit code that report must give.
struct TypedAheadCase {
    const char* Name;
    std::vector<BiosKey> Keys;
    const char* CommandLine;
    int ExitCode;
};

// READKEY reports a character code, a scan code, the last waiting key or the
// number of waiting keys through its exit code.
TEST_F(DosBoxHarness, TypedAheadKeysReachTheProgramInOrderWithScanCodes) {
    // Fifteen is the most the BIOS keyboard buffer takes: its ring has 16 words, and one stays
    // free to tell full from empty.
    std::vector<BiosKey> fifteenKeys = TypedKeys("ABCDEFGHIJKLMNO");
    // Without a letter READKEY gives the first key's character, with S its scan code, with L the
    // last key, with C the number waiting, and with D the character read through DOS. The 93h row
    // also guards against sign extension, since '\x93' is negative where char is signed and must
    // still come back as 147.
    const TypedAheadCase cases[] = {
        {"character through int 16h", TypedKeys("Y"), "E:\\READKEY.COM", 'Y'},
        {"letter gets its US scan code", TypedKeys("Y"), "E:\\READKEY.COM S", 0x15},
        {"lower case shares the scan code", TypedKeys("y"), "E:\\READKEY.COM S", 0x15},
        {"Enter", TypedKeys("\r"), "E:\\READKEY.COM S", 0x1C},
        {"Esc", TypedKeys("\x1B"), "E:\\READKEY.COM S", 0x01},
        {"cursor up has no character", {BiosKey::Extended(0x48)}, "E:\\READKEY.COM", 0},
        {"cursor up scan code", {BiosKey::Extended(0x48)}, "E:\\READKEY.COM S", 0x48},
        {"exact word", {BiosKey::Exact(0x2D, 'x')}, "E:\\READKEY.COM S", 0x2D},
        {"character above 7Fh", {BiosKey::Typed('\x93')}, "E:\\READKEY.COM", 0x93},
        {"first key comes first", TypedKeys("ABC"), "E:\\READKEY.COM", 'A'},
        {"last key comes last", TypedKeys("ABC"), "E:\\READKEY.COM L", 'C'},
        {"no key waits", {}, "E:\\READKEY.COM C", 0},
        {"the whole buffer", fifteenKeys, "E:\\READKEY.COM C", 15},
        {"character through DOS", TypedKeys("Y"), "E:\\READKEY.COM D", 'Y'},
        {"DOS gives an extended key as 0 first", {BiosKey::Extended(0x48)}, "E:\\READKEY.COM D", 0},
    };
    for (const TypedAheadCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // READKEY waits when no key is there, so a lost key shows up as a timeout after 20 seconds
        // and not as a wrong code.
        DosBoxRunResult run = RunInDosBox(DriveC(), test.CommandLine, test.Keys, WithTimeout(20));
        ASSERT_TRUE(run.Ran) << run.Diagnostics;
        EXPECT_EQ(run.ExitCode, test.ExitCode);
    }
}

TEST_F(DosBoxHarness, SixteenthKeyIsRefusedAndTheProgramNeverRuns) {
    // A to P is sixteen keys, one more than the buffer holds. The command would exit with 0 if it
    // ran, so the refusal has to show in Ran and Outcome.
    DosBoxRunResult run =
        RunInDosBox(DriveC(), "E:\\EXITWITH.COM 0", TypedKeys("ABCDEFGHIJKLMNOP"), WithTimeout(20));
    EXPECT_FALSE(run.Ran);
    EXPECT_EQ(run.Outcome, DosBoxOutcome::KeysRefused);
}

TEST_F(DosBoxHarness, DriveCHoldsExactlyTheFixtureAfterTheRun) {
    { std::ofstream(DriveC() + "/FIXTURE.TXT") << "fixture"; }
    // The block above closes the stream first, so the file is complete on disk before DOSBox
    // starts. A key is typed as well, so whatever the harness needs for keys and results must also
    // stay off C:.
    DosBoxRunResult run = RunInDosBox(DriveC(), "DIR", TypedKeys("A"));
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(NamesIn(DriveC()), std::set<std::string>{"FIXTURE.TXT"});
}

TEST_F(DosBoxHarness, ProgramCopiedToDriveDRunsFromThere) {
    // A sibling of the C: folder, not inside it, so the copied program can't appear on C:. The
    // test doesn't create it, and TearDown doesn't know of it.
    std::string driveD = DriveC() + "-d";
    DosBoxRunOptions options;
    options.ProgramFile = DosHarnessToolFile("EXITWITH.COM");
    options.DriveDFolder = driveD;
    DosBoxRunResult run = RunInDosBox(DriveC(), "D:\\EXITWITH.COM 42", {}, options);
    // The names are read before the folder is removed, and the removal comes before the first
    // ASSERT, which would leave the function on failure and the folder behind.
    std::set<std::string> driveDNames = NamesIn(driveD);
    std::error_code ignored;
    std::filesystem::remove_all(driveD, ignored);
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(run.ExitCode, 42);
    EXPECT_EQ(driveDNames, std::set<std::string>{"EXITWITH.COM"});
    EXPECT_TRUE(NamesIn(DriveC()).empty());
}

TEST_F(DosBoxHarness, ProgramInsideTheFixtureRunsFromDriveC) {
    CopyHostFile(DosHarnessToolFile("EXITWITH.COM"), DriveC() + "/EXITWITH.COM");
    DosBoxRunResult run = RunInDosBox(DriveC(), "C:\\EXITWITH.COM 9", {});
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(run.ExitCode, 9);
}

// READKEY with no key typed waits forever: the timeout must end the run.
TEST_F(DosBoxHarness, HangingProgramEndsAtTheTimeoutWithoutExitCode) {
    // The steady clock isn't moved by changes of the system time. The limit of 15 seconds leaves
    // room beyond the 3 second timeout for DOSBox to start and be ended.
    auto start = std::chrono::steady_clock::now();
    DosBoxRunResult run = RunInDosBox(DriveC(), "E:\\READKEY.COM", {}, WithTimeout(3));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(run.Ran);
    EXPECT_EQ(run.Outcome, DosBoxOutcome::NoExitCode);
    EXPECT_LT(seconds, 15);
}

// A folder holding one text file, for an image made of it.
[[nodiscard]] std::string FolderWithText(const ScratchDirectory& scratch, const std::string& name, const std::string& text) {
    // The name serves twice: "A" makes the folder A holding A.TXT, so each image's file shows
    // which drive it came from.
    std::string folder = scratch / name;
    MakeHostDirectory(folder);
    WriteHostFile(folder + "/" + name + ".TXT", text);
    return folder;
}

// Each image is its drive, C: too; what DOS reads there after the run is
// what the image holds.
TEST_F(DosBoxHarness, DiskImagesAreTheirDrivesAndAnImageOfCTakesTheFoldersPlace) {
    ScratchDirectory scratch;
    ASSERT_TRUE(MakeFloppyImageOf(FolderWithText(scratch, "A", "diskette"), scratch / "a.img"));
    ASSERT_TRUE(MakeHardDiskImageOf({{FolderWithText(scratch, "C", "hard disk"), FatBits::Sixteen, 16384}}, scratch / "c.img"));
    ASSERT_TRUE(MakeCdImageOf(FolderWithText(scratch, "F", "compact disc"), scratch / "f.iso"));
    DosBoxRunOptions options;
    // Three media at once, each holding a different text, so a mix-up of drives would show in the
    // copied files.
    options.Images = {{'A', DosBoxMedium::Floppy, scratch / "a.img"},
                      {'C', DosBoxMedium::HardDisk, scratch / "c.img"},
                      {'F', DosBoxMedium::Cd, scratch / "f.iso"}};
    options.ResultsFolder = scratch / "results";
    // These run after the program, and what they copy to E: is read back from the results folder.
    // The exit code 3 checked below must survive them.
    options.AfterCommands = {"COPY A:\\A.TXT E:\\A.TXT", "COPY C:\\C.TXT E:\\C.TXT", "COPY F:\\F.TXT E:\\F.TXT"};
    DosBoxRunResult run = RunInDosBox("", "E:\\EXITWITH.COM 3", {}, options);
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_EQ(ReadHostFile(scratch / "results/A.TXT"), "diskette");
    EXPECT_EQ(ReadHostFile(scratch / "results/C.TXT"), "hard disk");
    EXPECT_EQ(ReadHostFile(scratch / "results/F.TXT"), "compact disc");
}

// IMGMOUNT opens a FAT image for writing (and refuses one it cannot
// write): what a program writes to the drive lands in the image file.
TEST_F(DosBoxHarness, WhatDosWritesToAnImageDriveLandsInTheImageFile) {
    ScratchDirectory scratch;
    ASSERT_TRUE(MakeFloppyImageOf(FolderWithText(scratch, "A", "diskette"), scratch / "a.img"));
    DosBoxRunOptions options;
    options.Images = {{'A', DosBoxMedium::Floppy, scratch / "a.img"}};
    DosBoxRunResult run = RunInDosBox(DriveC(), "COPY E:\\EXITWITH.COM A:\\WRITTEN.COM", {}, options);
    ASSERT_TRUE(run.Ran) << run.Diagnostics;
    // mtools reads the image directly on the host, so the check doesn't depend on DOSBox's own
    // view of the drive. MTOOLS_SKIP_CHECK relaxes its checks of the boot sector, and -n
    // overwrites without asking, since nobody could answer a prompt.
    TubranRun copied = RunCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", scratch / "a.img",
                                   "::/WRITTEN.COM", scratch / "written.com"},
                                  scratch.Path());
    ASSERT_EQ(copied.TubranRunExitCode, 0) << copied.TubranRunErrors;
    EXPECT_EQ(ReadHostFile(scratch / "written.com"), ReadHostFile(DosHarnessToolFile("EXITWITH.COM")));
}

// A diskette image of no file system is refused by IMGMOUNT, in its own
// words; a hard disk image of no whole cylinders by the driver, before
// DOSBox starts.
TEST_F(DosBoxHarness, AnImageThatCannotBeMountedIsSaidAndTheRunCountsForNothing) {
    ScratchDirectory scratch;
    // 1474560 bytes is the size of a 1.44 MB diskette, 80 tracks * 2 sides * 18 sectors * 512
    // bytes. The size is thus right for a diskette, and what IMGMOUNT has to refuse is the missing
    // file system.
    WriteHostFile(scratch / "zeros.img", std::string(1474560, '\0'));
    WriteHostFile(scratch / "odd.img", std::string(1474560, '\0'));
    DosBoxRunOptions floppy;
    floppy.Images = {{'A', DosBoxMedium::Floppy, scratch / "zeros.img"}};
    DosBoxRunResult refused = RunInDosBox(DriveC(), "E:\\EXITWITH.COM 0", {}, floppy);
    EXPECT_FALSE(refused.Ran);
    EXPECT_EQ(refused.Outcome, DosBoxOutcome::ImageNotMounted);
    EXPECT_NE(refused.Diagnostics.find("Can't create drive from file."), std::string::npos) << refused.Diagnostics;
    DosBoxRunOptions hardDisk;
    hardDisk.Images = {{'C', DosBoxMedium::HardDisk, scratch / "odd.img"}};
    DosBoxRunResult odd = RunInDosBox("", "E:\\EXITWITH.COM 0", {}, hardDisk);
    // NotStarted and not ImageNotMounted: the two outcomes tell a refusal before DOSBox starts
    // from one by IMGMOUNT inside it.
    EXPECT_EQ(odd.Outcome, DosBoxOutcome::NotStarted);
    EXPECT_NE(odd.Diagnostics.find("whole cylinders"), std::string::npos) << odd.Diagnostics;
}

}  // namespace

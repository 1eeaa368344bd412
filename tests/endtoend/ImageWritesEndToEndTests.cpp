// What the program writes on FAT images, through the real program, for a
// FAT12 diskette, a FAT16 partition behind a partition table and a FAT32
// disk, each read back by mtools and fsck.fat: the report file and the
// bait files on an image drive, byte for byte as on a host directory; an
// image met in a tree disinfected in place, a new modification time on the
// image file and every file inside keeping its own; an image inside a ZIP
// left as it was; an image that cannot be written, as a write-protected
// diskette or a file not written; and an image that another run holds, or
// that another program changed after it was read, not written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/HostTestTree.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScratchFiles.h"

namespace {

const char* const kWriteProtected = "Írásvédett lemez!";
const char* const kCannotWrite = " Nem tudom írni a file-t!!!";
const uint32_t kStamp = ContainerTest::DosStamp(1994, 3, 15, 11, 16, 32);
const uint32_t kImageFileStamp = ContainerTest::DosStamp(1990, 1, 2, 3, 4, 6);
// Where MakePartitionedImage puts partition 2.
constexpr uint64_t kPartitionOffset = 4096 * 512;

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }
ByteString Bytes(const std::string& text) { return ByteString(text.begin(), text.end()); }

const InfectedSample& Jesus() {
    static const InfectedSample sample = InfectWithJesus(CleanComProgram(4000, 81));
    return sample;
}
const InfectedSample& ComCom() {
    static const InfectedSample sample = InfectWithComCom(CleanComProgram(5000, 82));
    return sample;
}
const std::string kReadme = "Olvass el!\r\n";

// An infected program in each of two directories, and a text in the root;
// the directories go in in their names' order, so that the image's stored
// order is the order a sorted host directory gives.
std::vector<ContainerTest::PutFile> ProgramFiles() {
    return {{"DOS/EDIT.COM", ComCom().InfectedSampleBytes, kStamp, ""},
            {"GAMES/TETRIS.COM", Jesus().InfectedSampleBytes, kStamp, ""},
            {"README.TXT", Bytes(kReadme), kStamp, ""}};
}
const std::vector<std::string> kProgramDirectories = {"DOS", "GAMES"};

// One kind of image, and how it is mapped.
struct ImageKind {
    const char* KindName;
    int KindFatBits;
    int KindKilobytes;
    bool KindPartitioned;  // partition 2 behind a DOS partition table
    const char* KindOption;  // "--floppy" or "--drive"
    char KindLetter;
};

const ImageKind kImageKinds[] = {
    {"FAT12 diskette", 12, 1440, false, "--floppy", 'A'},
    {"FAT16 partition", 16, 16384, true, "--drive", 'C'},
    {"FAT32 disk", 32, 34 * 1024, false, "--drive", 'C'},
};

// An image made of `files`, and how mtools and fsck.fat reach its volume.
struct MadeImage {
    std::string ImagePath;
    uint64_t ImageOffset = 0;
    [[nodiscard]] std::string Mapped() const { return ImageOffset == 0 ? ImagePath : ImagePath + "@2"; }
    [[nodiscard]] std::string Mtools() const {
        return ImageOffset == 0 ? ImagePath : ImagePath + "@@" + std::to_string(ImageOffset);
    }
};

MadeImage MakeImage(const HostTest::TestTree& tree, const ImageKind& kind, const std::string& name,
                    const std::vector<std::string>& directories, const std::vector<ContainerTest::PutFile>& files) {
    std::string staged = name.substr(name.find_last_of('/') + 1) + ".volume";
    std::string volume = ContainerTest::MakeFatImage(tree, staged, kind.KindFatBits, kind.KindKilobytes,
                                                     directories, files);
    if (!kind.KindPartitioned) {
        std::rename(volume.c_str(), tree.Path(name).c_str());
        return MadeImage{tree.Path(name), 0};
    }
    return MadeImage{ContainerTest::MakePartitionedImage(tree, name, volume), kPartitionOffset};
}

std::string FatPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return "::/" + path;
}

// The tools of mtools on an image's volume.
std::string Mtype(const MadeImage& image, const std::string& path) {
    return RunCommand({"mtype", "-i", image.Mtools(), FatPath(path)}, "/").TubranRunOutput;
}
// The line mdir gives a file: name, extension, size, date and time.
std::string MdirLine(const MadeImage& image, const std::string& path) {
    std::string listing = RunCommand({"mdir", "-a", "-i", image.Mtools(), FatPath(path)}, "/").TubranRunOutput;
    std::string name = path.substr(path.find_last_of("\\/") + 1);
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string start = base + std::string(9 - base.size(), ' ') + (dot == std::string::npos ? "" : name.substr(dot + 1));
    size_t at = listing.find("\n" + start);
    if (at == std::string::npos) return "";
    std::string line = listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}
std::string MdirLineOf(const std::string& name, size_t size, uint32_t stamp) {
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string sizeText = std::to_string(size);
    char when[32];
    uint32_t date = stamp >> 16;
    uint32_t time = stamp & 0xFFFF;
    std::snprintf(when, sizeof when, "%04u-%02u-%02u  %2u:%02u", (date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F,
                  time >> 11, (time >> 5) & 0x3F);
    return base + std::string(9 - base.size(), ' ') + name.substr(dot + 1) + std::string(10 - sizeText.size(), ' ') +
           sizeText + " " + when;
}

// fsck.fat's word on the volume, read only: exit code 0 and its version
// and count lines alone.
void ExpectClean(const MadeImage& image, const std::string& what) {
    std::string volume = image.ImagePath;
    if (image.ImageOffset != 0) {
        std::string whole = ReadHostFile(image.ImagePath);
        volume = image.ImagePath + ".fsck";
        WriteHostFile(volume, whole.substr(image.ImageOffset));
    }
    TubranRun checked = RunCommand({"fsck.fat", "-n", volume}, "/");
    EXPECT_EQ(checked.TubranRunExitCode, 0) << what << ": " << checked.TubranRunOutput;
    EXPECT_EQ(std::count(checked.TubranRunOutput.begin(), checked.TubranRunOutput.end(), '\n'), 2)
        << what << ": " << checked.TubranRunOutput;
}

// Every file of the volume copied out, by its path.
std::map<std::string, std::string> FilesOfImage(const MadeImage& image) {
    ScratchDirectory out;
    RunCommand({"mcopy", "-s", "-n", "-m", "-i", image.Mtools(), "::/*", out.Path()}, "/");
    return FilesBelow(out.Path());
}

long CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

struct Environment {
    HostTest::ScopedEnvironmentVariable Zone{"TZ", "UTC0"};
    HostTest::ScopedEnvironmentVariable Mtools{"MTOOLS_SKIP_CHECK", "1"};
};

// ---- the program's own files on an image drive ---------------------------------

// With the program, and so its report file, on the image drive and the
// bait tests on: the report TUBRAN.BAJ lands in the image and reads back
// byte for byte as it does from a host directory of the same files; the
// baits were made and deleted on the image; the programs are disinfected
// as on the host directory, with their date and time; fsck.fat finds the
// disk clean.
TEST(ImageWritesEndToEnd, ReportBaitsAndRemovalsOnAnImageDriveAreWhatAHostDirectoryGets) {
    Environment environment;
    for (const ImageKind& kind : kImageKinds) {
        SCOPED_TRACE(kind.KindName);
        HostTest::TestTree tree;
        std::vector<ContainerTest::PutFile> files = ProgramFiles();
        MadeImage image = MakeImage(tree, kind, "disk.img", kProgramDirectories, files);
        tree.MakeDirectory("host");
        for (const ContainerTest::PutFile& file : files) {
            tree.WriteFile("host/" + file.PutPath, Text(file.PutBytes));
            ContainerTest::SetModificationTime(tree.Path("host/" + file.PutPath), file.PutStamp);
        }
        const std::string letter(1, kind.KindLetter);
        auto run = [&](const std::string& mapped) {
            return RunTubran({"--no-wait", "--sorted", kind.KindOption, letter + "=" + mapped, "--program",
                              letter + ":\\TUBRAN.COM", "--", letter + ":\\", "/REPORT", "/KILL", "/NOMEM"},
                             tree.Path());
        };
        TubranRun onHost = run(tree.Path("host"));
        TubranRun onImage = run(image.Mapped());
        EXPECT_EQ(onHost.TubranRunExitCode, 0) << onHost.TubranRunErrors;
        EXPECT_EQ(onImage.TubranRunExitCode, 0) << onImage.TubranRunErrors;
        EXPECT_EQ(onImage.TubranRunOutput, onHost.TubranRunOutput);
        std::vector<std::string> lines = LogLines(onImage.TubranRunOutput);
        EXPECT_EQ(CountOf(lines, ".EXE file teszt rendben!"), 1);
        EXPECT_EQ(CountOf(lines, ".COM file teszt rendben!"), 1);
        const std::string report = tree.ReadFile("host/TUBRAN.BAJ");
        EXPECT_NE(report.find(Cp437("GAMES\\TETRIS.COM\r\n -- Jesus")), std::string::npos) << report;
        EXPECT_EQ(Mtype(image, "TUBRAN.BAJ"), report);
        EXPECT_EQ(FilesOfImage(image), FilesBelow(tree.Path("host")));
        EXPECT_EQ(FilesOfImage(image)["GAMES/TETRIS.COM"], Text(Jesus().InfectedSampleClean));
        EXPECT_EQ(MdirLine(image, "GAMES/TETRIS.COM"),
                  MdirLineOf("TETRIS.COM", Jesus().InfectedSampleClean.size(), kStamp));
        EXPECT_EQ(MdirLine(image, "DOS/EDIT.COM"), MdirLineOf("EDIT.COM", ComCom().InfectedSampleClean.size(), kStamp));
        ExpectClean(image, kind.KindName);
    }
}

// With /FIND /MAIL the sample copy of a suspicious program (COMcom's
// code finds where it was loaded), every byte complemented and written a
// byte at a time, lies beside it on the image as on a host directory, and
// the walk meets it there after the program, as DOS's search meets a file
// made in a slot after the one it stands at.  The run's own files are on
// a host drive of their own.
TEST(ImageWritesEndToEnd, SampleCopiesOnAnImageDriveAreWhatAHostDirectoryGets) {
    Environment environment;
    for (const ImageKind& kind : kImageKinds) {
        SCOPED_TRACE(kind.KindName);
        HostTest::TestTree tree;
        MadeImage image = MakeImage(tree, kind, "disk.img", kProgramDirectories, ProgramFiles());
        tree.MakeDirectory("host");
        tree.MakeDirectory("program");
        for (const ContainerTest::PutFile& file : ProgramFiles()) {
            tree.WriteFile("host/" + file.PutPath, Text(file.PutBytes));
            ContainerTest::SetModificationTime(tree.Path("host/" + file.PutPath), file.PutStamp);
        }
        const std::string letter(1, kind.KindLetter);
        auto run = [&](const std::string& mapped) {
            return RunTubran({"--no-wait", "--sorted", kind.KindOption, letter + "=" + mapped, "--drive",
                              "Q=" + tree.Path("program"), "--program", "Q:\\TUBRAN.COM", "--", letter + ":\\",
                              "/FIND", "/MAIL", "/ALL", "/NOMEM", "/NOWR"},
                             tree.Path());
        };
        TubranRun onHost = run(tree.Path("host"));
        TubranRun onImage = run(image.Mapped());
        EXPECT_EQ(onHost.TubranRunExitCode, 0) << onHost.TubranRunErrors;
        EXPECT_EQ(onImage.TubranRunExitCode, 0) << onImage.TubranRunErrors;
        // Whether a host directory's listing shows a file made while it is
        // read is the host's matter; the image's search is DOS's, and meets
        // the copy: the totals count it.
        std::vector<std::string> lines = LogLines(onImage.TubranRunOutput);
        std::vector<std::string> hostLines = LogLines(onHost.TubranRunOutput);
        ASSERT_FALSE(lines.empty());
        ASSERT_FALSE(hostLines.empty());
        EXPECT_EQ(lines.back(), "Gyanús: 1, Vírusos: 2, Kiirtva: 0, Ezen a lemezen: 4, Összesen: 4 file");
        lines.pop_back();
        hostLines.pop_back();
        EXPECT_EQ(lines, hostLines);
        EXPECT_EQ(CountOf(lines, "  Gyanús file másolata: " + letter + ":\\DOS\\EDIT.CO!"), 1) << onImage.TubranRunOutput;
        std::string sample = Text(ComCom().InfectedSampleBytes);
        for (char& byte : sample) byte = static_cast<char>(~byte);
        std::map<std::string, std::string> files = FilesOfImage(image);
        EXPECT_TRUE(files["DOS/EDIT.CO!"] == sample) << "the sample copy is not the complement";
        EXPECT_EQ(files, FilesBelow(tree.Path("host")));
        ExpectClean(image, kind.KindName);
    }
}

// ---- images in a tree ---------------------------------------------------------

// /KILL with --open-archives over a tree holding an image of each kind
// and a diskette image inside a ZIP: each image is disinfected in place,
// its file gets a new modification time, and every file inside keeps its
// own date and time; the ZIP, which is not written, stays byte for byte.
TEST(ImageWritesEndToEnd, KillInATreeWritesEachImageInPlaceAndEveryFileInsideKeepsItsStamp) {
    Environment environment;
    HostTest::TestTree tree;
    tree.MakeDirectory("drive/DISKS");
    std::vector<MadeImage> images;
    for (const ImageKind& kind : kImageKinds) {
        std::string name = "drive/DISKS/FAT" + std::to_string(kind.KindFatBits) + ".IMG";
        images.push_back(MakeImage(tree, kind, name, kProgramDirectories, ProgramFiles()));
        ContainerTest::SetModificationTime(images.back().ImagePath, kImageFileStamp);
    }
    MadeImage zipped = MakeImage(tree, kImageKinds[0], "zipped.img", {"GAMES"},
                                 {{"GAMES/TETRIS.COM", Jesus().InfectedSampleBytes, kStamp, ""}});
    tree.MakeDirectory("drive/ARC");
    std::string zip = ContainerTest::MakeZip(tree, "images.zip",
                                             {{"DISK.IMG", ContainerTest::ReadHostFile(zipped.ImagePath), kStamp, true}});
    const std::string zipBytes = Text(ContainerTest::ReadHostFile(zip));
    WriteHostFile(tree.Path("drive/ARC/IMAGES.ZIP"), zipBytes);

    std::vector<time_t> imageFileTimes;
    for (const MadeImage& image : images) {
        struct stat status {};
        EXPECT_EQ(stat(image.ImagePath.c_str(), &status), 0);
        imageFileTimes.push_back(status.st_mtime);
    }
    tree.MakeDirectory("program");
    TubranRun run = RunTubran({"--no-wait", "--sorted", "--open-archives", "--drive", "C=" + tree.Path("drive"),
                               "--drive", "D=" + tree.Path("program"), "--program", "D:\\TUBRAN.COM", "--", "C:\\",
                               "/KILL", "/REPORT", "/NOMEM", "/NOWR"},
                              tree.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    // The report has each name on a line of its own, and what became of it
    // on the next.
    const std::string report = tree.ReadFile("program/TUBRAN.BAJ");
    auto reported = [&](const std::string& dosPath, const InfectedSample& sample, const std::string& outcome) {
        return report.find(dosPath + "\r\n" + Cp437((sample.InfectedSampleFinding + outcome).c_str()) + "\r\n") !=
               std::string::npos;
    };
    EXPECT_TRUE(reported("C:\\ARC\\IMAGES.ZIP\\DISK.IMG\\GAMES\\TETRIS.COM", Jesus(), kCannotWrite)) << report;
    EXPECT_EQ(ReadHostFile(tree.Path("drive/ARC/IMAGES.ZIP")), zipBytes);
    for (size_t index = 0; index < images.size(); ++index) {
        const MadeImage& image = images[index];
        SCOPED_TRACE(kImageKinds[index].KindName);
        std::string dosImage = "C:\\DISKS\\FAT" + std::to_string(kImageKinds[index].KindFatBits) + ".IMG";
        for (const auto& [path, sample] : {std::pair{"\\GAMES\\TETRIS.COM", &Jesus()}, std::pair{"\\DOS\\EDIT.COM", &ComCom()}})
            EXPECT_TRUE(reported(dosImage + path, *sample, sample->InfectedSampleSuccess)) << dosImage + path;
        struct stat status {};
        ASSERT_EQ(stat(image.ImagePath.c_str(), &status), 0);
        EXPECT_NE(status.st_mtime, imageFileTimes[index]) << "the image file kept its old modification time";
        EXPECT_EQ(FilesOfImage(image), (std::map<std::string, std::string>{
                                           {"DOS/EDIT.COM", Text(ComCom().InfectedSampleClean)},
                                           {"GAMES/TETRIS.COM", Text(Jesus().InfectedSampleClean)},
                                           {"README.TXT", kReadme}}));
        EXPECT_EQ(MdirLine(image, "GAMES/TETRIS.COM"),
                  MdirLineOf("TETRIS.COM", Jesus().InfectedSampleClean.size(), kStamp));
        EXPECT_EQ(MdirLine(image, "DOS/EDIT.COM"), MdirLineOf("EDIT.COM", ComCom().InfectedSampleClean.size(), kStamp));
        EXPECT_EQ(MdirLine(image, "README.TXT"), MdirLineOf("README.TXT", kReadme.size(), kStamp));
        ExpectClean(image, kImageKinds[index].KindName);
    }
}

// ---- images that cannot be written ------------------------------------------

// How an image is kept from being written: its drive mapped with ":ro",
// the run given --read-only, its file without write permission (for
// another user than root, who may write any file), or its folder a
// read-only bind mount.
enum class Unwritable { ReadOnlySuffix, ReadOnlyOption, FileMode0444, ReadOnlyMount };

std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The run, or nullopt where the way is not available here.
std::optional<TubranRun> RunUnwritable(Unwritable how, const HostTest::TestTree& tree, const MadeImage& image,
                                       const ImageKind& kind, const std::string& keys) {
    const std::string letter(1, kind.KindLetter);
    std::vector<std::string> arguments{TUBRAN_BINARY, "--no-wait"};
    if (how == Unwritable::ReadOnlyOption) arguments.push_back("--read-only");
    arguments.insert(arguments.end(), {kind.KindOption, letter + "=" + image.Mapped() +
                                                            (how == Unwritable::ReadOnlySuffix ? ":ro" : ""),
                                       "--", letter + ":\\", "/KILL", "/NOMEM", "/NOWR"});
    if (how == Unwritable::FileMode0444) {
        if (chmod(image.ImagePath.c_str(), 0444) != 0) return std::nullopt;
        if (geteuid() != 0) return RunCommand(arguments, tree.Path(), keys);
        // Root writes any file: the run is made as a user of no rights.
        std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (RunCommand({asNobody[0], asNobody[1], asNobody[2], asNobody[3], "true"}, "/").TubranRunExitCode != 0 ||
            chmod(tree.Path().c_str(), 0755) != 0)
            return std::nullopt;
        asNobody.insert(asNobody.end(), arguments.begin(), arguments.end());
        return RunCommand(asNobody, "/", keys);
    }
    if (how == Unwritable::ReadOnlyMount) {
        if (RunCommand({"unshare", "-m", "true"}, "/").TubranRunExitCode != 0) return std::nullopt;
        std::string folder = Quoted(tree.Path());
        std::string script = "mount --bind " + folder + " " + folder + " && mount -o remount,bind,ro " + folder + " " +
                             folder + " && exec";
        for (const std::string& word : arguments) script += " " + Quoted(word);
        return RunCommand({"unshare", "-m", "sh", "-c", script}, tree.Path(), keys);
    }
    return RunCommand(arguments, tree.Path(), keys);
}

// An image that cannot be written is a write-protected diskette in a
// floppy drive: the critical-error prompt, Enter tries again, and at the
// end of the keys Esc leaves the run with 255.  On a fixed drive it is a
// file that cannot be written, said after each finding, and the scan goes
// on to its end.  The image stays byte for byte as it was.
TEST(ImageWritesEndToEnd, AnUnwritableImageIsAWriteProtectedDisketteOnAFloppyAndFilesNotWrittenOnADrive) {
    Environment environment;
    struct UnwritableCase {
        const char* CaseName;
        Unwritable CaseHow;
    };
    const UnwritableCase cases[] = {{":ro", Unwritable::ReadOnlySuffix},
                                    {"--read-only", Unwritable::ReadOnlyOption},
                                    {"mode 0444", Unwritable::FileMode0444},
                                    {"read-only mount", Unwritable::ReadOnlyMount}};
    for (const UnwritableCase& test : cases)
        for (const ImageKind& kind : kImageKinds) {
            SCOPED_TRACE(std::string(test.CaseName) + ", " + kind.KindName);
            HostTest::TestTree tree;
            MadeImage image = MakeImage(tree, kind, "disk.img", kProgramDirectories, ProgramFiles());
            const std::string before = ReadHostFile(image.ImagePath);
            std::optional<TubranRun> run = RunUnwritable(test.CaseHow, tree, image, kind, "\r");
            if (!run) {
                std::printf("skipped here: %s\n", test.CaseName);
                continue;
            }
            std::vector<std::string> lines = LogLines(run->TubranRunOutput);
            const std::string letter(1, kind.KindLetter);
            if (kind.KindLetter == 'A') {
                EXPECT_EQ(run->TubranRunExitCode, 255) << run->TubranRunErrors;
                EXPECT_EQ(CountOf(lines, kWriteProtected), 2) << run->TubranRunOutput;
                for (const std::string& line : lines) EXPECT_EQ(line.find("Összesen"), std::string::npos) << line;
            } else {
                EXPECT_EQ(run->TubranRunExitCode, 0) << run->TubranRunErrors;
                EXPECT_EQ(CountOf(lines, kWriteProtected), 0);
                EXPECT_EQ(CountOf(lines, letter + ":\\DOS\\EDIT.COM" + ComCom().InfectedSampleFinding + kCannotWrite), 1)
                    << run->TubranRunOutput;
                EXPECT_EQ(CountOf(lines, letter + ":\\GAMES\\TETRIS.COM" + Jesus().InfectedSampleFinding + kCannotWrite),
                          1)
                    << run->TubranRunOutput;
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), "Gyanús: 0, Vírusos: 2, Kiirtva: 0, Ezen a lemezen: 3, Összesen: 3 file");
            }
            EXPECT_TRUE(ReadHostFile(image.ImagePath) == before) << "the image was written";
        }
}

// ---- another run, another program ---------------------------------------------

// A run that holds an image it has written to, waiting at the question for
// another diskette: the first run's report is on the image.
class HeldImage {
public:
    HeldImage(const std::string& firstWords, const std::vector<std::string>& drives, const std::string& directory)
        : m_run(Arguments(firstWords, drives), directory) {
        for (int tries = 0; tries < 200 && m_run.Output().find("Újabb lemez") == std::string::npos; ++tries)
            usleep(50000);
    }
    [[nodiscard]] bool IsWaiting() const { return m_run.Output().find("Újabb lemez") != std::string::npos; }
    // Esc at the question, and the run's exit code.
    int Finish() {
        m_run.SendKeys("\x1b");
        return m_run.WaitForEnd(30);
    }
    [[nodiscard]] std::string Output() const { return m_run.Output(); }

private:
    static std::vector<std::string> Arguments(const std::string& words, const std::vector<std::string>& drives) {
        std::vector<std::string> arguments{"--no-wait"};
        arguments.insert(arguments.end(), drives.begin(), drives.end());
        arguments.push_back("--");
        for (size_t start = 0; start < words.size();) {
            size_t end = words.find(' ', start);
            if (end == std::string::npos) end = words.size();
            arguments.push_back(words.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }
    BackgroundTubran m_run;
};

// Two runs at once on one image: the first has its report file on it and
// waits; the second finds the programs but cannot write them, as the image
// is locked by the first, and says so for each.  Nothing is broken: the
// disk is clean, the programs are as they were, and the first run's report
// reads back as on a host directory.
TEST(ImageWritesEndToEnd, ASecondRunCannotWriteAnImageTheFirstHoldsAndNothingIsBroken) {
    Environment environment;
    HostTest::TestTree tree;
    MadeImage image = MakeImage(tree, kImageKinds[0], "disk.img", kProgramDirectories, ProgramFiles());
    HeldImage first("/REM /MANY /REPORT /NOMEM /NOWR", {"--floppy", "A=" + image.Mapped(), "--program", "A:\\TUBRAN.COM"},
                    tree.Path());
    ASSERT_TRUE(first.IsWaiting()) << first.Output();
    TubranRun second = RunTubran({"--no-wait", "--drive", "C=" + image.Mapped(), "--", "C:\\", "/KILL", "/NOMEM", "/NOWR"},
                                 tree.Path());
    EXPECT_EQ(second.TubranRunExitCode, 0) << second.TubranRunErrors;
    std::vector<std::string> lines = LogLines(second.TubranRunOutput);
    EXPECT_EQ(CountOf(lines, "C:\\DOS\\EDIT.COM" + std::string(ComCom().InfectedSampleFinding) + kCannotWrite), 1)
        << second.TubranRunOutput;
    EXPECT_EQ(CountOf(lines, "C:\\GAMES\\TETRIS.COM" + std::string(Jesus().InfectedSampleFinding) + kCannotWrite), 1)
        << second.TubranRunOutput;
    EXPECT_EQ(first.Finish(), 0);

    tree.MakeDirectory("host");
    for (const ContainerTest::PutFile& file : ProgramFiles()) tree.WriteFile("host/" + file.PutPath, Text(file.PutBytes));
    TubranRun onHost = RunTubran({"--no-wait", "--sorted", "--floppy", "A=" + tree.Path("host"), "--program",
                                  "A:\\TUBRAN.COM", "--", "/REM", "/MANY", "/REPORT", "/NOMEM", "/NOWR"},
                                 tree.Path());
    EXPECT_EQ(onHost.TubranRunExitCode, 0);
    EXPECT_EQ(Mtype(image, "TUBRAN.BAJ"), tree.ReadFile("host/TUBRAN.BAJ"));
    EXPECT_EQ(FilesOfImage(image), FilesBelow(tree.Path("host")));
    ExpectClean(image, "after both runs");
}

// An image that another program changed after the run read it is not
// written: what the run knows of its FAT and directories may be wrong now.
// Each finding is said not written, and the image holds what the other
// program left.
TEST(ImageWritesEndToEnd, AnImageChangedByAnotherProgramAfterTheRunReadItIsNotWritten) {
    Environment environment;
    HostTest::TestTree tree;
    tree.MakeDirectory("floppy");
    MadeImage image = MakeImage(tree, kImageKinds[2], "disk.img", kProgramDirectories, ProgramFiles());
    HeldImage run("/FULL /MANY /KILL /NOMEM /NOWR", {"--floppy", "A=" + tree.Path("floppy"), "--drive", "C=" + image.Mapped()},
                  tree.Path());
    ASSERT_TRUE(run.IsWaiting()) << run.Output();
    ASSERT_EQ(RunCommand({"mattrib", "-i", image.Mtools(), "+h", "::/README.TXT"}, "/").TubranRunExitCode, 0);
    const std::string changed = ReadHostFile(image.ImagePath);
    EXPECT_EQ(run.Finish(), 0);
    std::vector<std::string> lines = LogLines(run.Output());
    EXPECT_EQ(CountOf(lines, "C:\\DOS\\EDIT.COM" + std::string(ComCom().InfectedSampleFinding) + kCannotWrite), 1)
        << run.Output();
    EXPECT_EQ(CountOf(lines, "C:\\GAMES\\TETRIS.COM" + std::string(Jesus().InfectedSampleFinding) + kCannotWrite), 1)
        << run.Output();
    EXPECT_TRUE(ReadHostFile(image.ImagePath) == changed) << "the image was written";
    ExpectClean(image, "after the run");
}

}  // namespace

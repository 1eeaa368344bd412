// Disk images as drives and archives in a tree as directories, through the
// real program: the report's CP437 bytes and the line log's findings for a
// diskette, a partitioned hard disk and a CD image, for a tree holding a ZIP
// inside a ZIP and a diskette image; /KILL that can write nothing and leaves
// every container byte for byte as it was; damaged and hostile containers
// that cost only themselves; the findings file's path through an archive;
// and a drive that is no readable image refused on the command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/DiskImages.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScratchFiles.h"

namespace {

const char* const kUsageHint = "Próbáld: tubran --help\n";
const char* const kCannotWrite = " Nem tudom írni a file-t!!!";
const char* const kUnreadable = "  A file nem olvasható.";
const char* const kReadInPartDamaged = " ** Csak részben olvasható: sérült!";
const uint32_t kStamp = ContainerTest::DosStamp(1994, 3, 15, 11, 16, 32);

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

const InfectedSample& Jesus() {
    static const InfectedSample sample = InfectWithJesus(CleanComProgram(4000, 71));
    return sample;
}
const InfectedSample& ComCom() {
    static const InfectedSample sample = InfectWithComCom(CleanComProgram(5000, 72));
    return sample;
}
const InfectedSample& Legozz() {
    static const InfectedSample sample = InfectWithLegozz(CleanExeProgram(20000, 73));
    return sample;
}
const InfectedSample& PifPaf() {
    static const InfectedSample sample = InfectWithPifPaf(CleanExeProgram(30000, 74));
    return sample;
}
const InfectedSample& Andromeda() {
    static const InfectedSample sample = InfectWithAndromeda(CleanComProgram(2000, 75));
    return sample;
}
const ByteString& CleanProgram() {
    static const ByteString program = CleanComProgram(3000, 76);
    return program;
}

// A file of a test tree: its host path below the tree ('/' between
// directories) and its bytes.
struct TreeFile {
    std::string TreeFilePath;
    std::string TreeFileBytes;
};

void WriteTree(const std::string& folder, const std::vector<TreeFile>& files) {
    for (const TreeFile& file : files) {
        std::string path = folder + "/" + file.TreeFilePath;
        MakeHostDirectory(std::filesystem::path(path).parent_path().string());
        WriteHostFile(path, file.TreeFileBytes);
    }
}

// The tree of the diskette, the CD and the first partition: programs in
// two levels, a clean one and a text.
std::vector<TreeFile> ProgramTree() {
    return {{"GAMES/TETRIS.COM", Text(Jesus().InfectedSampleBytes)},
            {"GAMES/SNAKE.COM", Text(CleanProgram())},
            {"DOS/EDIT.COM", Text(ComCom().InfectedSampleBytes)},
            {"DOS/OLD/PACK.EXE", Text(Legozz().InfectedSampleBytes)},
            {"README.TXT", "Olvass el!\r\n"}};
}

// A program the walk examined, as the report names it, and the sample
// it is (null: a clean one); or a file the walk only notes, with its note.
struct Examined {
    std::string ExaminedDosPath;
    const InfectedSample* ExaminedSample = nullptr;
    std::string ExaminedNote = "";  // UTF-8
};

// What /KILL leads to for a finding.
// NotWrittenNorItsAttributesPutBack: on a CD, which refuses even setting a
// file's attributes to the ones it has, as DOS's CD drive does, so that the
// line after the finding says the attributes were not put back.
enum class Removal { NotAsked, NotWritten, NotWrittenNorItsAttributesPutBack, Removed };
using Removals = std::map<std::string, Removal>;

std::string ReportHeader(const std::string& optionString) {
    return Cp437("Ez a Malvord Dorvamantix ver. 3.0914 [6]  által készített riportfile\r\n"
                 "\r\n"
                 "Paraméterek:\r\n"
                 "\r\n") +
           optionString + "\r\n\r\n";
}

std::string TotalsLine(int infected, int removed, int files) {
    return "Gyanús: 0, Vírusos: " + std::to_string(infected) + ", Kiirtva: " + std::to_string(removed) +
           ", Ezen a lemezen: " + std::to_string(files) + ", Összesen: " + std::to_string(files) + " file";
}

// What follows a file's name: its finding and what became of it, or its
// note; empty for a clean program.
std::string VerdictOf(const Examined& program, const Removals& removals) {
    if (program.ExaminedSample == nullptr) return program.ExaminedNote;
    std::string text = program.ExaminedSample->InfectedSampleFinding;
    auto found = removals.find(program.ExaminedDosPath);
    Removal removal = found == removals.end() ? Removal::NotAsked : found->second;
    if (removal == Removal::NotWritten || removal == Removal::NotWrittenNorItsAttributesPutBack) text += kCannotWrite;
    if (removal == Removal::Removed) text += program.ExaminedSample->InfectedSampleSuccess;
    return text;
}

int InfectedIn(const std::vector<Examined>& examined) {
    return static_cast<int>(std::count_if(examined.begin(), examined.end(),
                                          [](const Examined& program) { return program.ExaminedSample != nullptr; }));
}

int RemovedIn(const Removals& removals) {
    return static_cast<int>(std::count_if(removals.begin(), removals.end(),
                                          [](const auto& entry) { return entry.second == Removal::Removed; }));
}

// The report of a run: every examined program, the verdict of each one
// that has one, then the totals.
std::string ExpectedReport(const std::string& optionString, const std::vector<Examined>& examined, int files,
                           const Removals& removals) {
    std::string report = ReportHeader(optionString);
    for (const Examined& program : examined) {
        report += program.ExaminedDosPath + "\r\n";
        std::string verdict = VerdictOf(program, removals);
        if (!verdict.empty()) report += Cp437(verdict.c_str()) + "\r\n";
        auto found = removals.find(program.ExaminedDosPath);
        if (found != removals.end() && found->second == Removal::NotWrittenNorItsAttributesPutBack)
            report += Cp437("  A file dátumát vagy attribútumait nem tudtam visszaállítani.\r\n");
    }
    return report + Cp437(TotalsLine(InfectedIn(examined), RemovedIn(removals), files).c_str()) + "\r\n";
}

// The line log's findings and notes, in order: a name and its verdict on
// one line.
std::vector<std::string> LoggedVerdicts(const std::string& output) {
    std::vector<std::string> verdicts;
    for (const std::string& line : LogLines(output))
        if (line.find(" -- ") != std::string::npos || line.find(" ** ") != std::string::npos) verdicts.push_back(line);
    return verdicts;
}

std::vector<std::string> ExpectedVerdicts(const std::vector<Examined>& examined, const Removals& removals) {
    std::vector<std::string> verdicts;
    for (const Examined& program : examined) {
        std::string verdict = VerdictOf(program, removals);
        if (verdict.empty()) continue;
        std::string line = program.ExaminedDosPath + verdict;
        // The line log cuts the blank a finding ends with when nothing follows it.
        while (line.back() == ' ') line.pop_back();
        verdicts.push_back(line);
    }
    return verdicts;
}


std::vector<std::string> WordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// A run with the drives given and the program (and so the report) on a
// drive D: of its own.
struct ScanRun {
    TubranRun ScanRunResult;
    std::string ScanRunReport;
};

ScanRun RunWithProgramOnD(const std::vector<std::string>& hostOptions, const std::string& dosWords) {
    ScratchDirectory program;
    std::vector<std::string> arguments{"--no-wait", "--sorted", "--drive", "D=" + program.Path(), "--program",
                                       "D:\\TUBRAN.COM"};
    arguments.insert(arguments.end(), hostOptions.begin(), hostOptions.end());
    arguments.push_back("--");
    for (const std::string& word : WordsOf(dosWords)) arguments.push_back(word);
    ScanRun run{RunTubran(arguments, program.Path()), ""};
    run.ScanRunReport = ReadHostFile(program / "TUBRAN.BAJ");
    return run;
}

// What a scan is expected to give: the programs in the order of the walk,
// how many files it met, and what became of the findings under /KILL.
struct ExpectedScan {
    std::vector<Examined> ExpectedScanExamined;
    int ExpectedScanFiles = 0;
    Removals ExpectedScanRemovals = {};
};

// The DOS words (without /REPORT) run twice: with /REPORT for the report
// file's bytes, and without it for the line log, which then shows each
// finding and note on its line.  `beforeEachRun` puts back what a run
// changed.
void ExpectScan(const std::vector<std::string>& hostOptions, const std::string& dosWords, const ExpectedScan& expected,
                const std::function<void()>& beforeEachRun = [] {}) {
    beforeEachRun();
    ScanRun reported = RunWithProgramOnD(hostOptions, dosWords + " /REPORT");
    std::string optionString;
    for (const std::string& word : WordsOf(dosWords + " /REPORT")) optionString += word;
    EXPECT_EQ(reported.ScanRunResult.TubranRunExitCode, 0) << reported.ScanRunResult.TubranRunErrors;
    EXPECT_EQ(reported.ScanRunReport, ExpectedReport(optionString, expected.ExpectedScanExamined,
                                                     expected.ExpectedScanFiles, expected.ExpectedScanRemovals));
    beforeEachRun();
    ScanRun logged = RunWithProgramOnD(hostOptions, dosWords);
    EXPECT_EQ(logged.ScanRunResult.TubranRunExitCode, 0) << logged.ScanRunResult.TubranRunErrors;
    EXPECT_EQ(logged.ScanRunResult.TubranRunErrors, "");
    EXPECT_EQ(LoggedVerdicts(logged.ScanRunResult.TubranRunOutput),
              ExpectedVerdicts(expected.ExpectedScanExamined, expected.ExpectedScanRemovals));
    std::vector<std::string> lines = LogLines(logged.ScanRunResult.TubranRunOutput);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), TotalsLine(InfectedIn(expected.ExpectedScanExamined), RemovedIn(expected.ExpectedScanRemovals),
                                       expected.ExpectedScanFiles));
}

// ---- images as drives ------------------------------------------------------

// The image keeps every directory's entries in falling name order, and the
// walk goes through them in that order, files before subdirectories, as
// DOS stores and lists them; --sorted sorts host directories only.
TEST(ContainersEndToEnd, DisketteImageIsScannedInItsStoredOrderAsFloppyA) {
    ScratchDirectory files;
    WriteTree(files / "tree", ProgramTree());
    ASSERT_TRUE(MakeFloppyImageOf(files / "tree", files / "disk.img"));
    ExpectScan({"--floppy", "A=" + (files / "disk.img")}, "A:\\ /NOMEM /NOWR",
               {{{"A:\\GAMES\\TETRIS.COM", &Jesus()},
                 {"A:\\GAMES\\SNAKE.COM"},
                 {"A:\\DOS\\EDIT.COM", &ComCom()},
                 {"A:\\DOS\\OLD\\PACK.EXE", &Legozz()}},
                5});
}

TEST(ContainersEndToEnd, PartitionedImageIsItsFirstFatPartitionOrTheNumberedOne) {
    ScratchDirectory files;
    WriteTree(files / "first", ProgramTree());
    WriteTree(files / "second", {{"UTIL/CHESS.EXE", Text(PifPaf().InfectedSampleBytes)},
                                 {"UTIL/MORE.COM", Text(Andromeda().InfectedSampleBytes)},
                                 {"AUTOEXEC.BAT", "@echo off\r\n"}});
    ASSERT_TRUE(MakeHardDiskImageOf({{files / "first", FatBits::Twelve, 4000}, {files / "second", FatBits::Sixteen, 16384}},
                                    files / "disk.img"));
    const ExpectedScan first = {{{"C:\\GAMES\\TETRIS.COM", &Jesus()},
                                 {"C:\\GAMES\\SNAKE.COM"},
                                 {"C:\\DOS\\EDIT.COM", &ComCom()},
                                 {"C:\\DOS\\OLD\\PACK.EXE", &Legozz()}},
                                5};
    const ExpectedScan second = {{{"C:\\UTIL\\MORE.COM", &Andromeda()}, {"C:\\UTIL\\CHESS.EXE", &PifPaf()}}, 3};
    const std::pair<const char*, ExpectedScan> cases[] = {{"", first}, {"@1", first}, {"@2", second}};
    for (const auto& [suffix, expected] : cases) {
        SCOPED_TRACE(suffix);
        ExpectScan({"--drive", "C=" + (files / "disk.img") + suffix}, "C:\\ /NOMEM /NOWR", expected);
    }
}

// ISO 9660 keeps a directory's records sorted by name.
TEST(ContainersEndToEnd, CdImageIsScannedWithItsIso9660Names) {
    ScratchDirectory files;
    WriteTree(files / "tree", ProgramTree());
    ASSERT_TRUE(MakeCdImageOf(files / "tree", files / "cd.iso"));
    ExpectScan({"--drive", "F=" + (files / "cd.iso")}, "F:\\ /NOMEM /NOWR",
               {{{"F:\\DOS\\EDIT.COM", &ComCom()},
                 {"F:\\DOS\\OLD\\PACK.EXE", &Legozz()},
                 {"F:\\GAMES\\SNAKE.COM"},
                 {"F:\\GAMES\\TETRIS.COM", &Jesus()}},
                5});
}

// A CD that boots from a disk or a stick as well holds a partition table
// in its first sector: as a drive and in a tree it is the CD all the same,
// and its second partition, asked for by its number, is the FAT image
// appended behind the disc.
TEST(ContainersEndToEnd, HybridCdImageIsTheCdAsADriveAndInATree) {
    using ContainerTest::HybridBoot;
    using ContainerTest::MakeHybridCdImage;
    HostTest::TestTree tree;
    const std::vector<ContainerTest::PutFile> files{{"GAMES/TETRIS.COM", Jesus().InfectedSampleBytes, kStamp, ""},
                                                    {"DOS/EDIT.COM", ComCom().InfectedSampleBytes, kStamp, ""}};
    std::string fat = ContainerTest::MakeFatImage(tree, "boot.img", 12, 1440, {},
                                                  {{"MORE.COM", Andromeda().InfectedSampleBytes, kStamp, ""}});
    std::string hybrid = MakeHybridCdImage(tree, "hybrid.iso", files, HybridBoot::DiscFromSector0);
    std::string appended = MakeHybridCdImage(tree, "appended.iso", files, HybridBoot::FatImageAppended, fat);
    ExpectScan({"--drive", "F=" + hybrid}, "F:\\ /NOMEM /NOWR",
               {{{"F:\\DOS\\EDIT.COM", &ComCom()}, {"F:\\GAMES\\TETRIS.COM", &Jesus()}}, 2});
    ExpectScan({"--drive", "F=" + appended + "@2"}, "F:\\ /NOMEM /NOWR", {{{"F:\\MORE.COM", &Andromeda()}}, 1});
    const std::string drive = tree.Path("drive");
    WriteTree(drive, {{"DISCS/HYBRID.ISO", Text(ContainerTest::ReadHostFile(hybrid))}});
    ExpectScan({"--open-archives", "--drive", "C=" + drive}, "C:\\ /NOMEM /NOWR",
               {{{"C:\\DISCS\\HYBRID.ISO\\DOS\\EDIT.COM", &ComCom()},
                 {"C:\\DISCS\\HYBRID.ISO\\GAMES\\TETRIS.COM", &Jesus()}},
                2});
}

// ---- archives and images in a tree -------------------------------------------

// A tree with a ZIP holding a program, a text and a ZIP of its own, a
// diskette image, and a plain infected program; a member's stored name is
// no DOS name.
class ArchiveTree : public ::testing::Test {
protected:
    void SetUp() override {
        using ContainerTest::MakeZip;
        ByteString inner = ContainerTest::ReadHostFile(
            MakeZip(m_tree, "inner.zip", {{"X.COM", ComCom().InfectedSampleBytes, kStamp, true}}));
        ByteString outer = ContainerTest::ReadHostFile(
            MakeZip(m_tree, "outer.zip",
                    {{"Game/Setup.exe", PifPaf().InfectedSampleBytes, kStamp, true},
                     {"INNER.ZIP", inner, kStamp, false},
                     {"README.TXT", ByteString{'h', 'i'}, kStamp, true}}));
        ByteString disk = ContainerTest::ReadHostFile(ContainerTest::MakeFatImage(
            m_tree, "disk.img", 12, 1440, {"GAMES"}, {{"GAMES/TETRIS.COM", Jesus().InfectedSampleBytes, kStamp, ""}}));
        WriteTree(Drive(), {{"ARC/OUTER.ZIP", Text(outer)}, {"DISKS/DISK1.IMG", Text(disk)}});
        PutPlainProgramBack();
    }

    [[nodiscard]] std::string Drive() const { return m_tree.Path("drive"); }
    void PutPlainProgramBack() const { WriteHostFile(Drive() + "/PLAIN.COM", Text(Andromeda().InfectedSampleBytes)); }

    HostTest::TestTree m_tree;
};

TEST_F(ArchiveTree, ArchivesAndImagesAreDirectoriesOfTheirMembersWithOpenArchives) {
    ExpectScan({"--open-archives", "--drive", "C=" + Drive()}, "C:\\ /NOMEM /NOWR",
               {{{"C:\\PLAIN.COM", &Andromeda()},
                 {"C:\\ARC\\OUTER.ZIP\\GAME\\SETUP.EXE", &PifPaf()},
                 {"C:\\ARC\\OUTER.ZIP\\INNER.ZIP\\X.COM", &ComCom()},
                 {"C:\\DISKS\\DISK1.IMG\\GAMES\\TETRIS.COM", &Jesus()}},
                5});
}

// Without the option the archive and the image are the files they always
// were: /ALL examines them as files, /PAK says what the ZIP is.
TEST_F(ArchiveTree, WithoutOpenArchivesAnArchiveIsTheFileItWas) {
    const std::pair<const char*, ExpectedScan> cases[] = {
        {"C:\\ /NOMEM /NOWR", {{{"C:\\PLAIN.COM", &Andromeda()}}, 3}},
        {"C:\\ /NOMEM /NOWR /ALL",
         {{{"C:\\PLAIN.COM", &Andromeda()}, {"C:\\ARC\\OUTER.ZIP"}, {"C:\\DISKS\\DISK1.IMG"}}, 3}},
        {"C:\\ /NOMEM /NOWR /ALL /PAK",
         {{{"C:\\PLAIN.COM", &Andromeda()},
           {"C:\\ARC\\OUTER.ZIP", nullptr, " ** ZIP-tömörített file(?). Belül nem nézem meg!..."},
           {"C:\\DISKS\\DISK1.IMG"}},
          3}},
    };
    for (const auto& [words, expected] : cases) {
        SCOPED_TRACE(words);
        ExpectScan({"--drive", "C=" + Drive()}, words, expected);
    }
}

// ---- images longer than what memory holds of a member ------------------------

// A hard-disk image in a ZIP, longer than what an archive unpacks into
// memory, its directories and the data of its programs far past that:
// every program is found, and the temporary file the image was read from
// leaves nothing behind in $TMPDIR.  With no temporary space the image is
// read only as far as memory holds it: the directory far in shows empty,
// and the program whose bytes lie past that is a file that cannot be read.
TEST(ContainersEndToEnd, ImageLongerThanTheMemberLimitInsideAZipIsScannedWholeWithinTheTemporarySpace) {
    using ContainerTest::IncompressibleBytes;
    using ContainerTest::PutFile;
    HostTest::TestTree tree;
    std::vector<PutFile> fillers;
    for (uint32_t index = 1; index <= 5; ++index)
        fillers.push_back({"FILL" + std::to_string(index) + ".DAT", IncompressibleBytes(1800 * 1024, index), kStamp, ""});
    ByteString image = ContainerTest::ReadHostFile(ContainerTest::MakeSpreadFatImage(tree, "hard.img", 12 * 1024, fillers, {"GAMES", "GAMES/DEEP"},
                                                       {{"GAMES/TETRIS.COM", Jesus().InfectedSampleBytes, kStamp, ""},
                                                        {"GAMES/DEEP/CHESS.EXE", PifPaf().InfectedSampleBytes, kStamp, ""},
                                                        {"LAST.COM", ComCom().InfectedSampleBytes, kStamp, ""}}));
    ASSERT_GT(image.size(), kContainerMemberByteLimit + (1u << 20));
    ByteString zip = ContainerTest::ReadHostFile(ContainerTest::MakeZip(tree, "big.zip", {{"README.TXT", ByteString{'h', 'i'}, kStamp, true},
                                                            {"DISKS/HARD.IMG", image, kStamp, true}}));
    const std::string drive = tree.Path("drive");
    WriteTree(drive, {{"ARC/BIG.ZIP", Text(zip)}, {"PLAIN.COM", Text(Andromeda().InfectedSampleBytes)}});
    tree.MakeDirectory("tmp");
    HostTest::ScopedEnvironmentVariable temporary{"TMPDIR", tree.Path("tmp").c_str()};
    const std::string inImage = "C:\\ARC\\BIG.ZIP\\DISKS\\HARD.IMG\\";
    ExpectScan({"--open-archives", "--drive", "C=" + drive}, "C:\\ /NOMEM /NOWR",
               {{{"C:\\PLAIN.COM", &Andromeda()},
                 {inImage + "LAST.COM", &ComCom()},
                 {inImage + "GAMES\\TETRIS.COM", &Jesus()},
                 {inImage + "GAMES\\DEEP\\CHESS.EXE", &PifPaf()}},
                10});
    EXPECT_TRUE(FilesBelow(tree.Path("tmp")).empty());
    ScanRun cut = RunWithProgramOnD({"--open-archives", "--temporary-space", "0", "--drive", "C=" + drive},
                                    "C:\\ /REPORT /NOMEM /NOWR");
    EXPECT_EQ(cut.ScanRunResult.TubranRunExitCode, 0) << cut.ScanRunResult.TubranRunErrors;
    EXPECT_EQ(cut.ScanRunReport, ExpectedReport("C:\\/REPORT/NOMEM/NOWR",
                                                {{"C:\\PLAIN.COM", &Andromeda()},
                                                 {inImage + "LAST.COM", nullptr, kUnreadable},
                                                 {"C:\\ARC\\BIG.ZIP\\DISKS\\HARD.IMG", nullptr,
                                                  " ** Csak részben olvasható: kevés a hely a kicsomagoláshoz!"}},
                                                8, {}));
}

// ---- /KILL inside images and archives --------------------------------------

struct KillCase {
    const char* KillCaseName;
    std::vector<std::string> KillCaseOptions;
    std::string KillCaseWords;
    ExpectedScan KillCaseScan;
    // The images whose programs the removals change, below the files'
    // folder; every other image and archive stays byte for byte.
    std::vector<std::string> KillCaseImagesWritten;
};

// A FAT image, mapped or met in the tree, is disinfected in place as a
// disk would be, and so is a ZIP met in the tree; every finding in an
// archive inside another, or on a CD, ends with the words of a file that
// could not be written, the run goes on to its
// totals and ends normally, and those containers are byte for byte as
// they were.  The plain program beside them in the tree is disinfected as
// always.  Each run starts from the images as they were made.
TEST_F(ArchiveTree, KillDisinfectsFatImagesAndZipsInPlaceAndLeavesNestedArchivesAndCdsAsTheyWere) {
    ScratchDirectory files;
    WriteTree(files / "tree", ProgramTree());
    WriteTree(files / "second", {{"UTIL/CHESS.EXE", Text(PifPaf().InfectedSampleBytes)}});
    ASSERT_TRUE(MakeFloppyImageOf(files / "tree", files / "disk.img"));
    ASSERT_TRUE(MakeHardDiskImageOf({{files / "tree", FatBits::Sixteen, 16384}, {files / "second", FatBits::Twelve, 2000}},
                                    files / "hard.img"));
    ASSERT_TRUE(MakeCdImageOf(files / "tree", files / "cd.iso"));
    const std::map<std::string, std::string> imagesMade = FilesBelow(files.Path());
    const std::map<std::string, std::string> treeMade = FilesBelow(Drive());
    const Removal notWritten = Removal::NotWritten;
    const Removal removed = Removal::Removed;
    const KillCase cases[] = {
        {"diskette",
         {"--floppy", "A=" + (files / "disk.img")},
         "A:\\ /KILL /NOMEM /NOWR",
         {{{"A:\\GAMES\\TETRIS.COM", &Jesus()},
           {"A:\\GAMES\\SNAKE.COM"},
           {"A:\\DOS\\EDIT.COM", &ComCom()},
           {"A:\\DOS\\OLD\\PACK.EXE", &Legozz()}},
          5,
          {{"A:\\GAMES\\TETRIS.COM", removed}, {"A:\\DOS\\EDIT.COM", removed}, {"A:\\DOS\\OLD\\PACK.EXE", removed}}},
         {"disk.img"}},
        {"second partition",
         {"--drive", "C=" + (files / "hard.img") + "@2"},
         "C:\\ /KILL /NOMEM /NOWR",
         {{{"C:\\UTIL\\CHESS.EXE", &PifPaf()}}, 1, {{"C:\\UTIL\\CHESS.EXE", removed}}},
         {"hard.img"}},
        {"CD",
         {"--drive", "F=" + (files / "cd.iso")},
         "F:\\DOS /KILL /NOMEM /NOWR",
         {{{"F:\\DOS\\EDIT.COM", &ComCom()}, {"F:\\DOS\\OLD\\PACK.EXE", &Legozz()}},
          2,
          {{"F:\\DOS\\EDIT.COM", Removal::NotWrittenNorItsAttributesPutBack},
           {"F:\\DOS\\OLD\\PACK.EXE", Removal::NotWrittenNorItsAttributesPutBack}}},
         {}},
        {"tree",
         {"--open-archives", "--drive", "C=" + Drive()},
         "C:\\ /KILL /NOMEM /NOWR",
         {{{"C:\\PLAIN.COM", &Andromeda()},
           {"C:\\ARC\\OUTER.ZIP\\GAME\\SETUP.EXE", &PifPaf()},
           {"C:\\ARC\\OUTER.ZIP\\INNER.ZIP\\X.COM", &ComCom()},
           {"C:\\DISKS\\DISK1.IMG\\GAMES\\TETRIS.COM", &Jesus()}},
          5,
          {{"C:\\PLAIN.COM", removed},
           {"C:\\ARC\\OUTER.ZIP\\GAME\\SETUP.EXE", removed},
           {"C:\\ARC\\OUTER.ZIP\\INNER.ZIP\\X.COM", notWritten},
           {"C:\\DISKS\\DISK1.IMG\\GAMES\\TETRIS.COM", removed}}},
         {}},
    };
    auto putEverythingBack = [&] {
        for (const auto& [path, bytes] : imagesMade) WriteHostFile(files / path, bytes);
        for (const auto& [path, bytes] : treeMade) WriteHostFile(Drive() + "/" + path, bytes);
    };
    for (const KillCase& test : cases) {
        SCOPED_TRACE(test.KillCaseName);
        ExpectScan(test.KillCaseOptions, test.KillCaseWords, test.KillCaseScan, putEverythingBack);
        std::map<std::string, std::string> imagesAfter = FilesBelow(files.Path());
        for (const std::string& image : test.KillCaseImagesWritten) {
            EXPECT_FALSE(imagesAfter[image] == imagesMade.at(image)) << image << " was not written";
            imagesAfter[image] = imagesMade.at(image);
        }
        EXPECT_TRUE(imagesAfter == imagesMade) << "an image that was not to be written changed";
        std::map<std::string, std::string> treeAfter = FilesBelow(Drive());
        if (test.KillCaseName == std::string("tree")) {
            EXPECT_EQ(treeAfter["PLAIN.COM"], Text(Andromeda().InfectedSampleClean));
            EXPECT_FALSE(treeAfter["DISKS/DISK1.IMG"] == treeMade.at("DISKS/DISK1.IMG"));
            EXPECT_FALSE(treeAfter["ARC/OUTER.ZIP"] == treeMade.at("ARC/OUTER.ZIP"));
            treeAfter["PLAIN.COM"] = treeMade.at("PLAIN.COM");
            treeAfter["DISKS/DISK1.IMG"] = treeMade.at("DISKS/DISK1.IMG");
            treeAfter["ARC/OUTER.ZIP"] = treeMade.at("ARC/OUTER.ZIP");
        }
        EXPECT_TRUE(treeAfter == treeMade) << "an archive in the tree changed";
    }
    // The diskette read back by mtools and fsck.fat: every program as a
    // removal leaves it on a host directory, every other file as it was.
    putEverythingBack();
    ScanRun killed = RunWithProgramOnD({"--floppy", "A=" + (files / "disk.img")}, "A:\\ /KILL /NOMEM /NOWR");
    EXPECT_EQ(killed.ScanRunResult.TubranRunExitCode, 0) << killed.ScanRunResult.TubranRunErrors;
    TubranRun checked = RunCommand({"fsck.fat", "-n", files / "disk.img"}, files.Path());
    EXPECT_EQ(checked.TubranRunExitCode, 0) << checked.TubranRunOutput;
    ScratchDirectory out;
    ASSERT_TRUE(CopyFatImageOut(files / "disk.img", out / "files"));
    EXPECT_EQ(FilesBelow(out / "files"), (std::map<std::string, std::string>{
                                             {"GAMES/TETRIS.COM", Text(Jesus().InfectedSampleClean)},
                                             {"GAMES/SNAKE.COM", Text(CleanProgram())},
                                             {"DOS/EDIT.COM", Text(ComCom().InfectedSampleClean)},
                                             {"DOS/OLD/PACK.EXE", Text(Legozz().InfectedSampleClean)},
                                             {"README.TXT", "Olvass el!\r\n"}}));
}

// ---- damaged and hostile containers -----------------------------------------

// A FAT diskette image with two programs: one whose cluster chain runs back
// into itself, and a sound one.
std::string DamagedDisketteImage(const HostTest::TestTree& tree) {
    using namespace ContainerTest;
    ByteString image = ContainerTest::ReadHostFile(MakeFatImage(tree, "damaged.img", 12, 1440, {},
                                                                {{"LOOP.COM", Jesus().InfectedSampleBytes, kStamp, ""},
                                                                 {"FINE.COM", Andromeda().InfectedSampleBytes, kStamp, ""}}));
    FatLayout layout = LayoutOf(image);
    uint64_t loop = EntryOffsetOf(image, layout.LayoutRootOffset, layout.LayoutRootEntries, "LOOP    COM");
    EXPECT_NE(loop, 0u);
    uint32_t first = StartClusterAt(image, loop);
    SetFatEntry(image, layout, first + 1, first);
    return Text(image);
}

// Each hostile container is met in the middle of the walk, under /KILL: a
// ZIP cut short inside its second member, member names that would lead out
// of the tree, a ZIP bomb, a damaged FAT image.  What they hold that can be
// read is scanned, what cannot costs that file alone and is said after the
// container's members, and the plain program walked after them is found
// and disinfected.  Nothing outside the tree is
// written: the files beside it that the hostile names point at keep their
// bytes and no file appears there.
TEST(ContainersEndToEnd, HostileContainersCostOnlyThemselvesAndNothingOutsideTheTreeIsWritten) {
    using ContainerTest::MakeZip;
    HostTest::TestTree tree;
    const ByteString& jesus = Jesus().InfectedSampleBytes;
    ByteString whole = ContainerTest::ReadHostFile(
        MakeZip(tree, "cut.zip", {{"FIRST.COM", jesus, kStamp, false}, {"SECOND.COM", CleanComProgram(40000, 77), kStamp, true}}));
    // Both local headers (30 bytes and the name), the first member whole,
    // and 400 bytes of the second one's.
    size_t cut = 30 + 9 + jesus.size() + 30 + 10 + 400;
    ASSERT_GT(whole.size(), cut + 1000);
    std::string names = Text(ContainerTest::ReadHostFile(MakeZip(tree, "names.zip",
                                                                 {{"../ESCAPE.COM", jesus, kStamp, true},
                                                                  {"/ABSOLUTE.COM", jesus, kStamp, true},
                                                                  {"C:/DRIVE.COM", jesus, kStamp, true},
                                                                  {"A/../../UP.COM", jesus, kStamp, true}})));
    std::string bomb = Text(ContainerTest::ReadHostFile(MakeZip(
        tree, "bomb.zip", {{"BOMB.COM", ByteString(64u << 20, 0), kStamp, true}, {"AFTER.COM", ComCom().InfectedSampleBytes, kStamp, true}})));
    ASSERT_LT(bomb.size(), 200000u);
    const std::string drive = tree.Path("place/drive");
    WriteTree(drive, {{"HOSTILE/CUT.ZIP", Text(ByteString(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)))},
                      {"HOSTILE/NAMES.ZIP", names},
                      {"HOSTILE/BOMB.ZIP", bomb},
                      {"HOSTILE/DAMAGED.IMG", DamagedDisketteImage(tree)},
                      {"ZZ/LAST.COM", Text(jesus)}});
    for (const char* beside : {"ESCAPE.COM", "UP.COM", "DRIVE.COM", "ABSOLUTE.COM"})
        WriteHostFile(tree.Path(std::string("place/") + beside), "outside the tree");
    std::map<std::string, std::string> placeBefore = FilesBelow(tree.Path("place"));

    const std::string words = "C:\\ /KILL /REPORT /NOMEM /NOWR";
    ScanRun run = RunWithProgramOnD({"--open-archives", "--drive", "C=" + drive}, words);
    const std::vector<Examined> examined = {
        {"C:\\HOSTILE\\BOMB.ZIP\\BOMB.COM"},
        {"C:\\HOSTILE\\BOMB.ZIP\\AFTER.COM", &ComCom()},
        {"C:\\HOSTILE\\CUT.ZIP\\FIRST.COM", &Jesus()},
        {"C:\\HOSTILE\\CUT.ZIP\\SECOND.COM", nullptr, kUnreadable},
        {"C:\\HOSTILE\\CUT.ZIP", nullptr, kReadInPartDamaged},
        {"C:\\HOSTILE\\DAMAGED.IMG\\LOOP.COM", nullptr, kUnreadable},
        {"C:\\HOSTILE\\DAMAGED.IMG\\FINE.COM", &Andromeda()},
        {"C:\\HOSTILE\\DAMAGED.IMG", nullptr, kReadInPartDamaged},
        {"C:\\HOSTILE\\NAMES.ZIP\\ABSOLUTE.COM", &Jesus()},
        {"C:\\HOSTILE\\NAMES.ZIP\\_~1\\ESCAPE.COM", &Jesus()},
        {"C:\\HOSTILE\\NAMES.ZIP\\C_~1\\DRIVE.COM", &Jesus()},
        {"C:\\HOSTILE\\NAMES.ZIP\\A\\_~1\\_~1\\UP.COM", &Jesus()},
        {"C:\\ZZ\\LAST.COM", &Jesus()},
    };
    // A member of a whole ZIP is written back under its stored name inside
    // the archive, climbing and drive-lettered names included: nothing is
    // unpacked, and the findings' paths stay inside the tree.  One whose
    // stored name the tree does not give back as it stands (an absolute
    // one), a cut archive and a damaged disk are not written at all.
    Removals removals;
    for (const Examined& program : examined)
        if (program.ExaminedSample != nullptr) removals[program.ExaminedDosPath] = Removal::NotWritten;
    for (const char* written : {"C:\\ZZ\\LAST.COM", "C:\\HOSTILE\\BOMB.ZIP\\AFTER.COM",
                                "C:\\HOSTILE\\NAMES.ZIP\\_~1\\ESCAPE.COM", "C:\\HOSTILE\\NAMES.ZIP\\C_~1\\DRIVE.COM",
                                "C:\\HOSTILE\\NAMES.ZIP\\A\\_~1\\_~1\\UP.COM"})
        removals[written] = Removal::Removed;
    EXPECT_EQ(run.ScanRunResult.TubranRunExitCode, 0) << run.ScanRunResult.TubranRunErrors;
    EXPECT_EQ(run.ScanRunReport, ExpectedReport("C:\\/KILL/REPORT/NOMEM/NOWR", examined, 11, removals));
    EXPECT_EQ(LogLines(run.ScanRunResult.TubranRunOutput).back(), TotalsLine(8, 5, 11));

    std::map<std::string, std::string> placeAfter = FilesBelow(tree.Path("place"));
    EXPECT_EQ(placeAfter["drive/ZZ/LAST.COM"], Text(Jesus().InfectedSampleClean));
    placeAfter["drive/ZZ/LAST.COM"] = Text(jesus);
    for (const char* archive : {"drive/HOSTILE/NAMES.ZIP", "drive/HOSTILE/BOMB.ZIP"}) {
        EXPECT_FALSE(placeAfter[archive] == placeBefore[archive]) << archive;
        placeAfter[archive] = placeBefore[archive];
    }
    EXPECT_TRUE(placeAfter == placeBefore) << "a file beside the tree or a container in it changed";
    EXPECT_FALSE(HostFileExists("/ABSOLUTE.COM"));
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "sys.stdout.buffer.write(z.read('../ESCAPE.COM'))\n";
    TubranRun member = RunCommand({"python3", "-c", script, drive + "/HOSTILE/NAMES.ZIP"}, "/");
    EXPECT_EQ(member.TubranRunOutput, Text(Jesus().InfectedSampleClean));
}

// ---- what was not read ------------------------------------------------------

// The line the walk gives a container it could read only in part, in UTF-8.
std::string ReadInPartLine(const std::string& dosName, const std::string& why) {
    return dosName + " ** Csak részben olvasható: " + why + "!";
}

// A ZIP of two clean programs cut inside the second one, which cannot be
// read: the archive is said to be damaged once the walk has left it, on a
// row that the next file's name does not cover (the screen's and the line
// log's), in the report as a name and a note, and as an incomplete finding
// with the archive's host path.  The run's exit code stays the DOS one;
// --findings-status makes it 1, as for any finding.
TEST(ContainersEndToEnd, AContainerReadInPartIsSaidWhereTheWalkLeavesIt) {
    using ContainerTest::MakeZip;
    HostTest::TestTree tree;
    const ByteString first = CleanComProgram(3000, 78);
    ByteString whole = ContainerTest::ReadHostFile(MakeZip(
        tree, "cut.zip", {{"FIRST.COM", first, kStamp, false}, {"SECOND.COM", CleanComProgram(40000, 79), kStamp, true}}));
    size_t cut = 30 + 9 + first.size() + 30 + 10 + 400;
    const std::string drive = tree.Path("drive");
    WriteTree(drive, {{"ARC/CUT.ZIP", Text(ByteString(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)))},
                      {"ZZ/LAST.COM", Text(Jesus().InfectedSampleBytes)}});
    ScratchDirectory output;
    const std::string findings = output / "findings.jsonl";
    const std::string dump = output / "screen.bin";
    TubranRun run = RunTubran({"--no-wait", "--sorted", "--open-archives", "--drive", "C=" + drive, "--findings", findings,
                               "--screen-dump", dump, "--", "C:\\", "/NOMEM", "/NOWR"},
                              output.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    const std::string said = ReadInPartLine("C:\\ARC\\CUT.ZIP", "sérült");
    const std::string lastFound = "C:\\ZZ\\LAST.COM" + std::string(Jesus().InfectedSampleFinding);
    EXPECT_EQ(LoggedVerdicts(run.TubranRunOutput),
              (std::vector<std::string>{said, lastFound.substr(0, lastFound.find_last_not_of(' ') + 1)}));
    // On the final screen: the archive's row, and under it the next name's.
    std::string screen = ReadHostFile(dump);
    ASSERT_EQ(screen.size(), 4000u);
    int row = 14;
    while (row < 25 && DumpRow(screen, row) != Cp437(said.c_str())) ++row;
    ASSERT_LT(row, 25) << "the line is not on the screen";
    EXPECT_EQ(DumpRow(screen, row), "C:\\ARC\\CUT.ZIP ** Csak r\x82szben olvashat\xA2: s\x82r\x81lt!");
    const std::string lastRow = Cp437(lastFound.c_str());
    EXPECT_EQ(DumpRow(screen, row + 1), lastRow.substr(0, lastRow.find_last_not_of(' ') + 1));
    // A member exists only in its archive: the findings name the archive's
    // file and the member in it, and no path of its own.
    EXPECT_EQ(FindingsFields(findings, "event,drive,dos_name,path,absolute_path,container,member,reason"),
              (std::vector<std::string>{
                  "note|C|C:\\ARC\\CUT.ZIP\\SECOND.COM|ARC/CUT.ZIP/SECOND.COM|-|" + drive + "/ARC/CUT.ZIP|SECOND.COM|-",
                  "incomplete|C|C:\\ARC\\CUT.ZIP|ARC/CUT.ZIP|" + drive + "/ARC/CUT.ZIP|-|-|damaged",
                  "infected|C|C:\\ZZ\\LAST.COM|ZZ/LAST.COM|" + drive + "/ZZ/LAST.COM|-|-|-",
                  "end|-|-|-|-|-|-|-",
              }));

    // The report has the archive as an examined file's name and its note.
    ScanRun reported =
        RunWithProgramOnD({"--sorted", "--open-archives", "--drive", "C=" + drive}, "C:\\ARC /NOMEM /NOWR /REPORT");
    EXPECT_EQ(reported.ScanRunResult.TubranRunExitCode, 0) << reported.ScanRunResult.TubranRunErrors;
    EXPECT_EQ(reported.ScanRunReport, ExpectedReport("C:\\ARC/NOMEM/NOWR/REPORT",
                                                     {{"C:\\ARC\\CUT.ZIP\\FIRST.COM"},
                                                      {"C:\\ARC\\CUT.ZIP\\SECOND.COM", nullptr, kUnreadable},
                                                      {"C:\\ARC\\CUT.ZIP", nullptr, kReadInPartDamaged}},
                                                     2, {}));
    // Nothing else was found there: the exit code is the DOS one, unless
    // findings set it.
    const std::pair<std::vector<std::string>, int> statuses[] = {{{}, 0}, {{"--findings-status"}, 1}};
    for (const auto& [status, exitCode] : statuses) {
        std::vector<std::string> arguments{"--no-wait", "--open-archives", "--drive", "C=" + drive};
        arguments.insert(arguments.end(), status.begin(), status.end());
        arguments.insert(arguments.end(), {"--", "C:\\ARC", "/NOMEM", "/NOWR"});
        EXPECT_EQ(RunTubran(arguments, output.Path()).TubranRunExitCode, exitCode) << status.size();
    }
}

// An image drive's root is the image: a diskette whose only subdirectory
// starts past the disk is said to be damaged by the drive's name, and its
// finding names the image.
TEST(ContainersEndToEnd, AnImageDriveReadInPartIsSaidByTheDrivesName) {
    using namespace ContainerTest;
    HostTest::TestTree tree;
    ByteString image = ContainerTest::ReadHostFile(
        MakeFatImage(tree, "sub.img", 12, 1440, {"SUB"}, {{"SUB/A.COM", CleanProgram(), kStamp, ""}}));
    FatLayout layout = LayoutOf(image);
    uint64_t sub = EntryOffsetOf(image, layout.LayoutRootOffset, layout.LayoutRootEntries, "SUB        ");
    ASSERT_NE(sub, 0u);
    SetStartClusterAt(image, sub, 4000);
    const std::string disk = tree.Path("damaged.img");
    WriteHostFile(disk, Text(image));
    ScratchDirectory output;
    const std::string findings = output / "findings.jsonl";
    TubranRun run = RunTubran({"--no-wait", "--floppy", "A=" + disk, "--drive", "C=" + output.Path(), "--findings",
                               findings, "--", "A:\\", "/NOMEM", "/NOWR"},
                              output.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    EXPECT_EQ(LoggedVerdicts(run.TubranRunOutput), std::vector<std::string>{ReadInPartLine("A:", "sérült")});
    EXPECT_EQ(FindingsFields(findings, "event,drive,dos_name,path,absolute_path,reason"),
              (std::vector<std::string>{"incomplete|A|A:||" + disk + "|damaged", "end|-|-|-|-|-"}));
}

// Four ZIPs of four ZIPs of 8 MiB of zeros: the walk reads the members the
// outermost ZIP's budget pays for, then each of the others reads as a file
// that cannot be read or is not reached, and the outermost says that its
// budget was spent; the walk goes on to the program after it.
TEST(ContainersEndToEnd, ANestOfArchivesCostsWhatTheOutermostMayAndIsSaidToBeReadInPart) {
    HostTest::TestTree tree;
    const ByteString zeros(8u << 20, 0);
    ByteString nest =
        ContainerTest::ReadHostFile(ContainerTest::MakeZipNest(tree, "nest.zip", {4, 4}, "ZERO.COM", zeros));
    const std::string drive = tree.Path("drive");
    WriteTree(drive, {{"NEST.ZIP", Text(nest)}, {"ZZ/LAST.COM", Text(CleanProgram())}});
    ScratchDirectory output;
    const std::string findings = output / "findings.jsonl";
    TubranRun run = RunTubran({"--no-wait", "--sorted", "--open-archives", "--drive", "C=" + drive, "--findings", findings,
                               "--findings-status", "--", "C:\\", "/NOMEM", "/NOWR"},
                              output.Path());
    EXPECT_EQ(run.TubranRunExitCode, 1) << run.TubranRunErrors;
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    const std::string said = ReadInPartLine("C:\\NEST.ZIP", "túl sok kicsomagolás");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << run.TubranRunOutput;
    int unread = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("ZERO.COM  A file nem olvasható.") != std::string::npos;
    }));
    std::vector<std::string> events = FindingsFields(findings, "event,dos_name,reason");
    EXPECT_EQ(std::count(events.begin(), events.end(), "incomplete|C:\\NEST.ZIP|work-budget"), 1);
    // Members examined whole: what 64 MiB and some buys, eight of sixteen
    // at most, one more cut short perhaps; the others cannot be read.
    std::string totals = lines.back();
    int examined = std::stoi(totals.substr(totals.rfind("Összesen: ") + std::string("Összesen: ").size())) - 1;
    EXPECT_LE(examined - unread, 9) << totals;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: " +
                                                          std::to_string(examined + 1) + ", Összesen: " +
                                                          std::to_string(examined + 1) + " file"),
              1);
}

// What lies past a limit is never examined, and is said: an infected
// program behind 65,536 empty members of a ZIP (the most a listing takes),
// or behind a member of a gzip-compressed tar whose unpacking alone costs
// more than the archive's budget.  The totals say "Vírusos: 0", the line
// says why, and --findings-status makes the run a finding.
TEST(ContainersEndToEnd, AnInfectedProgramPastALimitIsNotExaminedButTheLimitIsSaid) {
    HostTest::TestTree tree;
    std::string many = ContainerTest::MakeZipAfterEmptyMembers(tree, "many.zip", kContainerEntryLimit,
                                                               {"LAST.COM", Jesus().InfectedSampleBytes, kStamp, true});
    std::string big = ContainerTest::MakeArchiveWithTool(tree, "big.tgz", {"tar", "-czf"},
                                                         {{"BIG.DAT", ByteString(80u << 20, 0), kStamp, ""},
                                                          {"LAST.COM", Jesus().InfectedSampleBytes, kStamp, ""}});
    WriteTree(tree.Path("drive"), {{"ZIP/MANY.ZIP", ReadHostFile(many)}, {"TAR/BIG.TGZ", ReadHostFile(big)}});
    struct Case {
        const char* CaseDirectory;
        const char* CaseContainer;
        const char* CaseWords;
        const char* CaseReason;
    };
    const Case cases[] = {
        {"C:\\ZIP", "C:\\ZIP\\MANY.ZIP", "túl sok bejegyzés", "entry-limit"},
        {"C:\\TAR", "C:\\TAR\\BIG.TGZ", "túl sok kicsomagolás", "work-budget"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.CaseContainer);
        ScratchDirectory output;
        const std::string findings = output / "findings.jsonl";
        TubranRun run = RunTubran({"--no-wait", "--open-archives", "--drive", "C=" + tree.Path("drive"), "--findings",
                                   findings, "--findings-status", "--", test.CaseDirectory, "/NOMEM", "/NOWR"},
                                  output.Path());
        EXPECT_EQ(run.TubranRunExitCode, 1) << run.TubranRunErrors;
        EXPECT_EQ(LoggedVerdicts(run.TubranRunOutput),
                  std::vector<std::string>{ReadInPartLine(test.CaseContainer, test.CaseWords)});
        std::vector<std::string> lines = LogLines(run.TubranRunOutput);
        EXPECT_EQ(lines.back().rfind("Gyanús: 0, Vírusos: 0, Kiirtva: 0,", 0), 0u) << lines.back();
        EXPECT_EQ(FindingsFields(findings, "event,dos_name,reason"),
                  (std::vector<std::string>{std::string("incomplete|") + test.CaseContainer + "|" + test.CaseReason,
                                            "end|-|-"}));
    }
}

// ---- the findings file --------------------------------------------------------

// A finding inside an archive names the archive's host path and then the
// members' names as the archive stores them; one inside an image drive
// names the image and the names in it.
TEST_F(ArchiveTree, FindingsNameThePathThroughTheArchiveAsItIsStored) {
    ScratchDirectory output;
    std::string findings = output / "findings.jsonl";
    TubranRun run = RunTubran({"--no-wait", "--sorted", "--open-archives", "--drive", "C=" + Drive(), "--drive",
                               "A=" + Drive() + "/DISKS/DISK1.IMG", "--findings", findings, "--", "C:\\ARC", "/KILL",
                               "/NOMEM", "/NOWR"},
                              output.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    // The ZIP in the tree is written; the one inside it is not, and the
    // action says why.
    EXPECT_EQ(FindingsFields(findings, "event,drive,dos_name,path,virus,action"),
              (std::vector<std::string>{
                  "infected|C|C:\\ARC\\OUTER.ZIP\\GAME\\SETUP.EXE|ARC/OUTER.ZIP/Game/Setup.exe|PifPaf|removed",
                  "infected|C|C:\\ARC\\OUTER.ZIP\\INNER.ZIP\\X.COM|ARC/OUTER.ZIP/INNER.ZIP/X.COM|COMcom|read-only-container",
                  "end|-|-|-|-|-",
              }));
    // The outermost archive's file, and the member's path inside it.
    EXPECT_EQ(FindingsFields(findings, "absolute_path,container,member"),
              (std::vector<std::string>{
                  "-|" + Drive() + "/ARC/OUTER.ZIP|Game/Setup.exe",
                  "-|" + Drive() + "/ARC/OUTER.ZIP|INNER.ZIP/X.COM",
                  "-|-|-",
              }));

    std::string imageFindings = output / "image.jsonl";
    TubranRun image = RunTubran({"--no-wait", "--floppy", "A=" + Drive() + "/DISKS/DISK1.IMG", "--drive",
                                 "C=" + output.Path(), "--findings", imageFindings, "--", "A:\\", "/NOMEM", "/NOWR"},
                                output.Path());
    ASSERT_EQ(image.TubranRunExitCode, 0) << image.TubranRunErrors;
    EXPECT_EQ(FindingsFields(imageFindings, "event,drive,dos_name,path,absolute_path,container,member,virus,action").front(),
              "infected|A|A:\\GAMES\\TETRIS.COM|GAMES/TETRIS.COM|-|" + Drive() + "/DISKS/DISK1.IMG|GAMES/TETRIS.COM|Jesus|not-asked");
}

// Member names that climb out, start at the root, carry a drive letter or
// backslashes: a script that quarantines by the findings' paths must never
// be led outside the scanned directory.  A member's step that would lead
// elsewhere once the path is normalised stands as the alias the screen
// shows; a plain one as stored.  Every path field of every object,
// normalised (os.path.normpath) and resolved (os.path.realpath), stays
// inside the drive's directory.
TEST(ContainersEndToEnd, NoFindingsPathOfAHostileMemberNameLeadsOutOfTheTree) {
    using ContainerTest::MakeZip;
    HostTest::TestTree tree;
    const ByteString& jesus = Jesus().InfectedSampleBytes;
    ByteString inner = ContainerTest::ReadHostFile(MakeZip(tree, "inner.zip", {{"../../../INNER.COM", jesus, kStamp, true}}));
    const std::vector<std::string> hostile = {"../../../../ESCAPE.COM", "..",          "../..",
                                              "/ABSOLUTE.COM",          "\\..\\..\\BACK.COM", "C:\\DRIVE.COM",
                                              "C:/SLASH.COM",           "A/../../UP.COM", "..\\x/../Y.COM"};
    std::vector<ContainerTest::ZipMember> members;
    for (const std::string& name : hostile) members.push_back({name, jesus, kStamp, true});
    members.push_back({"../../IN.ZIP", inner, kStamp, true});
    const std::string drive = tree.Path("place/drive");
    WriteTree(drive, {{"NAMES.ZIP", Text(ContainerTest::ReadHostFile(MakeZip(tree, "names.zip", members)))}});
    ScratchDirectory output;
    std::string findings = output / "findings.jsonl";
    TubranRun run = RunTubran({"--no-wait", "--sorted", "--open-archives", "--drive", "C=" + drive, "--findings", findings,
                               "--", "C:\\", "/NOMEM", "/NOWR", "/ALL"},
                              output.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;

    const std::string script =
        "import json, os, sys\n"
        "root = os.path.realpath(sys.argv[2])\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    o = json.loads(line)\n"
        "    for key, value in sorted(o.items()):\n"
        "        if not key.endswith('path'): continue\n"
        "        full = value if key.endswith('absolute_path') else os.path.join(root, value)\n"
        "        for place in (os.path.normpath(full), os.path.realpath(full)):\n"
        "            if not place.startswith(root + os.sep): print('outside:', key, value)\n"
        "    if o['event'] == 'infected': print(o['dos_name'] + '|' + o['path'])\n";
    TubranRun checked = RunCommand({"python3", "-c", script, findings, drive}, "/");
    ASSERT_EQ(checked.TubranRunExitCode, 0) << checked.TubranRunErrors;
    EXPECT_EQ(LogLines(checked.TubranRunOutput),
              (std::vector<std::string>{
                  "C:\\NAMES.ZIP\\_~2|NAMES.ZIP/_~2",
                  "C:\\NAMES.ZIP\\ABSOLUTE.COM|NAMES.ZIP/ABSOLUTE.COM",
                  "C:\\NAMES.ZIP\\_~1\\_~2|NAMES.ZIP/_~1/_~2",
                  "C:\\NAMES.ZIP\\_~1\\_~1\\BACK.COM|NAMES.ZIP/_~1/_~1/BACK.COM",
                  "C:\\NAMES.ZIP\\_~1\\_~1\\_~1\\_~1\\ESCAPE.COM|NAMES.ZIP/_~1/_~1/_~1/_~1/ESCAPE.COM",
                  "C:\\NAMES.ZIP\\_~1\\_~1\\IN.ZIP\\_~1\\_~1\\_~1\\INNER.COM|NAMES.ZIP/_~1/_~1/IN.ZIP/_~1/_~1/_~1/INNER.COM",
                  "C:\\NAMES.ZIP\\_~1\\X\\_~1\\Y.COM|NAMES.ZIP/_~1/x/_~1/Y.COM",
                  "C:\\NAMES.ZIP\\C_~1\\DRIVE.COM|NAMES.ZIP/C:/DRIVE.COM",
                  "C:\\NAMES.ZIP\\C_~1\\SLASH.COM|NAMES.ZIP/C:/SLASH.COM",
                  "C:\\NAMES.ZIP\\A\\_~1\\_~1\\UP.COM|NAMES.ZIP/A/_~1/_~1/UP.COM",
              }));
}

// ---- the command line -----------------------------------------------------------

// A file that opens as no disk image, or as one whose root directory
// cannot be read at all, is refused with its own words, a path that is
// nothing at all with those of a missing directory; either is one line and
// the hint, exit code 2, and no run.
TEST(ContainersEndToEnd, ADriveThatIsNoReadableImageIsOneLineAndExitCodeTwo) {
    using ContainerTest::MakeZip;
    HostTest::TestTree tree;
    const std::string folder = tree.Path();
    WriteHostFile(folder + "/notanimage.txt", "Ez csak egy szöveg.\r\n");
    WriteHostFile(folder + "/empty.img", "");
    WriteHostFile(folder + "/zeros.img", std::string(1474560, '\0'));
    (void)MakeZip(tree, "archive.zip", {{"X.COM", CleanProgram(), kStamp, true}});
    ScratchDirectory partitions;
    WriteTree(partitions / "one", {{"A.COM", Text(CleanProgram())}});
    ASSERT_TRUE(MakeHardDiskImageOf({{partitions / "one", FatBits::Twelve, 2000}}, folder + "/disk.img"));
    std::string diskette = ContainerTest::MakeFatImage(tree, "whole.img", 12, 1440, {}, {});
    WriteHostFile(folder + "/cut.img", ReadHostFile(diskette).substr(0, 600));
    std::string fat32 = ReadHostFile(ContainerTest::MakeFatImage(tree, "fat32.img", 32, 34 * 1024, {}, {}));
    fat32.replace(44, 4, 4, '\0');  // the root's first cluster
    WriteHostFile(folder + "/rootless.img", fat32);
    const std::string unreadable = "Ez nem olvasható lemezkép: ";
    const std::string missing = "Nincs ilyen könyvtár: ";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--drive", "C=" + folder + "/notanimage.txt"}, unreadable + folder + "/notanimage.txt"},
        {{"--floppy", "A=" + folder + "/notanimage.txt"}, unreadable + folder + "/notanimage.txt"},
        {{"--drive=C=" + folder + "/empty.img"}, unreadable + folder + "/empty.img"},
        {{"--floppy", "B=" + folder + "/zeros.img"}, unreadable + folder + "/zeros.img"},
        // An archive is no disk.
        {{"--drive", "D=" + folder + "/archive.zip"}, unreadable + folder + "/archive.zip"},
        {{"--drive", "C=" + folder + "/disk.img@2"}, unreadable + folder + "/disk.img@2"},
        // A file system whose root cannot be read at all.
        {{"--floppy", "A=" + folder + "/cut.img"}, unreadable + folder + "/cut.img"},
        {{"--drive", "C=" + folder + "/rootless.img"}, unreadable + folder + "/rootless.img"},
        {{"--drive", "C=" + folder + "/missing.img"}, missing + folder + "/missing.img"},
        {{"--drive", "C=" + folder + "/missing.img@2"}, missing + folder + "/missing.img@2"},
    };
    for (const auto& [words, message] : cases) {
        std::vector<std::string> arguments{"--no-wait"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        arguments.insert(arguments.end(), {"--", "/NOMEM", "/NOWR"});
        TubranRun run = RunTubran(arguments, folder);
        EXPECT_EQ(run.TubranRunExitCode, 2) << message;
        EXPECT_EQ(run.TubranRunErrors, "tubran: " + message + "\n" + kUsageHint);
        EXPECT_EQ(run.TubranRunOutput, "") << message;
    }
    // The first partition of the same image is a drive.
    TubranRun first = RunTubran({"--no-wait", "--drive", "C=" + folder + "/disk.img@1", "--", "/NOMEM", "/NOWR"}, folder);
    EXPECT_EQ(first.TubranRunExitCode, 0) << first.TubranRunErrors;
}

}  // namespace

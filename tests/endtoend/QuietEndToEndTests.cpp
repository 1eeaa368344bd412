// --quiet over real trees: the findings, the notes on files and the totals
// of a run, each line byte for byte the line the whole line log has, and
// nothing else of the screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/HostTestTree.h"
#include "tests/fixtures/ProgramFixtures.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string SuspiciousProgram() {
    ProgramImage image = ProgramImage::ComWithNearJump(100, 900);
    image.PutAtEntry(4, HexBytes("E8 00 00 5B"));
    return image.Text();
}

std::string ZipNamedCom() {
    std::string zip(100, '\0');
    zip[0] = 'P';
    zip[1] = 'K';
    return zip;
}

// A ZIP cut inside its second member: the first one is read, the second
// cannot be, and the archive is read only in part.
std::string CutZip() {
    HostTest::TestTree tree;
    ByteString jesus = InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes;
    ByteString whole = ContainerTest::ReadHostFile(ContainerTest::MakeZip(
        tree, "cut.zip", {{"FIRST.COM", jesus, 0, false}, {"SECOND.COM", CleanComProgram(40000, 77), 0, true}}));
    size_t cut = 30 + 9 + jesus.size() + 30 + 10 + 400;
    return std::string(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
}

struct QuietCase {
    const char* QuietCaseWhat;
    std::vector<std::pair<std::string, std::string>> QuietCaseFiles;  // host path in the drive, bytes
    std::vector<std::string> QuietCaseOptions;  // host options besides the drive
    std::vector<std::string> QuietCaseWords;
    std::vector<std::string> QuietCaseLines;  // the quiet run's lines, UTF-8
};

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::string LinesText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

void MakeTree(const ScratchDirectory& drive, const QuietCase& test) {
    for (const auto& [path, bytes] : test.QuietCaseFiles) {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) MakeHostDirectory(drive / path.substr(0, slash));
        WriteHostFile(drive / path, bytes);
    }
}

// A run over a tree of its own, and what DOS sees of it afterwards: the
// final screen, the report file when there is one, and every file of the
// tree.
struct OwnTreeRun {
    TubranRun OwnTreeRunResult;
    std::string OwnTreeRunScreen;
    std::vector<std::pair<std::string, std::string>> OwnTreeRunFiles;  // path and bytes, the dump's own excluded
};

OwnTreeRun RunOverOwnTree(const QuietCase& test, const std::vector<std::string>& extraOptions) {
    ScratchDirectory drive;
    ScratchDirectory output;
    MakeTree(drive, test);
    std::vector<std::string> arguments = Joined(
        {"--no-wait", "--sorted", "--drive", "C=" + drive.Path(), "--screen-dump", output / "screen.bin"}, extraOptions);
    arguments = Joined(Joined(arguments, test.QuietCaseOptions), {"--"});
    arguments = Joined(Joined(arguments, test.QuietCaseWords), {"/NOMEM", "/NOWR"});
    OwnTreeRun run{RunTubran(arguments, drive.Path()), ReadHostFile(output / "screen.bin"), {}};
    TubranRun listed = RunCommand({"find", ".", "-type", "f"}, drive.Path());
    std::vector<std::string> paths = LogLines(listed.TubranRunOutput);
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) run.OwnTreeRunFiles.emplace_back(path, ReadHostFile(drive / path));
    return run;
}

// The whole log's lines that the quiet run is to show, in the whole log's
// order: each of them once.
std::string WholeLogFiltered(const std::string& wholeLog, const std::vector<std::string>& kept) {
    std::string filtered;
    for (const std::string& line : LogLines(wholeLog))
        if (std::find(kept.begin(), kept.end(), line) != kept.end()) filtered += line + "\n";
    return filtered;
}

const std::string kWinComRepaired = " == A WIN.COM-ot megpróbáltam kijavítani...(?) (Csak 3.1-hez jó!)";

const std::vector<QuietCase>& QuietCases() {
    static const std::string jesus = Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes);
    static const std::string antiWin = Text(InfectWithAntiWin(CleanComProgram(1000)).InfectedSampleBytes);
    static const std::string coincidence = Text(InfectWithCoincidence(CleanComProgram(1000)).InfectedSampleBytes);
    static const std::string winCom = Text(DamageWinCom(ProgramImage::Plain({0x90}, 2000).Bytes()).InfectedSampleBytes);
    static const std::string clean = Text(CleanComProgram(1000));
    static const std::vector<QuietCase> cases = {
        {"a removal on the file's row",
         {{"X.COM", jesus}, {"Y.COM", clean}},
         {},
         {"C:\\", "/KILL"},
         {"C:\\X.COM -- Jesus vírus!  == Jesus kiirtva...",
          "Gyanús: 0, Vírusos: 1, Kiirtva: 1, Ezen a lemezen: 2, Összesen: 2 file"}},
        {"findings only reported, in a subdirectory",
         {{"SUB/X.COM", jesus}, {"SUB/Z.COM", antiWin}, {"Y.COM", clean}},
         {},
         {"C:\\"},
         {"C:\\SUB\\X.COM -- Jesus vírus!", "C:\\SUB\\Z.COM -- AntiWin vírus!",
          "Gyanús: 0, Vírusos: 2, Kiirtva: 0, Ezen a lemezen: 3, Összesen: 3 file"}},
        {"a removal refused on a read-only drive",
         {{"X.COM", jesus}},
         {"--read-only"},
         {"C:\\", "/KILL"},
         {"C:\\X.COM -- Jesus vírus!  Nem tudom írni a file-t!!!",
          "Gyanús: 0, Vírusos: 1, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"}},
        {"coincidence told before its row ends",
         {{"X.COM", coincidence}, {"Y.COM", jesus}},
         {},
         {"C:\\", "/KILL"},
         {"C:\\X.COM -- Coincidence vírus!", "C:\\Y.COM -- Jesus vírus!",
          "Gyanús: 0, Vírusos: 2, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"}},
        {"the damaged WIN.COM, not written",
         {{"WIN.COM", winCom}},
         {},
         {"C:\\"},
         {"C:\\WIN.COM -- Az AntiWin véglegesen tönkretette a WIN.COM-ot!  Nem tudom írni a file-t!!!",
          "Gyanús: 0, Vírusos: 1, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"}},
        {"the damaged WIN.COM repaired, on two rows",
         {{"WIN.COM", winCom}},
         {},
         {"C:\\", "/KILL"},
         {"C:\\WIN.COM -- Az AntiWin véglegesen tönkretette a WIN.COM-ot!", kWinComRepaired,
          "Gyanús: 0, Vírusos: 1, Kiirtva: 1, Ezen a lemezen: 1, Összesen: 1 file"}},
        {"a suspicious file and its sample copy",
         {{"PLAY.COM", SuspiciousProgram()}},
         {},
         {"C:\\", "/FIND", "/MAIL"},
         {"C:\\PLAY.COM  Gyanús! Index:   288:4", "  Gyanús file másolata: C:\\PLAY.CO!",
          "Gyanús: 1, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"}},
        {"a note on a file",
         {{"PACK.COM", ZipNamedCom()}, {"X.COM", jesus}},
         {},
         {"C:\\", "/ALL", "/PAK"},
         {"C:\\PACK.COM ** ZIP-tömörített file(?). Belül nem nézem meg!...", "C:\\X.COM -- Jesus vírus!",
          "Gyanús: 0, Vírusos: 1, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"}},
        {"with a report file the findings are its own",
         {{"X.COM", jesus}},
         {},
         {"C:\\", "/REPORT"},
         {"Gyanús: 0, Vírusos: 1, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"}},
        {"a sample copy stands on the screen beside a report file",
         {{"PLAY.COM", SuspiciousProgram()}},
         {},
         {"C:\\", "/FIND", "/MAIL", "/REPORT"},
         {"C:\\PLAY.COM  Gyanús file másolata: C:\\PLAY.CO!",
          "Gyanús: 1, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"}},
        {"an archive read only in part",
         {{"ARC/CUT.ZIP", CutZip()}},
         {"--open-archives"},
         {"C:\\"},
         {"C:\\ARC\\CUT.ZIP\\FIRST.COM -- Jesus vírus!", "C:\\ARC\\CUT.ZIP\\SECOND.COM  A file nem olvasható.",
          "C:\\ARC\\CUT.ZIP ** Csak részben olvasható: sérült!",
          "Gyanús: 0, Vírusos: 1, Kiirtva: 0, Ezen a lemezen: 2, Összesen: 2 file"}},
        {"the totals of a drive's pass",
         {{"X.COM", jesus}},
         {},
         {"/FIX"},
         {"C:\\X.COM -- Jesus vírus!", "Ezen a lemezen: 1, Összesen: 1 file  Gyanús: 0, Vírusos: 1, Kiirtva: 0"}},
        {"a clean tree",
         {{"Y.COM", clean}},
         {},
         {"C:\\"},
         {"Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"}},
    };
    return cases;
}

// Each case runs twice over a tree of its own with the same words: the
// whole log and the quiet one.
TEST(QuietEndToEnd, EachLineIsTheWholeLogsLineOfAFindingANoteOrTheTotals) {
    for (const QuietCase& test : QuietCases()) {
        OwnTreeRun wholeRun = RunOverOwnTree(test, {});
        OwnTreeRun quietRun = RunOverOwnTree(test, {"--quiet"});
        const TubranRun& whole = wholeRun.OwnTreeRunResult;
        const TubranRun& quiet = quietRun.OwnTreeRunResult;
        // DOS sees the same run: its screen, its report and every file it changed.
        EXPECT_EQ(quietRun.OwnTreeRunScreen.size(), 4000u) << test.QuietCaseWhat;
        EXPECT_EQ(quietRun.OwnTreeRunScreen, wholeRun.OwnTreeRunScreen) << test.QuietCaseWhat;
        EXPECT_EQ(quietRun.OwnTreeRunFiles, wholeRun.OwnTreeRunFiles) << test.QuietCaseWhat;
        EXPECT_EQ(quiet.TubranRunOutput, LinesText(test.QuietCaseLines)) << test.QuietCaseWhat;
        EXPECT_EQ(WholeLogFiltered(whole.TubranRunOutput, test.QuietCaseLines), quiet.TubranRunOutput)
            << test.QuietCaseWhat << "\n" << whole.TubranRunOutput;
        EXPECT_EQ(quiet.TubranRunExitCode, whole.TubranRunExitCode) << test.QuietCaseWhat;
        EXPECT_EQ(quiet.TubranRunErrors, whole.TubranRunErrors) << test.QuietCaseWhat;
    }
}

// A terminal for the run's input and output, 80 x 25, that can show the
// drawing: what the run writes on it comes out on standard output.  With
// ESCAPE_AT set, Esc is typed once that text has appeared (or, so that a
// run never hangs the tests, after a long silence without it).
const char kOnATerminal[] = R"(
import fcntl, os, select, struct, subprocess, sys, termios
master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
run = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, TERM="xterm"))
os.close(slave)
written = b""
question = os.environ.get("ESCAPE_AT", "").encode()
while True:
    # A question that never shows gets its Esc after a long silence, so
    # that a run that hides it ends instead of waiting for ever.
    if question and not select.select([master], [], [], 20)[0]:
        os.write(master, b"\x1b")
        question = b""
        continue
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    written += chunk
    if question and question in written:
        os.write(master, b"\x1b")
        question = b""
run.wait()
sys.stdout.buffer.write(written)
)";

// The terminal ends each line with a carriage return before the line feed.
std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

TEST(QuietEndToEnd, OnATerminalTheSameLinesComeWithoutDrawing) {
    ScratchDirectory scripts;
    WriteHostFile(scripts / "on-terminal.py", kOnATerminal);
    for (const QuietCase& test : QuietCases()) {
        ScratchDirectory drive;
        MakeTree(drive, test);
        std::vector<std::string> command = {"python3", scripts / "on-terminal.py", TUBRAN_BINARY, "--no-wait",
                                            "--sorted", "--quiet", "--drive", "C=" + drive.Path()};
        command = Joined(Joined(command, test.QuietCaseOptions), {"--"});
        command = Joined(Joined(command, test.QuietCaseWords), {"/NOMEM", "/NOWR"});
        TubranRun run = RunCommand(command, drive.Path());
        EXPECT_EQ(WithoutCarriageReturns(run.TubranRunOutput), LinesText(test.QuietCaseLines)) << test.QuietCaseWhat;
    }
}

// A person at a terminal sees the question the run waits on, and the
// lines held before it; the answer given, the quiet lines go on.
TEST(QuietEndToEnd, OnATerminalAQuestionForAKeyIsShown) {
    ScratchDirectory scripts;
    WriteHostFile(scripts / "on-terminal.py", kOnATerminal);
    ScratchDirectory drive;
    WriteHostFile(drive / "X.COM", Text(InfectWithJesus(CleanComProgram(1000)).InfectedSampleBytes));
    const std::string question = "Újabb lemez vizsgálata a(z) A: meghajtóban? [Space],[Enter]-Igen, [Esc]-Nem";
    TubranRun run = RunCommand({"env", "ESCAPE_AT=" + question, "python3", scripts / "on-terminal.py", TUBRAN_BINARY,
                                "--no-wait", "--quiet", "--floppy", "A=" + drive.Path(), "--", "/REM", "/MANY",
                                "/NOMEM", "/NOWR"},
                               drive.Path());
    EXPECT_EQ(WithoutCarriageReturns(run.TubranRunOutput),
              "A:\\X.COM -- Jesus vírus!\n"
              "Ezen a lemezen: 1, Összesen: 1 file  Gyanús: 0, Vírusos: 1, Kiirtva: 0\n"
              "\n" + question + "\n");
}

}  // namespace

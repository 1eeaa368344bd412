/*
 * Runs the core on the fake machine, either as the whole program or as one stage of the scan, and
 * reads back the rows left on the screen. Both ways set the DOS command tail first and then hand a
 * body to Run, so the options are decoded inside the run. The screen rows are turned from code
 * page 437 into UTF-8, so tests can compare them with plain literals.
 */
#include "tests/unit/CoreTest.h"

#include <algorithm>

#include "app/Options.h"
#include "app/Run.h"
#include "console/Channels.h"
#include "scan/FileExamination.h"
#include "scan/RunState.h"
#include "scan/Walk.h"

FakeRunResult CoreTest::RunWithTail(const std::string& tail) {
    dos().SetCommandTail(tail);
    return Run([] { RunProgram(); });
}

FakeRunResult CoreTest::RunScanStage(const std::string& tail, std::function<void()> body) {
    dos().SetCommandTail(tail);
    return Run([this, body = std::move(body)] {
        ResetOptions();
        ResetChannels();
        ScanTotals = ScanTotalsRecord{};
        SplitCommandLine();
        BuildOptionString();
        DecodeOptions();
        OpenRunReport();
        console().Reset();
        body();
    });
}

FakeRunResult CoreTest::ExamineAsScanStage(const std::string& tail, const std::string& name) {
    return RunScanStage(tail, [name] {
        CurrentFileName.Assign(FakeText(name));
        ExamineFile(CurrentFileName);
    });
}

std::vector<std::string> CoreTest::ScreenLines() const {
    std::vector<std::string> lines;
    // Screen() is not a const method, hence the cast; the rows are only read here.
    for (const std::string& row : const_cast<FakePlatform&>(machine).Screen().FinalRows())
        lines.push_back(Cp437ToUtf8(row));
    return lines;
}

bool CoreTest::ScreenShows(const std::string& utf8Line) const {
    std::vector<std::string> lines = ScreenLines();
    return std::find(lines.begin(), lines.end(), utf8Line) != lines.end();
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string Cp(const std::string& utf8) { return Utf8ToCp437(utf8); }

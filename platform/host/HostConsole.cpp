#include "platform/host/HostConsole.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "base/Cp437.h"
#include "platform/host/HostCriticalErrors.h"
#include "platform/host/HostSignals.h"

static_assert(sizeof(ScreenCell) == 2, "a screen dump is the cells exactly as video memory holds them");

static constexpr uint8_t kBlinkBit = 0x80;
// During heavy output (a walk showing thousands of file names) the terminal
// is redrawn at most this often, and waiting input is looked at for Ctrl-C
// at most this often: the screen keeps up without a drawing per character.
static constexpr uint64_t kOutputIntervalMilliseconds = 30;

static uint64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// The started console, for the atexit handler: whatever way the program
// ends through exit(), the terminal is put back.
static HostConsole* g_startedConsole = nullptr;

static void FinishStartedConsole() {
    if (g_startedConsole != nullptr) g_startedConsole->Finish();
}

// The drawing needs a terminal that moves its cursor and holds 80 x 25.
static HostOutputMode OutputModeFor(int outputFd) {
    bool drawable = isatty(outputFd) && TerminalKindFromEnvironment() == HostTerminalKind::Drawing &&
                    TerminalFitOf(outputFd) == HostTerminalFit::Fits;
    return drawable ? HostOutputMode::Terminal : HostOutputMode::LineLog;
}

HostScreenCells::HostScreenCells() {
    for (ScreenCell& cell : m_screenCells) cell = ScreenCell{' ', 7};
}

HostConsole::HostConsole(int inputFd, int outputFd, HostWaits waits, std::function<void()> onBreak)
    : TextScreen(static_cast<HostScreenCells&>(*this)),
      m_inputFd(inputFd),
      m_outputFd(outputFd),
      m_waits(waits),
      m_onBreak(std::move(onBreak)),
      m_outputMode(OutputModeFor(outputFd)),
      m_keySource(isatty(inputFd) ? KeySource::Terminal : KeySource::Stream),
      m_keyboard(
          inputFd, m_keySource, [this] { NoticeBreak(); },
          [this] {
              CheckBreakSignal();
              FollowTerminalResize();
          }),
      m_output(outputFd),
      m_painter(ColoursFromEnvironment()),
      m_lastShownAt(MonotonicMilliseconds()) {
    // A DOS program starts with the attribute found under the cursor, without
    // blinking.
    uint16_t cursorCell = static_cast<uint16_t>(ScreenRow() * kScreenColumns + ScreenColumn());
    TextScreen::SetAttribute(m_screenCells[cursorCell].ScreenCellAttribute & ~kBlinkBit);
}

HostConsole::~HostConsole() { Finish(); }

void HostConsole::KeepLogLines(HostLogLines lines) {
    m_logLines = lines;
    if (lines == HostLogLines::Findings) m_outputMode = HostOutputMode::LineLog;
}

void HostConsole::FollowScanEvent(const ScanEvent& event) {
    if (m_finished || m_logLines != HostLogLines::Findings) return;
    m_quietLog.FollowScanEvent(event, m_output.Pending());
    m_output.Flush();
}

void HostConsole::Start() {
    if (m_started || m_finished) return;
    m_started = true;
    InstallConsoleSignalHandlers();
    if (m_keySource == KeySource::Terminal) (void)m_rawKeyboard.Enter(m_inputFd);
    g_startedConsole = this;
    static bool atexitRegistered = false;
    if (!atexitRegistered) atexitRegistered = atexit(FinishStartedConsole) == 0;
}

void HostConsole::Finish() {
    if (m_finished) return;
    FollowTerminalResize();
    if (m_outputMode == HostOutputMode::Terminal) {
        Paint();
        if (m_painter.HasPainted()) HostTerminalPainter::AppendLeavingSequence(m_output.Pending());
    } else if (!m_logLineBegun.empty() || !RowText(m_screenCells, ScreenRow()).empty()) {
        AppendLogLine(ScreenRow());
    }
    m_output.Flush();
    m_finished = true;
    MarkTerminalDrawn(-1);
    m_rawKeyboard.Leave();
    if (m_started) RemoveConsoleSignalHandlers();
    if (g_startedConsole == this) g_startedConsole = nullptr;
}

bool HostConsole::WriteScreenDump(const std::string& path) const {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = fwrite(m_screenCells, sizeof m_screenCells, 1, file) == 1;
    return fclose(file) == 0 && written;
}

std::string HostConsole::RowText(const ScreenCell* cells, uint8_t row) {
    const ScreenCell* rowCells = cells + row * kScreenColumns;
    int length = kScreenColumns;
    while (length > 0 && kCp437ToUnicode[rowCells[length - 1].ScreenCellCharacter] == u' ') --length;
    std::string text;
    for (int column = 0; column < length; ++column) AppendCp437AsUtf8(text, rowCells[column].ScreenCellCharacter);
    return text;
}

std::string HostConsole::WholeRowText(const ScreenCell* cells, uint8_t row) {
    const ScreenCell* rowCells = cells + row * kScreenColumns;
    std::string text;
    for (int column = 0; column < kScreenColumns; ++column) AppendCp437AsUtf8(text, rowCells[column].ScreenCellCharacter);
    return text;
}

// ---------------------------------------------------------------------------
// Output

// A walk writes a hundred characters per file it examines, so the usual
// case (no break waiting, a line log, whose lines go out as they end) is
// looked at here in line, the rest out of it.
template <typename Writing>
void HostConsole::WriteLookingForBreak(const Writing& writing) {
    bool quietLog = !m_finished && m_outputMode == HostOutputMode::LineLog && m_keySource != KeySource::Terminal;
    if (quietLog) {
        CheckBreakSignal();
        writing();
        return;
    }
    CheckBreakWhileWriting();
    writing();
    ShowWhileWriting();
}

void HostConsole::Write(uint8_t character) {
    WriteLookingForBreak([&] { TextScreen::Write(character); });
}

// A text is one run, looked at for a break once, as the DOS console does.
void HostConsole::WriteText(TextView text) {
    if (text.IsEmpty()) return;
    WriteLookingForBreak([&] { TextScreen::WriteText(text); });
}

void HostConsole::ShowNow() { BringOutputUpToDate(); }

void HostConsole::SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    TextScreen::SetWindow(left, top, right, bottom);
}

void HostConsole::ClearWindow() { TextScreen::ClearWindow(); }

void HostConsole::MoveCursor(uint8_t column, uint8_t row) { TextScreen::MoveCursor(column, row); }

void HostConsole::DeleteLine() { TextScreen::DeleteLine(); }

void HostConsole::ShowWhileWriting() {
    if (m_finished || m_outputMode != HostOutputMode::Terminal) return;
    if (MonotonicMilliseconds() - m_lastShownAt >= kOutputIntervalMilliseconds) Paint();
}

// DOS notices Ctrl-Break on console output.  A terminal's Ctrl-C is a byte
// of input, so the waiting input is taken in now and then while writing.
void HostConsole::CheckBreakWhileWriting() {
    if (m_finished) return;
    CheckBreakSignal();
    if (!m_started || m_keySource != KeySource::Terminal) return;
    uint64_t now = MonotonicMilliseconds();
    if (now - m_lastInputCheckAt < kOutputIntervalMilliseconds) return;
    m_lastInputCheckAt = now;
    m_keyboard.CollectWaitingInput();
}

// A terminating signal ends the program as Ctrl-Break does; the host's end
// then ends the process by the signal itself.
void HostConsole::CheckBreakSignal() {
    if (TakeBreakRequest() || NotedTerminatingSignal() != 0 || m_breakWaiting) NoticeBreak();
}

// At the critical-error prompt the program is inside the failing call and
// cannot end: the break waits for the first write or key after the call.
void HostConsole::NoticeBreak() {
    if (HandlingCriticalError()) {
        m_breakWaiting = true;
        return;
    }
    m_breakWaiting = false;
    if (m_onBreak) m_onBreak();
}

void HostConsole::BringOutputUpToDate() {
    if (m_finished) return;
    if (m_outputMode == HostOutputMode::Terminal) Paint();
    m_output.Flush();
}

void HostConsole::Paint() {
    FollowTerminalResize();
    if (m_outputMode != HostOutputMode::Terminal) return;
    m_painter.Paint(m_screenCells, ScreenColumn(), ScreenRow(), m_output.Pending());
    m_lastShownAt = MonotonicMilliseconds();
    if (m_painter.HasPainted()) MarkTerminalDrawn(m_outputFd);
    m_output.Flush();
}

// A terminal that shrank below 80 x 25 shows the line log from then on; one
// that grows again keeps it, so that the output does not jump between the
// two forms.  The resize is looked at when the console draws, when a row is
// left and while it waits for a key.
void HostConsole::FollowTerminalResize() {
    if (m_finished || m_outputMode != HostOutputMode::Terminal || !TakeTerminalResize()) return;
    if (TerminalFitOf(m_outputFd) == HostTerminalFit::TooSmall) SwitchToLineLog();
}

// The drawing is wiped, and the rows above the cursor (from the first one
// holding text) start the log, so that it goes on from the cursor's row as
// the log of a pipe would.
void HostConsole::SwitchToLineLog() {
    m_outputMode = HostOutputMode::LineLog;
    if (m_painter.HasPainted()) m_output.Append("\x1b[0m\x1b[?25h\x1b[H\x1b[2J");
    MarkTerminalDrawn(-1);
    uint8_t firstRow = 0;
    while (firstRow < ScreenRow() && RowText(m_screenCells, firstRow).empty()) ++firstRow;
    for (uint8_t row = firstRow; row < ScreenRow(); ++row) AppendLogLine(row);
    m_output.Flush();
}

// Called before the line end or wrap takes effect, so before any scroll: the
// row still holds what was written on it.  Each line goes out at once when
// it ends, so that a reader of a pipe (tee) sees the run as it goes; a row
// the text wrapped out of is kept until the line ends, as the screen's
// width is no line's end to a script reading the log.
void HostConsole::RowLeft(uint8_t screenRow, RowLeaving leaving) {
    FollowTerminalResize();
    if (m_finished || m_outputMode != HostOutputMode::LineLog) return;
    if (leaving == RowLeaving::Wrap) {
        m_logLineBegun += WholeRowText(m_screenCells, screenRow);
        return;
    }
    AppendLogLine(screenRow);
    m_output.Flush();
}

// A line without the blanks at its end, as the rows of the log are.
void HostConsole::AppendLogLine(uint8_t screenRow) {
    std::string line = std::move(m_logLineBegun);
    m_logLineBegun.clear();
    line += RowText(m_screenCells, screenRow);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (m_logLines == HostLogLines::Findings) {
        m_quietLog.TakeEndedLine(std::move(line), m_output.Pending());
        return;
    }
    m_output.Append(line);
    m_output.Append("\n");
}

void HostConsole::BellRung() {
    if (m_finished || m_outputMode != HostOutputMode::Terminal) return;
    Paint();
    if (m_outputMode != HostOutputMode::Terminal) return;
    m_output.Append("\a");
    m_output.Flush();
}

// ---------------------------------------------------------------------------
// Keys, time and sound

// A person at a terminal sees the question the program waits on, --quiet
// or not; keys from a pipe answer it unseen.
uint8_t HostConsole::ReadKey() {
    CheckBreakSignal();
    if (m_logLines == HostLogLines::Findings && m_keySource == KeySource::Terminal && !m_finished)
        m_quietLog.ReleaseHeldLines(m_output.Pending());
    BringOutputUpToDate();
    return m_keyboard.ReadKey();
}

bool HostConsole::KeyPressed() {
    CheckBreakSignal();
    BringOutputUpToDate();
    return m_keyboard.KeyPressed();
}

void HostConsole::Wait(uint16_t milliseconds) {
    BringOutputUpToDate();
    if (m_waits == HostWaits::Skipped) return;
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// The host has no PC speaker; the tones of the program are not imitated.
void HostConsole::StartTone(uint16_t hertz) { (void)hertz; }

void HostConsole::StopTone() {}

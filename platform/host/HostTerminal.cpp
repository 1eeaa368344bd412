#include "platform/host/HostTerminal.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/Cp437.h"
#include "platform/host/HostSignals.h"

void AppendCp437AsUtf8(std::string& out, uint8_t character) {
    char16_t codePoint = kCp437ToUnicode[character];
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

void HostOutputBuffer::Flush() {
    size_t done = 0;
    while (!m_broken && done < m_pending.size()) {
        ssize_t written = write(m_fd, m_pending.data() + done, m_pending.size() - done);
        if (written > 0)
            done += static_cast<size_t>(written);
        else if (written < 0 && errno == EINTR)
            continue;
        else
            m_broken = true;
    }
    m_pending.clear();
}

// ---------------------------------------------------------------------------
// What the terminal takes

HostTerminalFit TerminalFitOf(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return HostTerminalFit::Fits;
    bool holdsScreen = size.ws_col >= kScreenColumns && size.ws_row >= kScreenRows;
    return holdsScreen ? HostTerminalFit::Fits : HostTerminalFit::TooSmall;
}

HostTerminalKind TerminalKindFromEnvironment() {
    const char* name = getenv("TERM");
    bool dumb = name == nullptr || name[0] == '\0' || strcmp(name, "dumb") == 0;
    return dumb ? HostTerminalKind::Dumb : HostTerminalKind::Drawing;
}

HostColours ColoursFromEnvironment() {
    const char* noColour = getenv("NO_COLOR");
    return noColour != nullptr && noColour[0] != '\0' ? HostColours::TerminalDefault : HostColours::Pc;
}

// ---------------------------------------------------------------------------
// Drawing

// The PC numbers its eight colours blue-first (1 blue, 4 red), ANSI red-first.
static constexpr uint8_t kAnsiColourOfPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
static constexpr uint8_t kBlinkBit = 0x80;
static constexpr uint8_t kBrightForegroundBit = 0x08;

static void AppendCursorPosition(std::string& out, uint8_t column, uint8_t row) {
    out += "\x1b[";
    out += std::to_string(row + 1);
    out += ';';
    out += std::to_string(column + 1);
    out += 'H';
}

HostTerminalPainter::HostTerminalPainter(HostColours colours) : m_colours(colours) {
    for (ScreenCell& cell : m_shown) cell = ScreenCell{' ', 7};
}

void HostTerminalPainter::AppendAttributeSequence(std::string& out, uint8_t attribute) {
    unsigned foreground = kAnsiColourOfPcColour[attribute & 7];
    foreground += (attribute & kBrightForegroundBit) ? 90 : 30;
    unsigned background = 40 + kAnsiColourOfPcColour[(attribute >> 4) & 7];
    out += "\x1b[0;";
    out += std::to_string(foreground);
    out += ';';
    out += std::to_string(background);
    if (attribute & kBlinkBit) out += ";5";
    out += 'm';
}

void HostTerminalPainter::Paint(const ScreenCell* cells, uint8_t cursorColumn, uint8_t cursorRow, std::string& out) {
    std::string rows;
    for (uint8_t row = 0; row < kScreenRows; ++row) PaintRow(cells, row, rows);
    bool cursorMoved = cursorColumn != m_shownCursorColumn || cursorRow != m_shownCursorRow;
    if (rows.empty() && !cursorMoved && m_painted) return;

    if (!m_painted) out += "\x1b[0m\x1b[H\x1b[2J";
    if (!rows.empty()) {
        // The cursor hidden while it runs over the rows, so that it does not
        // flicker across the screen.
        out += "\x1b[?25l";
        out += rows;
        out += "\x1b[0m";
    }
    AppendCursorPosition(out, cursorColumn, cursorRow);
    if (!rows.empty()) out += "\x1b[?25h";
    m_painted = true;
    m_shownCursorColumn = cursorColumn;
    m_shownCursorRow = cursorRow;
}

// Writes out the stretch of the row from its first to its last changed cell;
// on the first drawing every cell counts as changed, since the terminal's
// own colours are not the PC's light grey on black.
void HostTerminalPainter::PaintRow(const ScreenCell* cells, uint8_t row, std::string& out) {
    const ScreenCell* wanted = cells + row * kScreenColumns;
    ScreenCell* shown = m_shown + row * kScreenColumns;
    auto differs = [&](int column) {
        return !m_painted || wanted[column].ScreenCellCharacter != shown[column].ScreenCellCharacter ||
               wanted[column].ScreenCellAttribute != shown[column].ScreenCellAttribute;
    };
    int first = 0;
    while (first < kScreenColumns && !differs(first)) ++first;
    if (first == kScreenColumns) return;
    int last = kScreenColumns - 1;
    while (!differs(last)) --last;

    AppendCursorPosition(out, static_cast<uint8_t>(first), row);
    int attributeInForce = -1;
    for (int column = first; column <= last; ++column) {
        if (m_colours == HostColours::Pc && wanted[column].ScreenCellAttribute != attributeInForce) {
            attributeInForce = wanted[column].ScreenCellAttribute;
            AppendAttributeSequence(out, wanted[column].ScreenCellAttribute);
        }
        AppendCp437AsUtf8(out, wanted[column].ScreenCellCharacter);
        shown[column] = wanted[column];
    }
}

void HostTerminalPainter::AppendLeavingSequence(std::string& out) {
    out += "\x1b[0m\x1b[?25h";
    AppendCursorPosition(out, 0, kScreenRows - 1);
    out += "\r\n";
}

// ---------------------------------------------------------------------------
// Keyboard mode and signals

// What the terminating-signal handlers need to put the terminal back; kept
// in plain variables, as a signal handler may only touch those.
volatile sig_atomic_t g_breakRequested = 0;
volatile sig_atomic_t g_terminalResized = 0;
static int g_rawKeyboardFd = -1;
static termios g_rawKeyboardFound;
static int g_drawnOutputFd = -1;

bool HostRawKeyboardMode::Enter(int fd) {
    if (m_fd >= 0 || !isatty(fd) || tcgetattr(fd, &m_found) != 0) return false;
    termios raw = m_found;
    // Enter gives 13 and Ctrl-C gives 3, as on the PC keyboard; output
    // processing stays as found.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT | INPCK);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
    m_fd = fd;
    g_rawKeyboardFound = m_found;
    g_rawKeyboardFd = fd;
    return true;
}

void HostRawKeyboardMode::Leave() {
    if (m_fd < 0) return;
    g_rawKeyboardFd = -1;
    tcsetattr(m_fd, TCSADRAIN, &m_found);
    m_fd = -1;
}

void MarkTerminalDrawn(int outputFd) { g_drawnOutputFd = outputFd; }

static void NoteBreakSignal(int) { g_breakRequested = 1; }

static void NoteTerminalResize(int) { g_terminalResized = 1; }

static struct sigaction g_previousInterrupt, g_previousTerminate, g_previousHangup, g_previousPipe, g_previousResize;
static bool g_signalHandlersInstalled = false;

static struct sigaction* PreviousActionOf(int signalNumber) {
    return signalNumber == SIGTERM ? &g_previousTerminate : &g_previousHangup;
}

static void RestoreTerminalAndResignal(int signalNumber) {
    RemovePendingTemporaryFile();
    if (g_rawKeyboardFd >= 0) tcsetattr(g_rawKeyboardFd, TCSANOW, &g_rawKeyboardFound);
    if (g_drawnOutputFd >= 0) {
        static const char kReset[] = "\x1b[0m\x1b[?25h\r\n";
        ssize_t ignored = write(g_drawnOutputFd, kReset, sizeof kReset - 1);
        (void)ignored;
    }
    sigaction(signalNumber, PreviousActionOf(signalNumber), nullptr);
    raise(signalNumber);
}

static void InstallAction(int signalNumber, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep file reads of the scan from failing with
    // EINTR; the console's own waits for a key use poll, which still wakes.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, previous);
}

// The first terminating signal is noted for the program to end by when it
// can; a second one takes its normal course at once, the terminal put back
// first.
static void NoteTerminatingSignal(int signalNumber) {
    if (g_terminatingSignal == 0) {
        g_terminatingSignal = signalNumber;
        return;
    }
    RestoreTerminalAndResignal(signalNumber);
}

// A signal that the caller chose to ignore (nohup) stays ignored.
static void InstallTerminationGuard(int signalNumber, struct sigaction* previous) {
    sigaction(signalNumber, nullptr, previous);
    if (previous->sa_handler == SIG_DFL) InstallAction(signalNumber, NoteTerminatingSignal, nullptr);
}

void InstallConsoleSignalHandlers() {
    if (g_signalHandlersInstalled) return;
    g_breakRequested = 0;
    InstallAction(SIGINT, NoteBreakSignal, &g_previousInterrupt);
    InstallTerminationGuard(SIGTERM, &g_previousTerminate);
    InstallTerminationGuard(SIGHUP, &g_previousHangup);
    InstallAction(SIGPIPE, SIG_IGN, &g_previousPipe);
    g_terminalResized = 0;
    InstallAction(SIGWINCH, NoteTerminalResize, &g_previousResize);
    g_signalHandlersInstalled = true;
}

void RemoveConsoleSignalHandlers() {
    if (!g_signalHandlersInstalled) return;
    sigaction(SIGINT, &g_previousInterrupt, nullptr);
    sigaction(SIGTERM, &g_previousTerminate, nullptr);
    sigaction(SIGHUP, &g_previousHangup, nullptr);
    sigaction(SIGPIPE, &g_previousPipe, nullptr);
    sigaction(SIGWINCH, &g_previousResize, nullptr);
    g_signalHandlersInstalled = false;
    g_breakRequested = 0;
}


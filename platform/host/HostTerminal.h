#pragma once
// The terminal side of the host console: CP437 shown as UTF-8, the output
// buffer that keeps the console from making a system call per character, the
// ANSI drawing of the 80 x 25 cell model, whether a terminal can take that
// drawing, raw keyboard mode, and Ctrl-C.

#include <signal.h>
#include <stdint.h>
#include <termios.h>

#include <string>

#include "platform/TextScreen.h"

// The UTF-8 form of the glyph a PC shows for a CP437 byte.
void AppendCp437AsUtf8(std::string& out, uint8_t character);

// Bytes for a file descriptor, collected until the console flushes them (a
// drawing, a line of the line log).  A descriptor that stops taking output
// (a closed pipe) makes the rest vanish silently: the console never reports
// a write failure of its own.
class HostOutputBuffer {
public:
    explicit HostOutputBuffer(int fd) : m_fd(fd) {}

    void Append(const std::string& bytes) { m_pending += bytes; }
    void Append(const char* bytes) { m_pending += bytes; }
    std::string& Pending() { return m_pending; }
    void Flush();

private:

    int m_fd;
    bool m_broken = false;
    std::string m_pending;
};

// Whether a terminal's window holds the 80 x 25 screen.  A terminal that
// tells no size (a serial line gives 0 x 0) is taken to hold it.
enum class HostTerminalFit { Fits, TooSmall };
[[nodiscard]] HostTerminalFit TerminalFitOf(int fd);
// TERM unset, empty or "dumb" names a terminal without cursor movement, on
// which the screen cannot be drawn.
enum class HostTerminalKind { Drawing, Dumb };
[[nodiscard]] HostTerminalKind TerminalKindFromEnvironment();

// NO_COLOR set to anything but the empty word: the screen is drawn in the
// terminal's own colours, the PC attributes left out.
enum class HostColours { Pc, TerminalDefault };
[[nodiscard]] HostColours ColoursFromEnvironment();

// Brings a terminal from what it shows to what the cell model holds, with
// ANSI sequences.  The first drawing clears the terminal and draws every
// cell; later ones redraw only the changed stretch of each row.
class HostTerminalPainter {
public:
    explicit HostTerminalPainter(HostColours colours = HostColours::Pc);

    void Paint(const ScreenCell* cells, uint8_t cursorColumn, uint8_t cursorRow, std::string& out);
    [[nodiscard]] bool HasPainted() const { return m_painted; }
    // Default colours, a visible cursor, and the cursor on the line below
    // the drawn screen, so that the shell's prompt does not cover it.
    static void AppendLeavingSequence(std::string& out);
    // The SGR sequence for a PC text attribute.
    static void AppendAttributeSequence(std::string& out, uint8_t attribute);

private:
    void PaintRow(const ScreenCell* cells, uint8_t row, std::string& out);

    HostColours m_colours;
    ScreenCell m_shown[kScreenCells];
    bool m_painted = false;
    uint8_t m_shownCursorColumn = 0, m_shownCursorRow = 0;
};

// Raw keyboard mode on a terminal: no echo, no line editing, and Ctrl-C as a
// plain byte 3 instead of a signal, so that the console can treat it as the
// PC's Ctrl-Break.  Leave() puts back the settings found, exactly.
class HostRawKeyboardMode {
public:
    [[nodiscard]] bool Enter(int fd);
    void Leave();
    [[nodiscard]] bool IsActive() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    termios m_found{};
};

// The signals the console takes over while it runs.  Ctrl-C arriving as
// SIGINT (input that is not a terminal) only raises a flag, which the console
// notices when it writes or reads a key, as DOS notices Ctrl-Break.  A
// terminating signal (SIGTERM, SIGHUP) is noted the same way (HostSignals.h);
// a second one puts back the terminal settings and colours and takes its
// normal course at once.  SIGPIPE is ignored so that a closed output pipe
// cannot end the run with the keyboard left raw.  SIGWINCH only raises a
// flag, which the console looks at when it draws or waits for a key.
void InstallConsoleSignalHandlers();
void RemoveConsoleSignalHandlers();
// Raised by the SIGINT handler.  Looked at for every character written, so
// taking it is inline.
extern volatile sig_atomic_t g_breakRequested;
[[nodiscard]] inline bool TakeBreakRequest() {
    if (!g_breakRequested) return false;
    g_breakRequested = 0;
    return true;
}
// Raised by the SIGWINCH handler: the terminal's size may have changed.
extern volatile sig_atomic_t g_terminalResized;
[[nodiscard]] inline bool TakeTerminalResize() {
    if (!g_terminalResized) return false;
    g_terminalResized = 0;
    return true;
}
// Tells the terminating-signal handlers that this fd shows the drawn screen
// (-1: none), so that they reset its colours and show its cursor.
void MarkTerminalDrawn(int outputFd);

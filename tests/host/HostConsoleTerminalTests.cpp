// The host console drawn on a terminal: the ANSI sequences of the painter,
// the PC colours, the drawing of a running console on a pseudo-terminal, and
// the line log on a terminal that cannot show the drawing.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/HostConsole.h"
#include "platform/host/HostTerminal.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace {

using HostTest::ScopedEnvironmentVariable;

// Cells for driving the painter directly, without a console or a terminal.
struct BlankScreen {
    ScreenCell Cells[kScreenCells];
    BlankScreen() {
        for (ScreenCell& cell : Cells) cell = ScreenCell{' ', 7};
    }
    // Returns a reference, so a test changes a single cell between two drawings. Positions count
    // from 1, whereas the cursor given to Paint counts from 0.
    ScreenCell& At(uint8_t columnFromOne, uint8_t rowFromOne) {
        return Cells[(rowFromOne - 1) * kScreenColumns + columnFromOne - 1];
    }
};

// Counts occurrences that do not overlap. The part must not be empty: the search would then find
// the same place again and never end.
size_t CountOf(const std::string& text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(HostConsolePainter, FirstDrawingClearsAndDrawsEveryCellInLightGreyOnBlack) {
    BlankScreen screen;
    screen.At(1, 1) = ScreenCell{'A', 7};
    HostTerminalPainter painter;
    std::string out;
    // The cursor is column 1, row 0 counted from 0, which comes out as "\x1b[1;2H", row first and
    // counted from 1.
    painter.Paint(screen.Cells, 1, 0, out);

    std::string expected = "\x1b[0m\x1b[H\x1b[2J\x1b[?25l";
    // Each row gets its own cursor move and its own attribute sequence, even though the attribute
    // stays 7 throughout. The cursor is hidden before the first row and shown again after the
    // last.
    for (int row = 1; row <= 25; ++row) {
        expected += "\x1b[" + std::to_string(row) + ";1H\x1b[0;37;40m";
        expected += row == 1 ? "A" + std::string(79, ' ') : std::string(80, ' ');
    }
    expected += "\x1b[0m\x1b[1;2H\x1b[?25h";
    EXPECT_EQ(out, expected);
}

TEST(HostConsolePainter, LaterDrawingsRewriteOnlyTheChangedStretchOfARow) {
    BlankScreen screen;
    HostTerminalPainter painter;
    std::string first;
    // Gives the painter a drawing to compare with; its output does not matter here.
    painter.Paint(screen.Cells, 0, 0, first);

    screen.At(5, 3) = ScreenCell{0x93, 0x1E};  // ő, yellow on blue
    screen.At(6, 3) = ScreenCell{'x', 0x9F};   // blinking white on blue
    // Column 7 stays unchanged between the changed columns 6 and 8. The stretch runs from the
    // first change to the last, so its blank is drawn again in its own light grey.
    screen.At(8, 3) = ScreenCell{'y', 0x9F};
    std::string out;
    painter.Paint(screen.Cells, 8, 2, out);
    EXPECT_EQ(out,
              "\x1b[?25l\x1b[3;5H\x1b[0;93;44m\xC5\x91\x1b[0;97;44;5mx\x1b[0;37;40m \x1b[0;97;44;5my"
              "\x1b[0m\x1b[3;9H\x1b[?25h");

    std::string unchanged;
    // The same cells and the same cursor give no bytes at all, not even the hiding and showing of
    // the cursor.
    painter.Paint(screen.Cells, 8, 2, unchanged);
    EXPECT_EQ(unchanged, "");

    std::string cursorOnly;
    // If just the cursor moved, a single move is enough: column 79, row 24 from 0 becomes row 25,
    // column 80.
    painter.Paint(screen.Cells, 79, 24, cursorOnly);
    EXPECT_EQ(cursorOnly, "\x1b[25;80H");
}

TEST(HostConsolePainter, PcColoursMapToAnsiColoursWithBrightAndBlink) {
    struct Case {
        uint8_t Attribute;
        const char* Sequence;
    };
    // The PC has blue in bit 0 and red in bit 2, ANSI the other way round, so 1 becomes 34 and 4
    // becomes 31. Bit 3 turns the 30s into the 90s. Bit 7 is blinking, not a bright background:
    // 0x97 has background 1 (44) plus 5. The leading 0 clears whatever the sequence before it had
    // set, blinking included.
    const Case cases[] = {
        {0x07, "\x1b[0;37;40m"},   {0x00, "\x1b[0;30;40m"},   {0x01, "\x1b[0;34;40m"},   {0x02, "\x1b[0;32;40m"},
        {0x03, "\x1b[0;36;40m"},   {0x04, "\x1b[0;31;40m"},   {0x05, "\x1b[0;35;40m"},   {0x06, "\x1b[0;33;40m"},
        {0x08, "\x1b[0;90;40m"},   {0x0C, "\x1b[0;91;40m"},   {0x0E, "\x1b[0;93;40m"},   {0x0F, "\x1b[0;97;40m"},
        {0x70, "\x1b[0;30;47m"},   {0x17, "\x1b[0;37;44m"},   {0x47, "\x1b[0;37;41m"},   {0x87, "\x1b[0;37;40;5m"},
        {0x97, "\x1b[0;37;44;5m"}, {0xFF, "\x1b[0;97;47;5m"},
    };
    for (const Case& testCase : cases) {
        std::string out;
        HostTerminalPainter::AppendAttributeSequence(out, testCase.Attribute);
        // The cast to int matters: a uint8_t would be printed as a character instead of a number.
        EXPECT_EQ(out, testCase.Sequence) << std::hex << int(testCase.Attribute);
    }
}

// The terminal a console starts on: its window and the environment's TERM
// and NO_COLOR (nullptr: unset).  0 x 0 is a terminal that tells no size.
enum class TerminalKeys { None, FromTheTerminal };

// The defaults describe a terminal the console draws on, with no keys to read; a test changes just
// the condition it is about.
struct TerminalConditions {
    TerminalKeys TerminalKeySource = TerminalKeys::None;
    uint16_t TerminalColumns = 80;
    uint16_t TerminalRows = 25;
    const char* TerminalName = "xterm";
    const char* TerminalNoColour = nullptr;
};

// Changes the size and no more. The pseudo-terminal is not the controlling terminal of the test
// process, so no SIGWINCH arrives by itself and the resize tests send it.
void SetWindowSize(int fd, uint16_t columns, uint16_t rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    EXPECT_EQ(ioctl(fd, TIOCSWINSZ, &size), 0);
}

// A console drawing on a pseudo-terminal whose output the test collects.
class TerminalScreenConsole {
public:
    // TERM, NO_COLOR and the window size are set before the console is built, because its output
    // mode can already be asked for right after that. The collecting thread starts last, when the
    // members it uses exist.
    explicit TerminalScreenConsole(const TerminalConditions& conditions = {})
        : m_terminalName("TERM", conditions.TerminalName), m_noColour("NO_COLOR", conditions.TerminalNoColour) {
        EXPECT_EQ(openpty(&m_master, &m_slave, nullptr, nullptr, nullptr), 0);
        // No output processing, so that the bytes read are the bytes written.
        termios settings{};
        tcgetattr(m_slave, &settings);
        cfmakeraw(&settings);
        tcsetattr(m_slave, TCSANOW, &settings);
        SetWindowSize(m_slave, conditions.TerminalColumns, conditions.TerminalRows);
        bool keysFromTheTerminal = conditions.TerminalKeySource == TerminalKeys::FromTheTerminal;
        // A duplicate, so that the destructor can close m_input and m_slave separately in either
        // case.
        m_input = keysFromTheTerminal ? dup(m_slave) : open("/dev/null", O_RDONLY);
        m_console = std::make_unique<HostConsole>(m_input, m_slave, HostWaits::Skipped, nullptr);
        m_collector = std::thread([this] { Collect(); });
    }
    // The console goes while the collector still reads, so anything it writes on the way has a
    // reader and cannot fill the terminal's buffer. The thread must be joined before the
    // descriptor it polls is closed, and before its std::thread is destroyed, which would end the
    // program.
    ~TerminalScreenConsole() {
        m_console.reset();
        StopCollecting();
        close(m_input);
        close(m_slave);
        close(m_master);
    }
    HostConsole& Console() { return *m_console; }
    int Terminal() const { return m_slave; }
    // What is written to the master side arrives as input on the slave side, as if typed.
    void Type(std::string_view keys) {
        EXPECT_EQ(write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    void Write(std::string_view bytes) {
        for (char byte : bytes) m_console->Write(static_cast<uint8_t>(byte));
    }
    // Everything drawn so far, once the terminal has been quiet a moment.
    std::string Drawn() {
        // A fixed wait for the collector to catch up. The result is everything since the start,
        // not just the part since the last call.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_drawn;
    }
    // Everything drawn, once it ends with `ending` (the last bytes a step
    // writes), looked at every few milliseconds for at most two seconds.
    std::string DrawnEndingWith(std::string_view ending) {
        for (int look = 0; look < 400; ++look) {
            {
                // The lock ends with this block, before the sleep; held any longer, it would keep
                // the collector from adding the bytes waited for.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_drawn.ends_with(ending)) return m_drawn;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // After 400 looks of 5 ms the text is returned as it is, so the caller's own comparison
        // fails and shows it.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_drawn;
    }

private:
    // Runs on the collector thread until it is told to stop or the terminal gives no more bytes.
    void Collect() {
        while (!m_stop) {
            pollfd waiting{m_master, POLLIN, 0};
            // Waits at most 20 ms, so that m_stop is noticed on a quiet terminal too. A timeout
            // and an interrupted poll both just go round again.
            if (poll(&waiting, 1, 20) != 1) continue;
            char buffer[4096];
            ssize_t count = read(m_master, buffer, sizeof buffer);
            if (count <= 0) break;
            // Taken after the read, so a test looking at the text never waits for the terminal.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_drawn.append(buffer, static_cast<size_t>(count));
        }
    }
    void StopCollecting() {
        m_stop = true;
        if (m_collector.joinable()) m_collector.join();
    }

    // Declared first, so both variables are in place before the constructor's body builds the
    // console, and are destroyed after it.
    ScopedEnvironmentVariable m_terminalName, m_noColour;
    int m_master = -1, m_slave = -1, m_input = -1;
    std::unique_ptr<HostConsole> m_console;
    std::thread m_collector;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_drawn;
};

TEST(HostConsoleTerminal, NothingIsDrawnBeforeTheFirstShowing) {
    TerminalScreenConsole terminal;
    EXPECT_EQ(terminal.Console().OutputMode(), HostOutputMode::Terminal);
    terminal.Console().Start();
    terminal.Write("abc");
    EXPECT_EQ(terminal.Drawn().find("\x1b[2J"), std::string::npos);
    terminal.Console().ShowNow();
    std::string drawn = terminal.Drawn();
    // rfind from position 0 can match only at the very start, so this checks what the drawing
    // begins with.
    EXPECT_EQ(drawn.rfind("\x1b[0m\x1b[H\x1b[2J\x1b[?25l\x1b[1;1H\x1b[0;37;40mabc", 0), 0u);
    EXPECT_EQ(CountOf(drawn, "\x1b[2J"), 1u);
}

TEST(HostConsoleTerminal, HungarianLettersAreDrawnAsUtf8InTheirColours) {
    TerminalScreenConsole terminal;
    terminal.Console().MoveCursor(10, 5);
    terminal.Console().SetAttribute(0x0C);
    terminal.Write("\x93\x96\x8D\x8F\x97");
    terminal.Console().ShowNow();
    std::string drawn = terminal.Drawn();
    // However the heavy-output drawing split them, each letter was drawn in
    // light red and the cursor ends after the last one.
    EXPECT_NE(drawn.find("\x1b[0;91;40mő"), std::string::npos);
    for (const char* letter : {"ű", "Í", "Á", "Ú"}) EXPECT_NE(drawn.find(letter), std::string::npos) << letter;
    // Five letters from column 10 leave the cursor in column 15 of row 5.
    const std::string ending = "\x1b[0m\x1b[5;15H\x1b[?25h";
    EXPECT_EQ(drawn.substr(drawn.size() - ending.size()), ending);
}

TEST(HostConsoleTerminal, BellRingsTheTerminalBellAfterTheTextBeforeIt) {
    TerminalScreenConsole terminal;
    // Nothing is shown explicitly here: the bell itself brings out the text waiting before it. The
    // first '\a' being the last byte also means that it rings once.
    terminal.Write("ding\a");
    std::string drawn = terminal.Drawn();
    size_t text = drawn.find("ding");
    ASSERT_NE(text, std::string::npos);
    EXPECT_EQ(drawn.find('\a'), drawn.size() - 1);
}

TEST(HostConsoleTerminal, FinishDrawsTheLastStateAndLeavesTheCursorBelowTheScreen) {
    TerminalScreenConsole terminal;
    terminal.Console().Start();
    // Draws the blank screen first, so that Finish has just the stretch "end" left to paint and
    // the ending can be compared byte for byte.
    terminal.Console().ShowNow();
    terminal.Write("end");
    terminal.Console().Finish();
    std::string drawn = terminal.Drawn();
    const std::string ending = "\x1b[1;1H\x1b[0;37;40mend\x1b[0m\x1b[1;4H\x1b[?25h\x1b[0m\x1b[?25h\x1b[25;1H\r\n";
    ASSERT_GE(drawn.size(), ending.size());
    EXPECT_EQ(drawn.substr(drawn.size() - ending.size()), ending);
    // The second Finish must add nothing, neither a drawing nor another line end.
    terminal.Console().Finish();
    EXPECT_EQ(terminal.Drawn(), drawn);
}

TEST(HostConsoleTerminal, HeavyOutputIsDrawnAtMostEveryFewMilliseconds) {
    TerminalScreenConsole terminal;
    terminal.Console().Start();
    terminal.Console().ShowNow();
    auto before = std::chrono::steady_clock::now();
    const std::string clearing(66, ' ');
    for (int file = 0; file < 20000; ++file) {
        terminal.Write("\r" + clearing + "\r");
        terminal.Write("C:\\DIR\\FILE" + std::to_string(file) + ".COM");
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    terminal.Console().ShowNow();
    std::string drawn = terminal.Drawn();
    // A drawing that changes cells hides the cursor once, so the hidings count the drawings.
    size_t drawings = CountOf(drawn, "\x1b[?25l");
    // The 2 stands for the drawings asked for at the beginning and the end; in between, one per 25
    // ms is allowed. A run of 1000 ms may have 42, far fewer than its 20000 names.
    EXPECT_LE(drawings, 2u + static_cast<size_t>(elapsed.count()) / 25u) << elapsed.count() << " ms";
    // "C:\DIR\FILE19999.COM" has 20 characters, so the cursor rests in column 21.
    const std::string cursorAfterTheLastName = "\x1b[1;21H\x1b[?25h";
    EXPECT_EQ(drawn.substr(drawn.size() - cursorAfterTheLastName.size()), cursorAfterTheLastName);
}

// The start: drawn on a terminal of at least 80 x 25 that moves its cursor,
// otherwise the line log, byte for byte as into a pipe.
TEST(HostConsoleTerminalFit, DrawingNeedsTheWholeScreenAndATerminalThatMovesItsCursor) {
    struct Case {
        TerminalConditions Conditions;
        HostOutputMode Mode;
    };
    const auto none = TerminalKeys::None;
    // One row or one column too few is enough for the line log, while 0 x 0 counts as large
    // enough. A TERM that is "dumb", empty or unset rules out drawing at any size.
    const Case cases[] = {
        {{none, 80, 25, "xterm"}, HostOutputMode::Terminal},  {{none, 132, 43, "xterm"}, HostOutputMode::Terminal},
        {{none, 0, 0, "xterm"}, HostOutputMode::Terminal},    {{none, 80, 24, "xterm"}, HostOutputMode::LineLog},
        {{none, 79, 25, "xterm"}, HostOutputMode::LineLog},   {{none, 60, 20, "xterm"}, HostOutputMode::LineLog},
        {{none, 80, 25, "dumb"}, HostOutputMode::LineLog},    {{none, 80, 25, ""}, HostOutputMode::LineLog},
        {{none, 80, 25, nullptr}, HostOutputMode::LineLog},
    };
    for (const Case& testCase : cases) {
        const TerminalConditions& conditions = testCase.Conditions;
        // An unset TERM is a null pointer, which must not be appended to a string, hence the
        // choice.
        std::string name = std::to_string(conditions.TerminalColumns) + "x" + std::to_string(conditions.TerminalRows) +
                           " TERM=" + (conditions.TerminalName ? conditions.TerminalName : "(unset)");
        TerminalScreenConsole terminal(conditions);
        EXPECT_EQ(terminal.Console().OutputMode(), testCase.Mode) << name;
        terminal.Console().Start();
        terminal.Write("ONE\r\nTWO");
        terminal.Console().ShowNow();
        terminal.Console().Finish();
        if (testCase.Mode == HostOutputMode::LineLog) {
            // Compares the whole output, so a single escape sequence before or after the two lines
            // would fail.
            EXPECT_EQ(terminal.DrawnEndingWith("TWO\n"), "ONE\nTWO\n") << name;
        } else {
            std::string drawn = terminal.DrawnEndingWith("\x1b[25;1H\r\n");
            EXPECT_TRUE(drawn.starts_with("\x1b[0m\x1b[H\x1b[2J")) << name;
            EXPECT_NE(drawn.find("ONE"), std::string::npos) << name;
        }
    }
}

// Every SGR sequence (ESC [ ... m) of a drawing.
std::vector<std::string> SgrSequencesOf(const std::string& drawn) {
    // A sequence runs up to its first byte from 0x40 to 0x7E, and an 'm' there makes it SGR.
    // "\x1b[?25l" ends in 'l' and is left out, as is a sequence cut off by the end of the text.
    std::vector<std::string> sequences;
    for (size_t at = drawn.find("\x1b["); at != std::string::npos; at = drawn.find("\x1b[", at + 2)) {
        size_t end = at + 2;
        while (end < drawn.size() && (drawn[end] < 0x40 || drawn[end] > 0x7E)) ++end;
        if (end < drawn.size() && drawn[end] == 'm') sequences.push_back(drawn.substr(at, end + 1 - at));
    }
    return sequences;
}

TEST(HostConsoleTerminalColours, NoColorKeepsTheDrawingInTheTerminalsOwnColours) {
    struct Case {
        const char* NoColour;
        HostColours Colours;
    };
    // An empty NO_COLOR counts as unset; it takes a value to turn the colours off.
    const Case cases[] = {{"1", HostColours::TerminalDefault}, {"", HostColours::Pc}, {nullptr, HostColours::Pc}};
    for (const Case& testCase : cases) {
        std::string name = testCase.NoColour ? std::string("NO_COLOR=") + testCase.NoColour : "NO_COLOR unset";
        TerminalConditions conditions;
        conditions.TerminalNoColour = testCase.NoColour;
        TerminalScreenConsole terminal(conditions);
        EXPECT_EQ(terminal.Console().OutputMode(), HostOutputMode::Terminal) << name;
        terminal.Console().Start();
        // 0x9E is blinking (bit 7), background 1 and foreground 14, so the PC colours give
        // "\x1b[0;93;44;5m".
        terminal.Console().SetAttribute(0x9E);
        terminal.Write("Gyan\xA3s!");
        terminal.Console().ShowNow();
        terminal.Console().Finish();
        std::string drawn = terminal.DrawnEndingWith("\x1b[25;1H\r\n");
        EXPECT_TRUE(drawn.starts_with("\x1b[0m\x1b[H\x1b[2J")) << name;
        EXPECT_NE(drawn.find("Gyanús!"), std::string::npos) << name;
        std::vector<std::string> sequences = SgrSequencesOf(drawn);
        size_t plain = static_cast<size_t>(std::count(sequences.begin(), sequences.end(), "\x1b[0m"));
        if (testCase.Colours == HostColours::TerminalDefault) {
            // In the terminal's own colours no SGR sequence but the plain reset may occur, so the
            // two counts must agree.
            EXPECT_EQ(plain, sequences.size()) << name;
        } else {
            EXPECT_NE(std::find(sequences.begin(), sequences.end(), "\x1b[0;93;44;5m"), sequences.end()) << name;
            EXPECT_NE(std::find(sequences.begin(), sequences.end(), "\x1b[0;37;40m"), sequences.end()) << name;
        }
    }
}

// What the terminal receives when the drawing gives way to the line log: attributes reset, cursor
// shown, screen cleared from the top.
const std::string kDrawingWiped = "\x1b[0m\x1b[?25h\x1b[H\x1b[2J";

TEST(HostConsoleTerminalResize, ShrinkingBelow80x25TurnsToTheLineLogForTheRestOfTheRun) {
    TerminalScreenConsole terminal;
    terminal.Console().Start();
    terminal.Write("\r\nHEAD\r\n");
    terminal.Console().ShowNow();
    // HEAD is in row 2 and the cursor in row 3. Waiting for this ending gives a complete drawing
    // to cut off the front of the later output.
    std::string drawnAt80x25 = terminal.DrawnEndingWith("\x1b[3;1H\x1b[?25h");
    EXPECT_NE(drawnAt80x25.find("HEAD"), std::string::npos);

    SetWindowSize(terminal.Terminal(), 80, 24);
    // raise returns after the handler has run in this thread, so the next Write already comes
    // after the resize.
    raise(SIGWINCH);
    terminal.Write("NEXT\r\n");
    // Growing back to 80 x 25 keeps the line log.
    SetWindowSize(terminal.Terminal(), 80, 25);
    raise(SIGWINCH);
    terminal.Write("LAST");
    terminal.Console().ShowNow();
    EXPECT_EQ(terminal.Console().OutputMode(), HostOutputMode::LineLog);
    terminal.Console().Finish();

    std::string drawn = terminal.DrawnEndingWith("LAST\n");
    // An ASSERT, since the substr below needs a text at least as long as the first drawing.
    ASSERT_TRUE(drawn.starts_with(drawnAt80x25));
    // The rows above the cursor, from the first one with text, start the log.
    EXPECT_EQ(drawn.substr(drawnAt80x25.size()), kDrawingWiped + "HEAD\nNEXT\nLAST\n");
}

// ReadKey blocks this thread, so a second one watches the drawing, shrinks the window and types
// the key that ends the wait.
TEST(HostConsoleTerminalResize, ShrinkingWhileAPromptWaitsForAKeyTurnsToTheLineLogAtOnce) {
    TerminalConditions conditions;
    conditions.TerminalKeySource = TerminalKeys::FromTheTerminal;
    TerminalScreenConsole terminal(conditions);
    terminal.Console().Start();
    terminal.Write("PAGE\r\nNyomj egy gombot...");
    // The signal has to reach the thread inside ReadKey to interrupt its wait; one sent to the
    // whole process could be taken by another thread.
    pthread_t waiting = pthread_self();
    std::string drawnWhileWaiting;
    // Starts by waiting for the prompt to be drawn: its 19 characters leave the cursor in column
    // 20 of row 2. The key is typed only after the look for the log, so PAGE must have been logged
    // while ReadKey was still waiting. It is typed even if that look times out, so the test cannot
    // hang there.
    std::thread resizer([&] {
        (void)terminal.DrawnEndingWith("\x1b[2;20H\x1b[?25h");
        SetWindowSize(terminal.Terminal(), 80, 24);
        pthread_kill(waiting, SIGWINCH);
        drawnWhileWaiting = terminal.DrawnEndingWith(kDrawingWiped + "PAGE\n");
        terminal.Type("x");
    });
    EXPECT_EQ(terminal.Console().ReadKey(), 'x');
    // The join comes before drawnWhileWaiting is read, which the other thread writes without a
    // lock.
    resizer.join();
    EXPECT_TRUE(drawnWhileWaiting.ends_with(kDrawingWiped + "PAGE\n"));
    terminal.Console().Finish();
    // The prompt's row held the cursor at the switch, so it is missing from the log until Finish
    // writes it.
    const std::string log = kDrawingWiped + "PAGE\nNyomj egy gombot...\n";
    EXPECT_TRUE(terminal.DrawnEndingWith(log).ends_with(log));
}

}  // namespace

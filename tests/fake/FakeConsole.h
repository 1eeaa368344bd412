#pragma once
// The console for the unit tests: the shared 80 x 25 screen model over an
// array, keys from a script, and records of waits, tones and bells.  It
// keeps the same line log as the host build writes when its output is not
// a terminal: a row goes into the log when a line feed or a wrap moves the
// cursor off it, so a file name that the next name overwrites never shows.
//
// Texts are CP437 bytes in std::string; Utf8ToCp437 turns the readable
// literals of a test into them.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"
#include "platform/TextScreen.h"

class FakeDos;

// Whether KeyPressed looks at the scripted keys.  By default it never sees
// a key, so that a loop that drops type-ahead does not eat the script.
enum class FakeKeyPressedMode : uint8_t { NeverPressed, ReportQueue };

class FakeConsole final : public Console {
public:
    // Esc: what every prompt gets once the script has run out.
    static constexpr uint8_t kKeyWhenScriptEnds = 27;
    // After this many reads and polls in a row without a scripted key the
    // core is taken to wait for a key the test never gives; the program is
    // then ended as by Ctrl-Break, so the test fails instead of hanging.
    static constexpr int kIdlePollsBeforeGivingUp = 100000;

    FakeConsole();
    FakeConsole(const FakeConsole&) = delete;
    FakeConsole& operator=(const FakeConsole&) = delete;

    // A blank screen in attribute 7, the whole screen as window, cursor at
    // the top left; no keys, no records.  The attached DOS stays attached.
    void Reset();
    // Where a pending Ctrl-Break ends the program.
    void AttachDos(FakeDos* dos) { m_dos = dos; }

    // ---- Keys ---------------------------------------------------------
    void QueueKeys(std::string_view keys);
    void QueueKey(uint8_t key);
    // An extended key: 0, then its scan code.
    void QueueExtendedKey(uint8_t scanCode);
    [[nodiscard]] size_t PendingKeys() const { return m_keys.size(); }
    void SetKeyPressedMode(FakeKeyPressedMode mode) { m_keyPressedMode = mode; }
    // The next Write or ReadKey ends the program with exit code 255.
    void SetBreakPending() { m_breakPending = true; }
    // Ctrl-Break pressed when the keys queued before it have been read.
    void QueueBreak();
    [[nodiscard]] bool GaveUpWaitingForKeys() const { return m_gaveUpWaitingForKeys; }

    // ---- What was shown and sounded ------------------------------------
    [[nodiscard]] const std::vector<std::string>& LineLog() const { return m_lineLog; }
    // The line log and then the cursor's row, unless that row is blank.
    [[nodiscard]] std::vector<std::string> FinalRows() const;
    // Screen row 1 to 25, all 80 columns, trailing blanks dropped.
    [[nodiscard]] std::string RowText(uint8_t row) const;
    // Screen column 1 to 80 and row 1 to 25.
    [[nodiscard]] uint8_t CellCharacter(uint8_t column, uint8_t row) const;
    [[nodiscard]] uint8_t CellAttribute(uint8_t column, uint8_t row) const;
    // 4000 bytes of character and attribute pairs, as in video memory.
    [[nodiscard]] std::vector<uint8_t> ScreenDump() const;
    // Every byte given to Write, in order.
    [[nodiscard]] const std::string& Output() const { return m_output; }
    [[nodiscard]] const std::vector<uint16_t>& Waits() const { return m_waits; }
    // Hz of every tone started, 0 for every stop.
    [[nodiscard]] const std::vector<uint16_t>& Tones() const { return m_tones; }
    [[nodiscard]] int BellCount() const { return m_bells; }
    [[nodiscard]] int ShowNowCount() const { return m_showNowCalls; }

    // ---- Console -------------------------------------------------------
    void Write(uint8_t character) override;
    void ShowNow() override;
    void SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) override;
    void ClearWindow() override;
    void MoveCursor(uint8_t column, uint8_t row) override;
    uint8_t CursorColumn() override;
    uint8_t CursorRow() override;
    void DeleteLine() override;
    void SetAttribute(uint8_t attribute) override;
    uint8_t Attribute() override;
    uint8_t ReadKey() override;
    bool KeyPressed() override;
    void Wait(uint16_t milliseconds) override;
    void StartTone(uint16_t hertz) override;
    void StopTone() override;

private:
    class CellArray final : public ScreenCellStore {
    public:
        CellArray();
        ScreenCell GetCell(uint16_t index) override { return m_cells[index]; }
        void PutCell(uint16_t index, ScreenCell cell) override { m_cells[index] = cell; }
        [[nodiscard]] ScreenCell At(uint16_t index) const { return m_cells[index]; }

    private:
        ScreenCell m_cells[kScreenCells];
    };

    class LoggingScreen final : public TextScreen {
    public:
        LoggingScreen(CellArray& cells, FakeConsole& console) : TextScreen(cells), m_console(console) {}

    private:
        void RowLeft(uint8_t screenRow, RowLeaving leaving) override;
        void BellRung() override;
        FakeConsole& m_console;
    };

    [[nodiscard]] std::string ScreenRowText(uint8_t screenRowFromZero) const;
    [[nodiscard]] static uint16_t CellIndex(uint8_t column, uint8_t row);
    void EndProgramOnPendingBreak();
    void CountIdlePoll();

    CellArray m_cells;
    std::optional<LoggingScreen> m_screen;
    FakeDos* m_dos = nullptr;
    // Keys, and kBreakInQueue where Ctrl-Break is pressed.
    static constexpr uint16_t kBreakInQueue = 0x100;
    std::deque<uint16_t> m_keys;
    FakeKeyPressedMode m_keyPressedMode = FakeKeyPressedMode::NeverPressed;
    bool m_breakPending = false;
    int m_idlePolls = 0;
    bool m_gaveUpWaitingForKeys = false;
    std::vector<std::string> m_lineLog;
    std::string m_output;
    std::vector<uint16_t> m_waits;
    std::vector<uint16_t> m_tones;
    int m_bells = 0;
    int m_showNowCalls = 0;
};

// The CP437 bytes of UTF-8 text, with the program's Hungarian letters;
// throws std::invalid_argument for a character the page cannot show.
[[nodiscard]] std::string Utf8ToCp437(std::string_view utf8);
// The UTF-8 text of CP437 bytes, as the host build shows them.
[[nodiscard]] std::string Cp437ToUtf8(std::string_view cp437);

#pragma once
// The console of the host build: the PC's 80 x 25 text screen kept as a cell
// model, shown either on a terminal (drawn with ANSI sequences, in colour,
// CP437 as UTF-8) or as a line log: a row is written out as a line of text,
// at once, when a line end or a wrap moves the cursor off it.  The line log
// is for output that is not a terminal, and for a terminal that cannot show
// the drawing: TERM unset or dumb, or a window smaller than 80 x 25, at the
// start or after a resize during the run (the log then goes on to the end).
// Keys come raw from a terminal or as the bytes of a pipe.

#include <stdint.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <functional>
#include <string>

#include "platform/Platform.h"
#include "platform/TextScreen.h"
#include "platform/host/HostKeyboard.h"
#include "platform/host/HostQuietLog.h"
#include "platform/host/HostTerminal.h"

// --no-wait: waits and tones return at once, for runs under test.
enum class HostWaits { Real, Skipped };

enum class HostOutputMode { Terminal, LineLog };

// --quiet: the line log keeps only the lines of findings and totals, on a
// terminal as well.
enum class HostLogLines { All, Findings };

// The cells of the model; it comes before TextScreen among the console's
// bases, so that it exists before the screen that draws on it.
class HostScreenCells : public ScreenCellStore {
public:
    HostScreenCells();

    ScreenCell GetCell(uint16_t index) override { return m_screenCells[index]; }
    void PutCell(uint16_t index, ScreenCell cell) override { m_screenCells[index] = cell; }
    // A walk puts a line of blanks and a name for every file it examines:
    // sixteen cells at a time where the processor has the means.
    void PutCells(uint16_t index, const uint8_t* characters, uint8_t count, uint8_t attribute) override {
        static_assert(sizeof(ScreenCell) == 2, "a cell is its character byte, then its attribute byte");
        ScreenCell* cells = m_screenCells + index;
        uint8_t offset = 0;
#if defined(__SSE2__)
        const __m128i attributes = _mm_set1_epi8(static_cast<char>(attribute));
        for (; count - offset >= 16; offset = static_cast<uint8_t>(offset + 16)) {
            __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(characters + offset));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + offset), _mm_unpacklo_epi8(sixteen, attributes));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + offset + 8), _mm_unpackhi_epi8(sixteen, attributes));
        }
#endif
        for (; offset < count; ++offset) cells[offset] = ScreenCell{characters[offset], attribute};
    }

protected:
    ~HostScreenCells() = default;

    ScreenCell m_screenCells[kScreenCells];
};

class HostConsole final : public Console, private HostScreenCells, private TextScreen {
public:
    // inputFd and outputFd are normally 0 and 1.  onBreak runs when Ctrl-C
    // (Ctrl-Break on the PC) is noticed; it is meant to end the program.
    HostConsole(int inputFd, int outputFd, HostWaits waits, std::function<void()> onBreak);
    ~HostConsole();
    HostConsole(const HostConsole&) = delete;
    HostConsole& operator=(const HostConsole&) = delete;

    // Before Start: the line log, with only the lines `lines` asks for.
    void KeepLogLines(HostLogLines lines);
    // What the engine told: with HostLogLines::Findings, the lines it
    // claims go out.
    void FollowScanEvent(const ScanEvent& event);
    // Raw keyboard mode when the input is a terminal, and the signal
    // handlers; draws nothing yet.
    void Start();
    // The final drawing, or the last row of the line log; puts the terminal
    // back as it was found.  Safe to call more than once and on every exit
    // path (an atexit handler calls it for a started console).
    void Finish();
    // 4000 bytes, character and attribute of each cell, row by row, as video
    // memory holds them at B800:0000.
    [[nodiscard]] bool WriteScreenDump(const std::string& path) const;

    [[nodiscard]] HostOutputMode OutputMode() const { return m_outputMode; }
    [[nodiscard]] const ScreenCell* Cells() const { return m_screenCells; }
    // A screen row (from 0) as UTF-8 text without its trailing blanks.
    [[nodiscard]] static std::string RowText(const ScreenCell* cells, uint8_t row);
    // The same with every cell, blanks at its end included.
    [[nodiscard]] static std::string WholeRowText(const ScreenCell* cells, uint8_t row);

    void Write(uint8_t character) override;
    void WriteText(TextView text) override;
    void ShowNow() override;
    void SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) override;
    void ClearWindow() override;
    void MoveCursor(uint8_t column, uint8_t row) override;
    uint8_t CursorColumn() override { return TextScreen::CursorColumn(); }
    uint8_t CursorRow() override { return TextScreen::CursorRow(); }
    void DeleteLine() override;
    void SetAttribute(uint8_t attribute) override { TextScreen::SetAttribute(attribute); }
    uint8_t Attribute() override { return TextScreen::Attribute(); }

    uint8_t ReadKey() override;
    bool KeyPressed() override;

    void Wait(uint16_t milliseconds) override;
    void StartTone(uint16_t hertz) override;
    void StopTone() override;

private:
    void RowLeft(uint8_t screenRow, RowLeaving leaving) override;
    void BellRung() override;

    template <typename Writing>
    void WriteLookingForBreak(const Writing& writing);
    void ShowWhileWriting();
    void CheckBreakWhileWriting();
    void NoticeBreak();
    void CheckBreakSignal();
    void BringOutputUpToDate();
    void Paint();
    void FollowTerminalResize();
    void SwitchToLineLog();
    void AppendLogLine(uint8_t screenRow);

    int m_inputFd;
    int m_outputFd;
    HostWaits m_waits;
    std::function<void()> m_onBreak;
    HostOutputMode m_outputMode;
    KeySource m_keySource;
    HostKeyboard m_keyboard;
    HostOutputBuffer m_output;
    HostTerminalPainter m_painter;
    HostRawKeyboardMode m_rawKeyboard;
    bool m_started = false;
    bool m_finished = false;
    bool m_breakWaiting = false;  // a Ctrl-C noticed at the critical-error prompt
    // The rows of the line log's current line that wrapped: a line goes out
    // whole once it ends, however long it is.
    std::string m_logLineBegun;
    HostLogLines m_logLines = HostLogLines::All;
    HostQuietLog m_quietLog;
    uint64_t m_lastShownAt = 0;
    uint64_t m_lastInputCheckAt = 0;
};

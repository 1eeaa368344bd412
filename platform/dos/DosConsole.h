#pragma once
// The console of the DOS build: the shared screen model drawn straight into
// video memory, the hardware cursor through the BIOS, keys from the BIOS
// keyboard buffer, waits from the BIOS and tones from the PC speaker.

#include <stdint.h>

#include "platform/Platform.h"
#include "platform/TextScreen.h"

// The cells of the screen model are the words of the video page itself:
// character in the low byte, attribute in the high one.
class VideoMemoryCells : public ScreenCellStore {
public:
    ScreenCell GetCell(uint16_t index) override;
    void PutCell(uint16_t index, ScreenCell cell) override;
    void PutCells(uint16_t index, const uint8_t* characters, uint8_t count, uint8_t attribute) override;

protected:
    ~VideoMemoryCells() = default;
    void UseVideoMemory(uint16_t segment, uint16_t pageStart);

private:
    uint16_t m_videoSegment = 0xB800;
    uint16_t m_pageStart = 0;
};

class DosConsole final : public Console, private VideoMemoryCells, private TextScreen {
public:
    // `onBreak` runs when a Ctrl-Break is noticed; it is meant to end the
    // program.
    explicit DosConsole(void (*onBreak)());

    // Takes over the screen as the DOS prompt left it: a graphics mode is
    // changed for the colour text mode, the cursor stays where it was, and
    // the attribute is the one under the cursor without blinking.
    void Start();
    // The hardware cursor where the program's cursor is, the speaker quiet.
    void Finish();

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
    void BellRung() override;

    void NoticeBreakWhileWriting(uint16_t characters);
    void NoticeBreak();
    // A Ctrl-Break that waits: one DOS reported, or a Ctrl-C read at the
    // critical-error prompt, where the program cannot end.
    [[nodiscard]] bool TakeWaitingBreak();
    void ShowCursor();
    [[nodiscard]] bool KeyWaiting();
    void WaitForTimerTicks(uint16_t milliseconds);

    void (*m_onBreak)();
    uint8_t m_videoPage = 0;
    uint8_t m_writesSinceBreakCheck = 0;
    uint8_t m_shownColumn = 0xFF;
    uint8_t m_shownRow = 0xFF;
    bool m_scanCodePending = false;
    uint8_t m_pendingScanCode = 0;
    bool m_breakReadAtPrompt = false;
};

#include "platform/dos/DosConsole.h"

#include "platform/dos/BiosCalls.h"
#include "platform/dos/DosBreak.h"
#include "platform/dos/DosCalls.h"
#include "platform/dos/DosCriticalErrors.h"
#include "platform/dos/FarMemory.h"

namespace {

constexpr uint16_t kColourVideoSegment = 0xB800;
constexpr uint16_t kMonochromeVideoSegment = 0xB000;
constexpr uint8_t kMonochromeTextMode = 7;
constexpr uint8_t kLastColourTextMode = 3;
constexpr uint8_t kColourTextMode = 3;
// Bit 7 of the mode number tells that the mode was set without clearing.
constexpr uint8_t kModeNumberMask = 0x7F;
constexpr uint8_t kBlinkBit = 0x80;
constexpr uint8_t kBell = 7;

// The BIOS data area: the start of the shown page in video memory.
constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kPageStartInBiosData = 0x004E;

// DOS is asked to look for Ctrl-Break when a write reaches this many
// characters since it last looked: often enough to stop at the next file
// name, rarely enough not to slow the output.
constexpr uint8_t kWritesBetweenBreakChecks = 32;

[[nodiscard]] uint8_t Smaller(uint8_t value, uint8_t limit) { return value < limit ? value : limit; }

}  // namespace

ScreenCell VideoMemoryCells::GetCell(uint16_t index) {
    uint16_t word = FarReadWord(m_videoSegment, static_cast<uint16_t>(m_pageStart + index * 2));
    return ScreenCell{LowByte(word), HighByte(word)};
}

void VideoMemoryCells::PutCell(uint16_t index, ScreenCell cell) {
    uint16_t word = static_cast<uint16_t>(cell.ScreenCellAttribute << 8 | cell.ScreenCellCharacter);
    FarWriteWord(m_videoSegment, static_cast<uint16_t>(m_pageStart + index * 2), word);
}

void VideoMemoryCells::PutCells(uint16_t index, const uint8_t* characters, uint8_t count, uint8_t attribute) {
    FarWriteCells(m_videoSegment, static_cast<uint16_t>(m_pageStart + index * 2), characters, count, attribute);
}

void VideoMemoryCells::UseVideoMemory(uint16_t segment, uint16_t pageStart) {
    m_videoSegment = segment;
    m_pageStart = pageStart;
}

DosConsole::DosConsole(void (*onBreak)()) : TextScreen(static_cast<VideoMemoryCells&>(*this)), m_onBreak(onBreak) {}

void DosConsole::Start() {
    BiosRegisters registers{};
    registers.Ax = 0x0F00;
    CallVideoBios(registers);
    uint8_t mode = LowByte(registers.Ax) & kModeNumberMask;
    m_videoPage = HighByte(registers.Bx);
    if (mode != kMonochromeTextMode && mode > kLastColourTextMode) {
        registers = BiosRegisters{};
        registers.Ax = kColourTextMode;
        CallVideoBios(registers);
        m_videoPage = 0;
    }
    uint16_t segment = mode == kMonochromeTextMode ? kMonochromeVideoSegment : kColourVideoSegment;
    UseVideoMemory(segment, FarReadWord(kBiosDataSegment, kPageStartInBiosData));

    registers = BiosRegisters{};
    registers.Ax = 0x0300;
    registers.Bx = static_cast<uint16_t>(m_videoPage << 8);
    CallVideoBios(registers);
    PlaceCursorOnScreen(Smaller(LowByte(registers.Dx), kScreenColumns - 1), Smaller(HighByte(registers.Dx), kScreenRows - 1));

    registers = BiosRegisters{};
    registers.Ax = 0x0800;
    registers.Bx = static_cast<uint16_t>(m_videoPage << 8);
    CallVideoBios(registers);
    TextScreen::SetAttribute(HighByte(registers.Ax) & static_cast<uint8_t>(~kBlinkBit));
}

void DosConsole::Finish() {
    ShowCursor();
    StopTone();
}

void DosConsole::Write(uint8_t character) { WriteText(TextView{&character, 1}); }

// A run is looked at for Ctrl-Break once, before its first character, as
// its first Write would have been.
void DosConsole::WriteText(TextView text) {
    if (text.IsEmpty()) return;
    NoticeBreakWhileWriting(text.Length);
    TextScreen::WriteText(text);
}

// Video memory shows every character at once; only the hardware cursor
// lags behind, and is put in place here.
void DosConsole::ShowNow() { ShowCursor(); }

void DosConsole::SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    TextScreen::SetWindow(left, top, right, bottom);
}

void DosConsole::ClearWindow() { TextScreen::ClearWindow(); }

void DosConsole::MoveCursor(uint8_t column, uint8_t row) { TextScreen::MoveCursor(column, row); }

void DosConsole::DeleteLine() { TextScreen::DeleteLine(); }

// The BIOS teletype sounds the bell without moving the cursor or touching
// the screen, and without going through DOS's standard output, which may be
// redirected to a file.
void DosConsole::BellRung() {
    BiosRegisters registers{};
    registers.Ax = static_cast<uint16_t>(0x0E00 | kBell);
    registers.Bx = static_cast<uint16_t>(m_videoPage << 8);
    CallVideoBios(registers);
}

// While the critical-error prompt runs inside DOS, DOS must not be called,
// and the program cannot end there; a Ctrl-Break then waits for the next
// write or key after the prompt.
void DosConsole::NoticeBreakWhileWriting(uint16_t characters) {
    if (HandlingCriticalError()) return;
    if (characters >= static_cast<uint16_t>(kWritesBetweenBreakChecks - m_writesSinceBreakCheck)) {
        m_writesSinceBreakCheck = 0;
        LetDosCheckForBreak();
    } else {
        m_writesSinceBreakCheck = static_cast<uint8_t>(m_writesSinceBreakCheck + characters);
    }
    if (TakeWaitingBreak()) m_onBreak();
}

// Every look for a key asks DOS, as a write of the whole count would.
void DosConsole::NoticeBreak() { NoticeBreakWhileWriting(kWritesBetweenBreakChecks); }

bool DosConsole::TakeWaitingBreak() {
    bool readAtPrompt = m_breakReadAtPrompt;
    m_breakReadAtPrompt = false;
    return TakeBreakRequest() || readAtPrompt;
}

void DosConsole::ShowCursor() {
    uint8_t column = ScreenColumn();
    uint8_t row = ScreenRow();
    if (column == m_shownColumn && row == m_shownRow) return;
    BiosRegisters registers{};
    registers.Ax = 0x0200;
    registers.Bx = static_cast<uint16_t>(m_videoPage << 8);
    registers.Dx = static_cast<uint16_t>(row << 8 | column);
    CallVideoBios(registers);
    m_shownColumn = column;
    m_shownRow = row;
}

/*
 * Plays the console for a program under test: scripted keys are read from one queue, and written
 * bytes go both to a raw record and to a screen model that draws into an array of cells. When the
 * model reports a row left behind or a bell, the console logs it, and the query methods read the
 * cells and logs back. Write and ReadKey first let a pending Ctrl-Break end the program, while
 * fruitless key reads and polls share one idle counter that ends a stuck run. Both ends go through
 * the attached FakeDos, so AttachDos has to come before such a run. Two converters between UTF-8
 * and code page 437 close the code.
 */
#include "tests/fake/FakeConsole.h"

#include <cstdio>
#include <stdexcept>

#include "base/Cp437.h"
#include "platform/HeldEnds.h"
#include "tests/fake/FakeDos.h"

namespace {
constexpr uint8_t kBlankAttribute = 7;
constexpr uint8_t kExitCodeOfBreak = 255;

// Byte 0 counts as blank too, so cells holding it are trimmed from the end of a row just like
// spaces.
bool IsBlankCharacter(char character) { return character == ' ' || character == '\0'; }

// Writes one to three bytes, which covers code points up to 0xFFFF. U+00E9 takes the middle
// branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
void AppendUtf8(std::string& text, char32_t codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}
}  // namespace

FakeConsole::CellArray::CellArray() {
    for (ScreenCell& cell : m_cells) cell = ScreenCell{' ', kBlankAttribute};
}

// The text is read from the cells during the call, so the log gets the row as it stands after any
// overwriting, whatever the reason for leaving it.
void FakeConsole::LoggingScreen::RowLeft(uint8_t screenRow, RowLeaving) {
    m_console.m_lineLog.push_back(m_console.ScreenRowText(screenRow));
}

void FakeConsole::LoggingScreen::BellRung() { ++m_console.m_bells; }

FakeConsole::FakeConsole() { Reset(); }

void FakeConsole::Reset() {
    m_cells = CellArray();
    // Window, cursor and attribute live in the screen model, so a new one replaces the old. It
    // keeps a reference to this console.
    m_screen.emplace(m_cells, *this);
    m_keys.clear();
    m_keyPressedMode = FakeKeyPressedMode::NeverPressed;
    m_breakPending = false;
    m_idlePolls = 0;
    m_gaveUpWaitingForKeys = false;
    m_lineLog.clear();
    m_output.clear();
    m_waits.clear();
    m_tones.clear();
    m_bells = 0;
    m_showNowCalls = 0;
}

// ---- Keys -------------------------------------------------------------------

void FakeConsole::QueueKeys(std::string_view keys) {
    for (char key : keys) QueueKey(static_cast<uint8_t>(key));
}

void FakeConsole::QueueKey(uint8_t key) { m_keys.push_back(key); }

// The two halves are separate entries: the program needs two ReadKey calls to take them, and
// PendingKeys counts two.
void FakeConsole::QueueExtendedKey(uint8_t scanCode) {
    m_keys.push_back(0);
    m_keys.push_back(scanCode);
}

// The marker 0x100 lies above any byte, so no key can be mistaken for it. It still counts in
// PendingKeys, and KeyPressed in ReportQueue mode reports it as a waiting key.
void FakeConsole::QueueBreak() { m_keys.push_back(kBreakInQueue); }

// A break marker is not returned but made pending, and the loop goes round to act on it. With A,
// break, B queued, the first call returns A and the second ends the program; inside a
// critical-error handler the second returns B and the break stays pending.
uint8_t FakeConsole::ReadKey() {
    for (;;) {
        EndProgramOnPendingBreak();
        if (m_keys.empty()) {
            CountIdlePoll();
            return kKeyWhenScriptEnds;
        }
        m_idlePolls = 0;
        uint16_t key = m_keys.front();
        m_keys.pop_front();
        if (key != kBreakInQueue) return static_cast<uint8_t>(key);
        m_breakPending = true;
    }
}

bool FakeConsole::KeyPressed() {
    // In NeverPressed mode a poll counts as idle even while keys are queued. A true answer does
    // not reset the counter; a key taken by ReadKey or a Write does.
    bool pressed = m_keyPressedMode == FakeKeyPressedMode::ReportQueue && !m_keys.empty();
    if (!pressed) CountIdlePoll();
    return pressed;
}

void FakeConsole::CountIdlePoll() {
    if (++m_idlePolls < kIdlePollsBeforeGivingUp) return;
    m_idlePolls = 0;
    // Set before the end because EndProgram does not return; the flag then stays up for the test
    // until Reset.
    m_gaveUpWaitingForKeys = true;
    std::fprintf(stderr, "FakeConsole: the core keeps waiting for a key that the test never gives; "
                         "ending the program as Ctrl-Break would\n");
    if (m_dos == nullptr) throw std::logic_error("FakeConsole: no FakeDos attached to end the program");
    // Even where ends are held: nothing else would ever end this run.
    m_dos->EndProgram(kExitCodeOfBreak);
}

// DOS looks for Ctrl-Break when the program writes to the console or reads
// a key, and ends it there before the character goes anywhere, unless the
// program is in the middle of changing a file.
void FakeConsole::EndProgramOnPendingBreak() {
    if (!m_breakPending) return;
    // Inside the critical-error handler the program cannot end: the break
    // waits for the first write or key after the failing call.
    if (m_dos != nullptr && m_dos->HandlingCriticalError()) return;
    // Cleared first, so that a closing hook that writes to the console does not meet the same
    // break again.
    m_breakPending = false;
    if (m_dos == nullptr) throw std::logic_error("FakeConsole: Ctrl-Break pending but no FakeDos attached");
    EndProgramWhenAllowed(kExitCodeOfBreak);
}

// ---- Screen ------------------------------------------------------------------

void FakeConsole::Write(uint8_t character) {
    EndProgramOnPendingBreak();
    // Output counts as progress, so a program that prints between polls is not taken for stuck.
    m_idlePolls = 0;
    m_output += static_cast<char>(character);
    m_screen->Write(character);
}

void FakeConsole::ShowNow() { ++m_showNowCalls; }
void FakeConsole::SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    m_screen->SetWindow(left, top, right, bottom);
}
void FakeConsole::ClearWindow() { m_screen->ClearWindow(); }
void FakeConsole::MoveCursor(uint8_t column, uint8_t row) { m_screen->MoveCursor(column, row); }
uint8_t FakeConsole::CursorColumn() { return m_screen->CursorColumn(); }
uint8_t FakeConsole::CursorRow() { return m_screen->CursorRow(); }
void FakeConsole::DeleteLine() { m_screen->DeleteLine(); }
void FakeConsole::SetAttribute(uint8_t attribute) { m_screen->SetAttribute(attribute); }
uint8_t FakeConsole::Attribute() { return m_screen->Attribute(); }

// Nothing sleeps here: the time is recorded and the call returns at once.
void FakeConsole::Wait(uint16_t milliseconds) { m_waits.push_back(milliseconds); }
void FakeConsole::StartTone(uint16_t hertz) { m_tones.push_back(hertz); }
void FakeConsole::StopTone() { m_tones.push_back(0); }

// Guards the unchecked cell array. Column 80 of row 25 gives 24 * 80 + 79 = 1999, the last cell.
uint16_t FakeConsole::CellIndex(uint8_t column, uint8_t row) {
    if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows)
        throw std::out_of_range("FakeConsole: screen cell outside 80 x 25");
    return static_cast<uint16_t>((row - 1) * kScreenColumns + (column - 1));
}

// The row counts from 0 and is not checked here, so callers must keep it below 25. A wholly blank
// row gives an empty string.
std::string FakeConsole::ScreenRowText(uint8_t screenRowFromZero) const {
    std::string text;
    for (uint8_t column = 0; column < kScreenColumns; ++column)
        text += static_cast<char>(m_cells.At(static_cast<uint16_t>(screenRowFromZero * kScreenColumns + column))
                                      .ScreenCellCharacter);
    while (!text.empty() && IsBlankCharacter(text.back())) text.pop_back();
    return text;
}

std::string FakeConsole::RowText(uint8_t row) const {
    if (row < 1 || row > kScreenRows) throw std::out_of_range("FakeConsole: screen row outside 1 to 25");
    return ScreenRowText(static_cast<uint8_t>(row - 1));
}

std::vector<std::string> FakeConsole::FinalRows() const {
    // Blank rows already in the log are kept; a blank row is dropped just at the cursor.
    std::vector<std::string> rows = m_lineLog;
    std::string cursorRow = ScreenRowText(m_screen->ScreenRow());
    if (!cursorRow.empty()) rows.push_back(cursorRow);
    return rows;
}

uint8_t FakeConsole::CellCharacter(uint8_t column, uint8_t row) const {
    return m_cells.At(CellIndex(column, row)).ScreenCellCharacter;
}

uint8_t FakeConsole::CellAttribute(uint8_t column, uint8_t row) const {
    return m_cells.At(CellIndex(column, row)).ScreenCellAttribute;
}

// A cell's pair starts at twice its index: column 1 of row 2 is cell 80, so bytes 160 and 161.
std::vector<uint8_t> FakeConsole::ScreenDump() const {
    std::vector<uint8_t> dump;
    dump.reserve(kScreenCells * 2);
    for (uint16_t index = 0; index < kScreenCells; ++index) {
        dump.push_back(m_cells.At(index).ScreenCellCharacter);
        dump.push_back(m_cells.At(index).ScreenCellAttribute);
    }
    return dump;
}

// ---- Code page ------------------------------------------------------------------

std::string Utf8ToCp437(std::string_view utf8) {
    std::string bytes;
    size_t at = 0;
    while (at < utf8.size()) {
        uint8_t lead = static_cast<uint8_t>(utf8[at]);
        // The number of bytes that follow the lead byte. Four-byte leads and stray continuation
        // bytes give -1 and are refused, as is a sequence that the end of the text cuts off.
        int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : -1;
        if (extra < 0 || at + static_cast<size_t>(extra) + 1 > utf8.size())
            throw std::invalid_argument("not UTF-8 that code page 437 can show: " + std::string(utf8));
        // The lead's payload bits come first, then six from each following byte: 0xC3 0xA9 gives
        // 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t codePoint = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : (lead & 0x0F);
        for (int index = 1; index <= extra; ++index)
            codePoint = (codePoint << 6) | (static_cast<uint8_t>(utf8[at + index]) & 0x3F);
        at += static_cast<size_t>(extra) + 1;
        int byte = Cp437ByteOf(codePoint);
        if (byte < 0) throw std::invalid_argument("a character code page 437 cannot show in: " + std::string(utf8));
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

std::string Cp437ToUtf8(std::string_view cp437) {
    std::string text;
    for (char character : cp437) {
        uint8_t byte = static_cast<uint8_t>(character);
        // Bell, carriage return and line feed stay control characters; the other control bytes and
        // 0x7F go through the table like the upper half.
        bool plain = (byte >= 0x20 && byte < 0x7F) || byte == '\a' || byte == '\r' || byte == '\n';
        AppendUtf8(text, plain ? char32_t{byte} : char32_t{kCp437ToUnicode[byte]});
    }
    return text;
}

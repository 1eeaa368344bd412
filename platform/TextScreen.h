#pragma once
// The 80 x 25 text screen as the PC's video memory holds it, with the text
// window, cursor, wrap, scroll and line deletion of a DOS console.  Both
// builds drive their console through this one model: the DOS build over
// video memory, the host build over an array that it draws on a terminal.

#include <stdint.h>

#include "base/Text.h"

inline constexpr uint8_t kScreenColumns = 80;
inline constexpr uint8_t kScreenRows = 25;
inline constexpr uint16_t kScreenCells = kScreenColumns * kScreenRows;

struct ScreenCell {
    uint8_t ScreenCellCharacter;
    uint8_t ScreenCellAttribute;
};

// Where the cells live; cell index = row * 80 + column, both from 0.
class ScreenCellStore {
public:
    virtual ScreenCell GetCell(uint16_t index) = 0;
    virtual void PutCell(uint16_t index, ScreenCell cell) = 0;
    // `count` cells of one row from `index` on: the characters given, all
    // in `attribute`.  By default one PutCell each.
    virtual void PutCells(uint16_t index, const uint8_t* characters, uint8_t count, uint8_t attribute) {
        for (uint8_t offset = 0; offset < count; ++offset)
            PutCell(static_cast<uint16_t>(index + offset), ScreenCell{characters[offset], attribute});
    }

protected:
    ~ScreenCellStore() = default;
};

// How the cursor leaves a row: at a line feed, or by a character written
// in the row's last column, which goes on in the next row.
enum class RowLeaving : uint8_t { LineEnd, Wrap };

class TextScreen {
public:
    explicit TextScreen(ScreenCellStore& cells) : m_cells(cells) {}

    void Write(uint8_t character);
    // As one Write per character, but the characters between the cursor
    // and the window's right edge go to the cell store in one request.
    void WriteText(TextView text);
    void SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
    void ClearWindow();
    void MoveCursor(uint8_t column, uint8_t row);
    uint8_t CursorColumn() const { return static_cast<uint8_t>(m_cursorColumn - m_left + 1); }
    uint8_t CursorRow() const { return static_cast<uint8_t>(m_cursorRow - m_top + 1); }
    void DeleteLine();
    void SetAttribute(uint8_t attribute) { m_attribute = attribute; }
    uint8_t Attribute() const { return m_attribute; }

    // The cursor on the whole screen, from 0.
    uint8_t ScreenColumn() const { return m_cursorColumn; }
    uint8_t ScreenRow() const { return m_cursorRow; }
    void PlaceCursorOnScreen(uint8_t column, uint8_t row);

protected:
    ~TextScreen() = default;
    // A line end or a wrap is about to move the cursor off this screen row.
    virtual void RowLeft(uint8_t screenRow, RowLeaving leaving) {
        (void)screenRow;
        (void)leaving;
    }
    virtual void BellRung() {}

private:
    // Past the cell just taken: one column right, or at the window's right
    // edge to the next row's left edge.
    void MoveCursorOn();
    void NextRow(RowLeaving leaving);
    void ScrollUp(uint8_t fromRow);
    void ClearRow(uint8_t row);

    ScreenCellStore& m_cells;
    uint8_t m_left = 0, m_top = 0, m_right = kScreenColumns - 1, m_bottom = kScreenRows - 1;
    uint8_t m_cursorColumn = 0, m_cursorRow = 0;
    uint8_t m_attribute = 7;
};

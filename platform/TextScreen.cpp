#include "platform/TextScreen.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static constexpr uint8_t kBell = 7;
static constexpr uint8_t kLineFeed = 10;
static constexpr uint8_t kCarriageReturn = 13;

static uint16_t CellIndex(uint8_t column, uint8_t row) {
    return static_cast<uint16_t>(row * kScreenColumns + column);
}

void TextScreen::Write(uint8_t character) {
    switch (character) {
    case kBell:
        BellRung();
        return;
    case kCarriageReturn:
        m_cursorColumn = m_left;
        return;
    case kLineFeed:
        NextRow(RowLeaving::LineEnd);
        return;
    default:
        m_cells.PutCell(CellIndex(m_cursorColumn, m_cursorRow), ScreenCell{character, m_attribute});
        MoveCursorOn();
    }
}

// Only these three act instead of taking a cell.
static bool IsControlCharacter(uint8_t character) {
    return character <= kCarriageReturn &&
           (character == kBell || character == kLineFeed || character == kCarriageReturn);
}

// The first control character from `from` on, or `limit`.  Where the
// processor compares sixteen bytes at once (the host's), it does: a walk
// writes a line of blanks and a name for every file it examines.
static const uint8_t* FindControlCharacter(const uint8_t* from, const uint8_t* limit) {
#if defined(__SSE2__)
    const __m128i bells = _mm_set1_epi8(static_cast<char>(kBell));
    const __m128i lineFeeds = _mm_set1_epi8(static_cast<char>(kLineFeed));
    const __m128i carriageReturns = _mm_set1_epi8(static_cast<char>(kCarriageReturn));
    for (; limit - from >= 16; from += 16) {
        __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        __m128i controls = _mm_or_si128(_mm_cmpeq_epi8(sixteen, bells), _mm_cmpeq_epi8(sixteen, lineFeeds));
        controls = _mm_or_si128(controls, _mm_cmpeq_epi8(sixteen, carriageReturns));
        if (int found = _mm_movemask_epi8(controls); found != 0)
            return from + __builtin_ctz(static_cast<unsigned>(found));
    }
#endif
    while (from != limit && !IsControlCharacter(*from)) ++from;
    return from;
}

// A piece is the characters from the cursor up to the window's right edge,
// a control character or the text's end, found first and then placed in
// one request; the cursor then stands on the piece's last cell and moves on
// from there as after a Write.  A cursor right of the edge gets a piece of
// one character, which Write too places there before it wraps.
void TextScreen::WriteText(TextView text) {
    const uint8_t* next = text.Data;
    const uint8_t* end = next + text.Length;
    while (next != end) {
        if (IsControlCharacter(*next)) {
            Write(*next++);
            continue;
        }
        uint16_t room = m_cursorColumn < m_right ? static_cast<uint16_t>(m_right - m_cursorColumn + 1) : 1;
        const uint8_t* pieceLimit = end - next > room ? next + room : end;
        const uint8_t* pieceEnd = FindControlCharacter(next + 1, pieceLimit);
        uint8_t piece = static_cast<uint8_t>(pieceEnd - next);
        m_cells.PutCells(CellIndex(m_cursorColumn, m_cursorRow), next, piece, m_attribute);
        next = pieceEnd;
        m_cursorColumn = static_cast<uint8_t>(m_cursorColumn + piece - 1);
        MoveCursorOn();
    }
}

void TextScreen::MoveCursorOn() {
    if (m_cursorColumn < m_right) {
        ++m_cursorColumn;
    } else {
        m_cursorColumn = m_left;
        NextRow(RowLeaving::Wrap);
    }
}

void TextScreen::NextRow(RowLeaving leaving) {
    RowLeft(m_cursorRow, leaving);
    if (m_cursorRow < m_bottom)
        ++m_cursorRow;
    else
        ScrollUp(m_top);
}

// Moves the window's rows from `fromRow` down one row up and clears the
// window's bottom row in the current attribute.
void TextScreen::ScrollUp(uint8_t fromRow) {
    for (uint8_t row = fromRow; row < m_bottom; ++row)
        for (uint8_t column = m_left; column <= m_right; ++column)
            m_cells.PutCell(CellIndex(column, row), m_cells.GetCell(CellIndex(column, row + 1)));
    ClearRow(m_bottom);
}

void TextScreen::ClearRow(uint8_t row) {
    for (uint8_t column = m_left; column <= m_right; ++column)
        m_cells.PutCell(CellIndex(column, row), ScreenCell{' ', m_attribute});
}

void TextScreen::SetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    if (left < 1 || top < 1 || left > right || top > bottom || right > kScreenColumns || bottom > kScreenRows)
        return;
    m_left = left - 1;
    m_top = top - 1;
    m_right = right - 1;
    m_bottom = bottom - 1;
    m_cursorColumn = m_left;
    m_cursorRow = m_top;
}

void TextScreen::ClearWindow() {
    for (uint8_t row = m_top; row <= m_bottom; ++row) ClearRow(row);
    m_cursorColumn = m_left;
    m_cursorRow = m_top;
}

void TextScreen::MoveCursor(uint8_t column, uint8_t row) {
    if (column < 1 || row < 1) return;
    unsigned screenColumn = m_left + column - 1u;
    unsigned screenRow = m_top + row - 1u;
    if (screenColumn > m_right || screenRow > m_bottom) return;
    m_cursorColumn = static_cast<uint8_t>(screenColumn);
    m_cursorRow = static_cast<uint8_t>(screenRow);
}

void TextScreen::DeleteLine() { ScrollUp(m_cursorRow); }

void TextScreen::PlaceCursorOnScreen(uint8_t column, uint8_t row) {
    if (column < kScreenColumns && row < kScreenRows) {
        m_cursorColumn = column;
        m_cursorRow = row;
    }
}

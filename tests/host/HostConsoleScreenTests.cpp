// The host console's cell model and its line log: what a run writes to a
// pipe or file instead of a terminal.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Cp437.h"
#include "platform/host/HostConsole.h"

namespace {

// A console whose output is a pipe (so a line log) and whose input has ended.
class LineLogConsole {
public:
    // Keeps both ends of a real pipe, so a test can read the log while the console still has its
    // output open.
    LineLogConsole() {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        m_logRead = ends[0];
        m_logWrite = ends[1];
        // The write end stays open in this process, so a blocking read of the empty pipe would
        // never return. Without blocking, read gives -1 and the loop in Log stops.
        fcntl(m_logRead, F_SETFL, O_NONBLOCK);
        m_input = open("/dev/null", O_RDONLY);
        m_console = std::make_unique<HostConsole>(m_input, m_logWrite, HostWaits::Skipped, nullptr);
    }
    // The console goes first, while its descriptors are still open; left to the destruction of the
    // members, it would outlive them.
    ~LineLogConsole() {
        m_console.reset();
        close(m_logRead);
        close(m_logWrite);
        close(m_input);
    }

    HostConsole& Console() { return *m_console; }

    void Write(std::string_view bytes) {
        // Where char is signed, a byte such as 0x82 is negative; the cast hands on its value from
        // 0 to 255.
        for (char byte : bytes) m_console->Write(static_cast<uint8_t>(byte));
    }
    void Write(TextView text) {
        for (uint16_t index = 0; index < text.Length; ++index) m_console->Write(text[index]);
    }

    // What reached the pipe so far.
    std::string Log() {
        // Reading drains the pipe, so a later call returns just what was written since this one,
        // and an empty string if that is nothing.
        std::string log;
        char buffer[4096];
        ssize_t count;
        while ((count = read(m_logRead, buffer, sizeof buffer)) > 0) log.append(buffer, static_cast<size_t>(count));
        return log;
    }
    // Finish adds the row the cursor stands in, unless it is blank. Text that an earlier Log call
    // took is not returned again.
    std::string LogAfterFinish() {
        m_console->Finish();
        return Log();
    }

    // Takes rows from 1, while RowText counts them from 0. The blanks at a row's end are not in
    // the result, so a blank row compares equal to "".
    std::string ScreenRow(uint8_t screenRowFromOne) {
        return HostConsole::RowText(m_console->Cells(), static_cast<uint8_t>(screenRowFromOne - 1));
    }
    // Cells lie row after row: column 1 of row 25 is index 24 * 80 + 0 = 1920. Both numbers are
    // screen positions, not positions inside the window, and must start at 1.
    ScreenCell CellAt(uint8_t columnFromOne, uint8_t rowFromOne) {
        return m_console->Cells()[(rowFromOne - 1) * kScreenColumns + columnFromOne - 1];
    }

private:
    int m_logRead = -1, m_logWrite = -1, m_input = -1;
    std::unique_ptr<HostConsole> m_console;
};

// Wipes columns 1 to 66 and no more, so whatever a longer name left from column 67 on stays in the
// row.
const std::string kLineClearing(66, ' ');

// The running file name of a directory walk: the row wiped, the name
// written from column 1 without a line end.
void ShowRunningName(LineLogConsole& console, std::string_view name) {
    console.Write("\r");
    console.Write(kLineClearing);
    // The blanks leave the cursor in column 67; without this second return the name would start
    // there.
    console.Write("\r");
    console.Write(name);
}

TEST(HostConsoleModel, StartsBlankInLightGreyWithTheCursorAtTheTopLeft) {
    LineLogConsole console;
    EXPECT_EQ(console.Console().Attribute(), 7);
    EXPECT_EQ(console.Console().CursorColumn(), 1);
    EXPECT_EQ(console.Console().CursorRow(), 1);
    // ASSERT stops at the first wrong cell instead of reporting up to two failures for each of
    // them.
    for (uint16_t index = 0; index < kScreenCells; ++index) {
        ASSERT_EQ(console.Console().Cells()[index].ScreenCellCharacter, ' ');
        ASSERT_EQ(console.Console().Cells()[index].ScreenCellAttribute, 7);
    }
}

// The screen wraps after column 80 as DOS does; the log's line goes on
// until the line ends, so that a script never reads half a path.
TEST(HostConsoleModel, WrapAfterColumn80MovesTheCursorAndKeepsTheLogsLineWhole) {
    LineLogConsole console;
    console.Write(std::string(80, 'A'));
    // Showing does not push an unfinished line into the log, though the cursor has already wrapped
    // to row 2.
    console.Console().ShowNow();
    EXPECT_EQ(console.Log(), "");
    EXPECT_EQ(console.Console().CursorColumn(), 1);
    EXPECT_EQ(console.Console().CursorRow(), 2);
    console.Write("B");
    EXPECT_EQ(console.LogAfterFinish(), std::string(80, 'A') + "B\n");
}

// A line of any length, wrapped over rows, and blanks where it wrapped
// kept inside it; the blanks at its end go, as every row's do.
TEST(HostConsoleLineLog, ALineWrappedOverRowsComesOutAsOneLine) {
    struct Case {
        const char* CaseName;
        std::string CaseWritten;
        std::string CaseLogged;
    };
    // 3 + 150 + 11 = 164 characters, so the path alone passes the wrap after column 80 twice.
    const std::string path = "C:\\" + std::string(150, 'P') + "\\TETRIS.COM";
    // The blank in the last column is the 80th character: trimming row by row would lose it and
    // join the A's to the B. In the last case the E and 79 blanks fill the row exactly, and since
    // nothing but the line end follows, the blanks are dropped.
    const Case cases[] = {
        {"a path over two rows", path + " -- Jesus v\x82rus!\r\n", path + " -- Jesus v\xc3\xa9rus!\n"},
        {"a blank in the last column", std::string(79, 'A') + " B\r\n", std::string(79, 'A') + " B\n"},
        {"exactly one row, then the line end", std::string(80, 'C') + "\r\n", std::string(80, 'C') + "\n"},
        {"three rows", std::string(200, 'D') + "\r\n", std::string(200, 'D') + "\n"},
        {"blanks to the row's end", "E" + std::string(79, ' ') + "\r\n", "E\n"},
    };
    for (const Case& test : cases) {
        // A new console for each case, because the cursor and the unread log would carry over into
        // the next one.
        LineLogConsole console;
        console.Write(test.CaseWritten);
        EXPECT_EQ(console.LogAfterFinish(), test.CaseLogged) << test.CaseName;
    }
}

TEST(HostConsoleModel, ScrollInsideTheScanWindowKeepsRowsAboveIt) {
    LineLogConsole console;
    console.Write("TOP");
    // The window has 12 rows, 14 to 25, and the next text starts in its top left corner, not
    // behind TOP.
    console.Console().SetWindow(1, 14, 80, 25);
    for (int line = 1; line <= 13; ++line) console.Write("L" + std::to_string(line) + "\r\n");

    EXPECT_EQ(console.ScreenRow(1), "TOP");
    for (uint8_t row = 2; row <= 13; ++row) EXPECT_EQ(console.ScreenRow(row), "") << "row " << int(row);
    // The line ends after L12 and L13 each scroll the window by one row. L1 and L2 are gone, row
    // 14 holds L3 (14 - 11) and row 24 holds L13, which leaves row 25 blank for the cursor.
    for (uint8_t row = 14; row <= 24; ++row)
        EXPECT_EQ(console.ScreenRow(row), "L" + std::to_string(row - 11)) << "row " << int(row);
    EXPECT_EQ(console.ScreenRow(25), "");
    EXPECT_EQ(console.Console().CursorColumn(), 1);
    EXPECT_EQ(console.Console().CursorRow(), 12);
}

TEST(HostConsoleModel, DeleteLineMovesTheWindowRowsUpAndClearsItsBottomInTheCurrentAttribute) {
    LineLogConsole console;
    console.Write("ABOVE");
    console.Console().SetWindow(1, 14, 80, 25);
    console.Write("R1\r\nR2\r\nR3\r\nR4");
    // The position counts from the window's corner: row 2 is screen row 15, the one with R2.
    console.Console().MoveCursor(3, 2);
    console.Console().SetAttribute(0x4F);
    console.Console().DeleteLine();

    EXPECT_EQ(console.ScreenRow(1), "ABOVE");
    EXPECT_EQ(console.ScreenRow(14), "R1");
    EXPECT_EQ(console.ScreenRow(15), "R3");
    EXPECT_EQ(console.ScreenRow(16), "R4");
    EXPECT_EQ(console.ScreenRow(17), "");
    // The freed bottom row takes the attribute set just before the deletion, while the rows that
    // moved up keep theirs.
    for (uint8_t column = 1; column <= 80; ++column) {
        ScreenCell cell = console.CellAt(column, 25);
        ASSERT_EQ(cell.ScreenCellCharacter, ' ');
        ASSERT_EQ(cell.ScreenCellAttribute, 0x4F) << "column " << int(column);
    }
    EXPECT_EQ(console.CellAt(1, 17).ScreenCellAttribute, 7);  // moved up, not cleared
    EXPECT_EQ(console.Console().CursorColumn(), 3);
    EXPECT_EQ(console.Console().CursorRow(), 2);
}

TEST(HostConsoleModel, MoveCursorOutsideTheWindowIsIgnored) {
    struct Place {
        uint8_t Column, Row;
    };
    // The window is 80 x 12, so row 13 is just below it. A place with one good coordinate is
    // refused as a whole: {80, 13} must not move the column either.
    const Place outside[] = {{0, 1}, {1, 0}, {81, 1}, {1, 13}, {80, 13}, {255, 255}};
    LineLogConsole console;
    console.Console().SetWindow(1, 14, 80, 25);
    console.Console().MoveCursor(5, 3);
    for (Place place : outside) {
        console.Console().MoveCursor(place.Column, place.Row);
        EXPECT_EQ(console.Console().CursorColumn(), 5) << int(place.Column) << "," << int(place.Row);
        EXPECT_EQ(console.Console().CursorRow(), 3) << int(place.Column) << "," << int(place.Row);
    }
    // The window's last column and row are still inside.
    console.Console().MoveCursor(80, 12);
    EXPECT_EQ(console.Console().CursorColumn(), 80);
    EXPECT_EQ(console.Console().CursorRow(), 12);
}

TEST(HostConsoleModel, BellIsNotShownAndNotLogged) {
    LineLogConsole console;
    // The bell takes no cell: the B lands in column 2, right after the A.
    console.Write("A\aB");
    EXPECT_EQ(console.ScreenRow(1), "AB");
    EXPECT_EQ(console.LogAfterFinish(), "AB\n");
}

TEST(HostConsoleLineLog, NamesOverwrittenByTheNextNameNeverAppear) {
    LineLogConsole console;
    ShowRunningName(console, "C:\\A.COM");
    ShowRunningName(console, "C:\\LONGER.COM");
    ShowRunningName(console, "C:\\X.COM");
    // Written straight after the name, so both end up in one logged line; the blank after the
    // exclamation mark is trimmed there.
    console.Write(" -- Jesus vírus! "_cp);
    console.Write("\r\n");
    ShowRunningName(console, "C:\\LAST.COM");
    // The end of the walk wipes the last name and leaves the row by a line end.
    console.Write("\r");
    // The row is blank again when its line end comes. A line end logs even a blank row, hence the
    // second "\n" expected below.
    console.Write(kLineClearing);
    console.Write("\r\n");
    EXPECT_EQ(console.LogAfterFinish(), "C:\\X.COM -- Jesus vírus!\n\n");
}

TEST(HostConsoleLineLog, FindingRowKeepsTheTailOfALongerNameBeyondColumn66) {
    LineLogConsole console;
    // 3 + 63 = 66 characters come before "\LONG.COM", so the wipe ends exactly where that tail
    // begins, in column 67.
    std::string longName = "C:\\" + std::string(63, 'D') + "\\LONG.COM";  // 75 characters
    ShowRunningName(console, longName);
    ShowRunningName(console, "C:\\B.COM");
    console.Write(" !\r\n");
    // "C:\B.COM !" fills 10 columns, and the 56 blanks up to column 66 are kept because text
    // follows them.
    EXPECT_EQ(console.LogAfterFinish(), "C:\\B.COM !" + std::string(56, ' ') + "\\LONG.COM\n");
}

TEST(HostConsoleLineLog, RowHoldingTheCursorIsWrittenLastUnlessBlank) {
    struct Case {
        const char* Written;
        const char* Log;
    };
    // A row left by a line end is logged even when blank, as the two line ends alone show; the
    // cursor's row is logged at Finish if it holds more than blanks. A lone return erases nothing,
    // so C replaces just the A of AB.
    const Case cases[] = {
        {"A\r\nB", "A\nB\n"},
        {"A\r\n", "A\n"},
        {"", ""},
        {"\r\n\r\n", "\n\n"},
        {"X   \r\n   ", "X\n"},
        {"AB\rC", "CB\n"},
    };
    for (const Case& testCase : cases) {
        LineLogConsole console;
        console.Write(testCase.Written);
        EXPECT_EQ(console.LogAfterFinish(), testCase.Log) << testCase.Written;
    }
}

TEST(HostConsoleLineLog, FinishTwiceWritesTheLastRowOnce) {
    LineLogConsole console;
    console.Write("END");
    console.Console().Finish();
    console.Console().Finish();
    EXPECT_EQ(console.Log(), "END\n");
}

TEST(HostConsoleLineLog, RowsAreWrittenBeforeTheWindowScrolls) {
    LineLogConsole console;
    // A window of two rows: the line ends after TWO and THREE scroll ONE and then TWO off the
    // screen, yet the log keeps them.
    console.Console().SetWindow(1, 24, 80, 25);
    console.Write("ONE\r\nTWO\r\nTHREE\r\n");
    EXPECT_EQ(console.LogAfterFinish(), "ONE\nTWO\nTHREE\n");
}

// A reader at the pipe's other end (tee) sees each line as soon as it ends:
// the pipe is read while the console still holds its write end open.
TEST(HostConsoleLineLog, EachLineReachesThePipeAtItsEndAndTheCursorRowAtFinish) {
    LineLogConsole console;
    console.Write("FIRST");
    EXPECT_EQ(console.Log(), "");
    console.Write("\r\n");
    EXPECT_EQ(console.Log(), "FIRST\n");
    console.Write(std::string(79, 'W'));
    EXPECT_EQ(console.Log(), "");
    // The 80th W wraps the cursor to the next row, but a wrap is not a line end, so nothing is
    // logged yet.
    console.Write("W");
    EXPECT_EQ(console.Log(), "");
    console.Write("X\r\nSECOND");
    EXPECT_EQ(console.Log(), std::string(80, 'W') + "X\n");
    console.Console().ShowNow();
    EXPECT_EQ(console.Log(), "");
    EXPECT_EQ(console.LogAfterFinish(), "SECOND\n");
}

TEST(HostConsoleLineLog, HungarianLettersOfThePageAreWrittenAsUtf8) {
    LineLogConsole console;
    // Some letters differ from standard code page 437: 0x93 and 0x96 are ő and ű here, where the
    // standard has ô and û.
    console.Write("\x93\x96\x8D\x8F\x97 \x81\x94\xA0\x82\xA1\xA2\xA3\x99\x9A\x90\r\n");
    console.Write("Gyanús! Nem tudom írni a file-t!!!"_cp);
    EXPECT_EQ(console.LogAfterFinish(), "őűÍÁÚ üöáéíóúÖÜÉ\nGyanús! Nem tudom írni a file-t!!!\n");
}

TEST(HostConsoleLineLog, PicturesOfControlBytesAreShownAsTheirGlyphs) {
    LineLogConsole console;
    // Unlike the return, the line end and the bell, these low bytes have no effect of their own
    // and fill a cell each.
    console.Write("\x01\x10\x1A\xB3\xDB\xFE");
    EXPECT_EQ(console.LogAfterFinish(), "☺►→│█■\n");
}

TEST(HostConsoleScreenDump, HoldsCharacterAndAttributePairsRowByRow) {
    LineLogConsole console;
    console.Console().SetAttribute(0x1E);
    console.Write("Hi");
    // Column 79 leaves room for the cursor in column 80, so the write does not wrap on the bottom
    // row.
    console.Console().MoveCursor(79, 25);
    console.Console().SetAttribute(0x87);
    console.Write("\x93");

    std::string path = testing::TempDir() + "HostConsoleScreenDump-XXXXXX";
    // mkstemp replaces the X's inside the string and creates the file, so the dump is written over
    // an existing, empty one.
    int placeHolder = mkstemp(path.data());
    ASSERT_GE(placeHolder, 0);
    close(placeHolder);
    ASSERT_TRUE(console.Console().WriteScreenDump(path));
    std::ifstream file(path, std::ios::binary);
    // The iterators cannot become uint8_t elements, so the braces still choose the constructor
    // that copies a range.
    std::vector<uint8_t> dump{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    unlink(path.c_str());

    std::vector<uint8_t> expected;
    for (uint16_t index = 0; index < kScreenCells; ++index) {
        expected.push_back(' ');
        expected.push_back(7);
    }
    expected[0] = 'H';
    expected[1] = 0x1E;
    expected[2] = 'i';
    expected[3] = 0x1E;
    // Two bytes a cell, character first: column 79 of row 25 is cell 24 * 80 + 78 = 1998, at byte
    // 3996.
    expected[2 * (24 * 80 + 78)] = 0x93;
    expected[2 * (24 * 80 + 78) + 1] = 0x87;
    EXPECT_EQ(dump, expected);
}

TEST(HostConsoleScreenDump, FailsForAPathThatCannotBeCreated) {
    LineLogConsole console;
    EXPECT_FALSE(console.Console().WriteScreenDump(testing::TempDir() + "no-such-directory/dump.bin"));
}

}  // namespace

// The screen model's run of text: WriteText must leave the cells, the
// cursor, the rows left and the bells exactly as one Write per character
// does, and hand each piece of a row to the cell store in one request.

#include "platform/TextScreen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct CellRequest {
    uint16_t CellRequestIndex;
    uint8_t CellRequestCount;
};

class RecordingCells final : public ScreenCellStore {
public:
    RecordingCells() {
        for (ScreenCell& cell : m_cells) cell = ScreenCell{'.', 0x07};
    }
    ScreenCell GetCell(uint16_t index) override { return m_cells[index]; }
    void PutCell(uint16_t index, ScreenCell cell) override { m_cells[index] = cell; }
    // Recorded, then placed by the store's own default.
    void PutCells(uint16_t index, const uint8_t* characters, uint8_t count, uint8_t attribute) override {
        m_requests.push_back(CellRequest{index, count});
        ScreenCellStore::PutCells(index, characters, count, attribute);
    }

    [[nodiscard]] std::string Dump() const {
        std::string bytes;
        for (const ScreenCell& cell : m_cells) {
            bytes.push_back(static_cast<char>(cell.ScreenCellCharacter));
            bytes.push_back(static_cast<char>(cell.ScreenCellAttribute));
        }
        return bytes;
    }
    [[nodiscard]] std::string RowText(uint8_t row) const {
        std::string text;
        for (uint8_t column = 0; column < kScreenColumns; ++column)
            text.push_back(static_cast<char>(m_cells[row * kScreenColumns + column].ScreenCellCharacter));
        return text;
    }
    [[nodiscard]] const std::vector<CellRequest>& Requests() const { return m_requests; }

private:
    ScreenCell m_cells[kScreenCells];
    std::vector<CellRequest> m_requests;
};

class RecordingScreen final : public TextScreen {
public:
    explicit RecordingScreen(RecordingCells& cells) : TextScreen(cells) {}
    // Rows left, with 'B' for every bell, in the order they came.
    std::string Events;

private:
    void RowLeft(uint8_t screenRow, RowLeaving) override { Events += "R" + std::to_string(screenRow) + " "; }
    void BellRung() override { Events += "B "; }
};

struct WriteTextCase {
    const char* WriteTextCaseName;
    // Window in screen columns and rows from 1, then the cursor on the whole
    // screen from 0, placed after the window is set.
    uint8_t WriteTextCaseLeft, WriteTextCaseTop, WriteTextCaseRight, WriteTextCaseBottom;
    uint8_t WriteTextCaseColumn, WriteTextCaseRow;
    std::string WriteTextCaseText;
};

const WriteTextCase kWriteTextCases[] = {
    {"WithinARow", 1, 1, 80, 25, 10, 3, "C:\\GAMES\\TETRIS.COM"},
    {"EndingAtTheRightEdgeWrapsToTheNextRow", 1, 1, 80, 25, 70, 3, "0123456789"},
    {"LongerThanANarrowRowWrapsAndScrollsAtTheBottom", 21, 14, 30, 16, 24, 14, std::string(37, 'x') + "end"},
    {"ControlCharactersActBetweenThePieces", 1, 14, 80, 25, 5, 24, "one\r\ntwo\athree\n\rfour\a\a"},
    {"ControlCharacterFirstAndLast", 1, 1, 80, 25, 0, 0, "\nmiddle\r"},
    {"OtherLowBytesAndHighBytesAreCells", 1, 1, 80, 25, 0, 0, std::string("\0\x08\x09\x0B\x0C\x0E\x1B\xFF", 8)},
    {"CursorRightOfTheWindowTakesOneCellThenWraps", 1, 1, 40, 25, 60, 5, "abc"},
    {"CursorBelowTheWindowScrollsItAtTheWrap", 1, 1, 80, 10, 78, 20, "abcdef"},
    {"SixtySixBlanksFromColumnOne", 1, 14, 80, 25, 0, 13, std::string(66, ' ')},
    // The search for a control character goes sixteen bytes at a time on
    // the host: controls inside such blocks and at their edges.
    {"ControlCharactersDeepInLongRuns", 1, 14, 80, 25, 3, 14,
     std::string(20, 'a') + "\r" + std::string(30, 'b') + "\n" + std::string(17, 'c') + "\a" + "d"},
    {"ControlCharactersAtTheEdgesOfSixteen", 1, 1, 80, 25, 0, 0,
     std::string(15, 'e') + "\n" + std::string(16, 'f') + "\r" + std::string(31, 'g') + "\a"},
    {"OtherLowBytesInALongRunAreCells", 1, 1, 80, 25, 0, 2,
     std::string(17, 'h') + std::string("\0\x08\x09\x0B\x0C\x0E\x1B", 7) + std::string(20, 'i')},
    {"Empty", 1, 1, 80, 25, 7, 7, ""},
};

void PrintTo(const WriteTextCase& test, std::ostream* out) { *out << test.WriteTextCaseName; }

class WriteTextTest : public ::testing::TestWithParam<WriteTextCase> {
protected:
    static void SetUp(RecordingScreen& screen, const WriteTextCase& test) {
        screen.SetWindow(test.WriteTextCaseLeft, test.WriteTextCaseTop, test.WriteTextCaseRight,
                         test.WriteTextCaseBottom);
        screen.PlaceCursorOnScreen(test.WriteTextCaseColumn, test.WriteTextCaseRow);
        screen.SetAttribute(0x1E);
    }
    static TextView View(const std::string& text) {
        return TextView{reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size())};
    }
};

TEST_P(WriteTextTest, LeavesTheScreenAsOneWritePerCharacter) {
    const WriteTextCase& test = GetParam();
    RecordingCells runCells, characterCells;
    RecordingScreen runScreen(runCells), characterScreen(characterCells);
    SetUp(runScreen, test);
    SetUp(characterScreen, test);

    runScreen.WriteText(View(test.WriteTextCaseText));
    for (char character : test.WriteTextCaseText) characterScreen.Write(static_cast<uint8_t>(character));

    EXPECT_EQ(runCells.Dump(), characterCells.Dump());
    EXPECT_EQ(runScreen.ScreenColumn(), characterScreen.ScreenColumn());
    EXPECT_EQ(runScreen.ScreenRow(), characterScreen.ScreenRow());
    EXPECT_EQ(runScreen.Events, characterScreen.Events);
    EXPECT_TRUE(characterCells.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteTextTest, ::testing::ValuesIn(kWriteTextCases),
                         [](const ::testing::TestParamInfo<WriteTextCase>& info) {
                             return std::string(info.param.WriteTextCaseName);
                         });

// What the walk writes before each file name: one request for the blanks,
// one for the name, each placed in the attribute of the screen.
TEST(WriteText, EachPieceOfARowIsOneRequestToTheCellStore) {
    RecordingCells cells;
    RecordingScreen screen(cells);
    screen.SetAttribute(0x1E);
    std::string blanks(66, ' ');
    screen.WriteText(TextView{reinterpret_cast<const uint8_t*>(blanks.data()), 66});
    screen.MoveCursor(1, 1);
    screen.WriteText(TextView{reinterpret_cast<const uint8_t*>("C:\\X.COM"), 8});

    ASSERT_EQ(cells.Requests().size(), 2u);
    EXPECT_EQ(cells.Requests()[0].CellRequestIndex, 0);
    EXPECT_EQ(cells.Requests()[0].CellRequestCount, 66);
    EXPECT_EQ(cells.Requests()[1].CellRequestIndex, 0);
    EXPECT_EQ(cells.Requests()[1].CellRequestCount, 8);
    EXPECT_EQ(cells.RowText(0), "C:\\X.COM" + std::string(58, ' ') + std::string(14, '.'));
    EXPECT_EQ(cells.GetCell(7).ScreenCellAttribute, 0x1E);
    EXPECT_EQ(cells.GetCell(66).ScreenCellAttribute, 0x07);
    EXPECT_EQ(screen.ScreenColumn(), 8);
    EXPECT_EQ(screen.ScreenRow(), 0);
}

// Cut at the right edge: the row's last cell ends a request, the next row's
// first cell starts one.
TEST(WriteText, ARowsEdgeEndsItsRequest) {
    RecordingCells cells;
    RecordingScreen screen(cells);
    screen.SetWindow(11, 1, 20, 25);
    screen.WriteText(TextView{reinterpret_cast<const uint8_t*>("0123456789abcd\r\nZ"), 17});

    ASSERT_EQ(cells.Requests().size(), 3u);
    EXPECT_EQ(cells.Requests()[0].CellRequestIndex, 10);
    EXPECT_EQ(cells.Requests()[0].CellRequestCount, 10);
    EXPECT_EQ(cells.Requests()[1].CellRequestIndex, 90);
    EXPECT_EQ(cells.Requests()[1].CellRequestCount, 4);
    EXPECT_EQ(cells.Requests()[2].CellRequestIndex, 170);
    EXPECT_EQ(cells.Requests()[2].CellRequestCount, 1);
    EXPECT_EQ(screen.Events, "R0 R1 ");
    EXPECT_EQ(cells.RowText(1).substr(10, 10), "abcd......");
}

}  // namespace

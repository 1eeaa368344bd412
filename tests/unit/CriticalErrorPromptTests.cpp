// The prompt DOS's critical errors lead to.

#include "console/CriticalErrorPrompt.h"

#include <algorithm>

#include "app/Run.h"
#include "console/Channels.h"
#include "tests/unit/CoreTest.h"

namespace {

class CriticalErrorPromptTest : public CoreTest {
protected:
    // Calls the handler directly, with no failing DOS call around it. Retry is only a starting
    // value, so the check that the program did not end is what keeps a run cut short from passing
    // as a retry.
    CriticalErrorAction Prompt(uint8_t code) {
        CriticalErrorAction action = CriticalErrorAction::Retry;
        FakeRunResult result = Run([&] {
            ResetChannels();
            action = CriticalErrorHandler(code);
        });
        EXPECT_FALSE(result.ProgramEnded);
        return action;
    }
};

// Codes 5, 18 and 255 share one text, so a number without a text of its own still gets an answer.
// Space is offered for code 12 alone. The empty first entry in the log is the line the prompt
// leaves before it writes its own two.
TEST_F(CriticalErrorPromptTest, EveryCodeShowsItsTextAndSpaceOnlyForGeneralFailure) {
    struct Case {
        uint8_t Code;
        const char* Text;
    };
    const Case cases[] = {
        {0, "Írásvédett lemez!"},
        {1, "Ismeretlen egység!"},
        {2, "A meghajtó nem válaszol!"},
        {3, "Ismeretlen parancs!"},
        {4, "Adathiba! (Rossz CRC)"},
        {5, "Meghatározhatatlan hiba!"},
        {6, "Seek hiba!"},
        {7, "Ismeretlen lemeztípus!"},
        {8, "Nem létező szektor!"},
        {9, "Printerpapír nincs!"},
        {10, "Írási hiba!"},
        {11, "Olvasási hiba!"},
        {12, "Általános hiba. A lemez nincs formázva? Nyitott hálózati file?"},
        {13, "File megosztás tiltva!"},
        {14, "File lezárás érvényben!"},
        {15, "Nem megengedett lemezcsere!"},
        {16, "Nincs FCB!"},
        {17, "Megosztási tár megtelt!"},
        {18, "Meghatározhatatlan hiba!"},
        {255, "Meghatározhatatlan hiba!"},
    };
    for (const Case& test : cases) {
        machine.Reset();
        console().QueueKeys("\r");
        EXPECT_EQ(Prompt(test.Code), CriticalErrorAction::Retry);
        std::string keys = test.Code == 12 ? "Enter: újabb próba,  Space: Ugorjunk,  Esc: kilépés a programból..."
                                           : "Enter: újabb próba,  Esc: kilépés a programból...";
        // The log is in CP437, so the expected texts are converted. The code is printed as an int
        // because a uint8_t would come out as a character.
        EXPECT_EQ(console().LineLog(), (std::vector<std::string>{"", Cp(test.Text), Cp(keys)})) << int(test.Code);
    }
}

// Space counts only where it is offered: code 2 drops it and waits for Enter, while code 12 takes
// it as Fail and leaves the Enter behind it unread, hence one key left. A 0 makes the next byte a
// scan code, so neither 0Dh nor the blank after it may be taken for Enter or Space.
TEST_F(CriticalErrorPromptTest, KeysOutsideTheSetAreDroppedAndChooseTheAction) {
    struct Case {
        uint8_t Code;
        std::vector<uint8_t> Keys;
        CriticalErrorAction Action;
        size_t KeysLeft;
    };
    const Case cases[] = {
        {2, {' ', 'a', '9', '\r'}, CriticalErrorAction::Retry, 0},
        {12, {'x', ' ', '\r'}, CriticalErrorAction::Fail, 1},
        {0, {'\x1b'}, CriticalErrorAction::Terminate, 0},
        // A function key (0 and its scan code) whose scan code is 0Dh.
        {2, {0, 0x0D, 27}, CriticalErrorAction::Terminate, 0},
        {12, {0, ' ', '\r'}, CriticalErrorAction::Retry, 0},
    };
    for (const Case& test : cases) {
        machine.Reset();
        // Queued one by one because some of the sequences begin with a 0 byte.
        for (uint8_t key : test.Keys) console().QueueKey(key);
        EXPECT_EQ(Prompt(test.Code), test.Action) << int(test.Code);
        EXPECT_EQ(console().PendingKeys(), test.KeysLeft);
    }
}

// The file name is on row 3 without a line end when the prompt comes up. Afterwards that row is
// blank and the cursor is back at its start, so "next" stands there alone, while the finished rows
// 1 and 2 are untouched.
TEST_F(CriticalErrorPromptTest, PromptRowsAndTheRowTheCursorWasOnAreTakenBack) {
    console().QueueKeys("\r");
    FakeRunResult result = Run([] {
        ResetChannels();
        ScreenChannel.WriteLine(FakeText("first"));
        ScreenChannel.WriteLine(FakeText("second"));
        ScreenChannel.Write(FakeText("C:\\GAMES\\X.COM"));
        (void)CriticalErrorHandler(2);
        ScreenChannel.Write(FakeText("next"));
    });
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_EQ(console().RowText(1), "first");
    EXPECT_EQ(console().RowText(2), "second");
    EXPECT_EQ(console().RowText(3), "next");
    EXPECT_EQ(console().RowText(4), "");
}

TEST_F(CriticalErrorPromptTest, ReportDiskFaultRetriedThenLeftEndsWith255) {
    // Five faults are more than the two answers use up: Enter retries and meets the second, Esc
    // leaves at that one. The text is therefore counted twice.
    dos().RaiseCriticalError(FakeOperation::CreateFile, 0, "C:\\TUBRAN.BAJ", 5);
    console().QueueKeys("\r\x1b");
    FakeRunResult result = RunWithTail(" /REPORT");
    EXPECT_EQ(result.ExitCode, 255);
    std::vector<std::string> lines = ScreenLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Írásvédett lemez!"), 2);
    // The closing summary must not appear, since the run ends at the report, before any scan.
    for (const std::string& line : lines) EXPECT_EQ(line.find("Összesen"), std::string::npos);
}

// Two faults and two Enters: the third try succeeds, and the run ends with 0 as if nothing had
// happened.
TEST_F(CriticalErrorPromptTest, ReportDiskFaultRetriedUntilItClearsLetsTheRunGoOn) {
    dos().RaiseCriticalError(FakeOperation::CreateFile, 2, "C:\\TUBRAN.BAJ", 2);
    console().QueueKeys("\r\r");
    FakeRunResult result = RunWithTail(" /REPORT");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(dos().Exists("C:\\TUBRAN.BAJ"));
}

// Ctrl-Break at the prompt: the program is inside the failing call and
// cannot end there.  The prompt goes on to its answer, the call is tried
// again and comes back, and the run ends with 255 at the next screen write:
// the report is created, and no file is examined after it.
TEST_F(CriticalErrorPromptTest, CtrlBreakAtThePromptEndsTheRunWith255OnceTheCallIsBack) {
    dos().AddFile("C:\\X.COM", std::vector<uint8_t>(100, 0x90));
    dos().RaiseCriticalError(FakeOperation::CreateFile, 2, "C:\\TUBRAN.BAJ", 1);
    // Queued ahead of Enter, so the break arrives while the prompt is still waiting for its
    // answer.
    console().QueueBreak();
    console().QueueKeys("\r");
    FakeRunResult result = RunWithTail(" /REPORT /NOMEM /NOWR");
    EXPECT_TRUE(result.ProgramEnded);
    EXPECT_EQ(result.ExitCode, 255);
    EXPECT_TRUE(dos().Exists("C:\\TUBRAN.BAJ"));
    const std::vector<std::string>& log = dos().CallLog();
    // Each search below starts where the one before it stopped, so finding all three entries also
    // proves their order: the retry, then the hook, then the end.
    auto retried = std::find(log.begin(), log.end(), "CriticalError 2 Retry");
    ASSERT_NE(retried, log.end());
    // The creation came back (the report's closing hook was set) before the
    // end; no file was looked at after it.
    auto hooked = std::find(retried, log.end(), "SetClosingHook");
    ASSERT_NE(hooked, log.end());
    EXPECT_NE(std::find(hooked, log.end(), "EndProgram 255"), log.end());
    // This one covers the whole log, so the file may not have been touched before the prompt
    // either.
    EXPECT_EQ(std::find_if(log.begin(), log.end(), [](const std::string& call) { return call.find("X.COM") != std::string::npos; }),
              log.end());
    // The prompt finished: its rows are taken back from the final screen.
    for (uint8_t row = 1; row <= 25; ++row) EXPECT_NE(console().RowText(row), Cp("A meghajtó nem válaszol!")) << int(row);
}

}  // namespace

// The fixed screens as the host build's line log shows them: every row as it
// is left, UTF-8, trailing blanks cut.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {


std::string Underline() {
    std::string line;
    for (int count = 0; count < 72; ++count) line += "▄";
    return line;
}

// The banner is the first five rows; each is made of the four block
// characters only and is 72 columns wide at most.
std::vector<std::string> BannerOf(const std::vector<std::string>& lines) {
    return std::vector<std::string>(lines.begin(), lines.begin() + 5);
}

void ExpectBlockCharactersOnly(const std::string& row) {
    std::string rest = row;
    int columns = 0;
    while (!rest.empty()) {
        if (rest[0] == ' ') {
            rest.erase(0, 1);
        } else {
            std::string glyph = rest.substr(0, 3);
            EXPECT_TRUE(glyph == "█" || glyph == "▄" || glyph == "▀") << row;
            rest.erase(0, 3);
        }
        ++columns;
    }
    EXPECT_LE(columns, 72);
}

std::vector<std::string> TitleBlock(const std::vector<std::string>& banner) {
    std::vector<std::string> lines = banner;
    lines.push_back(Underline());
    lines.push_back("");
    lines.push_back("A Malvord Dorvamantix  ver. 3.0914 [6] BETA++ - szabadon használható");
    lines.push_back("");
    return lines;
}

std::vector<std::string> BannerBlock(const std::vector<std::string>& banner) {
    std::vector<std::string> lines = banner;
    lines.push_back(Underline());
    lines.push_back("");
    return lines;
}

const std::vector<std::string> kClosingLines = {
    "",
    "Egyelőre ennyi...",
    "",
    "Jó munkát és tiszta lemezeket kíván a Dorvamantix!",
    "Hibát, új vírust a program mellé adott címen jelezz.",
    "",
    "Disclaimer (mert ez is kellhet): Ezen szoftver használata által okozott",
    "kár (vagy használatából eredő haszon elmaradása) egyedül a szoftver",
    // 80 characters: the row is left by the wrap, and the line end on the
    // empty row under it ends the line, one line of the log as it is one
    // line of the text.
    "felhasználóját terheli. (Ha nem bízol benne, először egy másolaton próbálkozz.)",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(ScreensEndToEnd, HelpShowsThreePagesAndTypedAheadKeysTurnOnlyOnePage) {
    ScratchDirectory drive;
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "/?"}, drive.Path(), "xyz");
    ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    ASSERT_GE(lines.size(), 5u);
    std::vector<std::string> banner = BannerOf(lines);
    for (const std::string& row : banner) ExpectBlockCharactersOnly(row);

    std::vector<std::string> expected = Join({
        TitleBlock(banner),
        {
            "Használat:  TUBRAN [d:path] [/!] [/?] [/H] [/ALL] [/FIND] [/KILL] [/MAIL]",
            "                   [/MEMTOP=nnn] [/NOMEM] [/STORY] [/TALK] [/PAK] [/ONLY]",
            "                   [/NET] [/LOC] [/FIX] [/REM] [/FULL] [/MANY]",
            "",
            "/!            :  A TUBRAN.EST textfile-ból veszi a vizsgálati paramétereket.",
            "/ALL          :  Minden file-ban keres vírust. Lassítja a vizsgálatot.",
            "/FIND         :  Gyanúsítást végez ismeretlen vírusokra. (Nem is rosszul...)",
            "/HELP, /H, /? :  Ez a Help.",
            "/KILL         :! Csak akkor történik meg a kiirtás,ha a /KILL be van kapcsolva!",
            "/MAIL         :  Mintát vesz a vírusos file-okból. Ha nem irtja, küldj mintát!",
            "/MEMTOP=nnn   :  nnn kByte a maximálisan vizsgált alapmemóriacím.",
            "                 Értéke 256|512|576|640kB lehet,régi gépek hibájánál jót tehet.",
            "/NOMEM        :  Nem vizsgálja a memóriát. Aktív vírusok esetén ne használd!",
            "",
            "Nyomj egy gombot...",
        },
        BannerBlock(banner),
        {
            "/ONLY         :  Csak .EXE és .COM file-okat ellenőriz. Gyorsít,felületesebb.",
            "/PAK          :  Kijelzi a tömörített file-ok nevét.  Lehet bennük olyan vírus,",
            "                 amit így, kicsomagolás nélkül nem lát a program...",
            "/STORY        :  Az ismert, kiirtható, stb. vírusok listája.",
            "/TALK         :  Megjegyzéseket fűz a \"különleges\" file-okhoz (csak képernyőn)",
            "/NOWR         :  Nem végez COM/EXE tesztet,ami nem az igazi víruskeresés,de jó.",
            std::string(79, '-'),
            "/NET          :  A hálózati lemezeket vizsgálja (\"networked, remote\").",
            "/LOC          :  A gépben lévő, lokális lemezeket vizsgálja. (\"local\")",
            "/FIX          :  A nem cserélhető lemezes egységeket vizsgálja. (\"fixed disk\")",
            "/REM          :  A cserélhető lemezes egységeket vizsgálja. (\"removable disk\")",
            "/FULL         :  Az összes elérhető lemezt vizsgálja.",
            std::string(79, '-'),
            "/MANY         :  Több floppy vizsgálata egy meghajtóban.",
            "/REPORT       :  Riportfile készítése a vizsgálatról az aktuális katalógusban",
            "",
            "Nyomj egy gombot...",
        },
        BannerBlock(banner),
        kClosingLines,
        {"Nyomj egy gombot..."},
    });
    EXPECT_EQ(lines, expected);
}

// Page one is captured by a Ctrl-Break at its prompt: the run ends there
// and leaves page one on the screen.
std::string ScreenAtHelpPageOne(const ScratchDirectory& drive) {
    std::string dump = drive / "page1.bin";
    BackgroundTubran run({"--no-wait", "--drive", "C=" + drive.Path(), "--screen-dump", dump, "/h"}, drive.Path());
    for (int tries = 0; tries < 200 && run.Output().find("Nyomj egy gombot...") == std::string::npos; ++tries)
        usleep(50000);
    run.Interrupt();
    EXPECT_EQ(run.WaitForEnd(10), 255);
    // The prompt's line end took the cursor off its row: the row is in the log.
    std::vector<std::string> lines = LogLines(run.Output());
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) EXPECT_EQ(lines.back(), "Nyomj egy gombot...");
    return ReadHostFile(dump);
}

TEST(ScreensEndToEnd, HelpPageOneFillsTheScreenAndTheLastMoveLeavesTheCursorAboveThePrompt) {
    ScratchDirectory drive;
    std::string pageOne = ScreenAtHelpPageOne(drive);
    ASSERT_EQ(pageOne.size(), 4000u);
    // The title block and page one fill the screen exactly: the banner still
    // stands on row 1 (nothing scrolled), the prompt on row 24, and its line
    // end left the cursor on row 25, the last one, which stays empty.
    EXPECT_EQ(DumpRow(pageOne, 6), Cp437(Underline().c_str()));
    EXPECT_EQ(DumpRow(pageOne, 8).rfind(Cp437("A Malvord Dorvamantix"), 0), 0u);
    EXPECT_EQ(DumpRow(pageOne, 22), Cp437("/NOMEM        :  Nem vizsgálja a memóriát. Aktív vírusok esetén ne használd!"));
    EXPECT_EQ(DumpRow(pageOne, 23), "");
    EXPECT_EQ(DumpRow(pageOne, 24), Cp437("Nyomj egy gombot..."));
    EXPECT_EQ(DumpRow(pageOne, 25), "");

    std::string dump = drive / "screen.bin";
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "--screen-dump", dump, "/h"},
                              drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0);
    std::string screen = ReadHostFile(dump);
    ASSERT_EQ(screen.size(), 4000u);
    // Page three: banner (7 rows), then the closing lines; the 80-character
    // line fills row 16, row 17 is empty and the prompt stands on row 18.
    EXPECT_EQ(DumpRow(screen, 16), Cp437("felhasználóját terheli. (Ha nem bízol benne, először egy másolaton próbálkozz.)"));
    EXPECT_EQ(DumpRow(screen, 17), "");
    EXPECT_EQ(DumpRow(screen, 18), Cp437("Nyomj egy gombot..."));
    // The "!" of the /KILL line blinks on blue on page one; page three is on
    // the screen now, so look at the banner's colours instead.
    EXPECT_EQ(screen[1], 4);                   // column 1: red
    EXPECT_EQ(screen[(27) * 2 + 1], 7);        // column 28: light grey
    EXPECT_EQ(screen[(57) * 2 + 1], 2);        // column 58: green
    EXPECT_EQ(screen[(64) * 2 + 1], 12);       // column 65: light red
}

TEST(ScreensEndToEnd, StoryShowsItsTwoPagesWithoutAFinalPageBreak) {
    ScratchDirectory drive;
    TubranRun run = RunTubran({"--no-wait", "--drive", "C=" + drive.Path(), "/story", "/KILL"}, drive.Path());
    ASSERT_EQ(run.TubranRunExitCode, 0);
    std::vector<std::string> lines = LogLines(run.TubranRunOutput);
    std::vector<std::string> banner = BannerOf(lines);
    std::vector<std::string> expected = Join({
        TitleBlock(banner),
        {"(/h:help)"},
        BannerBlock(banner),
        {
            " Sajnos, a program egyelőre \"csak\"  a(z)",
            "",
            " Andromeda 1.1 [Andro11]",
            " COMcom        [Locks]",
            " Jesus         [Pray]",
            " PifPaf-B v1.0 [Pif]",
            " LEGOzz",
            " AntiWindows",
            "",
            "vírusokat képes kiirtani, bár a memóriában fel tudja fedezni a",
            "Coincidence, D2, Alex, Yankee Doodle 44 vírusokat is.",
            "Ezeket csak jelzi ... Érdemes néha kipróbálni a vírusgyanúsítást,",
            "egész jól működik (amikor a /find-et is megadod).",
            "Ha baj van, keress; a bukszád is érdekel, bár nem kötelezően.",
            "",
            "Nyomj egy gombot...",
        },
        std::vector<std::string>(kClosingLines.begin(), kClosingLines.end()),
    });
    EXPECT_EQ(lines, expected);
}

}  // namespace

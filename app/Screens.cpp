/*
 * Writes the fixed texts of the program: logo, title line, help and story. Text goes out through
 * ScreenChannel, while Screen() sets colours, clears the window, places the cursor and reads keys.
 * Pages are mostly arrays of lines sent through WriteLines, with WaitForKey as the break between
 * them. Help and story share their closing lines, and DrawLogo leaves the colour at light grey for
 * the text that follows.
 */
#include "app/Screens.h"

#include "TubranVersion.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/Platform.h"

namespace {

// DrawLogo reads this many characters from each row, so a shorter row would be read past its end.
// It is also the length of the bar under the logo.
constexpr uint8_t kBannerWidth = 72;

// The product word in the four block characters of the code page; every row
// is exactly 72 characters.
const TextView kBannerRows[] = {
    "▄▄▄▄▄                                                                   "_cp,
    "██  ▀█▄  ▄▄▄▄  ▄▄ ▄▄ ▄▄  ▄▄  ▄▄▄▄  ▄▄▄ ▄▄   ▄▄▄▄  ▄▄▄▄▄  ▄██▄▄ ▀▀ ▄▄  ▄▄"_cp,
    "██   ██ ██  ██ ██▀   ██  ██  ▄▄▄██ ██ █ ██  ▄▄▄██ ██  ██  ██   ██ ▀█▄▄█▀"_cp,
    "██  ▄█▀ ██  ██ ██    ▀█▄▄█▀ ██  ██ ██ █ ██ ██  ██ ██  ██  ██   ██ ▄█▀▀█▄"_cp,
    "▀▀▀▀▀    ▀▀▀▀  ▀▀      ▀▀    ▀▀▀▀▀ ▀▀ ▀ ▀▀  ▀▀▀▀▀ ▀▀  ▀▀   ▀▀▀ ▀▀ ▀▀  ▀▀"_cp,
};

constexpr uint8_t kRed = 4;
constexpr uint8_t kLightGrey = 7;
constexpr uint8_t kGreen = 2;
constexpr uint8_t kLightRed = 12;
// The attribute is a sum: 128 for blinking, 1 * 16 for the blue background and 7 for light grey.
constexpr uint8_t kBlinkingLightGreyOnBlue = 151;

// Columns from 1: three bands tested in order, the rest light red.
uint8_t BannerColumnAttribute(uint8_t column) {
    // The bands are 27, 30 and 7 columns wide; the last 8 columns, 65 to 72, fall through to light
    // red.
    if (column >= 1 && column <= 27) return kRed;
    if (column >= 28 && column <= 57) return kLightGrey;
    if (column >= 58 && column <= 64) return kGreen;
    return kLightRed;
}

// Each character and line end of the banner is a tested screen write.
void WriteTested(uint8_t character) {
    ScreenChannel.Write(character);
    EndRunOnPendingOutputFailure();
}

void EndLineTested() {
    WriteTested(13);
    WriteTested(10);
}

void WriteLines(const TextView* lines, uint8_t count) {
    for (uint8_t index = 0; index < count; ++index) ScreenChannel.WriteLine(lines[index]);
}

void WriteClosingLines() {
    // The last line is 80 characters long with its trailing blank. It fills the row and the cursor
    // wraps, so the line end leaves an empty row, which ShowHelpPageThree counts on when it steps
    // two rows up.
    static constexpr TextView lines[] = {
        ""_cp,
        "Egyelőre ennyi..."_cp,
        ""_cp,
        "Jó munkát és tiszta lemezeket kíván a Dorvamantix!"_cp,
        "Hibát, új vírust a program mellé adott címen jelezz."_cp,
        ""_cp,
        "Disclaimer (mert ez is kellhet): Ezen szoftver használata által okozott"_cp,
        "kár (vagy használatából eredő haszon elmaradása) egyedül a szoftver"_cp,
        "felhasználóját terheli. (Ha nem bízol benne, először egy másolaton próbálkozz.) "_cp,
    };
    WriteLines(lines, sizeof lines / sizeof lines[0]);
}

void ClearScreenAndDrawLogo() {
    Screen().ClearWindow();
    DrawLogo();
}

void ShowHelpPageOne() {
    static constexpr TextView usage[] = {
        "Használat:  TUBRAN [d:path] [/!] [/?] [/H] [/ALL] [/FIND] [/KILL] [/MAIL]"_cp,
        "                   [/MEMTOP=nnn] [/NOMEM] [/STORY] [/TALK] [/PAK] [/ONLY]"_cp,
        "                   [/NET] [/LOC] [/FIX] [/REM] [/FULL] [/MANY]"_cp,
        ""_cp,
        "/!            :  A TUBRAN.EST textfile-ból veszi a vizsgálati paramétereket."_cp,
        "/ALL          :  Minden file-ban keres vírust. Lassítja a vizsgálatot."_cp,
        "/FIND         :  Gyanúsítást végez ismeretlen vírusokra. (Nem is rosszul...)"_cp,
        "/HELP, /H, /? :  Ez a Help."_cp,
    };
    WriteLines(usage, sizeof usage / sizeof usage[0]);

    // This line goes out in pieces to colour one character. The "!" replaces the first of the two
    // blanks after the colon, so the text still starts in column 18.
    ScreenChannel.Write("/KILL         :"_cp);
    Screen().SetAttribute(kBlinkingLightGreyOnBlue);
    ScreenChannel.Write("!"_cp);
    // Without this the text after the "!" would blink too.
    Screen().SetAttribute(kLightGrey);
    ScreenChannel.WriteLine(" Csak akkor történik meg a kiirtás,ha a /KILL be van kapcsolva!"_cp);

    static constexpr TextView rest[] = {
        "/MAIL         :  Mintát vesz a vírusos file-okból. Ha nem irtja, küldj mintát!"_cp,
        "/MEMTOP=nnn   :  nnn kByte a maximálisan vizsgált alapmemóriacím."_cp,
        "                 Értéke 256|512|576|640kB lehet,régi gépek hibájánál jót tehet."_cp,
        "/NOMEM        :  Nem vizsgálja a memóriát. Aktív vírusok esetén ne használd!"_cp,
        ""_cp,
    };
    WriteLines(rest, sizeof rest / sizeof rest[0]);
    WaitForKey();
}

void ShowHelpPageTwo() {
    static constexpr TextView lines[] = {
        "/ONLY         :  Csak .EXE és .COM file-okat ellenőriz. Gyorsít,felületesebb."_cp,
        "/PAK          :  Kijelzi a tömörített file-ok nevét.  Lehet bennük olyan vírus,"_cp,
        "                 amit így, kicsomagolás nélkül nem lát a program..."_cp,
        "/STORY        :  Az ismert, kiirtható, stb. vírusok listája."_cp,
        "/TALK         :  Megjegyzéseket fűz a \"különleges\" file-okhoz (csak képernyőn)"_cp,
        "/NOWR         :  Nem végez COM/EXE tesztet,ami nem az igazi víruskeresés,de jó."_cp,
        "-------------------------------------------------------------------------------"_cp,
        "/NET          :  A hálózati lemezeket vizsgálja (\"networked, remote\"). "_cp,
        "/LOC          :  A gépben lévő, lokális lemezeket vizsgálja. (\"local\")"_cp,
        "/FIX          :  A nem cserélhető lemezes egységeket vizsgálja. (\"fixed disk\")"_cp,
        "/REM          :  A cserélhető lemezes egységeket vizsgálja. (\"removable disk\")"_cp,
        "/FULL         :  Az összes elérhető lemezt vizsgálja. "_cp,
        "-------------------------------------------------------------------------------"_cp,
        "/MANY         :  Több floppy vizsgálata egy meghajtóban."_cp,
        "/REPORT       :  Riportfile készítése a vizsgálatról az aktuális katalógusban"_cp,
        ""_cp,
    };
    WriteLines(lines, sizeof lines / sizeof lines[0]);
    WaitForKey();
}

void ShowHelpPageThree() {
    WriteClosingLines();
    WaitForKey();
    // After the page break the cursor stands in column 1 below the prompt;
    // two rows up is the empty row that the 80-character line left.
    uint8_t column = Screen().CursorColumn();
    uint8_t row = Screen().CursorRow();
    // With the cursor on row 20, the prompt is on 19 and the empty row on 18. The test keeps the
    // target at row 1 or below it.
    if (row > 2) Screen().MoveCursor(column, static_cast<uint8_t>(row - 2));
}

}  // namespace

void DrawLogo() {
    for (const TextView& row : kBannerRows) {
        for (uint8_t column = 1; column <= kBannerWidth; ++column) {
            Screen().SetAttribute(BannerColumnAttribute(column));
            WriteTested(row[column - 1]);
        }
        EndLineTested();
    }
    // The last banner column left light red set; the bar and the text after it need light grey.
    Screen().SetAttribute(kLightGrey);
    for (uint8_t column = 1; column <= kBannerWidth; ++column) ScreenChannel.Write(static_cast<uint8_t>(0xDC));
    ScreenChannel.EndLine();
    ScreenChannel.EndLine();
}

void WriteTitleLine() {
    // The version macro must expand to a string literal: the neighbouring literals join into one,
    // and the _cp suffix then applies to the whole.
    ScreenChannel.Write("A Malvord Dorvamantix  ver. " TUBRAN_VERSION_TITLE " BETA++"_cp);
    ScreenChannel.Write(" - szabadon használható"_cp);
    ScreenChannel.EndLine();
    ScreenChannel.EndLine();
}

// The keys are drained after the first one is read, so that several quick presses turn one page
// and not the next as well.
void WaitForKey() {
    ScreenChannel.WriteLine("Nyomj egy gombot..."_cp);
    (void)Screen().ReadKey();
    while (Screen().KeyPressed()) (void)Screen().ReadKey();
}

// Page one needs no clear, as it goes below the logo and title that RunProgram has already drawn.
void ShowHelp() {
    ShowHelpPageOne();
    ClearScreenAndDrawLogo();
    ShowHelpPageTwo();
    ClearScreenAndDrawLogo();
    ShowHelpPageThree();
}

void ShowStory() {
    static constexpr TextView pageOne[] = {
        " Sajnos, a program egyelőre \"csak\"  a(z) "_cp,
        ""_cp,
        " Andromeda 1.1 [Andro11]"_cp,
        " COMcom        [Locks]"_cp,
        " Jesus         [Pray]"_cp,
        " PifPaf-B v1.0 [Pif]"_cp,
        " LEGOzz             "_cp,
        " AntiWindows        "_cp,
        ""_cp,
        "vírusokat képes kiirtani, bár a memóriában fel tudja fedezni a "_cp,
        "Coincidence, D2, Alex, Yankee Doodle 44 vírusokat is. "_cp,
        "Ezeket csak jelzi ... Érdemes néha kipróbálni a vírusgyanúsítást, "_cp,
        "egész jól működik (amikor a /find-et is megadod)."_cp,
        "Ha baj van, keress; a bukszád is érdekel, bár nem kötelezően."_cp,
        ""_cp,
    };
    WriteLines(pageOne, sizeof pageOne / sizeof pageOne[0]);
    WaitForKey();
    // The second page comes without the logo and without a wait at its end, since RunProgram ends
    // the run as soon as ShowStory returns.
    Screen().ClearWindow();
    WriteClosingLines();
}

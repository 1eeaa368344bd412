// The command tail that the host options hand over to DOS: the words after
// the options exactly as given, and "C:\" before them with --scan when
// they name no path.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/host/HostOptions.h"
#include "tests/support/DiskImages.h"
#include "tests/support/ScratchFiles.h"

namespace {

// Pairs the arguments given to the host with the DOS tail they must yield. Each word in a tail
// carries its own leading blank, so no words at all give an empty tail rather than a single blank.
struct TailCase {
    std::vector<std::string> TailCaseArguments;
    std::string TailCaseTail;
};

TEST(HostOptions, CommandTailIsTheWordsAfterTheOptionsAndScanPutsTheRootBeforeThemWithoutAPath) {
    const TailCase cases[] = {
        {{}, ""},
        {{"/KILL"}, " /KILL"},
        {{"--no-wait", "C:\\", "/KILL"}, " C:\\ /KILL"},
        {{"--no-wait", "--", "--help"}, " --help"},
        {{"-x", "--no-wait"}, " -x --no-wait"},
        {{"-h", "--", "-V"}, " -V"},
        {{"--scan", ".", "--", "/KILL", "/NOMEM"}, " C:\\ /KILL /NOMEM"},
        {{"--scan", "."}, " C:\\"},
        {{"--scan=.", "GAMES", "/KILL"}, " GAMES /KILL"},
        {{"--scan", ".", "D:\\", "/KILL"}, " D:\\ /KILL"},
        {{"--scan", ".", "--", "/" + std::string(200, 'A')}, " C:\\ /" + std::string(120, 'A')},
    };
    for (const TailCase& test : cases) {
        // Declared inside the loop so that no drive or tail from one case reaches the next.
        HostOptions options;
        ASSERT_EQ(ParseHostOptions(test.TailCaseArguments, options), std::nullopt) << test.TailCaseTail;
        EXPECT_EQ(options.HostOptionsCommandTail, test.TailCaseTail);
    }
}

// The temporary space is a count of bytes, with K, M or G for 1024, 1024²
// or 1024³ of them; any other word, or a count past 64 bits, is refused
// with the word itself.
TEST(HostOptions, TemporarySpaceIsBytesWithKMOrGAndNothingElse) {
    HostOptions defaults;
    ASSERT_EQ(ParseHostOptions({}, defaults), std::nullopt);
    EXPECT_EQ(defaults.HostOptionsTemporarySpace, uint64_t{4} << 30);
    const std::pair<std::vector<std::string>, uint64_t> taken[] = {
        {{"--temporary-space", "0"}, 0},
        {{"--temporary-space", "4097"}, 4097},
        {{"--temporary-space", "512K"}, 512u << 10},
        {{"--temporary-space=9m"}, 9u << 20},
        {{"--temporary-space", "10g"}, uint64_t{10} << 30},
        {{"--temporary-space", "18446744073709551615"}, UINT64_MAX},
        {{"--temporary-space", "17179869183G"}, uint64_t{17179869183} << 30},
    };
    for (const auto& [arguments, bytes] : taken) {
        HostOptions options;
        ASSERT_EQ(ParseHostOptions(arguments, options), std::nullopt) << arguments.back();
        EXPECT_EQ(options.HostOptionsTemporarySpace, bytes) << arguments.back();
    }
    for (const char* word : {"", "G", "12x", "1.5G", "-1", "+4", " 4", "4GB", "4T", "18446744073709551616",
                             "17179869184G"}) {
        HostOptions options;
        EXPECT_EQ(ParseHostOptions({"--temporary-space", word}, options),
                  std::string("A --temporary-space értéke bájtszám legyen, K, M vagy G utótaggal is: ") + word);
    }
}

// Drives are kept in the order of their options, so the floppy is entry 0 and the scanned
// directory entry 1. The size is asserted first because the lines after it index entry 1.
TEST(HostOptions, ScanIsDriveCFixedAndCurrent) {
    HostOptions options;
    ASSERT_EQ(ParseHostOptions({"--floppy", "A=.", "--scan", "."}, options), std::nullopt);
    ASSERT_EQ(options.HostOptionsDrives.size(), 2u);
    EXPECT_EQ(options.HostOptionsDrives[1].HostDriveLetter, 'C');
    EXPECT_EQ(options.HostOptionsDrives[1].HostDriveDirectory, ".");
    EXPECT_EQ(options.HostOptionsDrives[1].HostDriveKindOf, HostDriveKind::Fixed);
    EXPECT_EQ(options.HostOptionsProgram, "C:\\TUBRAN.EXE");
}

}  // namespace

namespace {

// A tree to map: a directory, directories whose names end in the suffixes,
// one holding a program, a floppy image and a hard-disk image of two
// partitions.
struct MappedPlaces {
    ScratchDirectory MappedPlacesRoot;
    std::string MappedPlacesDirectory = MappedPlacesRoot / "dos";
    std::string MappedPlacesFloppy = MappedPlacesRoot / "A.IMA";
    std::string MappedPlacesHardDisk = MappedPlacesRoot / "HDD.IMG";

    MappedPlaces() {
        MakeHostDirectory(MappedPlacesDirectory);
        WriteHostFile(MappedPlacesDirectory + "/GAME.COM", std::string(100, '\x90'));
        MakeHostDirectory(MappedPlacesRoot / "x:ro");
        MakeHostDirectory(MappedPlacesRoot / "x:rw");
        WriteHostFile(MappedPlacesRoot / "x:rw/F.COM", std::string(100, '\x90'));
        WriteHostFile(MappedPlacesRoot / "F.COM:ro", std::string(100, '\x90'));
        EXPECT_EQ(symlink("none", (MappedPlacesRoot / "DANGLING").c_str()), 0);
        EXPECT_TRUE(MakeFloppyImageOf(MappedPlacesDirectory, MappedPlacesFloppy));
        EXPECT_TRUE(MakeHardDiskImageOf({{MappedPlacesDirectory}, {MappedPlacesDirectory}}, MappedPlacesHardDisk));
    }
    std::string operator/(const std::string& relative) const { return MappedPlacesRoot / relative; }
};

// What a drive shows of its tree, when not every entry: " only NAME", and
// " exclude P,Q" for the excluded patterns.
std::string ShownLine(const HostDriveMapping& drive) {
    std::string line;
    if (!drive.HostDriveShown.ShownOnlyEntry.empty()) line += " only " + drive.HostDriveShown.ShownOnlyEntry;
    for (size_t index = 0; index < drive.HostDriveShown.ShownExcluded.size(); ++index)
        line += (index == 0 ? " exclude " : ",") + drive.HostDriveShown.ShownExcluded[index];
    return line;
}

// One mapping as a line: letter, kind, access, whether an image was opened
// for it, and its path.
std::string MappingLine(const HostDriveMapping& drive) {
    const char* kinds[] = {"fixed", "floppy", "network"};
    return std::string(1, drive.HostDriveLetter) + " " + kinds[static_cast<int>(drive.HostDriveKindOf)] +
           (drive.HostDriveAccessOf == HostDriveAccess::ReadOnly ? " ro" : " rw") +
           (drive.HostDriveImage != nullptr ? " image " : " ") + drive.HostDriveDirectory + ShownLine(drive);
}

std::vector<std::string> MappingLines(const HostOptions& options) {
    std::vector<std::string> lines;
    for (const HostDriveMapping& drive : options.HostOptionsDrives) lines.push_back(MappingLine(drive));
    return lines;
}

struct MappingCase {
    std::vector<std::string> MappingCaseArguments;
    std::vector<std::string> MappingCaseDrives;  // MappingLine of each drive, in order
};

void ExpectMappings(const std::vector<MappingCase>& cases) {
    for (const MappingCase& test : cases) {
        std::string words;
        for (const std::string& word : test.MappingCaseArguments) words += word + " ";
        HostOptions options;
        ASSERT_EQ(ParseHostOptions(test.MappingCaseArguments, options), std::nullopt) << words;
        EXPECT_EQ(MappingLines(options), test.MappingCaseDrives) << words;
    }
}

// ":ro" at the end of a mapping value makes the drive read-only and is no
// part of the path, with every option that maps a drive and after a
// partition number; ":rw" is the default spelled out.  The suffix is read
// from the words, never from the disk, so a path that ends in one takes one
// more.
TEST(HostOptions, AMappingValueEndingInRoIsTheRestReadOnlyAndOneMoreSuffixKeepsAPathEndingInOne) {
    MappedPlaces places;
    const std::string dos = places.MappedPlacesDirectory;
    const std::string floppy = places.MappedPlacesFloppy;
    const std::string disk = places.MappedPlacesHardDisk;
    ExpectMappings({
        {{"--drive", "C=" + dos}, {"C fixed rw " + dos}},
        {{"--drive", "C=" + dos + ":ro"}, {"C fixed ro " + dos}},
        {{"--drive=d=" + dos + ":rw"}, {"D fixed rw " + dos}},
        {{"--floppy", "A=" + dos + ":ro"}, {"A floppy ro " + dos}},
        {{"--network=N=" + dos + ":ro"}, {"N network ro " + dos}},
        {{"--scan", dos + ":ro"}, {"C fixed ro " + dos}},
        {{"--scan=" + dos + ":rw"}, {"C fixed rw " + dos}},
        {{"--floppy", "A=" + floppy + ":ro"}, {"A floppy ro image " + floppy}},
        {{"--drive", "C=" + floppy}, {"C fixed rw image " + floppy}},
        {{"--drive", "C=" + disk + "@2:ro"}, {"C fixed ro image " + disk + "@2"}},
        {{"--network", "E=" + disk + "@1:rw"}, {"E network rw image " + disk + "@1"}},
        {{"--drive", "C=" + places / "x:ro:rw"}, {"C fixed rw " + places / "x:ro"}},
        {{"--drive", "C=" + places / "x:ro:ro"}, {"C fixed ro " + places / "x:ro"}},
        {{"--floppy", "B=" + places / "x:rw:rw"}, {"B floppy rw " + places / "x:rw"}},
        {{"--scan", places / "x:rw:ro"}, {"C fixed ro " + places / "x:rw"}},
        {{"--drive", "C=" + dos + ":ro", "--floppy", "A=" + floppy, "--network", "N=" + places / "x:ro:ro", "--drive",
          "D=" + disk + "@2"},
         {"C fixed ro " + dos, "A floppy rw image " + floppy, "N network ro " + places / "x:ro",
          "D fixed rw image " + disk + "@2"}},
    });
}

// --read-only holds for every drive of the run: the ones before it and
// after it, the --scan drive, the default C=., and a ":rw" does not undo it.
// After "--" it is a DOS word.
TEST(HostOptions, ReadOnlyMakesEveryDriveOfTheRunReadOnlyWhereverItStands) {
    MappedPlaces places;
    const std::string dos = places.MappedPlacesDirectory;
    const std::string floppy = places.MappedPlacesFloppy;
    const std::string disk = places.MappedPlacesHardDisk;
    ExpectMappings({
        {{"--read-only"}, {"C fixed ro ."}},
        {{"--read-only", "--read-only", "/KILL"}, {"C fixed ro ."}},
        {{"--drive", "C=" + dos, "--read-only"}, {"C fixed ro " + dos}},
        {{"--read-only", "--drive", "C=" + dos + ":rw", "--floppy", "A=" + floppy, "--network", "N=" + dos,
          "--drive", "D=" + disk + "@2:rw"},
         {"C fixed ro " + dos, "A floppy ro image " + floppy, "N network ro " + dos, "D fixed ro image " + disk + "@2"}},
        {{"--floppy", "A=" + dos, "--scan", dos, "--read-only", "--", "/KILL"}, {"A floppy ro " + dos, "C fixed ro " + dos}},
        {{"--scan", places / "x:ro:rw", "--read-only"}, {"C fixed ro " + places / "x:ro"}},
        {{"--drive", "C=" + dos, "--", "--read-only"}, {"C fixed rw " + dos}},
    });
    HostOptions options;
    ASSERT_EQ(ParseHostOptions({"--drive", "C=" + dos, "--", "--read-only", "/KILL"}, options), std::nullopt);
    EXPECT_EQ(options.HostOptionsCommandTail, " --read-only /KILL");
}

struct RefusedCase {
    std::vector<std::string> RefusedCaseArguments;
    std::string RefusedCaseMessage;
};

// What a suffix leaves must still be a place: a value that is only a
// suffix, a missing path, a suffix in capitals (no suffix at all), a
// partition the image lacks.  A value whose suffix was taken but that names
// something whole gets the two ways of giving that name.
TEST(HostOptions, AMappingValueThatLeavesNoPlaceIsRefusedAndOneNamingAPlaceWholeSaysHowToGiveIt) {
    MappedPlaces places;
    const std::string dos = places.MappedPlacesDirectory;
    const std::string x = places / "x";
    const RefusedCase cases[] = {
        {{"--drive", "C=:ro"}, "A meghajtó megadása X=KÖNYVTÁR alakú legyen: C=:ro"},
        {{"--floppy=A=:rw"}, "A meghajtó megadása X=KÖNYVTÁR alakú legyen: A=:rw"},
        {{"--network", ":ro"}, "A meghajtó megadása X=KÖNYVTÁR alakú legyen: :ro"},
        {{"--scan", ":ro"}, "Hiányzik az érték: --scan"},
        {{"--drive", "C=" + places / "none:ro"}, "Nincs ilyen könyvtár: " + places / "none"},
        {{"--drive", "C=" + dos + ":RO"}, "Nincs ilyen könyvtár: " + dos + ":RO"},
        {{"--drive", "C=" + dos + ":ro:ro"}, "Nincs ilyen könyvtár: " + dos + ":ro"},
        {{"--floppy", "A=" + places.MappedPlacesFloppy + "@2:ro"},
         "Ez nem olvasható lemezkép: " + places.MappedPlacesFloppy + "@2"},
        {{"--drive", "C=" + x + ":ro"},
         "Nincs ilyen könyvtár: " + x + "; ha a neve " + x + ":ro, így add meg: " + x + ":ro:rw, csak olvashatóan " + x +
             ":ro:ro"},
        {{"--scan", x + ":rw"},
         "Nincs ilyen könyvtár: " + x + "; ha a neve " + x + ":rw, így add meg: " + x + ":rw:rw, csak olvashatóan " + x +
             ":rw:ro"},
        {{"--drive", "C=" + dos + ":ro", "--floppy", "c=" + dos}, "Ez a meghajtó már foglalt: C:"},
        {{"--read-only=1"}, "Ismeretlen kapcsoló: --read-only=1"},
    };
    for (const RefusedCase& test : cases) {
        HostOptions options;
        EXPECT_EQ(ParseHostOptions(test.RefusedCaseArguments, options), test.RefusedCaseMessage);
    }
}

// The line that tells how to scan a Linux place given among the DOS words
// quotes the place as --scan takes it: a name that ends in a suffix gets
// one more, or --scan would map another directory.  A regular file is
// scanned by itself; a dangling link by its directory.
TEST(HostOptions, TheScanHintForAPlaceEndingInASuffixGivesTheValueThatNamesIt) {
    MappedPlaces places;
    const std::string hint = " Linux-könyvtár, de itt DOS-os parancssor áll; így vizsgáld: tubran --scan ";
    const std::string fileHint = " Linux-file, de itt DOS-os parancssor áll; így vizsgáld: tubran --scan ";
    const RefusedCase cases[] = {
        {{places / "x:ro", "/KILL"}, "a(z) " + places / "x:ro" + hint + places / "x:ro:rw -- /KILL"},
        {{places / "x:rw/F.COM"}, "a(z) " + places / "x:rw/F.COM" + fileHint + places / "x:rw/F.COM"},
        {{places / "F.COM:ro"}, "a(z) " + places / "F.COM:ro" + fileHint + places / "F.COM:ro:rw"},
        {{places / "DANGLING"},
         "a(z) " + places / "DANGLING" +
             " Linux-file, de itt DOS-os parancssor áll; így vizsgáld a könyvtárát: tubran --scan " + places.MappedPlacesRoot.Path()},
        {{places.MappedPlacesDirectory}, "a(z) " + places.MappedPlacesDirectory + hint + places.MappedPlacesDirectory},
    };
    for (const RefusedCase& test : cases) {
        HostOptions options;
        EXPECT_EQ(ParseHostOptions(test.RefusedCaseArguments, options), test.RefusedCaseMessage);
    }
}

}  // namespace

namespace {

struct ScanPlacesCase {
    std::vector<std::string> ScanPlacesCaseArguments;
    std::vector<std::string> ScanPlacesCaseDrives;  // MappingLine of each drive, in order
    std::string ScanPlacesCaseTail;
};

// Each --scan is the next drive from C: on, a directory, an image or a
// single file; one is walked as a path from C:\, several by the drive loop
// of the fixed drives.  A file that opens as no image is its directory
// showing that file alone, by its real path.  --exclude goes to every
// drive of the run.
TEST(HostOptions, EachScanIsTheNextDriveFromCAndSeveralAreWalkedAsTheFixedDrives) {
    MappedPlaces places;
    const std::string dos = places.MappedPlacesDirectory;
    const std::string real = std::filesystem::canonical(dos).string();
    const std::string floppy = places.MappedPlacesFloppy;
    const ScanPlacesCase cases[] = {
        {{"--scan", dos, "--scan", places / "x:ro:rw"}, {"C fixed rw " + dos, "D fixed rw " + places / "x:ro"}, " /FIX"},
        {{"--scan", dos, "--scan", floppy + ":ro", "--scan", dos + "/GAME.COM", "--", "/KILL", "/NOMEM"},
         {"C fixed rw " + dos, "D fixed ro image " + floppy, "E fixed rw " + real + " only GAME.COM"},
         " /FIX /KILL /NOMEM"},
        {{"--floppy", "A=" + dos, "--scan", dos, "--scan", dos, "/REPORT"},
         {"A floppy rw " + dos, "C fixed rw " + dos, "D fixed rw " + dos},
         " /FIX /REPORT"},
        {{"--scan", dos + "/GAME.COM"}, {"C fixed rw " + real + " only GAME.COM"}, " C:\\"},
        {{"--scan", dos + "/../dos/GAME.COM:ro", "--read-only"}, {"C fixed ro " + real + " only GAME.COM"}, " C:\\"},
        {{"--scan", floppy}, {"C fixed rw image " + floppy}, " C:\\"},
        {{"--exclude", "*.BAK", "--scan", dos, "--drive", "D=" + dos, "--exclude=OLD/*"},
         {"D fixed rw " + dos + " exclude *.BAK,OLD/*", "C fixed rw " + dos + " exclude *.BAK,OLD/*"},
         " C:\\"},
        {{"--exclude", "*.BAK", "--scan", dos + "/GAME.COM"},
         {"C fixed rw " + real + " only GAME.COM exclude *.BAK"},
         " C:\\"},
        {{"--exclude", "*"}, {"C fixed rw . exclude *"}, ""},
    };
    for (const ScanPlacesCase& test : cases) {
        std::string words;
        for (const std::string& word : test.ScanPlacesCaseArguments) words += word + " ";
        HostOptions options;
        ASSERT_EQ(ParseHostOptions(test.ScanPlacesCaseArguments, options), std::nullopt) << words;
        EXPECT_EQ(MappingLines(options), test.ScanPlacesCaseDrives) << words;
        EXPECT_EQ(options.HostOptionsCommandTail, test.ScanPlacesCaseTail) << words;
    }
}

// DOS walks the path of its first word alone, and the drive loop of several
// places walks none: a path word it would pass by after the one it walks,
// or beside several places, is refused, as the user meant it scanned;
// after a first word that is an option, a later one is a DOS word as ever.  A word that could be part of an option word, or the
// value of /MEMTOP=, is no path.  Several places are walked as every fixed
// drive is, so no other fixed or network drive may stand beside them, nor
// any drive on their letters.
TEST(HostOptions, APathWordDosWouldPassByAndADriveBesideSeveralScansAreRefused) {
    MappedPlaces places;
    const std::string dos = places.MappedPlacesDirectory;
    const std::string secondWord = "A DOS csak az első szó útját vizsgálja, ezt nem (több helyhez több --scan kell): ";
    const std::string severalWord = "Több --scan mellett minden meghajtó a gyökerétől kerül sorra, DOS-os út nem adható meg: ";
    const std::string besideSeveral =
        "Több --scan mellett csak --floppy meghajtó állhat, mert minden fix és hálózati meghajtó sorra kerül: ";
    std::vector<std::string> manyScans;
    for (int count = 0; count < 25; ++count) manyScans.insert(manyScans.end(), {"--scan", dos});
    const RefusedCase cases[] = {
        {{"--", "C:\\", "D:\\"}, secondWord + "D:\\"},
        {{"--scan", dos, "--", "C:\\GAMES", "/KILL", "D:"}, secondWord + "D:"},
        {{"--drive", "C=" + dos, "--", "C:", "/NOMEM", "GAMES\\OLD"}, secondWord + "GAMES\\OLD"},
        {{"--scan", dos, "--scan", dos, "--", "C:\\GAMES"}, severalWord + "C:\\GAMES"},
        {{"--scan", dos, "--scan", dos, "--", "/KILL", "D:"}, severalWord + "D:"},
        {{"--scan", dos, "--scan", dos, "--drive", "Q=" + dos}, besideSeveral + "Q:"},
        {{"--network", "N=" + dos, "--scan", dos, "--scan", dos}, besideSeveral + "N:"},
        {{"--scan", dos, "--scan", dos, "--floppy", "D=" + dos},
         "A --scan helyei sorban a C:, D:, ... meghajtók, mellettük más nem lehet D: (--drive, --floppy, --network D=)"},
        {{"--scan", dos, "--floppy", "C=" + dos},
         "A --scan könyvtára a C: meghajtó, mellette más nem lehet C: (--drive, --floppy, --network C=)"},
        {manyScans, "Legfeljebb 24 --scan adható meg (C:-től Z:-ig)"},
        {{"--exclude", ""}, "Hiányzik az érték: --exclude"},
        {{"--exclude"}, "Hiányzik az érték: --exclude"},
        {{"--scan", dos + "/NONE.COM"}, "Nincs ilyen könyvtár: " + dos + "/NONE.COM"},
    };
    for (const RefusedCase& test : cases) {
        HostOptions options;
        EXPECT_EQ(ParseHostOptions(test.RefusedCaseArguments, options), test.RefusedCaseMessage) << test.RefusedCaseMessage;
    }
    const std::vector<std::string> taken[] = {
        {"--", "C:\\GAMES", "/MEMTOP=", "512"},
        {"--", "C:\\", "D:/KILL"},
        {"--", "/KILL", "GAMES"},
        {"--", "/REM", "/MANY", "C:\\IGNORED"},
        {"--scan", dos, "--", "/KILL", "C:\\GAMES"},
        {"--scan", dos, "--scan", dos, "--", "/KILL", "C:/REPORT"},
        {"--help", "--", "C:\\", "D:\\"},
    };
    for (const std::vector<std::string>& arguments : taken) {
        HostOptions options;
        EXPECT_EQ(ParseHostOptions(arguments, options), std::nullopt) << arguments.back();
    }
}

}  // namespace

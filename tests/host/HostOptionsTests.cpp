// The command tail that the host options hand over to DOS: the words after
// the options exactly as given, and "C:\" before them with --scan when
// they name no path.

#include <gtest/gtest.h>

#include "platform/host/HostOptions.h"

namespace {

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

// The command tail that the host options hand over to DOS: the words after
// the options exactly as given, and "C:\" before them with --scan when
// they name no path.

#include <gtest/gtest.h>

#include "platform/host/HostOptions.h"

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

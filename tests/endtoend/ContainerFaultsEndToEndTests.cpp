// Faults inside containers as the whole program meets them.
//
// A directory entry whose first cluster lies past the end of the disk is
// an entry all the same: DOS lists it (DIR does, DOSBox's IMGMOUNT drive
// does and TUBRAN.COM walks it there), and only reading it fails.  The host
// build lists such an entry from the directory's own bytes, so the walk
// meets the file, reports it, and counts it as DOS does.

#include <gtest/gtest.h>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A diskette image of two programs, the first one's start cluster moved
// past the last cluster of the disk.
std::string DisketteWithAnEntryPastTheEnd(const HostTest::TestTree& tree) {
    using namespace ContainerTest;
    const uint32_t stamp = DosStamp(1994, 3, 15, 11, 16, 32);
    ByteString image = ContainerTest::ReadHostFile(
        MakeFatImage(tree, "far.img", 12, 1440, {},
                     {{"FAR.COM", InfectWithComCom(CleanComProgram(5000, 81)).InfectedSampleBytes, stamp, ""},
                      {"FINE.COM", InfectWithAndromeda(CleanComProgram(2000, 82)).InfectedSampleBytes, stamp, ""}}));
    FatLayout layout = LayoutOf(image);
    uint64_t far = EntryOffsetOf(image, layout.LayoutRootOffset, layout.LayoutRootEntries, "FAR     COM");
    EXPECT_NE(far, 0u);
    SetStartClusterAt(image, far, 4000);  // a 1440 KB diskette has 2,847 clusters
    return Text(image);
}

// In a tree, where a file of an image that cannot be read costs that file
// alone, the walk must meet FAR.COM and count it.  (TUBRAN.COM over the
// same image as drive A: in DOSBox lists A:\FAR.COM and counts two files.)
TEST(ContainerFaultsEndToEnd, AnEntryWhoseFirstClusterLiesPastTheDiskIsStillWalked) {
    HostTest::TestTree tree;
    tree.MakeDirectory("drive");
    WriteHostFile(tree.Path("drive/FAR.IMG"), DisketteWithAnEntryPastTheEnd(tree));
    ScratchDirectory program;
    TubranRun run = RunTubran({"--no-wait", "--open-archives", "--drive", "C=" + tree.Path("drive"), "--drive",
                               "D=" + program.Path(), "--program", "D:\\TUBRAN.COM", "--", "C:\\", "/REPORT", "/NOMEM",
                               "/NOWR"},
                              program.Path());
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
    std::string report = ReadHostFile(program / "TUBRAN.BAJ");
    EXPECT_NE(report.find("\r\nC:\\FAR.IMG\\FAR.COM\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find(Cp437("Ezen a lemezen: 2, Összesen: 2 file")), std::string::npos) << report;
}

}  // namespace

// The tree's own rules: member paths made safe and named, and the limits
// on entries and depth.

#include <time.h>

#include <gtest/gtest.h>

#include "platform/host/containers/Container.h"
#include "platform/host/containers/ContainerTree.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ScopedEnvironmentVariable.h"

using namespace ContainerTest;

namespace {

// The facts go in as kind, attributes, stamp, size and one more value; the stamp stays 0 because
// no test here checks a file's stamp.
ContainerEntryFacts FileFacts(uint64_t size) { return ContainerEntryFacts{ContainerNodeKind::File, 0x20, 0, size, 0}; }

TEST(ContainerTreeTest, MemberPathsAreCutIntoDirectoriesInFirstSeenOrder) {
    ContainerTree tree;
    ASSERT_TRUE(tree.AddMemberPath("b\\x.com", FileFacts(1)));
    ASSERT_TRUE(tree.AddMemberPath("a/y.com", FileFacts(2)));
    ASSERT_TRUE(tree.AddMemberPath("b/z.com", FileFacts(3)));
    // A directory member named after its files takes its own facts.
    ASSERT_TRUE(tree.AddMemberPath("b/", ContainerEntryFacts{ContainerNodeKind::Directory, 0x12, 77, 0, 9}));
    // Empty and "." components are dropped, so this path names nothing. It is refused, yet the
    // tree still counts as complete below.
    EXPECT_FALSE(tree.AddMemberPath("/./", FileFacts(4)));
    tree.FinishNames();
    // B comes before A because its member was added first; the order is not alphabetical.
    EXPECT_EQ(NamesIn(tree, kContainerRoot), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(NamesIn(tree, *NodeAt(tree, "B")), (std::vector<std::string>{"X.COM", "Z.COM"}));
    const ContainerNode& b = tree.Node(*NodeAt(tree, "B"));
    EXPECT_EQ(b.NodeAttributes, 0x12);
    EXPECT_EQ(b.NodeStamp, 77u);
    EXPECT_EQ(tree.Node(*NodeAt(tree, "B\\Z.COM")).NodeSize, 3u);
    EXPECT_TRUE(tree.IsComplete());
}

TEST(ContainerTreeTest, SizesPast4GiBShowCutAndBytesNotUtf8AreReadAsCp437) {
    ContainerTree tree;
    // 5 << 32 is 20 GiB and its low 32 bits are all zero, so plain truncation would show 0 instead
    // of the largest 32-bit size.
    ASSERT_TRUE(tree.AddMemberPath("BIG.DAT", FileFacts(uint64_t{5} << 32)));
    // 82h is e acute in CP437, but alone it is a stray continuation byte in UTF-8.
    ASSERT_TRUE(tree.AddMemberPath("\x82t\x82.txt", FileFacts(1)));
    tree.FinishNames();
    const ContainerNode& big = tree.Node(*NodeAt(tree, "BIG.DAT"));
    EXPECT_EQ(big.NodeSize, 0xFFFFFFFFu);
    EXPECT_EQ(big.NodeFullSize, uint64_t{5} << 32);
    EXPECT_EQ(tree.Node(2).NodeStoredName, "\xC3\xA9t\xC3\xA9.txt");
    EXPECT_EQ(tree.Node(2).NodeDosName, "_T_~1.TXT");
}

TEST(ContainerTreeTest, EntriesPastTheLimitsAreLeftOutAndTheTreeSaysSo) {
    ContainerTree deep;
    std::string path;
    for (uint32_t level = 0; level < kContainerDepthLimit; ++level) path += "D/";
    // Without its trailing slash the path has exactly as many components as the limit allows, the
    // last D being the file.
    EXPECT_TRUE(deep.AddMemberPath(path.substr(0, path.size() - 1), FileFacts(1)));
    EXPECT_TRUE(deep.IsComplete());
    // One component more, F below the last D, is too deep.
    EXPECT_FALSE(deep.AddMemberPath(path + "F", FileFacts(1)));
    EXPECT_FALSE(deep.IsComplete());
    EXPECT_EQ(deep.Gap(), ReadingGap::DepthLimit);

    ContainerTree wide;
    for (uint32_t index = 0; index < kContainerEntryLimit; ++index)
        ASSERT_TRUE(wide.AddMemberPath("F" + std::to_string(index), FileFacts(1)));
    EXPECT_TRUE(wide.IsComplete());
    EXPECT_FALSE(wide.AddMemberPath("ONE.MORE", FileFacts(1)));
    EXPECT_FALSE(wide.IsComplete());
    EXPECT_EQ(wide.Gap(), ReadingGap::EntryLimit);
    wide.FinishNames();
    // The root is a node too but does not count against the entry limit.
    EXPECT_EQ(wide.NodeCount(), kContainerEntryLimit + 1);
    EXPECT_TRUE(NodeAt(wide, "F65535"));
}

TEST(ContainerTreeTest, StampsAreLocalDosWordsWithinWhatDosCanHold) {
    // The zone must be set, and tzset called, before any conversion, or the expected local time
    // would depend on the host.
    HostTest::ScopedEnvironmentVariable zone("TZ", "UTC0");
    tzset();
    EXPECT_EQ(ContainerDosStampOf(763727430), DosStamp(1994, 3, 15, 10, 30, 30));
    // 1970 lies before the first DOS year and is raised to 1980; 2^40 seconds lies far past 2107
    // and is lowered to the last even second.
    EXPECT_EQ(ContainerDosStampOf(0), DosStamp(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(ContainerDosStampOf(int64_t{1} << 40), DosStamp(2107, 12, 31, 23, 59, 58));
}

TEST(ContainerTreeTest, FreeBytesAreCappedAsDosServicesGiveThem) {
    EXPECT_EQ((ContainerFreeSpace{512, 4, 1000, 2000}.FreeBytes()), 2048000);
    // 32768 bytes per cluster times 2^20 free clusters is 2^35, past what a signed 32-bit count
    // holds.
    EXPECT_EQ((ContainerFreeSpace{512, 64, 1u << 20, 1u << 21}.FreeBytes()), 0x7FFFFFFF);
    EXPECT_EQ((ContainerFreeSpace{0, 0, 5, 5}.FreeBytes()), 0);
    EXPECT_EQ((ContainerFreeSpace{2048, 1, 0, 300}.FreeBytes()), 0);
}

}  // namespace

// FAT file systems in disk images: the entries as the directory sectors
// hold them, the files' bytes, the free space, the partitions, and images
// damaged on purpose.

#include <errno.h>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"

using namespace ContainerTest;

namespace {

// DOS keeps seconds halved, so the stamps here use even seconds and come back from an image
// unchanged. The earliest moment DOS can hold is among them.
const uint32_t kJesusStamp = DosStamp(1994, 3, 15, 10, 20, 30);
const uint32_t kHiddenStamp = DosStamp(1991, 12, 31, 23, 59, 58);
const uint32_t kReadOnlyStamp = DosStamp(1980, 1, 1, 0, 0, 0);
const uint32_t kDeepStamp = DosStamp(2001, 9, 8, 7, 6, 4);

// Adds to the common test base a diskette with known contents. MakeFloppy fills the sample members
// as it builds the image, so a test has to call it before it compares anything with them; until
// then they are empty.
class FatImageTest : public ContainerTestBase {
protected:
    // A 1.44 MB diskette: three files in the root, one in SUB, one in a
    // directory below it, and one with a long name.
    std::string MakeFloppy() {
        m_jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
        m_andromeda = InfectWithAndromeda(CleanComProgram(5000, 7)).InfectedSampleBytes;
        m_pifPaf = InfectWithPifPaf(CleanExeProgram(9000)).InfectedSampleBytes;
        // The directories are made before any file is copied, which is why SUB comes ahead of the
        // files in the root's stored order. The tests below rely on that order.
        return MakeFatImage(m_tree, "floppy.img", 12, 1440, {"SUB", "SUB/DEEP"},
                            {{"JESUS.COM", m_jesus, kJesusStamp, ""},
                             {"IO.SYS", ByteString(700, 0x90), kHiddenStamp, "+h +s"},
                             {"README.TXT", ByteString(10, 'r'), kReadOnlyStamp, "+r -a"},
                             {"SUB/ANDROMED.COM", m_andromeda, kDeepStamp, ""},
                             {"SUB/DEEP/PIFPAF.EXE", m_pifPaf, kDeepStamp, ""},
                             {"Long file name.exe", ByteString(1, 'x'), kDeepStamp, ""}});
    }

    ByteString m_jesus;
    ByteString m_andromeda;
    ByteString m_pifPaf;
};

// Partition 0 leaves the choice of partition to the opening, and other numbers name a slot of the
// partition table. The result is null when no container is found, which some tests expect, so
// callers check it themselves. The source is checked with EXPECT because ASSERT can't be used in a
// function that returns a value.
SharedContainer OpenImageFile(const std::string& path, uint32_t partition = 0) {
    int hostError = 0;
    SharedByteSource source = OpenFileByteSource(path, hostError);
    EXPECT_NE(source, nullptr) << path;
    ContainerOpening opening;
    opening.OpeningPartition = partition;
    return OpenContainer(source, opening);
}

TEST_F(FatImageTest, EntriesAreTheStoredNamesAttributesStampsAndSizesInStoredOrder) {
    SharedContainer image = OpenImageFile(MakeFloppy());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->Format(), ContainerFormat::FatImage);
    const ContainerTree& tree = image->Tree();
    EXPECT_TRUE(tree.IsComplete());
    // The long name shows under its short alias. The volume label, though DOS keeps it as an entry
    // of the root, is not listed as a file and is asked for separately at the end.
    EXPECT_EQ(NamesIn(tree, kContainerRoot),
              (std::vector<std::string>{"SUB", "JESUS.COM", "IO.SYS", "README.TXT", "LONGFI~1.EXE"}));
    struct Expected {
        const char* ExpectedPath;
        uint8_t ExpectedAttributes;
        uint32_t ExpectedStamp;
        uint32_t ExpectedSize;
    };
    // The attributes are those mcopy gives, changed by the mattrib words. 0x26 is archive 0x20,
    // system 0x04 and hidden 0x02 together; README.TXT loses the archive bit and gains read-only,
    // which leaves 0x01.
    const Expected expected[] = {
        {"JESUS.COM", 0x20, kJesusStamp, static_cast<uint32_t>(m_jesus.size())},
        {"IO.SYS", 0x26, kHiddenStamp, 700},
        {"README.TXT", 0x01, kReadOnlyStamp, 10},
        {"SUB\\ANDROMED.COM", 0x20, kDeepStamp, static_cast<uint32_t>(m_andromeda.size())},
        {"SUB\\DEEP\\PIFPAF.EXE", 0x20, kDeepStamp, static_cast<uint32_t>(m_pifPaf.size())},
        {"LONGFI~1.EXE", 0x20, kDeepStamp, 1},
    };
    for (const Expected& entry : expected) {
        std::optional<ContainerNodeIndex> node = NodeAt(tree, entry.ExpectedPath);
        ASSERT_TRUE(node) << entry.ExpectedPath;
        EXPECT_EQ(tree.Node(*node).NodeKind, ContainerNodeKind::File) << entry.ExpectedPath;
        EXPECT_EQ(tree.Node(*node).NodeAttributes, entry.ExpectedAttributes) << entry.ExpectedPath;
        EXPECT_EQ(tree.Node(*node).NodeStamp, entry.ExpectedStamp) << entry.ExpectedPath;
        EXPECT_EQ(tree.Node(*node).NodeSize, entry.ExpectedSize) << entry.ExpectedPath;
    }
    std::optional<ContainerNodeIndex> sub = NodeAt(tree, "SUB");
    ASSERT_TRUE(sub);
    EXPECT_EQ(tree.Node(*sub).NodeKind, ContainerNodeKind::Directory);
    EXPECT_EQ(tree.Node(*sub).NodeAttributes, 0x10);
    // A FAT directory entry stores 0 as its size, however many clusters the directory takes.
    EXPECT_EQ(tree.Node(*sub).NodeSize, 0u);
    // mmd stamps "." and ".." as the directory's own entry.
    EXPECT_EQ(tree.Node(*sub).NodeDots[0].DotStamp, tree.Node(*sub).NodeStamp);
    EXPECT_EQ(tree.Node(*sub).NodeDots[1].DotAttributes, 0x10);
    std::optional<FcbName> label = image->VolumeLabel();
    ASSERT_TRUE(label);
    // The label is a field of 11 bytes padded with spaces, so the six letters are followed by five
    // of them.
    EXPECT_EQ(std::string(label->begin(), label->end()), "TUBRAN     ");
}

TEST_F(FatImageTest, FilesReadByteForByteAtAnyOffset) {
    SharedContainer image = OpenImageFile(MakeFloppy());
    ASSERT_NE(image, nullptr);
    const std::pair<const char*, const ByteString*> files[] = {
        {"JESUS.COM", &m_jesus}, {"SUB\\ANDROMED.COM", &m_andromeda}, {"SUB\\DEEP\\PIFPAF.EXE", &m_pifPaf}};
    for (const auto& [path, bytes] : files) {
        std::optional<ContainerNodeIndex> node = NodeAt(image->Tree(), path);
        ASSERT_TRUE(node) << path;
        ByteString read;
        // Reads of 1 byte stop at every offset. Reads of 511 bytes start one byte earlier in the
        // 512-byte sector each time and so cross its boundary at changing places. Reads of 4096
        // bytes span several clusters at once.
        for (size_t chunk : {size_t{1}, size_t{511}, size_t{4096}}) {
            ASSERT_EQ(ReadWholeMember(*image, *node, chunk, read).AttemptError, DosError::None) << path;
            EXPECT_EQ(read, *bytes) << path << " in reads of " << chunk;
        }
        // The end, as file examination reads it, and past the end.
        uint8_t tail[16] = {};
        size_t got = 0;
        // 16 bytes are asked for where 10 are left: a short read is a success, and the count says
        // how much of the buffer is filled. Starting past the end is likewise a success, with a
        // count of 0.
        ASSERT_EQ(image->ReadMember(*node, bytes->size() - 10, tail, sizeof tail, got).AttemptError, DosError::None);
        EXPECT_EQ(got, 10u);
        EXPECT_TRUE(std::equal(tail, tail + 10, bytes->end() - 10));
        ASSERT_EQ(image->ReadMember(*node, bytes->size() + 5, tail, sizeof tail, got).AttemptError, DosError::None);
        EXPECT_EQ(got, 0u);
    }
}

// 2847 clusters of one sector on a 1.44 MB diskette; the files take their
// clusters and SUB and DEEP one each.
TEST_F(FatImageTest, FreeSpaceIsWhatTheFatLeavesFree) {
    SharedContainer image = OpenImageFile(MakeFloppy());
    ASSERT_NE(image, nullptr);
    // On FAT12 the root directory has its own fixed area, so its entries, the label and the
    // long-name pieces among them, take nothing from the cluster count.
    ContainerFreeSpace space = image->FreeSpace();
    EXPECT_EQ(space.FreeSpaceBytesPerSector, 512u);
    EXPECT_EQ(space.FreeSpaceSectorsPerCluster, 1u);
    EXPECT_EQ(space.FreeSpaceTotalClusters, 2847u);
    // Rounds up to whole clusters: 700 bytes give (700 + 511) / 512 = 2, and 10 bytes give 1.
    auto clusters = [](size_t bytes) { return (bytes + 511) / 512; };
    uint64_t used = clusters(m_jesus.size()) + clusters(700) + clusters(10) + clusters(m_andromeda.size()) +
                    clusters(m_pifPaf.size()) + clusters(1) + 2;
    EXPECT_EQ(space.FreeSpaceFreeClusters, 2847u - used);
    // Even an empty diskette has only 2847 * 512 = 1457664 bytes free, far below the cap on
    // FreeBytes, so the exact product is expected.
    EXPECT_EQ(space.FreeBytes(), static_cast<int32_t>((2847u - used) * 512));
}

TEST_F(FatImageTest, PartitionedImageShowsItsFirstFatPartitionOrTheNumberedOne) {
    std::string fat16 = MakeFatImage(m_tree, "part.img", 16, 16384, {}, {{"JESUS.COM", ByteString(1234, 0xE9), kJesusStamp, ""}});
    std::string disk = MakePartitionedImage(m_tree, "disk.img", fat16);
    // Partition 0 has to pass over the Linux partition in slot 1 and arrive at slot 2, so both
    // numbers must show the same file system.
    for (uint32_t partition : {0u, 2u}) {
        SharedContainer image = OpenImageFile(disk, partition);
        ASSERT_NE(image, nullptr) << partition;
        EXPECT_EQ(image->Format(), ContainerFormat::PartitionedImage);
        EXPECT_EQ(NamesIn(image->Tree(), kContainerRoot), (std::vector<std::string>{"JESUS.COM"}));
        std::optional<ContainerNodeIndex> node = NodeAt(image->Tree(), "JESUS.COM");
        ASSERT_TRUE(node);
        ByteString read;
        ASSERT_EQ(ReadWholeMember(*image, *node, 4096, read).AttemptError, DosError::None);
        EXPECT_EQ(read, ByteString(1234, 0xE9));
        EXPECT_EQ(image->FreeSpace().FreeSpaceBytesPerSector, 512u);
    }
    // Slot 1 holds no FAT, slot 3 nothing.
    EXPECT_EQ(OpenImageFile(disk, 1), nullptr);
    EXPECT_EQ(OpenImageFile(disk, 3), nullptr);
    int hostError = 0;
    // Recognising takes no partition number. The disk is known as partitioned even though opening
    // it at slot 1 or 3 gives nothing.
    EXPECT_EQ(RecognizeContainer(*OpenFileByteSource(disk, hostError)), ContainerFormat::PartitionedImage);
}

// The container gets its own copy of the bytes, so a test may go on changing its array and open it
// again without disturbing an image opened earlier.
SharedContainer OpenImageBytes(const ByteString& bytes) {
    return OpenContainer(MemoryByteSource(std::make_shared<const ByteString>(bytes)));
}

// Only what lies past the cut is lost: the files before it read, the one
// across it is a read fault, after which the image says it is damaged.
TEST_F(FatImageTest, TruncatedImageReadsUpToItsCut) {
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "t.img", 12, 1440, {},
                                                 {{"FIRST.COM", ByteString(2000, 1), kJesusStamp, ""},
                                                  {"SECOND.COM", ByteString(60000, 2), kJesusStamp, ""}}));
    FatLayout layout = LayoutOf(whole);
    uint64_t second = EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries, "SECOND  COM");
    ASSERT_NE(second, 0u);
    uint64_t secondStart = layout.LayoutClusterOffset + (StartClusterAt(whole, second) - 2) * 512u;
    ByteString cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(secondStart + 10000));
    SharedContainer image = OpenImageBytes(cut);
    ASSERT_NE(image, nullptr);
    ByteString read;
    ASSERT_EQ(ReadWholeMember(*image, *NodeAt(image->Tree(), "FIRST.COM"), 4096, read).AttemptError, DosError::None);
    EXPECT_EQ(read, ByteString(2000, 1));
    EXPECT_EQ(image->Gap(), ReadingGap::None);
    HostAttempt across = ReadWholeMember(*image, *NodeAt(image->Tree(), "SECOND.COM"), 4096, read);
    EXPECT_EQ(across.AttemptError, DosError::GeneralFailure);
    EXPECT_EQ(across.AttemptHostError, EIO);
    EXPECT_EQ(read.size(), 8192u);
    EXPECT_EQ(image->Gap(), ReadingGap::Damaged);
    EXPECT_TRUE(image->Tree().IsRootReadable());
    // Cut inside the FAT: nothing left to show, and the tree says so.
    SharedContainer boot = OpenImageBytes(ByteString(whole.begin(), whole.begin() + 700));
    if (boot != nullptr) {
        EXPECT_TRUE(boot->Tree().Node(kContainerRoot).NodeChildren.empty());
        EXPECT_FALSE(boot->Tree().IsComplete());
        EXPECT_FALSE(boot->Tree().IsRootReadable());
        EXPECT_EQ(boot->Gap(), ReadingGap::Damaged);
    }
}

// A cluster chain that comes back to its own start: the file is a read
// fault, not an endless read; the other files read as before.
TEST_F(FatImageTest, ClusterChainLoopIsAReadFault) {
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "l.img", 12, 1440, {},
                                                 {{"LOOP.COM", ByteString(5000, 3), kJesusStamp, ""},
                                                  {"GOOD.COM", ByteString(700, 4), kJesusStamp, ""}}));
    FatLayout layout = LayoutOf(whole);
    uint32_t first = StartClusterAt(whole, EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries,
                                                         "LOOP    COM"));
    uint32_t third = FatEntry(whole, layout, FatEntry(whole, layout, first));
    SetFatEntry(whole, layout, third, first);
    SharedContainer image = OpenImageBytes(whole);
    ASSERT_NE(image, nullptr);
    ByteString read;
    HostAttempt looped = ReadWholeMember(*image, *NodeAt(image->Tree(), "LOOP.COM"), 4096, read);
    EXPECT_EQ(looped.AttemptHostError, EIO);
    EXPECT_EQ(image->Gap(), ReadingGap::Damaged);
    ASSERT_EQ(ReadWholeMember(*image, *NodeAt(image->Tree(), "GOOD.COM"), 4096, read).AttemptError, DosError::None);
    EXPECT_EQ(read, ByteString(700, 4));
}

// An image whose source cannot deliver its bytes from `faultsFrom` on (a
// member cut short): a read there fails as a disk's does.
class FaultingSource final : public ContainerByteSource {
public:
    FaultingSource(ByteString bytes, uint64_t faultsFrom) : m_bytes(std::move(bytes)), m_faultsFrom(faultsFrom) {}
    uint64_t Length() const override { return m_bytes.size(); }
    int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int& hostError) const override {
        if (offset >= m_bytes.size()) return 0;
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, m_bytes.size() - offset));
        if (offset + wanted > m_faultsFrom) {
            hostError = EIO;
            return -1;
        }
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), wanted, bytes);
        return static_cast<int64_t>(wanted);
    }

private:
    ByteString m_bytes;
    uint64_t m_faultsFrom;
};

// The bytes of a file past its first cluster that the image cannot
// deliver are a read fault wherever the read begins, never zeros read
// as the file's; a file far before the fault reads whole.
TEST_F(FatImageTest, FileBytesTheImageCannotDeliverAreAReadFaultAtAnyOffset) {
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "f.img", 12, 1440, {},
                                                 {{"FIRST.COM", ByteString(2000, 1), kJesusStamp, ""},
                                                  {"FILL.DAT", ByteString(200000, 2), kJesusStamp, ""},
                                                  {"LAST.COM", ByteString(5000, 3), kJesusStamp, ""}}));
    FatLayout layout = LayoutOf(whole);
    uint32_t last = StartClusterAt(whole, EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries,
                                                        "LAST    COM"));
    uint64_t secondCluster = layout.LayoutClusterOffset + (last - 1) * 512u;
    SharedContainer image = OpenContainer(std::make_shared<const FaultingSource>(whole, secondCluster));
    ASSERT_NE(image, nullptr);
    ContainerNodeIndex lastNode = *NodeAt(image->Tree(), "LAST.COM");
    for (uint64_t offset : {uint64_t{512}, uint64_t{4000}, uint64_t{4990}}) {
        uint8_t bytes[10] = {};
        size_t read = 0;
        HostAttempt attempt = image->ReadMember(lastNode, offset, bytes, sizeof bytes, read);
        EXPECT_EQ(attempt.AttemptError, DosError::GeneralFailure) << offset;
        EXPECT_EQ(attempt.AttemptHostError, EIO) << offset;
        EXPECT_EQ(read, 0u) << offset;
    }
    ByteString read;
    ASSERT_EQ(ReadWholeMember(*image, *NodeAt(image->Tree(), "FIRST.COM"), 4096, read).AttemptError, DosError::None);
    EXPECT_EQ(read, ByteString(2000, 1));
}

// SUB\\LOOP's first cluster is SUB's own: LOOP shows, empty, and the tree
// ends.
TEST_F(FatImageTest, DirectoryThatContainsItselfShowsEmpty) {
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "d.img", 12, 1440, {"SUB", "SUB/LOOP"},
                                                 {{"SUB/A.COM", ByteString(100, 5), kJesusStamp, ""}}));
    FatLayout layout = LayoutOf(whole);
    uint32_t sub = StartClusterAt(whole, EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries,
                                                       "SUB        "));
    uint64_t subOffset = layout.LayoutClusterOffset + (sub - 2) * 512u;
    uint64_t loop = EntryOffsetOf(whole, subOffset, 16, "LOOP       ");
    ASSERT_NE(loop, 0u);
    SetStartClusterAt(whole, loop, sub);
    SharedContainer image = OpenImageBytes(whole);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(NamesIn(image->Tree(), *NodeAt(image->Tree(), "SUB")), (std::vector<std::string>{"LOOP", "A.COM"}));
    EXPECT_TRUE(image->Tree().Node(*NodeAt(image->Tree(), "SUB\\LOOP")).NodeChildren.empty());
    EXPECT_LT(image->Tree().NodeCount(), 10u);
    // What the loop leads to is listed already: nothing is missed.
    EXPECT_EQ(image->Gap(), ReadingGap::None);
}

// A subdirectory whose first cluster lies past the disk shows empty, as
// DOS finds it; what it held is lost, and the image says it is damaged.
// A FAT32 root whose first cluster is 0 cannot be read at all: there is no
// disk to show.
TEST_F(FatImageTest, DirectoriesThatCannotBeReadLeaveTheImageDamaged) {
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "o.img", 12, 1440, {"SUB"},
                                                 {{"SUB/A.COM", ByteString(100, 5), kJesusStamp, ""}}));
    FatLayout layout = LayoutOf(whole);
    uint64_t sub = EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries, "SUB        ");
    ASSERT_NE(sub, 0u);
    SetStartClusterAt(whole, sub, 4000);
    SharedContainer image = OpenImageBytes(whole);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->Tree().Node(*NodeAt(image->Tree(), "SUB")).NodeChildren.empty());
    EXPECT_EQ(image->Gap(), ReadingGap::Damaged);
    EXPECT_TRUE(image->Tree().IsRootReadable());

    ByteString fat32 =
        ReadHostFile(MakeFatImage(m_tree, "r.img", 32, 34 * 1024, {}, {{"A.COM", ByteString(9, 1), kJesusStamp, ""}}));
    std::fill_n(fat32.begin() + 44, 4, 0);
    SharedContainer rootless = OpenImageBytes(fat32);
    ASSERT_NE(rootless, nullptr);
    EXPECT_FALSE(rootless->Tree().IsRootReadable());
    EXPECT_EQ(rootless->Gap(), ReadingGap::Damaged);
}

// The stored bytes are the name where DOS takes them (CP437 letters
// included), and a second entry of the same name gets an alias.  An entry
// whose name DOS does not allow is passed by, and the tree says it is
// incomplete.
TEST_F(FatImageTest, StoredNamesAreKeptAndDuplicatesAliased) {
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "n.img", 12, 1440, {},
                                                 {{"A.COM", ByteString(1, 1), kJesusStamp, ""},
                                                  {"B.COM", ByteString(1, 2), kJesusStamp, ""},
                                                  {"C.COM", ByteString(1, 3), kJesusStamp, ""}}));
    FatLayout layout = LayoutOf(whole);
    auto rename = [&](ByteString& image, const char* from, const char* to) {
        uint64_t at = EntryOffsetOf(image, layout.LayoutRootOffset, layout.LayoutRootEntries, from);
        ASSERT_NE(at, 0u) << from;
        std::copy_n(to, 11, image.begin() + static_cast<std::ptrdiff_t>(at));
    };
    rename(whole, "A       COM", "\x80\x94      COM");
    rename(whole, "B       COM", "\x80\x94      COM");
    SharedContainer image = OpenImageBytes(whole);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(NamesIn(image->Tree(), kContainerRoot),
              (std::vector<std::string>{"\x80\x94.COM", "\x80\x94~1.COM", "C.COM"}));
    EXPECT_TRUE(image->Tree().IsComplete());
    ByteString read;
    ASSERT_EQ(ReadWholeMember(*image, *NodeAt(image->Tree(), "\x80\x94~1.COM"), 16, read).AttemptError,
              DosError::None);
    EXPECT_EQ(read, ByteString(1, 2));
    rename(whole, "C       COM", "C*?     COM");
    SharedContainer refused = OpenImageBytes(whole);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(NamesIn(refused->Tree(), kContainerRoot), (std::vector<std::string>{"\x80\x94.COM", "\x80\x94~1.COM"}));
    EXPECT_FALSE(refused->Tree().IsComplete());
    EXPECT_EQ(refused->Gap(), ReadingGap::Damaged);
}

// Entries the disk holds whose data cannot be reached are listed as DOS
// lists them, in their place and with their stored size, and only reading
// them fails; the entries after them are listed as ever.  An entry whose
// name begins with 05h is one whose name begins with E5h.
TEST_F(FatImageTest, EntriesWhoseDataCannotBeReachedAreListedAndFailOnlyWhenRead) {
    const ByteString whole = ReadHostFile(MakeFatImage(m_tree, "u.img", 12, 1440, {},
                                                       {{"A.COM", ByteString(100, 1), kJesusStamp, ""},
                                                        {"B.COM", ByteString(3000, 2), kJesusStamp, ""},
                                                        {"C.COM", ByteString(100, 3), kJesusStamp, ""}}));
    const FatLayout layout = LayoutOf(whole);
    const uint64_t entry = EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries, "B       COM");
    ASSERT_NE(entry, 0u);
    // One way to spoil the entry of B.COM, with what must then be listed and what reading it must
    // give.
    struct Damage {
        const char* DamageName;
        uint32_t DamageStartCluster;  // 0xFFFF keeps the stored one
        uint32_t DamageSize;
        const char* DamageListedName;
        int DamageReadError;  // 0 when the file reads whole
    };
    // The diskette's 2847 clusters are numbered 2 to 2848, so 2849 is the first number past the
    // end and tests the exact border, while 4000 lies well beyond it. In the last case nothing has
    // to be read, so the bad cluster number does no harm and the read succeeds with no bytes.
    const Damage damages[] = {
        {"first cluster past the disk", 4000, 3000, "B.COM", EIO},
        {"first cluster the last one past the disk", 2849, 3000, "B.COM", EIO},
        {"size larger than the disk", 0xFFFF, 0x7FFFFFFF, "B.COM", EIO},
        {"size without a first cluster", 0, 3000, "B.COM", EIO},
        {"no size and a first cluster past the disk", 4000, 0, "B.COM", 0},
    };
    for (const Damage& damage : damages) {
        // Each case starts from the undamaged image, so that damage does not add up from one case
        // to the next.
        ByteString image = whole;
        if (damage.DamageStartCluster != 0xFFFF) SetStartClusterAt(image, entry, damage.DamageStartCluster);
        // The size is the last four bytes of the 32-byte entry, lowest byte first: 3000, which is
        // 0BB8h, goes in as B8 0B 00 00.
        for (int index = 0; index < 4; ++index)
            image[entry + 28 + index] = static_cast<uint8_t>(damage.DamageSize >> (8 * index));
        SharedContainer opened = OpenImageBytes(image);
        ASSERT_NE(opened, nullptr) << damage.DamageName;
        const ContainerTree& tree = opened->Tree();
        EXPECT_EQ(NamesIn(tree, kContainerRoot), (std::vector<std::string>{"A.COM", damage.DamageListedName, "C.COM"}))
            << damage.DamageName;
        // Complete speaks of the listing, not of the data: no entry was left out, so the tree is
        // complete even where a file can't be read.
        EXPECT_TRUE(tree.IsComplete()) << damage.DamageName;
        std::optional<ContainerNodeIndex> node = NodeAt(tree, damage.DamageListedName);
        ASSERT_TRUE(node) << damage.DamageName;
        EXPECT_EQ(tree.Node(*node).NodeSize, damage.DamageSize) << damage.DamageName;
        EXPECT_EQ(tree.Node(*node).NodeStamp, kJesusStamp) << damage.DamageName;
        ByteString read;
        HostAttempt attempt = ReadWholeMember(*opened, *node, 4096, read);
        EXPECT_EQ(attempt.AttemptHostError, damage.DamageReadError) << damage.DamageName;
        EXPECT_EQ(attempt.AttemptError, damage.DamageReadError == 0 ? DosError::None : DosError::GeneralFailure)
            << damage.DamageName;
        ASSERT_EQ(ReadWholeMember(*opened, *NodeAt(tree, "C.COM"), 4096, read).AttemptError, DosError::None)
            << damage.DamageName;
        EXPECT_EQ(read, ByteString(100, 3)) << damage.DamageName;
    }
    ByteString image = whole;
    // E5h as the first byte of an entry marks it as deleted, so DOS stores 05h for a name that
    // really begins with E5h. The listing has to turn it back, and the file's data must still be
    // found under that name.
    image[entry] = 0x05;
    SharedContainer opened = OpenImageBytes(image);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(NamesIn(opened->Tree(), kContainerRoot), (std::vector<std::string>{"A.COM", "\xE5.COM", "C.COM"}));
    ByteString read;
    ASSERT_EQ(ReadWholeMember(*opened, *NodeAt(opened->Tree(), "\xE5.COM"), 4096, read).AttemptError, DosError::None);
    EXPECT_EQ(read, ByteString(3000, 2));
}

// A directory ends at its first slot never used, as DOS ends it: an entry
// behind that slot is not listed.  Deleted entries and long-name pieces
// before it are passed by.
TEST_F(FatImageTest, DirectoryEndsAtItsFirstUnusedSlot) {
    // A long name is kept in pieces of 13 characters, in slots ahead of its short entry. These 15
    // characters take two slots, which the listing must pass by without ending there.
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "e.img", 12, 1440, {},
                                                 {{"A.COM", ByteString(100, 1), kJesusStamp, ""},
                                                  {"Long name B.COM", ByteString(100, 2), kJesusStamp, ""},
                                                  {"C.COM", ByteString(100, 3), kJesusStamp, ""},
                                                  {"D.COM", ByteString(100, 4), kJesusStamp, ""}}));
    const FatLayout layout = LayoutOf(whole);
    uint64_t first = EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries, "A       COM");
    uint64_t third = EntryOffsetOf(whole, layout.LayoutRootOffset, layout.LayoutRootEntries, "C       COM");
    ASSERT_NE(first, 0u);
    ASSERT_NE(third, 0u);
    // Marks A.COM as deleted; the rest of its entry stays as it was. The slot counts as used, so
    // the listing goes on after it.
    whole[first] = 0xE5;
    SharedContainer image = OpenImageBytes(whole);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(NamesIn(image->Tree(), kContainerRoot), (std::vector<std::string>{"LONGNA~1.COM", "C.COM", "D.COM"}));
    EXPECT_TRUE(image->Tree().IsComplete());
    // A first byte of 0 means that this slot and those after it were never used. D.COM's entry
    // behind it is still whole in the image but must not show. A.COM is still deleted from the
    // step before, which leaves only the long name.
    whole[third] = 0x00;
    SharedContainer ended = OpenImageBytes(whole);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(NamesIn(ended->Tree(), kContainerRoot), (std::vector<std::string>{"LONGNA~1.COM"}));
    std::optional<FcbName> label = ended->VolumeLabel();
    ASSERT_TRUE(label);
    EXPECT_EQ(std::string(label->begin(), label->end()), "TUBRAN     ");
}

// On FAT32 the root too is a cluster chain, followed as any other; its
// slots and those of a directory below it are listed in stored order.
TEST_F(FatImageTest, Fat32RootAndDirectoriesAreTheirClustersSlots) {
    const ByteString andromeda = InfectWithAndromeda(CleanComProgram(5000, 7)).InfectedSampleBytes;
    // A volume counts as FAT32 from 65525 clusters on. 34 MB are 69632 sectors of 512 bytes,
    // enough for that many clusters of one sector besides the two FATs; a much smaller image would
    // not be.
    SharedContainer image = OpenImageFile(MakeFatImage(m_tree, "f32.img", 32, 34 * 1024, {"SUB"},
                                                       {{"A.COM", ByteString(700, 1), kJesusStamp, ""},
                                                        {"Long name.com", ByteString(10, 2), kJesusStamp, ""},
                                                        {"SUB/ANDROMED.COM", andromeda, kDeepStamp, ""}}));
    ASSERT_NE(image, nullptr);
    const ContainerTree& tree = image->Tree();
    EXPECT_TRUE(tree.IsComplete());
    EXPECT_EQ(NamesIn(tree, kContainerRoot), (std::vector<std::string>{"SUB", "A.COM", "LONGNA~1.COM"}));
    EXPECT_EQ(NamesIn(tree, *NodeAt(tree, "SUB")), (std::vector<std::string>{"ANDROMED.COM"}));
    ByteString read;
    ASSERT_EQ(ReadWholeMember(*image, *NodeAt(tree, "SUB\\ANDROMED.COM"), 4096, read).AttemptError, DosError::None);
    // The sample is longer than 5000 bytes and so takes several sectors, and its directory is
    // reached through the root's own chain. Both the path and the data therefore depend on FAT32
    // chains being followed.
    EXPECT_EQ(read, andromeda);
    std::optional<FcbName> label = image->VolumeLabel();
    ASSERT_TRUE(label);
    EXPECT_EQ(std::string(label->begin(), label->end()), "TUBRAN     ");
}

TEST_F(FatImageTest, ImageWithoutFileSystemIsNoContainer) {
    ByteString whole = ReadHostFile(MakeFatImage(m_tree, "g.img", 12, 1440, {}, {}));
    ByteString spoiled = whole;
    // Byte 13 of the boot sector is the number of sectors in a cluster. With 0 there no cluster
    // can be placed, although everything else in the image is intact.
    spoiled[13] = 0;  // no sectors per cluster
    EXPECT_EQ(OpenImageBytes(spoiled), nullptr);
    // Now the whole boot sector is overwritten. The FATs and the root directory behind it are
    // untouched, but they can't be found without it.
    std::fill(spoiled.begin(), spoiled.begin() + 512, 0xF6);
    EXPECT_EQ(OpenImageBytes(spoiled), nullptr);
    // The unspoiled image is still recognised, so the refusals above come from the damage and not
    // from the volume having no files.
    EXPECT_EQ(RecognizeContainer(*MemoryByteSource(std::make_shared<const ByteString>(whole))), ContainerFormat::FatImage);
}

}  // namespace

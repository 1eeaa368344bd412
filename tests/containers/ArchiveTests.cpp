// Archives and CD images: members as DOS entries, their bytes, names made
// safe, and archives that are damaged or built to cost too much.

#include <errno.h>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"

using namespace ContainerTest;

namespace {

const uint32_t kStamp = DosStamp(1994, 3, 15, 10, 20, 30);
const uint32_t kOtherStamp = DosStamp(1999, 12, 31, 23, 59, 58);

class ArchiveTest : public ContainerTestBase {};

SharedContainer OpenFile(const std::string& path) {
    int hostError = 0;
    SharedByteSource source = OpenFileByteSource(path, hostError);
    EXPECT_NE(source, nullptr) << path;
    return OpenContainer(source);
}

SharedContainer OpenBytes(const ByteString& bytes) {
    return OpenContainer(MemoryByteSource(std::make_shared<const ByteString>(bytes)));
}

void ExpectMember(Container& container, const std::string& path, uint8_t attributes, uint32_t stamp,
                  const ByteString& bytes) {
    std::optional<ContainerNodeIndex> node = NodeAt(container.Tree(), path);
    ASSERT_TRUE(node) << path;
    const ContainerNode& entry = container.Tree().Node(*node);
    EXPECT_EQ(entry.NodeKind, ContainerNodeKind::File) << path;
    EXPECT_EQ(entry.NodeAttributes, attributes) << path;
    EXPECT_EQ(entry.NodeStamp, stamp) << path;
    EXPECT_EQ(entry.NodeSize, bytes.size()) << path;
    ByteString read;
    ASSERT_EQ(ReadWholeMember(container, *node, 1000, read).AttemptError, DosError::None) << path;
    EXPECT_EQ(read, bytes) << path;
}

TEST_F(ArchiveTest, ZipMembersAreFilesAndTheirPathsDirectoriesInStoredOrder) {
    ByteString jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
    ByteString legozz = InfectWithLegozz(CleanExeProgram(6000)).InfectedSampleBytes;
    std::string zip = MakeZip(m_tree, "a.zip",
                              {{"PROGS/JESUS.COM", jesus, kStamp, true},
                               {"README.TXT", ByteString(100, 'r'), kOtherStamp, false},
                               {"PROGS/DEEP/LEGOZZ.EXE", legozz, kOtherStamp, true}});
    SharedContainer archive = OpenFile(zip);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->Format(), ContainerFormat::Zip);
    EXPECT_TRUE(archive->Tree().IsComplete());
    EXPECT_EQ(NamesIn(archive->Tree(), kContainerRoot), (std::vector<std::string>{"PROGS", "README.TXT"}));
    EXPECT_EQ(NamesIn(archive->Tree(), *NodeAt(archive->Tree(), "PROGS")),
              (std::vector<std::string>{"JESUS.COM", "DEEP"}));
    ExpectMember(*archive, "PROGS\\JESUS.COM", 0x20, kStamp, jesus);
    ExpectMember(*archive, "README.TXT", 0x20, kOtherStamp, ByteString(100, 'r'));
    ExpectMember(*archive, "PROGS\\DEEP\\LEGOZZ.EXE", 0x20, kOtherStamp, legozz);
    // Read again out of order: the cursor starts over.
    ExpectMember(*archive, "PROGS\\JESUS.COM", 0x20, kStamp, jesus);
    const ContainerNode& deep = archive->Tree().Node(*NodeAt(archive->Tree(), "PROGS\\DEEP"));
    EXPECT_EQ(deep.NodeKind, ContainerNodeKind::Directory);
    EXPECT_EQ(deep.NodeAttributes, 0x10);
}

// Nothing leads out of the tree: "..", a root, a drive letter and empty
// components are names or nothing; a name outside printable ASCII and a
// second member of the same name get aliases.
TEST_F(ArchiveTest, HostileMemberPathsStayInsideTheTreeUnderAliases) {
    std::string zip = MakeZip(m_tree, "hostile.zip",
                              {{"../EVIL.COM", ByteString(10, 1), kStamp, true},
                               {"/ABS/ROOT.COM", ByteString(11, 2), kStamp, true},
                               {"C:/DRIVE.COM", ByteString(12, 3), kStamp, true},
                               {"DIR//./EMPTY.COM", ByteString(13, 4), kStamp, true},
                               {"\xC3\x9Cn\xC3\xAF.com", ByteString(14, 5), kStamp, true},
                               {"TWICE.COM", ByteString(15, 6), kStamp, true},
                               {"twice.com", ByteString(16, 7), kStamp, true},
                               {"..", ByteString(17, 8), kStamp, true}});
    SharedContainer archive = OpenFile(zip);
    ASSERT_NE(archive, nullptr);
    const ContainerTree& tree = archive->Tree();
    EXPECT_EQ(NamesIn(tree, kContainerRoot), (std::vector<std::string>{"_~1", "ABS", "C_~1", "DIR", "_N_~1.COM",
                                                                       "TWICE.COM", "TWICE~1.COM", "_~2"}));
    ExpectMember(*archive, "_~1\\EVIL.COM", 0x20, kStamp, ByteString(10, 1));
    ExpectMember(*archive, "ABS\\ROOT.COM", 0x20, kStamp, ByteString(11, 2));
    ExpectMember(*archive, "C_~1\\DRIVE.COM", 0x20, kStamp, ByteString(12, 3));
    ExpectMember(*archive, "DIR\\EMPTY.COM", 0x20, kStamp, ByteString(13, 4));
    ExpectMember(*archive, "_N_~1.COM", 0x20, kStamp, ByteString(14, 5));
    ExpectMember(*archive, "TWICE.COM", 0x20, kStamp, ByteString(15, 6));
    ExpectMember(*archive, "TWICE~1.COM", 0x20, kStamp, ByteString(16, 7));
    ExpectMember(*archive, "_~2", 0x20, kStamp, ByteString(17, 8));
    for (ContainerNodeIndex index = 1; index < tree.NodeCount(); ++index)
        for (uint8_t byte : tree.Node(index).NodeDosName) EXPECT_LT(byte, 0x80) << tree.Node(index).NodeDosName;
}

// 64 MiB of zeros in a few kilobytes: listed with its size, unpacked only
// up to the member limit, read past it as a read fault, after which the
// archive says a member was too large for it; the member behind it reads
// as it should.
TEST_F(ArchiveTest, ZipBombReadsUpToTheMemberLimitAndNoFurther) {
    constexpr size_t kBombLength = 64u << 20;
    std::string zip = MakeZip(m_tree, "bomb.zip",
                              {{"BOMB.COM", ByteString(kBombLength, 0), kStamp, true},
                               {"AFTER.COM", ByteString(40, 0xAA), kStamp, true}});
    EXPECT_LT(ReadHostFile(zip).size(), 200000u);
    SharedContainer archive = OpenFile(zip);
    ASSERT_NE(archive, nullptr);
    std::optional<ContainerNodeIndex> bomb = NodeAt(archive->Tree(), "BOMB.COM");
    ASSERT_TRUE(bomb);
    EXPECT_EQ(archive->Tree().Node(*bomb).NodeSize, kBombLength);
    uint8_t bytes[512] = {1};
    size_t read = 0;
    ASSERT_EQ(archive->ReadMember(*bomb, 0, bytes, sizeof bytes, read).AttemptError, DosError::None);
    EXPECT_EQ(read, sizeof bytes);
    EXPECT_EQ(bytes[0], 0);
    ASSERT_EQ(archive->ReadMember(*bomb, kContainerMemberByteLimit - 512, bytes, 512, read).AttemptError,
              DosError::None);
    EXPECT_EQ(archive->Gap(), ReadingGap::None);
    HostAttempt past = archive->ReadMember(*bomb, kBombLength - 512, bytes, sizeof bytes, read);
    EXPECT_EQ(past.AttemptError, DosError::GeneralFailure);
    EXPECT_EQ(past.AttemptHostError, EIO);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(archive->Gap(), ReadingGap::MemberTooLarge);
    ExpectMember(*archive, "AFTER.COM", 0x20, kStamp, ByteString(40, 0xAA));
}

TEST_F(ArchiveTest, DamagedArchivesAreReadFaultsOrPlainFiles) {
    ByteString first(3000, 0x11);
    ByteString second = CleanComProgram(20000, 9);
    ByteString zip = ReadHostFile(MakeZip(m_tree, "d.zip", {{"FIRST.COM", first, kStamp, false},
                                                            {"SECOND.COM", second, kStamp, true}}));
    // Cut inside the second member: its central directory is gone, the
    // members are read one after the other, and the second breaks off.
    ByteString truncated(zip.begin(), zip.begin() + 3000 + 200);
    SharedContainer cut = OpenBytes(truncated);
    ASSERT_NE(cut, nullptr);
    ExpectMember(*cut, "FIRST.COM", 0x20, kStamp, first);
    std::optional<ContainerNodeIndex> broken = NodeAt(cut->Tree(), "SECOND.COM");
    if (broken) {
        ByteString read;
        EXPECT_EQ(ReadWholeMember(*cut, *broken, 4096, read).AttemptHostError, EIO);
    }
    EXPECT_EQ(cut->Gap(), ReadingGap::Damaged);
    // Cut inside the first header: no archive at all.
    EXPECT_EQ(OpenBytes(ByteString(zip.begin(), zip.begin() + 20)), nullptr);
    // Deflated bytes overwritten: the member cannot be unpacked.
    ByteString spoiled = zip;
    size_t secondData = 30 + 9 + 3000 + 30 + 10;
    for (size_t index = secondData + 20; index < secondData + 200; ++index) spoiled[index] = 0xFF;
    SharedContainer damaged = OpenBytes(spoiled);
    ASSERT_NE(damaged, nullptr);
    std::optional<ContainerNodeIndex> node = NodeAt(damaged->Tree(), "SECOND.COM");
    ASSERT_TRUE(node);
    ByteString read;
    EXPECT_EQ(damaged->Gap(), ReadingGap::None);
    EXPECT_EQ(ReadWholeMember(*damaged, *node, 4096, read).AttemptHostError, EIO);
    ExpectMember(*damaged, "FIRST.COM", 0x20, kStamp, first);
    EXPECT_EQ(damaged->Gap(), ReadingGap::Damaged);
}

// The formats DOS users kept programs in, made by their tools: members
// read whole, out of their stored order as well (a solid 7-Zip archive is
// unpacked from its start again).
TEST_F(ArchiveTest, SevenZipCabAndLhaArchivesShowTheirMembers) {
    ByteString jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
    ByteString legozz = InfectWithLegozz(CleanExeProgram(6000)).InfectedSampleBytes;
    const std::vector<PutFile> files{{"PROGS/JESUS.COM", jesus, kStamp, ""},
                                     {"README.TXT", ByteString(100, 'r'), kOtherStamp, ""},
                                     {"PROGS/DEEP/LEGOZZ.EXE", legozz, kOtherStamp, ""}};
    struct Case {
        const char* CaseName;
        std::vector<std::string> CaseCommand;
        ContainerFormat CaseFormat;
    };
    const Case cases[] = {
        {"a.7z", {"7z", "a", "-t7z", "-ms=on"}, ContainerFormat::SevenZip},
        {"a.cab", {"gcab", "-c", "-z"}, ContainerFormat::Cab},
        {"a.lzh", {"lha", "a"}, ContainerFormat::Lha},
    };
    for (const Case& one : cases) {
        std::string path = MakeArchiveWithTool(m_tree, one.CaseName, one.CaseCommand, files);
        int hostError = 0;
        EXPECT_EQ(RecognizeContainer(*OpenFileByteSource(path, hostError)), one.CaseFormat) << one.CaseName;
        SharedContainer archive = OpenFile(path);
        ASSERT_NE(archive, nullptr) << one.CaseName;
        EXPECT_EQ(archive->Format(), one.CaseFormat);
        EXPECT_TRUE(archive->Tree().IsComplete()) << one.CaseName;
        ExpectMember(*archive, "PROGS\\DEEP\\LEGOZZ.EXE", 0x20, kOtherStamp, legozz);
        ExpectMember(*archive, "PROGS\\JESUS.COM", 0x20, kStamp, jesus);
        ExpectMember(*archive, "README.TXT", 0x20, kOtherStamp, ByteString(100, 'r'));
    }
}

// A solid archive whose first member unpacks to 128 MiB: passing it costs
// the work budget, so the archive's tree ends there and its members read
// as faults, in bounded time.
TEST_F(ArchiveTest, SolidArchiveBombSpendsTheBudgetAndNoMore) {
    std::string path = MakeArchiveWithTool(m_tree, "bomb.7z", {"7z", "a", "-t7z", "-ms=on", "-mx=1"},
                                           {{"BOMB.COM", ByteString(128u << 20, 0), kStamp, ""},
                                            {"AFTER.COM", ByteString(40, 0xAA), kStamp, ""}});
    EXPECT_LT(ReadHostFile(path).size(), 100000u);
    SharedContainer archive = OpenFile(path);
    ASSERT_NE(archive, nullptr);
    EXPECT_FALSE(archive->Tree().IsComplete());
    EXPECT_EQ(archive->Gap(), ReadingGap::WorkBudget);
    std::optional<ContainerNodeIndex> bomb = NodeAt(archive->Tree(), "BOMB.COM");
    ASSERT_TRUE(bomb);
    EXPECT_EQ(archive->Tree().Node(*bomb).NodeFullSize, 128u << 20);
    uint8_t bytes[64];
    size_t read = 0;
    EXPECT_EQ(archive->ReadMember(*bomb, 0, bytes, sizeof bytes, read).AttemptHostError, EIO);
}

// Four ZIPs of four ZIPs of 8 MiB of zeros, 128 MiB in some twenty
// kilobytes: every container opened from a member is charged to the
// outermost one's budget, so the work done in the whole nest, counted, is
// what that budget allows, and the outermost says its budget was spent.
TEST_F(ArchiveTest, ArchivesInsideAnArchiveAreChargedToItsBudgetAndNoMore) {
    const ByteString zeros(kContainerMemberByteLimit, 0);
    std::string path = MakeZipNest(m_tree, "nest.zip", {4, 4}, "ZERO.COM", zeros);
    SharedContainer outer = OpenFile(path);
    ASSERT_NE(outer, nullptr);
    const SharedWorkBudget budget = outer->WorkBudget();
    EXPECT_EQ(budget->WorkLimit(), kContainerBaseWork + kContainerWorkPerSourceByte * ReadHostFile(path).size());
    ContainerOpening inside;
    inside.OpeningBudget = budget;
    int membersRead = 0;
    int containersOpened = 0;
    for (ContainerNodeIndex middle : outer->Tree().Node(kContainerRoot).NodeChildren) {
        SharedContainer nested = OpenContainer(MemberSourceOf(outer, middle), inside);
        if (nested == nullptr) continue;
        ++containersOpened;
        EXPECT_EQ(nested->WorkBudget(), budget);
        for (ContainerNodeIndex leaf : nested->Tree().Node(kContainerRoot).NodeChildren) {
            SharedContainer innermost = OpenContainer(MemberSourceOf(nested, leaf), inside);
            if (innermost == nullptr) continue;
            ++containersOpened;
            ByteString bytes;
            if (!Failed(ReadWholeMember(*innermost, *NodeAt(innermost->Tree(), "ZERO.COM"), 65536, bytes).AttemptError))
                membersRead += bytes == zeros ? 1 : 0;
        }
    }
    // Past the limit by no more than the last steps of each level.
    EXPECT_GT(budget->WorkDone(), budget->WorkLimit());
    EXPECT_LE(budget->WorkDone(), budget->WorkLimit() + (1u << 20));
    EXPECT_GE(membersRead, 1);
    EXPECT_LE(static_cast<uint64_t>(membersRead), budget->WorkLimit() / zeros.size());
    EXPECT_GE(containersOpened, membersRead);
    EXPECT_EQ(outer->Gap(), ReadingGap::WorkBudget);
}

// A tar made of a directory has the directory itself as its first entry,
// "./", which names the root: nothing is left out.
TEST_F(ArchiveTest, TarOfADirectoryWithItsOwnEntryIsComplete) {
    m_tree.MakeDirectory("staged/SUB");
    WriteHostFile(m_tree.Path("staged/SUB/A.COM"), ByteString(10, 1));
    ASSERT_EQ(RunTool({"tar", "-C", m_tree.Path("staged"), "-cf", m_tree.Path("dir.tar"), "."}), 0);
    SharedContainer archive = OpenFile(m_tree.Path("dir.tar"));
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(archive->Tree().IsComplete());
    EXPECT_EQ(archive->Gap(), ReadingGap::None);
    ExpectMember(*archive, "SUB\\A.COM", 0x20, archive->Tree().Node(*NodeAt(archive->Tree(), "SUB\\A.COM")).NodeStamp,
                 ByteString(10, 1));
}

TEST_F(ArchiveTest, CdImageShowsItsIso9660NamesReadOnly) {
    ByteString jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
    ByteString pifPaf = InfectWithPifPaf(CleanExeProgram(9000)).InfectedSampleBytes;
    std::string iso = MakeCdImage(m_tree, "cd.iso", {{"Z.COM", ByteString(3000, 'z'), kStamp, ""},
                                                     {"JESUS.COM", jesus, kStamp, ""},
                                                     {"B.COM", ByteString(5000, 'b'), kStamp, ""},
                                                     {"SUB/PIFPAF.EXE", pifPaf, kOtherStamp, ""}});
    int hostError = 0;
    EXPECT_EQ(RecognizeContainer(*OpenFileByteSource(iso, hostError)), ContainerFormat::CdImage);
    SharedContainer cd = OpenFile(iso);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->Format(), ContainerFormat::CdImage);
    ExpectMember(*cd, "JESUS.COM", 0x21, kStamp, jesus);
    ExpectMember(*cd, "SUB\\PIFPAF.EXE", 0x21, kOtherStamp, pifPaf);
    EXPECT_EQ(cd->Tree().Node(*NodeAt(cd->Tree(), "SUB")).NodeAttributes, 0x10);
    EXPECT_EQ(NamesIn(cd->Tree(), kContainerRoot), (std::vector<std::string>{"B.COM", "JESUS.COM", "SUB", "Z.COM"}));
    EXPECT_EQ(cd->FreeSpace().FreeBytes(), 0);
}

// A CD that boots from a disk or a stick as well carries a master boot
// record with a partition table in its system area: its volume descriptor
// at sector 16 wins over the table, and the disc is a CD.  A partition
// asked for by its number is the table's: the FAT image appended behind
// the disc.
TEST_F(ArchiveTest, HybridCdImageIsACdWhateverPartitionTableItsFirstSectorHolds) {
    ByteString jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
    const std::vector<PutFile> files{{"JESUS.COM", jesus, kStamp, ""}};
    std::string fat = MakeFatImage(m_tree, "boot.img", 12, 720, {}, {{"BOOT.COM", ByteString(500, 0xB0), kOtherStamp, ""}});
    const std::pair<const char*, HybridBoot> cases[] = {{"sector64.iso", HybridBoot::DiscFromSector64},
                                                        {"sector0.iso", HybridBoot::DiscFromSector0},
                                                        {"appended.iso", HybridBoot::FatImageAppended}};
    for (const auto& [name, boot] : cases) {
        SCOPED_TRACE(name);
        std::string iso = MakeHybridCdImage(m_tree, name, files, boot, fat);
        ByteString head = ReadHostFile(iso);
        ASSERT_EQ(head[510], 0x55);
        ASSERT_EQ(head[511], 0xAA);
        ASSERT_NE(head[446 + 4], 0);
        int hostError = 0;
        EXPECT_EQ(RecognizeContainer(*OpenFileByteSource(iso, hostError)), ContainerFormat::CdImage);
        SharedContainer cd = OpenFile(iso);
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(cd->Format(), ContainerFormat::CdImage);
        EXPECT_EQ(NamesIn(cd->Tree(), kContainerRoot), (std::vector<std::string>{"JESUS.COM"}));
        ExpectMember(*cd, "JESUS.COM", 0x21, kStamp, jesus);
    }
    int hostError = 0;
    ContainerOpening secondPartition;
    secondPartition.OpeningPartition = 2;
    SharedContainer partition = OpenContainer(OpenFileByteSource(m_tree.Path("appended.iso"), hostError), secondPartition);
    ASSERT_NE(partition, nullptr);
    EXPECT_EQ(partition->Format(), ContainerFormat::PartitionedImage);
    ExpectMember(*partition, "BOOT.COM", 0x20, kOtherStamp, ByteString(500, 0xB0));
}

// Programs are never taken for containers, nor is ARJ, which the
// libraries do not read.
TEST_F(ArchiveTest, RecognitionGoesByTheFirstBytes) {
    struct Case {
        ByteString CaseBytes;
        ContainerFormat CaseFormat;
    };
    ByteString lha(64, 0);
    std::copy_n("\x20\x00-lh5-", 7, lha.begin());
    ByteString tar(1024, 0);
    std::copy_n("ustar", 5, tar.begin() + 257);
    const Case cases[] = {
        {ByteString{'P', 'K', 3, 4, 20, 0}, ContainerFormat::Zip},
        {ByteString{'R', 'a', 'r', '!', 0x1A, 7, 0}, ContainerFormat::Rar},
        {ByteString{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}, ContainerFormat::SevenZip},
        {ByteString{'M', 'S', 'C', 'F', 0, 0, 0, 0}, ContainerFormat::Cab},
        {lha, ContainerFormat::Lha},
        {tar, ContainerFormat::Tar},
        {ByteString{0x1F, 0x8B, 8, 0}, ContainerFormat::CompressedStream},
        {ByteString{0x60, 0xEA, 0x26, 0}, ContainerFormat::None},
        {CleanExeProgram(4000), ContainerFormat::None},
        {CleanComProgram(4000), ContainerFormat::None},
        {ByteString(40000, 0), ContainerFormat::None},
        {ByteString{}, ContainerFormat::None},
    };
    for (const Case& one : cases) {
        EXPECT_EQ(RecognizeContainer(*MemoryByteSource(std::make_shared<const ByteString>(one.CaseBytes))),
                  one.CaseFormat)
            << static_cast<int>(one.CaseFormat);
    }
    // What says it is one and is not stays a plain file.
    EXPECT_EQ(OpenBytes(ByteString{'P', 'K', 3, 4, 20, 0, 0, 0}), nullptr);
    EXPECT_EQ(OpenBytes(lha), nullptr);
}

}  // namespace

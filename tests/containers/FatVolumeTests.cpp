// The FAT volume on its own: FAT12 entries that share bytes, chains read in
// runs of adjoining clusters with one read each and compared with what
// mcopy copies out, a FAT32 root that is a chain, damaged chains, the free
// count, and partition tables with their extended chains.

#include <algorithm>
#include <cstring>

#include "platform/host/containers/FatVolume.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"

using namespace ContainerTest;

namespace {

const uint32_t kStamp = DosStamp(1994, 3, 15, 10, 20, 30);

SharedByteSource SourceOf(const ByteString& bytes) { return MemoryByteSource(std::make_shared<const ByteString>(bytes)); }

std::unique_ptr<FatVolume> VolumeOf(const ByteString& bytes) { return FatVolume::Open(SourceOf(bytes), 0); }

// The slot named `fcbName` (11 bytes) among a directory's slots, if any.
const FatDirectorySlot* SlotNamed(const FatDirectoryRead& read, const char* fcbName) {
    for (const FatDirectorySlot& slot : read.DirectorySlots)
        if (std::memcmp(slot.SlotName, fcbName, 11) == 0 && slot.SlotAttributes != kFatLongNameAttributes) return &slot;
    return nullptr;
}

// The short names of a directory's entries in stored order, as the disk
// holds them: no long-name pieces, no deleted slots, no label.
std::vector<std::string> StoredNames(const FatDirectoryRead& read) {
    std::vector<std::string> names;
    for (const FatDirectorySlot& slot : read.DirectorySlots) {
        if (slot.SlotName[0] == 0) break;
        if (slot.SlotName[0] == kFatDeletedMark || (slot.SlotAttributes & kFatVolumeLabelAttribute) != 0) continue;
        names.emplace_back(reinterpret_cast<const char*>(slot.SlotName), 11);
    }
    return names;
}

ByteString CopiedOutByMcopy(const HostTest::TestTree& tree, const std::string& image, const std::string& dosPath) {
    std::string out = tree.Path("copied-out");
    EXPECT_EQ(RunTool({"mcopy", "-n", "-i", image, "::/" + dosPath, out}), 0) << dosPath;
    return ReadHostFile(out);
}

// The runs of adjoining clusters in a chain, by its FAT entries.
size_t RunsOfChain(FatVolume& volume, uint32_t cluster) {
    size_t runs = 1;
    for (size_t steps = 0; steps < 100000; ++steps) {
        std::optional<uint32_t> next = volume.FatEntry(cluster);
        if (!next || !volume.Geometry().IsClusterOnDisk(*next)) break;
        if (*next != cluster + 1) ++runs;
        cluster = *next;
    }
    return runs;
}

class FatVolumeTest : public ContainerTestBase {};

// A file written into the hole another one left is in two runs of
// clusters: read whole it is the bytes mcopy copies out, in one read per
// run, however long each run is; a read within one run is one read.
TEST_F(FatVolumeTest, FilesReadAsMcopyCopiesThemWithOneReadPerRunOfClusters) {
    struct Case {
        int CaseFatBits;
        int CaseKilobytes;
        FatKind CaseKind;
    };
    for (const Case& each : {Case{12, 1440, FatKind::Fat12}, Case{16, 16384, FatKind::Fat16},
                             Case{32, 34 * 1024, FatKind::Fat32}}) {
        SCOPED_TRACE(each.CaseFatBits);
        std::string image = MakeFatImage(m_tree, "runs" + std::to_string(each.CaseFatBits) + ".img", each.CaseFatBits,
                                          each.CaseKilobytes, {}, {});
        std::unique_ptr<FatVolume> empty = VolumeOf(ReadHostFile(image));
        ASSERT_NE(empty, nullptr);
        auto cluster = static_cast<size_t>(empty->Geometry().ClusterBytes());
        PutIntoFatImage(m_tree, image, {},
                        {{"A.COM", IncompressibleBytes(3 * cluster, 1), kStamp, ""},
                         {"B.COM", IncompressibleBytes(4 * cluster, 2), kStamp, ""},
                         {"C.COM", IncompressibleBytes(3 * cluster, 3), kStamp, ""}});
        ASSERT_EQ(RunTool({"mdel", "-i", image, "::/B.COM"}), 0);
        if (each.CaseKind == FatKind::Fat32) {
            // The information sector's hint of the next free cluster, made
            // unknown: the search for free clusters starts at the disk's start.
            ByteString hinted = ReadHostFile(image);
            uint64_t hint = empty->Geometry().GeometryInformationSector * empty->Geometry().GeometryBytesPerSector + 492;
            std::fill_n(hinted.begin() + static_cast<std::ptrdiff_t>(hint), 4, 0xFF);
            WriteHostFile(image, hinted);
        }
        PutIntoFatImage(m_tree, image, {}, {{"D.COM", IncompressibleBytes(9 * cluster - 100, 4), kStamp, ""}});
        const ByteString bytes = ReadHostFile(image);
        std::unique_ptr<FatVolume> volume = VolumeOf(bytes);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->Geometry().GeometryKind, each.CaseKind);
        EXPECT_EQ(volume->Geometry().GeometryFatCopies, 2u);
        FatDirectoryRead root = volume->ReadRootDirectory();
        ASSERT_EQ(root.DirectoryEnd, FatReadOutcome::Read);
        for (const char* name : {"A       COM", "C       COM", "D       COM"}) {
            SCOPED_TRACE(name);
            const FatDirectorySlot* slot = SlotNamed(root, name);
            ASSERT_NE(slot, nullptr);
            uint32_t first = SlotStartCluster(*slot, volume->Geometry().GeometryKind);
            ByteString read(slot->SlotSize, 0);
            ASSERT_EQ(volume->ReadFileBytes(first, slot->SlotSize, 0, read.data(), read.size()), FatReadOutcome::Read);
            std::string dosPath(name, 1);
            EXPECT_EQ(read, CopiedOutByMcopy(m_tree, image, dosPath + ".COM"));
            // Once the chain is known, reading the file whole again costs
            // one read per run.
            uint64_t before = volume->ReadsMade();
            ASSERT_EQ(volume->ReadFileBytes(first, slot->SlotSize, 0, read.data(), read.size()), FatReadOutcome::Read);
            EXPECT_EQ(volume->ReadsMade() - before, RunsOfChain(*volume, first));
            before = volume->ReadsMade();
            ASSERT_EQ(volume->ReadFileBytes(first, slot->SlotSize, 10, read.data(), cluster - 20), FatReadOutcome::Read);
            EXPECT_EQ(volume->ReadsMade() - before, 1u);
        }
        // mtools fills the hole first: D.COM lies in B.COM's clusters and after C.COM's.
        const FatDirectorySlot* d = SlotNamed(root, "D       COM");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(RunsOfChain(*volume, SlotStartCluster(*d, volume->Geometry().GeometryKind)), 2u);
    }
}

// Two FAT12 entries share the middle byte of three: the even cluster's
// entry is the low twelve bits, the odd one's the high twelve.
TEST_F(FatVolumeTest, Fat12EntriesOfEvenAndOddClustersAreTheirOwnTwelveBits) {
    ByteString bytes = ReadHostFile(MakeFatImage(m_tree, "twelve.img", 12, 1440, {}, {}));
    FatLayout layout = LayoutOf(bytes);
    const std::pair<uint32_t, uint32_t> entries[] = {{2, 0xABC}, {3, 0x123}, {4, 0xFFF}, {5, 0x000}, {6, 0x801}, {7, 0x7FE}};
    for (const auto& [cluster, value] : entries) SetFatEntry(bytes, layout, cluster, value);
    // The three bytes of clusters 2 and 3, as the disk holds them.
    EXPECT_EQ(bytes[layout.LayoutFatOffset + 3], 0xBC);
    EXPECT_EQ(bytes[layout.LayoutFatOffset + 4], 0x3A);
    EXPECT_EQ(bytes[layout.LayoutFatOffset + 5], 0x12);
    std::unique_ptr<FatVolume> volume = VolumeOf(bytes);
    ASSERT_NE(volume, nullptr);
    for (const auto& [cluster, value] : entries) EXPECT_EQ(volume->FatEntry(cluster), value) << cluster;
}

// On FAT32 the root directory is a chain like any other; as files are
// added after it, it grows into clusters past theirs, and its slots are
// read in stored order across every piece.
TEST_F(FatVolumeTest, Fat32RootIsItsChainsSlotsAcrossEveryPiece) {
    std::string image = MakeFatImage(m_tree, "root32.img", 32, 34 * 1024, {}, {});
    std::vector<std::string> expected;
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<PutFile> files;
        for (int index = 0; index < 12; ++index) {
            char name[13];
            std::snprintf(name, sizeof name, "F%02d.COM", batch * 12 + index);
            files.push_back({name, ByteString(600, static_cast<uint8_t>(index)), kStamp, ""});
            char stored[12];
            std::snprintf(stored, sizeof stored, "F%02d     COM", batch * 12 + index);
            expected.emplace_back(stored, 11);
        }
        PutIntoFatImage(m_tree, image, {}, files);
    }
    std::unique_ptr<FatVolume> volume = VolumeOf(ReadHostFile(image));
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->Geometry().GeometryKind, FatKind::Fat32);
    EXPECT_GT(RunsOfChain(*volume, volume->Geometry().GeometryRootCluster), 1u);
    FatDirectoryRead root = volume->ReadRootDirectory();
    EXPECT_EQ(root.DirectoryEnd, FatReadOutcome::Read);
    EXPECT_EQ(StoredNames(root), expected);
}

// A chain that runs back into itself, leaves the disk, meets a free, bad
// or reserved entry, or ends before the file does: the file is damaged as
// a whole, and finding it out follows no more links than the file has
// clusters.  A directory whose chain runs back into itself gives its slots
// of the first time round, then says it is damaged.
TEST_F(FatVolumeTest, DamagedChainsAreDamageAfterFewReads) {
    std::string withSub = MakeFatImage(m_tree, "chains.img", 12, 1440, {"SUB"}, {{"F.COM", ByteString(5000, 7), kStamp, ""}});
    std::vector<PutFile> many;
    for (int index = 0; index < 20; ++index)
        many.push_back({"SUB/G" + std::to_string(index) + ".COM", ByteString(10, 1), kStamp, ""});
    PutIntoFatImage(m_tree, withSub, {}, many);
    const ByteString image = ReadHostFile(withSub);
    const FatLayout layout = LayoutOf(image);
    const uint32_t file = StartClusterAt(image, EntryOffsetOf(image, layout.LayoutRootOffset, layout.LayoutRootEntries,
                                                              "F       COM"));
    struct Damage {
        const char* DamageName;
        uint32_t DamageAt;  // the cluster of the file whose entry is spoiled: 0 the first, 1 the second...
        uint32_t DamageValue;
    };
    const Damage damages[] = {
        {"back to the first cluster", 2, file},
        {"a cluster past the disk", 1, 4000},
        {"the cluster just past the disk", 1, 2849},
        {"a free entry", 1, 0x000},
        {"a bad cluster", 1, 0xFF7},
        {"a reserved value", 1, 0x001},
        {"the end before the file's", 1, 0xFFF},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.DamageName);
        ByteString spoiled = image;
        SetFatEntry(spoiled, layout, file + damage.DamageAt, damage.DamageValue);
        std::unique_ptr<FatVolume> volume = VolumeOf(spoiled);
        ASSERT_NE(volume, nullptr);
        uint8_t bytes[16] = {};
        uint64_t before = volume->ReadsMade();
        EXPECT_EQ(volume->ReadFileBytes(file, 5000, 0, bytes, sizeof bytes), FatReadOutcome::Damaged);
        EXPECT_EQ(volume->ReadFileBytes(file, 5000, 4990, bytes, 10), FatReadOutcome::Damaged);
        // The FAT's one piece, and no read of the file's clusters.
        EXPECT_EQ(volume->ReadsMade() - before, 1u);
    }
    std::unique_ptr<FatVolume> sound = VolumeOf(image);
    ASSERT_NE(sound, nullptr);
    const FatDirectoryRead root = sound->ReadRootDirectory();
    const FatDirectorySlot* sub = SlotNamed(root, "SUB        ");
    ASSERT_NE(sub, nullptr);
    uint32_t subCluster = SlotStartCluster(*sub, FatKind::Fat12);
    FatDirectoryRead listed = sound->ReadDirectory(subCluster);
    EXPECT_EQ(listed.DirectoryEnd, FatReadOutcome::Read);
    ASSERT_EQ(StoredNames(listed).size(), 22u);
    std::optional<uint32_t> second = sound->FatEntry(subCluster);
    ASSERT_TRUE(second);
    ByteString looped = image;
    SetFatEntry(looped, layout, *second, subCluster);
    std::unique_ptr<FatVolume> volume = VolumeOf(looped);
    ASSERT_NE(volume, nullptr);
    FatDirectoryRead read = volume->ReadDirectory(subCluster);
    EXPECT_EQ(read.DirectoryEnd, FatReadOutcome::Damaged);
    EXPECT_EQ(read.DirectorySlots.size(), 2 * 512 / kFatSlotLength);
    EXPECT_EQ(StoredNames(read), StoredNames(listed));
}

// The free clusters of FAT32 are the information sector's count where it
// holds a plausible one, as DOS takes it; without its signatures, or with
// a count larger than the disk, they are counted in the FAT.
TEST_F(FatVolumeTest, Fat32FreeCountIsTheInformationSectorsWhenPlausible) {
    const ByteString whole = ReadHostFile(MakeFatImage(m_tree, "free32.img", 32, 34 * 1024, {"SUB"},
                                                       {{"A.COM", ByteString(3000, 1), kStamp, ""}}));
    std::unique_ptr<FatVolume> sound = VolumeOf(whole);
    ASSERT_NE(sound, nullptr);
    const uint64_t sectorBytes = sound->Geometry().GeometryBytesPerSector;
    const uint64_t information = sound->Geometry().GeometryInformationSector * sectorBytes;
    uint64_t counted = 0;
    for (uint64_t cluster = 2; cluster < sound->Geometry().GeometryClusterCount + 2; ++cluster)
        counted += sound->FatEntry(cluster) == 0u ? 1 : 0;
    auto stated = [&](ByteString& bytes, uint32_t count) {
        for (int index = 0; index < 4; ++index) bytes[information + 488 + index] = static_cast<uint8_t>(count >> (8 * index));
    };
    struct Case {
        const char* CaseName;
        uint32_t CaseStated;
        bool CaseSignatureSpoiled;
        uint64_t CaseFree;
    };
    const Case cases[] = {
        {"a plausible count", 1234, false, 1234},
        {"no signature", 1234, true, counted},
        {"more than the disk holds", 0x7FFFFFFF, false, counted},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.CaseName);
        ByteString bytes = whole;
        stated(bytes, each.CaseStated);
        if (each.CaseSignatureSpoiled) bytes[information] = 'X';
        std::unique_ptr<FatVolume> volume = VolumeOf(bytes);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->FreeClusters(), each.CaseFree);
    }
}

// A hard disk of a primary FAT partition and an extended one holding two
// logical FAT partitions in a chain of tables: the logical ones are 5 and
// 6 in their chain's order, each opened by its number; a chain whose last
// link leads back to a table already met ends there.
ByteString PartitionedDisk(const std::vector<ByteString>& volumes, bool loop) {
    constexpr uint64_t kSector = 512;
    constexpr uint32_t kGap = 63;  // sectors before each file system
    auto sectorsOf = [&](const ByteString& bytes) { return static_cast<uint32_t>(bytes.size() / kSector); };
    uint32_t primaryStart = kGap;
    uint32_t extendedStart = primaryStart + sectorsOf(volumes[0]);
    uint32_t secondTable = extendedStart + kGap + sectorsOf(volumes[1]);
    uint32_t end = secondTable + kGap + sectorsOf(volumes[2]);
    ByteString disk(static_cast<size_t>(end) * kSector, 0);
    auto putEntry = [&](uint64_t tableSector, int slot, uint8_t type, uint32_t start, uint32_t length) {
        uint8_t* entry = &disk[tableSector * kSector + 446 + 16 * static_cast<size_t>(slot)];
        entry[4] = type;
        for (int index = 0; index < 4; ++index) {
            entry[8 + index] = static_cast<uint8_t>(start >> (8 * index));
            entry[12 + index] = static_cast<uint8_t>(length >> (8 * index));
        }
        disk[tableSector * kSector + 510] = 0x55;
        disk[tableSector * kSector + 511] = 0xAA;
    };
    putEntry(0, 0, 0x01, primaryStart, sectorsOf(volumes[0]));
    putEntry(0, 1, 0x05, extendedStart, end - extendedStart);
    putEntry(extendedStart, 0, 0x01, kGap, sectorsOf(volumes[1]));
    putEntry(extendedStart, 1, 0x05, secondTable - extendedStart, kGap + sectorsOf(volumes[2]));
    putEntry(secondTable, 0, 0x01, kGap, sectorsOf(volumes[2]));
    if (loop) putEntry(secondTable, 1, 0x05, secondTable - extendedStart, kGap + sectorsOf(volumes[2]));
    auto place = [&](const ByteString& bytes, uint64_t sector) {
        std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(sector * kSector));
    };
    place(volumes[0], primaryStart);
    place(volumes[1], extendedStart + kGap);
    place(volumes[2], secondTable + kGap);
    return disk;
}

TEST_F(FatVolumeTest, ExtendedPartitionChainGivesLogicalPartitionsFromFive) {
    std::vector<ByteString> volumes;
    for (int index = 0; index < 3; ++index)
        volumes.push_back(ReadHostFile(MakeFatImage(m_tree, "p" + std::to_string(index) + ".img", 12, 360, {},
                                                    {{"P" + std::to_string(index) + ".COM",
                                                      ByteString(700, static_cast<uint8_t>(0x50 + index)), kStamp, ""}})));
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "a chain that loops" : "a chain that ends");
        ByteString disk = PartitionedDisk(volumes, loop);
        std::vector<FatPartition> partitions = DosPartitionsOf(*SourceOf(disk));
        std::vector<uint32_t> numbers;
        for (const FatPartition& partition : partitions) numbers.push_back(partition.PartitionNumber);
        EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 5, 6}));
        const std::pair<uint32_t, const char*> opened[] = {{0, "P0.COM"}, {1, "P0.COM"}, {5, "P1.COM"}, {6, "P2.COM"}};
        for (const auto& [number, name] : opened) {
            ContainerOpening opening;
            opening.OpeningPartition = number;
            SharedContainer container = OpenContainer(SourceOf(disk), opening);
            ASSERT_NE(container, nullptr) << number;
            EXPECT_EQ(container->Format(), ContainerFormat::PartitionedImage);
            std::optional<ContainerNodeIndex> node = NodeAt(container->Tree(), name);
            ASSERT_TRUE(node) << number;
            ByteString read;
            ASSERT_EQ(ReadWholeMember(*container, *node, 4096, read).AttemptError, DosError::None);
            EXPECT_EQ(read, ByteString(700, static_cast<uint8_t>(name[1] - '0' + 0x50))) << number;
        }
        ContainerOpening extended;
        extended.OpeningPartition = 2;
        EXPECT_EQ(OpenContainer(SourceOf(disk), extended), nullptr);
        extended.OpeningPartition = 7;
        EXPECT_EQ(OpenContainer(SourceOf(disk), extended), nullptr);
    }
}

}  // namespace

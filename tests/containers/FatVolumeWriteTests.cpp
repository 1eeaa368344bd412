// Changes of a FAT volume, on images mkfs.fat makes and mtools fills, of
// every FAT width: what the changes leave is read back by mtools byte for
// byte, with its stamps and attributes, and found clean by fsck.fat; the
// FAT copies stay equal and FAT32's information sector true; a volume
// without a way to write, and a change refused, leave the image as it was;
// and a change stopped after any of its writes leaves at worst lost
// clusters or a wrong free count, with the file's old bytes or its new.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "platform/host/containers/FatVolume.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"
#include "tests/support/ProgramRuns.h"

using namespace ContainerTest;

namespace {

const uint32_t kOldStamp = DosStamp(1994, 3, 15, 10, 20, 30);
const uint32_t kNewStamp = DosStamp(2001, 11, 9, 23, 58, 44);

struct FatKindCase {
    const char* KindName;
    int KindFatBits;
    int KindKilobytes;
};
const FatKindCase kKinds[] = {{"FAT12 diskette", 12, 1440}, {"FAT16", 16, 16384}, {"FAT32", 32, 34 * 1024}};

uint32_t LittleEndianAt(const ByteString& bytes, uint64_t at, size_t width) {
    uint32_t value = 0;
    for (size_t index = 0; index < width; ++index) value |= static_cast<uint32_t>(bytes[at + index]) << (8 * index);
    return value;
}

// The FAT region of an image, from its boot sector alone.
struct FatRegion {
    uint64_t RegionFirstFat;
    uint64_t RegionFatBytes;
    uint32_t RegionCopies;
    uint64_t RegionInformationSector;  // 0 without one
};
FatRegion FatRegionOf(const ByteString& image) {
    uint32_t sectorBytes = LittleEndianAt(image, 11, 2);
    uint32_t sectorsPerFat = LittleEndianAt(image, 22, 2);
    bool fat32 = sectorsPerFat == 0;
    if (fat32) sectorsPerFat = LittleEndianAt(image, 36, 4);
    return FatRegion{LittleEndianAt(image, 14, 2) * uint64_t{sectorBytes}, uint64_t{sectorsPerFat} * sectorBytes,
                     image[16], fat32 ? LittleEndianAt(image, 48, 2) * uint64_t{sectorBytes} : 0};
}

ByteString FatCopy(const ByteString& image, uint32_t copy) {
    FatRegion region = FatRegionOf(image);
    auto from = image.begin() + static_cast<std::ptrdiff_t>(region.RegionFirstFat + copy * region.RegionFatBytes);
    return ByteString(from, from + static_cast<std::ptrdiff_t>(region.RegionFatBytes));
}

// The image as DOS would read it from the second FAT copy.
ByteString WithSecondFatFirst(ByteString image) {
    FatRegion region = FatRegionOf(image);
    ByteString second = FatCopy(image, 1);
    std::copy(second.begin(), second.end(), image.begin() + static_cast<std::ptrdiff_t>(region.RegionFirstFat));
    return image;
}

TubranRun RunFsck(const std::string& image) { return RunCommand({"fsck.fat", "-n", image}, "/"); }

// What fsck.fat -n says beyond its first line (its version) and its last
// (the count of files and clusters).
std::vector<std::string> FsckComplaints(const TubranRun& run) {
    std::vector<std::string> lines;
    std::istringstream output(run.TubranRunOutput);
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    if (!lines.empty()) lines.erase(lines.begin());
    if (!lines.empty() && lines.back().find(" files, ") != std::string::npos) lines.pop_back();
    return lines;
}

void ExpectFsckClean(const std::string& image) {
    TubranRun run = RunFsck(image);
    EXPECT_EQ(run.TubranRunExitCode, 0) << run.TubranRunOutput << run.TubranRunErrors;
    EXPECT_EQ(FsckComplaints(run), std::vector<std::string>{}) << run.TubranRunOutput;
}

// A file as mtype reads it, none when mtools finds no such file.
std::optional<std::string> Mtype(const std::string& image, const std::string& dosPath) {
    TubranRun run = RunCommand({"mtype", "-i", image, "::/" + dosPath}, "/");
    if (run.TubranRunExitCode != 0) return std::nullopt;
    return run.TubranRunOutput;
}

std::string TextOf(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The line mdir -a gives a file, none when it lists no such file.
std::optional<std::string> MdirLine(const std::string& image, const std::string& directory, const std::string& name) {
    TubranRun run = RunCommand({"mdir", "-a", "-i", image, "::/" + directory}, "/");
    std::istringstream output(run.TubranRunOutput);
    for (std::string line; std::getline(output, line);)
        if (line.compare(0, name.size(), name) == 0) return line;
    return std::nullopt;
}

std::string MattribLine(const std::string& image, const std::string& dosPath) {
    return RunCommand({"mattrib", "-i", image, "::/" + dosPath}, "/").TubranRunOutput;
}

// The moment mcopy -m gives a file copied out, in whole seconds (UTC).
int64_t StampCopiedOut(const HostTest::TestTree& tree, const std::string& image, const std::string& dosPath) {
    std::string out = tree.Path("stamp-copied-out");
    std::filesystem::remove(out);
    EXPECT_EQ(RunTool({"mcopy", "-m", "-n", "-i", image, "::/" + dosPath, out}), 0) << dosPath;
    struct stat status {};
    EXPECT_EQ(stat(out.c_str(), &status), 0);
    return status.st_mtime;
}

int64_t SecondsOfStamp(uint32_t stamp) {
    struct tm moment {};
    moment.tm_year = static_cast<int>((stamp >> 25) + 80);
    moment.tm_mon = static_cast<int>((stamp >> 21) & 15) - 1;
    moment.tm_mday = static_cast<int>((stamp >> 16) & 31);
    moment.tm_hour = static_cast<int>((stamp >> 11) & 31);
    moment.tm_min = static_cast<int>((stamp >> 5) & 63);
    moment.tm_sec = static_cast<int>((stamp & 31) * 2);
    return timegm(&moment);
}

// The place of the slot named `fcbName` in a directory of the volume.
FatSlotPlace PlaceOf(FatVolume& volume, uint32_t directory, const char* fcbName) {
    FatDirectoryRead read =
        directory == kFatRootDirectory ? volume.ReadRootDirectory() : volume.ReadDirectory(directory);
    for (size_t index = 0; index < read.DirectorySlots.size(); ++index) {
        const FatDirectorySlot& slot = read.DirectorySlots[index];
        if (std::memcmp(slot.SlotName, fcbName, 11) == 0 && slot.SlotAttributes != kFatLongNameAttributes)
            return FatSlotPlace{directory, static_cast<uint32_t>(index)};
    }
    ADD_FAILURE() << "no slot " << fcbName;
    return FatSlotPlace{directory, 0xFFFF};
}

FatDirectorySlot SlotAt(FatVolume& volume, const FatSlotPlace& place) {
    FatDirectorySlot slot{};
    EXPECT_EQ(volume.ReadSlot(place, slot).ResultOutcome, FatWriteOutcome::Written);
    return slot;
}

FatDirectorySlot NewSlot(const char* fcbName, uint8_t attributes, uint32_t stamp) {
    FatDirectorySlot slot{};
    std::memcpy(slot.SlotName, fcbName, 11);
    slot.SlotAttributes = attributes;
    slot.SlotTime = static_cast<uint16_t>(stamp);
    slot.SlotDate = static_cast<uint16_t>(stamp >> 16);
    return slot;
}

// Writes through to the image until `writes` are made, then fails every
// one, as a program stopped there makes no more.
class StoppingTarget final : public FatWriteTarget {
public:
    StoppingTarget(SharedFatWriteTarget through, uint64_t writes) : m_through(std::move(through)), m_left(writes) {}

    FatWriteResult WriteImageBytes(uint64_t offset, const uint8_t* bytes, size_t count) override {
        if (m_left == 0) return FatWriteResult{FatWriteOutcome::WriteFailed, EIO};
        --m_left;
        return m_through->WriteImageBytes(offset, bytes, count);
    }

private:
    SharedFatWriteTarget m_through;
    uint64_t m_left;
};

std::unique_ptr<FatVolume> WritableVolume(const std::string& image,
                                          std::optional<uint64_t> writesBeforeStop = std::nullopt) {
    int hostError = 0;
    std::optional<FatWritableImage> writable = OpenFatWritableImage(image, hostError);
    EXPECT_TRUE(writable) << hostError;
    if (!writable) return nullptr;
    SharedFatWriteTarget target = writable->ImageTarget;
    if (writesBeforeStop) target = std::make_shared<StoppingTarget>(target, *writesBeforeStop);
    return FatVolume::Open(writable->ImageSource, 0, target);
}

// The files of the image every case starts from, by their DOS paths.
using HeldFiles = std::map<std::string, ByteString>;

// An image of `kind` whose root holds A.COM (two clusters and a half),
// then a hole of two clusters that a deleted file left, C.COM (a cluster
// and some), EMPTY.COM (no cluster), a file of a long name (LONGNA~1.COM)
// and SUB, a subdirectory whose one cluster is full.
struct BaseImage {
    std::string BaseImagePath;
    uint64_t BaseClusterBytes = 0;
    // The first cluster of the deleted file's hole, the lowest free one.
    uint32_t BaseHoleCluster = 0;
    HeldFiles BaseFiles;
};

BaseImage MakeBaseImage(const HostTest::TestTree& tree, const FatKindCase& kind, const std::string& name) {
    BaseImage base;
    base.BaseImagePath = MakeFatImage(tree, name, kind.KindFatBits, kind.KindKilobytes, {}, {});
    int hostError = 0;
    std::unique_ptr<FatVolume> empty = FatVolume::Open(OpenFileByteSource(base.BaseImagePath, hostError), 0);
    EXPECT_NE(empty, nullptr);
    if (empty == nullptr) return base;
    auto cluster = static_cast<size_t>(empty->Geometry().ClusterBytes());
    base.BaseClusterBytes = cluster;
    base.BaseFiles = {{"A.COM", IncompressibleBytes(cluster * 5 / 2, 1)},
                      {"C.COM", IncompressibleBytes(cluster + 7, 3)},
                      {"EMPTY.COM", {}},
                      {"LONGNA~1.COM", IncompressibleBytes(100, 4)}};
    PutIntoFatImage(tree, base.BaseImagePath, {},
                    {{"HOLE.COM", IncompressibleBytes(2 * cluster, 2), kOldStamp, ""},
                     {"A.COM", base.BaseFiles["A.COM"], kOldStamp, ""},
                     {"C.COM", base.BaseFiles["C.COM"], kOldStamp, ""},
                     {"EMPTY.COM", {}, kOldStamp, ""},
                     {"Long Name.com", base.BaseFiles["LONGNA~1.COM"], kOldStamp, ""}});
    // SUB's cluster holds "." and ".." and as many files as fill it, all
    // put in by one mcopy.
    EXPECT_EQ(RunTool({"mmd", "-i", base.BaseImagePath, "::/SUB"}), 0);
    std::vector<std::string> words{"mcopy", "-m", "-i", base.BaseImagePath};
    for (size_t index = 0; index + 2 < cluster / kFatSlotLength; ++index) {
        std::string fileName = "S" + std::to_string(100 + index) + ".COM";
        ByteString bytes(10, static_cast<uint8_t>(index));
        std::string staged = tree.Path(name + ".sub/" + fileName);
        std::filesystem::create_directories(tree.Path(name + ".sub"));
        ContainerTest::WriteHostFile(staged, bytes);
        SetModificationTime(staged, kOldStamp);
        words.push_back(staged);
        base.BaseFiles["SUB/" + fileName] = bytes;
    }
    words.push_back("::/SUB/");
    EXPECT_EQ(RunTool(words), 0);
    EXPECT_EQ(RunTool({"mdel", "-i", base.BaseImagePath, "::/HOLE.COM"}), 0);
    ExpectFsckClean(base.BaseImagePath);
    std::unique_ptr<FatVolume> volume = FatVolume::Open(OpenFileByteSource(base.BaseImagePath, hostError), 0);
    for (const FatDirectorySlot& slot : volume->ReadRootDirectory().DirectorySlots)
        if (slot.SlotName[0] == kFatDeletedMark && std::memcmp(slot.SlotName + 1, "OLE    COM", 10) == 0)
            base.BaseHoleCluster = SlotStartCluster(slot, volume->Geometry().GeometryKind);
    EXPECT_NE(base.BaseHoleCluster, 0u);
    return base;
}

uint32_t SubCluster(FatVolume& volume) {
    return SlotStartCluster(SlotAt(volume, PlaceOf(volume, kFatRootDirectory, "SUB        ")),
                            volume.Geometry().GeometryKind);
}

// A change and what it leaves: the files it changes, their bytes after it
// (none for a file it removes).
struct ChangeContext {
    FatVolume& ChangeVolume;
    const BaseImage& ChangeBase;
    HeldFiles ChangeFiles;
    std::vector<std::string> ChangeGone;
    // The stamp and the line of mattrib of files whose slot it sets.
    std::map<std::string, std::pair<uint32_t, std::string>> ChangeStamps;
};
using Change = FatWriteResult (*)(ChangeContext&);

void ExpectWritten(const FatWriteResult& result) {
    EXPECT_EQ(result.ResultOutcome, FatWriteOutcome::Written) << result.ResultHostError;
}

// The changes the tables run, on the base image, each with what it leaves.
FatWriteResult AppendIntoTheHole(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace a = PlaceOf(volume, kFatRootDirectory, "A       COM");
    ByteString more = IncompressibleBytes(2 * context.ChangeBase.BaseClusterBytes + 100, 9);
    ByteString& held = context.ChangeFiles["A.COM"];
    uint64_t lastCluster = SlotStartCluster(SlotAt(volume, a), volume.Geometry().GeometryKind) +
                           held.size() / context.ChangeBase.BaseClusterBytes;
    FatWriteResult result = volume.WriteFileBytes(a, held.size(), more.data(), more.size());
    if (result.ResultOutcome == FatWriteOutcome::Written) {
        EXPECT_EQ(volume.FatEntry(lastCluster), context.ChangeBase.BaseHoleCluster);
    }
    held.insert(held.end(), more.begin(), more.end());
    return result;
}
FatWriteResult FirstBytesOfAnEmptyFile(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace empty = PlaceOf(volume, kFatRootDirectory, "EMPTY   COM");
    ByteString bytes = IncompressibleBytes(context.ChangeBase.BaseClusterBytes * 3 / 2, 10);
    FatWriteResult result = volume.WriteFileBytes(empty, 0, bytes.data(), bytes.size());
    if (result.ResultOutcome == FatWriteOutcome::Written) {
        EXPECT_EQ(SlotStartCluster(SlotAt(volume, empty), volume.Geometry().GeometryKind),
                  context.ChangeBase.BaseHoleCluster);
    }
    context.ChangeFiles["EMPTY.COM"] = bytes;
    return result;
}
FatWriteResult BytesPastTheEndAfterZeros(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace c = PlaceOf(volume, kFatRootDirectory, "C       COM");
    ByteString& held = context.ChangeFiles["C.COM"];
    ByteString bytes = IncompressibleBytes(300, 11);
    uint64_t offset = held.size() + context.ChangeBase.BaseClusterBytes + 5;
    FatWriteResult result = volume.WriteFileBytes(c, offset, bytes.data(), bytes.size());
    held.resize(offset, 0);
    held.insert(held.end(), bytes.begin(), bytes.end());
    return result;
}
FatWriteResult ZerosToALongerLength(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace c = PlaceOf(volume, kFatRootDirectory, "C       COM");
    ByteString& held = context.ChangeFiles["C.COM"];
    FatWriteResult result = volume.ExtendFile(c, held.size() + 3 * context.ChangeBase.BaseClusterBytes);
    held.resize(held.size() + 3 * context.ChangeBase.BaseClusterBytes, 0);
    return result;
}
FatWriteResult BytesInPlaceWithinACluster(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace a = PlaceOf(volume, kFatRootDirectory, "A       COM");
    ByteString bytes = IncompressibleBytes(100, 12);
    FatWriteResult result = volume.WriteFileBytes(a, 10, bytes.data(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), context.ChangeFiles["A.COM"].begin() + 10);
    return result;
}
FatWriteResult CutWithinACluster(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    uint64_t length = context.ChangeBase.BaseClusterBytes + 10;
    FatWriteResult result = volume.CutFile(PlaceOf(volume, kFatRootDirectory, "A       COM"), length);
    context.ChangeFiles["A.COM"].resize(length);
    return result;
}
FatWriteResult CutToAClusterBoundary(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    uint64_t length = context.ChangeBase.BaseClusterBytes;
    FatWriteResult result = volume.CutFile(PlaceOf(volume, kFatRootDirectory, "A       COM"), length);
    context.ChangeFiles["A.COM"].resize(length);
    return result;
}
FatWriteResult CutToNothing(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace a = PlaceOf(volume, kFatRootDirectory, "A       COM");
    FatWriteResult result = volume.CutFile(a, 0);
    if (result.ResultOutcome == FatWriteOutcome::Written) {
        EXPECT_EQ(SlotStartCluster(SlotAt(volume, a), volume.Geometry().GeometryKind), 0u);
    }
    context.ChangeFiles["A.COM"].clear();
    return result;
}
FatWriteResult CreateInTheRoot(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace created;
    FatWriteResult result = volume.CreateSlot(kFatRootDirectory, NewSlot("NEW     COM", 0x21, kNewStamp), created);
    context.ChangeFiles["NEW.COM"] = {};
    context.ChangeStamps["NEW.COM"] = {kNewStamp, "  A    R     ::/NEW.COM\n"};
    return result;
}
FatWriteResult CreateInAFullSubdirectory(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace created;
    uint32_t sub = SubCluster(volume);
    FatWriteResult result = volume.CreateSlot(sub, NewSlot("NEW     COM", 0x20, kNewStamp), created);
    if (result.ResultOutcome == FatWriteOutcome::Written) {
        EXPECT_EQ(created.PlaceIndex, context.ChangeBase.BaseClusterBytes / kFatSlotLength);
    }
    context.ChangeFiles["SUB/NEW.COM"] = {};
    context.ChangeStamps["SUB/NEW.COM"] = {kNewStamp, "  A          ::/SUB/NEW.COM\n"};
    return result;
}
FatWriteResult DeleteAFile(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatWriteResult result = volume.DeleteSlot(PlaceOf(volume, kFatRootDirectory, "A       COM"));
    context.ChangeFiles.erase("A.COM");
    context.ChangeGone.push_back("A.COM");
    return result;
}
FatWriteResult DeleteAFileOfALongName(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatWriteResult result = volume.DeleteSlot(PlaceOf(volume, kFatRootDirectory, "LONGNA~1COM"));
    context.ChangeFiles.erase("LONGNA~1.COM");
    context.ChangeGone.push_back("LONGNA~1.COM");
    return result;
}
FatWriteResult RenameAFile(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    const uint8_t name[] = "Z       COM";
    FatWriteResult result = volume.RenameSlot(PlaceOf(volume, kFatRootDirectory, "A       COM"), name);
    context.ChangeFiles["Z.COM"] = context.ChangeFiles["A.COM"];
    context.ChangeFiles.erase("A.COM");
    context.ChangeGone.push_back("A.COM");
    return result;
}
FatWriteResult RenameAFileOfALongName(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    const uint8_t name[] = "SHORT   COM";
    FatWriteResult result = volume.RenameSlot(PlaceOf(volume, kFatRootDirectory, "LONGNA~1COM"), name);
    context.ChangeFiles["SHORT.COM"] = context.ChangeFiles["LONGNA~1.COM"];
    context.ChangeFiles.erase("LONGNA~1.COM");
    context.ChangeGone.push_back("LONGNA~1.COM");
    context.ChangeGone.push_back("Long Name.com");
    return result;
}

FatWriteResult StampAndAttributesInPlace(ChangeContext& context) {
    FatVolume& volume = context.ChangeVolume;
    FatSlotPlace c = PlaceOf(volume, kFatRootDirectory, "C       COM");
    FatDirectorySlot slot = SlotAt(volume, c);
    slot.SlotTime = static_cast<uint16_t>(kNewStamp);
    slot.SlotDate = static_cast<uint16_t>(kNewStamp >> 16);
    slot.SlotAttributes = 0x27;
    FatWriteResult result = volume.WriteSlot(c, slot);
    context.ChangeStamps["C.COM"] = {kNewStamp, "  A  SHR     ::/C.COM\n"};
    return result;
}

struct ChangeCase {
    const char* CaseName;
    Change CaseChange;
};
const ChangeCase kChanges[] = {
    {"bytes appended, into the hole first", AppendIntoTheHole},
    {"first bytes of a file of no cluster", FirstBytesOfAnEmptyFile},
    {"bytes past the end, zeros between", BytesPastTheEndAfterZeros},
    {"zeros to a longer length", ZerosToALongerLength},
    {"bytes in place within a cluster", BytesInPlaceWithinACluster},
    {"cut within a cluster", CutWithinACluster},
    {"cut to a cluster's end", CutToAClusterBoundary},
    {"cut to nothing", CutToNothing},
    {"slot created in the root", CreateInTheRoot},
    {"slot created in a full subdirectory", CreateInAFullSubdirectory},
    {"file deleted", DeleteAFile},
    {"file of a long name deleted", DeleteAFileOfALongName},
    {"file renamed", RenameAFile},
    {"file of a long name renamed", RenameAFileOfALongName},
    {"stamp and attributes in place", StampAndAttributesInPlace},
};

class FatVolumeWriteTest : public ContainerTestBase {};

// The lowest free cluster of a FAT32 image's first FAT, FFFFFFFFh for none.
uint32_t LowestFreeCluster(const ByteString& image) {
    ByteString fat = FatCopy(image, 0);
    for (uint64_t cluster = 2; cluster * 4 + 4 <= fat.size(); ++cluster)
        if ((LittleEndianAt(fat, cluster * 4, 4) & 0x0FFFFFFF) == 0) return static_cast<uint32_t>(cluster);
    return 0xFFFFFFFF;
}

// How many clusters FAT32's root directory has.
size_t ClustersOfRoot(FatVolume& volume) {
    size_t clusters = 1;
    uint32_t cluster = volume.Geometry().GeometryRootCluster;
    for (std::optional<uint32_t> next = volume.FatEntry(cluster); next && volume.Geometry().IsClusterOnDisk(*next);
         next = volume.FatEntry(cluster = *next))
        ++clusters;
    return clusters;
}

// Every change on every FAT width: mtools reads back what it left, the
// files it did not touch as they were, fsck.fat finds the image clean
// (on FAT32 that is the information sector's free count too, whose next
// free cluster is the lowest one), both FAT copies are the same bytes,
// and the volume that made the change reads what mtools reads, though it
// had read every file before.
TEST_F(FatVolumeWriteTest, ChangesReadBackByMtoolsAndCleanToFsck) {
    for (const FatKindCase& kind : kKinds) {
        SCOPED_TRACE(kind.KindName);
        BaseImage base = MakeBaseImage(m_tree, kind, "base" + std::to_string(kind.KindFatBits) + ".img");
        for (const ChangeCase& change : kChanges) {
            SCOPED_TRACE(change.CaseName);
            std::string image = m_tree.Path("changed.img");
            std::filesystem::copy_file(base.BaseImagePath, image, std::filesystem::copy_options::overwrite_existing);
            std::unique_ptr<FatVolume> volume = WritableVolume(image);
            ASSERT_NE(volume, nullptr);
            FatDirectoryRead rootBefore = volume->ReadRootDirectory();
            for (const FatDirectorySlot& slot : rootBefore.DirectorySlots) {
                if (!(slot.SlotName[0] != 0 && slot.SlotName[0] != kFatDeletedMark)) continue;
                ByteString bytes(slot.SlotSize);
                (void)volume->ReadFileBytes(SlotStartCluster(slot, volume->Geometry().GeometryKind), slot.SlotSize, 0,
                                            bytes.data(), bytes.size());
            }
            (void)volume->FreeClusters();
            ChangeContext context{*volume, base, base.BaseFiles, {}, {}};
            ExpectWritten(change.CaseChange(context));
            const ByteString after = ContainerTest::ReadHostFile(image);
            ExpectFsckClean(image);
            EXPECT_EQ(FatCopy(after, 0), FatCopy(after, 1));
            for (const auto& [path, bytes] : context.ChangeFiles) EXPECT_EQ(Mtype(image, path), TextOf(bytes)) << path;
            for (const std::string& path : context.ChangeGone) EXPECT_EQ(Mtype(image, path), std::nullopt) << path;
            // The volume's own view: its files' bytes and the free count.
            for (const auto& [path, bytes] : context.ChangeFiles) {
                if (path.find('/') != std::string::npos) continue;
                std::string stem = path.substr(0, path.find('.'));
                std::string fcb = stem + std::string(8 - stem.size(), ' ') + path.substr(path.find('.') + 1);
                FatDirectorySlot slot = SlotAt(*volume, PlaceOf(*volume, kFatRootDirectory, fcb.c_str()));
                ByteString read(slot.SlotSize);
                EXPECT_EQ(volume->ReadFileBytes(SlotStartCluster(slot, volume->Geometry().GeometryKind), slot.SlotSize,
                                                0, read.data(), read.size()),
                          FatReadOutcome::Read);
                EXPECT_EQ(read, bytes) << path;
            }
            std::unique_ptr<FatVolume> fresh =
                FatVolume::Open(MemoryByteSource(std::make_shared<ByteString>(after)), 0);
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(volume->FreeClusters(), fresh->FreeClusters());
            for (const auto& [path, stamped] : context.ChangeStamps) {
                const auto& [stamp, attributes] = stamped;
                EXPECT_EQ(StampCopiedOut(m_tree, image, path), SecondsOfStamp(stamp)) << path;
                EXPECT_EQ(MattribLine(image, path), attributes);
                std::string directory = path.find('/') == std::string::npos ? "" : path.substr(0, path.find('/'));
                std::string name = path.substr(path.find('/') + 1);
                std::optional<std::string> listed = MdirLine(image, directory, name.substr(0, name.find('.')) + " ");
                ASSERT_TRUE(listed) << path;
                EXPECT_NE(listed->find("2001-11-09  23:58"), std::string::npos) << *listed;
            }
            // The next free cluster, where the change took or gave back clusters.
            if (volume->Geometry().GeometryKind == FatKind::Fat32 &&
                FatCopy(after, 0) != FatCopy(ContainerTest::ReadHostFile(base.BaseImagePath), 0)) {
                FatRegion region = FatRegionOf(after);
                EXPECT_EQ(LittleEndianAt(after, region.RegionInformationSector + 492, 4), LowestFreeCluster(after));
            }
        }
    }
}

// What fsck.fat -n says of an image that only a stop in a change left as
// it is: clusters no file reaches (lost, or in a chain longer than its
// file, both given back by a repair), a free count to be set, and FAT
// copies that differ while each holds a sound FAT.  The lines it says
// beyond those, none when there are none: a cluster in two chains, a file
// longer than its chain, a chain into a free cluster, a broken directory.
std::vector<std::string> ComplaintsBeyondLostClusters(const std::vector<std::string>& complaints) {
    // Each harmless complaint: its first line's start, and the lines that
    // follow it, each by its start.
    struct Harmless {
        const char* HarmlessFirst;
        std::vector<const char*> HarmlessFollowing;
    };
    const Harmless harmless[] = {
        {"Leaving filesystem unchanged.", {}},
        {"Reclaimed ", {}},
        {"FATs differ but appear to be intact.", {"  Using first FAT."}},
        {"Free cluster summary wrong (", {"  Auto-correcting."}},
        // A file's path, then its chain longer than its length, which a
        // repair cuts to the length.
        {"/", {"  File size is ", "  Truncating file to "}},
    };
    auto starts = [](const std::string& line, const char* start) { return line.rfind(start, 0) == 0; };
    std::vector<std::string> beyond;
    for (size_t index = 0; index < complaints.size(); ++index) {
        const std::string& line = complaints[index];
        if (line.empty()) continue;
        const Harmless* met = nullptr;
        for (const Harmless& each : harmless) {
            if (!starts(line, each.HarmlessFirst) || index + each.HarmlessFollowing.size() >= complaints.size())
                continue;
            bool follows = true;
            for (size_t next = 0; next < each.HarmlessFollowing.size(); ++next)
                follows = follows && starts(complaints[index + 1 + next], each.HarmlessFollowing[next]);
            if (follows) met = &each;
        }
        // Lost clusters are "unused"; a longer chain is "length is >".
        bool known =
            met != nullptr && (starts(line, "Reclaimed ") ? line.find(" unused cluster") != std::string::npos : true) &&
            (starts(line, "/") ? complaints[index + 1].find("cluster chain length is > ") != std::string::npos : true);
        if (!known) {
            beyond.push_back(line);
            continue;
        }
        index += met->HarmlessFollowing.size();
    }
    return beyond;
}

// Each change on each FAT width, stopped after its first write, its
// second, and so on to the last: fsck.fat finds at worst lost clusters or
// a wrong free count, through either FAT copy, and each file it changes
// holds, as mtools reads it, its old bytes or its new (or is not there,
// where it is not there before or after).
TEST_F(FatVolumeWriteTest, ChangeStoppedAfterAnyWriteLeavesAtWorstLostClustersOrAWrongFreeCount) {
    for (const FatKindCase& kind : kKinds) {
        SCOPED_TRACE(kind.KindName);
        BaseImage base = MakeBaseImage(m_tree, kind, "base" + std::to_string(kind.KindFatBits) + ".img");
        std::map<std::string, std::optional<std::string>> before;
        auto oldBytes = [&](const std::string& path) {
            if (before.find(path) == before.end()) before[path] = Mtype(base.BaseImagePath, path);
            return before[path];
        };
        for (const ChangeCase& change : kChanges) {
            SCOPED_TRACE(change.CaseName);
            std::string image = m_tree.Path("stopped.img");
            std::string secondFat = m_tree.Path("second-fat.img");
            uint64_t writes = 0;
            for (;; ++writes) {
                SCOPED_TRACE("stopped after " + std::to_string(writes) + " writes");
                ASSERT_LT(writes, 100u);
                std::filesystem::copy_file(base.BaseImagePath, image,
                                           std::filesystem::copy_options::overwrite_existing);
                std::unique_ptr<FatVolume> volume = WritableVolume(image, writes);
                ASSERT_NE(volume, nullptr);
                ChangeContext context{*volume, base, base.BaseFiles, {}, {}};
                FatWriteResult result = change.CaseChange(context);
                volume.reset();
                if (result.ResultOutcome == FatWriteOutcome::Written) break;
                EXPECT_EQ(result.ResultOutcome, FatWriteOutcome::WriteFailed);
                EXPECT_EQ(result.ResultHostError, EIO);
                ByteString stopped = ContainerTest::ReadHostFile(image);
                ContainerTest::WriteHostFile(secondFat, WithSecondFatFirst(stopped));
                for (const std::string& view : {image, secondFat}) {
                    TubranRun fsck = RunFsck(view);
                    std::vector<std::string> complaints = FsckComplaints(fsck);
                    EXPECT_EQ(ComplaintsBeyondLostClusters(complaints), std::vector<std::string>{})
                        << (view == image ? "first FAT" : "second FAT") << "\n"
                        << fsck.TubranRunOutput;
                }
                std::vector<std::string> paths = context.ChangeGone;
                for (const auto& [path, bytes] : context.ChangeFiles)
                    if (oldBytes(path) != std::optional<std::string>(TextOf(bytes))) paths.push_back(path);
                for (const auto& [path, bytes] : base.BaseFiles)
                    if (context.ChangeFiles.count(path) == 0) paths.push_back(path);
                for (const std::string& path : paths) {
                    std::optional<std::string> now = Mtype(image, path);
                    std::optional<std::string> after;
                    if (context.ChangeFiles.count(path) != 0) after = TextOf(context.ChangeFiles[path]);
                    EXPECT_TRUE(now == oldBytes(path) || now == after) << path;
                }
            }
            EXPECT_GT(writes, 0u);
            ExpectFsckClean(image);
        }
    }
}

// A FAT entry set in every copy of an image's FAT, to damage it on purpose.
void SetEntryInEveryCopy(ByteString& image, FatKind kind, uint32_t cluster, uint32_t value) {
    FatRegion region = FatRegionOf(image);
    for (uint32_t copy = 0; copy < region.RegionCopies; ++copy) {
        uint64_t fat = region.RegionFirstFat + copy * region.RegionFatBytes;
        switch (kind) {
        case FatKind::Fat12: {
            uint64_t at = fat + cluster * 3 / 2;
            uint32_t word = LittleEndianAt(image, at, 2);
            word = (cluster & 1) != 0 ? (word & 0x000F) | value << 4 : (word & 0xF000) | value;
            image[at] = static_cast<uint8_t>(word);
            image[at + 1] = static_cast<uint8_t>(word >> 8);
            break;
        }
        case FatKind::Fat16:
            image[fat + cluster * 2] = static_cast<uint8_t>(value);
            image[fat + cluster * 2 + 1] = static_cast<uint8_t>(value >> 8);
            break;
        case FatKind::Fat32:
            for (size_t index = 0; index < 4; ++index)
                image[fat + cluster * 4 + index] = static_cast<uint8_t>(value >> (8 * index));
            break;
        }
    }
}

// A change the volume refuses before its first write, and why.
struct RefusalCase {
    const char* RefusalName;
    FatWriteOutcome RefusalOutcome;
    FatWriteResult (*RefusalChange)(FatVolume& volume, const BaseImage& base);
};

FatSlotPlace PlaceOfA(FatVolume& volume) { return PlaceOf(volume, kFatRootDirectory, "A       COM"); }

const RefusalCase kRefusals[] = {
    {"a slot made with a name the root holds", FatWriteOutcome::NameTaken,
     [](FatVolume& volume, const BaseImage&) {
         FatSlotPlace created;
         return volume.CreateSlot(kFatRootDirectory, NewSlot("C       COM", 0x20, kNewStamp), created);
     }},
    {"a file renamed to a name the root holds", FatWriteOutcome::NameTaken,
     [](FatVolume& volume, const BaseImage&) {
         const uint8_t name[] = "LONGNA~1COM";
         return volume.RenameSlot(PlaceOfA(volume), name);
     }},
    {"a file grown past the free clusters", FatWriteOutcome::DiskFull,
     [](FatVolume& volume, const BaseImage& base) {
         FatDirectorySlot a = SlotAt(volume, PlaceOfA(volume));
         return volume.ExtendFile(PlaceOfA(volume), a.SlotSize + (volume.FreeClusters() + 1) * base.BaseClusterBytes);
     }},
    {"bytes past the largest length a slot holds", FatWriteOutcome::TooLarge,
     [](FatVolume& volume, const BaseImage&) {
         const uint8_t byte = 1;
         return volume.WriteFileBytes(PlaceOfA(volume), 0xFFFFFFFF, &byte, 1);
     }},
    {"a file grown past the largest length", FatWriteOutcome::TooLarge,
     [](FatVolume& volume, const BaseImage&) { return volume.ExtendFile(PlaceOfA(volume), 0x100000000); }},
    {"a slot past the most a directory holds", FatWriteOutcome::NoSuchSlot,
     [](FatVolume& volume, const BaseImage&) {
         return volume.WriteSlot(FatSlotPlace{kFatRootDirectory, 65536}, NewSlot("X       COM", 0x20, kNewStamp));
     }},
    {"a slot past a subdirectory's cluster", FatWriteOutcome::NoSuchSlot,
     [](FatVolume& volume, const BaseImage& base) {
         FatSlotPlace past{SubCluster(volume), static_cast<uint32_t>(base.BaseClusterBytes / kFatSlotLength)};
         return volume.WriteSlot(past, NewSlot("X       COM", 0x20, kNewStamp));
     }},
    {"a deleted slot deleted", FatWriteOutcome::NoSuchSlot,
     [](FatVolume& volume, const BaseImage&) {
         FatDirectoryRead root = volume.ReadRootDirectory();
         for (size_t index = 0; index < root.DirectorySlots.size(); ++index)
             if (root.DirectorySlots[index].SlotName[0] == kFatDeletedMark)
                 return volume.DeleteSlot(FatSlotPlace{kFatRootDirectory, static_cast<uint32_t>(index)});
         return FatWritten();
     }},
    {"a file whose chain runs back into itself cut", FatWriteOutcome::Damaged,
     [](FatVolume& volume, const BaseImage&) {
         return volume.CutFile(PlaceOf(volume, kFatRootDirectory, "C       COM"), 1);
     }},
    {"a file whose chain runs back into itself grown", FatWriteOutcome::Damaged,
     [](FatVolume& volume, const BaseImage& base) {
         return volume.ExtendFile(PlaceOf(volume, kFatRootDirectory, "C       COM"), 5 * base.BaseClusterBytes);
     }},
};

// A change refused leaves the image byte for byte as it was, on every FAT
// width; so does every change on a volume opened without a way to write,
// which refuses each one as read-only.
TEST_F(FatVolumeWriteTest, RefusedChangesLeaveTheImageByteIdentical) {
    for (const FatKindCase& kind : kKinds) {
        SCOPED_TRACE(kind.KindName);
        BaseImage base = MakeBaseImage(m_tree, kind, "base" + std::to_string(kind.KindFatBits) + ".img");
        ByteString whole = ContainerTest::ReadHostFile(base.BaseImagePath);
        // C.COM's second cluster leads back to its first: its chain never ends.
        ByteString looped = whole;
        {
            std::unique_ptr<FatVolume> volume =
                FatVolume::Open(MemoryByteSource(std::make_shared<ByteString>(whole)), 0);
            ASSERT_NE(volume, nullptr);
            uint32_t c = SlotStartCluster(SlotAt(*volume, PlaceOf(*volume, kFatRootDirectory, "C       COM")),
                                          volume->Geometry().GeometryKind);
            SetEntryInEveryCopy(looped, volume->Geometry().GeometryKind, c + 1, c);
        }
        for (const RefusalCase& refusal : kRefusals) {
            SCOPED_TRACE(refusal.RefusalName);
            const ByteString& before = refusal.RefusalOutcome == FatWriteOutcome::Damaged ? looped : whole;
            std::string image = m_tree.Path("refused.img");
            ContainerTest::WriteHostFile(image, before);
            std::unique_ptr<FatVolume> volume = WritableVolume(image);
            ASSERT_NE(volume, nullptr);
            uint64_t writes = volume->WritesMade();
            FatWriteResult result = refusal.RefusalChange(*volume, base);
            EXPECT_EQ(result.ResultOutcome, refusal.RefusalOutcome);
            EXPECT_EQ(result.ResultHostError, 0);
            EXPECT_EQ(volume->WritesMade(), writes);
            EXPECT_TRUE(ContainerTest::ReadHostFile(image) == before);
        }
        for (const ChangeCase& change : kChanges) {
            SCOPED_TRACE(change.CaseName);
            int hostError = 0;
            for (SharedByteSource source : {OpenFileByteSource(base.BaseImagePath, hostError),
                                            MemoryByteSource(std::make_shared<ByteString>(whole))}) {
                std::unique_ptr<FatVolume> volume = FatVolume::Open(source, 0);
                ASSERT_NE(volume, nullptr);
                EXPECT_FALSE(volume->Store().IsWritable());
                ChangeContext context{*volume, base, base.BaseFiles, {}, {}};
                EXPECT_EQ(change.CaseChange(context).ResultOutcome, FatWriteOutcome::ReadOnly);
                EXPECT_EQ(volume->WritesMade(), 0u);
            }
            EXPECT_TRUE(ContainerTest::ReadHostFile(base.BaseImagePath) == whole);
        }
    }
}

// A write the host refuses ends the change with the host's error number:
// here a descriptor opened for reading only, which the host lets nobody
// write through.  The image is as it was, and the volume, which may have
// kept the change it could not write, reads the disk again.
TEST_F(FatVolumeWriteTest, WriteTheHostRefusesEndsTheChangeWithItsErrorNumber) {
    std::string image =
        MakeFatImage(m_tree, "refusing.img", 12, 1440, {}, {{"A.COM", ByteString(3000, 7), kOldStamp, ""}});
    const ByteString before = ContainerTest::ReadHostFile(image);
    int hostError = 0;
    std::optional<FatWritableImage> writable = FatWritableImageOfDescriptor(open(image.c_str(), O_RDONLY), hostError);
    ASSERT_TRUE(writable);
    std::unique_ptr<FatVolume> volume = FatVolume::Open(writable->ImageSource, 0, writable->ImageTarget);
    ASSERT_NE(volume, nullptr);
    FatSlotPlace a = PlaceOfA(*volume);
    uint64_t free = volume->FreeClusters();
    FatWriteResult result = volume->ExtendFile(a, 9000);
    EXPECT_EQ(result.ResultOutcome, FatWriteOutcome::WriteFailed);
    EXPECT_EQ(result.ResultHostError, EBADF);
    EXPECT_TRUE(ContainerTest::ReadHostFile(image) == before);
    EXPECT_EQ(volume->FreeClusters(), free);
    uint32_t first = SlotStartCluster(SlotAt(*volume, a), FatKind::Fat12);
    uint32_t last = first + 5;
    EXPECT_EQ(volume->FatEntry(last), 0xFFFu);
    EXPECT_EQ(volume->FatEntry(last + 1), 0u);
    int badHost = 0;
    EXPECT_FALSE(OpenFatWritableImage(m_tree.Path("no-such.img"), badHost));
    EXPECT_EQ(badHost, ENOENT);
}

// A fixed root of FAT12 and FAT16 takes new slots up to its last one and
// then refuses, changing nothing; FAT32's root is a chain and grows by a
// zeroed cluster instead.  Every slot is listed by mdir, and fsck.fat finds
// the image clean.
TEST_F(FatVolumeWriteTest, FixedRootRefusesWhenFullWhereFat32RootGrows) {
    for (const FatKindCase& kind : kKinds) {
        SCOPED_TRACE(kind.KindName);
        std::string image = MakeFatImage(m_tree, "root" + std::to_string(kind.KindFatBits) + ".img", kind.KindFatBits,
                                         kind.KindKilobytes, {}, {{"A.COM", ByteString(100, 1), kOldStamp, ""}});
        std::unique_ptr<FatVolume> volume = WritableVolume(image);
        ASSERT_NE(volume, nullptr);
        const FatGeometry& geometry = volume->Geometry();
        // The label and A.COM are in the root already.
        uint32_t room = geometry.GeometryKind == FatKind::Fat32
                            ? static_cast<uint32_t>(geometry.ClusterBytes() / kFatSlotLength) + 5
                            : geometry.GeometryRootEntries - 2;
        for (uint32_t index = 0; index < room; ++index) {
            char name[16];
            std::snprintf(name, sizeof name, "F%05u  COM", index % 100000);
            FatSlotPlace created;
            ASSERT_EQ(volume->CreateSlot(kFatRootDirectory, NewSlot(name, 0x20, kNewStamp), created).ResultOutcome,
                      FatWriteOutcome::Written)
                << index;
            EXPECT_EQ(created.PlaceIndex, index + 2);
        }
        const ByteString full = ContainerTest::ReadHostFile(image);
        FatSlotPlace created;
        FatWriteResult more = volume->CreateSlot(kFatRootDirectory, NewSlot("MORE    COM", 0x20, kNewStamp), created);
        if (geometry.GeometryKind == FatKind::Fat32) {
            EXPECT_EQ(more.ResultOutcome, FatWriteOutcome::Written);
        } else {
            EXPECT_EQ(more.ResultOutcome, FatWriteOutcome::DirectoryFull);
            EXPECT_TRUE(ContainerTest::ReadHostFile(image) == full);
        }
        ExpectFsckClean(image);
        TubranRun listed = RunCommand({"mdir", "-a", "-i", image, "::/"}, "/");
        EXPECT_NE(listed.TubranRunOutput.find(
                      std::to_string(room + 1 + (more.ResultOutcome == FatWriteOutcome::Written)) + " files"),
                  std::string::npos)
            << listed.TubranRunOutput;
        if (geometry.GeometryKind == FatKind::Fat32) {
            EXPECT_EQ(ClustersOfRoot(*volume), 2u);
        }
    }
}

// FAT32 keeps a first cluster's high 16 bits in the slot's word at 20: a
// file that starts past cluster 65535 is found there by mtools and
// fsck.fat.  The information sector, whose count was wrong before, holds
// the FAT's own count after the change.
TEST_F(FatVolumeWriteTest, Fat32FirstClusterPast65535KeepsItsHighWordAndTheFreeCountIsTheFats) {
    std::string image = MakeFatImage(m_tree, "high.img", 32, 34 * 1024, {}, {{"EMPTY.COM", {}, kOldStamp, ""}});
    std::unique_ptr<FatVolume> empty = WritableVolume(image);
    ASSERT_NE(empty, nullptr);
    uint64_t cluster = empty->Geometry().ClusterBytes();
    empty.reset();
    PutIntoFatImage(m_tree, image, {},
                    {{"FILLER.COM", ByteString(static_cast<size_t>(65540 * cluster), 0x46), kOldStamp, ""}});
    ByteString stated = ContainerTest::ReadHostFile(image);
    FatRegion region = FatRegionOf(stated);
    for (size_t index = 0; index < 4; ++index)
        stated[region.RegionInformationSector + 488 + index] = index == 0 ? 7 : 0;
    ContainerTest::WriteHostFile(image, stated);
    std::unique_ptr<FatVolume> volume = WritableVolume(image);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->FreeClusters(), 7u);
    FatSlotPlace place = PlaceOf(*volume, kFatRootDirectory, "EMPTY   COM");
    ByteString bytes = IncompressibleBytes(static_cast<size_t>(3 * cluster), 5);
    ASSERT_EQ(volume->WriteFileBytes(place, 0, bytes.data(), bytes.size()).ResultOutcome, FatWriteOutcome::Written);
    FatDirectorySlot slot = SlotAt(*volume, place);
    EXPECT_EQ(slot.SlotStartClusterHigh, 1u);
    EXPECT_GT(SlotStartCluster(slot, FatKind::Fat32), 65535u);
    EXPECT_EQ(Mtype(image, "EMPTY.COM"), TextOf(bytes));
    ExpectFsckClean(image);
    std::unique_ptr<FatVolume> fresh =
        FatVolume::Open(MemoryByteSource(std::make_shared<ByteString>(ContainerTest::ReadHostFile(image))), 0);
    ASSERT_NE(fresh, nullptr);
    uint64_t counted = 0;
    for (uint64_t each = 2; each < fresh->Geometry().GeometryClusterCount + 2; ++each)
        counted += fresh->FatEntry(each) == 0u;
    EXPECT_EQ(fresh->FreeClusters(), counted);
    EXPECT_EQ(volume->FreeClusters(), counted);
}

// Cluster 341's FAT12 entry is the last half byte of the FAT's first
// sector and the whole first byte of its second: marking it is one write
// of both sectors to each copy, so that a stop never leaves half of it.
// Growing the file that ends in cluster 340 by a cluster: the mark (two
// copies), the bytes, the link from 340 (two copies), the slot.
TEST_F(FatVolumeWriteTest, Fat12EntryAcrossTwoSectorsIsWrittenInOneWrite) {
    std::string image = MakeFatImage(m_tree, "across.img", 12, 1440, {},
                                     {{"BIG.COM", IncompressibleBytes(339 * 512, 6), kOldStamp, ""}});
    ByteString bytes = IncompressibleBytes(512, 7);
    for (uint64_t writes : {uint64_t{1}, uint64_t{100}}) {
        SCOPED_TRACE(writes);
        std::string copy = m_tree.Path("across-copy.img");
        std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
        std::unique_ptr<FatVolume> volume = WritableVolume(copy, writes);
        ASSERT_NE(volume, nullptr);
        FatSlotPlace big = PlaceOf(*volume, kFatRootDirectory, "BIG     COM");
        ASSERT_EQ(SlotStartCluster(SlotAt(*volume, big), FatKind::Fat12), 2u);
        ASSERT_EQ(volume->FatEntry(340), 0xFFFu);
        ASSERT_EQ(volume->FatEntry(341), 0u);
        uint64_t before = volume->WritesMade();
        FatWriteResult result = volume->WriteFileBytes(big, 339 * 512, bytes.data(), bytes.size());
        ByteString written = ContainerTest::ReadHostFile(copy);
        FatRegion region = FatRegionOf(written);
        uint32_t firstCopy = LittleEndianAt(written, region.RegionFirstFat + 511, 2) >> 4;
        uint32_t secondCopy = LittleEndianAt(written, region.RegionFirstFat + region.RegionFatBytes + 511, 2) >> 4;
        if (writes == 1) {
            EXPECT_EQ(result.ResultOutcome, FatWriteOutcome::WriteFailed);
            EXPECT_EQ(firstCopy, 0xFFFu);
            EXPECT_EQ(secondCopy, 0u);
            continue;
        }
        ExpectWritten(result);
        EXPECT_EQ(volume->WritesMade() - before, 6u);
        EXPECT_EQ(firstCopy, 0xFFFu);
        EXPECT_EQ(secondCopy, 0xFFFu);
        EXPECT_EQ(volume->FatEntry(340), 341u);
        ExpectFsckClean(copy);
        ByteString whole = IncompressibleBytes(339 * 512, 6);
        whole.insert(whole.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(Mtype(copy, "BIG.COM"), TextOf(whole));
    }
}

// A file whose chain runs back into itself is deleted by its slot alone:
// its clusters, which may be another file's, stay as the FAT has them.
TEST_F(FatVolumeWriteTest, DeletedFileWhoseChainNeverEndsLeavesTheFatAsItWas) {
    std::string image =
        MakeFatImage(m_tree, "loop.img", 16, 16384, {}, {{"C.COM", ByteString(5000, 3), kOldStamp, ""}});
    ByteString looped = ContainerTest::ReadHostFile(image);
    std::unique_ptr<FatVolume> reader = FatVolume::Open(MemoryByteSource(std::make_shared<ByteString>(looped)), 0);
    ASSERT_NE(reader, nullptr);
    uint32_t c = SlotStartCluster(SlotAt(*reader, PlaceOf(*reader, kFatRootDirectory, "C       COM")), FatKind::Fat16);
    SetEntryInEveryCopy(looped, FatKind::Fat16, c + 1, c);
    ContainerTest::WriteHostFile(image, looped);
    std::unique_ptr<FatVolume> volume = WritableVolume(image);
    ASSERT_NE(volume, nullptr);
    FatSlotPlace place = PlaceOf(*volume, kFatRootDirectory, "C       COM");
    ExpectWritten(volume->DeleteSlot(place));
    ByteString after = ContainerTest::ReadHostFile(image);
    EXPECT_TRUE(FatCopy(after, 0) == FatCopy(looped, 0));
    EXPECT_TRUE(FatCopy(after, 1) == FatCopy(looped, 1));
    EXPECT_EQ(SlotAt(*volume, place).SlotName[0], kFatDeletedMark);
    EXPECT_EQ(Mtype(image, "C.COM"), std::nullopt);
}

}  // namespace

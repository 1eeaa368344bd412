// DOS changes on a FAT image drive, through HostDos as the program makes
// them, for a FAT12 diskette, a FAT16 partition behind a partition table
// and a FAT32 disk: after every change mtools reads back the files' bytes,
// attributes, dates and times as DOS left them, fsck.fat finds the disk
// clean, both FAT copies are the same bytes, DOS's free space is the FAT's
// count of free clusters, and FAT32's FSInfo sector says the same.

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/HostDos.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"
#include "tests/support/ProgramRuns.h"

using namespace ContainerTest;
using HostTest::DosText;

namespace {

const uint32_t kOldStamp = DosStamp(1994, 3, 15, 10, 20, 30);
const uint32_t kSetStamp = DosStamp(2001, 2, 3, 4, 5, 6);

struct ProgramEnded {
    uint8_t EndedExitCode;
};

// One kind of image: how it is made, mapped and handed to mtools and
// fsck.fat.
struct ImageKind {
    const char* KindName;
    int KindFatBits;
    int KindKilobytes;
    bool KindPartitioned;  // behind a DOS partition table, as partition 2
};

const ImageKind kImageKinds[] = {
    {"FAT12 diskette", 12, 1440, false},
    {"FAT16 partition", 16, 16384, true},
    {"FAT32 disk", 32, 34 * 1024, false},
};

// Where MakePartitionedImage puts partition 2.
constexpr uint64_t kPartitionOffset = 4096 * 512;

uint32_t Little(const ByteString& bytes, uint64_t at, int width) {
    uint32_t value = 0;
    for (int index = width; index-- > 0;) value = value << 8 | bytes[at + static_cast<uint64_t>(index)];
    return value;
}

// The layout of the volume, read from its boot sector as DOS reads it.
struct VolumeLayout {
    uint64_t VolumeStart;
    uint32_t VolumeBytesPerSector;
    uint32_t VolumeClusterBytes;
    uint64_t VolumeFatOffset;
    uint64_t VolumeFatBytes;
    uint32_t VolumeFatCount;
    uint64_t VolumeRootOffset;  // FAT12/16: the fixed root
    uint64_t VolumeDataOffset;  // of cluster 2
    uint32_t VolumeClusterCount;
    uint32_t VolumeRootCluster;  // FAT32
    uint64_t VolumeFsInfoOffset;  // FAT32
    int VolumeFatBits;
};

VolumeLayout LayoutOfVolume(const ByteString& image, uint64_t start, int fatBits) {
    VolumeLayout layout{};
    layout.VolumeStart = start;
    layout.VolumeFatBits = fatBits;
    layout.VolumeBytesPerSector = Little(image, start + 0x0B, 2);
    uint32_t sectorsPerCluster = image[start + 0x0D];
    layout.VolumeClusterBytes = sectorsPerCluster * layout.VolumeBytesPerSector;
    uint32_t reserved = Little(image, start + 0x0E, 2);
    layout.VolumeFatCount = image[start + 0x10];
    uint32_t rootEntries = Little(image, start + 0x11, 2);
    uint32_t totalSectors = Little(image, start + 0x13, 2);
    if (totalSectors == 0) totalSectors = Little(image, start + 0x20, 4);
    uint32_t fatSectors = Little(image, start + 0x16, 2);
    if (fatSectors == 0) fatSectors = Little(image, start + 0x24, 4);
    layout.VolumeFatOffset = start + uint64_t{reserved} * layout.VolumeBytesPerSector;
    layout.VolumeFatBytes = uint64_t{fatSectors} * layout.VolumeBytesPerSector;
    layout.VolumeRootOffset = layout.VolumeFatOffset + layout.VolumeFatBytes * layout.VolumeFatCount;
    uint32_t rootSectors = (rootEntries * 32 + layout.VolumeBytesPerSector - 1) / layout.VolumeBytesPerSector;
    layout.VolumeDataOffset = layout.VolumeRootOffset + uint64_t{rootSectors} * layout.VolumeBytesPerSector;
    uint32_t dataSectors = totalSectors - reserved - fatSectors * layout.VolumeFatCount - rootSectors;
    layout.VolumeClusterCount = dataSectors / sectorsPerCluster;
    if (fatBits == 32) {
        layout.VolumeRootCluster = Little(image, start + 0x2C, 4);
        layout.VolumeFsInfoOffset = start + uint64_t{Little(image, start + 0x30, 2)} * layout.VolumeBytesPerSector;
    }
    return layout;
}

uint32_t FatEntryOf(const ByteString& image, const VolumeLayout& layout, uint32_t cluster) {
    uint64_t fat = layout.VolumeFatOffset;
    if (layout.VolumeFatBits == 12) {
        uint32_t pair = Little(image, fat + cluster * 3 / 2, 2);
        return cluster % 2 == 0 ? pair & 0xFFF : pair >> 4;
    }
    if (layout.VolumeFatBits == 16) return Little(image, fat + cluster * 2, 2);
    return Little(image, fat + uint64_t{cluster} * 4, 4) & 0x0FFFFFFF;
}

uint32_t FreeClustersOf(const ByteString& image, const VolumeLayout& layout) {
    uint32_t free = 0;
    for (uint32_t cluster = 2; cluster < layout.VolumeClusterCount + 2; ++cluster)
        if (FatEntryOf(image, layout, cluster) == 0) ++free;
    return free;
}

uint32_t FirstFreeCluster(const ByteString& image, const VolumeLayout& layout) {
    for (uint32_t cluster = 2; cluster < layout.VolumeClusterCount + 2; ++cluster)
        if (FatEntryOf(image, layout, cluster) == 0) return cluster;
    return 0;
}

uint32_t EndMarkOf(int fatBits) { return fatBits == 12 ? 0xFF8 : fatBits == 16 ? 0xFFF8 : 0x0FFFFFF8; }

std::vector<uint32_t> ChainOf(const ByteString& image, const VolumeLayout& layout, uint32_t first) {
    std::vector<uint32_t> chain;
    for (uint32_t cluster = first; cluster >= 2 && cluster < EndMarkOf(layout.VolumeFatBits) && chain.size() < 100000;
         cluster = FatEntryOf(image, layout, cluster))
        chain.push_back(cluster);
    return chain;
}

uint64_t RootOffset(const VolumeLayout& layout) {
    if (layout.VolumeFatBits != 32) return layout.VolumeRootOffset;
    return layout.VolumeDataOffset + uint64_t{layout.VolumeRootCluster - 2} * layout.VolumeClusterBytes;
}

// The root's slot with the 11 bytes of `fcbName`, or the first byte E5h
// and the other ten: the offset of its 32 bytes, or 0.
uint64_t RootSlotOf(const ByteString& image, const VolumeLayout& layout, const std::string& fcbName) {
    uint64_t root = RootOffset(layout);
    for (uint64_t slot = root; slot < root + layout.VolumeClusterBytes && image[slot] != 0; slot += 32)
        if (std::equal(fcbName.begin(), fcbName.end(), image.begin() + static_cast<ptrdiff_t>(slot),
                       [](char name, uint8_t stored) { return static_cast<uint8_t>(name) == stored; }))
            return slot;
    return 0;
}

uint32_t FirstClusterAt(const ByteString& image, const VolumeLayout& layout, uint64_t slot) {
    uint32_t low = Little(image, slot + 26, 2);
    return layout.VolumeFatBits == 32 ? Little(image, slot + 20, 2) << 16 | low : low;
}

// What a file on the image is to hold, as mtools reads it back: its
// bytes and its attribute byte.
struct ImageFile {
    ByteString FileBytes;
    uint8_t FileAttributes;
};

// The columns mattrib shows an attribute byte in: archive, then system,
// hidden and read-only.
std::string MattribColumns(uint8_t attributes) {
    std::string columns = "  ";
    columns += (attributes & 0x20) != 0 ? 'A' : ' ';
    columns += "  ";
    columns += (attributes & 0x04) != 0 ? 'S' : ' ';
    columns += (attributes & 0x02) != 0 ? 'H' : ' ';
    columns += (attributes & 0x01) != 0 ? 'R' : ' ';
    return columns + "     ";
}

// mdir's way of showing a DOS stamp: the date and the time to the minute.
std::string MdirStampOf(uint32_t stamp) {
    char text[32];
    uint32_t date = stamp >> 16;
    uint32_t time = stamp & 0xFFFF;
    std::snprintf(text, sizeof text, "%04u-%02u-%02u  %2u:%02u", (date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F,
                  time >> 11, (time >> 5) & 0x3F);
    return text;
}

uint32_t StampOfNow() { return ContainerDosStampOf(static_cast<int64_t>(::time(nullptr))); }
using ImageFiles = std::map<std::string, ImageFile>;  // DOS path from the root, '/' between

class ImageDriveWritesTest : public ContainerTestBase {
protected:
    // The image of a kind holding KEEP.TXT, OLD.COM, a read-only RO.COM and
    // SUB\IN.COM, all stamped kOldStamp, and a HostDos with it as drive C:
    // (A: for the diskette).
    HostDos& MakeDrive(const ImageKind& kind) {
        m_kind = &kind;
        std::string volume = MakeFatImage(m_tree, std::string("volume") + std::to_string(kind.KindFatBits) + ".img",
                                          kind.KindFatBits, kind.KindKilobytes, {"SUB"},
                                          {{"KEEP.TXT", Bytes("Minden bajt a helyen marad.\r\n"), kOldStamp, ""},
                                           {"OLD.COM", IncompressibleBytes(3000, 1), kOldStamp, ""},
                                           {"RO.COM", IncompressibleBytes(700, 2), kOldStamp, "+r"},
                                           {"SUB/IN.COM", IncompressibleBytes(1200, 3), kOldStamp, ""}});
        m_image = kind.KindPartitioned ? MakePartitionedImage(m_tree, "disk.img", volume) : volume;
        m_offset = kind.KindPartitioned ? kPartitionOffset : 0;
        m_letter = kind.KindFatBits == 12 ? 'A' : 'C';
        std::string mapped = kind.KindPartitioned ? m_image + "@2" : m_image;
        m_host = std::make_unique<HostDos>(
            std::vector<HostDriveMapping>{HostDriveMapping{m_letter, mapped,
                                                           kind.KindFatBits == 12 ? HostDriveKind::Floppy
                                                                                  : HostDriveKind::Fixed}},
            std::string(1, m_letter) + ":\\TUBRAN.EXE", "", [](uint8_t exitCode) { throw ProgramEnded{exitCode}; });
        m_files = {{"KEEP.TXT", {Bytes("Minden bajt a helyen marad.\r\n"), 0x20}},
                   {"OLD.COM", {IncompressibleBytes(3000, 1), 0x20}},
                   {"RO.COM", {IncompressibleBytes(700, 2), 0x21}},
                   {"SUB/IN.COM", {IncompressibleBytes(1200, 3), 0x20}}};
        return *m_host;
    }

    static ByteString Bytes(const std::string& text) { return ByteString(text.begin(), text.end()); }
    [[nodiscard]] std::string Dos(const std::string& path) const {
        std::string name = std::string(1, m_letter) + ":\\" + path;
        for (char& c : name)
            if (c == '/') c = '\\';
        return name;
    }
    [[nodiscard]] std::string MtoolsImage() const {
        return m_offset == 0 ? m_image : m_image + "@@" + std::to_string(m_offset);
    }
    [[nodiscard]] ByteString Image() const { return ContainerTest::ReadHostFile(m_image); }
    [[nodiscard]] VolumeLayout Layout(const ByteString& image) const {
        return LayoutOfVolume(image, m_offset, m_kind->KindFatBits);
    }

    // An mtools command on the volume: the tool, its words before the
    // image, and the path on the volume last.
    [[nodiscard]] TubranRun Mtools(const std::string& tool, const std::vector<std::string>& words,
                                   const std::string& path) const {
        std::vector<std::string> command{tool};
        command.insert(command.end(), words.begin(), words.end());
        command.insert(command.end(), {"-i", MtoolsImage(), "::/" + path});
        return RunCommand(command, m_tree.Path());
    }
    // The line mdir gives a file in the root: name, extension, size, date
    // and time.
    [[nodiscard]] std::string MdirLineOf(const std::string& name) const;
    // fsck.fat's word on the volume, read only: its exit code and output.
    [[nodiscard]] TubranRun Fsck() const;
    [[nodiscard]] uint8_t DriveNumber() const { return static_cast<uint8_t>(m_letter - 'A' + 1); }

    // What mtools and fsck.fat find on the image now, against m_files.
    void ExpectImageAsDosLeftIt(const std::string& step);

    const ImageKind* m_kind = nullptr;
    std::string m_image;
    uint64_t m_offset = 0;
    char m_letter = 'C';
    std::unique_ptr<HostDos> m_host;
    ImageFiles m_files;
};


std::string ImageDriveWritesTest::MdirLineOf(const std::string& name) const {
    TubranRun listed = Mtools("mdir", {"-a"}, name);
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string start = base + std::string(9 - base.size(), ' ') + (dot == std::string::npos ? "" : name.substr(dot + 1));
    size_t at = listed.TubranRunOutput.find("\n" + start);
    if (at == std::string::npos) return "";
    size_t end = listed.TubranRunOutput.find('\n', at + 1);
    std::string line = listed.TubranRunOutput.substr(at + 1, end - at - 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

TubranRun ImageDriveWritesTest::Fsck() const {
    std::string volume = m_image;
    if (m_offset != 0) {
        ByteString whole = Image();
        volume = m_image + ".volume";
        ContainerTest::WriteHostFile(volume, ByteString(whole.begin() + static_cast<ptrdiff_t>(m_offset), whole.end()));
    }
    return RunCommand({"fsck.fat", "-n", volume}, m_tree.Path());
}

void ImageDriveWritesTest::ExpectImageAsDosLeftIt(const std::string& step) {
    SCOPED_TRACE(std::string(m_kind->KindName) + ", after: " + step);
    // fsck.fat reads a clean disk: its version, then the files and
    // clusters, and nothing else.
    TubranRun checked = Fsck();
    EXPECT_EQ(checked.TubranRunExitCode, 0) << checked.TubranRunOutput;
    size_t lines = static_cast<size_t>(std::count(checked.TubranRunOutput.begin(), checked.TubranRunOutput.end(), '\n'));
    EXPECT_EQ(lines, 2u) << checked.TubranRunOutput;

    // Every file, and no other, with its bytes and attributes.
    std::string listing;
    std::string expectedListing;
    TubranRun listed = Mtools("mdir", {"-/", "-b", "-a"}, "");
    for (const auto& [path, file] : m_files) {
        TubranRun typed = Mtools("mtype", {}, path);
        EXPECT_EQ(typed.TubranRunExitCode, 0) << path;
        EXPECT_TRUE(typed.TubranRunOutput == std::string(file.FileBytes.begin(), file.FileBytes.end())) << path;
        EXPECT_EQ(Mtools("mattrib", {}, path).TubranRunOutput, MattribColumns(file.FileAttributes) + "::/" + path + "\n");
        expectedListing += "::/" + path + "\n";
    }
    for (size_t start = 0; start < listed.TubranRunOutput.size();) {
        size_t end = listed.TubranRunOutput.find('\n', start);
        std::string line = listed.TubranRunOutput.substr(start, end - start);
        if (line.back() != '/') listing += line + "\n";
        start = end + 1;
    }
    std::vector<std::string> sortedListing;
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        sortedListing.push_back(listing.substr(start, end - start + 1));
        start = end + 1;
    }
    std::sort(sortedListing.begin(), sortedListing.end());
    listing.clear();
    for (const std::string& line : sortedListing) listing += line;
    EXPECT_EQ(listing, expectedListing);

    // Both FAT copies the same bytes; DOS's free space the FAT's count;
    // FAT32's FSInfo the same count.
    ByteString image = Image();
    VolumeLayout layout = Layout(image);
    ASSERT_EQ(layout.VolumeFatCount, 2u);
    auto fat = image.begin() + static_cast<ptrdiff_t>(layout.VolumeFatOffset);
    auto fatBytes = static_cast<ptrdiff_t>(layout.VolumeFatBytes);
    EXPECT_TRUE(std::equal(fat, fat + fatBytes, fat + fatBytes)) << "the FAT copies differ";
    uint32_t free = FreeClustersOf(image, layout);
    EXPECT_EQ(m_host->FreeSpace(DriveNumber()), static_cast<int32_t>(free * layout.VolumeClusterBytes));
    if (layout.VolumeFatBits == 32) {
        EXPECT_EQ(Little(image, layout.VolumeFsInfoOffset, 4), 0x41615252u);
        EXPECT_EQ(Little(image, layout.VolumeFsInfoOffset + 484, 4), 0x61417272u);
        EXPECT_EQ(Little(image, layout.VolumeFsInfoOffset + 488, 4), free) << "FSInfo's free count";
        uint32_t next = Little(image, layout.VolumeFsInfoOffset + 492, 4);
        EXPECT_TRUE(next == 0xFFFFFFFF || (next >= 2 && next < layout.VolumeClusterCount + 2)) << next;
    }
}

DosError WriteAt(HostDos& dos, FileHandle handle, uint32_t offset, const ByteString& bytes, uint16_t& written) {
    uint32_t position = 0;
    DosError sought = dos.SeekFile(handle, SeekOrigin::Start, static_cast<int32_t>(offset), position);
    if (sought != DosError::None) return sought;
    return dos.WriteFile(handle, bytes.data(), static_cast<uint16_t>(bytes.size()), written);
}

uint32_t StampOf(HostDos& dos, const std::string& name) {
    SearchRecord record{};
    EXPECT_EQ(dos.FindFirst(record, DosText(name.c_str()), 0x27, SearchUse::EveryField), DosError::None) << name;
    return static_cast<uint32_t>(record.SearchRecordDate) << 16 | record.SearchRecordTime;
}

// ---------------------------------------------------------------- every change

// Each change DOS makes on a disk, one after the other on the same image,
// and the image read back after each by mtools and fsck.fat: a file
// created new with the attributes given and archive besides, one created
// over an existing file (emptied), bytes written inside a file, a file
// grown past its end into the first free cluster, one cut by a write of no
// bytes, a deleted one's slot marked E5h, a rename within its directory
// (refused into another directory or onto a name taken), attributes set,
// and a time set through the handle, kept over the close.  A file written
// and closed without a time set gets the time of the close.
TEST_F(ImageDriveWritesTest, EveryDosChangeOnAnImageDriveIsReadBackByMtoolsAndFsckAsDosMadeIt) {
    for (const ImageKind& kind : kImageKinds) {
        HostDos& dos = MakeDrive(kind);
        ExpectImageAsDosLeftIt("nothing");
        struct DosChange {
            const char* ChangeName;
            std::function<void()> ChangeMade;
        };
        const std::vector<DosChange> changes = {
            {"a new file created hidden and written",
             [&] {
                 FileHandle handle = 0;
                 uint32_t before = StampOfNow();
                 ASSERT_EQ(dos.CreateFile(DosText(Dos("NEW.COM").c_str()), 0x02, handle), DosError::None);
                 ByteString bytes = IncompressibleBytes(1500, 4);
                 uint16_t written = 0;
                 ASSERT_EQ(dos.WriteFile(handle, bytes.data(), 1500, written), DosError::None);
                 EXPECT_EQ(written, 1500);
                 ASSERT_EQ(dos.CloseFile(handle), DosError::None);
                 uint32_t after = StampOfNow();
                 uint32_t stamp = StampOf(dos, Dos("NEW.COM"));
                 EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
                 EXPECT_EQ(MdirLineOf("NEW.COM"), "NEW      COM      1500 " + MdirStampOf(stamp));
                 m_files["NEW.COM"] = {bytes, 0x22};
             }},
            {"an existing file created over, read-only asked",
             [&] {
                 FileHandle handle = 0;
                 ASSERT_EQ(dos.CreateFile(DosText(Dos("OLD.COM").c_str()), 0x01, handle), DosError::None);
                 ASSERT_EQ(dos.CloseFile(handle), DosError::None);
                 EXPECT_EQ(MdirLineOf("OLD.COM").substr(0, 23), "OLD      COM         0 ");
                 m_files["OLD.COM"] = {{}, 0x21};
                 // A read-only file is not created over.
                 EXPECT_EQ(dos.CreateFile(DosText(Dos("OLD.COM").c_str()), 0, handle), DosError::AccessDenied);
             }},
            {"bytes written inside a file, its time set through the handle",
             [&] {
                 FileHandle handle = HostTest::OpenDosFile(dos, Dos("KEEP.TXT").c_str(), FileAccess::ReadWrite);
                 uint16_t written = 0;
                 ASSERT_EQ(WriteAt(dos, handle, 7, Bytes("BAJT"), written), DosError::None);
                 ASSERT_EQ(dos.SetTimeStamp(handle, kSetStamp), DosError::None);
                 ASSERT_EQ(WriteAt(dos, handle, 2, Bytes("x"), written), DosError::None);
                 ASSERT_EQ(dos.CloseFile(handle), DosError::None);
                 EXPECT_EQ(StampOf(dos, Dos("KEEP.TXT")), kSetStamp);
                 EXPECT_EQ(MdirLineOf("KEEP.TXT"), "KEEP     TXT        29 " + MdirStampOf(kSetStamp));
                 m_files["KEEP.TXT"].FileBytes = Bytes("Mixden BAJT a helyen marad.\r\n");
             }},
            {"a file grown past its end, into the first free cluster",
             [&] {
                 ByteString image = Image();
                 VolumeLayout layout = Layout(image);
                 uint32_t firstFree = FirstFreeCluster(image, layout);
                 uint64_t slot = RootSlotOf(image, layout, "NEW     COM");
                 ASSERT_NE(slot, 0u);
                 std::vector<uint32_t> chain = ChainOf(image, layout, FirstClusterAt(image, layout, slot));
                 uint32_t length = static_cast<uint32_t>(chain.size()) * layout.VolumeClusterBytes;
                 FileHandle handle = HostTest::OpenDosFile(dos, Dos("NEW.COM").c_str(), FileAccess::WriteOnly);
                 ByteString tail = IncompressibleBytes(300, 5);
                 uint16_t written = 0;
                 ASSERT_EQ(WriteAt(dos, handle, length + 10, tail, written), DosError::None);
                 ASSERT_EQ(dos.CloseFile(handle), DosError::None);
                 ImageFile& file = m_files["NEW.COM"];
                 file.FileBytes.resize(length + 10, 0);
                 file.FileBytes.insert(file.FileBytes.end(), tail.begin(), tail.end());
                 image = Image();
                 std::vector<uint32_t> grown = ChainOf(image, layout, FirstClusterAt(image, layout, slot));
                 ASSERT_GT(grown.size(), chain.size());
                 EXPECT_EQ(grown[chain.size()], firstFree);
                 EXPECT_TRUE(std::equal(chain.begin(), chain.end(), grown.begin()));
                 // The bytes between the end and the write are the disk's,
                 // not ours to check; mtype reads what the slot now says.
                 TubranRun typed = Mtools("mtype", {}, "NEW.COM");
                 ASSERT_EQ(typed.TubranRunOutput.size(), file.FileBytes.size());
                 std::copy(typed.TubranRunOutput.begin() + 1500, typed.TubranRunOutput.begin() + length + 10,
                           file.FileBytes.begin() + 1500);
             }},
            {"an old file without the archive bit cut by a write of no bytes",
             [&] {
                 ASSERT_EQ(dos.SetAttributes(DosText(Dos("SUB/IN.COM").c_str()), 0x00), DosError::None);
                 EXPECT_EQ(StampOf(dos, Dos("SUB/IN.COM")), kOldStamp);
                 uint32_t before = StampOfNow();
                 FileHandle handle = HostTest::OpenDosFile(dos, Dos("SUB/IN.COM").c_str(), FileAccess::ReadWrite);
                 uint16_t written = 9;
                 ASSERT_EQ(WriteAt(dos, handle, 100, {}, written), DosError::None);
                 EXPECT_EQ(written, 0);
                 ASSERT_EQ(dos.CloseFile(handle), DosError::None);
                 uint32_t after = StampOfNow();
                 // Stamped with the time of the close, and to be backed up.
                 uint32_t stamp = StampOf(dos, Dos("SUB/IN.COM"));
                 EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
                 m_files["SUB/IN.COM"] = {IncompressibleBytes(100, 3), 0x20};
             }},
            {"a file deleted",
             [&] {
                 ASSERT_EQ(dos.DeleteFile(DosText(Dos("NEW.COM").c_str())), DosError::None);
                 EXPECT_EQ(dos.DeleteFile(DosText(Dos("RO.COM").c_str())), DosError::AccessDenied);
                 ByteString image = Image();
                 EXPECT_NE(RootSlotOf(image, Layout(image), "\xE5" "EW     COM"), 0u);
                 EXPECT_EQ(RootSlotOf(image, Layout(image), "NEW     COM"), 0u);
                 m_files.erase("NEW.COM");
             }},
            {"a file renamed within its directory",
             [&] {
                 EXPECT_EQ(dos.RenameFile(DosText(Dos("KEEP.TXT").c_str()), DosText(Dos("SUB/MOVED.TXT").c_str())),
                           DosError::AccessDenied);
                 EXPECT_EQ(dos.RenameFile(DosText(Dos("KEEP.TXT").c_str()), DosText(Dos("RO.COM").c_str())),
                           DosError::AccessDenied);
                 ASSERT_EQ(dos.RenameFile(DosText(Dos("KEEP.TXT").c_str()), DosText(Dos("kept.doc").c_str())),
                           DosError::None);
                 EXPECT_EQ(StampOf(dos, Dos("KEPT.DOC")), kSetStamp);
                 m_files["KEPT.DOC"] = m_files["KEEP.TXT"];
                 m_files.erase("KEEP.TXT");
             }},
            {"attributes set",
             [&] {
                 ASSERT_EQ(dos.SetAttributes(DosText(Dos("RO.COM").c_str()), 0x06), DosError::None);
                 ASSERT_EQ(dos.SetAttributes(DosText(Dos("SUB/IN.COM").c_str()), 0x01), DosError::None);
                 m_files["RO.COM"].FileAttributes = 0x06;
                 m_files["SUB/IN.COM"].FileAttributes = 0x01;
                 uint16_t attributes = 0;
                 ASSERT_EQ(dos.GetAttributes(DosText(Dos("RO.COM").c_str()), attributes), DosError::None);
                 EXPECT_EQ(attributes, 0x06);
             }},
        };
        for (const DosChange& change : changes) {
            change.ChangeMade();
            ExpectImageAsDosLeftIt(change.ChangeName);
        }
        m_host.reset();
    }
}

}  // namespace

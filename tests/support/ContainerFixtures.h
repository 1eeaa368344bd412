#pragma once
// Disk images and archives for the container tests, made at test time by
// the tools that make them for real: mkfs.fat and mtools for FAT images,
// xorriso for a CD image, Python's zipfile for ZIP archives.  The files in
// them are the synthetic samples of tests/fixtures.  Time stamps are set
// on the host files before they go in, with the tests in UTC, so that the
// DOS stamps the containers hold are known exactly.

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/host/containers/Container.h"
#include "tests/fixtures/ProgramFixtures.h"
#include "tests/support/HostTestTree.h"

namespace ContainerTest {

// The DOS stamp of a moment: date in the high half, time in the low half.
[[nodiscard]] uint32_t DosStamp(int year, int month, int day, int hour, int minute, int second);
// Gives a host file or directory the moment of a DOS stamp, read in UTC, as
// its modification time.
void SetModificationTime(const std::string& path, uint32_t stamp);

// Runs a tool with its output thrown away, in `directory` when one is
// given; its exit status, -1 when it could not be started.
int RunTool(const std::vector<std::string>& words, const std::string& directory = "");

// A file put into an image or archive: its path with '/' between
// directories, its bytes and stamp, and for FAT the mattrib words.
struct PutFile {
    std::string PutPath;
    ByteString PutBytes;
    uint32_t PutStamp = 0;
    std::string PutAttributes;  // e.g. "+h +s"; empty for none
};

// A FAT image of `kilobytes` made by mkfs.fat with the label, then the
// directories made by mmd and the files copied by mcopy, in order.
std::string MakeFatImage(const HostTest::TestTree& tree, const std::string& name, int fatBits, int kilobytes,
                         const std::vector<std::string>& directories, const std::vector<PutFile>& files);
// More directories and files put into a FAT image, after what it holds:
// their clusters come after the clusters already taken.
void PutIntoFatImage(const HostTest::TestTree& tree, const std::string& image,
                     const std::vector<std::string>& directories, const std::vector<PutFile>& files);
// Bytes that no compression makes shorter, the same for the same seed.
[[nodiscard]] ByteString IncompressibleBytes(size_t length, uint32_t seed);
// A FAT16 image whose directories and files lie far in it: the `fillers`
// (in the root) take its clusters from the start, then the directories
// and the files follow.
std::string MakeSpreadFatImage(const HostTest::TestTree& tree, const std::string& name, int kilobytes,
                               const std::vector<PutFile>& fillers, const std::vector<std::string>& directories,
                               const std::vector<PutFile>& files);

// A DOS partition table with a Linux partition in slot 1 and the FAT image
// in slot 2.
std::string MakePartitionedImage(const HostTest::TestTree& tree, const std::string& name,
                                 const std::string& fatImagePath);
// A CD image of plain ISO 9660 names.
std::string MakeCdImage(const HostTest::TestTree& tree, const std::string& name, const std::vector<PutFile>& files);

// How a CD image boots from a disk as well: by a master boot record whose
// partition table names the disc from sector 64 on (type 17h, as xorriso
// writes it), or from sector 0 on (type 17h, with a loader's code before
// the table, as discs made to boot from a stick have it); or the disc as
// partition 1 (type 83h) and a FAT image appended behind it as partition 2
// (type 01h).
enum class HybridBoot { DiscFromSector64, DiscFromSector0, FatImageAppended };
std::string MakeHybridCdImage(const HostTest::TestTree& tree, const std::string& name, const std::vector<PutFile>& files,
                              HybridBoot boot, const std::string& fatImagePath = "");

// A ZIP member: its stored name (UTF-8 as Python writes it) and bytes,
// compressed or stored.
struct ZipMember {
    std::string MemberName;
    ByteString MemberBytes;
    uint32_t MemberStamp = 0;
    bool MemberCompressed = true;
};
std::string MakeZip(const HostTest::TestTree& tree, const std::string& name, const std::vector<ZipMember>& members);
// A ZIP of `emptyMembers` empty members, E00000, E00001 and so on, and
// then `last`.
std::string MakeZipAfterEmptyMembers(const HostTest::TestTree& tree, const std::string& name, uint32_t emptyMembers,
                                     const ZipMember& last);
// A nest of ZIPs, as archive bombs are made: the outermost holds
// `widths[0]` ZIPs named A00.ZIP, A01.ZIP..., each of those `widths[1]`
// named B00.ZIP..., and so on; the innermost each hold one deflated member,
// `memberName` with `memberBytes`.  Every ZIP of a level is the same bytes,
// so that the nest is made in a moment however much it unpacks to.
std::string MakeZipNest(const HostTest::TestTree& tree, const std::string& name, const std::vector<int>& widths,
                        const std::string& memberName, const ByteString& memberBytes);
// An archive made by a tool run among the staged files: `command` before
// the archive's path, the files' paths after it ("7z a -t7z", "gcab -c -z",
// "lha a").
std::string MakeArchiveWithTool(const HostTest::TestTree& tree, const std::string& name,
                                const std::vector<std::string>& command, const std::vector<PutFile>& files);

[[nodiscard]] ByteString ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const ByteString& bytes);

// The raw layout of a FAT12/16 image, for damaging it on purpose.
struct FatLayout {
    uint32_t LayoutBytesPerSector;
    uint32_t LayoutSectorsPerCluster;
    uint64_t LayoutFatOffset;
    uint64_t LayoutRootOffset;
    uint32_t LayoutRootEntries;
    uint64_t LayoutClusterOffset;  // of cluster 2
    int LayoutFatBits;
};
[[nodiscard]] FatLayout LayoutOf(const ByteString& image);
// The offset of the 32-byte entry named `fcbName` (11 bytes) in the
// directory whose entries start at `directoryOffset`, or 0.
[[nodiscard]] uint64_t EntryOffsetOf(const ByteString& image, uint64_t directoryOffset, uint32_t entries,
                                     const std::string& fcbName);
[[nodiscard]] uint32_t StartClusterAt(const ByteString& image, uint64_t entryOffset);
void SetStartClusterAt(ByteString& image, uint64_t entryOffset, uint32_t cluster);
void SetFatEntry(ByteString& image, const FatLayout& layout, uint32_t cluster, uint32_t value);
[[nodiscard]] uint32_t FatEntry(const ByteString& image, const FatLayout& layout, uint32_t cluster);

// All of a container file's bytes through ReadMember, in reads of `chunk`.
[[nodiscard]] HostAttempt ReadWholeMember(Container& container, ContainerNodeIndex node, size_t chunk,
                                          ByteString& bytes);
// The entry at a path of DOS names from the root ("SUB\\A.COM").
[[nodiscard]] std::optional<ContainerNodeIndex> NodeAt(const ContainerTree& tree, const std::string& dosPath);
// The DOS names of a directory's entries in stored order.
[[nodiscard]] std::vector<std::string> NamesIn(const ContainerTree& tree, ContainerNodeIndex directory);

}  // namespace ContainerTest

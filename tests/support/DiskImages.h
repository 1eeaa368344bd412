#pragma once
// Disk images of whole host trees, made at test time by the tools that make
// them for real: mkfs.fat and mtools for FAT diskettes and hard disks,
// xorriso for a CD.  The same tree can then be scanned as host directories,
// as an image mapped by the host build and as an image that DOSBox mounts
// for TUBRAN.COM.
//
// The FAT images are made in a fixed way (--invariant, fixed serial and
// label), and the entries of every directory go in in falling name order:
// a directory stored in another order than its names' shows whether a
// listing gives the stored order, as DOS does, or sorts it.

#include <cstdint>
#include <string>
#include <vector>

enum class FatBits { Twelve = 12, Sixteen = 16 };

// A 1440 KB diskette image holding the tree below `folder`.
[[nodiscard]] bool MakeFloppyImageOf(const std::string& folder, const std::string& image);

// After the tree is in: mattrib's words ("+h", "+s", "+r") given to a path
// of a FAT diskette image ("GAMES/X.COM"), or the file deleted, its
// directory entry left marked as such, as DEL leaves it.
[[nodiscard]] bool SetFatAttributes(const std::string& image, const std::string& path,
                                    const std::vector<std::string>& attributes);
[[nodiscard]] bool DeleteFromFatImage(const std::string& image, const std::string& path);

// All the files of a FAT diskette image copied out below `folder`.
[[nodiscard]] bool CopyFatImageOut(const std::string& image, const std::string& folder);

// One FAT partition of a hard disk image: the tree below its folder in a
// file system of its own size and FAT width, in a partition of that type.
struct DiskPartition {
    std::string DiskPartitionFolder;
    FatBits DiskPartitionFatBits = FatBits::Sixteen;
    uint32_t DiskPartitionKilobytes = 16384;
};

// The geometry DOSBox's IMGMOUNT takes a hard disk in without being told:
// 16 heads and 63 sectors of 512 bytes a track.
inline constexpr uint32_t kHardDiskHeads = 16;
inline constexpr uint32_t kHardDiskSectorsPerTrack = 63;
inline constexpr uint32_t kSectorBytes = 512;

// A hard disk image with a DOS partition table: the partitions in slots
// 1, 2, ... in order, each starting on a track boundary, the first after
// the table's own track; the disk is whole cylinders.
[[nodiscard]] bool MakeHardDiskImageOf(const std::vector<DiskPartition>& partitions, const std::string& image);

// An ISO 9660 CD image of the tree below `folder`: its plain 8.3 names
// alone, or the long names too in Rock Ridge and Joliet records, which DOS
// never reads.
enum class CdNames { Iso9660Only, WithRockRidgeAndJoliet };
[[nodiscard]] bool MakeCdImageOf(const std::string& folder, const std::string& image,
                                 CdNames names = CdNames::Iso9660Only);

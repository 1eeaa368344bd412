#pragma once
// The readers behind OpenContainer: The Sleuth Kit for FAT file systems
// in disk images, libarchive for archives and CD images.

#include <stdint.h>

#include "platform/host/containers/Container.h"

// The FAT file system at the source's start, or, behind a DOS partition
// table, in partition `partition` (0: the first one holding FAT).  Each
// is charged to `budget`, or to one of its own when it is null.
[[nodiscard]] SharedContainer OpenFatImage(SharedByteSource source, uint32_t partition, SharedWorkBudget budget);
// An archive of a format libarchive reads, or a CD image (`format`
// CdImage), shown with its ISO 9660 names as DOS shows a CD.
[[nodiscard]] SharedContainer OpenArchive(SharedByteSource source, ContainerFormat format, SharedWorkBudget budget);

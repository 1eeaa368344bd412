#pragma once
// The readers behind OpenContainer: FatVolume for FAT file systems in
// disk images, libarchive for archives and CD images.

#include <stdint.h>

#include "platform/host/containers/Container.h"

// The FAT file system at the source's start, or, behind a DOS partition
// table, in the opening's partition (0: the first one holding FAT).  Each
// is charged to the opening's budget.
[[nodiscard]] SharedContainer OpenFatImage(SharedByteSource source, const ContainerOpening& opening);
// An archive of a format libarchive reads, or a CD image (`format`
// CdImage), shown with its ISO 9660 names as DOS shows a CD.
[[nodiscard]] SharedContainer OpenArchive(SharedByteSource source, ContainerFormat format,
                                          const ContainerOpening& opening);

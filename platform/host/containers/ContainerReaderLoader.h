#pragma once
// The readers of disk images and archives (FatImageReader.cpp,
// ArchiveReader.cpp) need libarchive, which brings some fifteen shared
// libraries with it: loading those at every start would cost the host
// build more than a walk of a thousand files.  So the
// readers live in a module of their own, tubran-containers.so, loaded the
// first time a container is opened.  A program that has the readers linked
// in (the tests, the fuzz targets) uses those instead.

#include <stdint.h>

#include "platform/host/containers/Container.h"

struct ContainerReaderTable {
    SharedContainer (*ReaderOpenFatImage)(SharedByteSource source, const ContainerOpening& opening);
    SharedContainer (*ReaderOpenArchive)(SharedByteSource source, ContainerFormat format,
                                         const ContainerOpening& opening);
};

// The readers, loaded at the first call; null when the module cannot be
// loaded (a line on standard error says so, once).
[[nodiscard]] const ContainerReaderTable* LoadedContainerReaders();

// Defined by the readers themselves: in the module, or in a program that
// links them in.
extern "C" const ContainerReaderTable* TubranContainerReaderTable();

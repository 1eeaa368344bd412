#pragma once
// The reader of archives and CD images (ArchiveReader.cpp) needs
// libarchive, which brings some fifteen shared libraries with it: loading
// those at every start would cost the host build more than a walk of a
// thousand files (an empty run takes 1.5 ms with them left unloaded, 5.4 ms
// with them loaded).  So the reader lives in a module of its own,
// tubran-containers.so, loaded the first time an archive is opened; FAT
// images need no library and are read without it (FatImageReader.cpp).  A
// program that has the reader linked in (the tests, the fuzz targets) uses
// that instead.

#include <stdint.h>

#include "platform/host/containers/Container.h"
#include "platform/host/containers/ZipRewrite.h"

struct ContainerReaderTable {
    SharedContainer (*ReaderOpenArchive)(SharedByteSource source, ContainerFormat format,
                                         const ContainerOpening& opening);
    // The module keeps its own copies of the host build's records: the
    // caller passes the program's own g_pendingTemporaryFile.
    ZipRewriteResult (*ReaderRewriteZip)(const char* archivePath, const ZipArchiveIdentity& identity,
                                         std::span<const ZipMemberReplacement> replacements,
                                         PendingTemporaryFile* pending);
    ZipRewriteOutcome (*ReaderCheckZipRewritable)(const char* archivePath, const ZipArchiveIdentity& identity);
};

// The readers, loaded at the first call; null when the module cannot be
// loaded (a line on standard error says so, once).
[[nodiscard]] const ContainerReaderTable* LoadedContainerReaders();

// Defined by the readers themselves: in the module, or in a program that
// links them in.
extern "C" const ContainerReaderTable* TubranContainerReaderTable();

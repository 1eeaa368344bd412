// The entry of the readers' module: their table, found by name.
#include "platform/host/containers/ContainerReaderLoader.h"
#include "platform/host/containers/ContainerReaders.h"

extern "C" __attribute__((visibility("default"))) const ContainerReaderTable* TubranContainerReaderTable() {
    static const ContainerReaderTable table{&OpenArchive, &RewriteZipArchive, &CheckZipArchiveRewritable};
    return &table;
}

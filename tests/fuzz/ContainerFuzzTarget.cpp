// Fuzz target of the container readers: a disk image or an archive made
// from the input, opened, then written to a file and walked through the
// host build's own DOS services (HostDos), as an image drive or as an
// archive in a host directory shown as a directory, with every file read
// at its start, its end and whole and every change tried and refused.  A
// FAT image is walked so on a drive mapped read-only, the way it is read
// for a scan without /KILL; then a copy of it, mapped writable, is changed
// as DOS programs change a disk (files created, written, cut, grown,
// deleted, renamed, given attributes and times), and the image it leaves
// is opened and walked again.  Every other container is walked so too; a
// ZIP in a host directory then has members written as a removal writes
// them, through a drive DOS may change, and is walked again.  What must
// hold for any input is checked on the way and afterwards.
//
// The input is read as a little program of the case (every byte past the
// end reads as 0, so any input is a case):
//   byte 0     the container: a FAT12 diskette, the same behind a partition
//              table, a ZIP with a ZIP inside, a tar, or the input's rest
//              itself; and whether the opening is given the format or finds
//              it by content
//   byte 1     the partition asked for, whether archives are opened as
//              directories on an image drive, whether the container lies
//              in a host directory instead of being a drive, and (the top
//              three bits) how many changes a FAT image is given, 0 to 7
//   byte 2     how many patches follow (0 to 31)
//   4 bytes    per patch: what it does (set a byte, flip bits, set a word,
//              cut the container there), where (in the first 4 KiB, where
//              the metadata lies, or anywhere), and the value
//   4 bytes    per change: what it is and which file or directory it is
//              made to, and two values (a name, a length, a position);
//              past the input's end, bytes of a generator seeded by the
//              whole input, so that a short input changes a disk as well
// Building the containers here puts every reader's structures within a
// few mutations of any input.  The files go to one temporary directory
// per process, removed at its end.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/host/HostDos.h"
#include "platform/host/containers/ContainerByteSource.h"
#include "platform/host/HostNames.h"
#include "platform/host/containers/Container.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDiskStamp = (14u << 25) | (3u << 21) | (15u << 16) | (10u << 11) | (20u << 5) | 15u;
constexpr size_t kPartitionStart = 63;
constexpr size_t kWholeReadLimit = 64 * 1024;
constexpr size_t kEntriesWalked = 2000;
// The program's walk enters directories 15 levels below its start.
constexpr size_t kWalkDepthLimit = 16;
constexpr uint64_t kBytesReadLimit = 4u << 20;
constexpr const char* kTreeFileName = "CONT.DAT";
constexpr const char* kNewName = "FUZZNEW.TMP";

void Fail(const char* what) {
    std::fprintf(stderr, "container fuzz: %s\n", what);
    std::abort();
}

void PutWord(Bytes& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
void PutDoubleWord(Bytes& bytes, size_t at, uint32_t value) {
    PutWord(bytes, at, value & 0xFFFF);
    PutWord(bytes, at + 2, value >> 16);
}

void PutEntry(Bytes& image, size_t at, const char* name, uint8_t attributes, uint32_t cluster, uint32_t size) {
    std::memcpy(&image[at], name, 11);
    image[at + 11] = attributes;
    PutWord(image, at + 22, kDiskStamp & 0xFFFF);
    PutWord(image, at + 24, kDiskStamp >> 16);
    PutWord(image, at + 26, cluster);
    PutDoubleWord(image, at + 28, size);
}

void PutFatEntry(Bytes& image, size_t fatAt, uint32_t cluster, uint32_t value) {
    size_t at = fatAt + cluster * 3 / 2;
    uint32_t pair = image[at] | image[at + 1] << 8;
    pair = (cluster & 1) != 0 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | (value & 0xFFF);
    PutWord(image, at, pair);
}

// 128 sectors of 512 bytes: boot sector, two FATs of one sector, a root of
// 32 entries, clusters of one sector from sector 5 on.  A.COM takes
// clusters 2 and 3, SUB cluster 4, B.EXE cluster 5, SUB\C.COM cluster 6.
Bytes Diskette() {
    Bytes image(128 * 512, 0);
    const uint8_t boot[] = {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
    std::memcpy(image.data(), boot, sizeof boot);
    PutWord(image, 11, 512);
    image[13] = 1;
    PutWord(image, 14, 1);
    image[16] = 2;
    PutWord(image, 17, 32);
    PutWord(image, 19, 128);
    image[21] = 0xF8;
    PutWord(image, 22, 1);
    image[38] = 0x29;
    std::memcpy(&image[43], "FUZZ       FAT12   ", 19);
    image[510] = 0x55;
    image[511] = 0xAA;
    for (size_t fat : {size_t{512}, size_t{1024}}) {
        PutFatEntry(image, fat, 0, 0xFF8);
        PutFatEntry(image, fat, 1, 0xFFF);
        PutFatEntry(image, fat, 2, 3);
        for (uint32_t cluster : {3u, 4u, 5u, 6u}) PutFatEntry(image, fat, cluster, 0xFFF);
    }
    size_t root = 3 * 512;
    PutEntry(image, root, "FUZZ       ", 0x08, 0, 0);
    PutEntry(image, root + 32, "A       COM", 0x20, 2, 700);
    PutEntry(image, root + 64, "SUB        ", 0x10, 4, 0);
    PutEntry(image, root + 96, "B       EXE", 0x27, 5, 100);
    size_t sub = 7 * 512;
    PutEntry(image, sub, ".          ", 0x10, 4, 0);
    PutEntry(image, sub + 32, "..         ", 0x10, 0, 0);
    PutEntry(image, sub + 64, "C       COM", 0x20, 6, 50);
    for (size_t at = 5 * 512; at < 7 * 512; ++at) image[at] = static_cast<uint8_t>(at * 7);
    image[8 * 512] = 'M';
    image[8 * 512 + 1] = 'Z';
    std::memset(&image[9 * 512], 0xE9, 50);
    return image;
}

Bytes PartitionedDiskette() {
    Bytes image(kPartitionStart * 512, 0);
    Bytes diskette = Diskette();
    image[446 + 4] = 0x01;
    PutDoubleWord(image, 446 + 8, kPartitionStart);
    PutDoubleWord(image, 446 + 12, static_cast<uint32_t>(diskette.size() / 512));
    image[510] = 0x55;
    image[511] = 0xAA;
    image.insert(image.end(), diskette.begin(), diskette.end());
    return image;
}

uint32_t Crc32(const Bytes& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

struct ZipEntry {
    std::string EntryName;
    Bytes EntryBytes;
    bool EntryDeflated;
};

// Members stored, or "deflated" as one stored deflate block, which is
// what inflating reads as well.
Bytes Zip(const std::vector<ZipEntry>& entries) {
    Bytes zip;
    Bytes central;
    auto appendWord = [](Bytes& to, uint32_t value) { to.push_back(value & 0xFF); to.push_back((value >> 8) & 0xFF); };
    auto appendDoubleWord = [&](Bytes& to, uint32_t value) { appendWord(to, value & 0xFFFF); appendWord(to, value >> 16); };
    for (const ZipEntry& entry : entries) {
        Bytes data = entry.EntryBytes;
        if (entry.EntryDeflated) {
            Bytes block{0x01};
            appendWord(block, static_cast<uint32_t>(data.size()));
            appendWord(block, static_cast<uint32_t>(~data.size() & 0xFFFF));
            block.insert(block.end(), data.begin(), data.end());
            data = block;
        }
        uint32_t offset = static_cast<uint32_t>(zip.size());
        auto header = [&](Bytes& to, bool isCentral) {
            appendDoubleWord(to, isCentral ? 0x02014B50 : 0x04034B50);
            if (isCentral) appendWord(to, 20);
            appendWord(to, 20);
            appendWord(to, 0);
            appendWord(to, entry.EntryDeflated ? 8 : 0);
            appendWord(to, kDiskStamp & 0xFFFF);
            appendWord(to, kDiskStamp >> 16);
            appendDoubleWord(to, Crc32(entry.EntryBytes));
            appendDoubleWord(to, static_cast<uint32_t>(data.size()));
            appendDoubleWord(to, static_cast<uint32_t>(entry.EntryBytes.size()));
            appendWord(to, static_cast<uint32_t>(entry.EntryName.size()));
            appendWord(to, 0);
            if (isCentral) {
                for (int word = 0; word < 3; ++word) appendWord(to, 0);
                appendDoubleWord(to, 0);
                appendDoubleWord(to, offset);
            }
            to.insert(to.end(), entry.EntryName.begin(), entry.EntryName.end());
        };
        header(zip, false);
        zip.insert(zip.end(), data.begin(), data.end());
        header(central, true);
    }
    uint32_t centralAt = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    appendDoubleWord(zip, 0x06054B50);
    appendWord(zip, 0);
    appendWord(zip, 0);
    appendWord(zip, static_cast<uint32_t>(entries.size()));
    appendWord(zip, static_cast<uint32_t>(entries.size()));
    appendDoubleWord(zip, static_cast<uint32_t>(central.size()));
    appendDoubleWord(zip, centralAt);
    appendWord(zip, 0);
    return zip;
}

Bytes NestedZip() {
    Bytes inner = Zip({{"IN/JESUS.COM", Bytes(300, 0xE9), true}, {"X.TXT", Bytes(20, 'x'), false}});
    return Zip({{"INNER.ZIP", inner, false}, {"../UP.COM", Bytes(64, 0xC3), true}, {"DIR/", {}, false},
                {"DIR/B.EXE", Bytes{'M', 'Z', 1, 2, 3}, true}});
}

Bytes Tar() {
    Bytes tar(512, 0);
    std::memcpy(tar.data(), "PROG/A.COM", 10);
    std::memcpy(&tar[100], "0000644", 7);
    std::memcpy(&tar[124], "00000000144", 11);  // 100 bytes
    std::memcpy(&tar[136], "05000000000", 11);
    tar[156] = '0';
    std::memcpy(&tar[257], "ustar\0" "00", 8);
    std::memset(&tar[148], ' ', 8);
    uint32_t sum = 0;
    for (uint8_t byte : tar) sum += byte;
    std::snprintf(reinterpret_cast<char*>(&tar[148]), 8, "%06o", sum);
    tar.resize(512 + 512, 0x90);
    tar.resize(512 + 512 + 1024, 0);
    return tar;
}

struct Reader {
    const uint8_t* ReaderData;
    size_t ReaderSize;
    size_t ReaderAt = 0;
    uint8_t Next() { return ReaderAt < ReaderSize ? ReaderData[ReaderAt++] : 0; }
};

void Patch(Bytes& container, Reader& input) {
    uint8_t kind = input.Next();
    uint32_t where = input.Next() | input.Next() << 8;
    uint8_t value = input.Next();
    if (container.empty()) return;
    size_t span = (kind & 0x80) != 0 ? container.size() : std::min<size_t>(container.size(), 4096);
    size_t at = static_cast<size_t>(where) * span / 65536;
    switch (kind & 3) {
    case 0: container[at] = value; break;
    case 1: container[at] ^= static_cast<uint8_t>(1u << (value & 7)); break;
    case 2:
        if (at + 1 < container.size()) PutWord(container, at, value * 0x101u);
        break;
    case 3: container.resize(at); break;
    }
}

// What holds for every tree: unique names per directory, nothing a DOS
// path could not carry, sizes that agree, and the limits.
void CheckTree(const ContainerTree& tree) {
    if (tree.NodeCount() > kContainerEntryLimit + 1) Fail("too many entries");
    for (ContainerNodeIndex index = 0; index < tree.NodeCount(); ++index) {
        const ContainerNode& node = tree.Node(index);
        if (node.NodeSize != std::min<uint64_t>(node.NodeFullSize, 0xFFFFFFFF)) Fail("size disagrees");
        if (tree.DepthOf(index) > kContainerDepthLimit) Fail("too deep");
        if (node.NodeKind != ContainerNodeKind::Directory) continue;
        std::set<FcbName> names;
        for (ContainerNodeIndex child : node.NodeChildren) {
            const ContainerNode& entry = tree.Node(child);
            if (entry.NodeParent != index) Fail("wrong parent");
            if (!names.insert(entry.NodeFcbName).second) Fail("two entries of one name");
            if (entry.NodeDosName.empty() || entry.NodeDosName.size() > 12) Fail("no 8.3 name");
            for (uint8_t byte : entry.NodeDosName)
                if (byte < 0x21 || byte == '\\' || byte == '/' || byte == ':' || byte == '*' || byte == '?')
                    Fail("a name DOS cannot carry");
            if (FcbNameOf(entry.NodeDosName) != entry.NodeFcbName) Fail("FCB name disagrees");
            if (tree.ChildNamed(index, entry.NodeFcbName) != child) Fail("name does not find its entry");
        }
    }
}

// Where the cases' files go: a directory of this process's own, made at
// the first case and removed with what it holds when the process ends.
class CaseFiles {
public:
    CaseFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tubran-container-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) Fail("no temporary directory");
        m_directory = pattern;
        std::filesystem::create_directory(TreeDirectory());
    }
    ~CaseFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }
    CaseFiles(const CaseFiles&) = delete;
    CaseFiles& operator=(const CaseFiles&) = delete;

    [[nodiscard]] std::string ImagePath() const { return m_directory + "/image.bin"; }
    [[nodiscard]] std::string TreeDirectory() const { return m_directory + "/tree"; }
    [[nodiscard]] std::string TreeFilePath() const { return TreeDirectory() + "/" + kTreeFileName; }

private:
    std::string m_directory;
};

CaseFiles& Files() {
    static CaseFiles files;
    return files;
}

void WriteWholeFile(const std::string& path, const Bytes& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("case file not written");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) Fail("case file not written");
        done += static_cast<size_t>(written);
    }
    close(fd);
}

Bytes ReadWholeFile(const std::string& path) {
    Bytes bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    uint8_t buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
    close(fd);
    return bytes;
}

TextView TextOf(const std::string& text) {
    return TextView{reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size())};
}

CriticalErrorAction FailEveryFault(uint8_t) { return CriticalErrorAction::Fail; }

// A file or directory the walk met in the container, for the changes.
struct FoundEntry {
    std::string FoundPath;
    uint32_t FoundSize;
};

// A case's walk: its HostDos, and what the walk has cost so far.
struct CaseWalk {
    HostDos& WalkDos;
    // Below the drive's root every entry lies in the container; at the root
    // of the host directory only the container's own file does.
    bool WalkRootInContainer;
    // A diskette mapped read-only is a write-protected one: a change goes
    // through the critical-error handler, which lets it fail.
    bool WalkWriteProtected;
    size_t WalkEntries = 0;
    uint64_t WalkBytesRead = 0;
    // What lies in the container: its files, and its directories ("X:\...\").
    std::vector<FoundEntry> WalkFiles{};
    std::vector<std::string> WalkDirectories{};
    // Whether each change is tried and must be refused: on a drive mapped
    // read-only, where nothing is written in any container.
    bool WalkTriesChanges = true;
    // The files found inside the container, in the walk's order.
    std::vector<std::string> WalkFilesInside{};
};

bool IsRefused(const CaseWalk& walk, DosError error) {
    return error == DosError::AccessDenied || (walk.WalkWriteProtected && error == DosError::FailedOnInterrupt24);
}

// A name DOS can carry, as a search record holds it.
void CheckFoundName(const std::string& name, bool dotEntry) {
    if (dotEntry) return;
    if (name.empty() || name.size() > 12) Fail("no 8.3 name");
    for (uint8_t byte : name)
        if (byte < 0x21 || byte == '\\' || byte == '/' || byte == ':' || byte == '*' || byte == '?')
            Fail("a name DOS cannot carry");
    if (std::count(name.begin(), name.end(), '.') > 1) Fail("two dots in a name");
}

// Reads the file at its start, its end and whole; inside a container,
// every change of it is refused and it can be opened for reading only.
void ReadFileThroughDos(CaseWalk& walk, const std::string& path, uint32_t size, bool inContainer) {
    HostDos& dos = walk.WalkDos;
    FileHandle handle = 0;
    DosError opened = dos.OpenFile(TextOf(path), FileAccess::ReadOnly, handle);
    // The search has just shown the name: it leads to its file.
    if (Failed(opened)) Fail("a file found cannot be opened");
    uint8_t buffer[4096];
    uint16_t read = 0;
    uint32_t position = 0;
    if (!Failed(dos.ReadFile(handle, buffer, 64, read)) && read > 64) Fail("read too much");
    if (!Failed(dos.SeekFile(handle, SeekOrigin::End, -64, position)) && !Failed(dos.ReadFile(handle, buffer, 64, read)) &&
        read > 64)
        Fail("read too much at the end");
    if (!Failed(dos.SeekFile(handle, SeekOrigin::End, 0, position)) && inContainer && position != size)
        Fail("the end is not where the search said");
    walk.WalkBytesRead += 128;
    if (size <= kWholeReadLimit && walk.WalkBytesRead + size <= kBytesReadLimit) {
        (void)dos.SeekFile(handle, SeekOrigin::Start, 0, position);
        uint32_t total = 0;
        while (!Failed(dos.ReadFile(handle, buffer, sizeof buffer, read)) && read > 0) {
            if (read > sizeof buffer) Fail("read more than asked");
            total += read;
            if (total > size) Fail("more bytes than the file holds");
        }
        walk.WalkBytesRead += total;
    }
    uint32_t stamp = 0;
    (void)dos.GetTimeStamp(handle, stamp);
    if (inContainer) walk.WalkFilesInside.push_back(path);
    if (inContainer && !walk.WalkTriesChanges) {
        if (Failed(dos.CloseFile(handle))) Fail("a file opened does not close");
        return;
    }
    if (inContainer) {
        uint16_t written = 0;
        if (!IsRefused(walk, dos.WriteFile(handle, buffer, 1, written)) || written != 0) Fail("written into a container");
        if (!IsRefused(walk, dos.SetTimeStamp(handle, stamp))) Fail("stamp set in a container");
    }
    if (Failed(dos.CloseFile(handle))) Fail("a file opened does not close");
    if (!inContainer) return;
    walk.WalkFiles.push_back(FoundEntry{path, size});
    for (FileAccess access : {FileAccess::WriteOnly, FileAccess::ReadWrite})
        if (!IsRefused(walk, dos.OpenFile(TextOf(path), access, handle))) Fail("opened for writing in a container");
    if (!IsRefused(walk, dos.DeleteFile(TextOf(path)))) Fail("deleted in a container");
    uint16_t attributes = 0;
    if (Failed(dos.GetAttributes(TextOf(path), attributes))) Fail("a file found has no attributes");
    if ((attributes & FileAttribute::Directory) != 0) Fail("a file found is a directory to 43h");
    if (!IsRefused(walk, dos.SetAttributes(TextOf(path), attributes ^ FileAttribute::ReadOnly)))
        Fail("attributes changed in a container");
}

// The directory `directory` ("X:\\" or "X:\\...\\"), and what lies under it
// to the walk's depth.
void Walk(CaseWalk& walk, const std::string& directory, size_t depth) {
    HostDos& dos = walk.WalkDos;
    bool inContainer = depth > 0 || walk.WalkRootInContainer;
    SearchRecord record{};
    DosError error = dos.FindFirst(record, TextOf(directory + "*.*"), 0x16, SearchUse::EveryField);
    // A drive that is no readable image is not mapped at all.
    if (error != DosError::None && error != DosError::NoMoreFiles) return;
    struct Entry {
        std::string EntryName;
        uint8_t EntryAttributes;
        uint32_t EntrySize;
    };
    std::vector<Entry> entries;
    size_t position = 0;
    while (error == DosError::None && walk.WalkEntries < kEntriesWalked) {
        ++walk.WalkEntries;
        std::string name = StringOfText(record.Name());
        bool dotEntry = depth > 0 && position < 2 && (name == "." || name == "..");
        CheckFoundName(name, dotEntry);
        if (!dotEntry) entries.push_back(Entry{name, record.SearchRecordAttribute, record.SearchRecordSize});
        if ((record.SearchRecordAttribute & FileAttribute::Directory) != 0 && record.SearchRecordSize != 0)
            Fail("a directory with a size");
        ++position;
        error = dos.FindNext(record);
    }
    if (error == DosError::NoMoreFiles && dos.FindNext(record) != DosError::NoMoreFiles) Fail("a search went on after its end");
    if (inContainer) walk.WalkDirectories.push_back(directory);
    if (inContainer && walk.WalkTriesChanges) {
        FileHandle handle = 0;
        if (!IsRefused(walk, dos.CreateFile(TextOf(directory + kNewName), 0, handle))) Fail("created in a container");
    }
    for (const Entry& entry : entries) {
        std::string path = directory + entry.EntryName;
        if ((entry.EntryAttributes & FileAttribute::Directory) == 0) {
            ReadFileThroughDos(walk, path, entry.EntrySize, inContainer);
            continue;
        }
        if (depth + 1 >= kWalkDepthLimit) continue;
        uint16_t attributes = 0;
        if (inContainer && (Failed(dos.GetAttributes(TextOf(path), attributes)) ||
                            (attributes & FileAttribute::Directory) == 0))
            Fail("a directory found is no directory to 43h");
        Walk(walk, path + "\\", depth + 1);
    }
    // As the walk asks when it leaves a directory: any answer, but only in
    // a container, and a known one.
    ReadingGap gap = dos.ReadingGapOfDirectory(TextOf(directory.substr(0, directory.size() - 1)));
    if (gap != ReadingGap::None && !inContainer) Fail("a host directory read in part");
    if (gap > ReadingGap::MemberTooLarge) Fail("a reading gap of no kind");
}

// The case's container as the program meets it: a disk image mapped as
// drive A: (a partition of it asked for by "@N"), or a file in the host
// directory mapped as C:, which archive opening shows as a directory.
struct CaseMapping {
    bool MappingInTree;
    ArchiveOpening MappingArchives;
    uint32_t MappingPartition;
};

HostDriveMapping DriveMappingOf(const CaseMapping& mapping, HostDriveAccess access) {
    const CaseFiles& files = Files();
    HostDriveMapping drive{'A', files.ImagePath(), HostDriveKind::Floppy};
    if (mapping.MappingPartition != 0) drive.HostDriveDirectory += "@" + std::to_string(mapping.MappingPartition);
    if (mapping.MappingInTree) drive = HostDriveMapping{'C', files.TreeDirectory(), HostDriveKind::Fixed};
    drive.HostDriveAccessOf = access;
    return drive;
}

std::string CaseFileOf(const CaseMapping& mapping) {
    return mapping.MappingInTree ? Files().TreeFilePath() : Files().ImagePath();
}

// What a walk found in the container, for the changes made after it.
struct FoundInContainer {
    std::vector<FoundEntry> FoundFiles;
    std::vector<std::string> FoundDirectories;
};

// The container walked with every change tried and refused: on a drive
// mapped as `access` says, read-only for the first walk of every case, as
// FAT images and ZIPs in a tree are containers DOS may change otherwise.
FoundInContainer WalkThroughHostDos(const Bytes& container, const CaseMapping& mapping, HostDriveAccess access) {
    const CaseFiles& files = Files();
    std::string file = CaseFileOf(mapping);
    WriteWholeFile(file, container);
    HostDriveMapping drive = DriveMappingOf(mapping, access);
    FoundInContainer found;
    {
        HostDos dos({drive}, "C:\\FUZZ.EXE", "", [](uint8_t) { Fail("the program ended"); });
        dos.SetArchiveOpening(mapping.MappingArchives);
        dos.HookCriticalErrors(FailEveryFault);
        std::string root = std::string(1, drive.HostDriveLetter) + ":\\";
        bool writeProtected = access == HostDriveAccess::ReadOnly && drive.HostDriveKindOf == HostDriveKind::Floppy;
        CaseWalk walk{dos, !mapping.MappingInTree, writeProtected};
        Walk(walk, root, 0);
        SearchRecord label{};
        (void)dos.FindFirst(label, TextOf(root + "*.*"), FileAttribute::VolumeLabel, SearchUse::EveryField);
        (void)dos.FreeSpace(static_cast<uint8_t>(drive.HostDriveLetter - 'A' + 1));
        found = FoundInContainer{std::move(walk.WalkFiles), std::move(walk.WalkDirectories)};
    }
    if (ReadWholeFile(file) != container) Fail("the container's file changed");
    struct stat status {};
    if (mapping.MappingInTree && stat((files.TreeDirectory() + "/" + kNewName).c_str(), &status) == 0)
        Fail("a file was created");
    unlink(file.c_str());
    return found;
}

// Members of a ZIP in the tree written as a removal writes a file: opened
// to be written, a new start written, cut, closed.  Either every write
// goes through, and the archive on disk is one the readers open, its
// member holding the bytes written as DOS reads them back, or a write is
// refused and the archive stays byte for byte as it was.  Then the tree is
// walked again, reading only.  The first files found are tried (a member
// inside an archive inside the ZIP among them, which is refused).
constexpr size_t kMembersWritten = 5;

void WriteZipMembers(HostDos& dos, CaseWalk& walk, const std::string& file, const Bytes& container) {
    static const uint8_t kNewStart[] = {0xB8, 0x00, 0x4C, 0xCD, 0x21};
    bool written = false;
    size_t tried = 0;
    for (const std::string& path : walk.WalkFilesInside) {
        if (tried++ == kMembersWritten) break;
        FileHandle handle = 0;
        if (Failed(dos.OpenFile(TextOf(path), FileAccess::ReadWrite, handle))) continue;
        uint16_t count = 0;
        uint32_t position = 0;
        bool wrote = !Failed(dos.WriteFile(handle, kNewStart, sizeof kNewStart, count));
        if (wrote && count != sizeof kNewStart) Fail("a member write took part of its bytes");
        uint32_t end = 0;
        bool cut = wrote && !Failed(dos.SeekFile(handle, SeekOrigin::End, 0, end)) &&
                   !Failed(dos.SeekFile(handle, SeekOrigin::Start, static_cast<int32_t>(end / 2 + 3), position)) &&
                   !Failed(dos.WriteFile(handle, kNewStart, 0, count));
        uint8_t back[sizeof kNewStart] = {};
        uint16_t read = 0;
        if (cut) {
            if (Failed(dos.SeekFile(handle, SeekOrigin::End, 0, position)) ||
                position != std::max<uint32_t>(end / 2 + 3, sizeof kNewStart))
                Fail("a member cut is not its new length");
            if (Failed(dos.SeekFile(handle, SeekOrigin::Start, 0, position)) ||
                Failed(dos.ReadFile(handle, back, sizeof back, read)) || read != sizeof back ||
                std::memcmp(back, kNewStart, sizeof back) != 0)
                Fail("a member written does not read back");
        }
        if (Failed(dos.CloseFile(handle))) Fail("a member written does not close");
        written = written || wrote;
    }
    if (!written) {
        if (ReadWholeFile(file) != container) Fail("an archive no write went into changed");
    } else {
        int hostError = 0;
        SharedContainer rewritten = OpenContainer(OpenFileByteSource(file, hostError));
        if (rewritten == nullptr || rewritten->Format() != ContainerFormat::Zip) Fail("a rewritten archive is no ZIP");
        CheckTree(rewritten->Tree());
    }
    walk.WalkTriesChanges = false;
    walk.WalkEntries = 0;
    walk.WalkFilesInside.clear();
    Walk(walk, "C:\\", 0);
}

// A ZIP in the tree, on a drive DOS may change: its members found, then
// written as a removal writes them.
void WriteZipMembersThroughHostDos(const Bytes& container, const CaseMapping& mapping) {
    std::string file = CaseFileOf(mapping);
    WriteWholeFile(file, container);
    {
        HostDos dos({DriveMappingOf(mapping, HostDriveAccess::ReadWrite)}, "C:\\FUZZ.EXE", "",
                    [](uint8_t) { Fail("the program ended"); });
        dos.SetArchiveOpening(mapping.MappingArchives);
        dos.HookCriticalErrors(FailEveryFault);
        CaseWalk walk{dos, false, false};
        walk.WalkTriesChanges = false;
        Walk(walk, "C:\\", 0);
        WriteZipMembers(dos, walk, file, container);
    }
    unlink(file.c_str());
}

// ---- changes of a FAT image --------------------------------------------------

// Whether the container, met as the case meets it, is a FAT file system
// that DOS may change.
bool IsFatImage(const Bytes& container, const CaseMapping& mapping) {
    ContainerOpening opening;
    opening.OpeningPartition = mapping.MappingPartition;
    SharedContainer opened = OpenContainer(MemoryByteSource(std::make_shared<const Bytes>(container)), opening);
    return opened != nullptr &&
           (opened->Format() == ContainerFormat::FatImage || opened->Format() == ContainerFormat::PartitionedImage);
}

// Bytes a change writes: the same for the same seed.
const uint8_t* PatternOf(uint8_t seed) {
    static uint8_t pattern[256][64];
    static bool made = false;
    if (!made) {
        for (size_t row = 0; row < 256; ++row)
            for (size_t at = 0; at < 64; ++at) pattern[row][at] = static_cast<uint8_t>(row * 7 + at * 31 + 1);
        made = true;
    }
    return pattern[seed];
}

// A name for a new file: another file's name where the value says so, as
// DOS's create empties a file that is there.
std::string NewNameOf(uint8_t value, const std::vector<FoundEntry>& files) {
    if ((value & 0x80) != 0 && !files.empty()) {
        const std::string& path = files[value % files.size()].FoundPath;
        return path.substr(path.rfind('\\') + 1);
    }
    static const char* const kExtensions[] = {".COM", ".EXE", ".TXT", ""};
    char name[16];
    std::snprintf(name, sizeof name, "N%02X%s", value & 0x7F, kExtensions[value & 3]);
    return name;
}

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('\\') + 1); }

// `count` bytes of the pattern at `position` of an open file; what a write
// took in full reads back as written.
void WriteThroughHandle(HostDos& dos, FileHandle handle, uint32_t position, uint16_t count, uint8_t seed) {
    uint32_t at = 0;
    if (Failed(dos.SeekFile(handle, SeekOrigin::Start, static_cast<int32_t>(position), at))) return;
    uint8_t bytes[4096];
    for (uint16_t index = 0; index < count; ++index) bytes[index] = PatternOf(seed)[index % 64];
    uint16_t written = 0;
    if (Failed(dos.WriteFile(handle, bytes, count, written)) || written != count || count == 0) return;
    uint8_t back[4096];
    uint16_t read = 0;
    if (Failed(dos.SeekFile(handle, SeekOrigin::Start, static_cast<int32_t>(position), at)) ||
        Failed(dos.ReadFile(handle, back, count, read)) || read != count || std::memcmp(bytes, back, count) != 0)
        Fail("a write does not read back");
}

// The file's end after a write of no bytes: where the handle stood.
void EndThroughHandle(HostDos& dos, FileHandle handle, uint32_t position) {
    uint32_t at = 0;
    uint8_t none = 0;
    uint16_t written = 0;
    if (Failed(dos.SeekFile(handle, SeekOrigin::Start, static_cast<int32_t>(position), at)) ||
        Failed(dos.WriteFile(handle, &none, 0, written)))
        return;
    if (Failed(dos.SeekFile(handle, SeekOrigin::End, 0, at)) || at != position) Fail("a file does not end where it was cut");
}

// The bytes the changes are read from: the input's after the patches,
// then the generator's.
struct ChangeSource {
    Reader& SourceInput;
    uint32_t SourceState;
    uint8_t Next() {
        if (SourceInput.ReaderAt < SourceInput.ReaderSize) return SourceInput.Next();
        SourceState = SourceState * 1103515245u + 12345u;
        return static_cast<uint8_t>(SourceState >> 16);
    }
};

uint32_t SeedOf(const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t index = 0; index < size; ++index) hash = (hash ^ data[index]) * 16777619u;
    return hash;
}

enum class ChangeKind : uint8_t { Create, Write, Cut, Extend, Delete, Rename, Attributes, Stamp };

// One change read from the input, made through DOS as a program makes it.
// Every call may be refused (a disk that is not sound, a full one, a
// read-only file); what is done must hold as DOS says it.
void MakeChange(HostDos& dos, FoundInContainer& found, ChangeSource& input) {
    uint8_t what = input.Next();
    uint8_t value = input.Next();
    uint16_t amount = static_cast<uint16_t>(input.Next() | input.Next() << 8);
    auto kind = static_cast<ChangeKind>(what & 7);
    uint8_t which = what >> 3;
    FileHandle handle = 0;
    if (kind == ChangeKind::Create) {
        if (found.FoundDirectories.empty()) return;
        std::string path = found.FoundDirectories[which % found.FoundDirectories.size()] + NewNameOf(value, found.FoundFiles);
        if (Failed(dos.CreateFile(TextOf(path), value & 0x27, handle))) return;
        WriteThroughHandle(dos, handle, 0, amount % 4097, value);
        (void)dos.CloseFile(handle);
        found.FoundFiles.push_back(FoundEntry{path, amount % 4097u});
        return;
    }
    if (found.FoundFiles.empty()) return;
    size_t index = which % found.FoundFiles.size();
    FoundEntry& file = found.FoundFiles[index];
    TextView path = TextOf(file.FoundPath);
    switch (kind) {
    case ChangeKind::Write:
    case ChangeKind::Cut:
    case ChangeKind::Extend:
        if (Failed(dos.OpenFile(path, FileAccess::ReadWrite, handle))) return;
        if (kind == ChangeKind::Write) WriteThroughHandle(dos, handle, amount % (file.FoundSize + 4096u), value * 16u + 1, value);
        if (kind == ChangeKind::Cut) EndThroughHandle(dos, handle, amount % (file.FoundSize + 1u));
        if (kind == ChangeKind::Extend) EndThroughHandle(dos, handle, file.FoundSize + amount % 8192u);
        if (uint32_t end = 0; !Failed(dos.SeekFile(handle, SeekOrigin::End, 0, end))) file.FoundSize = end;
        (void)dos.CloseFile(handle);
        return;
    case ChangeKind::Delete:
        if (Failed(dos.DeleteFile(path))) return;
        if (dos.OpenFile(path, FileAccess::ReadOnly, handle) != DosError::FileNotFound) Fail("a file deleted opens");
        found.FoundFiles.erase(found.FoundFiles.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    case ChangeKind::Rename: {
        std::string renamed = DirectoryOf(file.FoundPath) + NewNameOf(value, found.FoundFiles);
        if (Failed(dos.RenameFile(path, TextOf(renamed)))) return;
        file.FoundPath = renamed;
        return;
    }
    case ChangeKind::Attributes: {
        uint16_t attributes = 0;
        if (Failed(dos.SetAttributes(path, value & 0x27))) return;
        if (Failed(dos.GetAttributes(path, attributes)) || (attributes & 0x27) != (value & 0x27))
            Fail("attributes set are not the file's");
        return;
    }
    case ChangeKind::Stamp: {
        uint32_t stamp = static_cast<uint32_t>(amount) << 16 | static_cast<uint32_t>(value) * 0x101u;
        if (Failed(dos.OpenFile(path, FileAccess::ReadOnly, handle))) return;
        DosError set = dos.SetTimeStamp(handle, stamp);
        (void)dos.CloseFile(handle);
        uint32_t got = 0;
        if (Failed(set) || Failed(dos.OpenFile(path, FileAccess::ReadOnly, handle))) return;
        DosError read = dos.GetTimeStamp(handle, got);
        (void)dos.CloseFile(handle);
        if (Failed(read) || got != stamp) Fail("a stamp set is not the file's");
        return;
    }
    case ChangeKind::Create: return;
    }
}

// A copy of the FAT image mapped writable and changed as the input says;
// the image as the changes leave it.
Bytes ChangeThroughHostDos(const Bytes& container, const CaseMapping& mapping, FoundInContainer found, uint8_t changes,
                           ChangeSource& input) {
    std::string file = CaseFileOf(mapping);
    WriteWholeFile(file, container);
    {
        HostDos dos({DriveMappingOf(mapping, HostDriveAccess::ReadWrite)}, "C:\\FUZZ.EXE", "",
                    [](uint8_t) { Fail("the program ended"); });
        dos.SetArchiveOpening(mapping.MappingArchives);
        dos.HookCriticalErrors(FailEveryFault);
        for (uint8_t change = 0; change < changes; ++change) MakeChange(dos, found, input);
    }
    Bytes changed = ReadWholeFile(file);
    unlink(file.c_str());
    return changed;
}

// The case's container walked; a FAT image then changed, and what the
// changes leave opened and walked again: a disk DOS changed is still one.
void WalkAndChange(const Bytes& container, const CaseMapping& mapping, uint8_t changes, ChangeSource& input) {
    if (!IsFatImage(container, mapping)) {
        (void)WalkThroughHostDos(container, mapping, HostDriveAccess::ReadOnly);
        bool zip = container.size() >= 4 && container[0] == 'P' && container[1] == 'K' && container[2] == 3 &&
                   container[3] == 4;
        if (mapping.MappingInTree && zip) WriteZipMembersThroughHostDos(container, mapping);
        return;
    }
    FoundInContainer found = WalkThroughHostDos(container, mapping, HostDriveAccess::ReadOnly);
    Bytes changed = ChangeThroughHostDos(container, mapping, std::move(found), changes, input);
    if (changed == container) return;
    ContainerOpening opening;
    opening.OpeningPartition = mapping.MappingPartition;
    SharedContainer reopened = OpenContainer(MemoryByteSource(std::make_shared<const Bytes>(changed)), opening);
    if (reopened == nullptr) Fail("a changed image does not open");
    CheckTree(reopened->Tree());
    reopened.reset();
    (void)WalkThroughHostDos(changed, mapping, HostDriveAccess::ReadOnly);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader input{data, size};
    uint8_t kind = input.Next();
    uint8_t options = input.Next();
    uint8_t patches = input.Next() & 31;
    Bytes container;
    ContainerOpening opening;
    switch (kind % 5) {
    case 0: container = Diskette(); opening.OpeningFormat = ContainerFormat::FatImage; break;
    case 1: container = PartitionedDiskette(); opening.OpeningFormat = ContainerFormat::PartitionedImage; break;
    case 2: container = NestedZip(); opening.OpeningFormat = ContainerFormat::Zip; break;
    case 3: container = Tar(); opening.OpeningFormat = ContainerFormat::Tar; break;
    default: break;
    }
    if ((kind & 0x80) != 0) opening.OpeningFormat = ContainerFormat::None;
    // A partition asked for where there is a table; 0 stands for the first FAT one.
    if (kind % 5 == 1) opening.OpeningPartition = options & 3;
    if (kind % 5 == 4) {
        container.assign(data + std::min(size, input.ReaderAt), data + size);
    } else {
        for (uint8_t patch = 0; patch < patches; ++patch) Patch(container, input);
    }
    SharedContainer opened = OpenContainer(MemoryByteSource(std::make_shared<const Bytes>(container)), opening);
    if (opened != nullptr) {
        CheckTree(opened->Tree());
        (void)opened->FreeSpace().FreeBytes();
    }
    opened.reset();
    // Archives go into a tree; an image goes there too when the case says so.
    bool inTree = (options & 0x10) != 0 || kind % 5 == 2 || kind % 5 == 3;
    ArchiveOpening archives =
        inTree || (options & 0x08) != 0 ? ArchiveOpening::AsDirectories : ArchiveOpening::LeftAsFiles;
    ChangeSource changes{input, SeedOf(data, size)};
    WalkAndChange(container, CaseMapping{inTree, archives, inTree ? 0 : opening.OpeningPartition}, options >> 5, changes);
    return 0;
}

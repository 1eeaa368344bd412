// Recognition of containers by their first bytes, and the opening that
// hands each format to its reader.

#include <errno.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/host/containers/Container.h"
#include "platform/host/containers/ContainerReaderLoader.h"
#include "platform/host/containers/ContainerReaders.h"

namespace {

constexpr size_t kHeadLength = 512;
// ISO 9660: the primary volume descriptor lies after 16 sectors of 2048
// bytes of system area, its identifier one byte in.
constexpr uint64_t kCdIdentifierAt = 16 * 2048 + 1;

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
uint32_t DoubleWord(const uint8_t* bytes) { return Word(bytes) | static_cast<uint32_t>(Word(bytes + 2)) << 16; }

bool StartsWith(const uint8_t* head, size_t length, const char* signature, size_t signatureLength) {
    return length >= signatureLength && std::memcmp(head, signature, signatureLength) == 0;
}

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool HasBootSignature(const uint8_t* head) { return head[510] == 0x55 && head[511] == 0xAA; }

// A boot sector with a BIOS parameter block as DOS 2 on writes it: a jump,
// sector size, cluster size, reserved sectors, FAT count and media byte
// within what FAT allows.
bool IsFatBootSector(const uint8_t* head) {
    bool jump = (head[0] == 0xEB && head[2] == 0x90) || head[0] == 0xE9;
    uint16_t bytesPerSector = Word(head + 11);
    uint8_t sectorsPerCluster = head[13];
    uint16_t reservedSectors = Word(head + 14);
    uint8_t fatCount = head[16];
    uint8_t media = head[21];
    bool sectorSize = bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 ||
                      bytesPerSector == 4096;
    uint32_t totalSectors = Word(head + 19) != 0 ? Word(head + 19) : DoubleWord(head + 32);
    return jump && HasBootSignature(head) && sectorSize && IsPowerOfTwo(sectorsPerCluster) && reservedSectors >= 1 &&
           (fatCount == 1 || fatCount == 2) && (media == 0xF0 || media >= 0xF8) && totalSectors != 0;
}

// Whether the partitions of a master boot record may start in the record
// itself: a hybrid CD's table does, its first partition being the whole
// disc from sector 0 on; a hard disk's never does.
enum class PartitionStarts { PastTheRecord, Anywhere };

// A master boot record: the signature and four table entries, each empty
// or marked active or inactive with a type and a start, at least one of
// them used.
bool IsPartitionTable(const uint8_t* head, PartitionStarts starts) {
    if (!HasBootSignature(head)) return false;
    bool anyUsed = false;
    for (size_t slot = 0; slot < 4; ++slot) {
        const uint8_t* entry = head + 446 + 16 * slot;
        if (entry[0] != 0x00 && entry[0] != 0x80) return false;
        uint8_t type = entry[4];
        uint32_t start = DoubleWord(entry + 8);
        uint32_t length = DoubleWord(entry + 12);
        if (type == 0) continue;
        if ((start == 0 && starts == PartitionStarts::PastTheRecord) || length == 0) return false;
        anyUsed = true;
    }
    return anyUsed;
}

bool IsLhaHeader(const uint8_t* head, size_t length) {
    if (length < 22) return false;
    const uint8_t* method = head + 2;
    bool dashes = method[0] == '-' && method[4] == '-' && method[1] == 'l';
    bool kind = method[2] == 'h' || method[2] == 'z';
    return dashes && kind && head[20] <= 3;
}

ContainerFormat FormatOfHead(const uint8_t* head, size_t length) {
    if (StartsWith(head, length, "PK\x03\x04", 4) || StartsWith(head, length, "PK\x05\x06", 4) ||
        StartsWith(head, length, "PK\x07\x08", 4))
        return ContainerFormat::Zip;
    if (StartsWith(head, length, "Rar!\x1A\x07", 6)) return ContainerFormat::Rar;
    if (StartsWith(head, length, "7z\xBC\xAF\x27\x1C", 6)) return ContainerFormat::SevenZip;
    if (StartsWith(head, length, "MSCF\0\0\0\0", 8)) return ContainerFormat::Cab;
    if (IsLhaHeader(head, length)) return ContainerFormat::Lha;
    if (length >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) return ContainerFormat::Tar;
    if (StartsWith(head, length, "\x1F\x8B\x08", 3) || StartsWith(head, length, "BZh", 3) ||
        StartsWith(head, length, "\xFD" "7zXZ\0", 6))
        return ContainerFormat::CompressedStream;
    if (length == kHeadLength && IsFatBootSector(head)) return ContainerFormat::FatImage;
    if (length == kHeadLength && IsPartitionTable(head, PartitionStarts::PastTheRecord))
        return ContainerFormat::PartitionedImage;
    return ContainerFormat::None;
}

bool IsCdImage(const ContainerByteSource& source) {
    std::array<uint8_t, 5> identifier{};
    int hostError = 0;
    return source.ReadAt(kCdIdentifierAt, identifier.data(), identifier.size(), hostError) ==
               static_cast<int64_t>(identifier.size()) &&
           std::memcmp(identifier.data(), "CD001", identifier.size()) == 0;
}

bool IsArchiveFormat(ContainerFormat format) {
    switch (format) {
    case ContainerFormat::Zip:
    case ContainerFormat::Lha:
    case ContainerFormat::Cab:
    case ContainerFormat::Rar:
    case ContainerFormat::SevenZip:
    case ContainerFormat::Tar:
    case ContainerFormat::CompressedStream:
        return true;
    default:
        return false;
    }
}

class MemberByteSource final : public ContainerByteSource {
public:
    MemberByteSource(SharedContainer container, ContainerNodeIndex node)
        : m_container(std::move(container)), m_node(node), m_length(m_container->Tree().Node(node).NodeFullSize) {}

    uint64_t Length() const override { return m_length; }

    int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int& hostError) const override {
        if (offset >= m_length) return 0;
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, m_length - offset));
        size_t read = 0;
        HostAttempt attempt = m_container->ReadMember(m_node, offset, bytes, wanted, read);
        if (Failed(attempt.AttemptError)) {
            hostError = attempt.AttemptHostError != 0 ? attempt.AttemptHostError : EIO;
            return -1;
        }
        return static_cast<int64_t>(read);
    }

    ReadingGap ReadFailureGap() const override { return m_container->ReasonOfFailedRead(); }

private:
    SharedContainer m_container;
    ContainerNodeIndex m_node;
    uint64_t m_length;
};

}  // namespace

SharedByteSource MemberSourceOf(SharedContainer container, ContainerNodeIndex node) {
    return std::make_shared<const MemberByteSource>(std::move(container), node);
}

int32_t ContainerFreeSpace::FreeBytes() const {
    constexpr uint64_t kLargest = 0x7FFFFFFF;
    uint64_t perCluster = static_cast<uint64_t>(FreeSpaceSectorsPerCluster) * FreeSpaceBytesPerSector;
    if (perCluster == 0) return 0;
    if (FreeSpaceFreeClusters > kLargest / perCluster) return static_cast<int32_t>(kLargest);
    return static_cast<int32_t>(FreeSpaceFreeClusters * perCluster);
}

ContainerFormat RecognizeContainer(const ContainerByteSource& source) {
    std::array<uint8_t, kHeadLength> head{};
    int hostError = 0;
    int64_t got = source.ReadAt(0, head.data(), head.size(), hostError);
    if (got <= 0) return ContainerFormat::None;
    ContainerFormat format = FormatOfHead(head.data(), static_cast<size_t>(got));
    if (format != ContainerFormat::None && format != ContainerFormat::PartitionedImage) return format;
    // The system area of a CD image is zeros, unless it is a hybrid one
    // that boots from a disk or a stick as well, whose first sector then is
    // a master boot record with a partition table: the volume descriptor
    // wins over the table, whose partitions are the same disc or the
    // images it boots from (opened only when asked for by their number).
    bool zeros = std::all_of(head.begin(), head.begin() + got, [](uint8_t byte) { return byte == 0; });
    bool bootRecord = got == static_cast<int64_t>(kHeadLength) && IsPartitionTable(head.data(), PartitionStarts::Anywhere);
    if ((zeros || bootRecord) && IsCdImage(source)) return ContainerFormat::CdImage;
    return format;
}

SharedContainer OpenContainer(SharedByteSource source, const ContainerOpening& opening) {
    if (source == nullptr) return nullptr;
    ContainerFormat format = opening.OpeningFormat != ContainerFormat::None ? opening.OpeningFormat
                                                                             : RecognizeContainer(*source);
    if (format == ContainerFormat::None) return nullptr;
    // A partition asked for by its number is one of the table's, on a
    // hybrid CD as on a hard disk (the FAT partition a CD boots from).
    if (format == ContainerFormat::CdImage && opening.OpeningPartition != 0) format = ContainerFormat::PartitionedImage;
    // FAT is read by the program's own code: an image drive never loads
    // the archive readers' module.
    if (format == ContainerFormat::FatImage || format == ContainerFormat::PartitionedImage)
        return OpenFatImage(std::move(source), opening);
    const ContainerReaderTable* readers = LoadedContainerReaders();
    if (readers == nullptr) return nullptr;
    if (format == ContainerFormat::CdImage)
        return readers->ReaderOpenArchive(std::move(source), ContainerFormat::CdImage, opening);
    if (IsArchiveFormat(format)) return readers->ReaderOpenArchive(std::move(source), format, opening);
    return nullptr;
}

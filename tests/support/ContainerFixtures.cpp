/*
 * Builds FAT, CD and other archive images by running real tools on files written into the test's
 * tree, and reads or patches raw FAT bytes so that a test can damage an image at a known place. A
 * maker writes its input files, runs the tool and returns the path of the result. A failing tool
 * shows as a failed gtest expectation, so the path comes back either way. To damage an image, a
 * test reads it into memory, takes its layout, finds a directory entry, changes that entry or its
 * cluster chain, and writes the bytes back. The last functions walk an opened container.
 */
#include "tests/support/ContainerFixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace ContainerTest {

namespace {

// Low byte first: the bytes 34h 12h give 1234h. Nothing checks the range here, so both `at` and
// `at + 1` must lie inside `bytes`.
uint16_t Word(const ByteString& bytes, uint64_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
void PutWord(ByteString& bytes, uint64_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Mirrors PutPath below the staging folder, so SUB/A.COM gets a SUB folder made for it. The stamp
// goes on last, because writing the bytes would set the modification time to now.
std::string Staged(const HostTest::TestTree& tree, const std::string& staging, const PutFile& file) {
    std::string path = tree.Path(staging + "/" + file.PutPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteHostFile(path, file.PutBytes);
    SetModificationTime(path, file.PutStamp);
    return path;
}

// Needs four bytes from `at` on; 2048 is stored as 00 08 00 00.
void PutLittleEndian(ByteString& bytes, size_t at, uint32_t value) {
    for (int index = 0; index < 4; ++index) bytes[at + index] = static_cast<uint8_t>(value >> (8 * index));
}

}  // namespace

// 15 March 1994, 10:20:30 gives the date 14 << 9 | 3 << 5 | 15 = 1C6Fh and the time 10 << 11 | 20
// << 5 | 15 = 528Fh, together 1C6F528Fh. Seconds are kept in steps of two, so 31 would be stored
// as 30. The year must be 1980 to 2107 to fit its seven bits.
uint32_t DosStamp(int year, int month, int day, int hour, int minute, int second) {
    uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day);
    uint32_t time = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
    return date << 16 | time;
}

void SetModificationTime(const std::string& path, uint32_t stamp) {
    struct tm moment {};
    uint32_t date = stamp >> 16;
    uint32_t time = stamp & 0xFFFF;
    // tm_year counts from 1900 and the DOS year from 1980: a stored 14 becomes 94, which is 1994.
    // tm_mon counts from 0, so the month below loses one.
    moment.tm_year = static_cast<int>((date >> 9) + 80);
    moment.tm_mon = static_cast<int>(((date >> 5) & 0x0F) - 1);
    moment.tm_mday = static_cast<int>(date & 0x1F);
    moment.tm_hour = static_cast<int>(time >> 11);
    moment.tm_min = static_cast<int>((time >> 5) & 0x3F);
    moment.tm_sec = static_cast<int>((time & 0x1F) * 2);
    // timegm takes the fields as UTC whatever TZ says, where mktime would shift them by the local
    // zone. The access time is set to the same moment.
    timespec times[2] = {{timegm(&moment), 0}, {timegm(&moment), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Blocks until the tool has ended, so its output file can be read as soon as this returns. `words`
// must hold at least the tool's name, which is looked up in PATH. A tool killed by a signal gives
// -1 too, since it has no exit status.
int RunTool(const std::vector<std::string>& words, const std::string& directory) {
    std::vector<char*> arguments;
    // The array points into the strings of `words`, which outlive the call; exec wants char* but
    // does not write through it.
    for (const std::string& word : words) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Changes the folder of the child alone; the test process stays where it is. Relative names
    // among `words` are then found from `directory`.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t child = 0;
    // The child gets the environment as it is at this moment, so variables a test has set, such as
    // TZ, reach the tool.
    int started = posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty, with no failure of its own.
ByteString ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteString(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::string& path, const ByteString& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The fixed volume number and --invariant keep random and clock values out of the file system, so
// the same arguments give the same empty image.
std::string MakeFatImage(const HostTest::TestTree& tree, const std::string& name, int fatBits, int kilobytes,
                         const std::vector<std::string>& directories, const std::vector<PutFile>& files) {
    std::string image = tree.Path(name);
    EXPECT_EQ(RunTool({"mkfs.fat", "-C", "--invariant", "-F", std::to_string(fatBits), "-n", "TUBRAN", "-i",
                       "12345678", image, std::to_string(kilobytes)}),
              0);
    PutIntoFatImage(tree, image, directories, files);
    return image;
}

// mmd makes one level at a time, so `directories` must name a parent before its child ("SUB", then
// "SUB/DEEP"), and a file's directory must be in the list or already in the image. A failed step
// is reported and the next ones still run.
void PutIntoFatImage(const HostTest::TestTree& tree, const std::string& image,
                     const std::vector<std::string>& directories, const std::vector<PutFile>& files) {
    for (const std::string& directory : directories) EXPECT_EQ(RunTool({"mmd", "-i", image, "::/" + directory}), 0);
    for (const PutFile& file : files) {
        // The staging folder is named after the image, so files for two images do not mix; a
        // second call for the same image uses the folder again.
        std::string staged = Staged(tree, std::filesystem::path(image).filename().string() + ".staging", file);
        // Without -m mcopy would stamp the file with the present time and PutStamp would be lost.
        EXPECT_EQ(RunTool({"mcopy", "-m", "-i", image, staged, "::/" + file.PutPath}), 0) << file.PutPath;
        if (!file.PutAttributes.empty()) {
            std::vector<std::string> words{"mattrib", "-i", image};
            size_t start = 0;
            // mattrib wants each attribute as a word of its own. For "+h +s" the first pass finds
            // the space at 2, takes "+h" and goes on at 3; the second finds none, takes "+s" up to
            // the end at 5, and start = 6 ends the loop.
            while (start < file.PutAttributes.size()) {
                size_t end = file.PutAttributes.find(' ', start);
                if (end == std::string::npos) end = file.PutAttributes.size();
                words.push_back(file.PutAttributes.substr(start, end - start));
                start = end + 1;
            }
            words.push_back("::/" + file.PutPath);
            EXPECT_EQ(RunTool(words), 0);
        }
    }
}

// A xorshift generator, of which each step gives its top byte. A state of zero would stay zero for
// good; adding 1 keeps seed 0 from starting there.
ByteString IncompressibleBytes(size_t length, uint32_t seed) {
    ByteString bytes(length);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::string MakeSpreadFatImage(const HostTest::TestTree& tree, const std::string& name, int kilobytes,
                               const std::vector<PutFile>& fillers, const std::vector<std::string>& directories,
                               const std::vector<PutFile>& files) {
    // Two passes are needed, because PutIntoFatImage makes directories before it copies files: in
    // a single pass the directories would take the low clusters ahead of the fillers.
    std::string image = MakeFatImage(tree, name, 16, kilobytes, {}, fillers);
    PutIntoFatImage(tree, image, directories, files);
    return image;
}

std::string MakePartitionedImage(const HostTest::TestTree& tree, const std::string& name,
                                 const std::string& fatImagePath) {
    // Counted in sectors of 512 bytes: the first partition covers 2048 to 4095, and the second
    // starts at 4096, byte 2097152.
    constexpr uint32_t kFirstStart = 2048;
    constexpr uint32_t kFirstLength = 2048;
    constexpr uint32_t kSecondStart = kFirstStart + kFirstLength;
    ByteString partition = ReadHostFile(fatImagePath);
    // A 1440 KB file system gives 1474560 / 512 = 2880 sectors.
    auto secondLength = static_cast<uint32_t>(partition.size() / 512);
    // Covers the boot record, the gap behind it and the whole first partition, which stays zeros
    // with no file system in it. Its size must be exactly the second partition's start, because
    // the FAT image is appended at its end.
    ByteString image(static_cast<size_t>(kSecondStart) * 512, 0);
    // `slot` counts from 0, so the second entry lies at 446 + 16 = 462. Start and length go in as
    // sectors, at 8 and 12 within the entry.
    auto putEntry = [&](size_t slot, uint8_t type, uint32_t start, uint32_t length) {
        size_t at = 446 + 16 * slot;
        image[at] = 0x00;
        image[at + 1] = 0xFE;  // CHS fields beyond what the disk can address
        image[at + 2] = 0xFF;
        image[at + 3] = 0xFF;
        image[at + 4] = type;
        image[at + 5] = 0xFE;
        image[at + 6] = 0xFF;
        image[at + 7] = 0xFF;
        PutLittleEndian(image, at + 8, start);
        PutLittleEndian(image, at + 12, length);
    };
    putEntry(0, 0x83, kFirstStart, kFirstLength);
    putEntry(1, 0x06, kSecondStart, secondLength);
    // The signature that marks sector 0 as a boot record; the partition table ends right before
    // it.
    image[510] = 0x55;
    image[511] = 0xAA;
    image.insert(image.end(), partition.begin(), partition.end());
    std::string path = tree.Path(name);
    WriteHostFile(path, image);
    return path;
}

// The folder's contents become the root of the disc, so the staging folder's own name does not
// appear on it. Stamps come from the staged files; PutAttributes is not used.
std::string MakeCdImage(const HostTest::TestTree& tree, const std::string& name, const std::vector<PutFile>& files) {
    std::string staging = name + ".staging";
    tree.MakeDirectory(staging);
    for (const PutFile& file : files) (void)Staged(tree, staging, file);
    std::string image = tree.Path(name);
    EXPECT_EQ(RunTool({"xorriso", "-as", "mkisofs", "-quiet", "-V", "TUBRANCD", "-o", image, tree.Path(staging)}), 0);
    return image;
}

std::string MakeHybridCdImage(const HostTest::TestTree& tree, const std::string& name, const std::vector<PutFile>& files,
                              HybridBoot boot, const std::string& fatImagePath) {
    std::string staging = name + ".staging";
    tree.MakeDirectory(staging);
    for (const PutFile& file : files) (void)Staged(tree, staging, file);
    std::string image = tree.Path(name);
    std::vector<std::string> words{"xorriso", "-as", "mkisofs", "-quiet", "-V", "TUBRANCD", "-o", image};
    // The offset is in CD blocks of 2048 bytes: 16 of them are the 64 sectors of 512 bytes in the
    // enumerator's name.
    if (boot == HybridBoot::DiscFromSector64) words.insert(words.end(), {"-iso_mbr_part_type", "0x17", "-partition_offset", "16"});
    // `fatImagePath` matters for this kind alone and may stay empty for the others.
    if (boot == HybridBoot::FatImageAppended) words.insert(words.end(), {"-append_partition", "2", "0x01", fatImagePath});
    words.push_back(tree.Path(staging));
    EXPECT_EQ(RunTool(words), 0);
    // For the other two kinds xorriso has written the partition table itself; only this one is
    // patched by hand below.
    if (boot != HybridBoot::DiscFromSector0) return image;
    // The boot record of a disc made to boot from a stick: a loader's
    // code, then one active partition of type 17h from sector 0 over the
    // whole disc.
    ByteString bytes = ReadHostFile(image);
    // A made-up pattern in place of code: 33h, 3Ah, 41h and so on, wrapping at 256. ISO 9660
    // leaves the first 16 blocks of a disc free for such use, so the file system is not touched.
    for (size_t at = 0; at < 432; ++at) bytes[at] = static_cast<uint8_t>(0x33 + at * 7);
    // The first eight bytes of the entry: 80h marks it active, then head 0, sector 1, cylinder 0
    // as the start, the type, and an end at the highest CHS values.
    const uint8_t entry[8] = {0x80, 0x00, 0x01, 0x00, 0x17, 0xFE, 0xFF, 0xFF};
    std::copy(std::begin(entry), std::end(entry), bytes.begin() + 446);
    // The start and length must follow the copy of the eight bytes above, filling the second half
    // of the same entry.
    PutLittleEndian(bytes, 446 + 8, 0);
    PutLittleEndian(bytes, 446 + 12, static_cast<uint32_t>(bytes.size() / 512));
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    WriteHostFile(image, bytes);
    return image;
}

// The member's facts travel to the Python script as one word each, "data|stamp|compressed|name".
// The name comes last and the script splits at the first three bars only, so a name may hold a
// bar; the path of the data may not. Members are stored in the order given.
std::string MakeZip(const HostTest::TestTree& tree, const std::string& name, const std::vector<ZipMember>& members) {
    std::string staging = name + ".staging";
    tree.MakeDirectory(staging);
    std::string script =
        "import sys, zipfile\n"
        "out = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "for words in sys.argv[2:]:\n"
        "    data, stamp, compressed, member = words.split('|', 3)\n"
        "    d = int(stamp) >> 16; t = int(stamp) & 0xFFFF\n"
        "    info = zipfile.ZipInfo(member, ((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2))\n"
        "    info.compress_type = zipfile.ZIP_DEFLATED if compressed == '1' else zipfile.ZIP_STORED\n"
        "    info.external_attr = 0o644 << 16\n"
        "    out.writestr(info, open(data, 'rb').read())\n"
        "out.close()\n";
    std::string scriptPath = tree.Path(staging + "/make-zip.py");
    WriteHostFile(scriptPath, ByteString(script.begin(), script.end()));
    std::string archive = tree.Path(name);
    std::vector<std::string> words{"python3", scriptPath, archive};
    for (size_t index = 0; index < members.size(); ++index) {
        // Data files are numbered, not named after the members, so a member name that is no good
        // as a host path, or occurs twice, can still be stored.
        std::string data = tree.Path(staging + "/member" + std::to_string(index));
        WriteHostFile(data, members[index].MemberBytes);
        // The stamp goes as a decimal number: 1C6F528Fh is sent as 477057679, and the script takes
        // it apart again into 1994, 3, 15, 10, 20, 30.
        words.push_back(data + "|" + std::to_string(members[index].MemberStamp) + "|" +
                        (members[index].MemberCompressed ? "1" : "0") + "|" + members[index].MemberName);
    }
    EXPECT_EQ(RunTool(words), 0);
    return archive;
}

// The script makes the empty members in a loop of its own, so the command line stays short however
// many there are. Of `last` only the name and bytes count: it is stored uncompressed with the
// script's fixed stamp, whatever its other fields say.
std::string MakeZipAfterEmptyMembers(const HostTest::TestTree& tree, const std::string& name, uint32_t emptyMembers,
                                     const ZipMember& last) {
    std::string staging = name + ".staging";
    tree.MakeDirectory(staging);
    std::string script =
        "import sys, zipfile\n"
        "out = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "for index in range(int(sys.argv[2])):\n"
        "    out.writestr(zipfile.ZipInfo('E%05d' % index, (1994, 3, 15, 10, 20, 30)), b'')\n"
        "out.writestr(zipfile.ZipInfo(sys.argv[3], (1994, 3, 15, 10, 20, 30)), open(sys.argv[4], 'rb').read())\n"
        "out.close()\n";
    std::string scriptPath = tree.Path(staging + "/make-zip.py");
    WriteHostFile(scriptPath, ByteString(script.begin(), script.end()));
    std::string data = tree.Path(staging + "/last");
    WriteHostFile(data, last.MemberBytes);
    std::string archive = tree.Path(name);
    EXPECT_EQ(RunTool({"python3", scriptPath, archive, std::to_string(emptyMembers), last.MemberName, data}), 0);
    return archive;
}

// Works from the inside out. With widths {3, 2} the deflated member goes into `name`.level2; two
// copies of that, B00.ZIP and B01.ZIP, go into `name`.level1; three copies of that, A00.ZIP to
// A02.ZIP, go into `name`. Unpacked in full it holds the member 6 times, yet only three archives
// are made.
std::string MakeZipNest(const HostTest::TestTree& tree, const std::string& name, const std::vector<int>& widths,
                        const std::string& memberName, const ByteString& memberBytes) {
    const uint32_t stamp = DosStamp(1994, 3, 15, 10, 20, 30);
    std::string level =
        MakeZip(tree, name + ".level" + std::to_string(widths.size()), {{memberName, memberBytes, stamp, true}});
    // The test lowers depth before the body runs, which so sees size - 1 down to 0. With no widths
    // the loop is skipped and the result is the innermost ZIP, named `name`.level0.
    for (size_t depth = widths.size(); depth-- > 0;) {
        ByteString inner = ReadHostFile(level);
        std::vector<ZipMember> members;
        for (int index = 0; index < widths[depth]; ++index) {
            std::string number = std::to_string(index);
            // The letter follows the depth, A for the outermost; numbers below 10 get a leading
            // zero to keep the names in step.
            std::string memberFile = std::string(1, static_cast<char>('A' + depth)) +
                                     (number.size() < 2 ? "0" : "") + number + ".ZIP";
            members.push_back({memberFile, inner, stamp, true});
        }
        // Only the outermost level gets the plain name; the others need names of their own, as
        // each is read back for the next.
        level = MakeZip(tree, depth == 0 ? name : name + ".level" + std::to_string(depth), members);
    }
    return level;
}

// Running inside the staging folder lets the files be named by PutPath, so the archive stores
// SUB/A.COM and not the host's path. `command` must not be empty, and the archive's path must hold
// from that folder as well.
std::string MakeArchiveWithTool(const HostTest::TestTree& tree, const std::string& name,
                                const std::vector<std::string>& command, const std::vector<PutFile>& files) {
    std::string staging = name + ".staging";
    tree.MakeDirectory(staging);
    std::string archive = tree.Path(name);
    std::vector<std::string> words = command;
    words.push_back(archive);
    for (const PutFile& file : files) {
        (void)Staged(tree, staging, file);
        words.push_back(file.PutPath);
    }
    EXPECT_EQ(RunTool(words, tree.Path(staging)), 0) << command[0];
    return archive;
}

// Reads the boot sector's parameter block, so `image` must start with the file system itself, not
// with a partition table. A 1440 KB floppy with 1 reserved sector, 2 FATs of 9 sectors and 224
// root entries gives the FAT at 512, the root at 512 + 18 * 512 = 9728 and cluster 2 at 9728 + 224
// * 32 = 16896.
FatLayout LayoutOf(const ByteString& image) {
    FatLayout layout{};
    layout.LayoutBytesPerSector = Word(image, 11);
    layout.LayoutSectorsPerCluster = image[13];
    uint32_t reserved = Word(image, 14);
    uint32_t fats = image[16];
    layout.LayoutRootEntries = Word(image, 17);
    uint32_t sectorsPerFat = Word(image, 22);
    layout.LayoutFatOffset = static_cast<uint64_t>(reserved) * layout.LayoutBytesPerSector;
    layout.LayoutRootOffset = layout.LayoutFatOffset + static_cast<uint64_t>(fats) * sectorsPerFat * layout.LayoutBytesPerSector;
    layout.LayoutClusterOffset = layout.LayoutRootOffset + layout.LayoutRootEntries * 32u;
    // Goes by the type text in the boot sector; whatever is not FAT12 counts as FAT16.
    layout.LayoutFatBits = std::memcmp(&image[54], "FAT12", 5) == 0 ? 12 : 16;
    return layout;
}

// `fcbName` is padded with spaces and has no dot: "A       COM". 0 can mean "not found" because
// the boot sector lies there, never an entry.
uint64_t EntryOffsetOf(const ByteString& image, uint64_t directoryOffset, uint32_t entries, const std::string& fcbName) {
    for (uint32_t index = 0; index < entries; ++index) {
        uint64_t at = directoryOffset + 32u * index;
        if (at + 32 > image.size()) return 0;
        // Attribute 0Fh marks a piece of a long file name, whose bytes are not a DOS name.
        if (std::memcmp(&image[at], fcbName.data(), 11) == 0 && image[at + 11] != 0x0F) return at;
    }
    return 0;
}

uint32_t StartClusterAt(const ByteString& image, uint64_t entryOffset) { return Word(image, entryOffset + 26); }
// The start cluster is the 16-bit word at 26 in the entry, so higher bits of `cluster` are cut
// off.
void SetStartClusterAt(ByteString& image, uint64_t entryOffset, uint32_t cluster) {
    PutWord(image, entryOffset + 26, static_cast<uint16_t>(cluster));
}

// A FAT12 entry takes a byte and a half, so two neighbours share a byte. Cluster 2 is the low 12
// bits of the word at 3, cluster 3 the high 12 bits of the word at 4.
uint32_t FatEntry(const ByteString& image, const FatLayout& layout, uint32_t cluster) {
    if (layout.LayoutFatBits == 16) return Word(image, layout.LayoutFatOffset + cluster * 2u);
    uint64_t at = layout.LayoutFatOffset + cluster * 3u / 2;
    uint16_t pair = Word(image, at);
    return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
}

// Changes the first copy of the FAT only; further copies keep the old value.
void SetFatEntry(ByteString& image, const FatLayout& layout, uint32_t cluster, uint32_t value) {
    if (layout.LayoutFatBits == 16) {
        PutWord(image, layout.LayoutFatOffset + cluster * 2u, static_cast<uint16_t>(value));
        return;
    }
    uint64_t at = layout.LayoutFatOffset + cluster * 3u / 2;
    uint16_t pair = Word(image, at);
    // The four bits of the neighbouring entry must survive. With the word 1234h and the value FFFh
    // an odd cluster gives FFF4h, an even one 1FFFh.
    pair = (cluster & 1) != 0 ? static_cast<uint16_t>((pair & 0x000F) | value << 4)
                              : static_cast<uint16_t>((pair & 0xF000) | (value & 0xFFF));
    PutWord(image, at, pair);
}

// Asks for each piece at the offset reached so far, so short reads are fine. After a failure
// `bytes` holds what came before it.
HostAttempt ReadWholeMember(Container& container, ContainerNodeIndex node, size_t chunk, ByteString& bytes) {
    bytes.clear();
    uint64_t length = container.Tree().Node(node).NodeFullSize;
    ByteString buffer(chunk);
    while (bytes.size() < length) {
        size_t read = 0;
        HostAttempt attempt = container.ReadMember(node, bytes.size(), buffer.data(), buffer.size(), read);
        if (Failed(attempt.AttemptError)) return attempt;
        // Ends the loop when nothing more comes. Success may then mean fewer bytes than
        // NodeFullSize, so a test should compare the length too.
        if (read == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    }
    return AttemptSucceeded();
}

// Goes down one name at a time, each turned into its FCB form for the lookup: "SUB\A.COM" looks
// for SUB in the root, then A.COM in SUB. An empty path gives the root; the first name not found
// gives nullopt.
std::optional<ContainerNodeIndex> NodeAt(const ContainerTree& tree, const std::string& dosPath) {
    ContainerNodeIndex node = kContainerRoot;
    size_t start = 0;
    while (start < dosPath.size()) {
        size_t end = dosPath.find('\\', start);
        if (end == std::string::npos) end = dosPath.size();
        std::optional<ContainerNodeIndex> child = tree.ChildNamed(node, FcbNameOf(dosPath.substr(start, end - start)));
        if (!child) return std::nullopt;
        node = *child;
        start = end + 1;
    }
    return node;
}

// Lists direct children only, without going into subdirectories.
std::vector<std::string> NamesIn(const ContainerTree& tree, ContainerNodeIndex directory) {
    std::vector<std::string> names;
    for (ContainerNodeIndex child : tree.Node(directory).NodeChildren) names.push_back(tree.Node(child).NodeDosName);
    return names;
}

}  // namespace ContainerTest

// DOS services over containers: searches with DOS's patterns, masks and
// dot entries, the volume label, files opened and read, and every change
// refused with access denied; archives inside archives as directories.

#include "platform/host/containers/ContainerDos.h"
#include "tests/containers/ContainerFixtures.h"
#include "tests/containers/ContainerTestEnvironment.h"
#include "tests/fixtures/InfectedSamples.h"

using namespace ContainerTest;

namespace {

// DosStamp halves the seconds, so these stamps use even seconds and lose nothing: 1994-03-15
// 10:20:30 packs to 0x1C6F528F, with the date in the high word and the time in the low one.
const uint32_t kStamp = DosStamp(1994, 3, 15, 10, 20, 30);
const uint32_t kOtherStamp = DosStamp(1999, 12, 31, 23, 59, 58);
const uint32_t kFileStamp = DosStamp(2003, 4, 5, 6, 7, 8);
const uint32_t kParentStamp = DosStamp(2004, 4, 5, 6, 7, 8);

using Path = std::vector<std::string>;

// One search result reduced to the values the tests compare. Equality covers all four fields, so
// comparing two vectors of these also checks the order of the entries and their count.
struct Found {
    std::string FoundName;
    uint8_t FoundAttributes;
    uint32_t FoundStamp;
    uint32_t FoundSize;
    bool operator==(const Found&) const = default;
};

// Lets a failed expectation print its entries. The attributes are cast to int because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << found.FoundName << "/" << int(found.FoundAttributes) << "/" << found.FoundStamp << "/"
               << found.FoundSize;
}

// Collects entries until NextEntry fails for whatever reason. A search that cannot start also
// gives an empty vector, so tests that care which error came back must call StartSearch and
// NextEntry themselves.
std::vector<Found> Search(ContainerDos& dos, const Path& directory, const std::string& pattern, uint8_t mask) {
    std::vector<Found> found;
    ContainerSearch search;
    if (Failed(dos.StartSearch(directory, pattern, mask, search).AttemptError)) return found;
    ContainerFoundEntry entry;
    while (!Failed(dos.NextEntry(search, entry).AttemptError))
        found.push_back(Found{entry.FoundName, entry.FoundAttributes, entry.FoundStamp, entry.FoundSize});
    return found;
}

// Reads in pieces of at most 700 bytes until a read fails or gives no bytes, so a longer file also
// tests that the position advances between calls. The open is checked with EXPECT because ASSERT
// cannot leave a function that returns a value.
ByteString ReadAll(ContainerDos& dos, const Path& directory, const std::string& name) {
    ContainerOpenFile file;
    EXPECT_EQ(dos.OpenFile(directory, name, FileAccess::ReadOnly, file).AttemptError, DosError::None) << name;
    ByteString bytes;
    uint8_t buffer[700];
    uint16_t read = 0;
    while (!Failed(dos.ReadFile(file, buffer, sizeof buffer, read).AttemptError) && read > 0)
        bytes.insert(bytes.end(), buffer, buffer + read);
    return bytes;
}

// Gives each test a fresh diskette image, already opened as a container, along with the bytes of
// the program stored on it.
class ContainerDosTest : public ContainerTestBase {
protected:
    void SetUp() override {
        ContainerTestBase::SetUp();
        m_jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
        // The order matters: MakeFatImage makes SUB before it copies the files in turn, and the
        // searches below expect SUB, JESUS.COM, IO.SYS. The empty attribute text leaves JESUS.COM
        // as mcopy made it, with 0x20.
        std::string image = MakeFatImage(m_tree, "floppy.img", 12, 1440, {"SUB"},
                                         {{"JESUS.COM", m_jesus, kStamp, ""},
                                          {"IO.SYS", ByteString(700, 0x90), kOtherStamp, "+h +s"},
                                          {"SUB/A.COM", ByteString(10, 1), kOtherStamp, "+r"}});
        int hostError = 0;
        m_image = OpenContainer(OpenFileByteSource(image, hostError));
        ASSERT_NE(m_image, nullptr);
    }

    // Builds a new ContainerDos at each call, all over the one opened image. As a drive root it
    // needs no dot entries, so that field is left empty.
    ContainerDos ImageDrive() { return ContainerDos(ContainerMount{m_image, ContainerRootPlace::DriveRoot, {}, {}}); }

    // Kept so that bytes read back through the DOS services can be compared with what was stored.
    ByteString m_jesus;
    SharedContainer m_image;
};

TEST_F(ContainerDosTest, SearchesFollowDosPatternsMasksAndDotEntries) {
    ContainerDos dos = ImageDrive();
    // SUB is made by mmd without a chosen stamp, so the expected value is taken from the
    // container's tree and not from a constant.
    uint32_t subStamp = m_image->Tree().Node(*NodeAt(m_image->Tree(), "SUB")).NodeStamp;
    const Found sub{"SUB", 0x10, subStamp, 0};
    const Found jesus{"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())};
    // 0x26 is archive 0x20, system 0x04 and hidden 0x02.
    const Found io{"IO.SYS", 0x26, kOtherStamp, 700};
    struct Case {
        Path CaseDirectory;
        const char* CasePattern;
        uint8_t CaseMask;
        std::vector<Found> CaseFound;
    };
    // A mask adds kinds of entry to the ordinary files. IO.SYS with 0x26 needs 0x06 in the mask
    // and SUB needs 0x10, while archive and read-only bits hide nothing: A.COM with 0x21 is found
    // under 0x00. Mask 0x08 alone gives the volume label and no files, and only in the root. The
    // pattern "*" has no extension part, so it matches SUB but not JESUS.COM.
    const Case cases[] = {
        // The root of a drive has no "." and "..".
        {{}, "*.*", 0x00, {jesus}},
        {{}, "*.*", 0x10, {sub, jesus}},
        {{}, "*.*", 0x16, {sub, jesus, io}},
        {{}, "????????.???", 0x06, {jesus, io}},
        {{}, "*.COM", 0x16, {jesus}},
        {{}, "*", 0x16, {sub}},
        {{}, "JESUS.COM", 0x00, {jesus}},
        {{"SUB"}, "*.*", 0x10, {{".", 0x10, subStamp, 0}, {"..", 0x10, subStamp, 0}, {"A.COM", 0x21, kOtherStamp, 10}}},
        {{"SUB"}, "*.*", 0x00, {{"A.COM", 0x21, kOtherStamp, 10}}},
        {{"SUB"}, "..", 0x10, {{"..", 0x10, subStamp, 0}}},
        {{}, "*.*", 0x08, {{"TUBRAN", 0x08, 0, 0}}},
        {{"SUB"}, "*.*", 0x08, {}},
    };
    for (const Case& one : cases)
        EXPECT_EQ(Search(dos, one.CaseDirectory, one.CasePattern, one.CaseMask), one.CaseFound)
            << one.CasePattern << " mask " << int(one.CaseMask) << " in " << one.CaseDirectory.size();
    // Search would turn these failures into an empty result, so the calls are made directly. A
    // missing directory and a file used as a directory both fail at the start.
    ContainerSearch search;
    EXPECT_EQ(dos.StartSearch({"NONE"}, "*.*", 0x16, search).AttemptError, DosError::PathNotFound);
    EXPECT_EQ(dos.StartSearch({"JESUS.COM"}, "*.*", 0x16, search).AttemptError, DosError::PathNotFound);
    ContainerFoundEntry entry;
    // A pattern that matches nothing still starts well; the first NextEntry is what reports that
    // there are no more files.
    ASSERT_EQ(dos.StartSearch({}, "NONE.*", 0x16, search).AttemptError, DosError::None);
    EXPECT_EQ(dos.NextEntry(search, entry).AttemptError, DosError::NoMoreFiles);
}

TEST_F(ContainerDosTest, FilesOpenReadSeekAndTellTheirStampAndAttributes) {
    ContainerDos dos = ImageDrive();
    // The lower-case name must find the entry stored in capitals.
    EXPECT_EQ(ReadAll(dos, {}, "jesus.com"), m_jesus);
    EXPECT_EQ(ReadAll(dos, {"SUB"}, "A.COM"), ByteString(10, 1));
    ContainerOpenFile file;
    ASSERT_EQ(dos.OpenFile({}, "JESUS.COM", FileAccess::ReadOnly, file).AttemptError, DosError::None);
    uint32_t position = 0;
    // Four bytes before the end, a read of eight must succeed with a count of four, not fail for
    // being short.
    ASSERT_EQ(dos.SeekFile(file, SeekOrigin::End, -4, position).AttemptError, DosError::None);
    EXPECT_EQ(position, m_jesus.size() - 4);
    uint8_t tail[8] = {};
    uint16_t read = 0;
    ASSERT_EQ(dos.ReadFile(file, tail, sizeof tail, read).AttemptError, DosError::None);
    EXPECT_EQ(read, 4);
    EXPECT_TRUE(std::equal(tail, tail + 4, m_jesus.end() - 4));
    // A seek to before the first byte is refused, and the handle must still work for the seek that
    // follows.
    EXPECT_EQ(dos.SeekFile(file, SeekOrigin::Current, -100000, position).AttemptError, DosError::InvalidFunction);
    // A seek past the end is allowed; it is the read from there that gives zero bytes, without an
    // error.
    ASSERT_EQ(dos.SeekFile(file, SeekOrigin::Start, 100000, position).AttemptError, DosError::None);
    ASSERT_EQ(dos.ReadFile(file, tail, sizeof tail, read).AttemptError, DosError::None);
    EXPECT_EQ(read, 0);
    uint32_t stamp = 0;
    ASSERT_EQ(dos.GetTimeStamp(file, stamp).AttemptError, DosError::None);
    EXPECT_EQ(stamp, kStamp);
    uint16_t attributes = 0;
    ASSERT_EQ(dos.GetAttributes({}, "IO.SYS", attributes).AttemptError, DosError::None);
    EXPECT_EQ(attributes, 0x26);
    ASSERT_EQ(dos.GetAttributes({}, "SUB", attributes).AttemptError, DosError::None);
    EXPECT_EQ(attributes, 0x10);
    // The error tells which part was missing: the last name gives FileNotFound, a directory on the
    // way gives PathNotFound.
    EXPECT_EQ(dos.GetAttributes({}, "NONE", attributes).AttemptError, DosError::FileNotFound);
    EXPECT_EQ(dos.GetAttributes({"NONE"}, "A.COM", attributes).AttemptError, DosError::PathNotFound);
    EXPECT_EQ(dos.OpenFile({}, "NONE.COM", FileAccess::ReadOnly, file).AttemptError, DosError::FileNotFound);
    // A directory exists but cannot be opened as a file, hence access denied and not file not
    // found.
    EXPECT_EQ(dos.OpenFile({}, "SUB", FileAccess::ReadOnly, file).AttemptError, DosError::AccessDenied);
    // 1440 KB is 2880 sectors. The boot sector, two FATs of 9 and a root directory of 14 take 33,
    // which leaves 2847 clusters of one sector.
    EXPECT_EQ(dos.FreeSpace().FreeSpaceTotalClusters, 2847u);
}

TEST_F(ContainerDosTest, EveryChangeIsRefusedWithAccessDenied) {
    ContainerDos dos = ImageDrive();
    ContainerOpenFile file;
    for (FileAccess access : {FileAccess::WriteOnly, FileAccess::ReadWrite})
        EXPECT_EQ(dos.OpenFile({}, "JESUS.COM", access, file).AttemptError, DosError::AccessDenied);
    // 7 is no access mode at all, so it must get its own error and not the refusal given to
    // writing.
    EXPECT_EQ(dos.OpenFile({}, "JESUS.COM", static_cast<FileAccess>(7), file).AttemptError,
              DosError::InvalidAccessCode);
    // All eight calls run while the list is built, before the first check. The host error must be
    // 0 because the refusal does not come from the host system.
    for (HostAttempt refused : {dos.CreateFile(), dos.WriteFile(), dos.DeleteFile(), dos.RenameFile(),
                                dos.SetAttributes(), dos.SetTimeStamp(), dos.MakeDirectory(), dos.RemoveDirectory()}) {
        EXPECT_EQ(refused.AttemptError, DosError::AccessDenied);
        EXPECT_EQ(refused.AttemptHostError, 0);
    }
}

// OUTER.ZIP holds INNER.ZIP, which holds JESUS.COM, and a plain program:
// opened as directories, INNER.ZIP is a directory of its file's stamp
// with "." and ".."; left as files, it is the file it is.
TEST_F(ContainerDosTest, ArchiveInsideAnArchiveIsADirectoryWhenAsked) {
    // The inner archive is built as a host file first and read back, since MakeZip takes its
    // members as bytes.
    ByteString inner = ReadHostFile(MakeZip(m_tree, "inner.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
    std::string outer = MakeZip(m_tree, "outer.zip", {{"INNER.ZIP", inner, kFileStamp, true},
                                                      {"PLAIN.COM", ByteString(300, 0xC3), kOtherStamp, true}});
    int hostError = 0;
    SharedContainer archive = OpenContainer(OpenFileByteSource(outer, hostError));
    ASSERT_NE(archive, nullptr);
    // The two dot entries have different stamps, so a swap of "." and ".." would show.
    const ContainerDotEntry fileDot{0x10, kFileStamp};
    const ContainerDotEntry parentDot{0x10, kParentStamp};
    ContainerDos opened(ContainerMount{archive, ContainerRootPlace::Subdirectory, {fileDot, parentDot},
                                       NestedContainers::OpenedAsDirectories});
    // An archive opened as a directory keeps its archive bit and gains the directory bit, 0x20 +
    // 0x10 = 0x30, and its size is 0 as for other directories.
    EXPECT_EQ(Search(opened, {}, "*.*", 0x16),
              (std::vector<Found>{{".", 0x10, kFileStamp, 0},
                                  {"..", 0x10, kParentStamp, 0},
                                  {"INNER.ZIP", 0x30, kFileStamp, 0},
                                  {"PLAIN.COM", 0x20, kOtherStamp, 300}}));
    // With the directory bit set, INNER.ZIP falls under the mask like a real directory, so mask
    // 0x00 leaves it out.
    EXPECT_EQ(Search(opened, {}, "*.*", 0x00), (std::vector<Found>{{"PLAIN.COM", 0x20, kOtherStamp, 300}}));
    // Inside the nested archive both dot entries carry the stamp of the INNER.ZIP member, not the
    // parent stamp given for the mount.
    EXPECT_EQ(Search(opened, {"INNER.ZIP"}, "*.*", 0x16),
              (std::vector<Found>{{".", 0x10, kFileStamp, 0},
                                  {"..", 0x10, kFileStamp, 0},
                                  {"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())}}));
    EXPECT_EQ(ReadAll(opened, {"INNER.ZIP"}, "JESUS.COM"), m_jesus);
    ContainerOpenFile file;
    EXPECT_EQ(opened.OpenFile({}, "INNER.ZIP", FileAccess::ReadOnly, file).AttemptError, DosError::AccessDenied);
    ContainerOpenFile one;
    ContainerOpenFile other;
    ASSERT_EQ(opened.OpenFile({"INNER.ZIP"}, "JESUS.COM", FileAccess::ReadOnly, one).AttemptError, DosError::None);
    ASSERT_EQ(opened.OpenFile({}, "PLAIN.COM", FileAccess::ReadOnly, other).AttemptError, DosError::None);
    EXPECT_FALSE(opened.IdentityOf(one) == opened.IdentityOf(other));
    // A second ContainerDos over the same archive: even the same file, PLAIN.COM, must have
    // another identity there, so identities are not shared between mounts.
    ContainerDos again(ContainerMount{archive, ContainerRootPlace::Subdirectory, {fileDot, parentDot},
                                      NestedContainers::OpenedAsDirectories});
    ContainerOpenFile same;
    ASSERT_EQ(again.OpenFile({}, "PLAIN.COM", FileAccess::ReadOnly, same).AttemptError, DosError::None);
    EXPECT_FALSE(again.IdentityOf(same) == opened.IdentityOf(other));

    // The same archive mounted with nested archives left as files: INNER.ZIP now has its true size
    // and readable bytes, and no path leads through it.
    ContainerDos asFiles(ContainerMount{archive, ContainerRootPlace::Subdirectory, {fileDot, parentDot},
                                        NestedContainers::ShownAsFiles});
    EXPECT_EQ(Search(asFiles, {}, "*.ZIP", 0x16),
              (std::vector<Found>{{"INNER.ZIP", 0x20, kFileStamp, static_cast<uint32_t>(inner.size())}}));
    EXPECT_EQ(ReadAll(asFiles, {}, "INNER.ZIP"), inner);
    ContainerSearch search;
    EXPECT_EQ(asFiles.StartSearch({"INNER.ZIP"}, "*.*", 0x16, search).AttemptError, DosError::PathNotFound);
}

// Archives inside archives open kNestingLimit deep and no deeper: the
// innermost one stays a file.
TEST_F(ContainerDosTest, NestingStopsAtItsLimit) {
    ByteString level = ReadHostFile(MakeZip(m_tree, "z0.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
    // Wraps the first archive kNestingLimit times, which makes one archive more than may be
    // opened.
    for (uint32_t depth = 1; depth <= kNestingLimit; ++depth)
        level = ReadHostFile(MakeZip(m_tree, "z" + std::to_string(depth) + ".zip", {{"IN.ZIP", level, kStamp, false}}));
    ContainerDos dos(ContainerMount{OpenContainer(MemoryByteSource(std::make_shared<const ByteString>(level))),
                                    ContainerRootPlace::DriveRoot, {}, NestedContainers::OpenedAsDirectories});
    Path path;
    // The mounted archive counts as the first level, so only kNestingLimit - 1 steps lead down.
    // Were the limit 3, z3 would be mounted, z2 and z1 entered, and z0 would be left as a file.
    for (uint32_t depth = 1; depth < kNestingLimit; ++depth) {
        path.push_back("IN.ZIP");
        ContainerPlace place;
        EXPECT_EQ(dos.FindDirectory(path, place).AttemptError, DosError::None) << depth;
    }
    std::vector<Found> innermost = Search(dos, path, "*.*", 0x16);
    // Two dot entries come before the archive, which puts it at index 2. The check stops the test
    // before a shorter result could be indexed.
    ASSERT_EQ(innermost.size(), 3u);
    EXPECT_EQ(innermost[2].FoundName, "IN.ZIP");
    EXPECT_EQ(innermost[2].FoundAttributes, 0x20);
}

// A diskette image and a CD image kept in a ZIP open as directories too,
// by their content, whatever their names.
TEST_F(ContainerDosTest, DiskAndCdImagesInsideAnArchiveAreDirectories) {
    ByteString floppy = ReadHostFile(MakeFatImage(m_tree, "inner.img", 12, 1440, {},
                                                  {{"JESUS.COM", m_jesus, kStamp, ""}}));
    ByteString cd = ReadHostFile(MakeCdImage(m_tree, "inner.iso", {{"CD.COM", ByteString(900, 0xCD), kOtherStamp, ""}}));
    // Both members are named .DAT, so nothing but their bytes can show that they are images.
    std::string zip = MakeZip(m_tree, "images.zip", {{"DISK.DAT", floppy, kFileStamp, true},
                                                     {"CD.DAT", cd, kFileStamp, true}});
    int hostError = 0;
    ContainerDos dos(ContainerMount{OpenContainer(OpenFileByteSource(zip, hostError)), ContainerRootPlace::DriveRoot,
                                    {}, NestedContainers::OpenedAsDirectories});
    EXPECT_EQ(Search(dos, {}, "*.*", 0x16),
              (std::vector<Found>{{"DISK.DAT", 0x30, kFileStamp, 0}, {"CD.DAT", 0x30, kFileStamp, 0}}));
    EXPECT_EQ(ReadAll(dos, {"DISK.DAT"}, "JESUS.COM"), m_jesus);
    EXPECT_EQ(ReadAll(dos, {"CD.DAT"}, "CD.COM"), ByteString(900, 0xCD));
    // Mask 0x16 lacks the label bit, so the image's volume label is not among the three entries.
    std::vector<Found> inDisk = Search(dos, {"DISK.DAT"}, "*.*", 0x16);
    ASSERT_EQ(inDisk.size(), 3u);
    EXPECT_EQ(inDisk[2], (Found{"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())}));
}

}  // namespace

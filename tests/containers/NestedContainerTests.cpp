// Containers inside archives that are longer than what an archive unpacks
// into memory: unpacked once, whole, into an unlinked temporary file, and
// read from it byte for byte; cut where the run's temporary space ends,
// and then marked so; the bytes unpacked counted against the archive's
// work budget.

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/containers/NestedContainers.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"

using namespace ContainerTest;

namespace {

// The opening of a container found in `outer`: its work is charged to the
// outer one's budget, as the host opens it.
ContainerOpening HandedDownFrom(const SharedContainer& outer) {
    ContainerOpening opening;
    opening.OpeningBudget = outer->WorkBudget();
    return opening;
}

const uint32_t kStamp = DosStamp(1995, 6, 7, 8, 9, 10);
constexpr size_t kFillerBytes = 1800 * 1024;
constexpr int kFillers = 5;
constexpr int kImageKilobytes = 12 * 1024;

// The bytes a source gives, counted: how much of an archive its reading takes.
class CountedSource final : public ContainerByteSource {
public:
    explicit CountedSource(SharedByteSource source) : m_source(std::move(source)) {}
    uint64_t Length() const override { return m_source->Length(); }
    int64_t ReadAt(uint64_t offset, uint8_t* bytes, size_t count, int& hostError) const override {
        int64_t got = m_source->ReadAt(offset, bytes, count, hostError);
        if (got > 0) m_taken += static_cast<uint64_t>(got);
        return got;
    }
    [[nodiscard]] uint64_t Taken() const { return m_taken; }

private:
    SharedByteSource m_source;
    mutable uint64_t m_taken = 0;
};

// Counts what it is given, and takes no more than `room`.
class CountingSink final : public ContainerMemberSink {
public:
    explicit CountingSink(uint64_t room = UINT64_MAX) : m_room(room) {}
    bool TakeMemberBytes(const uint8_t*, size_t count) override {
        m_given += count;
        return m_given < m_room;
    }
    [[nodiscard]] uint64_t Given() const { return m_given; }

private:
    uint64_t m_room;
    uint64_t m_given = 0;
};

std::vector<std::string> NamesInDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return {"(cannot be listed)"};
    while (dirent* entry = readdir(directory))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(directory);
    return names;
}

ByteString ReadWholeSource(const ContainerByteSource& source) {
    ByteString bytes(source.Length());
    int hostError = 0;
    EXPECT_TRUE(ReadExactly(source, 0, bytes.data(), bytes.size(), hostError)) << hostError;
    return bytes;
}

class NestedContainerTest : public ContainerTestBase {
protected:
    void SetUp() override {
        ContainerTestBase::SetUp();
        m_jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
        m_pifPaf = InfectWithPifPaf(CleanExeProgram(9000)).InfectedSampleBytes;
        std::vector<PutFile> fillers;
        for (int index = 1; index <= kFillers; ++index)
            fillers.push_back({"FILL" + std::to_string(index) + ".DAT", IncompressibleBytes(kFillerBytes, index), kStamp, ""});
        m_image = ReadHostFile(MakeSpreadFatImage(m_tree, "big.img", kImageKilobytes, fillers, {"GAMES", "GAMES/DEEP"},
                                                  {{"GAMES/TETRIS.COM", m_jesus, kStamp, ""},
                                                   {"GAMES/DEEP/CHESS.EXE", m_pifPaf, kStamp, ""}}));
        m_zip = MakeZip(m_tree, "big.zip", {{"README.TXT", ByteString(40, 'r'), kStamp, true},
                                            {"DISKS/BIG.IMG", m_image, kStamp, true}});
    }

    SharedContainer OpenZip() const {
        int hostError = 0;
        return OpenContainer(OpenFileByteSource(m_zip, hostError));
    }
    static ContainerNodeIndex ImageNode(const SharedContainer& zip) { return NodeAt(zip->Tree(), "DISKS\\BIG.IMG").value_or(0); }

    void ExpectEveryFileWhole(const SharedContainer& image) const {
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->Format(), ContainerFormat::FatImage);
        ByteString read;
        for (int index = 1; index <= kFillers; ++index) {
            std::string name = "FILL" + std::to_string(index) + ".DAT";
            std::optional<ContainerNodeIndex> filler = NodeAt(image->Tree(), name);
            ASSERT_TRUE(filler) << name;
            ASSERT_EQ(ReadWholeMember(*image, *filler, 65536, read).AttemptError, DosError::None) << name;
            EXPECT_EQ(read, IncompressibleBytes(kFillerBytes, index)) << name;
        }
        std::optional<ContainerNodeIndex> tetris = NodeAt(image->Tree(), "GAMES\\TETRIS.COM");
        std::optional<ContainerNodeIndex> chess = NodeAt(image->Tree(), "GAMES\\DEEP\\CHESS.EXE");
        ASSERT_TRUE(tetris && chess);
        ASSERT_EQ(ReadWholeMember(*image, *tetris, 4096, read).AttemptError, DosError::None);
        EXPECT_EQ(read, m_jesus);
        ASSERT_EQ(ReadWholeMember(*image, *chess, 4096, read).AttemptError, DosError::None);
        EXPECT_EQ(read, m_pifPaf);
    }

    std::string MadeTemporaryDirectory() {
        m_tree.MakeDirectory("tmp");
        return m_tree.Path("tmp");
    }

    ByteString m_jesus;
    ByteString m_pifPaf;
    ByteString m_image;
    std::string m_zip;
    std::string m_temporaryDirectory = MadeTemporaryDirectory();
    HostTest::ScopedEnvironmentVariable m_temporary{"TMPDIR", m_temporaryDirectory.c_str()};
};

// The image's directories and last files lie past what memory holds of a
// member.  Its bytes come from a file in $TMPDIR that no name leads to,
// exactly the member's; the archive's own bytes are taken once, the
// image's start unpacked to look at it included; the room goes back with
// the image.
TEST_F(NestedContainerTest, ImageLongerThanTheMemberLimitIsUnpackedOnceIntoAnUnlinkedFileAndReadWhole) {
    ASSERT_GT(m_image.size(), kContainerMemberByteLimit + kFillerBytes);
    int hostError = 0;
    auto counted = std::make_shared<CountedSource>(OpenFileByteSource(m_zip, hostError));
    SharedContainer zip = OpenContainer(counted);
    ASSERT_NE(zip, nullptr);
    ContainerNodeIndex node = ImageNode(zip);
    EXPECT_TRUE(zip->IsMemberHeldInPart(node));
    EXPECT_FALSE(zip->IsMemberHeldInPart(*NodeAt(zip->Tree(), "README.TXT")));
    uint64_t takenToOpen = counted->Taken();
    auto space = std::make_shared<TemporarySpace>();
    SharedContainer image = OpenContainerOfMember(zip, node, HandedDownFrom(zip), space);
    ExpectEveryFileWhole(image);
    EXPECT_EQ(image->Gap(), ReadingGap::None);
    EXPECT_EQ(zip->Gap(), ReadingGap::None);
    EXPECT_EQ(space->Held(), m_image.size());
    EXPECT_EQ(NamesInDirectory(m_temporaryDirectory), std::vector<std::string>{});
    // Taken once: the stored image's bytes and a few read blocks about
    // them (the archive's directory at its end, its start).
    EXPECT_LE(counted->Taken() - takenToOpen, ReadHostFile(m_zip).size() + 4 * 65536);
    image.reset();
    EXPECT_EQ(space->Held(), 0u);

    WholeMember whole = WholeMemberOf(zip, node, space);
    EXPECT_EQ(whole.WholeMemberGap, ReadingGap::None);
    EXPECT_TRUE(ReadWholeSource(*whole.WholeMemberBytes) == m_image);
    whole = WholeMember{};
    EXPECT_EQ(space->Held(), 0u);
    EXPECT_EQ(NamesInDirectory(m_temporaryDirectory), std::vector<std::string>{});
}

// Past the run's temporary space, or where no temporary file can be made,
// the image is read as far as the space took it (as far as memory holds it
// when that is more) and marked as cut by the space: its first files read
// whole, the clusters of its directories far in are read faults.  The
// room is the run's at once: a second image held beside the first gets
// what is left, and what the first held is given back with it.
TEST_F(NestedContainerTest, TemporarySpaceCutsAnImageWhereItEndsAndTheImageSaysSo) {
    SharedContainer zip = OpenZip();
    ASSERT_NE(zip, nullptr);
    ContainerNodeIndex node = ImageNode(zip);
    struct Case {
        const char* CaseName;
        uint64_t CaseSpace;
        const char* CaseDirectory;
        uint64_t CaseHeld;
    };
    const uint64_t room = kContainerMemberByteLimit + 512 * 1024;
    const Case cases[] = {
        {"a room past the member limit", room, nullptr, room},
        {"no room at all", 0, nullptr, 0},
        {"no directory for the file", UINT64_MAX, "/nonexistent/tmp", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.CaseName);
        HostTest::ScopedEnvironmentVariable directory{"TMPDIR", test.CaseDirectory != nullptr ? test.CaseDirectory
                                                                                              : m_temporaryDirectory.c_str()};
        auto space = std::make_shared<TemporarySpace>(test.CaseSpace);
        SharedContainer image = OpenContainerOfMember(zip, node, HandedDownFrom(zip), space);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->Gap(), ReadingGap::TemporarySpace);
        EXPECT_EQ(zip->Gap(), ReadingGap::None);
        EXPECT_EQ(space->Held(), test.CaseHeld);
        ByteString read;
        ASSERT_EQ(ReadWholeMember(*image, *NodeAt(image->Tree(), "FILL1.DAT"), 65536, read).AttemptError, DosError::None);
        EXPECT_EQ(read, IncompressibleBytes(kFillerBytes, 1));
        std::optional<ContainerNodeIndex> games = NodeAt(image->Tree(), "GAMES");
        ASSERT_TRUE(games);
        EXPECT_EQ(NamesIn(image->Tree(), *games), std::vector<std::string>{});
        HostAttempt last = ReadWholeMember(*image, *NodeAt(image->Tree(), "FILL5.DAT"), 65536, read);
        EXPECT_EQ(last.AttemptHostError, EIO);
    }

    auto space = std::make_shared<TemporarySpace>(m_image.size() + room);
    SharedContainer first = OpenContainerOfMember(zip, node, HandedDownFrom(zip), space);
    SharedContainer second = OpenContainerOfMember(zip, node, HandedDownFrom(zip), space);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Gap(), ReadingGap::None);
    EXPECT_EQ(second->Gap(), ReadingGap::TemporarySpace);
    EXPECT_EQ(space->Held(), m_image.size() + room);
    first.reset();
    second.reset();
    EXPECT_EQ(space->Held(), 0u);
    ExpectEveryFileWhole(OpenContainerOfMember(zip, node, HandedDownFrom(zip), space));
    EXPECT_EQ(space->Held(), 0u);
}

// A 7-Zip archive keeps its directory at its end: cut by the space, it
// opens as no archive, and the archive that holds it is the one marked.
TEST_F(NestedContainerTest, ArchiveThatTheSpaceCutsIntoNoArchiveMarksTheArchiveHoldingIt) {
    ByteString filler = IncompressibleBytes(kContainerMemberByteLimit / 2 + 4096, 9);
    ByteString sevenZip = ReadHostFile(MakeArchiveWithTool(m_tree, "inner.7z", {"7z", "a", "-t7z", "-mx=0"},
                                                           {{"FILL1.DAT", filler, kStamp, ""},
                                                            {"FILL2.DAT", filler, kStamp, ""}}));
    ASSERT_GT(sevenZip.size(), kContainerMemberByteLimit);
    std::string zipPath = MakeZip(m_tree, "outer.zip", {{"INNER.7Z", sevenZip, kStamp, false}});
    for (uint64_t limit : {uint64_t{0}, kDefaultTemporarySpace}) {
        SCOPED_TRACE(limit);
        int hostError = 0;
        SharedContainer zip = OpenContainer(OpenFileByteSource(zipPath, hostError));
        ASSERT_NE(zip, nullptr);
        auto space = std::make_shared<TemporarySpace>(limit);
        SharedContainer inner = OpenContainerOfMember(zip, *NodeAt(zip->Tree(), "INNER.7Z"), HandedDownFrom(zip), space);
        if (limit == 0) {
            EXPECT_EQ(inner, nullptr);
            EXPECT_EQ(zip->Gap(), ReadingGap::TemporarySpace);
            continue;
        }
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(zip->Gap(), ReadingGap::None);
        ByteString read;
        ASSERT_EQ(ReadWholeMember(*inner, *NodeAt(inner->Tree(), "FILL2.DAT"), 65536, read).AttemptError, DosError::None);
        EXPECT_TRUE(read == filler);
    }
}

// 96 MiB of zeros in a small ZIP: unpacked whole it would cost more than
// the archive's work budget, so the unpacking stops at the budget, counted
// byte by byte with what memory unpacks; a sink that takes no more ends it
// without a fault.
TEST_F(NestedContainerTest, BytesUnpackedWholeCountAgainstTheWorkBudget) {
    constexpr uint64_t kBombLength = 96u << 20;
    std::string bombPath = MakeZip(m_tree, "bomb.zip", {{"BOMB.IMG", ByteString(kBombLength, 0), kStamp, true}});
    uint64_t budget = kContainerBaseWork + kContainerWorkPerSourceByte * ReadHostFile(bombPath).size();
    ASSERT_LT(budget, kBombLength);
    int hostError = 0;
    SharedContainer bomb = OpenContainer(OpenFileByteSource(bombPath, hostError));
    ASSERT_NE(bomb, nullptr);
    ContainerNodeIndex node = *NodeAt(bomb->Tree(), "BOMB.IMG");
    uint8_t head[512];
    size_t read = 0;
    ASSERT_EQ(bomb->ReadMember(node, 0, head, sizeof head, read).AttemptError, DosError::None);
    CountingSink sink;
    HostAttempt unpacked = bomb->UnpackMember(node, sink);
    EXPECT_EQ(unpacked.AttemptHostError, EIO);
    EXPECT_LE(sink.Given(), budget);
    EXPECT_GT(sink.Given(), budget - (1u << 20));

    SharedContainer again = OpenContainer(OpenFileByteSource(bombPath, hostError));
    CountingSink full(1u << 20);
    EXPECT_EQ(again->UnpackMember(*NodeAt(again->Tree(), "BOMB.IMG"), full).AttemptError, DosError::None);
    EXPECT_EQ(full.Given(), 1u << 20);
}

// Either way a temporary file is made, no name leads to it, only its owner
// may read or write it, and it holds what is written to it.
TEST_F(NestedContainerTest, TemporaryFilesHaveNoNameAndAreTheOwnersAlone) {
    for (TemporaryFileWay way : {TemporaryFileWay::Unnamed, TemporaryFileWay::NamedThenUnlinked}) {
        SCOPED_TRACE(static_cast<int>(way));
        int hostError = 0;
        UniqueFd fd = OpenTemporaryFile(m_temporaryDirectory, way, hostError);
        ASSERT_TRUE(fd.IsOpen()) << hostError;
        struct stat status {};
        ASSERT_EQ(fstat(fd.Get(), &status), 0);
        EXPECT_EQ(status.st_nlink, 0u);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(NamesInDirectory(m_temporaryDirectory), std::vector<std::string>{});
        ASSERT_EQ(write(fd.Get(), "TUBRAN", 6), 6);
        char back[6] = {};
        ASSERT_EQ(pread(fd.Get(), back, sizeof back, 0), 6);
        EXPECT_EQ(std::string(back, 6), "TUBRAN");
        hostError = 0;
        EXPECT_FALSE(OpenTemporaryFile(m_tree.Path("missing"), way, hostError).IsOpen());
        EXPECT_EQ(hostError, ENOENT);
    }
}

}  // namespace

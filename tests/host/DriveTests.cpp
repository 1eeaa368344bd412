// The drives of the host build used as the DOS layer uses them, with no
// DOS layer: each backend answers by itself, a read-only one refuses every
// change in one place, and the host directory drive says where a path
// crosses into a container.

#include <fcntl.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/drives/FatImageDrive.h"
#include "platform/host/drives/HostDirectoryDrive.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"

using namespace ContainerTest;

namespace {

// Calls drives directly and checks the HostAttempt each call hands back: a DOS error and, for
// refused changes, the host error behind it. The fixture owns the state that the drives share, and
// each test builds a host tree or a container under m_tree before it asks the drive anything.
// Searches and reads go through NamesFound and ReadWhole, which drain a DriveSearch or DriveFile
// into a value that can be compared whole. Results are also checked from the outside, by reading
// the host file or image back.
const uint32_t kStamp = DosStamp(1994, 3, 15, 10, 20, 30);
constexpr uint8_t kDriveC = 2;

DosPath PathOn(uint8_t drive, std::vector<std::string> components) { return DosPath{drive, std::move(components)}; }

// The mask widens a DOS search: without the Directory bit GAMES, "." and ".." would not be listed,
// and hidden and system entries would be left out as well.
SearchRequest EveryEntry() {
    SearchRequest request;
    request.RequestPattern = FcbPatternOf("*.*");
    request.RequestTakesEveryName = true;
    request.RequestMask = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Directory;
    return request;
}

// Any error ends the list, not only the one for no more entries, so callers compare the complete
// list and a search that breaks off early shows as missing names.
std::vector<std::string> NamesFound(DriveSearch& search) {
    std::vector<std::string> names;
    FoundEntry found;
    for (uint64_t position = 0; !Failed(search.NextEntry(1, position, found).AttemptError); ++position)
        names.emplace_back(found.FoundName);
    return names;
}

// Reads from where the file stands, not from its start, so a second call needs a Seek first. A
// 7-byte file takes two reads: one gives 7 bytes, the next gives 0 and ends the loop.
std::string ReadWhole(DriveFile& file) {
    std::string bytes;
    uint8_t chunk[512];
    uint16_t read = 0;
    while (!Failed(file.Read(chunk, sizeof chunk, read).AttemptError) && read > 0)
        bytes.append(reinterpret_cast<const char*>(chunk), read);
    return bytes;
}

class DriveTest : public ContainerTestBase {
protected:
    std::unique_ptr<HostDirectoryDrive> TreeDrive() {
        m_tree.MakeDirectory("drive");
        UniqueFd root(open(m_tree.Path("drive").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return std::make_unique<HostDirectoryDrive>(m_state, m_containers, kDriveC, HostMedium::Fixed,
                                                    HostDriveAccess::ReadWrite, std::move(root), m_tree.Path("drive"));
    }

    // The room comes first because the other two are built with a reference to it; members are
    // destroyed in reverse order, so it also outlives them.
    DescriptorRoom m_room;
    HostDirectoryState m_state{m_room};
    OpenedContainers m_containers{m_room};
};

TEST_F(DriveTest, HostDirectoryDriveSearchesOpensAndWritesThroughItsOwnFiles) {
    std::unique_ptr<HostDirectoryDrive> drive = TreeDrive();
    m_tree.WriteFile("drive/GAMES/DOOM.EXE", "MZ doom");
    m_tree.WriteFile("drive/README.TXT", "read me");

    std::unique_ptr<DriveSearch> root;
    ASSERT_EQ(drive->StartSearch(PathOn(kDriveC, {}), EveryEntry(), root).AttemptError, DosError::None);
    std::vector<std::string> names = NamesFound(*root);
    std::sort(names.begin(), names.end());
    // Sorted first because the order of the host's entries is not part of the check. The root
    // lists no "." or "..", as on a DOS disk.
    EXPECT_EQ(names, (std::vector<std::string>{"GAMES", "README.TXT"}));
    std::unique_ptr<DriveSearch> games;
    ASSERT_EQ(drive->StartSearch(PathOn(kDriveC, {"GAMES"}), EveryEntry(), games).AttemptError, DosError::None);
    // Compared unsorted: in a subdirectory the two dot entries have to come first.
    EXPECT_EQ(NamesFound(*games), (std::vector<std::string>{".", "..", "DOOM.EXE"}));

    // Two handles of one file: what one writes, the other reads, as DOS
    // keeps one file behind both.
    std::unique_ptr<DriveFile> reader, writer;
    // The name is given in lower case although the host file is upper case, so the lookup must
    // ignore case.
    ASSERT_EQ(drive->OpenFile(PathOn(kDriveC, {"GAMES"}), "doom.exe", FileAccess::ReadOnly, reader).AttemptError,
              DosError::None);
    EXPECT_EQ(ReadWhole(*reader), "MZ doom");
    ASSERT_EQ(drive->OpenFile(PathOn(kDriveC, {"GAMES"}), "DOOM.EXE", FileAccess::ReadWrite, writer).AttemptError,
              DosError::None);
    uint16_t written = 0;
    uint32_t position = 0;
    ASSERT_EQ(writer->Write(reinterpret_cast<const uint8_t*>("ZM"), 2, written).AttemptError, DosError::None);
    // A write of zero bytes cuts the file at the current position, as in DOS. After "ZM" the
    // position is 2, so the 7 bytes of "MZ doom" shrink to 2.
    ASSERT_EQ(writer->Write(nullptr, 0, written).AttemptError, DosError::None);
    // The first ReadWhole left the reader at offset 7, now past the end of the file.
    ASSERT_EQ(reader->Seek(SeekOrigin::Start, 0, position).AttemptError, DosError::None);
    EXPECT_EQ(ReadWhole(*reader), "ZM");
    EXPECT_EQ(reader->Identity(), writer->Identity());
    EXPECT_EQ(writer->Close().AttemptError, DosError::None);
    EXPECT_EQ(m_tree.ReadFile("drive/GAMES/DOOM.EXE"), "ZM");
}

TEST_F(DriveTest, DriveMappedReadOnlyRefusesEveryChangeAfterThePathItCannotFind) {
    std::string image = MakeFatImage(m_tree, "floppy.img", 12, 1440, {"SUB"},
                                     {{"SUB/A.COM", ByteString(10, 1), kStamp, "+r"}});
    ByteString before = ReadHostFile(image);
    int hostError = 0;
    SharedContainer volume = OpenContainer(OpenFileByteSource(image, hostError));
    ASSERT_NE(volume, nullptr);
    FatImageDrive drive(volume, m_containers, m_room, 0, HostMedium::Removable, HostDriveAccess::ReadOnly, image);
    EXPECT_TRUE(drive.IsReadOnly());

    struct Case {
        const char* CaseDirectory;
        HostAttempt CaseAttempt;
    };
    // A drive mapped read-only is a write-protected disk.
    for (const Case& where : {Case{"SUB", HostAttempt{DosError::AccessDenied, EROFS}},
                              Case{"NOSUCH", HostAttempt{DosError::PathNotFound, 0}}}) {
        DosPath directory = PathOn(0, {where.CaseDirectory});
        std::unique_ptr<DriveFile> file;
        // All four changes must give the same answer. In SUB that is AccessDenied with EROFS; in
        // NOSUCH the missing path is reported first, with no host error, so being read-only does
        // not hide a wrong path.
        for (HostAttempt attempt : {drive.CreateFile(directory, "NEW.COM", 0, file), drive.DeleteFile(directory, "A.COM"),
                                    drive.RenameFile(directory, "A.COM", directory, "B.COM"),
                                    drive.RefusedChangeIn(directory)}) {
            EXPECT_EQ(attempt.AttemptError, where.CaseAttempt.AttemptError) << where.CaseDirectory;
            EXPECT_EQ(attempt.AttemptHostError, where.CaseAttempt.AttemptHostError) << where.CaseDirectory;
        }
    }
    DosPath sub = PathOn(0, {"SUB"});
    std::unique_ptr<DriveFile> file;
    EXPECT_EQ(drive.OpenFile(sub, "A.COM", FileAccess::ReadWrite, file).AttemptError, DosError::AccessDenied);
    EXPECT_EQ(file, nullptr);
    // Asking for write access to a missing file says the file is missing, not that access is
    // denied.
    EXPECT_EQ(drive.OpenFile(sub, "NONE.COM", FileAccess::ReadWrite, file).AttemptError, DosError::FileNotFound);
    // The attributes it has may be given again; any other word is refused.
    EXPECT_EQ(drive.SetAttributes(sub, "A.COM", FileAttribute::ReadOnly | FileAttribute::Archive).AttemptError,
              DosError::None);
    // A.COM was made with "+r", so Archive alone would take ReadOnly away and counts as a change.
    EXPECT_EQ(drive.SetAttributes(sub, "A.COM", FileAttribute::Archive).AttemptHostError, EROFS);
    ASSERT_EQ(drive.OpenFile(sub, "A.COM", FileAccess::ReadOnly, file).AttemptError, DosError::None);
    // Refused even though kStamp is the stamp the file already has; the leniency for attributes
    // does not extend to stamps.
    EXPECT_EQ(file->SetStamp(kStamp).AttemptHostError, EROFS);
    EXPECT_EQ(ReadHostFile(image), before);
}

TEST_F(DriveTest, PathCrossesIntoAnArchiveOnlyWhereNoHostDirectoryLeadsAndArchivesAreOpened) {
    std::unique_ptr<HostDirectoryDrive> drive = TreeDrive();
    m_tree.MakeDirectory("drive/PLAIN");
    std::string zip = MakeZip(m_tree, "games.zip", {{"SUB/GAME.COM", ByteString(20, 0xC3), kStamp, true}});
    WriteHostFile(m_tree.Path("drive/GAMES.ZIP"), ReadHostFile(zip));

    struct Case {
        ArchiveOpening CaseOpening;
        std::vector<std::string> CasePath;
        bool CaseInContainer;
        DosError CaseError;
    };
    const Case cases[] = {
        {ArchiveOpening::AsDirectories, {"PLAIN"}, false, DosError::None},
        {ArchiveOpening::AsDirectories, {"GAMES.ZIP"}, true, DosError::None},
        {ArchiveOpening::AsDirectories, {"GAMES.ZIP", "SUB"}, true, DosError::None},
        {ArchiveOpening::AsDirectories, {"GAMES.ZIP", "NOSUCH"}, false, DosError::PathNotFound},
        {ArchiveOpening::AsDirectories, {"NOSUCH"}, false, DosError::PathNotFound},
        {ArchiveOpening::LeftAsFiles, {"GAMES.ZIP"}, false, DosError::None},
    };
    for (const Case& test : cases) {
        // Set anew for each case on the container state the drive already refers to, so the drive
        // must follow the setting as it changes.
        m_containers.SetArchiveOpening(test.CaseOpening);
        HostAttempt attempt{};
        // The answer is a reference to whichever drive holds the path. A path that fails, even
        // inside the archive as with GAMES.ZIP and NOSUCH, gives the host drive itself and the
        // error in attempt, so both must be checked.
        Drive& holding = drive->DriveHolding(PathOn(kDriveC, test.CasePath), LastStep::MayBeTaken, attempt);
        std::string path = test.CasePath.back();
        EXPECT_EQ(attempt.AttemptError, test.CaseError) << path;
        EXPECT_EQ(&holding != drive.get(), test.CaseInContainer) << path;
    }
}

}  // namespace

// Tests of the fake platform itself, for the parts where a fault in the
// fake would make the core's tests prove the wrong thing: DOS path rules,
// the order and filtering of directory searches, injected faults, the
// critical-error hook, and the way a program ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake/FakePlatform.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Every name a search yields, until the error that ends it.
struct Listing {
    // Holds what was found before the search ended, so it can be filled even when End is an error.
    std::vector<std::string> Names;
    DosError End;
};

// Steps one record through FindFirst and FindNext until a call fails. End then tells a search that
// ran dry (NoMoreFiles) from one whose directory was not there (PathNotFound).
Listing ListAll(FakeDos& dos, const std::string& pattern, uint8_t mask) {
    Listing listing{{}, DosError::None};
    SearchRecord record{};
    DosError error = dos.FindFirst(record, FakeText(pattern), mask);
    while (!Failed(error)) {
        listing.Names.push_back(FakeString(record.Name()));
        error = dos.FindNext(record);
    }
    listing.End = error;
    return listing;
}

class FakePlatformTest : public ::testing::Test {
protected:
    void SetUp() override { platform.Install(); }

    // Must stand before the two references: members are initialised in the order of declaration,
    // and both references are taken from platform.
    FakePlatform platform;
    FakeDos& dos = platform.Dos();
    FakeConsole& console = platform.Screen();
};

// ---- Path resolution -------------------------------------------------------

struct PathCase {
    const char* Name;
    DosError Expected;
};

TEST_F(FakePlatformTest, PathsResolveFromDriveAndCurrentDirectoryWithDotsAndEightDotThreeCut) {
    dos.AddFile("C:\\DOS\\FORMAT.COM", Bytes("MZ"));
    dos.AddDrive('D');
    // Relative names in the table start from C:\DOS. The backslash at the end of the path is
    // accepted.
    ASSERT_EQ(dos.ChangeDirectory(FakeText("C:\\DOS\\")), DosError::None);

    // The two errors differ by where the path breaks. A missing last name in an existing directory
    // is FileNotFound; a missing directory, a missing drive or a file used as a directory is
    // PathNotFound. From C:\DOS the first ".." reaches the root, and a second one has nowhere to
    // go, so "..\..\FORMAT.COM" is PathNotFound too.
    const PathCase cases[] = {
        {"FORMAT.COM", DosError::None},
        {"format.com", DosError::None},
        {".\\FORMAT.COM", DosError::None},
        {"..\\DOS\\FORMAT.COM", DosError::None},
        {"C:FORMAT.COM", DosError::None},
        {"\\DOS\\FORMAT.COM", DosError::None},
        {"c:/dos/./format.com", DosError::None},
        {"C:\\DOS\\FORMAT.COMMAND", DosError::None},  // DOS cuts the extension to three
        {"C:\\DOS\\NONE.COM", DosError::FileNotFound},
        {"C:\\NODIR\\FORMAT.COM", DosError::PathNotFound},
        {"..\\..\\FORMAT.COM", DosError::PathNotFound},
        {"C:\\DOS\\FORMAT.COM\\X", DosError::PathNotFound},
        {"D:FORMAT.COM", DosError::FileNotFound},  // D: has its own current directory, the root
        {"E:\\FORMAT.COM", DosError::PathNotFound},
    };
    for (const PathCase& pathCase : cases) {
        FileHandle handle = 0;
        DosError error = dos.OpenFile(FakeText(pathCase.Name), FileAccess::ReadOnly, handle);
        EXPECT_EQ(error, pathCase.Expected) << pathCase.Name;
        if (!Failed(error)) {
            EXPECT_EQ(dos.CloseFile(handle), DosError::None);
        }
    }
    // An open asked for by a relative name is logged under the full path it resolved to, so a test
    // can match log lines without regard to the current directory.
    EXPECT_EQ(dos.CallLog()[1], "OpenFile C:\\DOS\\FORMAT.COM 0");
}

TEST_F(FakePlatformTest, ChangeDirectoryOnAnotherDriveLeavesTheCurrentDriveAlone) {
    dos.AddDrive('D');
    dos.AddDirectory("D:\\WORK\\DEEP");
    ASSERT_EQ(dos.ChangeDirectory(FakeText("d:\\work\\deep")), DosError::None);

    Text<64> directory;
    // Drives are numbered in two ways. CurrentDrive and SelectDrive count from 0 for A:, so C: is
    // 2 and D: is 3; GetCurrentDirectory counts from 1 for A:, so D: is 4, and keeps 0 for the
    // current drive.
    EXPECT_EQ(dos.CurrentDrive(), 2);
    ASSERT_EQ(dos.GetCurrentDirectory(4, directory), DosError::None);
    EXPECT_EQ(FakeString(directory), "WORK\\DEEP");
    ASSERT_EQ(dos.GetCurrentDirectory(0, directory), DosError::None);
    // The directory comes back without drive or leading backslash, which leaves an empty text for
    // the root.
    EXPECT_EQ(FakeString(directory), "");
    EXPECT_EQ(dos.GetCurrentDirectory(5, directory), DosError::InvalidDrive);
    // A missing drive has a different error in each call: InvalidDrive when its directory is asked
    // for, PathNotFound when it is to be changed.
    EXPECT_EQ(dos.ChangeDirectory(FakeText("E:\\")), DosError::PathNotFound);

    dos.SelectDrive(4);  // E: is not there: ignored
    EXPECT_EQ(dos.CurrentDrive(), 2);
    dos.SelectDrive(3);
    EXPECT_EQ(dos.CurrentDrive(), 3);
}

// ---- Directory search ----------------------------------------------------------

class FakeSearchTest : public FakePlatformTest {
protected:
    // The order of these calls is the order the searches must list, and it is not alphabetical, so
    // a fake that sorted its names would fail. The attributes are mixed so that each mask in the
    // tests lets a different set through.
    void SetUp() override {
        FakePlatformTest::SetUp();
        dos.AddFile("C:\\TOP\\ZED.COM", Bytes("z"));
        dos.AddFile("C:\\TOP\\ALPHA.EXE", Bytes("a"));
        dos.AddDirectory("C:\\TOP\\SUB");
        dos.AddFile("C:\\TOP\\HID.SYS", Bytes("h"), FileAttribute::Hidden | FileAttribute::System);
        dos.AddDirectory("C:\\TOP\\ARCDIR", FileAttribute::Directory | FileAttribute::Archive);
        dos.AddDirectory("C:\\TOP\\HIDDIR", FileAttribute::Directory | FileAttribute::Hidden);
        dos.AddFile("C:\\TOP\\README", Bytes("r"), FileAttribute::ReadOnly);
    }
};

struct SearchCase {
    const char* Pattern;
    uint8_t Mask;
    std::vector<std::string> Names;
};

TEST_F(FakeSearchTest, SearchListsDotsFirstThenInsertionOrderFilteredByMaskAndPattern) {
    // A mask admits entries rather than selecting them: a hidden, system or directory entry is
    // listed only if the mask holds each of those bits that it has, while read-only and archive
    // never keep an entry out. So 0x12 (directory and hidden) adds HIDDIR but not HID.SYS, which
    // also needs the system bit 0x04, and 0x27 shows HID.SYS but no directory. README, which is
    // read-only, appears even under mask 0.
    const SearchCase cases[] = {
        {"C:\\TOP\\*.*", 0x10, {".", "..", "ZED.COM", "ALPHA.EXE", "SUB", "ARCDIR", "README"}},
        {"C:\\TOP\\*.*", 0x27, {"ZED.COM", "ALPHA.EXE", "HID.SYS", "README"}},
        {"C:\\TOP\\*.*", 0x00, {"ZED.COM", "ALPHA.EXE", "README"}},
        {"C:\\TOP\\*.*", 0x12, {".", "..", "ZED.COM", "ALPHA.EXE", "SUB", "ARCDIR", "HIDDIR", "README"}},
        {"C:\\TOP\\*.COM", 0x10, {"ZED.COM"}},
        {"C:\\TOP\\?L*.*", 0x10, {"ALPHA.EXE"}},
        {"C:\\TOP\\*", 0x10, {".", "..", "SUB", "ARCDIR", "README"}},  // "*" alone: no extension
        {"C:\\TOP\\SU?", 0x10, {"SUB"}},
        {"C:\\TOP\\*.*", 0x08, {}},  // the volume label alone
        {"C:\\*.*", 0x10, {"TOP"}},   // a root has no "." and ".."
    };
    for (const SearchCase& searchCase : cases) {
        Listing listing = ListAll(dos, searchCase.Pattern, searchCase.Mask);
        // The mask is turned into an int for the message because a stream would print a uint8_t as
        // a character.
        EXPECT_EQ(listing.Names, searchCase.Names) << searchCase.Pattern << " mask " << int(searchCase.Mask);
        // This holds for the row with no names as well: a first search that matches nothing in an
        // existing directory ends with NoMoreFiles, not FileNotFound.
        EXPECT_EQ(listing.End, DosError::NoMoreFiles) << searchCase.Pattern;
    }
}

TEST_F(FakeSearchTest, SearchOfAMissingDirectoryIsPathNotFoundAndARelativePatternUsesTheCurrentDirectory) {
    EXPECT_EQ(ListAll(dos, "C:\\NONE\\*.*", 0x10).End, DosError::PathNotFound);
    // The path has no drive, so it is taken on C:. From here "*.*" searches the empty SUB, which
    // yields its two dot entries alone, and "..\Z*.*" searches TOP.
    ASSERT_EQ(dos.ChangeDirectory(FakeText("\\TOP\\SUB")), DosError::None);
    EXPECT_EQ(ListAll(dos, "*.*", 0x10).Names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(ListAll(dos, "..\\Z*.*", 0x10).Names, (std::vector<std::string>{"ZED.COM"}));
    EXPECT_EQ(ListAll(dos, "\\*.*", 0x10).Names, (std::vector<std::string>{"TOP"}));
}

TEST_F(FakeSearchTest, NestedSearchesKeepTheirPlaceInTheirOwnRecords) {
    SearchRecord outer{};
    SearchRecord inner{};
    ASSERT_EQ(dos.FindFirst(outer, FakeText("C:\\TOP\\*.*"), 0x10), DosError::None);
    ASSERT_EQ(dos.FindNext(outer), DosError::None);  // ".."
    // Started while outer stands on "..". If the fake kept one place for all searches, the next
    // step of outer would go on from ALPHA.EXE instead of giving ZED.COM.
    ASSERT_EQ(dos.FindFirst(inner, FakeText("C:\\TOP\\*.EXE"), 0x27), DosError::None);
    EXPECT_EQ(FakeString(inner.Name()), "ALPHA.EXE");
    ASSERT_EQ(dos.FindNext(outer), DosError::None);
    EXPECT_EQ(FakeString(outer.Name()), "ZED.COM");
    // ALPHA.EXE was the only match, so inner is at its end, and the checks after this show that
    // outer still holds the data of ZED.COM.
    EXPECT_EQ(dos.FindNext(inner), DosError::NoMoreFiles);
    // ZED.COM was added without naming an attribute, so this also pins the default that AddFile
    // gives.
    EXPECT_EQ(outer.SearchRecordAttribute, FileAttribute::Archive);
    // A copy: gtest binds its arguments to references, and one to a field
    // of the packed record would be misaligned.
    EXPECT_EQ(uint32_t{outer.SearchRecordSize}, 1u);
}

// ---- Files: access, stamps, lengths ------------------------------------------------

TEST_F(FakePlatformTest, ReadOnlyFileRefusesWriteAccessAndDirectoryBitCannotBeSet) {
    dos.AddFile("C:\\RO.COM", Bytes("abc"), FileAttribute::ReadOnly);
    FileHandle handle = 0;
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\RO.COM"), FileAccess::ReadWrite, handle), DosError::AccessDenied);
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\RO.COM"), FileAccess::WriteOnly, handle), DosError::AccessDenied);
    // The directory bit is refused and nothing changes. The next call replaces the whole attribute
    // byte, so 0x20 also takes the read-only bit away, and that is why the last open for writing
    // succeeds.
    EXPECT_EQ(dos.SetAttributes(FakeText("C:\\RO.COM"), 0x10), DosError::AccessDenied);
    EXPECT_EQ(dos.SetAttributes(FakeText("C:\\RO.COM"), 0x20), DosError::None);
    EXPECT_EQ(dos.Attributes("C:\\RO.COM"), 0x20);
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\RO.COM"), FileAccess::ReadWrite, handle), DosError::None);
}

TEST_F(FakePlatformTest, WriteOfZeroBytesCutsAtThePositionAndWritesPastTheEndFillWithZeros) {
    dos.AddFile("C:\\F.COM", Bytes("0123456789"));
    FileHandle handle = 0;
    uint32_t position = 0;
    uint16_t count = 0;
    ASSERT_EQ(dos.OpenFile(FakeText("C:\\F.COM"), FileAccess::ReadWrite, handle), DosError::None);
    // The position decides the cut: with ten bytes in the file and the position at 4, the write of
    // no bytes leaves "0123".
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Start, 4, position), DosError::None);
    ASSERT_EQ(dos.WriteFile(handle, nullptr, 0, count), DosError::None);
    EXPECT_EQ(dos.FileBytes("C:\\F.COM"), Bytes("0123"));
    // The offset counts from the new end, 4, so the position becomes 6, two bytes past the last
    // one. The write of "xy" then has to fill places 4 and 5 with zeros before its own bytes land
    // at 6 and 7.
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::End, 2, position), DosError::None);
    EXPECT_EQ(position, 6u);
    ASSERT_EQ(dos.WriteFile(handle, "xy", 2, count), DosError::None);
    EXPECT_EQ(dos.FileBytes("C:\\F.COM"), (std::vector<uint8_t>{'0', '1', '2', '3', 0, 0, 'x', 'y'}));

    uint8_t byte = 0;
    EXPECT_EQ(dos.ReadFile(handle, &byte, 1, count), DosError::None);  // at the end: success, nothing read
    EXPECT_EQ(count, 0);
}

TEST_F(FakePlatformTest, StampSetOnAHandleLandsAtCloseAndALaterWriteReplacesItWithNow) {
    // The seconds in the three stamps are even because a DOS stamp counts them in steps of two.
    // The stamps differ from one another, so each check can tell which one was stored.
    const uint32_t original = FakeStamp(1992, 3, 4, 5, 6, 8);
    const uint32_t wanted = FakeStamp(1990, 1, 2, 3, 4, 6);
    const uint32_t now = FakeStamp(2001, 2, 3, 4, 5, 6);
    dos.SetNowStamp(now);
    dos.AddFile("C:\\S.COM", Bytes("s"), FileAttribute::Archive, original);
    FileHandle handle = 0;
    uint16_t count = 0;
    uint32_t stamp = 0;

    ASSERT_EQ(dos.OpenFile(FakeText("C:\\S.COM"), FileAccess::ReadWrite, handle), DosError::None);
    ASSERT_EQ(dos.SetTimeStamp(handle, wanted), DosError::None);
    EXPECT_EQ(dos.TimeStamp("C:\\S.COM"), original);  // not before the close
    // Until the close there are two answers: the handle already reports the new stamp, while the
    // file by its name still has the old one.
    ASSERT_EQ(dos.GetTimeStamp(handle, stamp), DosError::None);
    EXPECT_EQ(stamp, wanted);
    ASSERT_EQ(dos.CloseFile(handle), DosError::None);
    EXPECT_EQ(dos.TimeStamp("C:\\S.COM"), wanted);

    ASSERT_EQ(dos.OpenFile(FakeText("C:\\S.COM"), FileAccess::ReadWrite, handle), DosError::None);
    // Here the stamp is set before the write, and the write overrides it, so the close stores the
    // present time. Code that wants to keep a file's stamp must set it after its last write.
    ASSERT_EQ(dos.SetTimeStamp(handle, original), DosError::None);
    ASSERT_EQ(dos.WriteFile(handle, "t", 1, count), DosError::None);
    ASSERT_EQ(dos.CloseFile(handle), DosError::None);
    EXPECT_EQ(dos.TimeStamp("C:\\S.COM"), now);
}

TEST_F(FakePlatformTest, RenameOntoAnExistingNameIsRefusedAndAMoveKeepsTheBytes) {
    dos.AddFile("C:\\A.COM", Bytes("a"));
    dos.AddFile("C:\\B.COM", Bytes("b"));
    dos.AddDirectory("C:\\SUB");
    // The target is given in lower case and still meets B.COM, since names are compared without
    // regard to case. The move below shows the same from the other side: "moved.com" is stored as
    // MOVED.COM.
    EXPECT_EQ(dos.RenameFile(FakeText("C:\\A.COM"), FakeText("C:\\b.com")), DosError::AccessDenied);
    EXPECT_EQ(dos.RenameFile(FakeText("C:\\A.COM"), FakeText("C:\\SUB\\moved.com")), DosError::None);
    EXPECT_FALSE(dos.Exists("C:\\A.COM"));
    EXPECT_EQ(dos.ListNames("C:\\SUB"), (std::vector<std::string>{"MOVED.COM"}));
    EXPECT_EQ(dos.FileBytes("C:\\SUB\\MOVED.COM"), Bytes("a"));
}

// ---- Fault injection ----------------------------------------------------------

// Another run holding a file: it may be read, but neither held nor opened
// denying writes.  The attribute calls of an identity reach only its file,
// or, once another file took the name, the file this program holds.
TEST_F(FakePlatformTest, AFileAnotherRunHoldsRefusesHoldsAndDenyingOpensAndIdentitiesKeepToTheirFile) {
    dos.AddFile("C:\\X.COM", Bytes("examined"), FileAttribute::ReadOnly | FileAttribute::Archive);
    FileHandle examined = 0;
    ASSERT_EQ(dos.OpenFile(FakeText("C:\\X.COM"), FileAccess::ReadOnly, examined), DosError::None);
    FileIdentity identity{};
    // The identity is taken from the open handle and so belongs to the file, not to its name. The
    // renames further down depend on this.
    dos.IdentifyFile(examined, identity);
    dos.HoldForAnotherRun("C:\\X.COM");
    FileHandle other = 0;
    EXPECT_EQ(dos.HoldFile(examined), DosError::SharingViolation);
    // What is refused is the demand to deny writes. The same open without a sharing mode passes
    // just below, so a file in use by another run can still be read.
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\X.COM"), FileAccess::ReadOnly, FileSharing::DenyWrite, other),
              DosError::SharingViolation);
    ASSERT_EQ(dos.OpenFile(FakeText("C:\\X.COM"), FileAccess::ReadOnly, other), DosError::None);
    ASSERT_EQ(dos.CloseFile(other), DosError::None);
    dos.HoldForAnotherRun("C:\\X.COM", false);
    // From here until ReleaseHeldFile this program holds the file, which lets SetAttributesOfFile
    // find it after its name has gone to another file.
    ASSERT_EQ(dos.HoldFile(examined), DosError::None);
    EXPECT_EQ(dos.CallLog().back(), "HoldFile C:\\X.COM");

    ASSERT_EQ(dos.RenameFile(FakeText("C:\\X.COM"), FakeText("C:\\KEPT.COM")), DosError::None);
    dos.AddFile("C:\\X.COM", Bytes("other"), FileAttribute::Archive);
    uint16_t attributes = 0;
    // The two calls part ways once X.COM is a different file. Reading looks only at the file now
    // under the name and is refused on a mismatch; setting goes on to the held file, so KEPT.COM
    // becomes hidden and the new X.COM keeps its archive bit.
    EXPECT_EQ(dos.GetAttributesOfFile(FakeText("C:\\X.COM"), identity, attributes), DosError::AccessDenied);
    EXPECT_EQ(dos.SetAttributesOfFile(FakeText("C:\\X.COM"), identity, FileAttribute::Hidden), DosError::None);
    EXPECT_EQ(dos.Attributes("C:\\KEPT.COM"), FileAttribute::Hidden);
    EXPECT_EQ(dos.Attributes("C:\\X.COM"), FileAttribute::Archive);
    dos.ReleaseHeldFile();
    // With the hold gone, setting has no file to fall back on and is refused like reading, and
    // neither file changes.
    EXPECT_EQ(dos.SetAttributesOfFile(FakeText("C:\\X.COM"), identity, FileAttribute::Archive), DosError::AccessDenied);
    EXPECT_EQ(dos.Attributes("C:\\KEPT.COM"), FileAttribute::Hidden);
    EXPECT_EQ(dos.Attributes("C:\\X.COM"), FileAttribute::Archive);
    // Under its new name the file matches its identity again, so no hold is needed.
    ASSERT_EQ(dos.GetAttributesOfFile(FakeText("C:\\KEPT.COM"), identity, attributes), DosError::None);
    EXPECT_EQ(attributes, FileAttribute::Hidden);
}

TEST_F(FakePlatformTest, FailNextHitsOnlyMatchingPathsAndOnlyAsOftenAsAsked) {
    dos.AddFile("C:\\DIR\\X.COM", Bytes("x"));
    dos.AddFile("C:\\Y.COM", Bytes("y"));
    // The pattern is compared without regard to case and need only be part of the path: "x.com"
    // hits C:\DIR\X.COM. The open of Y.COM does not match and uses up neither of the two failures.
    dos.FailNext(FakeOperation::OpenFile, DosError::GeneralFailure, 2, "x.com");
    FileHandle handle = 0;

    EXPECT_EQ(dos.OpenFile(FakeText("C:\\Y.COM"), FileAccess::ReadOnly, handle), DosError::None);
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\DIR\\X.COM"), FileAccess::ReadOnly, handle), DosError::GeneralFailure);
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\DIR\\X.COM"), FileAccess::ReadOnly, handle), DosError::GeneralFailure);
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\DIR\\X.COM"), FileAccess::ReadOnly, handle), DosError::None);
    // One handle is for Y.COM and one for the third open of X.COM; the two failed opens left none
    // behind.
    EXPECT_EQ(dos.OpenHandleCount(), 2);
}

TEST_F(FakePlatformTest, WriteLimitShortensTheWriteThatFillsTheDiskWithoutAnError) {
    FileHandle handle = 0;
    uint16_t written = 0;
    ASSERT_EQ(dos.CreateFile(FakeText("C:\\OUT.TXT"), FileAttribute::Archive, handle), DosError::None);
    // The limit is a budget shared by the writes that follow. "abc" takes three of the five bytes,
    // "defg" gets the remaining two, and "h" gets none. Each call still answers None, as DOS does
    // on a full disk, so a caller can notice the shortage only by comparing the count with what it
    // asked for.
    dos.LimitWrites(5);
    EXPECT_EQ(dos.WriteFile(handle, "abc", 3, written), DosError::None);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(dos.WriteFile(handle, "defg", 4, written), DosError::None);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(dos.WriteFile(handle, "h", 1, written), DosError::None);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(dos.FileBytes("C:\\OUT.TXT"), Bytes("abcde"));
}

// A full disk has no room for new bytes, but a file's own bytes can always
// be written over; a write made short on purpose takes what it was given.
TEST_F(FakePlatformTest, FullDiskStillTakesBytesWrittenOverTheFilesOwnAndAShortenedWriteReportsItsCount) {
    FileHandle handle = 0;
    uint16_t written = 0;
    uint32_t position = 0;
    ASSERT_EQ(dos.CreateFile(FakeText("C:\\OUT.TXT"), FileAttribute::Archive, handle), DosError::None);
    ASSERT_EQ(dos.WriteFile(handle, "abcd", 4, written), DosError::None);
    // Only bytes that make the file longer count against the limit. "XYZW" starts at 2 in a file
    // of four bytes: X and Y replace c and d at no cost, Z takes the one new byte allowed, and W
    // is dropped, which gives a count of 3.
    dos.LimitWrites(1);
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Start, 2, position), DosError::None);
    EXPECT_EQ(dos.WriteFile(handle, "XYZW", 4, written), DosError::None);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(dos.FileBytes("C:\\OUT.TXT"), Bytes("abXYZ"));

    dos.RemoveWriteLimit();
    // Of the next three writes, the first passes whole, the second takes one byte, and the third
    // is whole again. The position moves by the bytes taken, not by those asked for: "12" fills 0
    // and 1, "3" lands at 2, and "56" follows at 3 and 4.
    dos.ShortenNextWrites(1, 1, "C:\\OUT.TXT", 1);
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Start, 0, position), DosError::None);
    EXPECT_EQ(dos.WriteFile(handle, "12", 2, written), DosError::None);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(dos.WriteFile(handle, "34", 2, written), DosError::None);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(dos.WriteFile(handle, "56", 2, written), DosError::None);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(dos.FileBytes("C:\\OUT.TXT"), Bytes("12356"));
}

// A write of no bytes that is ignored answers success and leaves the
// length, for the matching file only and only as often as asked; a write
// of bytes goes on as always.
TEST_F(FakePlatformTest, AnIgnoredCutAnswersSuccessAndLeavesTheLengthOfTheMatchingFileOnly) {
    dos.AddFile("C:\\A.COM", Bytes("0123456789"));
    dos.AddFile("C:\\B.COM", Bytes("0123456789"));
    // One cut of A.COM is let through and the one after it is ignored.
    dos.IgnoreNextCuts(1, "A.COM", 1);
    FileHandle a = 0;
    FileHandle b = 0;
    uint32_t position = 0;
    uint16_t written = 0;
    ASSERT_EQ(dos.OpenFile(FakeText("C:\\A.COM"), FileAccess::ReadWrite, a), DosError::None);
    ASSERT_EQ(dos.OpenFile(FakeText("C:\\B.COM"), FileAccess::ReadWrite, b), DosError::None);
    struct Step {
        FileHandle Handle;
        uint32_t CutAt;
        const char* File;
        const char* Left;
    };
    // The order matters, since the steps use up one shared count. The cut of B.COM comes first to
    // show that it does not touch the count for A.COM. Then A.COM goes from ten bytes to nine,
    // stays at nine although 5 was asked for, and reaches 5 when the same cut is repeated.
    const Step steps[] = {
        {b, 8, "C:\\B.COM", "01234567"},  // another file's cut
        {a, 9, "C:\\A.COM", "012345678"},  // let through
        {a, 5, "C:\\A.COM", "012345678"},  // ignored
        {a, 5, "C:\\A.COM", "01234"},      // used up
    };
    for (const Step& step : steps) {
        ASSERT_EQ(dos.SeekFile(step.Handle, SeekOrigin::Start, static_cast<int32_t>(step.CutAt), position), DosError::None);
        // The answer is None in the ignored case too, so only the length of the file afterwards
        // tells whether the cut took place.
        EXPECT_EQ(dos.WriteFile(step.Handle, nullptr, 0, written), DosError::None) << step.Left;
        EXPECT_EQ(dos.FileBytes(step.File), Bytes(step.Left));
    }
}

// ---- Critical errors ----------------------------------------------------------------

std::vector<uint8_t> g_codesSeen;
// The answers are given out from the front, one for each call of the handler. They live outside
// the fixture because the hook is a plain function and cannot reach a fixture's members.
std::vector<CriticalErrorAction> g_answers;

CriticalErrorAction ScriptedHandler(uint8_t code) {
    g_codesSeen.push_back(code);
    // front() needs an element, so a test must queue at least one answer for each critical error
    // it lets happen.
    CriticalErrorAction answer = g_answers.front();
    g_answers.erase(g_answers.begin());
    return answer;
}

class FakeCriticalErrorTest : public FakePlatformTest {
protected:
    // The two lists outlive a test, so they are emptied before each one; otherwise the codes and
    // unused answers of one test would show up in the next.
    void SetUp() override {
        FakePlatformTest::SetUp();
        g_codesSeen.clear();
        g_answers.clear();
        dos.AddFile("C:\\DISK.COM", Bytes("d"));
        dos.HookCriticalErrors(ScriptedHandler);
    }
};

TEST_F(FakeCriticalErrorTest, RetryRepeatsUntilTheRaisedAttemptsAreUsedUpThenTheCallSucceeds) {
    // The error with code 2 is raised on the first three attempts at the open. Each Retry starts
    // another attempt, so the handler sees the code three times and the fourth attempt opens the
    // file.
    dos.RaiseCriticalError(FakeOperation::OpenFile, 2, "C:\\DISK.COM", 3);
    g_answers = {CriticalErrorAction::Retry, CriticalErrorAction::Retry, CriticalErrorAction::Retry};
    FileHandle handle = 0;
    EXPECT_EQ(dos.OpenFile(FakeText("C:\\DISK.COM"), FileAccess::ReadOnly, handle), DosError::None);
    EXPECT_EQ(g_codesSeen, (std::vector<uint8_t>{2, 2, 2}));
    // The attempts that raised the error opened nothing, so a single handle is open.
    EXPECT_EQ(dos.OpenHandleCount(), 1);
}

TEST_F(FakeCriticalErrorTest, FailMakesTheCallFailOnInterrupt24AndChangesNothing) {
    dos.RaiseCriticalError(FakeOperation::DeleteFile, 12);
    g_answers = {CriticalErrorAction::Fail};
    // The caller gets the one general error for a failed critical error, not the code 12, which
    // only the handler sees.
    EXPECT_EQ(dos.DeleteFile(FakeText("C:\\DISK.COM")), DosError::FailedOnInterrupt24);
    EXPECT_TRUE(dos.Exists("C:\\DISK.COM"));
    EXPECT_EQ(g_codesSeen, (std::vector<uint8_t>{12}));
}

TEST_F(FakeCriticalErrorTest, TerminateEndsTheProgramWith255BeforeTheCallReturns) {
    dos.RaiseCriticalError(FakeOperation::ReadFile, 11, "DISK.COM");
    g_answers = {CriticalErrorAction::Terminate};
    bool returned = false;
    FakeRunResult result = RunProgramUntilEnd(platform, [&] {
        FileHandle handle = 0;
        uint8_t byte = 0;
        uint16_t read = 0;
        IgnoreResult(Dos().OpenFile(FakeText("C:\\DISK.COM"), FileAccess::ReadOnly, handle));
        // Clears the open from the log, so the comparison below starts with the read.
        dos.ClearCallLog();
        IgnoreResult(Dos().ReadFile(handle, &byte, 1, read));
        // Stays out of reach: Terminate ends the run from inside ReadFile, so the flag remains
        // false.
        returned = true;
    });
    EXPECT_TRUE(result.ProgramEnded);
    EXPECT_EQ(result.ExitCode, 255);
    EXPECT_FALSE(returned);
    // The order is part of the check: the read is logged before the error it raises, the handler's
    // answer comes next, and the end of the program last.
    EXPECT_EQ(dos.CallLog(), (std::vector<std::string>{"ReadFile C:\\DISK.COM 1", "CriticalError 11 Terminate",
                                                       "EndProgram 255"}));
    EXPECT_EQ(dos.OpenHandleCount(), 0);  // DOS closes what the program left open
}

// ---- The end of the program ----------------------------------------------------

int g_closingHookRuns = 0;

// Ends the program from inside the hook. If the hook were still set at that moment, it would be
// called again by its own EndProgram, without end.
void ClosingHookThatEndsAgain() {
    ++g_closingHookRuns;
    Dos().EndProgram(7);
}

TEST_F(FakePlatformTest, ClosingHookRunsOnceEvenWhenItEndsTheProgramItself) {
    g_closingHookRuns = 0;
    bool continued = false;
    FakeRunResult result = RunProgramUntilEnd(platform, [&] {
        Dos().SetClosingHook(ClosingHookThatEndsAgain);
        Dos().EndProgram(3);
        continued = true;
    });
    EXPECT_TRUE(result.ProgramEnded);
    // The code of the later EndProgram, inside the hook, replaces the 3 that started the ending.
    EXPECT_EQ(result.ExitCode, 7);
    EXPECT_EQ(g_closingHookRuns, 1);
    EXPECT_FALSE(continued);
    EXPECT_EQ(dos.ExitCode(), 7);
}

TEST_F(FakePlatformTest, BodyThatReturnsIsNoProgramEndAndEndProgramOutsideARunThrows) {
    FakeRunResult result = RunProgramUntilEnd(platform, [] {});
    EXPECT_FALSE(result.ProgramEnded);
    // The exit code is an optional value, so a program that has not ended is told apart from one
    // that ended with 0.
    EXPECT_FALSE(dos.ExitCode().has_value());
    // With no RunProgramUntilEnd around it to turn the end into a result, the exception reaches
    // the caller.
    EXPECT_THROW(dos.EndProgram(1), FakeProgramEnded);
}

TEST_F(FakePlatformTest, PendingBreakEndsTheProgramAtTheNextWriteBeforeTheCharacterShows) {
    FakeRunResult result = RunProgramUntilEnd(platform, [&] {
        Screen().Write('A');
        // Setting the break does nothing by itself. It takes effect inside the next Write, which
        // ends the program with 255 before B is put on the screen.
        console.SetBreakPending();
        Screen().Write('B');
    });
    EXPECT_TRUE(result.ProgramEnded);
    EXPECT_EQ(result.ExitCode, 255);
    EXPECT_EQ(console.RowText(1), "A");
}

// ---- Console line log ------------------------------------------------------------

TEST_F(FakePlatformTest, LineLogKeepsRowsLeftByLineFeedOrWrapButNotOverwrittenNames) {
    auto write = [&](const std::string& text) {
        for (char character : text) console.Write(static_cast<uint8_t>(character));
    };
    // Both names are eight characters long, so after the carriage return the second covers the
    // first completely, and no trace of A.COM is left when the line feed moves the row into the
    // log. The spaces before the line end are trimmed.
    write("C:\\A.COM");
    write("\r");
    write("C:\\B.COM -- found  \r\n");
    // The 80 characters fill the row, so the text wraps and the full row enters the log without a
    // line feed. "tail" stays on the cursor's row, which FinalRows includes and LineLog does not.
    write(std::string(80, 'x') + "tail");
    EXPECT_EQ(console.LineLog(), (std::vector<std::string>{"C:\\B.COM -- found", std::string(80, 'x')}));
    EXPECT_EQ(console.FinalRows(),
              (std::vector<std::string>{"C:\\B.COM -- found", std::string(80, 'x'), "tail"}));
    // The literal is broken after \x82 because a hex escape takes in every hex digit that follows,
    // and the d and e of "dett" would be read as part of it.
    EXPECT_EQ(Utf8ToCp437("Írásvédett"), "\x8D" "r\xA0" "sv\x82" "dett");
}

TEST_F(FakePlatformTest, EmptyKeyScriptAnswersEscAndKeyPressedSeesTheQueueOnlyWhenAsked) {
    console.QueueKeys("\r");
    // A key is waiting, but KeyPressed denies it until the mode is changed, while ReadKey takes
    // from the queue in either case.
    EXPECT_FALSE(console.KeyPressed());
    console.SetKeyPressedMode(FakeKeyPressedMode::ReportQueue);
    EXPECT_TRUE(console.KeyPressed());
    EXPECT_EQ(console.ReadKey(), '\r');
    EXPECT_FALSE(console.KeyPressed());
    // An empty queue yields 27, the code of Esc, instead of waiting, so a run that asks for more
    // keys than were queued does not hang.
    EXPECT_EQ(console.ReadKey(), 27);
}

TEST_F(FakePlatformTest, InterruptVectorsComeFromTheMemoryTableUnlessSetOnTheDos) {
    platform.Memory().SetInterruptVector(0x21, 0x1234, 0x5678);
    uint16_t segment = 0, offset = 0;
    dos.GetInterruptVector(0x21, segment, offset);
    EXPECT_EQ(segment, 0x1234);
    EXPECT_EQ(offset, 0x5678);
    // A vector set through the DOS call takes precedence over the one in the memory table from
    // then on.
    dos.SetInterruptVector(0x21, 0xF000, 0x1111);
    dos.GetInterruptVector(0x21, segment, offset);
    EXPECT_EQ(segment, 0xF000);
    EXPECT_EQ(offset, 0x1111);
    // The word at 0040:0013 is where the BIOS keeps the size of conventional memory in kilobytes.
    EXPECT_EQ(Memory().ReadWord(0x0040, 0x0013), 640);
    // FFFF:0010 is FFFF0h + 10h = 100000h, the first address above the megabyte, and it reads as
    // 0.
    EXPECT_EQ(Memory().ReadWord(0xFFFF, 0x0010), 0);  // past the megabyte
}

}  // namespace

/*
 * Checks a DOS file layer that runs over real host directories: its names, searches, attributes,
 * handles, drives, critical errors and program end. Each test builds files in a temporary tree,
 * makes a host over it, acts through DOS paths and then compares the answers with what the tree
 * itself holds. The program's end is turned into an exception, so a test can go on after it. A few
 * values outside the fixture, namely the scripted handler's answers and codes, the closing hook's
 * count and the injected host errors, are shared by the tests, so they are put back before each
 * one. Tests that touch descriptor limits, the working directory or the time zone change the whole
 * process and put it back themselves.
 */
#include "platform/host/HostDos.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "platform/host/HostFileFacts.h"
#include "tests/host/HostDescriptorLimit.h"
#include "tests/support/HostTestTree.h"
#include "tests/support/ScriptedCriticalErrors.h"

namespace {

using HostTest::DescriptorsTaken;
using HostTest::HandlerAnswers;
using HostTest::HandlerCodes;
using HostTest::ScriptedHandler;
using HostTest::DosText;
using HostTest::StringOf;
using HostTest::TestTree;

// Thrown by the exit callback that MakeHost installs. Ending the program must not return to its
// caller, and an exception gives that without ending the test process, while carrying the exit
// code to the catch.
struct ProgramEnded {
    uint8_t EndedExitCode;
};

// These numbers count from 1, and 0 stands for the current drive in the calls that take them.
// CurrentDrive and SelectDrive count from 0 instead, so C: is 3 here but 2 there.
constexpr uint8_t kDriveA = 1, kDriveC = 3, kDriveD = 4, kDriveN = 14, kDriveQ = 17;  // 1 = A:

// The hook is a plain function without an argument for state, so its count and the host it should
// end live at namespace scope. SetUp resets both, or one test's count would leak into the next.
int ClosingHookRuns = 0;
HostDos* HostEndedFromHook = nullptr;
void CountingClosingHook() {
    ++ClosingHookRuns;
    // The count goes up before this call, because EndProgram leaves by an exception and nothing
    // after it in the hook would run. The code 7 differs from the codes the tests pass, which
    // shows whose ending won.
    if (HostEndedFromHook != nullptr) HostEndedFromHook->EndProgram(7);
}

// Gives each test its own host tree and a host made on demand. The host is not made in SetUp,
// because many tests must lay out files, links, modes or a working directory before it exists.
class HostDosTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default drive needs this directory to exist: a mapping whose directory is missing is
        // no drive at all, as the test without a usable C: shows.
        Tree.MakeDirectory("drive");
        HandlerAnswers.clear();
        HandlerCodes.clear();
        ClosingHookRuns = 0;
        HostEndedFromHook = nullptr;
        // Cleared both here and in TearDown. An injected error that a test did not use up would
        // otherwise strike the first host call of whichever test runs next.
        TestSeamClearInjectedHostErrors();
    }
    void TearDown() override { TestSeamClearInjectedHostErrors(); }

    // Replaces the host of the test, so a second call gives a fresh one over the same tree with no
    // memory of earlier calls. The new host is built before the old one is destroyed, and a
    // reference returned earlier dies with the old one.
    HostDos& MakeHost(std::vector<HostDriveMapping> drives = {}) {
        if (drives.empty()) drives.push_back(HostDriveMapping{'C', Tree.Path("drive"), HostDriveKind::Fixed});
        Host = std::make_unique<HostDos>(std::move(drives), "c:\\tubran.exe", " /ALL", [](uint8_t exitCode) {
            throw ProgramEnded{exitCode};
        });
        return *Host;
    }

    FileHandle Open(const char* name, FileAccess access = FileAccess::ReadOnly) {
        return HostTest::OpenDosFile(*Host, name, access);
    }

    std::string ReadAll(FileHandle handle) { return HostTest::ReadToEnd(*Host, handle, 1000); }

    // Reads through a whole open, read and close, so each call hands its handle back. Without the
    // close, loops over many files would run into the fifteen handles a program has.
    std::string ReadFileByDosName(const char* name) {
        FileHandle handle = Open(name);
        std::string bytes = ReadAll(handle);
        EXPECT_EQ(Host->CloseFile(handle), DosError::None);
        return bytes;
    }

    void Write(FileHandle handle, const std::string& bytes) { HostTest::WriteAllBytes(*Host, handle, bytes); }

    // Every name a search returns, in its order, and the error that ended it.
    std::vector<std::string> List(const char* pattern, uint8_t mask, DosError* ending = nullptr,
                                  SearchUse use = SearchUse::EveryField) {
        std::vector<std::string> names;
        SearchRecord record{};
        // The first error ends the list, whether it comes from FindFirst or FindNext. An empty
        // list can therefore mean a missing directory as well as no match, and a test that cares
        // passes ending to tell them apart.
        DosError error = Host->FindFirst(record, DosText(pattern), mask, use);
        while (error == DosError::None) {
            names.push_back(StringOf(record.Name()));
            error = Host->FindNext(record);
        }
        if (ending != nullptr) *ending = error;
        return names;
    }

    std::string CurrentDirectory(uint8_t drive = 0) {
        Text<64> directory;
        EXPECT_EQ(Host->GetCurrentDirectory(drive, directory), DosError::None);
        return StringOf(directory.View());
    }

    uint16_t AttributesOf(const char* name) {
        // A value no test expects, so a call that fails without writing the word cannot pass for a
        // file with no attributes set.
        uint16_t attributes = 0xFFFF;
        EXPECT_EQ(Host->GetAttributes(DosText(name), attributes), DosError::None) << name;
        return attributes;
    }

    void SetXattr(const std::string& relative, const std::string& value) {
        // ASSERT leaves only this helper, not the test that called it. A tree on a file system
        // that refuses the attribute thus marks the test as failed here, and the checks after it
        // may fail as a consequence.
        ASSERT_EQ(setxattr(Tree.Path(relative).c_str(), kDosAttributeXattr, value.data(), value.size(), 0), 0)
            << relative;
    }

    // A plain, a hidden (by its dot), a system and a read-only file, and a
    // plain and a hidden directory.
    void WriteEntriesOfEveryAttribute() {
        Tree.WriteFile("drive/NORMAL.TXT", "");
        Tree.WriteFile("drive/.hidfile", "");
        Tree.WriteFile("drive/SYSTEM.SYS", "");
        SetXattr("drive/SYSTEM.SYS", "0x04");
        Tree.WriteFile("drive/RO.TXT", "");
        // The mode comes last in setting up a read-only file, since its contents have to be
        // written while it still allows writing.
        chmod(Tree.Path("drive/RO.TXT").c_str(), 0444);
        Tree.MakeDirectory("drive/DIR");
        Tree.MakeDirectory("drive/.hiddir");
    }
    std::string XattrOf(const std::string& relative) {
        char value[64];
        ssize_t length = getxattr(Tree.Path(relative).c_str(), kDosAttributeXattr, value, sizeof value);
        return length < 0 ? "<none>" : std::string(value, static_cast<size_t>(length));
    }

    void SetModificationTime(const std::string& relative, timespec time) {
        // The first entry is the access time, which UTIME_OMIT leaves alone, so only the
        // modification time moves.
        timespec times[2] = {{0, UTIME_OMIT}, time};
        ASSERT_EQ(utimensat(AT_FDCWD, Tree.Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Declared before Host, so it is destroyed after it: the host closes its files and directories
    // while the tree is still there.
    TestTree Tree;
    std::unique_ptr<HostDos> Host;
};

// ---------------------------------------------------------------- names

TEST_F(HostDosTest, LookupIsCaseInsensitiveAndFindsTheHostFileBehindAnAlias) {
    Tree.WriteFile("drive/LongFileName.txt", "long");
    Tree.WriteFile("drive/readme.txt", "plain");
    MakeHost();
    // The alias takes the first six letters in upper case, then ~1, then the extension. Both
    // spellings of the case must reach the same host file, whose own name stays as it was written.
    EXPECT_EQ(ReadFileByDosName("C:\\LONGFI~1.TXT"), "long");
    EXPECT_EQ(ReadFileByDosName("c:\\longfi~1.txt"), "long");
    EXPECT_EQ(ReadFileByDosName("README.TXT"), "plain");
    EXPECT_EQ(ReadFileByDosName("\\ReadMe.Txt"), "plain");
    FileHandle handle = 0;
    // A DOS name has at most eight and three characters, and creating a file shows longer ones
    // being cut. The long spelling is therefore not a way to the file, which DOS knows by its
    // alias only.
    EXPECT_EQ(Host->OpenFile(DosText("C:\\LongFileName.txt"), FileAccess::ReadOnly, handle), DosError::FileNotFound);
}

// Two host files can share one DOS name once case is ignored. The first keeps A.COM and the other
// must get a numbered alias, because otherwise one of them could be listed twice or never opened.
TEST_F(HostDosTest, NamesDifferingOnlyInCaseGetOnePlainNameAndOneAlias) {
    Tree.WriteFile("drive/A.COM", "upper");
    Tree.WriteFile("drive/a.com", "lower");
    MakeHost();
    std::vector<std::string> names = List("C:\\*.*", 0);
    // The search gives the host directory's order, which depends on the file system, so the names
    // are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A.COM", "A~1.COM"}));
    EXPECT_EQ(ReadFileByDosName("C:\\A.COM"), "upper");
    EXPECT_EQ(ReadFileByDosName("C:\\A~1.COM"), "lower");
}

// Aliases are not stored anywhere in the tree, so a second host has to arrive at the same ones by
// itself. Comparing contents as well as names shows that each alias still leads to the same file
// and not just that the same set of names came out.
TEST_F(HostDosTest, AliasesStayTheSameForAnotherHostOverTheSameDirectory) {
    for (int index = 0; index < 12; ++index)
        Tree.WriteFile("drive/Long Report " + std::to_string(index) + ".document", std::to_string(index));
    MakeHost();
    std::vector<std::string> first = List("C:\\*.*", 0);
    std::vector<std::string> contents;
    for (const std::string& name : first) contents.push_back(ReadFileByDosName(("C:\\" + name).c_str()));
    MakeHost();
    std::vector<std::string> again = List("C:\\*.*", 0);
    EXPECT_EQ(again, first);
    for (size_t index = 0; index < again.size(); ++index)
        EXPECT_EQ(ReadFileByDosName(("C:\\" + again[index]).c_str()), contents[index]);
    // Up to ~9 the stem keeps six letters. A two-digit number leaves room for five, so LONGRE~1
    // becomes LONGR~10 and both stay within eight characters. The blank of the host name is
    // dropped.
    EXPECT_EQ(ReadFileByDosName("C:\\LONGRE~1.DOC"), "0");
    EXPECT_EQ(ReadFileByDosName("C:\\LONGR~10.DOC"), "7");  // sorted: 0, 1, 10, 11, 2, ..., 7 is the 10th
}

TEST_F(HostDosTest, CreatedNamesAreCanonicalisedAndExistingAliasesReused) {
    Tree.WriteFile("drive/LongFileName.txt", "old contents");
    MakeHost();
    FileHandle handle = 0;
    // A new file gets its DOS name on the host: newfilename.text is put in upper case and cut to
    // eight and three, which gives NEWFILEN.TEX.
    ASSERT_EQ(Host->CreateFile(DosText("C:\\newfilename.text"), 0, handle), DosError::None);
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
    EXPECT_TRUE(Tree.Exists("drive/NEWFILEN.TEX"));

    // Creating over an alias must empty and reuse the long-named file. Taking the alias literally
    // would leave a second host file called LONGFI~1.TXT beside it.
    ASSERT_EQ(Host->CreateFile(DosText("C:\\LONGFI~1.TXT"), 0, handle), DosError::None);
    Write(handle, "new");
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
    EXPECT_EQ(Tree.ReadFile("drive/LongFileName.txt"), "new");
    EXPECT_FALSE(Tree.Exists("drive/LONGFI~1.TXT"));

    // A name with a wildcard or a second dot cannot be a file to create, and it is refused with
    // the same error as a directory that does not exist.
    EXPECT_EQ(Host->CreateFile(DosText("C:\\BAD?.TXT"), 0, handle), DosError::PathNotFound);
    EXPECT_EQ(Host->CreateFile(DosText("C:\\*.*"), 0, handle), DosError::PathNotFound);
    EXPECT_EQ(Host->CreateFile(DosText("C:\\A.B.C"), 0, handle), DosError::PathNotFound);
    EXPECT_EQ(Host->CreateFile(DosText("C:\\NODIR\\X.TXT"), 0, handle), DosError::PathNotFound);
}

TEST_F(HostDosTest, HostChangesToADirectoryAreSeenAtTheNextLookup) {
    Tree.WriteFile("drive/FIRST.TXT", "1");
    MakeHost();
    EXPECT_EQ(List("C:\\*.*", 0), (std::vector<std::string>{"FIRST.TXT"}));
    Tree.WriteFile("drive/SECOND.TXT", "2");
    // The listing above has already looked at this directory, so a remembered copy of it would not
    // know SECOND.TXT. The open has to notice that the directory changed since.
    EXPECT_EQ(ReadFileByDosName("C:\\SECOND.TXT"), "2");
    ASSERT_EQ(Host->DeleteFile(DosText("C:\\FIRST.TXT")), DosError::None);
    EXPECT_EQ(List("C:\\*.*", 0), (std::vector<std::string>{"SECOND.TXT"}));
}

// ---------------------------------------------------------------- directory search

std::vector<std::string> HostOrderOfPlainNames(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    // Entries are taken as readdir gives them, without sorting, because this order is the very
    // thing the search is compared with. Upper case is the only change made, so callers use host
    // names that already fit eight and three.
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || entry->d_type == DT_LNK) continue;
        std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(toupper(c)); });
        names.push_back(name);
    }
    closedir(listing);
    return names;
}

TEST_F(HostDosTest, SearchGivesDotEntriesFirstThenTheHostDirectoryOrder) {
    // Lower case in five.txt makes sure the order follows the host entries and not their spelling,
    // and the names without or with another extension must all match *.*.
    for (const char* name : {"ONE.TXT", "TWO.TXT", "THREE.TXT", "FOUR.TXT", "five.txt", "SIX", "SEVEN.COM"})
        Tree.WriteFile(std::string("drive/SUB/") + name, name);
    Tree.MakeDirectory("drive/SUB/INNER");
    Tree.WriteFile("drive/ROOTFILE.TXT", "");
    MakeHost();
    std::vector<std::string> expected = {".", ".."};
    for (const std::string& name : HostOrderOfPlainNames(Tree.Path("drive/SUB"))) expected.push_back(name);
    DosError ending = DosError::None;
    EXPECT_EQ(List("C:\\SUB\\*.*", FileAttribute::Directory, &ending), expected);
    EXPECT_EQ(ending, DosError::NoMoreFiles);

    // The root of a drive has no "." and "..", so here the expected list is the host order alone.
    std::vector<std::string> rootExpected = HostOrderOfPlainNames(Tree.Path("drive"));
    EXPECT_EQ(List("C:\\*.*", FileAttribute::Directory), rootExpected);
}

// One attribute mask and the names a search with it must give. The names are a set, as the host's
// order of entries does not matter here.
struct MaskCase {
    uint8_t Mask;
    std::set<std::string> Names;
};

// The mask adds hidden, system and directory entries to the plain ones, bit by bit. Read-only does
// not hold a file back, so RO.TXT comes even with mask 0. 27h admits hidden and system files but
// no directory, 16h admits those and directories, and 08h alone gives nothing, not even the plain
// file.
TEST_F(HostDosTest, AttributeMaskAdmitsHiddenSystemAndDirectoriesOnlyWhenAsked) {
    WriteEntriesOfEveryAttribute();
    MakeHost();
    const MaskCase cases[] = {
        {0x00, {"NORMAL.TXT", "RO.TXT"}},
        {0x27, {"NORMAL.TXT", "HIDFIL~1", "SYSTEM.SYS", "RO.TXT"}},
        {0x10, {"NORMAL.TXT", "RO.TXT", "DIR"}},
        {0x16, {"NORMAL.TXT", "HIDFIL~1", "SYSTEM.SYS", "RO.TXT", "DIR", "HIDDIR~1"}},
        {0x08, {}},
    };
    for (const MaskCase& testCase : cases) {
        std::vector<std::string> names = List("C:\\*.*", testCase.Mask);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), testCase.Names) << int{testCase.Mask};
    }
}

// A search that reads only names, or only subdirectories, leaves out the
// host calls for what it does not read, never an entry: the names are the
// ones a search of every field gives, and the subdirectories carry the
// same attribute bytes (a walk goes only into those of exactly 10h).
TEST_F(HostDosTest, SearchesForNamesOrSubdirectoriesAdmitWhatASearchOfEveryFieldAdmits) {
    WriteEntriesOfEveryAttribute();
    // These two directories carry stored bits beside the directory one, so a search for
    // subdirectories has to read the stored attribute. If it took the host's file type alone, it
    // would report them as 10h and a walk would go in.
    Tree.MakeDirectory("drive/RODIR");
    SetXattr("drive/RODIR", "0x01");
    Tree.MakeDirectory("drive/SYSDIR");
    SetXattr("drive/SYSDIR", "0x04");
    Tree.MakeDirectory("drive/SUB");
    Tree.WriteFile("drive/SUB/INSIDE.COM", "");
    MakeHost();
    // Keeps the attribute byte next to each name. List gives names only, which would not show a
    // subdirectory returned with the wrong byte.
    auto entriesOf = [&](const char* pattern, uint8_t mask, SearchUse use) {
        std::vector<std::pair<std::string, uint8_t>> entries;
        SearchRecord record{};
        for (DosError error = Host->FindFirst(record, DosText(pattern), mask, use); error == DosError::None;
             error = Host->FindNext(record))
            entries.emplace_back(StringOf(record.Name()), record.SearchRecordAttribute);
        return entries;
    };
    for (const char* pattern : {"C:\\*.*", "C:\\SUB\\*.*", "C:\\*.TXT"}) {
        for (uint8_t mask : {0x00, 0x02, 0x06, 0x10, 0x16, 0x27, 0x37}) {
            // The search of every field is the standard here: both expected lists are drawn from
            // its result, so no names need to be written out for the 21 pairs of pattern and mask.
            // Vectors are compared, so the order must agree as well.
            std::vector<std::pair<std::string, uint8_t>> every = entriesOf(pattern, mask, SearchUse::EveryField);
            std::vector<std::string> everyName, directories;
            std::vector<std::pair<std::string, uint8_t>> everyDirectory;
            for (const auto& [name, attribute] : every) {
                everyName.push_back(name);
                if ((attribute & FileAttribute::Directory) != 0) everyDirectory.emplace_back(name, attribute);
            }
            EXPECT_EQ(List(pattern, mask, nullptr, SearchUse::NamesOnly), everyName) << pattern << " " << int{mask};
            EXPECT_EQ(entriesOf(pattern, mask, SearchUse::Subdirectories), everyDirectory)
                << pattern << " " << int{mask};
        }
    }
}

TEST_F(HostDosTest, SearchRecordCarriesAttributeStampSizeAndTerminatedName) {
    Tree.WriteFile("drive/DATA.BIN", std::string(12345, 'x'));
    timespec modified{1'600'000'000, 987'654'321};
    SetModificationTime("drive/DATA.BIN", modified);
    Tree.MakeDirectory("drive/DIR.EXT");
    MakeHost();
    SearchRecord record;
    // Every byte starts as EEh, so a field or a tail of the name that the search did not write
    // shows up in the comparisons below.
    std::memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\DATA.BIN"), 0), DosError::None);
    EXPECT_EQ(record.SearchRecordAttribute, FileAttribute::Archive);
    // Copies of the wider fields: gtest binds its arguments to references,
    // and one to a field of the packed record would be misaligned.
    EXPECT_EQ(uint32_t{record.SearchRecordSize}, 12345u);
    // The time fills the low word of the stamp and the date the high word. The nanoseconds and the
    // odd second have no place in it.
    uint32_t stamp = DosStampOf(modified);
    EXPECT_EQ(uint16_t{record.SearchRecordTime}, stamp & 0xFFFF);
    EXPECT_EQ(uint16_t{record.SearchRecordDate}, stamp >> 16);
    // The whole 13-byte field is compared, not just the text: eight characters of DATA.BIN and
    // five zero bytes. Remains of the EEh filling after the terminator would make it fail.
    EXPECT_EQ(std::string(record.SearchRecordName, sizeof record.SearchRecordName),
              std::string("DATA.BIN\0\0\0\0\0", 13));
    EXPECT_EQ(Host->FindNext(record), DosError::NoMoreFiles);

    // A directory reports size 0 whatever size the host gives it, and its name may have an
    // extension like a file's.
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\DIR.*"), FileAttribute::Directory), DosError::None);
    EXPECT_EQ(record.SearchRecordAttribute, FileAttribute::Directory);
    EXPECT_EQ(uint32_t{record.SearchRecordSize}, 0u);
    EXPECT_EQ(StringOf(record.Name()), "DIR.EXT");
}

TEST_F(HostDosTest, SearchEndsWith18OrFailsWith3ForAMissingDirectory) {
    Tree.MakeDirectory("drive/EMPTY");
    Tree.WriteFile("drive/FILE.TXT", "");
    MakeHost();
    SearchRecord record{};
    EXPECT_EQ(Host->FindFirst(record, DosText("C:\\MISSING\\*.*"), 0x10), DosError::PathNotFound);
    // A file used as a directory counts as a missing path, not as an empty search. A walk can tell
    // the two apart only if the errors differ.
    EXPECT_EQ(Host->FindFirst(record, DosText("C:\\FILE.TXT\\*.*"), 0x10), DosError::PathNotFound);
    // The directory exists and has "." and "..", but 27h does not ask for directories, so nothing
    // is left to give and the search ends at once.
    EXPECT_EQ(Host->FindFirst(record, DosText("C:\\EMPTY\\*.*"), 0x27), DosError::NoMoreFiles);
    EXPECT_EQ(Host->FindFirst(record, DosText("C:\\*.EXE"), 0x27), DosError::NoMoreFiles);
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\*.TXT"), 0x27), DosError::None);
    EXPECT_EQ(Host->FindNext(record), DosError::NoMoreFiles);
    // Asking again after the end gives the same error, so a record that is used up stays used up
    // instead of starting over.
    EXPECT_EQ(Host->FindNext(record), DosError::NoMoreFiles);
    // A drive that is not mapped fails as a missing path in a search, just as a missing directory
    // does.
    EXPECT_EQ(Host->FindFirst(record, DosText("Q:\\*.*"), 0x27), DosError::PathNotFound);
}

// DOS lets a program keep any number of searches going, each known only by its record. A hundred
// at once must each keep their own place, including after the host has been busy with the 99
// others.
TEST_F(HostDosTest, ManyUnfinishedSearchesEachGoOnWhereTheyStood) {
    constexpr int kDirectories = 100;
    for (int index = 0; index < kDirectories; ++index)
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT"})
            Tree.WriteFile("drive/D" + std::to_string(1000 + index) + "/" + name, "");
    MakeHost();
    std::vector<SearchRecord> records(kDirectories);
    for (int index = 0; index < kDirectories; ++index) {
        std::string pattern = "C:\\D" + std::to_string(1000 + index) + "\\*.*";
        // With the directory bit set the first entry is ".", which leaves ".." and the three files
        // for the second loop. A search that lost its place would repeat or skip some of them.
        ASSERT_EQ(Host->FindFirst(records[index], DosText(pattern.c_str()), 0x10), DosError::None);
        ASSERT_EQ(StringOf(records[index].Name()), ".");
    }
    for (int index = 0; index < kDirectories; ++index) {
        // Sorted before the check because "..", unlike the files, has a fixed place, while the
        // files come in the host's order.
        std::vector<std::string> names;
        while (Host->FindNext(records[index]) == DosError::None) names.push_back(StringOf(records[index].Name()));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"..", "A.TXT", "B.TXT", "C.TXT"})) << index;
    }
}

// Walks as the scanner does: a record per level, the parent's search
// waiting while the child runs.
void WalkNested(HostDos& host, const std::string& path, std::vector<std::string>& files) {
    // The file search of a level is run to its end before any subdirectory is entered, so only the
    // directory searches nest. Each level has its own record on the stack.
    SearchRecord fileSearch{};
    for (DosError error = host.FindFirst(fileSearch, DosText((path + "\\*.*").c_str()), 0x27); error == DosError::None;
         error = host.FindNext(fileSearch))
        files.push_back(path + "\\" + StringOf(fileSearch.Name()));
    SearchRecord directorySearch{};
    for (DosError error = host.FindFirst(directorySearch, DosText((path + "\\*.*").c_str()), 0x10);
         error == DosError::None; error = host.FindNext(directorySearch))
        if (directorySearch.SearchRecordAttribute == FileAttribute::Directory && directorySearch.SearchRecordName[0] != '.')
            WalkNested(host, path + "\\" + StringOf(directorySearch.Name()), files);
}

TEST_F(HostDosTest, NestedSearchesSeventeenDeepFindEveryFile) {
    std::string path = "drive";
    std::set<std::string> expected;
    std::string dosPath = "C:";
    // Each level adds two program files and a side directory with one more, which gives 17 × 3 =
    // 51 files. The side directory makes the walk come back up and go on with a waiting search at
    // every depth.
    for (int level = 0; level < 17; ++level) {
        path += "/L" + std::to_string(level);
        dosPath += "\\L" + std::to_string(level);
        for (const char* name : {"X.COM", "Y.EXE"}) {
            Tree.WriteFile(path + "/" + name, "");
            expected.insert(dosPath + "\\" + name);
        }
        Tree.MakeDirectory(path + "/SIDE");
        Tree.WriteFile(path + "/SIDE/Z.SYS", "");
        expected.insert(dosPath + "\\SIDE\\Z.SYS");
    }
    MakeHost();
    std::vector<std::string> files;
    WalkNested(*Host, "C:", files);
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
    // The set alone would hide a file given twice, so the number of results is compared too.
    EXPECT_EQ(files.size(), expected.size());
}

// ---------------------------------------------------------------- links and special files

TEST_F(HostDosTest, LinksAndFifosAreNeitherListedNorOpenedNorReplaced) {
    Tree.WriteFile("outside/SECRET.TXT", "secret");
    Tree.WriteFile("drive/REAL.TXT", "real");
    ASSERT_EQ(symlink("../outside/SECRET.TXT", Tree.Path("drive/LINK.TXT").c_str()), 0);
    ASSERT_EQ(symlink("../outside", Tree.Path("drive/LINKDIR").c_str()), 0);
    ASSERT_EQ(mkfifo(Tree.Path("drive/PIPE").c_str(), 0644), 0);
    // Taken before any call, so the end of the test can show that the attribute call made on the
    // link did not reach the file behind it.
    mode_t secretMode = Tree.Status("outside/SECRET.TXT").st_mode;
    MakeHost();

    // 37h asks for every kind of entry but a volume label, so the links and the pipe are missing
    // because of what they are and not because of the mask.
    EXPECT_EQ(List("C:\\*.*", 0x37), (std::vector<std::string>{"REAL.TXT"}));
    FileHandle handle = 0;
    EXPECT_EQ(Host->OpenFile(DosText("C:\\LINK.TXT"), FileAccess::ReadOnly, handle), DosError::FileNotFound);
    EXPECT_EQ(Host->OpenFile(DosText("C:\\PIPE"), FileAccess::ReadOnly, handle), DosError::FileNotFound);
    // Opening tells that there is no such file, but creating cannot do the same: the host name is
    // taken by something that must not be written through or replaced. It is refused as access
    // denied instead, and so is a rename onto the link.
    EXPECT_EQ(Host->CreateFile(DosText("C:\\LINK.TXT"), 0, handle), DosError::AccessDenied);
    EXPECT_EQ(Host->CreateFile(DosText("C:\\PIPE"), 0, handle), DosError::AccessDenied);
    uint16_t attributes = 0;
    EXPECT_EQ(Host->GetAttributes(DosText("C:\\LINK.TXT"), attributes), DosError::FileNotFound);
    EXPECT_EQ(Host->SetAttributes(DosText("C:\\LINK.TXT"), 0x01), DosError::FileNotFound);
    EXPECT_EQ(Host->DeleteFile(DosText("C:\\LINK.TXT")), DosError::FileNotFound);
    EXPECT_EQ(Host->RenameFile(DosText("C:\\REAL.TXT"), DosText("C:\\LINK.TXT")), DosError::AccessDenied);
    // A link to a directory is not a step in a path. Changing into it, opening below it and
    // searching it all stop with a missing path, so nothing outside the drive is reached.
    EXPECT_EQ(Host->ChangeDirectory(DosText("C:\\LINKDIR")), DosError::PathNotFound);
    EXPECT_EQ(Host->OpenFile(DosText("C:\\LINKDIR\\SECRET.TXT"), FileAccess::ReadOnly, handle), DosError::PathNotFound);
    SearchRecord record{};
    EXPECT_EQ(Host->FindFirst(record, DosText("C:\\LINKDIR\\*.*"), 0x37), DosError::PathNotFound);

    // The answers above could be right while the files were still changed, so the target's bytes,
    // mode and stored attribute are looked at on the host, and the link must still be a link.
    EXPECT_EQ(Tree.ReadFile("outside/SECRET.TXT"), "secret");
    EXPECT_EQ(Tree.ReadFile("drive/REAL.TXT"), "real");
    EXPECT_TRUE(S_ISLNK(Tree.Status("drive/LINK.TXT").st_mode));
    EXPECT_EQ(Tree.Status("outside/SECRET.TXT").st_mode, secretMode);
    EXPECT_EQ(XattrOf("outside/SECRET.TXT"), "<none>");
}

TEST_F(HostDosTest, DotDotNeverLeavesTheDriveRoot) {
    Tree.WriteFile("OUTSIDE.TXT", "outside");
    Tree.WriteFile("drive/INSIDE.TXT", "inside");
    MakeHost();
    FileHandle handle = 0;
    // At the root, ".." stays at the root, so this asks for C:\\OUTSIDE.TXT. The error is a
    // missing file and not a missing path, because the directory itself was found.
    EXPECT_EQ(Host->OpenFile(DosText("C:\\..\\OUTSIDE.TXT"), FileAccess::ReadOnly, handle), DosError::FileNotFound);
    EXPECT_EQ(ReadFileByDosName("C:\\..\\..\\INSIDE.TXT"), "inside");
    // The same holds for a relative step: changing to ".." at the root succeeds and leaves the
    // current directory empty, which is how the root is written.
    EXPECT_EQ(Host->ChangeDirectory(DosText("..")), DosError::None);
    EXPECT_EQ(CurrentDirectory(), "");
    EXPECT_EQ(List("C:\\..\\*.*", 0), (std::vector<std::string>{"INSIDE.TXT"}));
}

// The findings give each file's host path, and a script may act on it: a
// name that ends in "." or ".." (which DOS resolves in the directories
// before it, never in the last name) is given a step that climbs nowhere.
TEST_F(HostDosTest, AFilesHostPlaceNeverClimbsOutOfTheDrive) {
    Tree.MakeDirectory("drive/games");
    Tree.WriteFile("drive/games/Long Name.com", "x");
    MakeHost();
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\GAMES\\LONGNA~1.COM", "games/Long Name.com"},
        {"C:\\GAMES\\NEW.CO!", "games/NEW.CO!"},
        {"C:\\GAMES\\..\\GAMES\\NEW.COM", "games/NEW.COM"},
        {"C:\\GAMES\\..", "games/_"},
        {"C:\\GAMES\\.", "games/_"},
        {"C:\\..", "_"},
    };
    // The place is worked out from the name, so NEW.CO! and NEW.COM need not exist. A ".." in the
    // middle is taken back before the path is built: GAMES\\..\\GAMES\\NEW.COM gives
    // games/NEW.COM, in the host's spelling of the directory. As the last name it becomes "_".
    for (const auto& [dosName, relative] : cases) {
        HostFilePlace place;
        ASSERT_TRUE(Host->PlaceOfFile(DosText(dosName), place)) << dosName;
        EXPECT_EQ(place.HostFilePlaceRelative, relative) << dosName;
        EXPECT_EQ(place.HostFilePlaceAbsolute, Tree.Path("drive") + "/" + relative) << dosName;
    }
}

// ---------------------------------------------------------------- attributes

struct AttributeCase {
    const char* HostName;
    const char* DosName;
    // An optional string and not a C string, for two reasons: no attribute at all differs from an
    // empty one, and one case holds a zero byte that a C string would cut off.
    std::optional<std::string> Xattr;
    mode_t Mode;
    bool Directory;
    uint16_t Expected;
};

// For a file the owner's write permission decides read-only and the stored word gives the other
// bits. Without a readable stored word the archive bit is assumed, and a leading dot adds hidden.
// So .profile gives 20h + 02h = 22h, while a stored 0x21 on a writable file gives 20h, because its
// read-only bit is not believed.
TEST_F(HostDosTest, AttributesComeFromPermissionsXattrAndLeadingDot) {
    // A stored word replaces the assumed archive bit, so 0x02 with mode 0400 gives 02h + 01h =
    // 03h. Three bytes that are no number count as nothing stored, and a zero byte after the
    // digits does no harm. Directories do not take read-only from their mode: 0555 still gives
    // 10h, but a stored 0x13 is kept whole.
    const AttributeCase cases[] = {
        {"plain.txt", "PLAIN.TXT", std::nullopt, 0644, false, 0x20},
        {".profile", "PROFIL~1", std::nullopt, 0644, false, 0x22},
        {"system.bin", "SYSTEM.BIN", "0x04", 0644, false, 0x04},
        {"rox.txt", "ROX.TXT", "0x21", 0644, false, 0x20},
        {"ro.txt", "RO.TXT", std::nullopt, 0444, false, 0x21},
        {"rohid.txt", "ROHID.TXT", "0x02", 0400, false, 0x03},
        {"binary.txt", "BINARY.TXT", "\x01\x02\x03", 0644, false, 0x20},
        {"nul.txt", "NUL.TXT", std::string("0x22\0", 5), 0644, false, 0x22},
        {"dir", "DIR", std::nullopt, 0755, true, 0x10},
        {"rodir", "RODIR", std::nullopt, 0555, true, 0x10},
        {"sysdir", "SYSDIR", "0x13", 0755, true, 0x13},
        {".hiddir", "HIDDIR~1", std::nullopt, 0755, true, 0x12},
    };
    for (const AttributeCase& testCase : cases) {
        std::string relative = std::string("drive/") + testCase.HostName;
        if (testCase.Directory)
            Tree.MakeDirectory(relative);
        else
            Tree.WriteFile(relative, "x");
        if (testCase.Xattr) SetXattr(relative, *testCase.Xattr);
        // Modes are set after the contents and the stored word, so a mode like 0444 does not get
        // in the way of laying out the case.
        chmod(Tree.Path(relative).c_str(), testCase.Mode);
    }
    MakeHost();
    for (const AttributeCase& testCase : cases)
        EXPECT_EQ(AttributesOf((std::string("C:\\") + testCase.DosName).c_str()), testCase.Expected) << testCase.HostName;
}

// A word to set, the word then read back, and the two places on the host that hold it between
// them: the owner's write permission and the stored text.
struct SetAttributeCase {
    uint16_t Given;
    uint16_t ReadBack;
    bool OwnerMayWrite;
    const char* Xattr;
};

TEST_F(HostDosTest, SetAttributesRoundTripsThroughPermissionAndXattr) {
    Tree.WriteFile("drive/FILE.TXT", "x");
    MakeHost();
    // The cases run on one file in this order, so each starts from what the one before left. A
    // file's read-only bit goes to the permissions and is taken out of the stored text: 27h is
    // kept as 0x26 with writing off, and 01h as 0x00. The last case shows that writing comes back.
    const SetAttributeCase cases[] = {
        {0x01, 0x01, false, "0x00"},
        {0x27, 0x27, false, "0x26"},
        {0x20, 0x20, true, "0x20"},
        {0x02, 0x02, true, "0x02"},
        {0x00, 0x00, true, "0x00"},
    };
    for (const SetAttributeCase& testCase : cases) {
        ASSERT_EQ(Host->SetAttributes(DosText("C:\\FILE.TXT"), testCase.Given), DosError::None);
        EXPECT_EQ(AttributesOf("C:\\FILE.TXT"), testCase.ReadBack) << testCase.Given;
        EXPECT_EQ((Tree.Status("drive/FILE.TXT").st_mode & S_IWUSR) != 0, testCase.OwnerMayWrite) << testCase.Given;
        EXPECT_EQ(XattrOf("drive/FILE.TXT"), testCase.Xattr) << testCase.Given;
    }
    // The directory and volume label bits cannot be given to a file, and a word with one of them
    // is refused as a whole.
    EXPECT_EQ(Host->SetAttributes(DosText("C:\\FILE.TXT"), 0x10), DosError::AccessDenied);
    EXPECT_EQ(Host->SetAttributes(DosText("C:\\FILE.TXT"), 0x08), DosError::AccessDenied);
    EXPECT_EQ(Host->SetAttributes(DosText("C:\\NONE.TXT"), 0x20), DosError::FileNotFound);
}

// A removal reads the word, clears read-only with the word 20h and gives
// the word back: the file ends with exactly the permissions it had (group
// and other write bits included) and with no stored bits it did not have.
TEST_F(HostDosTest, ClearingReadOnlyAndGivingTheWordBackLeavesTheExactModeAndNoNewXattr) {
    struct Case {
        const char* HostName;
        const char* DosName;
        mode_t Mode;
        const char* Xattr;
        uint16_t Word;
    };
    // The modes with group or other write bits are the point of the table. Mode 0464 counts as
    // read-only because its owner may not write, and a change back that took every write bit would
    // leave 0444 instead. SYS.COM also has a stored word, which must return as 0x04 after 20h took
    // its place.
    const Case cases[] = {
        {"r464.com", "C:\\R464.COM", 0464, nullptr, 0x21},
        {"r466.com", "C:\\R466.COM", 0466, nullptr, 0x21},
        {"w644.com", "C:\\W644.COM", 0644, nullptr, 0x20},
        {"r444.com", "C:\\R444.COM", 0444, nullptr, 0x21},
        {"w666.com", "C:\\W666.COM", 0666, nullptr, 0x20},
        {".dot.com", "C:\\DOT~1.COM", 0644, nullptr, 0x22},
        {".rodot.com", "C:\\RODOT~1.COM", 0444, nullptr, 0x23},
        {"sys.com", "C:\\SYS.COM", 0464, "0x04", 0x05},
        {"arch.com", "C:\\ARCH.COM", 0644, "0x20", 0x20},
    };
    for (const Case& test : cases) {
        std::string relative = std::string("drive/") + test.HostName;
        Tree.WriteFile(relative, "x");
        if (test.Xattr != nullptr) SetXattr(relative, test.Xattr);
        chmod(Tree.Path(relative).c_str(), test.Mode);
    }
    // One host serves the whole table, but each file's word is given back before the next file is
    // touched, so the test asks for no more than the last change to be remembered.
    MakeHost();
    for (const Case& test : cases) {
        std::string relative = std::string("drive/") + test.HostName;
        uint16_t word = AttributesOf(test.DosName);
        EXPECT_EQ(word, test.Word) << test.HostName;
        ASSERT_EQ(Host->SetAttributes(DosText(test.DosName), FileAttribute::Archive), DosError::None) << test.HostName;
        // In between, the file must really be writable by its owner, or the write that a removal
        // is about to make would be refused.
        EXPECT_NE(Tree.Status(relative).st_mode & S_IWUSR, 0u) << test.HostName;
        ASSERT_EQ(Host->SetAttributes(DosText(test.DosName), word), DosError::None) << test.HostName;
        EXPECT_EQ(Tree.Status(relative).st_mode & 07777, test.Mode) << test.HostName;
        // For the files that had no stored word it must be absent again, not present with a value
        // that reads the same.
        EXPECT_EQ(XattrOf(relative), test.Xattr != nullptr ? test.Xattr : "<none>") << test.HostName;
        EXPECT_EQ(AttributesOf(test.DosName), word) << test.HostName;
    }
}

// Outside that round trip a change is what it always was: read-only takes
// every write bit, clearing it gives the owner's, and a word whose
// read-only state the permissions show already leaves them alone.
TEST_F(HostDosTest, ReadOnlyChangesOutsideTheRoundTripTakeEveryWriteBitOrOnlyAddTheOwners) {
    struct Case {
        mode_t Mode;
        mode_t Changed;  // between the two changes, by another program; 0: no change
        uint16_t First;
        uint16_t Second;
        mode_t After;
    };
    // Taking every write bit is mode & ~0222, so 0666 gives 0444. Clearing read-only on 0464 adds
    // 0200 and gives 0664. In the fourth case another program made that 0660, so the mode before
    // is not given back and the write bits are taken from 0660, which leaves 0440. In the last,
    // 27h is not the word the file had, so 0664 goes to 0444.
    const Case cases[] = {
        {0666, 0, 0x21, 0x21, 0444},  // read-only takes every write bit
        {0464, 0, 0x21, 0x21, 0464},  // already read-only: untouched
        {0464, 0, 0x20, 0x20, 0664},  // only the owner's bit is added
        {0464, 0660, 0x20, 0x21, 0440},  // changed meanwhile: not undone
        {0464, 0, 0x20, 0x27, 0444},  // another word than the one read
    };
    int number = 0;
    for (const Case& test : cases) {
        std::string relative = "drive/F" + std::to_string(++number) + ".COM";
        std::string dosName = "C:\\F" + std::to_string(number) + ".COM";
        Tree.WriteFile(relative, "x");
        chmod(Tree.Path(relative).c_str(), test.Mode);
        // A new host for each case, so a mode remembered from the file before cannot play a part
        // in this one.
        MakeHost();
        ASSERT_EQ(Host->SetAttributes(DosText(dosName.c_str()), test.First), DosError::None) << number;
        if (test.Changed != 0) chmod(Tree.Path(relative).c_str(), test.Changed);
        ASSERT_EQ(Host->SetAttributes(DosText(dosName.c_str()), test.Second), DosError::None) << number;
        EXPECT_EQ(Tree.Status(relative).st_mode & 07777, test.After) << number;
    }
}

TEST_F(HostDosTest, DirectoryReadOnlyBitLivesInXattrAndKeepsTheWalkOut) {
    Tree.MakeDirectory("drive/SUB");
    MakeHost();
    // The directory bit is not asked for but comes back with the read-only one, 01h + 10h = 11h,
    // and the stored text has both. The host permission stays, since a directory without it could
    // have no entries made or removed.
    ASSERT_EQ(Host->SetAttributes(DosText("C:\\SUB"), 0x01), DosError::None);
    EXPECT_EQ(AttributesOf("C:\\SUB"), 0x11);
    EXPECT_EQ(XattrOf("drive/SUB"), "0x11");
    EXPECT_NE(Tree.Status("drive/SUB").st_mode & S_IWUSR, 0u);
    SearchRecord record{};
    // Naming the directory itself gives its own entry and not its contents. Its byte is 11h, and a
    // walk that enters only directories of exactly 10h passes it by.
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\SUB"), 0x10), DosError::None);
    EXPECT_EQ(record.SearchRecordAttribute, 0x11);
}

TEST_F(HostDosTest, ReadOnlyFileRefusesWritingDeletionAndRecreation) {
    Tree.WriteFile("drive/RO.TXT", "keep");
    chmod(Tree.Path("drive/RO.TXT").c_str(), 0444);
    MakeHost();
    FileHandle handle = 0;
    EXPECT_EQ(Host->OpenFile(DosText("C:\\RO.TXT"), FileAccess::WriteOnly, handle), DosError::AccessDenied);
    EXPECT_EQ(Host->OpenFile(DosText("C:\\RO.TXT"), FileAccess::ReadWrite, handle), DosError::AccessDenied);
    EXPECT_EQ(Host->CreateFile(DosText("C:\\RO.TXT"), 0, handle), DosError::AccessDenied);
    // The host alone would allow this, because removing a name needs write permission on the
    // directory and not on the file. DOS refuses it, so the layer has to look at the file first.
    EXPECT_EQ(Host->DeleteFile(DosText("C:\\RO.TXT")), DosError::AccessDenied);
    EXPECT_EQ(ReadFileByDosName("C:\\RO.TXT"), "keep");
    EXPECT_EQ(Host->DeleteFile(DosText("C:\\MISSING.TXT")), DosError::FileNotFound);
}

// On the host one file can have several names, which DOS does not know. Emptying such a file in
// place would also empty it under the names outside the drive, so the DOS name is moved to a file
// of its own when there is more than one.
TEST_F(HostDosTest, CreatingOverAHardLinkGivesTheNameANewFileAndLeavesTheOtherName) {
    Tree.WriteFile("outside/KEPT.BAJ", "kept bytes");
    ASSERT_EQ(link(Tree.Path("outside/KEPT.BAJ").c_str(), Tree.Path("drive/report.baj").c_str()), 0);
    Tree.WriteFile("outside/RO.TXT", "read-only");
    chmod(Tree.Path("outside/RO.TXT").c_str(), 0444);
    ASSERT_EQ(link(Tree.Path("outside/RO.TXT").c_str(), Tree.Path("drive/RO.TXT").c_str()), 0);
    Tree.WriteFile("drive/ONLY.TXT", "only name");
    // The inode tells emptying in place from replacing: contents alone would look the same either
    // way.
    ino_t onlyInode = Tree.Status("drive/ONLY.TXT").st_ino;
    MakeHost();
    for (const char* name : {"C:\\REPORT.BAJ", "C:\\ONLY.TXT"}) {
        FileHandle handle = 0;
        ASSERT_EQ(Host->CreateFile(DosText(name), 0, handle), DosError::None) << name;
        Write(handle, "new");
        EXPECT_EQ(Host->CloseFile(handle), DosError::None);
    }
    FileHandle handle = 0;
    // Read-only is settled before the link is broken. Otherwise the name would get a writable new
    // file and a protected one would have been replaced, as the count of two names below would
    // show.
    EXPECT_EQ(Host->CreateFile(DosText("C:\\RO.TXT"), 0, handle), DosError::AccessDenied);

    EXPECT_EQ(Tree.ReadFile("outside/KEPT.BAJ"), "kept bytes");
    EXPECT_EQ(Tree.Status("outside/KEPT.BAJ").st_nlink, 1u);
    // The name keeps its host spelling and now holds a file of its own.
    EXPECT_EQ(Tree.ReadFile("drive/report.baj"), "new");
    EXPECT_EQ(Tree.Status("drive/report.baj").st_nlink, 1u);
    EXPECT_FALSE(Tree.Exists("drive/REPORT.BAJ"));
    // A file's only name is emptied in place, as before.
    EXPECT_EQ(Tree.ReadFile("drive/ONLY.TXT"), "new");
    EXPECT_EQ(Tree.Status("drive/ONLY.TXT").st_ino, onlyInode);
    EXPECT_EQ(Tree.ReadFile("drive/RO.TXT"), "read-only");
    EXPECT_EQ(Tree.Status("drive/RO.TXT").st_nlink, 2u);
}

TEST_F(HostDosTest, CreatedReadOnlyFileStaysWritableThroughItsCreatingHandle) {
    MakeHost();
    FileHandle handle = 0;
    // DOS lets the handle that creates a file write it even if the file is made read-only, so that
    // a program can fill it. The permission holds for later openings, as the refused one below
    // shows.
    ASSERT_EQ(Host->CreateFile(DosText("C:\\NEW.TXT"), FileAttribute::ReadOnly | FileAttribute::Hidden, handle),
              DosError::None);
    Write(handle, "written");
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
    EXPECT_EQ(Tree.ReadFile("drive/NEW.TXT"), "written");
    EXPECT_EQ(Tree.Status("drive/NEW.TXT").st_mode & 0222, 0u);
    // Creation adds the archive bit: 01h + 02h asked for reads back as 23h.
    EXPECT_EQ(AttributesOf("C:\\NEW.TXT"), 0x23);
    EXPECT_EQ(Host->OpenFile(DosText("C:\\NEW.TXT"), FileAccess::ReadWrite, handle), DosError::AccessDenied);

    ASSERT_EQ(Host->CreateFile(DosText("C:\\PLAIN.TXT"), 0, handle), DosError::None);
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
    // A file created with word 0 needs nothing stored, as a file without a stored word reads as
    // archive already.
    EXPECT_EQ(XattrOf("drive/PLAIN.TXT"), "<none>");
    EXPECT_EQ(AttributesOf("C:\\PLAIN.TXT"), 0x20);
}

// ---------------------------------------------------------------- files

TEST_F(HostDosTest, HandlesRunFrom5To19ThenTooManyOpenFiles) {
    Tree.WriteFile("drive/FILE.TXT", "x");
    MakeHost();
    std::vector<FileHandle> handles;
    // A DOS program has twenty handles, and the first five are taken by its standard devices, so
    // fifteen are left for files and they are numbered from 5.
    for (int index = 0; index < 15; ++index) handles.push_back(Open("C:\\FILE.TXT"));
    for (int index = 0; index < 15; ++index) EXPECT_EQ(handles[index], 5 + index);
    FileHandle handle = 0;
    EXPECT_EQ(Host->OpenFile(DosText("C:\\FILE.TXT"), FileAccess::ReadOnly, handle), DosError::TooManyOpenFiles);
    EXPECT_EQ(Host->CreateFile(DosText("C:\\OTHER.TXT"), 0, handle), DosError::TooManyOpenFiles);
    // The lowest free number is given out next, so closing 9 while all others are open makes the
    // next file 9 again.
    EXPECT_EQ(Host->CloseFile(9), DosError::None);
    EXPECT_EQ(Open("C:\\FILE.TXT"), 9);
    // Numbers on both sides of the range are refused, and 2, one of the standard handles, cannot
    // be read as a file.
    EXPECT_EQ(Host->CloseFile(4), DosError::InvalidHandle);
    EXPECT_EQ(Host->CloseFile(20), DosError::InvalidHandle);
    uint16_t read = 0;
    uint8_t byte = 0;
    EXPECT_EQ(Host->ReadFile(2, &byte, 1, read), DosError::InvalidHandle);
}

// One-byte and large reads through two handles, mixed with seeks, writes
// and truncations, against a model of the file: every byte read must be
// the file's byte at that moment, whatever the buffers hold.
TEST_F(HostDosTest, BufferedReadsStayExactAcrossSeeksWritesAndTruncations) {
    std::string model;
    // Since 7 is odd, the values run through all 256 bytes before they repeat, and neighbours
    // always differ. A read that is off by a few bytes therefore cannot match by chance, as it
    // might in a file of equal bytes.
    for (int index = 0; index < 10000; ++index) model += static_cast<char>((index * 7 + 3) & 0xFF);
    Tree.WriteFile("drive/DATA.BIN", model);
    MakeHost();
    // The third handle only reads: it knows the file's length from its
    // opening and its identity only once asked, and still sees every write.
    FileHandle handles[3] = {Open("C:\\DATA.BIN", FileAccess::ReadWrite), Open("C:\\DATA.BIN", FileAccess::ReadWrite),
                             Open("C:\\DATA.BIN", FileAccess::ReadOnly)};
    // The position each handle should have by the model. The three stand apart, while the file
    // under them is shared, so a write through one must show in what another has buffered.
    uint32_t positions[3] = {0, 0, 0};
    // A fixed seed makes the same steps in each run, so the step number in a failure message leads
    // back to the same state.
    std::mt19937 random(42);
    for (int step = 0; step < 4500; ++step) {
        int which = static_cast<int>(random() % 3);
        FileHandle handle = handles[which];
        uint32_t& position = positions[which];
        // Of nine values, 0 seeks, 1 writes, 2 may truncate, 3 reads a large block, 8 seeks to the
        // end, and 4 to 7 read single bytes, which is the case the buffers are for.
        unsigned operation = random() % 9;
        if (which == 2 && (operation == 1 || operation == 2)) continue;
        switch (operation) {
        case 8: {
            uint32_t reached = 0;
            ASSERT_EQ(Host->SeekFile(handle, SeekOrigin::End, 0, reached), DosError::None);
            // A length kept from the opening or the last read would be wrong here once another
            // handle has made the file longer or shorter.
            ASSERT_EQ(reached, model.size()) << "step " << step;
            position = reached;
            break;
        }
        case 0: {
            // The target may lie up to 99 bytes past the end. The seek itself does not change the
            // file, but a later write from there leaves a gap, and a truncation there makes the
            // file longer.
            uint32_t target = static_cast<uint32_t>(random() % (model.size() + 100));
            uint32_t reached = 0;
            ASSERT_EQ(Host->SeekFile(handle, SeekOrigin::Start, static_cast<int32_t>(target), reached), DosError::None);
            ASSERT_EQ(reached, target);
            position = target;
            break;
        }
        case 1: {
            std::string bytes(1 + random() % 5, static_cast<char>('A' + step % 26));
            Write(handle, bytes);
            // A write past the end fills the gap with zeros, as the host does. With a length of
            // 100 and a position of 150, five bytes make the length 155, and 50 of them are zeros.
            if (model.size() < position + bytes.size()) model.resize(position + bytes.size(), '\0');
            model.replace(position, bytes.size(), bytes);
            position += static_cast<uint32_t>(bytes.size());
            break;
        }
        case 2: {
            // Only one in four of these steps truncates, or the file would be cut back so often
            // that the large reads had little left to read.
            if (random() % 4 != 0) break;
            uint16_t written = 1;
            ASSERT_EQ(Host->WriteFile(handle, nullptr, 0, written), DosError::None);
            ASSERT_EQ(written, 0u);
            // A write of no bytes makes the position the length, in both directions: resize cuts
            // what is beyond it or adds zeros up to it.
            model.resize(position, '\0');
            break;
        }
        case 3: {
            std::vector<uint8_t> bytes(5000);
            uint16_t count = static_cast<uint16_t>(random() % 5000);
            uint16_t read = 0;
            ASSERT_EQ(Host->ReadFile(handle, bytes.data(), count, read), DosError::None);
            // A read near the end is short and one at or past the end gives 0, without an error in
            // either case. With 10000 bytes and the position at 9990, a count of 4000 must give
            // 10.
            size_t expected = position >= model.size() ? 0 : std::min<size_t>(count, model.size() - position);
            ASSERT_EQ(read, expected) << "step " << step;
            if (read > 0)
                ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + read), model.substr(position, read)) << "step " << step;
            position += read;
            break;
        }
        default: {
            for (int byteIndex = 0; byteIndex < 20; ++byteIndex) {
                uint8_t byte = 0;
                uint16_t read = 0;
                ASSERT_EQ(Host->ReadFile(handle, &byte, 1, read), DosError::None);
                // The end is judged by the model at each byte, and the inner loop stops there,
                // since further reads would only give nothing again.
                if (position >= model.size()) {
                    ASSERT_EQ(read, 0u);
                    break;
                }
                ASSERT_EQ(read, 1u);
                ASSERT_EQ(byte, static_cast<uint8_t>(model[position])) << "step " << step << " at " << position;
                ++position;
            }
        }
        }
    }
    for (FileHandle handle : handles) EXPECT_EQ(Host->CloseFile(handle), DosError::None);
    // The file itself is compared after all handles are closed, which shows that the writes
    // reached the host in the right places and not just the other handles.
    EXPECT_EQ(Tree.ReadFile("drive/DATA.BIN"), model);
}

struct TruncationCase {
    int32_t Position;
    off_t SizeAfter;
};

TEST_F(HostDosTest, WriteOfZeroBytesMakesThePositionTheLength) {
    // The length goes 10, 5, 0, 20, 20, 7. The step to 0 drops the digits for good, so what the
    // step to 20 adds is all zeros and the last one leaves seven zero bytes. The repeated 20
    // checks a length that is right already.
    const TruncationCase cases[] = {{5, 5}, {0, 0}, {20, 20}, {20, 20}, {7, 7}};
    Tree.WriteFile("drive/FILE.TXT", "0123456789");
    MakeHost();
    FileHandle handle = Open("C:\\FILE.TXT", FileAccess::ReadWrite);
    for (const TruncationCase& testCase : cases) {
        uint32_t position = 0;
        ASSERT_EQ(Host->SeekFile(handle, SeekOrigin::Start, testCase.Position, position), DosError::None);
        // Set to something other than 0, so the check below proves that the call wrote the count.
        uint16_t written = 9;
        ASSERT_EQ(Host->WriteFile(handle, "", 0, written), DosError::None);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(Tree.Status("drive/FILE.TXT").st_size, testCase.SizeAfter) << testCase.Position;
    }
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
    EXPECT_EQ(Tree.ReadFile("drive/FILE.TXT"), std::string("\0\0\0\0\0\0\0", 7));
}

struct SeekCase {
    SeekOrigin Origin;
    int32_t Offset;
    DosError Error;
    // Where the handle must stand after the step, also when the step fails.
    uint32_t Position;
};

TEST_F(HostDosTest, SeeksTakeEveryOriginAllowPastTheEndRefuseBeforeTheStart) {
    Tree.WriteFile("drive/FILE.TXT", "0123456789");
    MakeHost();
    FileHandle handle = Open("C:\\FILE.TXT");
    // The steps follow each other on one handle: 3, then 3 + 4 = 7, 7 - 2 = 5, the end at 10, 10 -
    // 10 = 0, and 10 + 100 = 110. The last two would land at -1, so they fail and the position
    // stays 110.
    const SeekCase cases[] = {
        {SeekOrigin::Start, 3, DosError::None, 3},      {SeekOrigin::Current, 4, DosError::None, 7},
        {SeekOrigin::Current, -2, DosError::None, 5},   {SeekOrigin::End, 0, DosError::None, 10},
        {SeekOrigin::End, -10, DosError::None, 0},      {SeekOrigin::End, 100, DosError::None, 110},
        {SeekOrigin::End, -11, DosError::InvalidFunction, 110}, {SeekOrigin::Start, -1, DosError::InvalidFunction, 110},
    };
    for (const SeekCase& testCase : cases) {
        uint32_t position = 0xDEAD;
        EXPECT_EQ(Host->SeekFile(handle, testCase.Origin, testCase.Offset, position), testCase.Error) << testCase.Offset;
        uint32_t now = 0;
        // A seek by 0 from the current place reads the position without moving it, so a refused
        // seek is checked by where the handle stands and not by what it returned.
        ASSERT_EQ(Host->SeekFile(handle, SeekOrigin::Current, 0, now), DosError::None);
        EXPECT_EQ(now, testCase.Position) << testCase.Offset;
    }
    uint8_t byte = 0;
    uint16_t read = 1;
    // The position is 110 in a file of ten bytes, and reading there is no error but gives no
    // bytes.
    EXPECT_EQ(Host->ReadFile(handle, &byte, 1, read), DosError::None);
    EXPECT_EQ(read, 0u);
    uint16_t written = 0;
    EXPECT_EQ(Host->WriteFile(handle, "x", 1, written), DosError::AccessDenied);
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
}

TEST_F(HostDosTest, GivenBackItsOwnStampAFileGetsItsExactNanosecondTimeBack) {
    Tree.WriteFile("drive/FILE.COM", "original");
    // An odd second with nanoseconds, neither of which a DOS stamp can hold, as it counts in steps
    // of two seconds. Setting the time from the stamp alone would give 1500000000 and 0.
    timespec original{1'500'000'001, 123'456'789};
    SetModificationTime("drive/FILE.COM", original);
    MakeHost();
    FileHandle handle = Open("C:\\FILE.COM", FileAccess::ReadWrite);
    uint32_t stamp = 0;
    ASSERT_EQ(Host->GetTimeStamp(handle, stamp), DosError::None);
    EXPECT_EQ(stamp, DosStampOf(original));
    Write(handle, "changed");
    // The stamp equals the one the file had at its opening, which is how the host can tell that
    // the exact time is wanted back. Viruses and their removers alike write a file and then hand
    // back its stamp.
    ASSERT_EQ(Host->SetTimeStamp(handle, stamp), DosError::None);
    // A write after the stamp must not move the time to now, so the time that counts is the one
    // put on the file at the close.
    Write(handle, " more after the stamp");
    ASSERT_EQ(Host->CloseFile(handle), DosError::None);
    struct stat status = Tree.Status("drive/FILE.COM");
    EXPECT_EQ(status.st_mtim.tv_sec, original.tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, original.tv_nsec);
    EXPECT_EQ(Tree.ReadFile("drive/FILE.COM"), "changed more after the stamp");
}

TEST_F(HostDosTest, AnotherStampSetsThatLocalTimeAndAWriteAloneSetsNow) {
    const char* savedZone = getenv("TZ");
    std::string saved = savedZone ? savedZone : "";
    // DOS stamps are local time, so the zone is fixed to make the seconds below hold on any
    // machine. The old value is copied first, because setenv may overwrite the string that getenv
    // gave.
    setenv("TZ", "UTC0", 1);
    tzset();
    Tree.WriteFile("drive/STAMPED.TXT", "x");
    Tree.WriteFile("drive/WRITTEN.TXT", "x");
    SetModificationTime("drive/WRITTEN.TXT", timespec{1'000'000'000, 0});
    MakeHost();
    // 2024-03-15 13:45:30 in DOS words: date 586Fh, time 6DAFh.
    constexpr uint32_t kStamp = 0x586F6DAF;
    FileHandle handle = Open("C:\\STAMPED.TXT", FileAccess::ReadWrite);
    ASSERT_EQ(Host->SetTimeStamp(handle, kStamp), DosError::None);
    ASSERT_EQ(Host->CloseFile(handle), DosError::None);
    struct stat status = Tree.Status("drive/STAMPED.TXT");
    EXPECT_EQ(status.st_mtim.tv_sec, 1710510330);
    EXPECT_EQ(status.st_mtim.tv_nsec, 0);
    handle = Open("C:\\STAMPED.TXT");
    uint32_t stamp = 0;
    ASSERT_EQ(Host->GetTimeStamp(handle, stamp), DosError::None);
    EXPECT_EQ(stamp, kStamp);
    ASSERT_EQ(Host->CloseFile(handle), DosError::None);

    time_t before = time(nullptr);
    handle = Open("C:\\WRITTEN.TXT", FileAccess::WriteOnly);
    Write(handle, "y");
    ASSERT_EQ(Host->CloseFile(handle), DosError::None);
    // One second less than the time noted, as the file system may stamp a file from a coarser
    // clock than time() reads.
    EXPECT_GE(Tree.Status("drive/WRITTEN.TXT").st_mtim.tv_sec, before - 1);

    if (savedZone) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(HostDosTest, RenameRefusesAnExistingNameAndAnotherDrive) {
    Tree.WriteFile("drive/OLD.TXT", "old");
    Tree.WriteFile("drive/TAKEN.TXT", "taken");
    Tree.WriteFile("drive/LongerName.txt", "long");
    Tree.MakeDirectory("drive/SUB");
    Tree.MakeDirectory("other");
    MakeHost({{'C', Tree.Path("drive"), HostDriveKind::Fixed}, {'D', Tree.Path("other"), HostDriveKind::Fixed}});
    EXPECT_EQ(Host->RenameFile(DosText("C:\\OLD.TXT"), DosText("C:\\TAKEN.TXT")), DosError::AccessDenied);
    // The target is taken as soon as DOS can see it, and here it is seen through the alias of
    // LongerName.txt. The host has no file spelled that way and would have let the rename through.
    EXPECT_EQ(Host->RenameFile(DosText("C:\\OLD.TXT"), DosText("C:\\longer~1.txt")), DosError::AccessDenied);
    // Error 17 is what DOS gives when the two names lie on different drives. A move between drives
    // would need a copy, which a rename does not make.
    EXPECT_EQ(Host->RenameFile(DosText("C:\\OLD.TXT"), DosText("D:\\OLD.TXT")), static_cast<DosError>(17));
    EXPECT_EQ(Host->RenameFile(DosText("C:\\NONE.TXT"), DosText("C:\\NEW.TXT")), DosError::FileNotFound);
    EXPECT_EQ(Host->RenameFile(DosText("C:\\OLD.TXT"), DosText("C:\\NODIR\\NEW.TXT")), DosError::PathNotFound);
    EXPECT_EQ(Tree.ReadFile("drive/TAKEN.TXT"), "taken");

    // Within a drive a file may go to another directory, and the new name is cut to eight and
    // three like that of a created file: moved.text becomes MOVED.TEX.
    ASSERT_EQ(Host->RenameFile(DosText("C:\\OLD.TXT"), DosText("C:\\SUB\\moved.text")), DosError::None);
    EXPECT_EQ(Tree.ReadFile("drive/SUB/MOVED.TEX"), "old");
    EXPECT_FALSE(Tree.Exists("drive/OLD.TXT"));
    ASSERT_EQ(Host->RenameFile(DosText("C:\\LONGER~1.TXT"), DosText("C:\\SHORT.TXT")), DosError::None);
    EXPECT_EQ(ReadFileByDosName("C:\\SHORT.TXT"), "long");
}

// ---------------------------------------------------------------- drives

TEST_F(HostDosTest, CurrentDirectoryFollowsChangeDirectoryAsOnDos) {
    Tree.MakeDirectory("drive/SUB/DEEP");
    Tree.WriteFile("drive/FILE.TXT", "");
    Tree.MakeDirectory("other/X");
    Tree.WriteFile("other/X/INSIDE.TXT", "inside d");
    MakeHost({{'C', Tree.Path("drive"), HostDriveKind::Fixed}, {'D', Tree.Path("other"), HostDriveKind::Fixed}});
    // A directory to change to, the error it gives, and the current directory of C: after it. The
    // steps build on each other, so a refused one must leave the place of the step before.
    struct Step {
        const char* Path;
        DosError Error;
        const char* After;
    };
    // "C:" and an empty path succeed without moving, and at the root ".." stays there. The last
    // step changes the directory of D: but not the current drive, so C: still shows SUB\\DEEP.
    const Step steps[] = {
        {"SUB", DosError::None, "SUB"},
        {"DEEP", DosError::None, "SUB\\DEEP"},
        {"..", DosError::None, "SUB"},
        {"C:\\SUB\\DEEP\\", DosError::None, "SUB\\DEEP"},
        {"\\", DosError::None, ""},
        {"..", DosError::None, ""},
        {"sub\\.\\deep", DosError::None, "SUB\\DEEP"},
        {"C:", DosError::None, "SUB\\DEEP"},
        {"", DosError::None, "SUB\\DEEP"},
        {"MISSING", DosError::PathNotFound, "SUB\\DEEP"},
        {"C:\\FILE.TXT", DosError::PathNotFound, "SUB\\DEEP"},
        {"Q:\\", DosError::PathNotFound, "SUB\\DEEP"},
        {"D:\\X", DosError::None, "SUB\\DEEP"},
    };
    EXPECT_EQ(CurrentDirectory(), "");
    for (const Step& step : steps) {
        EXPECT_EQ(Host->ChangeDirectory(DosText(step.Path)), step.Error) << step.Path;
        EXPECT_EQ(CurrentDirectory(), step.After) << step.Path;
    }
    EXPECT_EQ(Host->CurrentDrive(), 2);
    EXPECT_EQ(CurrentDirectory(kDriveD), "X");
    // A drive letter without a backslash starts at that drive's own current directory, here X,
    // even while C: is the current drive.
    EXPECT_EQ(ReadFileByDosName("D:INSIDE.TXT"), "inside d");
    Text<64> directory;
    EXPECT_EQ(Host->GetCurrentDirectory(kDriveQ, directory), DosError::InvalidDrive);
    // Number 16 is Q:, which is not mapped. Selecting it reports nothing and leaves the drive as
    // it was.
    Host->SelectDrive(16);
    EXPECT_EQ(Host->CurrentDrive(), 2);
    Host->SelectDrive(3);
    EXPECT_EQ(Host->CurrentDrive(), 3);
    EXPECT_EQ(CurrentDirectory(), "X");
    EXPECT_EQ(ReadFileByDosName("INSIDE.TXT"), "inside d");
}

TEST_F(HostDosTest, WorkingDirectoryInsideADriveIsItsCurrentDirectory) {
    Tree.MakeDirectory("drive/sub/Long Directory Name");
    char* saved = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(Tree.Path("drive/sub/Long Directory Name").c_str()), 0);
    // The working directory is looked at when the host is made, so it is put back right after.
    // Both drives contain it, and each gives it as a path from its own root, with the long name as
    // its alias.
    MakeHost({{'C', Tree.Path("drive"), HostDriveKind::Fixed}, {'D', Tree.Path(), HostDriveKind::Fixed}});
    EXPECT_EQ(chdir(saved), 0);
    std::free(saved);
    EXPECT_EQ(CurrentDirectory(kDriveC), "SUB\\LONGDI~1");
    EXPECT_EQ(CurrentDirectory(kDriveD), "DRIVE\\SUB\\LONGDI~1");
}

TEST_F(HostDosTest, FirstMappedDriveIsCurrentWithoutC) {
    Tree.MakeDirectory("f");
    Tree.MakeDirectory("d");
    // The order of the list does not count: F: comes first here, but D: is the first letter that
    // is mapped, so the current drive is 3. A drive letter in lower case is accepted.
    MakeHost({{'F', Tree.Path("f"), HostDriveKind::Fixed}, {'d', Tree.Path("d"), HostDriveKind::Fixed}});
    EXPECT_EQ(Host->CurrentDrive(), 3);
    // C: is in the list but its directory does not exist, so it is no drive: F: becomes current,
    // and asking for the space on C: gives -1 like any unmapped letter.
    MakeHost({{'F', Tree.Path("f"), HostDriveKind::Fixed}, {'C', Tree.Path("missing"), HostDriveKind::Fixed}});
    EXPECT_EQ(Host->CurrentDrive(), 5);
    EXPECT_EQ(Host->FreeSpace(kDriveC), -1);
}

TEST_F(HostDosTest, FreeSpaceIsAvailableSpaceCappedAt7FFFFFFF) {
    MakeHost();
    struct statvfs status {};
    ASSERT_EQ(statvfs(Tree.Path("drive").c_str(), &status), 0);
    uint64_t available = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
    int32_t reported = Host->FreeSpace(0);
    // The result is a signed 32-bit number, so more than 2 GB minus one byte would turn negative
    // and look like the -1 of a missing drive. It is capped instead.
    if (available >= 0x7FFFFFFF)
        EXPECT_EQ(reported, 0x7FFFFFFF);
    else
        EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(available), 16.0 * 1024 * 1024);
    EXPECT_EQ(Host->FreeSpace(kDriveC), reported);
    EXPECT_EQ(Host->FreeSpace(kDriveQ), -1);
}

// What the three device questions must answer for one drive, each as a failure flag and a value.
struct DeviceCase {
    uint8_t Drive;
    DeviceControlAnswer Removable;
    DeviceControlAnswer Attributes;
    DeviceControlAnswer Map;
};

TEST_F(HostDosTest, DeviceControlAnswersAsEachKindOfDriveDoes) {
    Tree.MakeDirectory("a");
    Tree.MakeDirectory("n");
    MakeHost({{'C', Tree.Path("drive"), HostDriveKind::Fixed},
              {'A', Tree.Path("a"), HostDriveKind::Floppy},
              {'N', Tree.Path("n"), HostDriveKind::Network}});
    // Drive 0 must answer as C:, the current one. A value of 1 means a fixed disk only if the call
    // succeeded: for the network drive the question itself fails with 1. The network drive is
    // known by its device attributes, and an unmapped letter fails all three with 0Fh.
    const DeviceCase cases[] = {
        {kDriveC, {false, 1}, {false, 0}, {false, 0}},
        {0, {false, 1}, {false, 0}, {false, 0}},
        {kDriveA, {false, 0}, {false, 0}, {false, 0}},
        {kDriveN, {true, 1}, {false, 0x1000}, {false, 0}},
        {kDriveQ, {true, 0x0F}, {true, 0x0F}, {true, 0x0F}},
    };
    for (const DeviceCase& testCase : cases) {
        DeviceControlAnswer removable = Host->IsRemovable(testCase.Drive);
        DeviceControlAnswer attributes = Host->DeviceAttributes(testCase.Drive);
        DeviceControlAnswer map = Host->LogicalDriveMap(testCase.Drive);
        EXPECT_EQ(removable.DeviceControlFailed, testCase.Removable.DeviceControlFailed) << int{testCase.Drive};
        EXPECT_EQ(removable.DeviceControlValue, testCase.Removable.DeviceControlValue) << int{testCase.Drive};
        EXPECT_EQ(attributes.DeviceControlFailed, testCase.Attributes.DeviceControlFailed) << int{testCase.Drive};
        EXPECT_EQ(attributes.DeviceControlValue, testCase.Attributes.DeviceControlValue) << int{testCase.Drive};
        EXPECT_EQ(map.DeviceControlFailed, testCase.Map.DeviceControlFailed) << int{testCase.Drive};
        EXPECT_EQ(map.DeviceControlValue, testCase.Map.DeviceControlValue) << int{testCase.Drive};
    }
}

// ---------------------------------------------------------------- the program

class VectorMemory final : public MemoryView {
public:
    // Real-mode addressing: the segment counts in steps of 16 bytes, so 0:84h and 8:4 are the same
    // byte. The tests must stay inside the small array.
    uint8_t ReadByte(uint16_t segment, uint16_t offset) override { return m_bytes[segment * 16u + offset]; }
    uint16_t ReadWord(uint16_t segment, uint16_t offset) override {
        // Words lie with the low byte first, as on the 8086, so the byte at the higher address is
        // shifted up.
        return static_cast<uint16_t>(ReadByte(segment, offset) | ReadByte(segment, offset + 1) << 8);
    }
    void WriteByte(uint16_t segment, uint16_t offset, uint8_t value) override { m_bytes[segment * 16u + offset] = value; }
    void WriteWord(uint16_t segment, uint16_t offset, uint16_t value) override {
        WriteByte(segment, offset, static_cast<uint8_t>(value));
        WriteByte(segment, static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
    }

private:
    // The interrupt vectors at segment 0 take 256 × 4 = 1024 bytes, so they all fit.
    uint8_t m_bytes[2048]{};
};

TEST_F(HostDosTest, VersionVectorsProgramPathAndCommandTail) {
    std::string longTail(200, 'w');
    // This host is made directly and not by MakeHost, as it needs its own program path and command
    // tail. Its exit callback does nothing, since the test does not end the program.
    Host = std::make_unique<HostDos>(std::vector<HostDriveMapping>{{'C', Tree.Path("drive"), HostDriveKind::Fixed}},
                                     "c:\\dos\\tubran.exe", " /ALL " + longTail, [](uint8_t) {});
    EXPECT_EQ(Host->MajorVersion(), 5);
    uint16_t segment = 1, offset = 1;
    // Before any memory is given the host has no vectors to read and answers 0:0. The variables
    // start at 1 so that the zeros must come from the call.
    Host->GetInterruptVector(0x21, segment, offset);
    EXPECT_EQ(segment, 0);
    EXPECT_EQ(offset, 0);
    VectorMemory memory;
    // The vector of interrupt 21h lies at 21h × 4 = 84h, the offset word first and the segment
    // word two bytes after it.
    memory.WriteWord(0, 0x21 * 4, 0x5678);
    memory.WriteWord(0, 0x21 * 4 + 2, 0x1234);
    Host->UseMemoryForVectors(memory);
    Host->GetInterruptVector(0x21, segment, offset);
    EXPECT_EQ(segment, 0x1234);
    EXPECT_EQ(offset, 0x5678);
    Text<128> path;
    Host->ProgramPath(path);
    EXPECT_EQ(StringOf(path.View()), "C:\\DOS\\TUBRAN.EXE");
    Text<127> tail;
    Host->CommandTail(tail);
    // The tail is cut, not refused: its six characters of " /ALL " leave room for 120 of the 200
    // letters, which makes 126.
    EXPECT_EQ(StringOf(tail.View()), (" /ALL " + longTail).substr(0, 126));
}

// A file renamed into the place of another is another file, even with the
// very same bytes: its identity is its device and inode, as the opened
// descriptor has them, not its name.
TEST_F(HostDosTest, AFileRenamedIntoThePlaceOfAnotherHasAnotherIdentity) {
    Tree.WriteFile("drive/X.COM", "same bytes");
    Tree.WriteFile("drive/COPY.COM", "same bytes");
    MakeHost();
    FileHandle examined = Open("C:\\X.COM");
    FileIdentity first{};
    Host->IdentifyFile(examined, first);
    EXPECT_NE(first, FileIdentity{});
    // Two handles on one file must agree, or a program that closes and opens a file again could
    // not know it for the same one.
    FileHandle again = Open("C:\\X.COM");
    FileIdentity second{};
    Host->IdentifyFile(again, second);
    EXPECT_EQ(first, second);
    ASSERT_EQ(Host->CloseFile(again), DosError::None);
    // Done on the host and not through DOS, as another program would do it, and the name X.COM is
    // never free in between.
    ASSERT_EQ(rename(Tree.Path("drive/COPY.COM").c_str(), Tree.Path("drive/X.COM").c_str()), 0);
    FileHandle swapped = Open("C:\\X.COM");
    FileIdentity third{};
    Host->IdentifyFile(swapped, third);
    EXPECT_NE(first, third);
    FileIdentity closed{};
    ASSERT_EQ(Host->CloseFile(swapped), DosError::None);
    // A handle that is closed names no file, so the identity stays the empty one, which the check
    // above shows no real file gets here.
    Host->IdentifyFile(swapped, closed);
    EXPECT_EQ(closed, FileIdentity{});
}

// A handle opened to read looks at its file's identity only when asked:
// asked after another file was renamed over the name, it still gives the
// file it opened, as the descriptor holds it.
TEST_F(HostDosTest, AnIdentityAskedLateIsStillTheOpenedFiles) {
    Tree.WriteFile("drive/X.COM", "same bytes");
    Tree.WriteFile("drive/COPY.COM", "same bytes");
    // Noted before the rename, because afterwards the name leads to the other file and this one
    // can be reached only through the open handle.
    ino_t examinedInode = Tree.Status("drive/X.COM").st_ino;
    MakeHost();
    FileHandle examined = Open("C:\\X.COM");
    ASSERT_EQ(rename(Tree.Path("drive/COPY.COM").c_str(), Tree.Path("drive/X.COM").c_str()), 0);
    FileIdentity late{};
    Host->IdentifyFile(examined, late);
    EXPECT_EQ(late.FileIdentityNumber, static_cast<uint64_t>(examinedInode));
    FileHandle swapped = Open("C:\\X.COM");
    FileIdentity fresh{};
    Host->IdentifyFile(swapped, fresh);
    EXPECT_NE(late, fresh);
}

// Another run of the program is another process; here it is another
// HostDos over the same directory, whose openings the host keeps apart in
// the same way.  A file held stays held while its handle is closed and the
// file opened again: the other run may read it, but neither hold it nor
// open it denying writes, and it is told so at once, without a prompt.
TEST_F(HostDosTest, AHeldFileKeepsEveryOtherRunFromChangingItUntilItIsReleased) {
    Tree.WriteFile("drive/X.COM", "program bytes");
    MakeHost();
    // The other host has a floppy drive and a hooked handler, so a refusal that was treated as a
    // disk fault would be recorded in HandlerCodes. The check that it stays empty is what proves
    // there is no prompt.
    HostDos other({HostDriveMapping{'C', Tree.Path("drive"), HostDriveKind::Floppy}}, "c:\\tubran.exe", "",
                  [](uint8_t exitCode) { throw ProgramEnded{exitCode}; });
    other.HookCriticalErrors(&ScriptedHandler);
    FileHandle examined = Open("C:\\X.COM");
    ASSERT_EQ(Host->HoldFile(examined), DosError::None);
    // The hold must not hang on the handle: a program closes the file after examining it and opens
    // it again to write, and in between no other run may slip in.
    ASSERT_EQ(Host->CloseFile(examined), DosError::None);

    FileHandle otherExamined = HostTest::OpenDosFile(other, "C:\\X.COM", FileAccess::ReadOnly);
    EXPECT_EQ(HostTest::ReadToEnd(other, otherExamined, 100), "program bytes");
    EXPECT_EQ(other.HoldFile(otherExamined), DosError::SharingViolation);
    FileHandle refused = 0;
    EXPECT_EQ(other.OpenFile(DosText("C:\\X.COM"), FileAccess::ReadWrite, FileSharing::DenyWrite, refused),
              DosError::SharingViolation);
    EXPECT_TRUE(HandlerCodes.empty());

    // The holder opens its file again to write it, denying writes.
    FileHandle writing = 0;
    // A hold keeps others out but not the host that has it, even when it now asks to deny writes
    // itself.
    ASSERT_EQ(Host->OpenFile(DosText("C:\\X.COM"), FileAccess::ReadWrite, FileSharing::DenyWrite, writing),
              DosError::None);
    Write(writing, "P");
    ASSERT_EQ(Host->CloseFile(writing), DosError::None);

    Host->ReleaseHeldFile();
    // The same handle that was refused before succeeds now, so the refusal left it usable. The
    // roles are then turned round to show that the hold works in both directions.
    EXPECT_EQ(other.HoldFile(otherExamined), DosError::None);
    EXPECT_EQ(Host->HoldFile(Open("C:\\X.COM")), DosError::SharingViolation);
    other.ReleaseHeldFile();
    // A handle that denies writes keeps others out while it is open.
    FileHandle denying = 0;
    ASSERT_EQ(other.OpenFile(DosText("C:\\X.COM"), FileAccess::ReadWrite, FileSharing::DenyWrite, denying),
              DosError::None);
    // Here no hold is in place, only an open handle that denies writes, and it has the same effect
    // until it is closed.
    EXPECT_EQ(Host->HoldFile(Open("C:\\X.COM")), DosError::SharingViolation);
    ASSERT_EQ(other.CloseFile(denying), DosError::None);
    EXPECT_EQ(Host->HoldFile(Open("C:\\X.COM")), DosError::None);
    EXPECT_EQ(Tree.ReadFile("drive/X.COM"), "Program bytes");
}

// Attributes asked or set for the file of an identity reach that file
// only: a file renamed into its place (a hard link to a file outside the
// drive) is neither read nor changed.  While the examined file is held, the
// change made to it is still taken back through the hold.
TEST_F(HostDosTest, AttributesOfAnIdentifiedFileReachThatFileOnly) {
    Tree.MakeDirectory("outside");
    Tree.WriteFile("drive/X.COM", "examined");
    SetXattr("drive/X.COM", "0x22");
    ASSERT_EQ(chmod(Tree.Path("drive/X.COM").c_str(), 0444), 0);
    // A second name for the examined file, outside the drive. Once X.COM leads to another file,
    // this is how the test can still look at the first one and change it.
    ASSERT_EQ(link(Tree.Path("drive/X.COM").c_str(), Tree.Path("outside/EXAMINED").c_str()), 0);
    Tree.WriteFile("outside/OTHER.COM", "other");
    ASSERT_EQ(chmod(Tree.Path("outside/OTHER.COM").c_str(), 0644), 0);
    MakeHost();
    FileHandle examined = Open("C:\\X.COM");
    FileIdentity identity{};
    Host->IdentifyFile(examined, identity);
    ASSERT_EQ(Host->HoldFile(examined), DosError::None);
    ASSERT_EQ(Host->CloseFile(examined), DosError::None);
    uint16_t attributes = 0;
    ASSERT_EQ(Host->GetAttributesOfFile(DosText("C:\\X.COM"), identity, attributes), DosError::None);
    // 22h comes from the stored word and the read-only bit from mode 0444, together 23h.
    EXPECT_EQ(attributes, FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::Archive);
    ASSERT_EQ(Host->SetAttributesOfFile(DosText("C:\\X.COM"), identity, FileAttribute::Archive), DosError::None);
    EXPECT_EQ(Tree.Status("outside/EXAMINED").st_mode & 07777, 0644u);

    // A hard link cannot be made over an existing name, so it is made under another one and
    // renamed over X.COM. From here on the name leads to a file that also lives outside the drive.
    ASSERT_EQ(link(Tree.Path("outside/OTHER.COM").c_str(), Tree.Path("drive/SWAP.TMP").c_str()), 0);
    ASSERT_EQ(rename(Tree.Path("drive/SWAP.TMP").c_str(), Tree.Path("drive/X.COM").c_str()), 0);
    // The name is there but the identity does not fit, so the answer is a refusal and not the
    // attributes of the wrong file.
    EXPECT_EQ(Host->GetAttributesOfFile(DosText("C:\\X.COM"), identity, attributes), DosError::AccessDenied);
    EXPECT_EQ(Host->SetAttributesOfFile(DosText("C:\\X.COM"), identity, FileAttribute::ReadOnly),
              DosError::AccessDenied);
    // The word the examined file had before its change is taken back, but
    // only while the file stands as the change left it.
    uint16_t before = FileAttribute::ReadOnly | FileAttribute::Hidden | FileAttribute::Archive;
    // A mode other than the 0644 that the change left means someone else has been at the file
    // since. Taking the change back would undo their work, so it is refused and 0600 stays.
    ASSERT_EQ(chmod(Tree.Path("outside/EXAMINED").c_str(), 0600), 0);
    EXPECT_EQ(Host->SetAttributesOfFile(DosText("C:\\X.COM"), identity, before), DosError::AccessDenied);
    EXPECT_EQ(Tree.Status("outside/EXAMINED").st_mode & 07777, 0600u);
    ASSERT_EQ(chmod(Tree.Path("outside/EXAMINED").c_str(), 0644), 0);
    // The name still leads elsewhere, so this reaches the file through what the hold keeps open,
    // and it gets both its mode and its stored word back.
    EXPECT_EQ(Host->SetAttributesOfFile(DosText("C:\\X.COM"), identity, before), DosError::None);
    EXPECT_EQ(Tree.Status("outside/EXAMINED").st_mode & 07777, 0444u);
    EXPECT_EQ(XattrOf("outside/EXAMINED"), "0x22");
    Host->ReleaseHeldFile();
    // Without the hold nothing leads to the examined file any more, and the call must not fall
    // back on the name, whose file is checked to be untouched below.
    EXPECT_EQ(Host->SetAttributesOfFile(DosText("C:\\X.COM"), identity, FileAttribute::Archive),
              DosError::AccessDenied);
    EXPECT_EQ(Tree.Status("outside/OTHER.COM").st_mode & 07777, 0644u);
    EXPECT_EQ(XattrOf("outside/OTHER.COM"), "<none>");
    EXPECT_EQ(Tree.ReadFile("outside/OTHER.COM"), "other");
}

// A scan reads every program file of a collection: the files keep their
// access times, by whichever path they are opened.  The old access time
// before a newer change is one that the host's relaxed updating would
// otherwise move at the first read.
TEST_F(HostDosTest, AFileReadThroughTheDriveKeepsItsAccessTime) {
    Tree.MakeDirectory("drive/A");
    Tree.WriteFile("drive/A/X.COM", "program bytes");
    // An access time of 1000 with a modification time of now: Linux mounts with relatime move the
    // access time at a read when it is older than the last change, so an ordinary open would show
    // at once.
    const timespec stamps[2] = {{1000, 0}, {0, UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, Tree.Path("drive/A/X.COM").c_str(), stamps, 0), 0);
    MakeHost();
    EXPECT_EQ(ReadFileByDosName("C:\\A\\X.COM"), "program bytes");
    SearchRecord record{};
    // The search leaves its directory opened, so the read after it may go another way than the one
    // before it. Both ways have to leave the access time alone.
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\A\\*.*"), 0x27, SearchUse::NamesOnly), DosError::None);
    EXPECT_EQ(ReadFileByDosName("C:\\A\\X.COM"), "program bytes");
    EXPECT_EQ(Tree.Status("drive/A/X.COM").st_atim.tv_sec, 1000);
}

// Closing a file that was only read is put off until a few have gathered;
// when the process may open no more, those descriptors give way, so that a
// walk under a tight limit on open files still opens every file.
TEST_F(HostDosTest, FilesReadAndClosedUnderATightLimitOnOpenFilesAllOpen) {
    constexpr int kFiles = 60;
    for (int index = 0; index < kFiles; ++index)
        Tree.WriteFile("drive/F" + std::to_string(index) + ".COM", "file " + std::to_string(index));
    MakeHost();
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    int highest = 0;
    // Descriptors in use need not be numbered without gaps, so the limit is set above the highest
    // one instead of from their count.
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    struct rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(highest + 40);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Puts the limit back when the test is left, also by a failed ASSERT, which returns at once.
    // It is declared before the fillers, so they are closed first.
    struct LimitRestorer {
        struct rlimit Limit;
        ~LimitRestorer() { setrlimit(RLIMIT_NOFILE, &Limit); }
    } restorer{before};
    // Every number but four taken.
    std::vector<UniqueFd> fillers;
    for (UniqueFd filler(open("/dev/null", O_RDONLY | O_CLOEXEC)); filler.IsOpen();
         filler = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)))
        fillers.push_back(std::move(filler));
    // Makes sure the loop stopped because the limit was met and not for some other failure, which
    // would leave the test without the shortage it needs.
    ASSERT_EQ(errno, EMFILE);
    // Shrinking the vector closes the last four. That is far fewer than the 60 files, so closes
    // that were put off and never made would soon block the next open.
    fillers.resize(fillers.size() - 4);
    std::vector<std::string> contents;
    for (int index = 0; index < kFiles; ++index)
        contents.push_back(ReadFileByDosName(("C:\\F" + std::to_string(index) + ".COM").c_str()));
    for (int index = 0; index < kFiles; ++index)
        EXPECT_EQ(contents[static_cast<size_t>(index)], "file " + std::to_string(index));
}

// What the host holds only to save work later is given back when an open
// meets the limit on descriptors, and the open is made once more: with not
// one descriptor left, a file two directories down opens and reads.  Each
// holding alone leaves too few for the directories on the way and the file.
TEST_F(HostDosTest, WhatTheHostHoldsToSaveWorkIsGivenBackToAnOpenThatMeetsTheLimit) {
    for (int index = 0; index < 8; ++index) {
        Tree.WriteFile("drive/D" + std::to_string(index) + "/X.COM", "in a searched directory");
        Tree.WriteFile("drive/F" + std::to_string(index) + ".COM", "read and closed");
    }
    Tree.WriteFile("drive/P/Q/R/S/T/Z.COM", "deep down");
    Tree.WriteFile("drive/E/DEEP/Y.COM", "wanted");
    // One thing the host may be holding on to, by name for the failure message, and the calls that
    // bring it about.
    struct HoldingCase {
        const char* Holding;
        std::function<void()> Hold;
    };
    // Declared outside the cases, since unfinished searches are tied to their records, which have
    // to last until the wanted file has been read.
    std::vector<SearchRecord> records(8);
    const HoldingCase cases[] = {
        {"the directories of searches not gone on with",
         [&] {
             for (size_t index = 0; index < records.size(); ++index)
                 ASSERT_EQ(Host->FindFirst(records[index], DosText(("C:\\D" + std::to_string(index) + "\\*.*").c_str()),
                                           0x27, SearchUse::NamesOnly),
                           DosError::None);
         }},
        {"the directories of the path followed last",
         [&] { EXPECT_EQ(ReadFileByDosName("C:\\P\\Q\\R\\S\\T\\Z.COM"), "deep down"); }},
        {"closes put off",
         [&] {
             for (int index = 0; index < 8; ++index)
                 EXPECT_EQ(ReadFileByDosName(("C:\\F" + std::to_string(index) + ".COM").c_str()), "read and closed");
         }},
    };
    for (const HoldingCase& test : cases) {
        SCOPED_TRACE(test.Holding);
        // A new host for each case has only that case's holding to give back, so each of the three
        // is proved by itself.
        MakeHost();
        test.Hold();
        // Taken after the holding is in place and given up at the end of the round, so the host
        // can win the descriptors it needs only by closing its own.
        DescriptorsTaken taken(0);
        EXPECT_EQ(ReadFileByDosName("C:\\E\\DEEP\\Y.COM"), "wanted");
    }
}

// Searches that gave their directories back go on where they were, opening
// them again, even while the limit stays met.
TEST_F(HostDosTest, SearchesThatGaveBackTheirDirectoriesGoOnWhereTheyWereAtTheLimit) {
    for (int index = 0; index < 4; ++index) {
        Tree.WriteFile("drive/D" + std::to_string(index) + "/X.COM", "x");
        Tree.WriteFile("drive/D" + std::to_string(index) + "/Y.COM", "y");
    }
    Tree.WriteFile("drive/E/Y.COM", "wanted");
    MakeHost();
    std::vector<SearchRecord> records(4);
    // A set for each search, because the host decides whether X.COM or Y.COM comes first. What
    // matters is that the one not yet given comes next, and then the end.
    std::vector<std::set<std::string>> found(records.size());
    for (size_t index = 0; index < records.size(); ++index) {
        ASSERT_EQ(Host->FindFirst(records[index], DosText(("C:\\D" + std::to_string(index) + "\\*.*").c_str()), 0x27,
                                  SearchUse::NamesOnly),
                  DosError::None);
        found[index].insert(StringOf(records[index].Name()));
    }
    DescriptorsTaken taken(0);
    // Opening a file elsewhere with no descriptor left forces the searches to give theirs back.
    // The limit stays in place for the loop after it, so each search has to open its directory
    // again under the same shortage.
    EXPECT_EQ(ReadFileByDosName("C:\\E\\Y.COM"), "wanted");
    for (size_t index = 0; index < records.size(); ++index) {
        ASSERT_EQ(Host->FindNext(records[index]), DosError::None) << index;
        found[index].insert(StringOf(records[index].Name()));
        EXPECT_EQ(Host->FindNext(records[index]), DosError::NoMoreFiles) << index;
        EXPECT_EQ(found[index], (std::set<std::string>{"X.COM", "Y.COM"})) << index;
    }
}

// What cannot be opened even after the giving back is told by its DOS
// name, once, when the call that met it is done, and the call fails as DOS
// fails when it may open no more files.  A file, a directory searched, a
// directory changed into; nothing is told of a call that succeeds.
TEST_F(HostDosTest, WhatCannotBeOpenedForLackOfDescriptorsIsToldOnceByItsDosName) {
    Tree.WriteFile("drive/A/X.COM", "x");
    Tree.MakeDirectory("drive/B");
    MakeHost();
    std::vector<std::string> told;
    // The names are collected in order, so the test sees both what is told and how often. They are
    // copied to strings because the view is only lent for the call.
    Host->ListenToUnopened([&](TextView dosName) { told.push_back(StringOf(dosName)); });
    DescriptorsTaken taken(0);
    FileHandle handle = 0;
    EXPECT_EQ(Host->OpenFile(DosText("C:\\A\\X.COM"), FileAccess::ReadOnly, handle), DosError::TooManyOpenFiles);
    EXPECT_EQ(told, std::vector<std::string>{"C:\\A\\X.COM"});
    SearchRecord record{};
    // Both attempts fail, but C:\\B is told once. The name told is the directory that could not be
    // opened and not the search pattern.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(Host->FindFirst(record, DosText("C:\\B\\*.*"), 0x27, SearchUse::NamesOnly), DosError::TooManyOpenFiles);
    // C:\\A is told although a file below it was told before: they are different names, and each
    // is told for itself.
    EXPECT_EQ(Host->ChangeDirectory(DosText("C:\\A")), DosError::TooManyOpenFiles);
    EXPECT_EQ(told, (std::vector<std::string>{"C:\\A\\X.COM", "C:\\B", "C:\\A"}));
    // With descriptors free again the same file opens, so the failure was not remembered against
    // it, and the listener hears nothing more.
    taken.GiveAllBack();
    EXPECT_EQ(ReadFileByDosName("C:\\A\\X.COM"), "x");
    EXPECT_EQ(told.size(), 3u);
}

// The closing of a file only read may wait, but never past a change: a
// file read, closed and then removed through DOS is held by no descriptor
// of the process when the removal is made, or a network file system would
// keep it under a hidden name in the directory.
TEST_F(HostDosTest, AFileReadAndClosedHoldsNoDescriptorWhenItIsRemoved) {
    Tree.WriteFile("drive/X.COM", "program bytes");
    MakeHost();
    EXPECT_EQ(ReadFileByDosName("C:\\X.COM"), "program bytes");
    ASSERT_EQ(Host->DeleteFile(DosText("C:\\X.COM")), DosError::None);
    // The links under /proc give paths with all links resolved, so the tree's path is brought to
    // the same form. The weak variant is needed because the file is gone by now.
    std::string removed = std::filesystem::weakly_canonical(Tree.Path("drive/X.COM")).string();
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor whose link cannot be read gives an empty path instead
        // of an exception.
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // Compared as a beginning and not as a whole, because Linux adds " (deleted)" to the
        // target of a descriptor whose file was removed.
        EXPECT_NE(target.rfind(removed, 0), 0U) << entry.path() << " still holds " << target;
    }
}

// A file opened by the path of the search that just gave it is the entry
// given, in the directory the search holds, only while the drive's opened
// path still leads there: after another path was followed, a directory put
// under the search's name from outside is the one opened.
TEST_F(HostDosTest, TheEntryJustFoundIsOpenedByItsSearchsPathOnlyWhileThePathStillLeadsThere) {
    Tree.MakeDirectory("drive/A");
    Tree.MakeDirectory("drive/B");
    Tree.WriteFile("drive/A/X.COM", "old");
    Tree.WriteFile("drive/B/Y.COM", "other");
    MakeHost();
    SearchRecord record{};
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\A\\*.*"), 0x27, SearchUse::NamesOnly), DosError::None);
    // The directory has this one file and 27h leaves out the dot entries, so the first result is
    // known.
    ASSERT_EQ(std::string(record.SearchRecordName), "X.COM");
    EXPECT_EQ(ReadFileByDosName("C:\\A\\X.COM"), "old");

    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\A\\*.*"), 0x27, SearchUse::NamesOnly), DosError::None);
    // Following a path into B is what makes the drive forget that it stood in A. The search in A
    // is not finished and may still hold the old directory.
    EXPECT_EQ(ReadFileByDosName("C:\\B\\Y.COM"), "other");
    ASSERT_EQ(rename(Tree.Path("drive/A").c_str(), Tree.Path("drive/OLDA").c_str()), 0);
    Tree.MakeDirectory("drive/A");
    Tree.WriteFile("drive/A/X.COM", "new");
    // Reading "old" would mean that the open went through the directory the search holds, which is
    // now called OLDA, and not through the name.
    EXPECT_EQ(ReadFileByDosName("C:\\A\\X.COM"), "new");
}

// The walk lists a regular file and opens it a moment later: a pipe put
// under the name meanwhile is refused, at once, even though an opening to
// read takes the length from a seek.
TEST_F(HostDosTest, APipePutUnderAListedNameIsRefusedWithoutWaiting) {
    Tree.WriteFile("drive/X.COM", "program");
    MakeHost();
    SearchRecord record{};
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\*.*"), 0x27, SearchUse::NamesOnly), DosError::None);
    ASSERT_EQ(std::string(record.SearchRecordName), "X.COM");
    // The name is swapped behind the host's back right after the search gave it, so what the host
    // learned from the listing, that this is a regular file, no longer holds.
    ASSERT_EQ(unlink(Tree.Path("drive/X.COM").c_str()), 0);
    ASSERT_EQ(mkfifo(Tree.Path("drive/X.COM").c_str(), 0644), 0);
    FileHandle handle = 0;
    // Opening a pipe to read normally waits until someone opens it to write, and here nobody does,
    // so a host that opened it in the plain way would hang the test. The type has to be seen after
    // the opening, too, since the listing is out of date.
    EXPECT_EQ(Host->OpenFile(DosText("C:\\X.COM"), FileAccess::ReadOnly, handle), DosError::AccessDenied);
}

TEST_F(HostDosTest, RetriedDiskFaultReadsTheDataAfterAll) {
    Tree.WriteFile("drive/FILE.TXT", "data");
    MakeHost();
    Host->HookCriticalErrors(&ScriptedHandler);
    // Opened before the errors are injected, so they strike the read and not the opening.
    FileHandle handle = Open("C:\\FILE.TXT");
    HandlerAnswers = {CriticalErrorAction::Retry, CriticalErrorAction::Retry};
    // Each failed attempt uses up one error and asks the handler once. The read fails with EIO,
    // which is told as 0Ch, then with ENOMEDIUM, told as 02h, and the third attempt finds no error
    // left and gives the data.
    TestSeamInjectHostErrors({EIO, ENOMEDIUM});
    char bytes[8] = {};
    uint16_t read = 0;
    EXPECT_EQ(Host->ReadFile(handle, bytes, sizeof bytes, read), DosError::None);
    EXPECT_EQ(std::string(bytes, read), "data");
    EXPECT_EQ(HandlerCodes, (std::vector<uint8_t>{0x0C, 0x02}));
}

TEST_F(HostDosTest, FailedDiskFaultGives83AndTheProgramGoesOn) {
    Tree.WriteFile("drive/FILE.TXT", "data");
    MakeHost();
    Host->HookCriticalErrors(&ScriptedHandler);
    HandlerAnswers = {CriticalErrorAction::Fail};
    TestSeamInjectHostErrors({EIO});
    FileHandle handle = 0;
    // Fail hands the call back to the program with DOS error 83 instead of the fault's own code.
    // The one injected error is used up, so the same open works on the next line.
    EXPECT_EQ(Host->OpenFile(DosText("C:\\FILE.TXT"), FileAccess::ReadOnly, handle), DosError::FailedOnInterrupt24);
    EXPECT_EQ(ReadFileByDosName("C:\\FILE.TXT"), "data");
}

TEST_F(HostDosTest, TerminatedDiskFaultEndsWith255AfterTheClosingHook) {
    Tree.MakeDirectory("floppy");
    MakeHost({{'A', Tree.Path("floppy"), HostDriveKind::Floppy}});
    Host->HookCriticalErrors(&ScriptedHandler);
    Host->SetClosingHook(&CountingClosingHook);
    HandlerAnswers = {CriticalErrorAction::Terminate};
    TestSeamInjectHostErrors({EROFS});
    FileHandle handle = 0;
    try {
        // The call is expected not to return: Terminate ends the program, and the exit callback
        // throws out of it. FAIL after it catches the case where it does return.
        IgnoreResult(Host->CreateFile(DosText("A:\\NEW.TXT"), 0, handle));
        FAIL() << "the program did not end";
    } catch (const ProgramEnded& ended) {
        EXPECT_EQ(ended.EndedExitCode, 255);
    }
    // The hook has run by the time the exception arrives, so the program could still tidy up
    // before its end.
    EXPECT_EQ(ClosingHookRuns, 1);
    EXPECT_EQ(HandlerCodes, (std::vector<uint8_t>{0x00}));
}

TEST_F(HostDosTest, DiskFaultWithoutHandlerIsAPlainError) {
    Tree.MakeDirectory("floppy");
    MakeHost({{'C', Tree.Path("drive"), HostDriveKind::Fixed}, {'A', Tree.Path("floppy"), HostDriveKind::Floppy}});
    // One error for each of the two calls. The same host error gives write protection on the
    // floppy and a plain refusal on the fixed drive.
    TestSeamInjectHostErrors({EROFS, EROFS});
    FileHandle handle = 0;
    EXPECT_EQ(Host->CreateFile(DosText("A:\\NEW.TXT"), 0, handle), DosError::WriteProtected);
    EXPECT_EQ(Host->CreateFile(DosText("C:\\NEW.TXT"), 0, handle), DosError::AccessDenied);
}

// A read-only host file system is a write-protected diskette only in a
// floppy drive.  On a fixed or network drive every write it refuses, by
// name or through a handle, is access denied and the handler is never
// asked, so that a run goes on over the tree instead of stopping at a prompt.
TEST_F(HostDosTest, ReadOnlyFileSystemReachesTheHandlerOnlyOnAFloppyDrive) {
    // One kind of drive, the error each refused write must give on it, and whether the handler is
    // asked.
    struct DriveCase {
        char DriveLetter;
        HostDriveKind DriveKind;
        DosError DriveExpected;
        bool DrivePrompts;
    };
    const DriveCase cases[] = {
        {'C', HostDriveKind::Fixed, DosError::AccessDenied, false},
        {'N', HostDriveKind::Network, DosError::AccessDenied, false},
        {'A', HostDriveKind::Floppy, DosError::FailedOnInterrupt24, true},
    };
    std::vector<HostDriveMapping> drives;
    for (const DriveCase& drive : cases) {
        std::string folder(1, drive.DriveLetter);
        Tree.WriteFile(folder + "/FILE.TXT", "data");
        drives.push_back(HostDriveMapping{drive.DriveLetter, Tree.Path(folder), drive.DriveKind});
    }
    MakeHost(drives);
    Host->HookCriticalErrors(&ScriptedHandler);  // it answers Fail
    for (const DriveCase& drive : cases) {
        std::string root = std::string(1, drive.DriveLetter) + ":\\";
        std::string file = root + "FILE.TXT", created = root + "NEW.TXT", renamed = root + "OTHER.TXT";
        // Opened for writing while no error is injected, so the writes through the handle get as
        // far as the host and meet the read-only error there.
        FileHandle handle = Open(file.c_str(), FileAccess::ReadWrite);
        FileHandle other = 0;
        uint16_t written = 0;
        // Nine ways a write can reach the host, by name and by handle. The close stands last
        // because the ones before it need the handle, and no call may change the file, so the same
        // list can run to its end on each drive.
        const std::function<DosError()> writes[] = {
            [&] { return Host->CreateFile(DosText(created.c_str()), 0, other); },
            [&] { return Host->OpenFile(DosText(file.c_str()), FileAccess::ReadWrite, other); },
            [&] { return Host->WriteFile(handle, "new", 3, written); },
            [&] { return Host->WriteFile(handle, "", 0, written); },
            [&] { return Host->SetTimeStamp(handle, 0x21000000); },
            [&] { return Host->SetAttributes(DosText(file.c_str()), FileAttribute::ReadOnly); },
            [&] { return Host->DeleteFile(DosText(file.c_str())); },
            [&] { return Host->RenameFile(DosText(file.c_str()), DosText(renamed.c_str())); },
            [&] { return Host->CloseFile(handle); },
        };
        HandlerCodes.clear();
        for (const auto& write : writes) {
            // One error for each call, since each must meet it afresh. An error left over by a
            // call that never reached the host would turn up in the next one.
            TestSeamInjectHostErrors({EROFS});
            EXPECT_EQ(write(), drive.DriveExpected) << root;
        }
        // On the floppy the handler is asked exactly once for each of the nine calls, with code 0,
        // and on the other two drives not at all.
        EXPECT_EQ(HandlerCodes, std::vector<uint8_t>(drive.DrivePrompts ? std::size(writes) : 0, 0x00)) << root;
        // The zero-byte write at position 0 would have emptied the file, and the delete and rename
        // would have taken its name, so finding "data" covers them all.
        EXPECT_EQ(Tree.ReadFile(std::string(1, drive.DriveLetter) + "/FILE.TXT"), "data") << root;
        EXPECT_FALSE(Tree.Exists(std::string(1, drive.DriveLetter) + "/NEW.TXT")) << root;
    }
}

TEST_F(HostDosTest, ClosingHookRunsOnceEvenWhenItEndsTheProgramItself) {
    MakeHost();
    Host->SetClosingHook(&CountingClosingHook);
    HostEndedFromHook = Host.get();
    try {
        // The hook counts itself and calls EndProgram(7) while this call is still waiting for it.
        // The inner call does not run the hook again but goes straight to the exit callback, whose
        // exception leaves both, so the code seen is 7 and not 3.
        Host->EndProgram(3);
    } catch (const ProgramEnded& ended) {
        EXPECT_EQ(ended.EndedExitCode, 7);
    }
    EXPECT_EQ(ClosingHookRuns, 1);
    HostEndedFromHook = nullptr;
    // The hook stays used up for the life of this host: a later end goes through with its own code
    // and leaves the count at 1.
    try {
        Host->EndProgram(4);
    } catch (const ProgramEnded& ended) {
        EXPECT_EQ(ended.EndedExitCode, 4);
    }
    EXPECT_EQ(ClosingHookRuns, 1);
}

TEST_F(HostDosTest, EndingTheProgramClosesFilesAndAppliesTheirStamps) {
    Tree.WriteFile("drive/FILE.TXT", "x");
    MakeHost();
    FileHandle handle = Open("C:\\FILE.TXT", FileAccess::ReadWrite);
    // The stamp is set before the write and must still win, just as at a close. No close is made
    // here, so it is the ending that has to apply it.
    ASSERT_EQ(Host->SetTimeStamp(handle, 0x586F6DAF), DosError::None);
    Write(handle, "y");
    EXPECT_THROW(Host->EndProgram(0), ProgramEnded);
    // The stamp is compared after being turned back by the same local time rules, so this test
    // needs no fixed zone.
    EXPECT_EQ(DosStampOf(Tree.Status("drive/FILE.TXT").st_mtim), 0x586F6DAFu);
}

// The names of a search in an order that does not hang on the host
// directory's: "." and ".." first, as they come, and the rest sorted.
std::vector<std::string> SortedAfterDots(std::vector<std::string> names) {
    // Aliases drop a host name's leading dot, so only "." and ".." begin with one here. The sort
    // starts at the first other name and relies on the two standing in front.
    auto rest = std::find_if(names.begin(), names.end(), [](const std::string& name) { return name[0] != '.'; });
    std::sort(rest, names.end());
    return names;
}

// What a drive shows, a search on it and the names that must come out.
struct ShownCase {
    std::string ShownCaseOnly;                  // the single file shown, or empty
    std::vector<std::string> ShownCaseExcluded;  // the excluded patterns
    const char* ShownCasePattern;
    std::vector<std::string> ShownCaseNames;  // what the search gives, in its order
};

// A drive that shows only some of its tree leaves the others out of every
// search, "." and ".." kept below the root, and an alias stays what the
// whole directory makes it; what DOS names itself is still found by its
// name.
TEST_F(HostDosTest, EntriesADriveDoesNotShowAreLeftOutOfSearchesButFoundByName) {
    Tree.MakeDirectory("drive/GAMES");
    Tree.MakeDirectory("drive/GAMES/OLD");
    Tree.WriteFile("drive/GAME.COM", "g");
    // This file's alias is checked in several cases, and it must be LONGNA~1.COM no matter which
    // of its neighbours are shown.
    Tree.WriteFile("drive/long name.com", "l");
    Tree.WriteFile("drive/OTHER.COM", "o");
    Tree.WriteFile("drive/GAMES/A.COM", "a");
    Tree.WriteFile("drive/GAMES/B.BAK", "b");
    // A bare pattern such as *.BAK also works below the root, while GAMES/OLD is a path from the
    // drive's root. Patterns are compared with the host names, case included, so "games" hides
    // nothing. With a single file shown, other entries vanish in each directory, and a search in
    // GAMES is left with "." and "..".
    const ShownCase cases[] = {
        {"GAME.COM", {}, "C:\\*.*", {"GAME.COM"}},
        {"long name.com", {}, "C:\\*.*", {"LONGNA~1.COM"}},
        {"GAME.COM", {}, "C:\\GAMES\\*.*", {".", ".."}},
        {"", {"*.BAK"}, "C:\\GAMES\\*.*", {".", "..", "OLD", "A.COM"}},
        {"", {"GAMES/OLD", "OTHER.COM"}, "C:\\GAMES\\*.*", {".", "..", "A.COM", "B.BAK"}},
        {"", {"GAMES/OLD", "OTHER.COM"}, "C:\\*.COM", {"GAME.COM", "LONGNA~1.COM"}},
        {"", {"GAMES"}, "C:\\*.*", {"GAME.COM", "LONGNA~1.COM", "OTHER.COM"}},
        {"", {"games"}, "C:\\*.*", {"GAMES", "GAME.COM", "LONGNA~1.COM", "OTHER.COM"}},
    };
    for (const ShownCase& test : cases) {
        HostDriveMapping mapping{'C', Tree.Path("drive"), HostDriveKind::Fixed};
        mapping.HostDriveShown.ShownOnlyEntry = test.ShownCaseOnly;
        mapping.HostDriveShown.ShownExcluded = test.ShownCaseExcluded;
        // Each case needs a host of its own, because what a drive shows is part of the mapping it
        // is made from.
        MakeHost({mapping});
        std::vector<std::string> names =
            SortedAfterDots(List(test.ShownCasePattern, 0x37, nullptr, SearchUse::NamesOnly));
        std::vector<std::string> expected = SortedAfterDots(test.ShownCaseNames);
        EXPECT_EQ(names, expected) << test.ShownCaseOnly << " " << test.ShownCasePattern;
        // These two files are left out of the searches in some of the cases and in others not, and
        // opening them by name must work in every one.
        EXPECT_EQ(ReadFileByDosName("C:\\OTHER.COM"), "o") << test.ShownCaseOnly;
        EXPECT_EQ(ReadFileByDosName("C:\\GAMES\\B.BAK"), "b") << test.ShownCaseOnly;
    }
}

}  // namespace

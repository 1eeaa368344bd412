// What the host keeps between calls to go faster (the facts of listed
// entries, the listings of subdirectories read ahead, the directories of
// the path opened last, the read buffer's fills) must never show: every
// search and every opening gives what a host that keeps nothing would give,
// by the rules of the listing cache.  The caches only take directories and
// files that have been left alone for longer than the time stamp
// granularity, so the trees here are made and then left to settle.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/HostCriticalErrors.h"
#include "platform/host/HostDos.h"
#include "tests/support/HostTestTree.h"
#include "tests/support/ScriptedCriticalErrors.h"

namespace {

using HostTest::HandlerAnswers;
using HostTest::HandlerCodes;
using HostTest::ScriptedHandler;
using HostTest::DosText;
using HostTest::StringOf;
using HostTest::TestTree;

// Longer than the granularity the caches allow for (50 ms), with room for
// a coarse clock.
void LetTheTreeSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Long enough for the helpers to have read ahead what they were given.
void LetTheHelpersWork() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Copies the fields out of the search record, because FindNext fills that same record again for
// the next entry. The defaulted equality compares all five fields, so two lists are equal only
// when names, attributes, stamps, sizes and order agree.
struct Listed {
    std::string ListedName;
    uint8_t ListedAttribute;
    uint16_t ListedTime;
    uint16_t ListedDate;
    uint32_t ListedSize;
    bool operator==(const Listed&) const = default;
};

// GoogleTest finds this operator when a comparison of listings fails and prints the entries
// through it. The attribute is widened to int because a uint8_t would go to the stream as a
// character.
std::ostream& operator<<(std::ostream& out, const Listed& listed) {
    return out << listed.ListedName << " attr " << int{listed.ListedAttribute} << " time " << listed.ListedTime
               << " date " << listed.ListedDate << " size " << listed.ListedSize;
}

// Any error ends the loop, not just the end of the search, so a pattern that cannot be searched
// gives an empty list. Callers that take front() or back() therefore rely on at least one match.
// The default mask 0x37 lets through read-only, hidden and system entries, directories and archive
// files, but not 0x08, the volume label.
std::vector<Listed> ListAll(HostDos& host, const std::string& pattern, uint8_t mask = 0x37) {
    std::vector<Listed> listed;
    SearchRecord record{};
    for (DosError error = host.FindFirst(record, DosText(pattern.c_str()), mask); error == DosError::None;
         error = host.FindNext(record))
        listed.push_back(Listed{StringOf(record.Name()), record.SearchRecordAttribute, record.SearchRecordTime,
                                record.SearchRecordDate, record.SearchRecordSize});
    return listed;
}

// The helpers Open, ReadAll and Write work on Host, which is null until a test calls MakeHost;
// tests that need kept facts call it after the tree has settled. NewHost gives a second host over
// the same tree that shares nothing through the fixture, and its listings are the measure for
// those of Host.
class HostLookAheadTest : public ::testing::Test {
public:
    // The injected errors and the handler's answers and codes live outside the fixture, so what an
    // earlier test left in them would otherwise carry over into this one.
    void SetUp() override {
        Tree.MakeDirectory("drive");
        TestSeamClearInjectedHostErrors();
        HandlerAnswers.clear();
        HandlerCodes.clear();
    }
    // A test that stops early can leave injected errors unused; they must not strike the next host
    // call made in this process.
    void TearDown() override { TestSeamClearInjectedHostErrors(); }

    std::unique_ptr<HostDos> NewHost() {
        return std::make_unique<HostDos>(std::vector<HostDriveMapping>{{'C', Tree.Path("drive"), HostDriveKind::Fixed}},
                                         "C:\\TUBRAN.EXE", "", [](uint8_t) {});
    }
    // Replaces the fixture's host, so references to the old one, and handles opened through it,
    // end here. The loops over cases call this in each round to begin with nothing kept.
    HostDos& MakeHost() {
        Host = NewHost();
        return *Host;
    }
    // What a host that has kept nothing yet lists.
    std::vector<Listed> ListAfresh(const std::string& pattern) { return ListAll(*NewHost(), pattern); }

    FileHandle Open(const char* name, FileAccess access = FileAccess::ReadOnly) {
        return HostTest::OpenDosFile(*Host, name, access);
    }
    // Opens by name on each call, so that the path is looked up again, and closes before
    // returning, so that no open handle affects what a test does next.
    std::string ReadAll(const char* name) {
        FileHandle handle = Open(name);
        std::string bytes = HostTest::ReadToEnd(*Host, handle, 700);
        EXPECT_EQ(Host->CloseFile(handle), DosError::None);
        return bytes;
    }
    void Write(FileHandle handle, const std::string& bytes) { HostTest::WriteAllBytes(*Host, handle, bytes); }

    // Members are destroyed in reverse order: the host goes first, while the tree it works on
    // still exists.
    TestTree Tree;
    std::unique_ptr<HostDos> Host;
};

// ---------------------------------------------------------------- facts of listed entries

struct DosChangeCase {
    const char* What;
    // Gets the fixture for its Open and Write helpers, and the host for direct calls; both lead to
    // the same host. An ASSERT that fails inside the function leaves only that function, and the
    // loop over the cases goes on.
    std::function<void(HostLookAheadTest&, HostDos&)> Change;
};

// Each case lists the directory twice, so that the second listing can come from what was kept,
// then makes its change and lists again. The result must differ from the earlier listing and equal
// that of a host that has kept nothing.
TEST_F(HostLookAheadTest, EveryChangeThroughDosShowsInTheNextSearchOfASettledDirectory) {
    const DosChangeCase cases[] = {
        {"a write that grows the file",
         [](HostLookAheadTest& test, HostDos& host) {
             // Moves to the end first, so that the 5000 bytes are added to the 1234 already there
             // and the size becomes 6234.
             FileHandle handle = test.Open("C:\\SUB\\TARGET.COM", FileAccess::ReadWrite);
             uint32_t position = 0;
             ASSERT_EQ(host.SeekFile(handle, SeekOrigin::End, 0, position), DosError::None);
             test.Write(handle, std::string(5000, 'g'));
             ASSERT_EQ(host.CloseFile(handle), DosError::None);
         }},
        {"a truncation by a write of no bytes",
         [](HostLookAheadTest& test, HostDos& host) {
             // In DOS a write of no bytes sets the file's length to the current position, so the
             // seek to 3 is what cuts the file from 1234 bytes to 3.
             FileHandle handle = test.Open("C:\\SUB\\TARGET.COM", FileAccess::WriteOnly);
             uint32_t position = 0;
             ASSERT_EQ(host.SeekFile(handle, SeekOrigin::Start, 3, position), DosError::None);
             test.Write(handle, "");
             ASSERT_EQ(host.CloseFile(handle), DosError::None);
         }},
        {"attributes set",
         [](HostLookAheadTest&, HostDos& host) {
             // 0x07 is read-only, hidden and system. The file stays in the listing because mask
             // 0x37 contains all three bits; only its attribute changes, not its name or size.
             ASSERT_EQ(host.SetAttributes(DosText("C:\\SUB\\TARGET.COM"), 0x07), DosError::None);
         }},
        {"a time stamp set, applied at the close",
         [](HostLookAheadTest& test, HostDos& host) {
             // The stamp holds the date in its high word and the time in its low one. 0x586F is 44
             // << 9 | 3 << 5 | 15, years counted from 1980; 0x6DAF is 13 << 11 | 45 << 5 | 15,
             // seconds counted in twos.
             FileHandle handle = test.Open("C:\\SUB\\TARGET.COM", FileAccess::ReadWrite);
             // 2024-03-15 13:45:30
             ASSERT_EQ(host.SetTimeStamp(handle, 0x586F6DAF), DosError::None);
             // Writing after the stamp was set moves the host file's own modification time, which
             // is why the stamp has to be applied at the close. The 15 bytes overwrite the
             // beginning of the file, so its size stays 1234.
             test.Write(handle, "after the stamp");
             ASSERT_EQ(host.CloseFile(handle), DosError::None);
         }},
        {"a file created",
         [](HostLookAheadTest& test, HostDos& host) {
             FileHandle handle = 0;
             // Hidden, yet visible to the search, since mask 0x37 includes the hidden bit.
             ASSERT_EQ(host.CreateFile(DosText("C:\\SUB\\NEW.EXE"), FileAttribute::Hidden, handle), DosError::None);
             test.Write(handle, "new");
             ASSERT_EQ(host.CloseFile(handle), DosError::None);
         }},
        {"an existing file created again",
         [](HostLookAheadTest&, HostDos& host) {
             FileHandle handle = 0;
             // Creating over an existing file empties it: the name stays and the size falls from
             // 1234 to 0.
             ASSERT_EQ(host.CreateFile(DosText("C:\\SUB\\TARGET.COM"), 0, handle), DosError::None);
             ASSERT_EQ(host.CloseFile(handle), DosError::None);
         }},
        {"a file deleted",
         [](HostLookAheadTest&, HostDos& host) {
             ASSERT_EQ(host.DeleteFile(DosText("C:\\SUB\\TARGET.COM")), DosError::None);
         }},
        {"a file renamed",
         [](HostLookAheadTest&, HostDos& host) {
             ASSERT_EQ(host.RenameFile(DosText("C:\\SUB\\TARGET.COM"), DosText("C:\\SUB\\MOVED.COM")), DosError::None);
         }},
    };
    for (const DosChangeCase& testCase : cases) {
        Tree.WriteFile("drive/SUB/BEFORE.TXT", "before");
        Tree.WriteFile("drive/SUB/TARGET.COM", std::string(1234, 't'));
        Tree.WriteFile("drive/SUB/AFTER.EXE", "after");
        // Without this wait the caches would not take the fresh directory, and the case would pass
        // without testing them.
        LetTheTreeSettle();
        HostDos& host = MakeHost();
        std::vector<Listed> before = ListAll(host, "C:\\SUB\\*.*");
        ASSERT_EQ(before, ListAll(host, "C:\\SUB\\*.*")) << testCase.What;
        testCase.Change(*this, host);
        std::vector<Listed> after = ListAll(host, "C:\\SUB\\*.*");
        // Guards against a change that did nothing: the comparison with a fresh host alone would
        // then hold as well.
        EXPECT_NE(after, before) << testCase.What;
        EXPECT_EQ(after, ListAfresh("C:\\SUB\\*.*")) << testCase.What;
        std::error_code ignored;
        // The error_code overload reports failure without throwing. The directory goes so that
        // files such as NEW.EXE or MOVED.COM do not reach the next case.
        std::filesystem::remove_all(Tree.Path("drive/SUB"), ignored);
    }
}

TEST_F(HostLookAheadTest, AFileWrittenThroughDosShowsItsNewSizeUnderItsOtherNameToo) {
    Tree.WriteFile("drive/ONE/SHARED.COM", std::string(100, 's'));
    Tree.MakeDirectory("drive/TWO");
    // A hard link gives one file two directory entries. Writing through ONE leaves the times of
    // TWO as they were, so those times cannot tell the host that its facts about ALSO.COM are out
    // of date.
    ASSERT_EQ(link(Tree.Path("drive/ONE/SHARED.COM").c_str(), Tree.Path("drive/TWO/ALSO.COM").c_str()), 0);
    LetTheTreeSettle();
    MakeHost();
    // Looks at back() because mask 0x37 also lets through the dot entries of a subdirectory. This
    // first listing is also what makes the host keep the size of 100.
    ASSERT_EQ(ListAll(*Host, "C:\\TWO\\*.*").back().ListedSize, 100u);
    FileHandle handle = Open("C:\\ONE\\SHARED.COM", FileAccess::ReadWrite);
    uint32_t position = 0;
    ASSERT_EQ(Host->SeekFile(handle, SeekOrigin::End, 0, position), DosError::None);
    Write(handle, std::string(50, 'm'));
    ASSERT_EQ(Host->CloseFile(handle), DosError::None);
    EXPECT_EQ(ListAll(*Host, "C:\\TWO\\*.*").back().ListedSize, 150u);
    EXPECT_EQ(ListAll(*Host, "C:\\TWO\\*.*"), ListAfresh("C:\\TWO\\*.*"));
}

TEST_F(HostLookAheadTest, AFileChangedThroughDosWhileItsDirectoryIsSearchedShowsItsNewSizeLaterInThatSearch) {
    for (int index = 0; index < 40; ++index) Tree.WriteFile("drive/F" + std::to_string(index) + ".COM", "12345");
    LetTheTreeSettle();
    MakeHost();
    std::vector<Listed> order = ListAll(*Host, "C:\\*.*");
    ASSERT_EQ(order.size(), 40u);
    // The entry listed last is the one to change: FindFirst has not yet returned it when the file
    // is written, and the search must still reach it.
    std::string last = "C:\\" + order.back().ListedName;
    SearchRecord record{};
    ASSERT_EQ(Host->FindFirst(record, DosText("C:\\*.*"), 0x27), DosError::None);
    FileHandle handle = Open(last.c_str(), FileAccess::ReadWrite);
    // Writes from position 0 over the 5 bytes there, so the file grows to 10. A search that had
    // fixed its sizes at FindFirst would still report 5.
    Write(handle, "1234567890");
    ASSERT_EQ(Host->CloseFile(handle), DosError::None);
    uint32_t lastSize = 0;
    while (Host->FindNext(record) == DosError::None) lastSize = record.SearchRecordSize;
    EXPECT_EQ(lastSize, 10u);
}

TEST_F(HostLookAheadTest, AFileChangedOutsideJustBeforeASearchIsLookedAtAgainByTheNext) {
    Tree.WriteFile("drive/DATA.BIN", "x");
    LetTheTreeSettle();
    MakeHost();
    // The directory stays as it is; the file has only just changed each
    // time, so what a search finds of it is not kept.
    for (size_t size : {10u, 20u, 30u}) {
        // Changing a file's length does not touch its directory's times. If the size were kept
        // after one round, the next round would show it, 10 in place of 20.
        ASSERT_EQ(truncate(Tree.Path("drive/DATA.BIN").c_str(), static_cast<off_t>(size)), 0);
        EXPECT_EQ(ListAll(*Host, "C:\\*.*").front().ListedSize, size);
    }
}

// The listing cache's rule, which the facts follow for a second at most: a
// directory whose times are unchanged keeps what was listed of it, as it
// keeps its names.
TEST_F(HostLookAheadTest, AFileChangedOutsideAfterItsFactsWereKeptShowsThemUntilItsDirectoryChanges) {
    Tree.WriteFile("drive/DATA.BIN", "x");
    LetTheTreeSettle();
    MakeHost();
    ASSERT_EQ(ListAll(*Host, "C:\\*.*").front().ListedSize, 1u);
    ASSERT_EQ(truncate(Tree.Path("drive/DATA.BIN").c_str(), 10), 0);
    // The old size is the expected answer here: the directory's times are unchanged and the facts
    // are less than a second old. The check thus depends on following the first listing within
    // that second.
    EXPECT_EQ(ListAll(*Host, "C:\\*.*").front().ListedSize, 1u);
    // A new entry changes the directory's modification time, which ends the life of the kept
    // facts. The next search names DATA.BIN itself, so front() cannot be the new file.
    Tree.WriteFile("drive/OTHER.TXT", "");
    EXPECT_EQ(ListAll(*Host, "C:\\DATA.BIN").front().ListedSize, 10u);
}

TEST_F(HostLookAheadTest, AFileChangedOutsideShowsItsNewFactsOnceTheKeptOnesAreASecondOld) {
    Tree.WriteFile("drive/DATA.BIN", "x");
    LetTheTreeSettle();
    MakeHost();
    ASSERT_EQ(ListAll(*Host, "C:\\*.*").front().ListedSize, 1u);
    ASSERT_EQ(truncate(Tree.Path("drive/DATA.BIN").c_str(), 10), 0);
    // Passes the limit of one second while the directory stays untouched, so only the age of the
    // facts can bring out the new size.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ListAll(*Host, "C:\\*.*").front().ListedSize, 10u);
}

// ---------------------------------------------------------------- listings read ahead

struct OutsideChangeCase {
    const char* What;
    // Works on the host's file system directly, so the HostDos under test is not told of the
    // change and has to notice it.
    std::function<void(const TestTree&)> Change;
};

TEST_F(HostLookAheadTest, ASubdirectoryReadAheadIsListedAfreshWhenItChangedMeanwhile) {
    const OutsideChangeCase cases[] = {
        {"a file added", [](const TestTree& tree) { tree.WriteFile("drive/SUB/ADDED.COM", "added"); }},
        {"a file removed", [](const TestTree& tree) { ASSERT_EQ(unlink(tree.Path("drive/SUB/KEPT.COM").c_str()), 0); }},
        {"the directory replaced",
         [](const TestTree& tree) {
             // The renamed directory keeps its contents under the new name, so a listing read
             // ahead from it still matches that directory. Only looking up SUB again shows that
             // the name now leads elsewhere.
             ASSERT_EQ(rename(tree.Path("drive/SUB").c_str(), tree.Path("drive/OLDSUB").c_str()), 0);
             tree.WriteFile("drive/SUB/OTHER.EXE", "other");
         }},
    };
    for (const OutsideChangeCase& testCase : cases) {
        Tree.WriteFile("drive/SUB/KEPT.COM", "kept");
        Tree.WriteFile("drive/SUB/DEEPER/INNER.SYS", "inner");
        Tree.WriteFile("drive/ROOT.TXT", "root");
        LetTheTreeSettle();
        MakeHost();
        // The result is not needed: listing the root is what gives the helpers SUB to read ahead.
        ListAll(*Host, "C:\\*.*");
        LetTheHelpersWork();
        testCase.Change(Tree);
        EXPECT_EQ(ListAll(*Host, "C:\\SUB\\*.*"), ListAfresh("C:\\SUB\\*.*")) << testCase.What;
        // Where SUB was replaced there is no DEEPER any more, and both sides must be empty. In the
        // other cases DEEPER itself is unchanged.
        EXPECT_EQ(ListAll(*Host, "C:\\SUB\\DEEPER\\*.*"), ListAfresh("C:\\SUB\\DEEPER\\*.*")) << testCase.What;
        std::error_code ignored;
        // Removes the whole drive, not just SUB, because one case leaves OLDSUB behind.
        std::filesystem::remove_all(Tree.Path("drive"), ignored);
        Tree.MakeDirectory("drive");
    }
}

struct TreeShapeCase {
    const char* What;
    std::vector<std::string> Directories;
    // Four files for each directory the walk enters. The nested case has six such directories,
    // .HID and .HID/IN being left out, which makes 24; the wide one has 300, which makes 1200.
    size_t FilesListed;
};

// Three hundred siblings under one parent, so that a single listing offers far more subdirectories
// to read ahead than the nested case does.
std::vector<std::string> WideDirectories() {
    std::vector<std::string> directories;
    for (int index = 0; index < 300; ++index) directories.push_back("WIDE/D" + std::to_string(index));
    return directories;
}

// The walk as the scanner makes it, twice over the same host, and once
// over a host that has kept nothing.
TEST_F(HostLookAheadTest, AWalkOverASettledTreeListsWhatAFreshHostLists) {
    const TreeShapeCase cases[] = {
        {"nested, with a hidden directory the walk leaves out",
         {"A", "A/B", "A/B/C", "A/D", "E", "E/F", ".HID", ".HID/IN"},
         24},
        {"wide", WideDirectories(), 1200},
    };
    for (const TreeShapeCase& testCase : cases) {
        for (const std::string& directory : testCase.Directories)
            for (const char* file : {"X.COM", "Y.EXE", "long name.txt", ".hidden"})
                Tree.WriteFile("drive/" + directory + "/" + file, directory);
        LetTheTreeSettle();
        MakeHost();
        // A std::function, because the lambda has to call itself by name. ListAll finishes each
        // search before the walk goes deeper, so no search stays open across the recursion.
        std::function<void(const std::string&, std::vector<Listed>&)> walk = [&](const std::string& path,
                                                                                   std::vector<Listed>& listed) {
            for (const Listed& entry : ListAll(*Host, path + "\\*.*", 0x27)) listed.push_back(entry);
            // A DOS search with mask 0x10 returns ordinary files along with directories, hence the
            // test of the attribute. Names beginning with a dot are skipped, since following "."
            // or ".." would never end.
            for (const Listed& entry : ListAll(*Host, path + "\\*.*", 0x10))
                if (entry.ListedAttribute == FileAttribute::Directory && entry.ListedName[0] != '.')
                    walk(path + "\\" + entry.ListedName, listed);
        };
        std::vector<Listed> first, second, fresh;
        walk("C:", first);
        walk("C:", second);
        // Equal walks prove little if both missed the same files, so the number is checked against
        // the shape of the tree.
        EXPECT_EQ(first.size(), testCase.FilesListed) << testCase.What;
        EXPECT_EQ(second, first) << testCase.What;
        // The walk reads through Host, so a new host has to be put there for it to start with
        // nothing kept.
        Host = NewHost();
        walk("C:", fresh);
        EXPECT_EQ(first, fresh) << testCase.What;
        std::error_code ignored;
        std::filesystem::remove_all(Tree.Path("drive"), ignored);
        Tree.MakeDirectory("drive");
    }
}

// A helper reads ahead no more listings than a walk will soon take, and
// its work keeps the directory it came from until the searches catch up.
// Stopped for good, as a process short of descriptors stops it, the
// look-ahead lets go of every directory its work held, and takes no work
// after that.
TEST_F(HostLookAheadTest, ALookAheadStoppedForGoodLetsGoOfTheDirectoriesOfItsWorkAndTakesNoMore) {
    for (int index = 0; index < 48; ++index) Tree.MakeDirectory("drive/D" + std::to_string(index));
    LetTheTreeSettle();
    // F_GETFD fails on a descriptor number that is not open, which shows from outside whether the
    // last owner has let go.
    auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    auto openedDirectory = [&] {
        return std::make_shared<const UniqueFd>(open(Tree.Path("drive").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
    // The look-ahead is given a reference to this cache, so the cache is declared first and
    // outlives it.
    HostDirectoryCache directories;
    HostLookAhead lookAhead(directories);
    SharedFd directory = openedDirectory();
    SharedListing listing;
    ASSERT_EQ(ReadHostDirectory(directory->Get(), listing), 0);
    // The number is noted before the test drops its own share. If the descriptor is still open
    // after that, the look-ahead's work is what holds it.
    int held = directory->Get();
    lookAhead.LookAheadOf(listing, directory, FcbPatternOf("*.*"));
    directory.reset();
    LetTheHelpersWork();
    if (!isOpen(held)) GTEST_SKIP() << "no helpers on a machine of one processor";
    lookAhead.StopForGood();
    // Checked without a wait: the directories must be released by the time StopForGood returns.
    EXPECT_FALSE(isOpen(held));

    SharedFd again = openedDirectory();
    SharedListing listingAgain;
    ASSERT_EQ(ReadHostDirectory(again->Get(), listingAgain), 0);
    int heldAgain = again->Get();
    lookAhead.LookAheadOf(listingAgain, again, FcbPatternOf("*.*"));
    again.reset();
    // Also without a wait: after the stop the call must not keep a share, so the reset just above
    // closes the descriptor at once.
    EXPECT_FALSE(isOpen(heldAgain));
}

// ---------------------------------------------------------------- the opened path

// A directory the program is in stays the one it is in when it is renamed
// from outside: a walk that reads on in it reads the files it listed.  To
// change a file, every directory of the path is looked at again, so that a
// write goes only where the name leads now.  A file replaced in the last
// directory is seen either way: that directory's listing is looked at.
struct ReplacedOnThePathCase {
    const char* What;
    std::function<void(const TestTree&)> Change;
    // What an opening for reading must give after the change. The opening for reading and writing
    // must give "new" in all three cases.
    const char* BytesRead;
};

TEST_F(HostLookAheadTest, ADirectoryOnTheOpenedPathReplacedFromOutsideIsKeptForReadingAndFollowedAfreshForWriting) {
    const ReplacedOnThePathCase cases[] = {
        {"the first directory replaced",
         [](const TestTree& tree) {
             ASSERT_EQ(rename(tree.Path("drive/A").c_str(), tree.Path("drive/OLD").c_str()), 0);
             tree.WriteFile("drive/A/B/FILE.TXT", "new");
         },
         "old"},
        {"the last directory replaced",
         [](const TestTree& tree) {
             ASSERT_EQ(rename(tree.Path("drive/A/B").c_str(), tree.Path("drive/A/OLD").c_str()), 0);
             tree.WriteFile("drive/A/B/FILE.TXT", "new");
         },
         "old"},
        {"the file replaced",
         [](const TestTree& tree) {
             // The new file is written beside the old one and renamed over it, so the path's
             // directories stay the same and only an entry in the last one changes.
             tree.WriteFile("drive/A/B/NEXT.TXT", "new");
             ASSERT_EQ(rename(tree.Path("drive/A/B/NEXT.TXT").c_str(), tree.Path("drive/A/B/FILE.TXT").c_str()), 0);
         },
         "new"},
    };
    for (const ReplacedOnThePathCase& testCase : cases) {
        Tree.WriteFile("drive/A/B/FILE.TXT", "old");
        LetTheTreeSettle();
        MakeHost();
        // This first reading makes the host keep the directories of the path, without which the
        // change would have nothing to contradict.
        ASSERT_EQ(ReadAll("C:\\A\\B\\FILE.TXT"), "old") << testCase.What;
        testCase.Change(Tree);
        EXPECT_EQ(ReadAll("C:\\A\\B\\FILE.TXT"), testCase.BytesRead) << testCase.What;
        FileHandle handle = 0;
        // Nothing is written through this handle; asking for write access is enough to have each
        // directory of the path looked up again.
        ASSERT_EQ(Host->OpenFile(DosText("C:\\A\\B\\FILE.TXT"), FileAccess::ReadWrite, handle), DosError::None)
            << testCase.What;
        EXPECT_EQ(HostTest::ReadToEnd(*Host, handle, 700), "new") << testCase.What;
        EXPECT_EQ(Host->CloseFile(handle), DosError::None);
        std::error_code ignored;
        std::filesystem::remove_all(Tree.Path("drive"), ignored);
        Tree.MakeDirectory("drive");
    }
}

TEST_F(HostLookAheadTest, ADirectoryOnTheOpenedPathThatLostItsPermissionsRefusesAsBefore) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not hold for the superuser";
    Tree.WriteFile("drive/A/B/FILE.TXT", "old");
    LetTheTreeSettle();
    MakeHost();
    ASSERT_EQ(ReadAll("C:\\A\\B\\FILE.TXT"), "old");
    ASSERT_EQ(chmod(Tree.Path("drive/A/B").c_str(), 0), 0);
    FileHandle handle = 0;
    // The path was opened a moment ago, and the refusal must come all the same. EXPECT lets the
    // test go on after a failure, so the permissions are restored either way.
    EXPECT_EQ(Host->OpenFile(DosText("C:\\A\\B\\FILE.TXT"), FileAccess::ReadOnly, handle), DosError::AccessDenied);
    ASSERT_EQ(chmod(Tree.Path("drive/A/B").c_str(), 0755), 0);
    // The refusal must not be remembered: with the permissions back, the same name opens again.
    EXPECT_EQ(ReadAll("C:\\A\\B\\FILE.TXT"), "old");
}

// ---------------------------------------------------------------- buffered reads

struct ReadCase {
    uint32_t Position;
    uint16_t Count;
};

// Seeks and short reads, as an examination makes them, around page edges
// and the end of the file.
TEST_F(HostLookAheadTest, ShortReadsAfterSeeksGiveTheFileBytesUpToItsEnd) {
    std::string bytes;
    // Since 13 is odd, the values repeat only after 256 bytes: 7, 20, 33 and so on. A read
    // displaced by less than that gives different bytes.
    for (int index = 0; index < 10000; ++index) bytes += static_cast<char>((index * 13 + 7) & 0xFF);
    Tree.WriteFile("drive/DATA.BIN", bytes);
    MakeHost();
    FileHandle handle = Open("C:\\DATA.BIN");
    // The order matters, since each read meets the buffer the one before it left. 4090 with 20
    // crosses the edge at 4096, 12 with 4097 is longer than a page, 9990 with 256 gets the last 10
    // bytes, and 10000 with 5 gets none; neither of these two is an error.
    const ReadCase cases[] = {{0, 32},    {4090, 20}, {4096, 1},  {63, 2},   {9990, 256},
                              {8191, 2},  {100, 256}, {356, 300}, {9999, 1}, {10000, 5},
                              {0, 10000}, {12, 4097}, {4095, 1},  {4096, 64}};
    for (const ReadCase& testCase : cases) {
        uint32_t reached = 0;
        ASSERT_EQ(Host->SeekFile(handle, SeekOrigin::Start, static_cast<int32_t>(testCase.Position), reached),
                  DosError::None);
        std::string read(testCase.Count, '\0');
        uint16_t got = 0;
        ASSERT_EQ(Host->ReadFile(handle, read.data(), testCase.Count, got), DosError::None);
        read.resize(got);
        // substr cuts the count at the end of the string but throws for a start beyond it, hence
        // the limit on the position.
        EXPECT_EQ(read, bytes.substr(std::min<size_t>(testCase.Position, bytes.size()), testCase.Count))
            << testCase.Position << " " << testCase.Count;
    }
    std::string sequential;
    uint32_t reached = 0;
    ASSERT_EQ(Host->SeekFile(handle, SeekOrigin::Start, 4000, reached), DosError::None);
    // Single bytes without seeks, from 4000 to 4199, so that the file position has to carry on
    // correctly across the page edge at 4096.
    for (uint8_t byte = 0, count = 0; count < 200; ++count) {
        uint16_t got = 0;
        ASSERT_EQ(Host->ReadFile(handle, &byte, 1, got), DosError::None);
        ASSERT_EQ(got, 1u);
        sequential += static_cast<char>(byte);
    }
    EXPECT_EQ(sequential, bytes.substr(4000, 200));
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
}

TEST_F(HostLookAheadTest, AnInjectedDiskFaultReachesAReadOfBytesAlreadyBuffered) {
    Tree.WriteFile("drive/FILE.TXT", "buffered bytes");
    MakeHost();
    Host->HookCriticalErrors(&ScriptedHandler);
    FileHandle handle = Open("C:\\FILE.TXT");
    uint8_t first[8] = {};
    uint16_t read = 0;
    ASSERT_EQ(Host->ReadFile(handle, first, sizeof first, read), DosError::None);
    ASSERT_EQ(read, sizeof first);
    HandlerAnswers = {CriticalErrorAction::Retry};
    // Injected only after the first read has taken 8 of the 14 bytes, when the rest can already be
    // in the buffer. The read must still meet the fault, ask the handler once and, on Retry,
    // deliver the remaining 6 bytes.
    TestSeamInjectHostErrors({EIO});
    uint8_t rest[8] = {};
    ASSERT_EQ(Host->ReadFile(handle, rest, sizeof rest, read), DosError::None);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), read), " bytes");
    EXPECT_EQ(HandlerCodes, (std::vector<uint8_t>{0x0C}));
    HandlerAnswers = {CriticalErrorAction::Fail};
    TestSeamInjectHostErrors({EIO});
    uint32_t position = 0;
    // A seek to the start needs no data from the disk, yet it must report the fault too. With Fail
    // as the answer the error goes back to the caller, and the handle stays open for the close
    // below.
    EXPECT_EQ(Host->SeekFile(handle, SeekOrigin::Start, 0, position), DosError::FailedOnInterrupt24);
    EXPECT_EQ(Host->CloseFile(handle), DosError::None);
}

}  // namespace

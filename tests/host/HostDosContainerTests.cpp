// The DOS services of HostDos over containers: a diskette image mapped as
// a drive, and archives and images in a host tree shown as directories.
// Searches with DOS's patterns, masks and dot entries, files opened, read
// and sought, their stamps and attributes, every change refused with
// access denied, and containers inside containers.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/HostDos.h"
#include "platform/host/HostOptions.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/host/HostDescriptorLimit.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"

using namespace ContainerTest;
using HostTest::DosText;
using HostTest::StringOf;

namespace {

// The stamps all differ, so an entry that shows its parent's or its container's stamp by mistake
// fails the comparison. Their seconds are even because DOS keeps time in steps of two seconds.
const uint32_t kStamp = DosStamp(1994, 3, 15, 10, 20, 30);
const uint32_t kOtherStamp = DosStamp(1999, 12, 31, 23, 59, 58);
const uint32_t kFileStamp = DosStamp(2003, 4, 5, 6, 7, 8);
const uint32_t kParentStamp = DosStamp(2004, 4, 5, 6, 7, 8);
const uint32_t kMemberStamp = DosStamp(2001, 2, 3, 4, 5, 6);

constexpr uint8_t kDriveA = 1;  // as FreeSpace numbers drives

// Thrown by the exit callback that MakeHost installs, so that ending the program unwinds out of
// the HostDos call. Nothing here catches it, so a test that ends the program fails.
struct ProgramEnded {
    uint8_t EndedExitCode;
};

// A search result reduced to what the tests compare; the stamp has the date in its high word and
// the time in its low word.
struct Found {
    std::string FoundName;
    uint8_t FoundAttributes;
    uint32_t FoundStamp;
    uint32_t FoundSize;
    // Compares all four fields, so one list comparison checks names, attributes, stamps, sizes
    // and, through the vector, the order of entries.
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& found) {
    // The attribute byte is widened to int because a stream would print a uint8_t as a character.
    return out << found.FoundName << "/" << int(found.FoundAttributes) << "/" << found.FoundStamp << "/"
               << found.FoundSize;
}

// Every entry a search gives, in its order.
std::vector<Found> Search(HostDos& dos, const std::string& pattern, uint8_t mask, SearchUse use = SearchUse::EveryField) {
    std::vector<Found> found;
    SearchRecord record{};
    // The same record goes to FindFirst and then to each FindNext, which is given nothing else to
    // say which search it continues.
    DosError error = dos.FindFirst(record, DosText(pattern.c_str()), mask, use);
    while (error == DosError::None) {
        // The stamp is put together as DosStamp packs it. For 1994-03-15 10:20:30 the date word is
        // 0x1C6F and the time word 0x528F, which gives 0x1C6F528F.
        found.push_back(Found{StringOf(record.Name()), record.SearchRecordAttribute,
                              static_cast<uint32_t>(record.SearchRecordDate) << 16 | record.SearchRecordTime,
                              record.SearchRecordSize});
        error = dos.FindNext(record);
    }
    // The loop stops at whatever error comes first, and only NoMoreFiles is a proper end. A
    // pattern that matches nothing therefore returns an empty list without a failure, while a bad
    // path fails the test here.
    EXPECT_EQ(error, DosError::NoMoreFiles) << pattern;
    return found;
}

std::vector<std::string> NamesOf(const std::vector<Found>& found) {
    std::vector<std::string> names;
    for (const Found& entry : found) names.push_back(entry.FoundName);
    return names;
}

// Returns the first call's error itself, for the cases where Search would count it as a failure,
// such as PathNotFound.
DosError FirstSearchError(HostDos& dos, const std::string& pattern, uint8_t mask) {
    SearchRecord record{};
    return dos.FindFirst(record, DosText(pattern.c_str()), mask, SearchUse::EveryField);
}

// The default chunk of 700 bytes is no multiple of a 512-byte sector, so the second read of a file
// on a diskette image starts in the middle of a sector.
ByteString ReadAll(HostDos& dos, const std::string& name, uint16_t chunk = 700) {
    FileHandle handle = HostTest::OpenDosFile(dos, name.c_str());
    std::string bytes = HostTest::ReadToEnd(dos, handle, chunk);
    EXPECT_EQ(dos.CloseFile(handle), DosError::None);
    return ByteString(bytes.begin(), bytes.end());
}

uint16_t AttributesOf(HostDos& dos, const std::string& name) {
    // The attributes expected in these tests fit in the low byte, so a call that reported success
    // without storing a value would not match them.
    uint16_t attributes = 0xFFFF;
    EXPECT_EQ(dos.GetAttributes(DosText(name.c_str()), attributes), DosError::None) << name;
    return attributes;
}

FileIdentity IdentityOf(HostDos& dos, FileHandle handle) {
    FileIdentity identity{};
    dos.IdentifyFile(handle, identity);
    return identity;
}

// What a walk as the scan's met: the files whose first bytes could be read,
// and each directory read only in part, asked as the walk asks when it
// leaves the directory.
struct WalkSeen {
    int SeenFilesRead = 0;
    int SeenFilesUnread = 0;
    std::vector<std::pair<std::string, ReadingGap>> SeenGaps;
};

// The directories' names as the walk has them: "C:" for a root, no
// backslash at the end.
void WalkAsTheScanDoes(HostDos& dos, const std::string& directory, WalkSeen& seen) {
    const std::string pattern = directory + "\\*.*";
    SearchRecord record{};
    for (DosError error = dos.FindFirst(record, DosText(pattern.c_str()), 0x27, SearchUse::NamesOnly);
         error == DosError::None; error = dos.FindNext(record)) {
        FileHandle handle = 0;
        uint8_t header[32];
        uint16_t read = 0;
        std::string name = directory + "\\" + StringOf(record.Name());
        bool opened = dos.OpenFile(DosText(name.c_str()), FileAccess::ReadOnly, handle) == DosError::None;
        bool readWell = opened && dos.ReadFile(handle, header, sizeof header, read) == DosError::None && read > 0;
        if (opened) EXPECT_EQ(dos.CloseFile(handle), DosError::None);
        ++(readWell ? seen.SeenFilesRead : seen.SeenFilesUnread);
    }
    std::vector<std::string> subdirectories;
    for (DosError error = dos.FindFirst(record, DosText(pattern.c_str()), 0x10, SearchUse::Subdirectories);
         error == DosError::None; error = dos.FindNext(record))
        if (record.SearchRecordAttribute == 0x10 && record.SearchRecordName[0] != '.')
            subdirectories.push_back(StringOf(record.Name()));
    for (const std::string& subdirectory : subdirectories)
        WalkAsTheScanDoes(dos, directory + "\\" + subdirectory, seen);
    ReadingGap gap = dos.ReadingGapOfDirectory(DosText(directory.c_str()));
    if (gap != ReadingGap::None) seen.SeenGaps.emplace_back(directory, gap);
}

std::vector<uint8_t> CriticalErrorCodes;
// Records the code and answers Fail, so that an unexpected disk fault ends the call instead of
// repeating it. Tests that expect no disk fault check at their end that the record is empty.
CriticalErrorAction FailingHandler(uint8_t code) {
    CriticalErrorCodes.push_back(code);
    return CriticalErrorAction::Fail;
}

class HostDosOverContainersTest : public ContainerTestBase {
protected:
    void SetUp() override {
        ContainerTestBase::SetUp();
        CriticalErrorCodes.clear();
        // The sample has to exist before the image that holds it. Its length is taken from size()
        // throughout, since infection changes the 3000 bytes of the clean program.
        m_jesus = InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes;
        // The last field of a file adds attributes to the archive bit 0x20: none leaves 0x20, "+h
        // +s" gives 0x26 and "+r" gives 0x21. The searches below expect exactly these values.
        m_floppy = MakeFatImage(m_tree, "floppy.img", 12, 1440, {"SUB"},
                                {{"JESUS.COM", m_jesus, kStamp, ""},
                                 {"IO.SYS", ByteString(700, 0x90), kOtherStamp, "+h +s"},
                                 {"SUB/A.COM", ByteString(10, 1), kOtherStamp, "+r"}});
        // Drive C is mapped to this subdirectory and not to the tree's root, so the archives and
        // images that tests build in the root do not turn up in searches of the drive.
        m_tree.MakeDirectory("drive");
    }

    // The fixture owns the hosts until the test ends. Each sits behind a unique_ptr, so a returned
    // reference stays valid when a second host makes the vector grow.
    HostDos& MakeHost(std::vector<HostDriveMapping> drives, ArchiveOpening opening) {
        m_hosts.push_back(std::make_unique<HostDos>(std::move(drives), "C:\\TUBRAN.EXE", "",
                                                    [](uint8_t exitCode) { throw ProgramEnded{exitCode}; }));
        m_hosts.back()->SetArchiveOpening(opening);
        // Hooked on every host, so CriticalErrorCodes gathers the faults of all hosts a test
        // makes.
        m_hosts.back()->HookCriticalErrors(FailingHandler);
        return *m_hosts.back();
    }
    // Maps whatever image m_floppy names at the moment of the call, so a test that wants another
    // image must assign it first.
    HostDos& FloppyDrive(ArchiveOpening opening = ArchiveOpening::LeftAsFiles) {
        return MakeHost({HostDriveMapping{'A', m_floppy, HostDriveKind::Floppy}}, opening);
    }
    HostDos& TreeDrive(ArchiveOpening opening = ArchiveOpening::AsDirectories) {
        return MakeHost({HostDriveMapping{'C', m_tree.Path("drive"), HostDriveKind::Fixed}}, opening);
    }
    // OUTER.ZIP in the tree's root holds INNER.ZIP, which holds JESUS.COM,
    // and a plain program; the archive's file, the member INNER.ZIP and the
    // root carry stamps of their own.
    ByteString PutNestedArchiveInTree() {
        // Built in the tree's root and read back as bytes, because the outer archive takes its
        // members as contents and not as paths.
        ByteString inner = ReadHostFile(MakeZip(m_tree, "inner.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
        std::string outer = MakeZip(m_tree, "outer.zip", {{"INNER.ZIP", inner, kMemberStamp, true},
                                                          {"PLAIN.COM", ByteString(300, 0xC3), kOtherStamp, true}});
        WriteHostFile(m_tree.Path("drive/OUTER.ZIP"), ReadHostFile(outer));
        SetModificationTime(m_tree.Path("drive/OUTER.ZIP"), kFileStamp);
        // The directory's time must be set last: creating OUTER.ZIP in it changes the directory's
        // own modification time, which would overwrite a stamp set earlier.
        SetModificationTime(m_tree.Path("drive"), kParentStamp);
        return inner;
    }
    // MakeFatImage is given only the name of SUB and no stamp, so the stamp is read back from the
    // image through the container layer.
    uint32_t SubdirectoryStamp() {
        int hostError = 0;
        SharedContainer image = OpenContainer(OpenFileByteSource(m_floppy, hostError));
        EXPECT_NE(image, nullptr);
        // EXPECT_NE does not leave the function, so a missing container needs its own way out; the
        // 0 then fails the comparisons that use it.
        return image == nullptr ? 0 : image->Tree().Node(*NodeAt(image->Tree(), "SUB")).NodeStamp;
    }

    ByteString m_jesus;
    std::string m_floppy;
    std::vector<std::unique_ptr<HostDos>> m_hosts;
};

// ---------------------------------------------------------------- an image drive

TEST_F(HostDosOverContainersTest, ImageDriveSearchesFollowDosPatternsMasksAndDotEntries) {
    HostDos& dos = FloppyDrive();
    uint32_t subStamp = SubdirectoryStamp();
    // In the attributes 0x01 is read-only, 0x02 hidden, 0x04 system, 0x10 directory and 0x20
    // archive, so IO.SYS with 0x26 is a hidden system file with its archive bit set.
    const Found sub{"SUB", 0x10, subStamp, 0};
    const Found jesus{"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())};
    const Found io{"IO.SYS", 0x26, kOtherStamp, 700};
    const Found a{"A.COM", 0x21, kOtherStamp, 10};
    struct Case {
        const char* CasePattern;
        uint8_t CaseMask;
        std::vector<Found> CaseFound;
    };
    // An entry is kept out when it has a hidden, system or directory bit that the mask lacks.
    // IO.SYS (0x26) needs 0x06 in the mask: 0x10 leaves it out and 0x06 lets it in. SUB needs
    // 0x10, so it is missing under 0x06. A pattern without a dot matches only names without an
    // extension, which is why "*" finds SUB alone.
    const Case cases[] = {
        // The root of a drive has no "." and "..".
        {"A:\\*.*", 0x00, {jesus}},
        {"A:\\*.*", 0x10, {sub, jesus}},
        {"A:\\*.*", 0x16, {sub, jesus, io}},
        // Read-only and archive never keep an entry out.
        {"A:\\*.*", 0x21, {jesus}},
        {"A:\\????????.???", 0x06, {jesus, io}},
        {"A:\\*.COM", 0x16, {jesus}},
        {"A:\\*", 0x16, {sub}},
        {"A:\\J*.C?M", 0x00, {jesus}},
        {"a:\\jesus.com", 0x00, {jesus}},
        {"A:\\IO.SYS", 0x00, {}},
        {"A:\\SUB\\*.*", 0x10, {{".", 0x10, subStamp, 0}, {"..", 0x10, subStamp, 0}, a}},
        {"A:\\SUB\\*.*", 0x00, {a}},
        {"A:\\SUB\\..", 0x10, {{"..", 0x10, subStamp, 0}}},
        {"A:\\SUB\\.\\..\\SUB\\A.*", 0x00, {a}},
        {"A:\\NONE.*", 0x16, {}},
    };
    for (const Case& one : cases)
        EXPECT_EQ(Search(dos, one.CasePattern, one.CaseMask), one.CaseFound)
            << one.CasePattern << " mask " << int(one.CaseMask);
    // A missing directory on the way, or a file used as one, is a bad path. A last part that
    // matches nothing is merely an empty search, as the third line shows.
    EXPECT_EQ(FirstSearchError(dos, "A:\\NONE\\*.*", 0x16), DosError::PathNotFound);
    EXPECT_EQ(FirstSearchError(dos, "A:\\JESUS.COM\\*.*", 0x16), DosError::PathNotFound);
    EXPECT_EQ(FirstSearchError(dos, "A:\\NONE.*", 0x16), DosError::NoMoreFiles);

    // What a walk asks: names alone, and the subdirectories alone.
    EXPECT_EQ(NamesOf(Search(dos, "A:\\*.*", 0x16, SearchUse::NamesOnly)),
              (std::vector<std::string>{"SUB", "JESUS.COM", "IO.SYS"}));
    // Mask 0x16 would let A.COM through, so its absence comes from the requested use and not from
    // the mask. Only names are compared for these two uses.
    std::vector<Found> directories = Search(dos, "A:\\SUB\\*.*", 0x16, SearchUse::Subdirectories);
    EXPECT_EQ(NamesOf(directories), (std::vector<std::string>{".", ".."}));

    // A relative search goes from the drive's current directory.
    ASSERT_EQ(dos.ChangeDirectory(DosText("A:\\SUB")), DosError::None);
    // There is no backslash after the colon, so the pattern starts in SUB; the next one climbs out
    // of it with "..".
    EXPECT_EQ(Search(dos, "A:*.COM", 0x00), (std::vector<Found>{a}));
    EXPECT_EQ(Search(dos, "A:..\\J*.*", 0x00), (std::vector<Found>{jesus}));
    EXPECT_EQ(dos.ChangeDirectory(DosText("A:\\JESUS.COM")), DosError::PathNotFound);
    // Missing names and refused paths are ordinary errors and must not be reported as disk faults.
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// The command line opens an image to see that it is one; the drive then
// reads that opening rather than the file again: an image gone from the
// host after the check still holds its files, and a directory drive is
// handed no image.
TEST_F(HostDosOverContainersTest, ImageDriveIsTheOpeningTheCommandLineCheckedAndTheFileIsReadOnce) {
    HostOptions options;
    ASSERT_EQ(ParseHostOptions({"--floppy", "A=" + m_floppy, "--drive", "C=" + m_tree.Path("drive"), "--no-wait"},
                               options),
              std::nullopt);
    ASSERT_EQ(options.HostOptionsDrives.size(), 2u);
    EXPECT_NE(options.HostOptionsDrives[0].HostDriveImage, nullptr);
    EXPECT_EQ(options.HostOptionsDrives[1].HostDriveImage, nullptr);
    ASSERT_EQ(std::remove(m_floppy.c_str()), 0);
    HostDos& dos = MakeHost(options.HostOptionsDrives, ArchiveOpening::LeftAsFiles);
    std::vector<std::string> names;
    for (const Found& found : Search(dos, "A:\\*.*", 0x16)) names.push_back(found.FoundName);
    EXPECT_EQ(names, (std::vector<std::string>{"SUB", "JESUS.COM", "IO.SYS"}));
}

TEST_F(HostDosOverContainersTest, ImageDriveFilesOpenReadSeekAndTellTheirStampAttributesAndFreeSpace) {
    HostDos& dos = FloppyDrive();
    // The chunks run from one byte to two whole sectors, with 700 crossing sector borders; the
    // bytes read must not depend on how the reads are cut.
    for (uint16_t chunk : {1, 64, 700, 1024}) EXPECT_EQ(ReadAll(dos, "a:\\jesus.com", chunk), m_jesus) << chunk;
    EXPECT_EQ(ReadAll(dos, "A:\\SUB\\A.COM"), ByteString(10, 1));
    EXPECT_EQ(ReadAll(dos, "A:\\IO.SYS"), ByteString(700, 0x90));

    FileHandle handle = HostTest::OpenDosFile(dos, "A:\\JESUS.COM");
    uint32_t position = 0;
    // An offset from the end is negative to go back into the file, and the new position is counted
    // from the start.
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::End, -4, position), DosError::None);
    EXPECT_EQ(position, m_jesus.size() - 4);
    uint8_t tail[8] = {};
    uint16_t read = 0;
    ASSERT_EQ(dos.ReadFile(handle, tail, sizeof tail, read), DosError::None);
    // Eight bytes were asked for but four remain: a short read is a success that reports the
    // smaller count.
    ASSERT_EQ(read, 4);
    EXPECT_TRUE(std::equal(tail, tail + 4, m_jesus.end() - 4));
    // The short read left the position at the end of the file, so going back 10 lands at size -
    // 10.
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Current, -10, position), DosError::None);
    EXPECT_EQ(position, m_jesus.size() - 10);
    ASSERT_EQ(dos.ReadFile(handle, tail, 2, read), DosError::None);
    ASSERT_EQ(read, 2);
    EXPECT_TRUE(std::equal(tail, tail + 2, m_jesus.end() - 10));
    // A seek to before the start of the file is refused, and the checks that follow seek from the
    // start, so they do not depend on where it left the position.
    EXPECT_EQ(dos.SeekFile(handle, SeekOrigin::Current, -100000, position), DosError::InvalidFunction);
    // A seek past the end succeeds and keeps the position as given. Reading there is no error
    // either: it returns zero bytes, which is how DOS reports the end of a file.
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Start, 100000, position), DosError::None);
    EXPECT_EQ(position, 100000u);
    ASSERT_EQ(dos.ReadFile(handle, tail, sizeof tail, read), DosError::None);
    EXPECT_EQ(read, 0);
    ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Start, 0, position), DosError::None);
    ASSERT_EQ(dos.ReadFile(handle, tail, 3, read), DosError::None);
    EXPECT_TRUE(std::equal(tail, tail + 3, m_jesus.begin()));
    uint32_t stamp = 0;
    ASSERT_EQ(dos.GetTimeStamp(handle, stamp), DosError::None);
    EXPECT_EQ(stamp, kStamp);
    EXPECT_EQ(dos.CloseFile(handle), DosError::None);
    // The first close gives the handle up, so a second one finds nothing open under that number.
    EXPECT_EQ(dos.CloseFile(handle), DosError::InvalidHandle);

    EXPECT_EQ(AttributesOf(dos, "A:\\IO.SYS"), 0x26);
    EXPECT_EQ(AttributesOf(dos, "A:\\SUB"), 0x10);
    EXPECT_EQ(AttributesOf(dos, "A:\\SUB\\A.COM"), 0x21);
    uint16_t attributes = 0;
    // For a single name the two kinds of absence have their own codes: FileNotFound when only the
    // last part is missing, PathNotFound when a directory before it is. OpenFile below makes the
    // same distinction.
    EXPECT_EQ(dos.GetAttributes(DosText("A:\\NONE"), attributes), DosError::FileNotFound);
    EXPECT_EQ(dos.GetAttributes(DosText("A:\\NONE\\A.COM"), attributes), DosError::PathNotFound);
    FileHandle other = 0;
    EXPECT_EQ(dos.OpenFile(DosText("A:\\NONE.COM"), FileAccess::ReadOnly, other), DosError::FileNotFound);
    EXPECT_EQ(dos.OpenFile(DosText("A:\\NONE\\A.COM"), FileAccess::ReadOnly, other), DosError::PathNotFound);
    EXPECT_EQ(dos.OpenFile(DosText("A:\\SUB"), FileAccess::ReadOnly, other), DosError::AccessDenied);

    // 2,847 clusters of one sector; the files and SUB take the rest.
    auto clustersOf = [](size_t bytes) { return static_cast<int32_t>((bytes + 511) / 512); };
    // Sizes are rounded up to whole clusters: 700 bytes take (700 + 511) / 512 = 2 and 10 bytes
    // take 1. The last 1 is the cluster that holds SUB's own entries.
    int32_t used = clustersOf(m_jesus.size()) + clustersOf(700) + clustersOf(10) + 1;
    EXPECT_EQ(dos.FreeSpace(kDriveA), (2847 - used) * 512);
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// 4Eh with the volume label's bit alone finds the label, in the root of
// the drive only, named as a file is (a dot after eight characters).
TEST_F(HostDosOverContainersTest, VolumeLabelMaskFindsTheLabelInTheRootOfAnImageDrive) {
    HostDos& dos = FloppyDrive();
    // The other searches here use masks without 0x08, which is why the label is missing from their
    // results.
    std::vector<Found> label = Search(dos, "A:\\*.*", 0x08);
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0].FoundName, "TUBRAN");
    EXPECT_EQ(label[0].FoundAttributes, 0x08);
    EXPECT_EQ(label[0].FoundSize, 0u);
    // The label is matched against the pattern as a file name is, so "TUB*.*" finds it and "X*.*"
    // does not.
    EXPECT_EQ(Search(dos, "A:\\TUB*.*", 0x08).size(), 1u);
    EXPECT_EQ(Search(dos, "A:\\X*.*", 0x08), std::vector<Found>{});
    EXPECT_EQ(Search(dos, "A:\\SUB\\*.*", 0x08), std::vector<Found>{});
}

// Nothing in a container changes, on an image drive as in an archive in a
// tree: every change is refused with access denied before anything is
// written, the files stay as they were, and no critical error is raised.
// Giving a file the attributes it has changes nothing and is let through.
// So does an image on a fixed drive mapped read-only, and an archive inside
// an archive.
TEST_F(HostDosOverContainersTest, EveryChangeInAContainerNothingWritesIsRefusedWithAccessDenied) {
    PutNestedArchiveInTree();
    m_tree.WriteFile("drive/HOST.COM", "host");
    ByteString floppyBefore = ReadHostFile(m_floppy);
    ByteString archiveBefore = ReadHostFile(m_tree.Path("drive/OUTER.ZIP"));
    HostDos& dos = MakeHost({HostDriveMapping{'A', m_floppy, HostDriveKind::Fixed, nullptr, HostDriveAccess::ReadOnly},
                             HostDriveMapping{'C', m_tree.Path("drive"), HostDriveKind::Fixed}},
                            ArchiveOpening::AsDirectories);
    struct Place {
        const char* PlaceFile;
        const char* PlaceDirectory;
        uint8_t PlaceAttributes;
        uint32_t PlaceStamp;
    };
    for (const Place& place : {Place{"A:\\JESUS.COM", "A:\\SUB", 0x20, kStamp},
                               Place{"C:\\OUTER.ZIP\\INNER.ZIP\\JESUS.COM", "C:\\OUTER.ZIP\\INNER.ZIP", 0x20, kStamp}}) {
        SCOPED_TRACE(place.PlaceFile);
        std::string directory = place.PlaceDirectory;
        FileHandle handle = 0;
        for (FileAccess access : {FileAccess::WriteOnly, FileAccess::ReadWrite})
            EXPECT_EQ(dos.OpenFile(DosText(place.PlaceFile), access, handle), DosError::AccessDenied);
        EXPECT_EQ(dos.OpenFile(DosText(place.PlaceFile), static_cast<FileAccess>(7), handle),
                  DosError::InvalidAccessCode);
        for (const std::string& name : {std::string(place.PlaceFile), directory + "\\NEW.COM"})
            EXPECT_EQ(dos.CreateFile(DosText(name.c_str()), 0, handle), DosError::AccessDenied) << name;
        EXPECT_EQ(dos.CreateFile(DosText((directory + "\\NONE\\NEW.COM").c_str()), 0, handle), DosError::PathNotFound);
        EXPECT_EQ(dos.DeleteFile(DosText(place.PlaceFile)), DosError::AccessDenied);
        EXPECT_EQ(dos.RenameFile(DosText(place.PlaceFile), DosText((directory + "\\NEW.COM").c_str())),
                  DosError::AccessDenied);
        EXPECT_EQ(dos.SetAttributes(DosText(place.PlaceFile), 0x21), DosError::AccessDenied);
        EXPECT_EQ(dos.SetAttributes(DosText(place.PlaceFile), 0x00), DosError::AccessDenied);
        EXPECT_EQ(dos.SetAttributes(DosText(place.PlaceFile), place.PlaceAttributes), DosError::None);
        EXPECT_EQ(dos.SetAttributes(DosText(place.PlaceDirectory), 0x00), DosError::AccessDenied);
        EXPECT_EQ(dos.SetAttributes(DosText(place.PlaceDirectory), 0x10), DosError::AccessDenied);

        handle = HostTest::OpenDosFile(dos, place.PlaceFile);
        uint16_t written = 7;
        EXPECT_EQ(dos.WriteFile(handle, "x", 1, written), DosError::AccessDenied);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(dos.WriteFile(handle, "", 0, written), DosError::AccessDenied);
        EXPECT_EQ(dos.SetTimeStamp(handle, kParentStamp), DosError::AccessDenied);
        uint32_t stamp = 0;
        ASSERT_EQ(dos.GetTimeStamp(handle, stamp), DosError::None);
        EXPECT_EQ(stamp, place.PlaceStamp);
        EXPECT_EQ(dos.CloseFile(handle), DosError::None);
        EXPECT_EQ(AttributesOf(dos, place.PlaceFile), place.PlaceAttributes);
    }
    // Nor does a host file go into an archive, nor one of the archive's out.
    EXPECT_EQ(dos.RenameFile(DosText("C:\\HOST.COM"), DosText("C:\\OUTER.ZIP\\HOST.COM")), DosError::AccessDenied);
    EXPECT_EQ(dos.RenameFile(DosText("C:\\OUTER.ZIP\\PLAIN.COM"), DosText("C:\\PLAIN.COM")), DosError::AccessDenied);
    EXPECT_EQ(m_tree.ReadFile("drive/HOST.COM"), "host");
    EXPECT_FALSE(m_tree.Exists("drive/PLAIN.COM"));
    EXPECT_EQ(ReadHostFile(m_floppy), floppyBefore);
    EXPECT_EQ(ReadHostFile(m_tree.Path("drive/OUTER.ZIP")), archiveBefore);
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// ---------------------------------------------------------------- archives in a tree

// Opened as directories, OUTER.ZIP and the INNER.ZIP inside it are
// directories with "." and "..": "." has the stamp the directory's own
// entry shows, ".." its parent's, as the host's directories have them.
// The members carry their own stamps.  Left as files, OUTER.ZIP is the
// file it is.
TEST_F(HostDosOverContainersTest, ArchiveInATreeAndAnArchiveInsideItAreDirectoriesWhenAsked) {
    ByteString inner = PutNestedArchiveInTree();
    // The archive's raw bytes give the size and contents expected when the second host leaves it
    // as a file.
    ByteString outer = ReadHostFile(m_tree.Path("drive/OUTER.ZIP"));
    const Found plain{"PLAIN.COM", 0x20, kOtherStamp, 300};
    const Found jesus{"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())};
    HostDos& opened = TreeDrive(ArchiveOpening::AsDirectories);
    // The archive takes the directory bit and size 0 but keeps its file's modification time as its
    // stamp.
    EXPECT_EQ(Search(opened, "C:\\*.*", 0x16), (std::vector<Found>{{"OUTER.ZIP", 0x10, kFileStamp, 0}}));
    // As a directory the archive needs 0x10 in the mask, so a search for plain files passes it by.
    EXPECT_EQ(Search(opened, "C:\\*.*", 0x00), std::vector<Found>{});
    EXPECT_EQ(Search(opened, "C:\\OUTER.ZIP\\*.*", 0x16),
              (std::vector<Found>{{".", 0x10, kFileStamp, 0},
                                  {"..", 0x10, kParentStamp, 0},
                                  {"INNER.ZIP", 0x10, kMemberStamp, 0},
                                  plain}));
    EXPECT_EQ(Search(opened, "C:\\OUTER.ZIP\\*.*", 0x00), (std::vector<Found>{plain}));
    EXPECT_EQ(Search(opened, "C:\\OUTER.ZIP\\*.ZIP", 0x16), (std::vector<Found>{{"INNER.ZIP", 0x10, kMemberStamp, 0}}));
    // An archive counts as a subdirectory here, so a walk that asks only for subdirectories still
    // descends into it.
    EXPECT_EQ(NamesOf(Search(opened, "C:\\OUTER.ZIP\\*.*", 0x16, SearchUse::Subdirectories)),
              (std::vector<std::string>{".", "..", "INNER.ZIP"}));
    // One level down the stamps shift: "." now has what INNER.ZIP shows in its parent, and ".."
    // has the stamp of OUTER.ZIP.
    EXPECT_EQ(Search(opened, "C:\\OUTER.ZIP\\INNER.ZIP\\*.*", 0x16),
              (std::vector<Found>{{".", 0x10, kMemberStamp, 0}, {"..", 0x10, kFileStamp, 0}, jesus}));
    EXPECT_EQ(ReadAll(opened, "C:\\OUTER.ZIP\\INNER.ZIP\\JESUS.COM"), m_jesus);
    EXPECT_EQ(ReadAll(opened, "c:\\outer.zip\\plain.com"), ByteString(300, 0xC3));
    EXPECT_EQ(AttributesOf(opened, "C:\\OUTER.ZIP\\INNER.ZIP"), 0x10);
    EXPECT_EQ(AttributesOf(opened, "C:\\OUTER.ZIP\\PLAIN.COM"), 0x20);
    FileHandle handle = 0;
    // INNER.ZIP is a directory to OpenFile as well, so its raw bytes cannot be read through this
    // host.
    EXPECT_EQ(opened.OpenFile(DosText("C:\\OUTER.ZIP\\INNER.ZIP"), FileAccess::ReadOnly, handle), DosError::AccessDenied);
    EXPECT_EQ(FirstSearchError(opened, "C:\\OUTER.ZIP\\PLAIN.COM\\*.*", 0x16), DosError::PathNotFound);
    EXPECT_EQ(FirstSearchError(opened, "C:\\OUTER.ZIP\\NONE\\*.*", 0x16), DosError::PathNotFound);

    // A walk's way: into the archive as the current directory, and out.
    ASSERT_EQ(opened.ChangeDirectory(DosText("C:\\OUTER.ZIP\\INNER.ZIP")), DosError::None);
    EXPECT_EQ(Search(opened, "JESUS.*", 0x00), (std::vector<Found>{jesus}));
    EXPECT_EQ(ReadAll(opened, "JESUS.COM"), m_jesus);
    // The ".." leads from the inner archive into the outer one, so a relative path may cross the
    // border between containers.
    EXPECT_EQ(Search(opened, "..\\PLAIN.COM", 0x00), (std::vector<Found>{plain}));
    // Two steps up leave both archives and end in the drive's root, where the next search finds
    // OUTER.ZIP again.
    ASSERT_EQ(opened.ChangeDirectory(DosText("..\\..")), DosError::None);
    EXPECT_EQ(NamesOf(Search(opened, "*.*", 0x16)), (std::vector<std::string>{"OUTER.ZIP"}));

    // The setting belongs to the host object: this second host sees the same tree with archives as
    // files, while the first is still alive.
    HostDos& asFiles = TreeDrive(ArchiveOpening::LeftAsFiles);
    EXPECT_EQ(Search(asFiles, "C:\\*.*", 0x16),
              (std::vector<Found>{{"OUTER.ZIP", 0x20, kFileStamp, static_cast<uint32_t>(outer.size())}}));
    EXPECT_EQ(ReadAll(asFiles, "C:\\OUTER.ZIP"), outer);
    // With the archive left as a file, its name in the middle of a path is no directory, so paths
    // through it fail before any member is looked for.
    EXPECT_EQ(FirstSearchError(asFiles, "C:\\OUTER.ZIP\\*.*", 0x16), DosError::PathNotFound);
    EXPECT_EQ(asFiles.OpenFile(DosText("C:\\OUTER.ZIP\\PLAIN.COM"), FileAccess::ReadOnly, handle),
              DosError::PathNotFound);
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// An archive a search shows as a directory is one to every other call as
// well: 43h gives it the directory's attribute, and 3Dh, 41h and 3Ch
// refuse it with access denied, as DOS refuses a directory.
TEST_F(HostDosOverContainersTest, ArchiveShownAsADirectoryIsOneToEveryCall) {
    PutNestedArchiveInTree();
    ByteString before = ReadHostFile(m_tree.Path("drive/OUTER.ZIP"));
    HostDos& dos = TreeDrive();
    EXPECT_EQ(AttributesOf(dos, "C:\\OUTER.ZIP"), 0x10);
    FileHandle handle = 0;
    // Even reading is refused, and for an archive whose host file could be read perfectly well;
    // how the entry is shown decides.
    EXPECT_EQ(dos.OpenFile(DosText("C:\\OUTER.ZIP"), FileAccess::ReadOnly, handle), DosError::AccessDenied);
    EXPECT_EQ(dos.OpenFile(DosText("C:\\OUTER.ZIP"), FileAccess::ReadWrite, handle), DosError::AccessDenied);
    EXPECT_EQ(dos.DeleteFile(DosText("C:\\OUTER.ZIP")), DosError::AccessDenied);
    // Creating an existing file would cut it to nothing, so this is the call that would destroy
    // the archive; the byte comparison below confirms that it did not.
    EXPECT_EQ(dos.CreateFile(DosText("C:\\OUTER.ZIP"), 0, handle), DosError::AccessDenied);
    EXPECT_EQ(ReadHostFile(m_tree.Path("drive/OUTER.ZIP")), before);
}

// A member of a ZIP in the tree, written through DOS as a removal writes a
// file: a new start, then a cut.  Each write rewrites the archive, which
// then holds the member's new bytes, and the next write finds the archive
// as the last one left it.  Changed by another program between the opening
// and a write (written anew, replaced by another file, given another
// modification time, removed), the archive is not written over: the write
// fails with access denied, the member reads as it was, and what the other
// program left stays byte for byte.
TEST_F(HostDosOverContainersTest, ZipMemberWritesRewriteTheArchiveOnlyWhileItIsTheFileRead) {
    const ByteString plain(300, 0xC3);
    const ByteString newStart{0xB8, 0x00, 0x4C, 0xCD, 0x21};
    ByteString written = plain;
    std::copy(newStart.begin(), newStart.end(), written.begin());
    const ByteString cut(written.begin(), written.begin() + 200);
    const std::string archive = m_tree.Path("drive/OUTER.ZIP");
    auto memberOfArchive = [&] {
        int hostError = 0;
        SharedContainer opened = OpenContainer(OpenFileByteSource(archive, hostError));
        ByteString bytes;
        if (opened == nullptr) return bytes;
        std::optional<ContainerNodeIndex> node = NodeAt(opened->Tree(), "PLAIN.COM");
        if (node) EXPECT_EQ(ReadWholeMember(*opened, *node, 4096, bytes).AttemptError, DosError::None);
        return bytes;
    };
    struct OtherProgram {
        const char* OtherName;
        // What the other program does to the archive; false: the archive
        // is gone after it.
        std::function<bool(const std::string&)> OtherChange;
    };
    const OtherProgram others[] = {
        {"nothing", [](const std::string&) { return true; }},
        {"written anew with the same bytes",
         [](const std::string& path) {
             WriteHostFile(path, ReadHostFile(path));
             SetModificationTime(path, kOtherStamp);
             return true;
         }},
        {"replaced by another file",
         [](const std::string& path) {
             WriteHostFile(path + ".new", ReadHostFile(path));
             SetModificationTime(path + ".new", kFileStamp);
             EXPECT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
             return true;
         }},
        {"given another modification time",
         [](const std::string& path) {
             SetModificationTime(path, kOtherStamp);
             return true;
         }},
        {"removed",
         [](const std::string& path) {
             EXPECT_EQ(std::remove(path.c_str()), 0);
             return false;
         }},
    };
    for (const OtherProgram& other : others) {
        SCOPED_TRACE(other.OtherName);
        PutNestedArchiveInTree();
        HostDos& dos = TreeDrive();
        FileHandle handle = 0;
        ASSERT_EQ(dos.OpenFile(DosText("C:\\OUTER.ZIP\\PLAIN.COM"), FileAccess::ReadWrite, handle), DosError::None);
        bool stays = other.OtherChange(archive);
        const ByteString left = stays ? ReadHostFile(archive) : ByteString();
        const bool changed = other.OtherName != std::string("nothing");
        uint16_t count = 0;
        DosError start = dos.WriteFile(handle, newStart.data(), static_cast<uint16_t>(newStart.size()), count);
        uint32_t position = 0;
        ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Start, 200, position), DosError::None);
        DosError end = dos.WriteFile(handle, "", 0, count);
        ASSERT_EQ(dos.SeekFile(handle, SeekOrigin::Start, 0, position), DosError::None);
        std::string now = HostTest::ReadToEnd(dos, handle, 700);
        EXPECT_EQ(dos.CloseFile(handle), DosError::None);
        if (!changed) {
            EXPECT_EQ(start, DosError::None);
            EXPECT_EQ(end, DosError::None);
            EXPECT_EQ(ByteString(now.begin(), now.end()), cut);
            EXPECT_EQ(memberOfArchive(), cut);
            EXPECT_EQ(RunTool({"unzip", "-t", "-qq", archive}), 0);
        } else {
            EXPECT_EQ(start, DosError::AccessDenied);
            EXPECT_EQ(end, DosError::AccessDenied);
            EXPECT_EQ(ByteString(now.begin(), now.end()), plain);
            EXPECT_EQ(ReadHostFile(archive), left);
        }
        std::vector<std::string> beside;
        for (const auto& entry : std::filesystem::directory_iterator(m_tree.Path("drive")))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, stays ? std::vector<std::string>{"OUTER.ZIP"} : std::vector<std::string>{});
        std::remove(archive.c_str());
    }
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// A ZIP on a diskette image: a file of the image's like any other, a
// directory when archives are opened.
TEST_F(HostDosOverContainersTest, ArchiveOnAnImageDriveIsADirectoryOnlyWhenArchivesAreOpened) {
    ByteString inner = ReadHostFile(MakeZip(m_tree, "inner.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
    // Replaces the image from SetUp before either host is made, since FloppyDrive maps the path
    // that m_floppy holds when it is called.
    m_floppy = MakeFatImage(m_tree, "zipdisk.img", 12, 1440, {}, {{"INNER.ZIP", inner, kFileStamp, ""}});
    HostDos& asFiles = FloppyDrive(ArchiveOpening::LeftAsFiles);
    EXPECT_EQ(Search(asFiles, "A:\\*.*", 0x16),
              (std::vector<Found>{{"INNER.ZIP", 0x20, kFileStamp, static_cast<uint32_t>(inner.size())}}));
    EXPECT_EQ(ReadAll(asFiles, "A:\\INNER.ZIP"), inner);
    EXPECT_EQ(FirstSearchError(asFiles, "A:\\INNER.ZIP\\*.*", 0x16), DosError::PathNotFound);

    HostDos& opened = FloppyDrive(ArchiveOpening::AsDirectories);
    EXPECT_EQ(Search(opened, "A:\\*.*", 0x16), (std::vector<Found>{{"INNER.ZIP", 0x10, kFileStamp, 0}}));
    // Mask 0x06 lets hidden and system files through but no directories. A plain file INNER.ZIP
    // would be found with it, so the empty result shows that the archive is a directory to the
    // mask as well.
    EXPECT_EQ(Search(opened, "A:\\*.*", 0x06), std::vector<Found>{});
    std::vector<Found> inArchive = Search(opened, "A:\\INNER.ZIP\\*.*", 0x16);
    ASSERT_EQ(inArchive.size(), 3u);
    EXPECT_EQ(inArchive[0], (Found{".", 0x10, kFileStamp, 0}));
    // Only the name and attribute of ".." are checked here; its stamp in an image drive's root has
    // a test of its own below.
    EXPECT_EQ(inArchive[1].FoundName, "..");
    EXPECT_EQ(inArchive[1].FoundAttributes, 0x10);
    EXPECT_EQ(inArchive[2], (Found{"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())}));
    EXPECT_EQ(ReadAll(opened, "A:\\INNER.ZIP\\JESUS.COM"), m_jesus);
    FileHandle handle = 0;
    EXPECT_EQ(opened.OpenFile(DosText("A:\\INNER.ZIP"), FileAccess::ReadOnly, handle), DosError::AccessDenied);
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// The files DOS makes on the disk after a search has looked at what the
// others hold are looked at the same way: a text is a file that reads back
// as written, a ZIP a directory of its members.
TEST_F(HostDosOverContainersTest, FilesMadeOnAnImageDriveAfterASearchAreLookedIntoAsTheOthersAre) {
    ByteString inner = ReadHostFile(MakeZip(m_tree, "inner.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
    m_floppy = MakeFatImage(m_tree, "zipdisk.img", 12, 1440, {}, {{"INNER.ZIP", inner, kFileStamp, ""}});
    HostDos& dos = FloppyDrive(ArchiveOpening::AsDirectories);
    ASSERT_EQ(Search(dos, "A:\\*.*", 0x16), (std::vector<Found>{{"INNER.ZIP", 0x10, kFileStamp, 0}}));
    struct Made {
        const char* MadeName;
        ByteString MadeBytes;
        uint8_t MadeAttributes;
    };
    const Made made[] = {{"A:\\NOTE.TXT", ByteString{'h', 'e', 'l', 'l', 'o'}, 0x20}, {"A:\\COPY.ZIP", inner, 0x10}};
    for (const Made& file : made) {
        SCOPED_TRACE(file.MadeName);
        FileHandle handle = 0;
        ASSERT_EQ(dos.CreateFile(DosText(file.MadeName), 0, handle), DosError::None);
        HostTest::WriteAllBytes(dos, handle, std::string(file.MadeBytes.begin(), file.MadeBytes.end()));
        ASSERT_EQ(dos.CloseFile(handle), DosError::None);
        EXPECT_EQ(AttributesOf(dos, file.MadeName), file.MadeAttributes);
    }
    EXPECT_EQ(ReadAll(dos, "A:\\NOTE.TXT"), made[0].MadeBytes);
    EXPECT_EQ(ReadAll(dos, "A:\\COPY.ZIP\\JESUS.COM"), m_jesus);
    FileHandle handle = 0;
    EXPECT_EQ(dos.OpenFile(DosText("A:\\COPY.ZIP"), FileAccess::ReadOnly, handle), DosError::AccessDenied);
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// A diskette image and a CD image kept in a ZIP are directories too, by
// their content, whatever their names.
TEST_F(HostDosOverContainersTest, DiskAndCdImagesInsideAnArchiveAreDirectories) {
    // Both images are turned into bytes first, because they go into the archive as ordinary
    // members under names that do not give their format away.
    ByteString floppy = ReadHostFile(MakeFatImage(m_tree, "inner.img", 12, 1440, {},
                                                  {{"JESUS.COM", m_jesus, kStamp, ""}}));
    ByteString cd = ReadHostFile(MakeCdImage(m_tree, "inner.iso", {{"CD.COM", ByteString(900, 0xCD), kOtherStamp, ""}}));
    std::string zip = MakeZip(m_tree, "images.zip", {{"DISK.DAT", floppy, kFileStamp, true},
                                                     {"CD.DAT", cd, kFileStamp, true}});
    WriteHostFile(m_tree.Path("drive/IMAGES.ZIP"), ReadHostFile(zip));
    SetModificationTime(m_tree.Path("drive/IMAGES.ZIP"), kMemberStamp);
    // Set after the archive has been written into the directory, since that write would change the
    // time again. It is the stamp expected for ".." in the archive's listing.
    SetModificationTime(m_tree.Path("drive"), kParentStamp);
    HostDos& dos = TreeDrive();
    // The images come in the order in which they were put into the archive, DISK.DAT before
    // CD.DAT, and not sorted by name.
    EXPECT_EQ(Search(dos, "C:\\IMAGES.ZIP\\*.*", 0x16),
              (std::vector<Found>{{".", 0x10, kMemberStamp, 0},
                                  {"..", 0x10, kParentStamp, 0},
                                  {"DISK.DAT", 0x10, kFileStamp, 0},
                                  {"CD.DAT", 0x10, kFileStamp, 0}}));
    EXPECT_EQ(ReadAll(dos, "C:\\IMAGES.ZIP\\DISK.DAT\\JESUS.COM"), m_jesus);
    EXPECT_EQ(ReadAll(dos, "C:\\IMAGES.ZIP\\CD.DAT\\CD.COM"), ByteString(900, 0xCD));
    // Inside the image "." has the member's stamp and ".." the stamp of IMAGES.ZIP, so an image
    // nested in an archive follows the same rule as an archive nested in one.
    EXPECT_EQ(Search(dos, "C:\\IMAGES.ZIP\\DISK.DAT\\*.*", 0x16),
              (std::vector<Found>{{".", 0x10, kFileStamp, 0},
                                  {"..", 0x10, kMemberStamp, 0},
                                  {"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())}}));
    std::vector<Found> inCd = Search(dos, "C:\\IMAGES.ZIP\\CD.DAT\\*.*", 0x16);
    // Two dot entries and one file; the assertion must stop the test on a shorter list, because
    // index 2 is read next.
    ASSERT_EQ(inCd.size(), 3u);
    EXPECT_EQ(inCd[2].FoundName, "CD.COM");
    EXPECT_EQ(inCd[2].FoundSize, 900u);
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// A disk image in a ZIP longer than what an archive unpacks into memory,
// its directory and last files far past that: all of them are there, read
// byte for byte.
TEST_F(HostDosOverContainersTest, ImageLongerThanTheMemberLimitInsideAZipIsReadWhole) {
    constexpr size_t kFillerBytes = 1800 * 1024;
    std::vector<PutFile> fillers;
    for (uint32_t index = 1; index <= 5; ++index)
        fillers.push_back({"FILL" + std::to_string(index) + ".DAT", IncompressibleBytes(kFillerBytes, index), kStamp, ""});
    ByteString image = ReadHostFile(MakeSpreadFatImage(m_tree, "big.img", 12 * 1024, fillers, {"GAMES"},
                                                       {{"GAMES/JESUS.COM", m_jesus, kStamp, ""}}));
    ASSERT_GT(image.size(), kContainerMemberByteLimit + kFillerBytes);
    WriteHostFile(m_tree.Path("drive/BIG.ZIP"), ReadHostFile(MakeZip(m_tree, "big.zip", {{"BIG.IMG", image, kFileStamp, true}})));
    HostDos& dos = TreeDrive();
    EXPECT_EQ(NamesOf(Search(dos, "C:\\BIG.ZIP\\BIG.IMG\\*.*", 0x16)),
              (std::vector<std::string>{".", "..", "FILL1.DAT", "FILL2.DAT", "FILL3.DAT", "FILL4.DAT", "FILL5.DAT", "GAMES"}));
    EXPECT_EQ(NamesOf(Search(dos, "C:\\BIG.ZIP\\BIG.IMG\\GAMES\\*.*", 0x16)),
              (std::vector<std::string>{".", "..", "JESUS.COM"}));
    EXPECT_EQ(ReadAll(dos, "C:\\BIG.ZIP\\BIG.IMG\\GAMES\\JESUS.COM"), m_jesus);
    EXPECT_TRUE(ReadAll(dos, "C:\\BIG.ZIP\\BIG.IMG\\FILL5.DAT", 65535) == IncompressibleBytes(kFillerBytes, 5));
    EXPECT_TRUE(CriticalErrorCodes.empty());
}

// An image unpacked to a temporary file holds more archives than a walk
// keeps containers open: looking into each of them finds the image still
// open through the archives kept in it, never unpacked a second time,
// which the run's space, the image's length and no more, could not hold.
TEST_F(HostDosOverContainersTest, ImageUnpackedOnceStaysOpenWhileTheArchivesInItAreLookedInto) {
    constexpr int kArchives = 12;
    std::vector<PutFile> archives;
    for (int index = 0; index < kArchives; ++index) {
        ByteString zip = ReadHostFile(MakeZip(m_tree, "z" + std::to_string(index) + ".zip",
                                              {{"JESUS.COM", m_jesus, kStamp, true}}));
        archives.push_back({"Z" + std::to_string(index) + ".ZIP", zip, kStamp, ""});
    }
    std::vector<PutFile> fillers;
    for (uint32_t index = 1; index <= 5; ++index)
        fillers.push_back({"FILL" + std::to_string(index) + ".DAT", IncompressibleBytes(1800 * 1024, index), kStamp, ""});
    ByteString image = ReadHostFile(MakeSpreadFatImage(m_tree, "many.img", 12 * 1024, fillers, {}, archives));
    WriteHostFile(m_tree.Path("drive/MANY.ZIP"), ReadHostFile(MakeZip(m_tree, "many.zip", {{"MANY.IMG", image, kFileStamp, true}})));
    HostDos& dos = TreeDrive();
    dos.SetTemporarySpace(image.size());
    std::vector<std::string> names = NamesOf(Search(dos, "C:\\MANY.ZIP\\MANY.IMG\\*.*", 0x16));
    ASSERT_EQ(names.size(), 2u + 5 + kArchives);
    for (int index = 0; index < kArchives; ++index) {
        std::string archive = "C:\\MANY.ZIP\\MANY.IMG\\Z" + std::to_string(index) + ".ZIP";
        EXPECT_EQ(NamesOf(Search(dos, archive + "\\*.*", 0x16)), (std::vector<std::string>{".", "..", "JESUS.COM"}))
            << archive;
        EXPECT_EQ(ReadAll(dos, archive + "\\JESUS.COM"), m_jesus) << archive;
    }
}

// Archives inside archives are followed level after level, each one a
// directory holding the next.
TEST_F(HostDosOverContainersTest, ArchivesInsideArchivesAreFollowedLevelAfterLevel) {
    constexpr int kLevels = 4;
    ByteString level = ReadHostFile(MakeZip(m_tree, "z0.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
    for (int depth = 1; depth < kLevels; ++depth)
        level = ReadHostFile(MakeZip(m_tree, "z" + std::to_string(depth) + ".zip", {{"IN.ZIP", level, kStamp, false}}));
    WriteHostFile(m_tree.Path("drive/OUT.ZIP"), level);
    HostDos& dos = TreeDrive();
    std::string path = "C:\\OUT.ZIP";
    for (int depth = 1; depth < kLevels; ++depth) {
        std::vector<Found> found = Search(dos, path + "\\*.*", 0x16);
        ASSERT_EQ(found.size(), 3u) << path;
        EXPECT_EQ(found[2], (Found{"IN.ZIP", 0x10, kStamp, 0})) << path;
        path += "\\IN.ZIP";
    }
    std::vector<Found> innermost = Search(dos, path + "\\*.*", 0x16);
    ASSERT_EQ(innermost.size(), 3u);
    EXPECT_EQ(innermost[2], (Found{"JESUS.COM", 0x20, kStamp, static_cast<uint32_t>(m_jesus.size())}));
    EXPECT_EQ(ReadAll(dos, path + "\\JESUS.COM"), m_jesus);
    EXPECT_TRUE(CriticalErrorCodes.empty());
    // Read whole, each of them.
    WalkSeen seen;
    WalkAsTheScanDoes(dos, "C:", seen);
    EXPECT_EQ(seen.SeenFilesRead, 1);
    EXPECT_TRUE(seen.SeenGaps.empty());
}

// Archives inside archives open four containers deep, the outermost one
// counting as the first, and no deeper: the fifth stays a file.
TEST_F(HostDosOverContainersTest, NestingStopsFourContainersDeep) {
    constexpr int kNestingLimit = 4;
    ByteString level = ReadHostFile(MakeZip(m_tree, "z0.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
    for (int depth = 1; depth <= kNestingLimit; ++depth)
        level = ReadHostFile(MakeZip(m_tree, "z" + std::to_string(depth) + ".zip", {{"IN.ZIP", level, kStamp, false}}));
    WriteHostFile(m_tree.Path("drive/OUT.ZIP"), level);
    HostDos& dos = TreeDrive();
    std::string path = "C:\\OUT.ZIP";
    for (int depth = 1; depth < kNestingLimit; ++depth) path += "\\IN.ZIP";
    std::vector<Found> innermost = Search(dos, path + "\\*.*", 0x16);
    ASSERT_EQ(innermost.size(), 3u);
    ByteString fifth = ReadHostFile(m_tree.Path("z0.zip"));
    EXPECT_EQ(innermost[2], (Found{"IN.ZIP", 0x20, kStamp, static_cast<uint32_t>(fifth.size())}));
    EXPECT_EQ(FirstSearchError(dos, path + "\\IN.ZIP\\*.*", 0x16), DosError::PathNotFound);
    EXPECT_EQ(ReadAll(dos, path + "\\IN.ZIP"), fifth);
    // What the fifth holds is not read, and the fourth says so.
    WalkSeen seen;
    WalkAsTheScanDoes(dos, "C:", seen);
    EXPECT_EQ(seen.SeenGaps, (std::vector<std::pair<std::string, ReadingGap>>{{path, ReadingGap::NestingLimit}}));
}

// Four ZIPs of four ZIPs of 8 MiB of zeros: every container opened from a
// member of NEST.ZIP is charged to its budget, so a walk reads as many of
// the members as that budget pays for (counted: the members whose first
// bytes could be read) and no more, and NEST.ZIP says its budget was
// spent.  On a diskette image a ZIP is a container found on a drive, with
// a budget of its own: the diskette itself is read whole, the program
// beside the ZIP included.
TEST_F(HostDosOverContainersTest, ANestOfArchivesCostsWhatItsOutermostBudgetAllowsAndSaysSo) {
    const ByteString zeros(kContainerMemberByteLimit, 0);
    ByteString nest = ReadHostFile(MakeZipNest(m_tree, "nest.zip", {4, 4}, "ZERO.COM", zeros));
    const uint64_t affordable = (kContainerBaseWork + kContainerWorkPerSourceByte * nest.size()) / zeros.size();
    ASSERT_LT(affordable, 16u);
    WriteHostFile(m_tree.Path("drive/NEST.ZIP"), nest);
    WalkSeen inTree;
    WalkAsTheScanDoes(TreeDrive(), "C:", inTree);
    EXPECT_GE(inTree.SeenFilesRead, 1);
    // The last member unpacked may be cut short, its first bytes read.
    EXPECT_LE(static_cast<uint64_t>(inTree.SeenFilesRead), affordable + 1);
    ASSERT_FALSE(inTree.SeenGaps.empty());
    EXPECT_EQ(inTree.SeenGaps.back(), (std::pair<std::string, ReadingGap>{"C:\\NEST.ZIP", ReadingGap::WorkBudget}));
    for (const auto& [directory, gap] : inTree.SeenGaps) EXPECT_EQ(gap, ReadingGap::WorkBudget) << directory;

    m_floppy = MakeFatImage(m_tree, "nestdisk.img", 12, 1440, {},
                            {{"NEST.ZIP", nest, kFileStamp, ""}, {"JESUS.COM", m_jesus, kStamp, ""}});
    WalkSeen onDrive;
    WalkAsTheScanDoes(FloppyDrive(ArchiveOpening::AsDirectories), "A:", onDrive);
    EXPECT_LE(static_cast<uint64_t>(onDrive.SeenFilesRead), affordable + 2);
    ASSERT_FALSE(onDrive.SeenGaps.empty());
    EXPECT_EQ(onDrive.SeenGaps.back(), (std::pair<std::string, ReadingGap>{"A:\\NEST.ZIP", ReadingGap::WorkBudget}));
    EXPECT_EQ(ReadAll(FloppyDrive(ArchiveOpening::AsDirectories), "A:\\JESUS.COM"), m_jesus);
}

// What tells files apart before a removal: two files of one archive, or of
// two, differ; the same file opened twice is the same; another HostDos's
// opening of the same archive is another file.
TEST_F(HostDosOverContainersTest, FilesInContainersAreToldApartByTheirIdentity) {
    PutNestedArchiveInTree();
    HostDos& dos = TreeDrive();
    FileHandle nested = HostTest::OpenDosFile(dos, "C:\\OUTER.ZIP\\INNER.ZIP\\JESUS.COM");
    FileHandle plain = HostTest::OpenDosFile(dos, "C:\\OUTER.ZIP\\PLAIN.COM");
    // Opened while the first handle is still open, so the two handles exist side by side and equal
    // identities cannot come from a handle number used again.
    FileHandle again = HostTest::OpenDosFile(dos, "C:\\OUTER.ZIP\\PLAIN.COM");
    EXPECT_FALSE(IdentityOf(dos, nested) == IdentityOf(dos, plain));
    EXPECT_TRUE(IdentityOf(dos, again) == IdentityOf(dos, plain));
    HostDos& other = TreeDrive();
    FileHandle same = HostTest::OpenDosFile(other, "C:\\OUTER.ZIP\\PLAIN.COM");
    // Both hosts map the same directory and open the same member, yet the identities differ, so an
    // identity may only be compared within one host.
    EXPECT_FALSE(IdentityOf(other, same) == IdentityOf(dos, plain));
    m_tree.WriteFile("drive/HOST.COM", "host");
    FileHandle host = HostTest::OpenDosFile(dos, "C:\\HOST.COM");
    // A file of the host and a member of an archive are told apart as well, although their
    // identities come from different sources.
    EXPECT_FALSE(IdentityOf(dos, host) == IdentityOf(dos, plain));
    EXPECT_FALSE(IdentityOf(dos, host) == IdentityOf(dos, nested));
}

// DOS writes "." and ".." of a new directory with the moment it makes it,
// so both show the directory's own stamp.  A container shown as a
// directory in an image drive's root has no parent directory with a stamp
// of its own: ".." shows its file's stamp as "." does, not a date of 0,
// which DOS never writes.
TEST_F(HostDosOverContainersTest, DotDotOfAContainerInAnImageDrivesRootCarriesItsFilesStamp) {
    ByteString inner = ReadHostFile(MakeZip(m_tree, "inner.zip", {{"JESUS.COM", m_jesus, kStamp, true}}));
    m_floppy = MakeFatImage(m_tree, "zipdisk.img", 12, 1440, {}, {{"INNER.ZIP", inner, kFileStamp, ""}});
    HostDos& dos = FloppyDrive(ArchiveOpening::AsDirectories);
    // Mask 0x10 asks for directories but does not keep plain files out, so JESUS.COM is the third
    // entry.
    std::vector<Found> dots = Search(dos, "A:\\INNER.ZIP\\*.*", 0x10);
    ASSERT_EQ(dots.size(), 3u);
    EXPECT_EQ(dots[0], (Found{".", 0x10, kFileStamp, 0}));
    EXPECT_EQ(dots[1], (Found{"..", 0x10, kFileStamp, 0}));
}

// ---------------------------------------------------------------- the limit on descriptors

// Archives a search looked at stay open for the next lookups, a descriptor
// each; an open that meets the limit has them given back, and an archive
// given back opens again when it is next asked for.
TEST_F(HostDosOverContainersTest, ArchivesKeptOpenAreGivenBackToAnOpenThatMeetsTheLimit) {
    ByteString zip = ReadHostFile(MakeZip(m_tree, "plain.zip", {{"PLAIN.COM", ByteString(300, 0xC3), kStamp, true}}));
    for (int index = 0; index < 4; ++index) WriteHostFile(m_tree.Path("drive/A" + std::to_string(index) + ".ZIP"), zip);
    m_tree.WriteFile("drive/E/DEEP/Y.COM", "wanted");
    HostDos& dos = TreeDrive();
    std::vector<std::string> archives = NamesOf(Search(dos, "C:\\A*.*", 0x10, SearchUse::NamesOnly));
    std::sort(archives.begin(), archives.end());
    EXPECT_EQ(archives, (std::vector<std::string>{"A0.ZIP", "A1.ZIP", "A2.ZIP", "A3.ZIP"}));
    HostTest::DescriptorsTaken taken(0);
    EXPECT_EQ(ReadAll(dos, "C:\\E\\DEEP\\Y.COM"), (ByteString{'w', 'a', 'n', 't', 'e', 'd'}));
    EXPECT_EQ(ReadAll(dos, "C:\\A2.ZIP\\PLAIN.COM"), ByteString(300, 0xC3));
}

// An archive that cannot be opened for lack of descriptors, even after the
// giving back, shows as the file it is to that search and is told; it is
// not taken for a file that holds no archive, so that the next search,
// with descriptors to spare, shows it as a directory again.  The tree is
// left to settle first, so that the listing, and what it notes of its
// files, is kept between the searches.
TEST_F(HostDosOverContainersTest, AnArchiveThatCannotBeOpenedAtTheLimitIsToldAndLookedAtAgainLater) {
    PutNestedArchiveInTree();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    HostDos& dos = TreeDrive();
    std::vector<std::string> told;
    dos.ListenToUnopened([&](TextView dosName) { told.push_back(StringOf(dosName)); });
    HostTest::DescriptorsTaken taken(1);
    std::vector<Found> atTheLimit = Search(dos, "C:\\*.*", 0x10, SearchUse::NamesOnly);
    ASSERT_EQ(atTheLimit.size(), 1u);
    EXPECT_EQ(atTheLimit[0].FoundAttributes, FileAttribute::Archive);
    EXPECT_EQ(told, std::vector<std::string>{"C:\\OUTER.ZIP"});
    taken.GiveAllBack();
    EXPECT_EQ(Search(dos, "C:\\*.*", 0x16), (std::vector<Found>{{"OUTER.ZIP", 0x10, kFileStamp, 0}}));
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace

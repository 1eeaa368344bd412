// ZIP archives written anew after a removal in their members: the replaced
// members' new bytes with their old names, stamps, attributes and methods,
// every other member's stored bytes as they were, and an old archive left
// byte for byte as it was whenever the rewrite cannot go all the way, with
// no temporary file left behind.  The archives are made at test time by
// Python's zipfile; unzip -t and zipfile read what the rewrite wrote.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/HostFileFacts.h"
#include "platform/host/HostSignals.h"
#include "platform/host/HostTerminal.h"
#include "platform/host/containers/ZipRewrite.h"
#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ContainerTestBase.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScratchFiles.h"

using namespace ContainerTest;

namespace {

// ---- Archives made by zipfile ------------------------------------------------

// A member as zipfile writes it: its DOS date and time as zipfile takes
// them (year, month, day, hour, minute, second), the creating system and
// external attributes, the extra fields (hex), and the new bytes when the
// rewrite replaces it.
struct ArchiveMember {
    std::string MemberName;
    // ExpectedDescription reads indexes 0 to 5 without looking at the size, so a date needs all
    // six numbers, even when they are zero.
    std::vector<int> MemberDate;
    // The script looks this word up in its table of methods, so a word outside the three would end
    // the script with an error and no finished archive.
    std::string MemberMethod;  // "stored", "deflated", "bzip2"
    int MemberSystem;
    // DOS attributes lie in the low byte and a Unix mode in the upper 16 bits, which is why a Unix
    // member here is written as 0644u << 16.
    uint32_t MemberAttributes;
    // Hex digits, empty for no extra field. The single word "unicode-path" is not hex: the script
    // puts a field built from the member's own name in its place, so a layout using it cannot be
    // compared through ExpectedDescription.
    std::string MemberExtraHex;
    ByteString MemberBytes;
    // Without a value the member has to stay as it is. In the tables below a `{}` in this place
    // means just that, and not a replacement by zero bytes.
    std::optional<ByteString> MemberNewBytes;
    // Makes zipfile write the ZIP64 form although the member is far too small to need it.
    bool MemberZip64 = false;
};

struct ArchiveLayout {
    // zipfile writes the members in this order, and the tests match them by index with what
    // StoredMembersOf reads back, so the order must not be changed on the way.
    std::vector<ArchiveMember> LayoutMembers;
    std::string LayoutComment;
    // Written to a stream that cannot seek: every member with a data
    // descriptor behind its data.
    bool LayoutStreamed = false;
    // Bytes before the first member, as a self-extracting archive has its
    // program there.
    std::string LayoutPrefix{};
};

// Reads the file MakeArchive writes: the comment in hex, the streamed flag, the prefix in hex,
// then one line of eight tab-separated fields for each member. Unseekable has no seek method, and
// zipfile takes that as a stream it cannot go back in, so it puts sizes and CRC behind the data. A
// prefix is written to the file first and zipfile then opens it to append, which makes the stored
// offsets count from the start of the file, prefix included. The layouts here use either a prefix
// or streaming, not both.
const char* const kMakeArchiveScript = R"(import struct, sys, zipfile, zlib
wanted, archive = sys.argv[1], sys.argv[2]
lines = open(wanted, encoding='utf-8').read().split('\n')
comment, streamed, prefix = bytes.fromhex(lines[0]), lines[1] == '1', bytes.fromhex(lines[2])
class Unseekable:
    def __init__(self, f): self.f, self.at = f, 0
    def write(self, b): self.at += len(b); return self.f.write(b)
    def tell(self): return self.at
    def flush(self): self.f.flush()
    def close(self): self.f.close()
target = Unseekable(open(archive, 'wb')) if streamed else archive
methods = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2}
if prefix: open(archive, 'wb').write(prefix)
out = zipfile.ZipFile(target, 'a' if prefix else 'w')
for line in lines[3:]:
    if not line: continue
    name, date, method, system, attributes, extra, data, zip64 = line.split('\t')
    info = zipfile.ZipInfo(name, tuple(int(part) for part in date.split(',')))
    info.compress_type = methods[method]
    info.create_system = int(system)
    info.external_attr = int(attributes)
    # The name again in UTF-8, with the CRC of the stored name, as
    # the Unicode path extra field holds it.
    if extra == 'unicode-path':
        stored = name.encode()
        extra = struct.pack('<HHBI', 0x7075, 5 + len(stored), 1, zlib.crc32(stored)).hex() + stored.hex()
    info.extra = bytes.fromhex(extra)
    with out.open(info, 'w', force_zip64=zip64 == '1') as member:
        member.write(open(data, 'rb').read())
out.comment = comment
out.close()
if streamed: target.close()
)";

// What zipfile reads of an archive: each member's name, date, method,
// creating system, attributes, extra fields and bytes, and the comment.
const char* const kDescribeArchiveScript = R"(import sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
with open(sys.argv[2], 'w') as out:
    for info in archive.infolist():
        out.write('%s|%d-%d-%d %d:%d:%d|%d|%d|%d|%s|%s\n' % ((info.filename,) + info.date_time + (
            info.compress_type, info.create_system, info.external_attr, info.extra.hex(),
            archive.read(info).hex())))
    out.write('comment|%s\n' % archive.comment.hex())
)";

// Two lower-case digits a byte, high half first, as Python's bytes.hex() gives them: 0x4f becomes
// "4f". The descriptions are compared as text, so upper-case digits would make equal bytes look
// different.
std::string Hex(const ByteString& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

ByteString Bytes(const std::string& text) { return ByteString(text.begin(), text.end()); }

// The numbers the ZIP format stores for the methods. Whatever is neither "stored" nor "deflated"
// counts as bzip2, so a new method needs its own branch here as well as in the script.
int MethodNumber(const std::string& method) { return method == "stored" ? 0 : method == "deflated" ? 8 : 12; }

// The description zipfile must give of the archive after the rewrite.
std::string ExpectedDescription(const ArchiveLayout& layout) {
    // Has to agree character for character with the format string in kDescribeArchiveScript.
    // Numbers are not padded and attributes are decimal: a README.TXT of kDate, stored, DOS,
    // attributes 0x21 and no extra field begins "README.TXT|1994-3-15 10:20:30|0|0|33||", and its
    // bytes follow in hex.
    std::string description;
    for (const ArchiveMember& member : layout.LayoutMembers) {
        const std::vector<int>& date = member.MemberDate;
        description += member.MemberName + "|" + std::to_string(date[0]) + "-" + std::to_string(date[1]) + "-" +
                       std::to_string(date[2]) + " " + std::to_string(date[3]) + ":" + std::to_string(date[4]) + ":" +
                       std::to_string(date[5]) + "|" + std::to_string(MethodNumber(member.MemberMethod)) + "|" +
                       std::to_string(member.MemberSystem) + "|" + std::to_string(member.MemberAttributes) + "|" +
                       member.MemberExtraHex + "|" + Hex(member.MemberNewBytes.value_or(member.MemberBytes)) + "\n";
    }
    // The script writes the comment last, also when it is empty; the line is then "comment|"
    // alone.
    return description + "comment|" + Hex(Bytes(layout.LayoutComment)) + "\n";
}

// Gives the tests real archives to work on and an independent reader for the results. Both go
// through Python, so neither the making nor the reading of an archive depends on the code under
// test.
class ZipRewriteTest : public ContainerTestBase {
protected:
    // The archive `name` alone in a directory of its own, `folder`.
    std::string MakeArchive(const std::string& folder, const std::string& name, const ArchiveLayout& layout) {
        // The archive gets a directory to itself so that a listing of it after the rewrite shows a
        // leftover temporary file at once.
        m_tree.MakeDirectory(folder);
        // The script, the list and the members' data go into a sister directory. Inside `folder`
        // they would be counted as leftovers by the tests that compare its names.
        std::string staging = m_tree.Path("staging-" + folder);
        ::MakeHostDirectory(staging);
        // The first three lines, in the order the script takes them. Comment and prefix go over as
        // hex, so line ends or bytes that are not UTF-8 cannot break the line structure.
        std::string wanted = Hex(Bytes(layout.LayoutComment)) + "\n" + (layout.LayoutStreamed ? "1" : "0") + "\n" +
                           Hex(Bytes(layout.LayoutPrefix)) + "\n";
        for (size_t index = 0; index < layout.LayoutMembers.size(); ++index) {
            const ArchiveMember& member = layout.LayoutMembers[index];
            // The member's bytes are handed over as the path of a file, named by index since two
            // members may bear the same name in the archive.
            std::string data = staging + "/member" + std::to_string(index);
            ContainerTest::WriteHostFile(data, member.MemberBytes);
            std::string date;
            // Joins the numbers with commas and none in front: kDate becomes "1994,3,15,10,20,30",
            // which the script splits into the tuple ZipInfo takes.
            for (int part : member.MemberDate) date += (date.empty() ? "" : ",") + std::to_string(part);
            // The eight fields in the order in which the script unpacks them; a field added here
            // must be added there too. Member names must hold no tab and no line end.
            wanted += member.MemberName + "\t" + date + "\t" + member.MemberMethod + "\t" +
                    std::to_string(member.MemberSystem) + "\t" + std::to_string(member.MemberAttributes) + "\t" +
                    member.MemberExtraHex + "\t" + data + "\t" + (member.MemberZip64 ? "1" : "0") + "\n";
        }
        ::WriteHostFile(staging + "/wanted", wanted);
        ::WriteHostFile(staging + "/make.py", kMakeArchiveScript);
        std::string archive = m_tree.Path(folder + "/" + name);
        // An EXPECT, since googletest's ASSERT macros cannot be used in a function that returns a
        // value. After a failure here the test goes on and will fail again further down.
        EXPECT_EQ(RunTool({"python3", staging + "/make.py", staging + "/wanted", archive}), 0);
        return archive;
    }

    // zipfile decompresses each member to describe it and checks its CRC on the way, so an equal
    // description also vouches for the data. An encrypted member would make it fail.
    std::string DescribedByZipfile(const std::string& archive) {
        std::string script = m_tree.Path("describe.py");
        ::WriteHostFile(script, kDescribeArchiveScript);
        std::string description = m_tree.Path("description");
        // A text no expected description can equal, so the comparison in the test fails and shows
        // the cause in its message.
        if (RunTool({"python3", script, archive, description}) != 0) return "zipfile could not read it";
        return ::ReadHostFile(description);
    }
};

// The members the layout replaces, as the rewrite is asked for them.
std::vector<ZipMemberReplacement> ReplacementsOf(const ArchiveLayout& layout) {
    // Keeps the order of the layout. Members that stay are left out, so the rewrite is not told
    // about them.
    std::vector<ZipMemberReplacement> replacements;
    for (const ArchiveMember& member : layout.LayoutMembers)
        if (member.MemberNewBytes) replacements.push_back({member.MemberName, *member.MemberNewBytes});
    return replacements;
}

ZipArchiveIdentity IdentityOf(const std::string& path) {
    // lstat describes the name itself and follows no symbolic link. Should it fail, the test is
    // marked failed and the identity is made from a status of zeros.
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return IdentityOfArchiveStatus(status);
}

ZipRewriteResult Rewrite(const std::string& archive, const std::vector<ZipMemberReplacement>& replacements) {
    // The identity is taken at the moment of the call, so it fits the file as it then is. Tests
    // that need an outdated identity take it earlier and call RewriteZipArchive themselves.
    return RewriteZipArchive(archive.c_str(), IdentityOf(archive), replacements, &g_pendingTemporaryFile);
}

std::set<std::string> NamesInDirectory(const std::string& folder) {
    std::set<std::string> names;
    DIR* directory = opendir(folder.c_str());
    // A directory that cannot be opened gives the empty set, which differs from OnlyTheArchive and
    // so fails the comparison instead of passing for a directory without leftovers.
    if (directory == nullptr) return names;
    // Only "." and ".." are skipped. Other names with a leading dot are kept, which matters
    // because the temporary file of a rewrite is hidden that way.
    while (dirent* entry = readdir(directory))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    closedir(directory);
    return names;
}

// Everything before the last slash, without the slash; applied again to its own result it climbs
// one directory at a time.
std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::set<std::string> OnlyTheArchive(const std::string& path) { return {path.substr(path.rfind('/') + 1)}; }

// ---- The stored bytes of an archive, read as other programs read them ------

uint16_t WordAt(const ByteString& bytes, size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
// Low word first, as ZIP stores its numbers: the bytes 50 4b 05 06 give the words 0x4b50 and
// 0x0605 and together 0x06054b50, the mark of the end record. Four bytes must exist from `at` on.
uint32_t DoublewordAt(const ByteString& bytes, size_t at) {
    // The upper word is made unsigned 32 bits wide before the shift; as an int, a word of 0x8000
    // or more would be shifted into the sign bit.
    return WordAt(bytes, at) | static_cast<uint32_t>(WordAt(bytes, at + 2)) << 16;
}

// A member as it lies in the archive: the DOS time and date of both of its
// headers, its attributes, its extra fields, and its compressed bytes at
// its local header's offset.
struct StoredMember {
    std::string StoredName;
    // Kept as the raw words and not as a date, so that a stamp of zero or an hour the time zone
    // skips can be compared without any conversion.
    uint16_t StoredCentralTime, StoredCentralDate, StoredLocalTime, StoredLocalDate;
    uint16_t StoredMethod;
    // The creating system in the high byte and the version of the format in the low byte.
    uint16_t StoredMadeBy;
    uint32_t StoredExternalAttributes;
    uint16_t StoredCentralFlags, StoredLocalFlags;
    // The two headers carry extra fields of their own, with their own lengths, and so are held and
    // compared apart.
    std::string StoredCentralExtra, StoredLocalExtra;
    // Still compressed, and still encrypted where the member is; a data descriptor behind it is
    // not part of it.
    ByteString StoredData;
};

// Finds the end record from the back, takes the start of the central directory from it and walks
// its entries, going to the local header of each for the rest. It checks no bounds, so it is meant
// for whole archives without ZIP64, such as zipfile and the rewrite make here.
std::vector<StoredMember> StoredMembersOf(const ByteString& archive) {
    std::vector<StoredMember> members;
    // The end record is 22 bytes long and the archive's comment follows it, so the search starts
    // where the record would be without a comment and goes back from there. With "Hungarian DOS
    // programs", 22 characters, it goes back 22 steps and stops 44 bytes before the end.
    size_t end = archive.size() - 22;
    while (end > 0 && DoublewordAt(archive, end) != 0x06054b50) --end;
    size_t at = DoublewordAt(archive, end + 16);
    // Offset 10 holds the number of entries in the whole archive, so the walk is led by the count
    // and not by the entries' own marks.
    for (uint16_t index = 0; index < WordAt(archive, end + 10); ++index) {
        StoredMember member{};
        size_t nameLength = WordAt(archive, at + 28), extraLength = WordAt(archive, at + 30);
        // The name follows the 46 fixed bytes of the central entry, and the extra fields follow
        // the name.
        member.StoredName.assign(archive.begin() + at + 46, archive.begin() + at + 46 + nameLength);
        member.StoredCentralExtra.assign(archive.begin() + at + 46 + nameLength,
                                         archive.begin() + at + 46 + nameLength + extraLength);
        member.StoredMadeBy = WordAt(archive, at + 4);
        member.StoredMethod = WordAt(archive, at + 10);
        member.StoredCentralTime = WordAt(archive, at + 12);
        member.StoredCentralDate = WordAt(archive, at + 14);
        member.StoredExternalAttributes = DoublewordAt(archive, at + 38);
        member.StoredCentralFlags = WordAt(archive, at + 8);
        // Counted from the start of the file, with a self-extractor's program in front included.
        size_t local = DoublewordAt(archive, at + 42);
        member.StoredLocalTime = WordAt(archive, local + 10);
        member.StoredLocalDate = WordAt(archive, local + 12);
        member.StoredLocalFlags = WordAt(archive, local + 6);
        // The lengths are read again from the local header. Its extra fields may be longer or
        // shorter than the central ones, and the data would be looked for in the wrong place if
        // those lengths were used.
        size_t localName = WordAt(archive, local + 26), localExtra = WordAt(archive, local + 28);
        member.StoredLocalExtra.assign(archive.begin() + local + 30 + localName,
                                       archive.begin() + local + 30 + localName + localExtra);
        // The fixed part of the local header is 30 bytes, so a name of 9 characters and an extra
        // field of 8 bytes put the data 47 bytes behind the header's start.
        size_t data = local + 30 + localName + localExtra;
        // The compressed size comes from the central entry, because a member with a data
        // descriptor has no size in its local header: it was written before the size was known.
        member.StoredData.assign(archive.begin() + data, archive.begin() + data + DoublewordAt(archive, at + 20));
        // Name, extra fields and the entry's own comment are of variable length; the next entry
        // begins behind all three.
        at += 46 + nameLength + extraLength + WordAt(archive, at + 32);
        members.push_back(member);
    }
    return members;
}

// ---- What a rewrite must keep ----------------------------------------------

ByteString JesusInfected() { return InfectWithJesus(CleanComProgram(3000)).InfectedSampleBytes; }
// Infects the same 3000-byte program a second time and takes the other half of the result. The
// size must stay the same as in JesusInfected, or the new bytes would belong to a different
// program.
ByteString JesusClean() { return InfectWithJesus(CleanComProgram(3000)).InfectedSampleClean; }
ByteString LegozzInfected() { return InfectWithLegozz(CleanExeProgram(6000)).InfectedSampleBytes; }
// Here too the size has to match that of LegozzInfected.
ByteString LegozzClean() { return InfectWithLegozz(CleanExeProgram(6000)).InfectedSampleClean; }

// Year, month, day, hour, minute, second. The seconds are even because a DOS time counts in steps
// of two: 30 is stored as 15 and comes back as 30, while 31 would come back as 30 and not match.
const std::vector<int> kDate{1994, 3, 15, 10, 20, 30};
const std::vector<int> kOtherDate{1999, 12, 31, 23, 59, 58};
// DOS attributes as a DOS archiver stores them: read-only, hidden, archive.
constexpr uint32_t kDosReadOnlyArchive = 0x21;
// 0x20 for archive and 0x02 for hidden.
constexpr uint32_t kDosHiddenArchive = 0x22;
// The numbers by which a ZIP header names the system a member was made on, and by which a reader
// knows how to take the external attributes.
constexpr int kDosSystem = 0;
constexpr int kUnixSystem = 3;
// An extra field of an id no program takes for its own: 0xCAFE, 4 bytes.
const char* const kExtraField = "feca0400deadbeef";

struct KeptCase {
    const char* KeptCaseName;
    ArchiveLayout KeptCaseLayout;
    // The value of TZ during the case. UTC0 is neutral; the last case needs a zone with summer
    // time, so that its stamp of 02:30 on 27 March 1994 is an hour that zone does not have.
    const char* KeptCaseZone;
};

// Each layout holds members to replace and at least one that stays, so both ways through the
// rewrite are taken in a single archive. The date {1980, 0, 0, 0, 0, 0} packs into DOS words of
// zero, since the years count from 1980, and month and day zero exist in no calendar.
std::vector<KeptCase> KeptCases() {
    ByteString readme(700, 'r'), notes = IncompressibleBytes(900, 7);
    return {
        {"OneDeflatedMemberInASubdirectory",
         {{{"README.TXT", kDate, "stored", kDosSystem, kDosReadOnlyArchive, "", readme, {}},
           {"PROGS/JESUS.COM", kDate, "deflated", kDosSystem, 0x20, "", JesusInfected(), JesusClean()},
           {"PROGS/DEEP/NOTES.DAT", kOtherDate, "deflated", kDosSystem, kDosHiddenArchive, kExtraField, notes, {}}},
          "Hungarian DOS programs"},
         "UTC0"},
        {"SeveralMembersAtOnceStoredAndDeflatedWithAnExtraField",
         {{{"JESUS.COM", kDate, "stored", kDosSystem, kDosReadOnlyArchive, "", JesusInfected(), JesusClean()},
           {"README.TXT", kOtherDate, "deflated", kUnixSystem, 0644u << 16, kExtraField, readme, {}},
           {"GAMES/LEGOZZ.EXE", kOtherDate, "deflated", kDosSystem, kDosHiddenArchive, kExtraField,
            LegozzInfected(), LegozzClean()},
           {"NOTES.DAT", kDate, "stored", kDosSystem, 0x20, "", notes, {}}},
          ""},
         "UTC0"},
        {"MembersWithDataDescriptorsKeepTheirStoredBytes",
         {{{"README.TXT", kDate, "deflated", kDosSystem, 0x20, "", readme, {}},
           {"JESUS.COM", kOtherDate, "deflated", kDosSystem, 0x20, "", JesusInfected(), JesusClean()},
           {"NOTES.DAT", kDate, "stored", kDosSystem, 0x20, "", notes, {}}},
          "streamed",
          true},
         "UTC0"},
        {"SelfExtractorProgramBeforeTheMembersStays",
         {{{"README.TXT", kDate, "stored", kDosSystem, 0x20, "", readme, {}},
           {"JESUS.COM", kOtherDate, "deflated", kDosSystem, 0x20, kExtraField, JesusInfected(), JesusClean()}},
          "",
          false,
          "MZ" + std::string(510, '\x90')},
         "UTC0"},
        // A zero date, as DOS tools leave a file without one, and a time in
        // the hour a change to summer time skips: carried through the local
        // time zone they would come out as other days and hours.
        {"DosStampsNoTimeZoneCanHoldStayAsStored",
         {{{"NODATE.TXT", {1980, 0, 0, 0, 0, 0}, "stored", kDosSystem, 0x20, "", readme, {}},
           {"SKIPPED.COM", {1994, 3, 27, 2, 30, 0}, "deflated", kDosSystem, 0x20, "", JesusInfected(), JesusClean()},
           {"ZERO.COM", {1980, 0, 0, 0, 0, 0}, "deflated", kDosSystem, 0x20, "", LegozzInfected(), LegozzClean()}},
          ""},
         "CET-1CEST,M3.5.0,M10.5.0/3"},
    };
}

TEST_F(ZipRewriteTest, ReplacedMembersTakeTheirNewBytesAndEverythingElseStaysAsStored) {
    for (const KeptCase& each : KeptCases()) {
        SCOPED_TRACE(each.KeptCaseName);
        // Lasts to the end of the loop's turn, so both the making of the archive and the rewrite
        // see the case's zone.
        HostTest::ScopedEnvironmentVariable zone("TZ", each.KeptCaseZone);
        // Changing the environment variable alone need not reach the C library's own zone data;
        // tzset makes it read TZ again.
        tzset();
        std::string archive = MakeArchive(each.KeptCaseName, "GAMES.ZIP", each.KeptCaseLayout);
        // An uncommon mode, so that a new file left with the usual rights would be noticed below.
        ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
        // Leaves the access time alone and puts the modification time at second 760000000, in
        // early 1994. The check below that the new time is later can then not hold by chance.
        struct timespec oldTimes[2] = {{0, UTIME_OMIT}, {760000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), oldTimes, 0), 0);
        // The archive's own DOS attributes, and an owner other than root's
        // where the test may give it one.
        ASSERT_EQ(setxattr(archive.c_str(), kDosAttributeXattr, "0x22", 4, 0), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(archive.c_str(), 65534, 65534), 0);
        }
        // Read after the chown, so the owner and group compared below are those the archive really
        // had, whether or not the test runs as root.
        struct stat oldStatus {};
        ASSERT_EQ(stat(archive.c_str(), &oldStatus), 0);
        // The stored bytes have to be saved now, since the rewrite puts another file under the
        // same name.
        ByteString before = ContainerTest::ReadHostFile(archive);

        EXPECT_EQ(Rewrite(archive, ReplacementsOf(each.KeptCaseLayout)).ResultOutcome, ZipRewriteOutcome::Rewritten);
        tzset();

        // unzip unpacks the members and checks their CRCs, as a second reader that owes nothing to
        // Python.
        EXPECT_EQ(RunTool({"unzip", "-t", "-q", archive}), 0);
        EXPECT_EQ(DescribedByZipfile(archive), ExpectedDescription(each.KeptCaseLayout));
        std::vector<StoredMember> old = StoredMembersOf(before);
        std::vector<StoredMember> now = StoredMembersOf(ContainerTest::ReadHostFile(archive));
        // An ASSERT, because the loop uses one index for both lists.
        ASSERT_EQ(now.size(), old.size());
        for (size_t index = 0; index < old.size(); ++index) {
            SCOPED_TRACE(old[index].StoredName);
            EXPECT_EQ(now[index].StoredName, old[index].StoredName);
            EXPECT_EQ(now[index].StoredCentralTime, old[index].StoredCentralTime);
            EXPECT_EQ(now[index].StoredCentralDate, old[index].StoredCentralDate);
            EXPECT_EQ(now[index].StoredLocalTime, old[index].StoredLocalTime);
            EXPECT_EQ(now[index].StoredLocalDate, old[index].StoredLocalDate);
            EXPECT_EQ(now[index].StoredMethod, old[index].StoredMethod);
            // Only the creating system is compared for all members. The version in the low byte
            // may differ where a member was written anew, so it is compared further down for the
            // members that stay.
            EXPECT_EQ(now[index].StoredMadeBy >> 8, old[index].StoredMadeBy >> 8);
            EXPECT_EQ(now[index].StoredExternalAttributes, old[index].StoredExternalAttributes);
            EXPECT_EQ(now[index].StoredCentralExtra, old[index].StoredCentralExtra);
            EXPECT_EQ(now[index].StoredLocalExtra, old[index].StoredLocalExtra);
            if (!each.KeptCaseLayout.LayoutMembers[index].MemberNewBytes) {
                EXPECT_EQ(now[index].StoredMadeBy, old[index].StoredMadeBy);
                // Compares compressed bytes, not contents: a member unpacked and packed again
                // could read the same in zipfile and still differ here.
                EXPECT_EQ(now[index].StoredData, old[index].StoredData);
            }
        }
        EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
        struct stat status {};
        ASSERT_EQ(stat(archive.c_str(), &status), 0);
        // The mask drops the bits for the type of file and leaves the rights.
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_uid, oldStatus.st_uid);
        EXPECT_EQ(status.st_gid, oldStatus.st_gid);
        // Another inode shows that a new file took the archive's name, and that the old one was
        // not written over in place.
        EXPECT_NE(status.st_ino, oldStatus.st_ino);
        EXPECT_GT(status.st_mtim.tv_sec, 760000000);
        // The attribute is stored without a closing zero. Its four bytes go into eight zeroed
        // ones, so the text is ended for the string comparison.
        char attributes[8] = {};
        EXPECT_EQ(getxattr(archive.c_str(), kDosAttributeXattr, attributes, sizeof attributes), 4);
        EXPECT_STREQ(attributes, "0x22");
        ByteString prefix = Bytes(each.KeptCaseLayout.LayoutPrefix);
        ByteString after = ContainerTest::ReadHostFile(archive);
        // The shorter of the two lengths is used, so an archive cut below the prefix is not read
        // past its end; the comparison then fails on the length. Without a prefix both sides are
        // empty.
        EXPECT_EQ(ByteString(after.begin(), after.begin() + static_cast<long>(std::min(prefix.size(), after.size()))),
                  prefix);
    }
}

// ---- What a rewrite must refuse ---------------------------------------------

void SetWordAt(ByteString& bytes, size_t at, uint16_t value) {
    // Low byte first, the order in which WordAt reads it back.
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

size_t EndRecordOf(const ByteString& archive) {
    // The same search backwards as in StoredMembersOf. It ends at 0 when no mark is found, and the
    // archive must hold at least 22 bytes, since a smaller size would wrap round.
    size_t end = archive.size() - 22;
    while (end > 0 && DoublewordAt(archive, end) != 0x06054b50) --end;
    return end;
}

// Marks a member encrypted, in both of its headers, as a traditional
// encryption would.
void MarkMemberEncrypted(ByteString& archive, size_t member) {
    size_t central = DoublewordAt(archive, EndRecordOf(archive) + 16);
    // Steps over the entries in front of the wanted one. For member 0 nothing is skipped; for
    // member 1 it is the first entry's 46 bytes, name, extra fields and comment.
    for (size_t index = 0; index < member; ++index)
        central += 46 + WordAt(archive, central + 28) + WordAt(archive, central + 30) + WordAt(archive, central + 32);
    size_t local = DoublewordAt(archive, central + 42);
    // Bit 0 of the flags says encrypted, and the other bits are kept. The data itself is not
    // touched, so no reader could really decrypt it; the tests need only the mark and the
    // unchanged bytes.
    SetWordAt(archive, central + 8, WordAt(archive, central + 8) | 1);
    SetWordAt(archive, local + 6, WordAt(archive, local + 6) | 1);
}
// Gives the damage the signature RefusedCaseDamage asks for, which has no room for a member's
// number.
void MarkFirstMemberEncrypted(ByteString& archive) { MarkMemberEncrypted(archive, 0); }

// The word at offset 4 is the number of the disk the end record lies on; 1 claims an earlier disk,
// as in a divided archive.
void SetEndRecordDisk(ByteString& archive) { SetWordAt(archive, EndRecordOf(archive) + 4, 1); }
// Sixteen bytes behind the end record that belong to no part of the archive. The members before
// them can still be found, so the refusal is about bytes a rewrite would lose.
void AppendBytes(ByteString& archive) { archive.insert(archive.end(), 16, 0x55); }
// Ten of the record's 22 or more bytes stay, so its mark is still there while the place of the
// directory, at offset 16, is gone.
void CutTheEndRecordOff(ByteString& archive) { archive.resize(EndRecordOf(archive) + 10); }
// For the cases where the layout itself or the names asked for are the reason to refuse.
void LeaveAsIs(ByteString&) {}

struct RefusedCase {
    const char* RefusedCaseName;
    ArchiveLayout RefusedCaseLayout;
    // Applied to the archive's bytes after zipfile made it, for states zipfile would not write
    // itself.
    void (*RefusedCaseDamage)(ByteString& archive);
    // The names asked for, independent of the layout: they may be missing from the archive, differ
    // in case or be listed twice.
    std::vector<std::string> RefusedCaseNames;
    ZipRewriteOutcome RefusedCaseOutcome;
};

// Several cases ask to replace a sound member while a different one is the reason to refuse:
// "Zip64Member" replaces README.TXT, and the Unicode path field is on the member that stays. The
// rewrite has to look at the whole archive and not just at what it replaces.
std::vector<RefusedCase> RefusedCases() {
    ByteString readme(700, 'r');
    // No new bytes here or in the other members: the test builds its replacements from
    // RefusedCaseNames.
    ArchiveMember jesus{"JESUS.COM", kDate, "deflated", kDosSystem, 0x20, "", JesusInfected(), {}};
    ArchiveMember other{"README.TXT", kDate, "stored", kDosSystem, 0x20, "", readme, {}};
    ArchiveMember zip64 = jesus;
    zip64.MemberZip64 = true;
    ArchiveMember bzip2 = jesus;
    bzip2.MemberMethod = "bzip2";
    ArchiveMember twice = other;
    // zipfile merely warns about a second member of the same name and still writes it, so the
    // archive can be made. A replacement asked for by name could then mean either of them.
    twice.MemberName = "JESUS.COM";
    ArchiveMember unicodePath = other;
    // The word the script turns into a Unicode path field with a matching CRC.
    unicodePath.MemberExtraHex = "unicode-path";
    return {
        {"EncryptedMemberToReplace", {{jesus, other}, ""}, MarkFirstMemberEncrypted, {"JESUS.COM"},
         ZipRewriteOutcome::RefusedFormat},
        {"Zip64Member", {{other, zip64}, ""}, LeaveAsIs, {"README.TXT"}, ZipRewriteOutcome::RefusedFormat},
        {"ArchiveAcrossDisks", {{jesus, other}, ""}, SetEndRecordDisk, {"JESUS.COM"},
         ZipRewriteOutcome::RefusedFormat},
        {"BytesBehindTheDirectory", {{jesus, other}, ""}, AppendBytes, {"JESUS.COM"}, ZipRewriteOutcome::RefusedFormat},
        {"MemberOfAnotherMethod", {{bzip2, other}, ""}, LeaveAsIs, {"JESUS.COM"}, ZipRewriteOutcome::RefusedFormat},
        {"NameStoredTwice", {{jesus, twice}, ""}, LeaveAsIs, {"JESUS.COM"}, ZipRewriteOutcome::RefusedFormat},
        // libzip takes the name from the Unicode path field and leaves the field out.
        {"UnicodePathFieldLibzipWouldLeaveOut", {{jesus, unicodePath}, ""}, LeaveAsIs, {"JESUS.COM"},
         ZipRewriteOutcome::RefusedFormat},
        {"EndRecordCutOff", {{jesus, other}, ""}, CutTheEndRecordOff, {"JESUS.COM"}, ZipRewriteOutcome::CannotRead},
        {"NameNotStored", {{jesus, other}, ""}, LeaveAsIs, {"jesus.com"}, ZipRewriteOutcome::MemberNotFound},
        {"NameListedTwice", {{jesus, other}, ""}, LeaveAsIs, {"JESUS.COM", "JESUS.COM"},
         ZipRewriteOutcome::MemberNotFound},
    };
}

TEST_F(ZipRewriteTest, ArchivesItCannotKeepWholeAreLeftByteForByte) {
    for (const RefusedCase& each : RefusedCases()) {
        SCOPED_TRACE(each.RefusedCaseName);
        std::string archive = MakeArchive(each.RefusedCaseName, "A.ZIP", each.RefusedCaseLayout);
        ByteString bytes = ContainerTest::ReadHostFile(archive);
        each.RefusedCaseDamage(bytes);
        // Written before Rewrite takes the identity, so the damaged file counts as the archive
        // that was read and the refusal cannot come from a changed identity.
        ContainerTest::WriteHostFile(archive, bytes);
        ByteString clean = JesusClean();
        std::vector<ZipMemberReplacement> replacements;
        for (const std::string& name : each.RefusedCaseNames) replacements.push_back({name, clean});
        ZipRewriteResult result = Rewrite(archive, replacements);
        EXPECT_EQ(result.ResultOutcome, each.RefusedCaseOutcome);
        // The refusal comes from what the archive holds and not from a failed system call, so no
        // error number goes with it.
        EXPECT_EQ(result.ResultHostError, 0);
        // Compared with the damaged bytes, as those were the archive the rewrite was given.
        EXPECT_EQ(ContainerTest::ReadHostFile(archive), bytes);
        EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
    }
}

// Asked before any member is written, the check refuses every archive
// whose members some rewrite would refuse, whichever member it replaced:
// an encrypted member even where it would stay, ZIP64, disks, bytes a
// rewrite loses, another method, a name stored twice.  An archive whose
// members can all be replaced passes, whatever names a rewrite is later
// given; one that cannot be read, or was changed since, does not.
TEST_F(ZipRewriteTest, TheCheckBeforeAnyWriteRefusesAnArchiveSomeRewriteOfItWouldRefuse) {
    for (const RefusedCase& each : RefusedCases()) {
        SCOPED_TRACE(each.RefusedCaseName);
        std::string archive = MakeArchive(std::string("check-") + each.RefusedCaseName, "A.ZIP", each.RefusedCaseLayout);
        ByteString bytes = ContainerTest::ReadHostFile(archive);
        each.RefusedCaseDamage(bytes);
        ContainerTest::WriteHostFile(archive, bytes);
        // The check is given no names, so it cannot miss one. The cases whose only trouble is the
        // names, "NameNotStored" and "NameListedTwice", must therefore pass, and Rewritten is the
        // answer that stands for passing.
        ZipRewriteOutcome expected = each.RefusedCaseOutcome == ZipRewriteOutcome::MemberNotFound
                                         ? ZipRewriteOutcome::Rewritten
                                         : each.RefusedCaseOutcome;
        EXPECT_EQ(CheckZipArchiveRewritable(archive.c_str(), IdentityOf(archive)), expected);
        EXPECT_EQ(ContainerTest::ReadHostFile(archive), bytes);
        EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
    }
    ArchiveLayout layout{{{"JESUS.COM", kDate, "stored", kDosSystem, 0x20, "", JesusInfected(), JesusClean()},
                          {"SECRET.COM", kDate, "deflated", kDosSystem, 0x20, "", JesusInfected(), {}}},
                         ""};
    std::string archive = MakeArchive("check-encrypted-staying", "A.ZIP", layout);
    // Kept for two uses: it fits the archive now, and it is out of date once the archive has been
    // marked below.
    const ZipArchiveIdentity plain = IdentityOf(archive);
    // The archive passes before it is marked, so the refusal that follows can come only from the
    // encrypted member.
    EXPECT_EQ(CheckZipArchiveRewritable(archive.c_str(), plain), ZipRewriteOutcome::Rewritten);
    ByteString bytes = ContainerTest::ReadHostFile(archive);
    MarkMemberEncrypted(bytes, 1);
    ContainerTest::WriteHostFile(archive, bytes);
    // Member 1 is the one without new bytes. The check cannot know that it would stay, and so
    // refuses where the rewrite itself would copy it.
    EXPECT_EQ(CheckZipArchiveRewritable(archive.c_str(), IdentityOf(archive)), ZipRewriteOutcome::RefusedFormat);
    // The same file with the old identity gives another answer: a changed archive is reported
    // ahead of its format. Marking changed no length, so the identity must differ in something
    // else.
    EXPECT_EQ(CheckZipArchiveRewritable(archive.c_str(), plain), ZipRewriteOutcome::ArchiveChanged);
    // A file that is gone counts as changed and not as unreadable.
    EXPECT_EQ(CheckZipArchiveRewritable((archive + ".gone").c_str(), plain), ZipRewriteOutcome::ArchiveChanged);
}

// Builds equal contents at each call, so a test may call it once for the archive, again for the
// replacements and again for the expected description.
ArchiveLayout OneInfectedMember() {
    return {{{"JESUS.COM", kDate, "deflated", kDosSystem, 0x20, "", JesusInfected(), JesusClean()},
             {"README.TXT", kDate, "stored", kDosSystem, 0x20, "", ByteString(700, 'r'), {}}},
            ""};
}

// Only a member to replace must not be encrypted: one that stays, behind
// the replaced one, is copied as stored, encrypted, and never decrypted.
TEST_F(ZipRewriteTest, AnEncryptedMemberThatStaysIsCopiedAsStored) {
    ArchiveLayout layout{{{"JESUS.COM", kDate, "stored", kDosSystem, 0x20, "", JesusInfected(), JesusClean()},
                          {"SECRET.COM", kDate, "deflated", kDosSystem, 0x20, "", JesusInfected(), {}}},
                         ""};
    std::string archive = MakeArchive("encrypted", "A.ZIP", layout);
    ByteString before = ContainerTest::ReadHostFile(archive);
    MarkMemberEncrypted(before, 1);
    // Must come before the rewrite takes the identity, or the marking itself would count as a
    // change.
    ContainerTest::WriteHostFile(archive, before);

    EXPECT_EQ(Rewrite(archive, ReplacementsOf(layout)).ResultOutcome, ZipRewriteOutcome::Rewritten);

    // `before` already holds the marks, so the flags compared below have the encrypted bit set on
    // the old side.
    std::vector<StoredMember> old = StoredMembersOf(before);
    std::vector<StoredMember> now = StoredMembersOf(ContainerTest::ReadHostFile(archive));
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].StoredData, old[1].StoredData);
    EXPECT_EQ(now[1].StoredCentralFlags, old[1].StoredCentralFlags);
    EXPECT_EQ(now[1].StoredLocalFlags, old[1].StoredLocalFlags);
    // Lies at the top of the scratch tree, outside the archive's folder, whose names are compared
    // at the end.
    std::string out = m_tree.Path("JESUS.COM.out");
    // Reads the replaced member alone. DescribedByZipfile would read SECRET.COM too, and zipfile
    // refuses an encrypted member without a password.
    EXPECT_EQ(RunTool({"python3", "-c",
                       "import sys, zipfile; open(sys.argv[3], 'wb').write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
                       archive, "JESUS.COM", out}),
              0);
    EXPECT_EQ(ContainerTest::ReadHostFile(out), JesusClean());
    EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
}

// The archive read is no longer the file under its name: written to (a
// new modification time, a new length), or another file renamed over it.
TEST_F(ZipRewriteTest, AnArchiveChangedSinceItWasReadIsLeftAlone) {
    struct Change {
        const char* ChangeName;
        std::function<void(const std::string& archive, const ZipRewriteTest& test)> ChangeMade;
    };
    const Change changes[] = {
        {"Touched", [](const std::string& archive, const ZipRewriteTest&) {
             // Changes the modification time and nothing else: length, bytes and inode stay, so
             // the time alone must give the change away.
             struct timespec times[2] = {{0, UTIME_OMIT}, {800000000, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
         }},
        {"Appended", [](const std::string& archive, const ZipRewriteTest&) {
             ByteString bytes = ContainerTest::ReadHostFile(archive);
             AppendBytes(bytes);
             ContainerTest::WriteHostFile(archive, bytes);
         }},
        {"RenamedOver", [](const std::string& archive, const ZipRewriteTest&) {
             ByteString bytes = ContainerTest::ReadHostFile(archive);
             // Written beside the archive and then renamed over it, so the bytes and the length
             // are equal but the file is another one. The rename also takes the second name away,
             // and the folder holds one file again.
             ContainerTest::WriteHostFile(archive + ".other", bytes);
             ASSERT_EQ(rename((archive + ".other").c_str(), archive.c_str()), 0);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.ChangeName);
        std::string archive = MakeArchive(change.ChangeName, "A.ZIP", OneInfectedMember());
        // Taken before the change, and handed to RewriteZipArchive below in place of the fresh one
        // Rewrite would take.
        ZipArchiveIdentity identity = IdentityOf(archive);
        change.ChangeMade(archive, *this);
        // What must survive is the file as the change left it, not the archive first made.
        ByteString changed = ContainerTest::ReadHostFile(archive);
        ArchiveLayout layout = OneInfectedMember();
        std::vector<ZipMemberReplacement> replacements = ReplacementsOf(layout);
        EXPECT_EQ(RewriteZipArchive(archive.c_str(), identity, replacements, &g_pendingTemporaryFile).ResultOutcome,
                  ZipRewriteOutcome::ArchiveChanged);
        EXPECT_EQ(ContainerTest::ReadHostFile(archive), changed);
        EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
    }
}

// ---- Faults at each step ------------------------------------------------------

struct StepFault {
    ZipRewriteStep FaultStep;
    int FaultOccurrence;  // 1: the first time the step is taken
    // Counts how often the step was reached. The tests fill the struct by position, so they have
    // to write its starting 0 to get to the action behind it.
    int FaultSeen = 0;
    std::function<bool()> FaultAction;  // what happens at the step; false fails it
};

// The hook the rewrite asks at its steps: true lets it go on, false makes the step fail. `context`
// is the StepFault given when the hook was set.
bool AnswerStep(ZipRewriteStep step, void* context) {
    auto& fault = *static_cast<StepFault*>(context);
    // The count goes up only when the step matches, since && stops before it otherwise. For
    // "ThirdWrite" the first two writes make it 1 and 2 and pass, the third makes it 3 and runs
    // the action, and a fourth would make it 4 and pass again, so the action runs once at most.
    if (step != fault.FaultStep || ++fault.FaultSeen != fault.FaultOccurrence) return true;
    return fault.FaultAction();
}

class StepHookInstalled {
public:
    // Keeps the address of `fault`, which therefore has to outlive this object. The tests declare
    // the fault first, so it is destroyed last.
    explicit StepHookInstalled(StepFault& fault) { SetZipRewriteStepHook(AnswerStep, &fault); }
    // Takes the hook away however the scope is left, also by a failed ASSERT, so the next archive
    // is not rewritten with a pointer to a dead StepFault.
    ~StepHookInstalled() { SetZipRewriteStepHook(nullptr, nullptr); }
    // The hook is a single global setting; the end of a copy would clear it while the first object
    // still counts on it.
    StepHookInstalled(const StepHookInstalled&) = delete;
    StepHookInstalled& operator=(const StepHookInstalled&) = delete;
};

struct StepCase {
    const char* StepCaseName;
    ZipRewriteStep StepCaseStep;
    int StepCaseOccurrence;
};

// Member JESUS.COM is the first: its new local header is the first write,
// its data the later ones; the rest follows.
const StepCase kStepsBeforeTheRename[] = {
    {"CreateTemporary", ZipRewriteStep::CreateTemporary, 1},
    {"FirstWrite", ZipRewriteStep::WriteTemporary, 1},
    {"ThirdWrite", ZipRewriteStep::WriteTemporary, 3},
    {"CheckWritten", ZipRewriteStep::CheckWritten, 1},
    {"SyncTemporary", ZipRewriteStep::SyncTemporary, 1},
    {"KeepOwnerAndMode", ZipRewriteStep::KeepOwnerAndMode, 1},
    {"CheckIdentity", ZipRewriteStep::CheckIdentity, 1},
    {"Rename", ZipRewriteStep::Rename, 1},
};

TEST_F(ZipRewriteTest, AFaultAtAnyStepBeforeTheRenameLeavesTheOldArchiveAndNoTemporary) {
    for (const StepCase& each : kStepsBeforeTheRename) {
        SCOPED_TRACE(each.StepCaseName);
        std::string archive = MakeArchive(each.StepCaseName, "A.ZIP", OneInfectedMember());
        ByteString before = ContainerTest::ReadHostFile(archive);
        StepFault fault{each.StepCaseStep, each.StepCaseOccurrence, 0, [] { return false; }};
        StepHookInstalled installed(fault);
        ZipRewriteResult result = Rewrite(archive, ReplacementsOf(OneInfectedMember()));
        EXPECT_EQ(result.ResultOutcome, ZipRewriteOutcome::CannotWrite);
        // A step failed by the hook is reported as EIO, as no system call was there to set an
        // error number.
        EXPECT_EQ(result.ResultHostError, EIO);
        // Shows that the step was really reached, and that it was not tried again after the
        // failure.
        EXPECT_EQ(fault.FaultSeen, each.StepCaseOccurrence);
        EXPECT_EQ(ContainerTest::ReadHostFile(archive), before);
        EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
        // The note of a temporary file is global and is used by the rewrites that follow, so it
        // must be empty again once the file has been removed.
        EXPECT_EQ(g_pendingTemporaryFile.PendingNoted, 0);
    }
}

// Once renamed, the new archive is in place; a directory that cannot be
// synced takes nothing back.
TEST_F(ZipRewriteTest, AFaultSyncingTheDirectoryLeavesTheNewArchiveInPlace) {
    std::string archive = MakeArchive("directory", "A.ZIP", OneInfectedMember());
    StepFault fault{ZipRewriteStep::SyncDirectory, 1, 0, [] { return false; }};
    StepHookInstalled installed(fault);
    // A failure at this step does not change the result, unlike the same answer at the steps
    // before the rename.
    EXPECT_EQ(Rewrite(archive, ReplacementsOf(OneInfectedMember())).ResultOutcome, ZipRewriteOutcome::Rewritten);
    EXPECT_EQ(fault.FaultSeen, 1);
    EXPECT_EQ(DescribedByZipfile(archive), ExpectedDescription(OneInfectedMember()));
    EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
}

// Another program writes to the archive while the new one is written: the
// check just before the rename finds it, and the archive stays as that
// program left it.
TEST_F(ZipRewriteTest, AnArchiveChangedWhileTheNewOneIsWrittenIsLeftAsTheOtherProgramLeftIt) {
    std::string archive = MakeArchive("meanwhile", "A.ZIP", OneInfectedMember());
    // What the other program will leave: the archive with 16 more bytes, prepared now so that the
    // action only has to write it.
    ByteString changed = ContainerTest::ReadHostFile(archive);
    AppendBytes(changed);
    // Returns true, so the hook itself fails nothing. The rewrite must find the change by its own
    // look at the file, which comes after this call.
    StepFault fault{ZipRewriteStep::CheckIdentity, 1, 0, [&archive, &changed] {
                        ContainerTest::WriteHostFile(archive, changed);
                        return true;
                    }};
    StepHookInstalled installed(fault);
    EXPECT_EQ(Rewrite(archive, ReplacementsOf(OneInfectedMember())).ResultOutcome, ZipRewriteOutcome::ArchiveChanged);
    EXPECT_EQ(ContainerTest::ReadHostFile(archive), changed);
    EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
}

// ---- Places that cannot be written --------------------------------------------

// Runs the rewrite in a child process made ready by `prepare`; the child's
// result, nullopt when prepare could not make the place here.
std::optional<ZipRewriteResult> RewriteInChild(const std::string& archive, const std::function<bool()>& prepare) {
    // Identity and replacements are made before the fork, so the child has nothing left to do but
    // prepare the place and rewrite.
    ZipArchiveIdentity identity = IdentityOf(archive);
    ArchiveLayout layout = OneInfectedMember();
    std::vector<ZipMemberReplacement> replacements = ReplacementsOf(layout);
    int channel[2];
    // Rewritten together with error -1 is a pair the test accepts in neither part, so trouble in
    // this helper shows as a failure and not as a place that could not be made.
    if (pipe(channel) != 0) return ZipRewriteResult{ZipRewriteOutcome::Rewritten, -1};
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // Exit code 1 is kept for this one meaning; the parent turns it into nullopt.
        if (!prepare()) _exit(1);
        ZipRewriteResult result = RewriteZipArchive(archive.c_str(), identity, replacements, &g_pendingTemporaryFile);
        // _exit ends the child without running destructors or exit handlers, which belong to the
        // parent's test and its scratch files. The result goes over as raw bytes, which works
        // because both ends are the same program.
        _exit(write(channel[1], &result, sizeof result) == sizeof result ? 0 : 2);
    }
    // The parent's copy of the writing end must be closed before it reads. Otherwise a child that
    // ends without writing would leave the pipe open and the read below would wait for good.
    close(channel[1]);
    ZipRewriteResult result{ZipRewriteOutcome::Rewritten, -1};
    // A failed fork gives -1: nothing is read, and the prepared pair is returned.
    bool read = child > 0 && ::read(channel[0], &result, sizeof result) == sizeof result;
    close(channel[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    // After a failed fork `status` is still 0, which reads as an exit with code 0, so that case
    // does not pass for a place that cannot be made here.
    if (!read && WIFEXITED(status) && WEXITSTATUS(status) == 1) return std::nullopt;
    return result;
}

// Root writes into any directory: the child takes the rights of nobody.
bool WithoutTheRightsOfRoot() {
    if (geteuid() != 0) return true;
    // Groups first and the user last: once the user is no longer root, the process may not change
    // its groups any more.
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

TEST_F(ZipRewriteTest, APlaceThatCannotBeWrittenLeavesTheOldArchiveAndNothingElse) {
    struct Place {
        const char* PlaceName;
        // Runs in the child, so lost rights, mounts and limits end with it and do not touch the
        // other cases. False means that the system does not allow this place to be made.
        std::function<bool(const std::string& folder)> PlaceMade;
        int PlaceHostError;
    };
    const Place places[] = {
        {"ReadOnlyDirectory",
         [](const std::string& folder) {
             // The directory's mode is set while the child still has its rights. Unlike the rest
             // it outlives the child, so the parent sets it back afterwards.
             return chmod(folder.c_str(), 0555) == 0 && WithoutTheRightsOfRoot();
         },
         EACCES},
        {"ReadOnlyMount",
         [](const std::string& folder) {
             // The mounts are made in a mount namespace of the child's own, set private so that
             // they do not spread to the rest of the system. The folder is bound to itself first
             // and made read-only by a second call, as a bind mount does not take that flag when
             // it is made. Without the needed rights a step fails and the case is left out.
             return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         EROFS},
        // The disk full after a few hundred bytes, as a limit on the size
        // of files makes it.
        {"FullDisk",
         [](const std::string&) {
             // README.TXT alone is stored with 700 bytes, so the new archive is bound to reach the
             // limit of 300.
             struct rlimit limit {300, 300};
             // By default the signal would end the child at the limit. Ignored, it leaves the
             // write to fail with EFBIG, which the rewrite can report.
             signal(SIGXFSZ, SIG_IGN);
             return setrlimit(RLIMIT_FSIZE, &limit) == 0;
         },
         EFBIG},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.PlaceName);
        std::string archive = MakeArchive(place.PlaceName, "A.ZIP", OneInfectedMember());
        // Readable to nobody on the way down.
        for (std::string folder = Folder(archive); folder.size() >= m_tree.Path().size(); folder = Folder(folder))
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
        ByteString before = ContainerTest::ReadHostFile(archive);
        std::string folder = Folder(archive);
        std::optional<ZipRewriteResult> result = RewriteInChild(archive, [&] { return place.PlaceMade(folder); });
        // Gives the folder its usual rights back, so that it can be listed and cleared away also
        // when the test does not run as root.
        chmod(folder.c_str(), 0755);
        if (!result) {
            // Says on the output that the case was left out; the test does not fail for it.
            std::printf("%s: cannot be made here\n", place.PlaceName);
            continue;
        }
        EXPECT_EQ(result->ResultOutcome, ZipRewriteOutcome::CannotWrite);
        EXPECT_EQ(result->ResultHostError, place.PlaceHostError);
        EXPECT_EQ(ContainerTest::ReadHostFile(archive), before);
        EXPECT_EQ(NamesInDirectory(folder), OnlyTheArchive(archive));
    }
}

// ---- Signals during the rewrite -------------------------------------------------

struct SignalCase {
    const char* SignalCaseName;
    ZipRewriteStep SignalCaseStep;
    std::vector<int> SignalCaseSignals;  // raised at the step, in order
    int SignalCaseEndedBy;               // the signal the child ends by; 0: none
    // Whether the new archive must be in place afterwards; if not, the old bytes must be.
    bool SignalCaseRewritten;
};

// The child takes the signals as the program does (HostTerminal.h): the
// first terminating one noted and acted on after the rewrite, a second
// one ending it at once.  At its end it ends by the noted signal.
int RunRewriteTakingSignals(const std::string& archive, const SignalCase& each) {
    ZipArchiveIdentity identity = IdentityOf(archive);
    ArchiveLayout layout = OneInfectedMember();
    std::vector<ZipMemberReplacement> replacements = ReplacementsOf(layout);
    pid_t child = fork();
    if (child == 0) {
        // Done in the child, so the test program's own handling of signals stays as it was.
        InstallConsoleSignalHandlers();
        StepFault fault{each.SignalCaseStep, 1, 0, [&each] {
                            // raise returns after the handler has run, so the second signal finds
                            // the first one already noted.
                            for (int signalNumber : each.SignalCaseSignals) raise(signalNumber);
                            return true;
                        }};
        // Set without StepHookInstalled: the child leaves by a signal or by _exit, where no
        // destructor would run anyway.
        SetZipRewriteStepHook(AnswerStep, &fault);
        ZipRewriteResult result = RewriteZipArchive(archive.c_str(), identity, replacements, &g_pendingTemporaryFile);
        // Comes back when no ending signal was noted, as after SIGINT; the outcome then becomes
        // the exit code.
        EndByNotedSignal();
        _exit(static_cast<int>(result.ResultOutcome));
    }
    int status = 0;
    // A status of -1 reads neither as an exit nor as an end by a signal, so both kinds of check in
    // the tests fail on it.
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return status;
}

// One terminating signal is held back until the new archive is in place, and the child then ends
// by it. With two, the child ends by the second: SIGTERM then SIGHUP before the rename gives
// SIGHUP, and the old archive stays. SIGINT does not end the child, hence its 0.
const SignalCase kSignalCases[] = {
    {"FirstTerminateWaitsForTheRenameWhileWriting", ZipRewriteStep::WriteTemporary, {SIGTERM}, SIGTERM, true},
    {"FirstHangupWaitsForTheRenameBeforeIt", ZipRewriteStep::Rename, {SIGHUP}, SIGHUP, true},
    {"InterruptWaitsForTheRename", ZipRewriteStep::SyncTemporary, {SIGINT}, 0, true},
    {"SecondTerminateWhileWritingRemovesTheTemporary", ZipRewriteStep::WriteTemporary, {SIGTERM, SIGTERM}, SIGTERM,
     false},
    {"SecondSignalAtTheCheckRemovesTheTemporary", ZipRewriteStep::CheckWritten, {SIGHUP, SIGTERM}, SIGTERM, false},
    {"SecondSignalBeforeTheRenameRemovesTheTemporary", ZipRewriteStep::Rename, {SIGTERM, SIGHUP}, SIGHUP, false},
};

TEST_F(ZipRewriteTest, TerminatingSignalsDuringTheRewriteLeaveNoTemporary) {
    for (const SignalCase& each : kSignalCases) {
        SCOPED_TRACE(each.SignalCaseName);
        std::string archive = MakeArchive(each.SignalCaseName, "A.ZIP", OneInfectedMember());
        ByteString before = ContainerTest::ReadHostFile(archive);
        int status = RunRewriteTakingSignals(archive, each);
        // Asks how the child ended, not just that it did: a child that noted the signal and then
        // left by _exit would fail here.
        if (each.SignalCaseEndedBy != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == each.SignalCaseEndedBy) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(ZipRewriteOutcome::Rewritten))
                << status;
        }
        if (each.SignalCaseRewritten)
            EXPECT_EQ(DescribedByZipfile(archive), ExpectedDescription(OneInfectedMember()));
        else
            EXPECT_EQ(ContainerTest::ReadHostFile(archive), before);
        EXPECT_EQ(NamesInDirectory(Folder(archive)), OnlyTheArchive(archive));
    }
}

// SIGKILL leaves the temporary file; its name says whose it is and what it
// was for, beside the archive it would have replaced, hidden.
TEST_F(ZipRewriteTest, AKilledRewriteLeavesATemporaryThatSaysWhatItIs) {
    std::string archive = MakeArchive("killed", "GAMES.ZIP", OneInfectedMember());
    ByteString before = ContainerTest::ReadHostFile(archive);
    // At this step the new archive has been written but not yet renamed, and SIGKILL cannot be
    // caught, so no handler gets to remove the file.
    SignalCase killed{"Killed", ZipRewriteStep::SyncTemporary, {SIGKILL}, SIGKILL, false};
    int status = RunRewriteTakingSignals(archive, killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(ContainerTest::ReadHostFile(archive), before);
    std::set<std::string> names = NamesInDirectory(Folder(archive));
    // The archive and one other file. Checking the count first makes sure that the name looked at
    // below is the only leftover.
    ASSERT_EQ(names.size(), 2u);
    names.erase("GAMES.ZIP");
    // Still two names would mean that GAMES.ZIP itself was missing and nothing was erased.
    ASSERT_EQ(names.size(), 1u);
    const std::string left = *names.begin();
    const std::string prefix = ".GAMES.ZIP.tubran-rewrite-";
    // A name shorter than the prefix is compared whole and fails without reading past its end.
    EXPECT_EQ(left.substr(0, prefix.size()), prefix);
    // Six more characters follow the prefix. Their values are left open; the length alone is
    // checked.
    EXPECT_EQ(left.size(), prefix.size() + 6);
}

}  // namespace

// Members of a ZIP archive met in a tree, disinfected by /KILL through the
// real program: each cleaned member holds what the same removal leaves on a
// host directory, every other member keeps its stored bytes, and the
// archive keeps its names, stamps, attributes, methods, extra fields, order
// and comment, as Python's zipfile and unzip -t read it.  Archives the
// program cannot write (other formats, one inside another archive, an
// encrypted member, ZIP64, a disk number) stay byte for byte as they were,
// and their findings say the container was not written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ContainerFixtures.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

const char* const kCannotWrite = " Nem tudom írni a file-t!!!";
const uint32_t kStamp = ContainerTest::DosStamp(1994, 3, 15, 11, 16, 32);

std::string AsText(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Hex(const ByteString& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

const InfectedSample& Jesus() {
    static const InfectedSample sample = InfectWithJesus(CleanComProgram(4000, 81));
    return sample;
}
const InfectedSample& ComCom() {
    static const InfectedSample sample = InfectWithComCom(CleanComProgram(5000, 82));
    return sample;
}
const InfectedSample& PifPaf() {
    static const InfectedSample sample = InfectWithPifPaf(CleanExeProgram(30000, 83));
    return sample;
}
const InfectedSample& Andromeda() {
    static const InfectedSample sample = InfectWithAndromeda(CleanComProgram(2000, 84));
    return sample;
}

// Makes and reads back ZIP archives with Python's zipfile.
//   make ARCHIVE COMMENTHEX [NAME METHOD EXTRAHEX DATAFILE]...
//   describe ARCHIVE: the comment, then a line per member in stored
//     order: name, date and time, external attributes, creating system,
//     method, flags, extra field, comment, its stored bytes read at its
//     local header's offset, and its bytes as zipfile unpacks them.
const char* const kZipTool = R"(import sys, zipfile, struct
def make(archive, comment, rest):
    out = zipfile.ZipFile(archive, 'w')
    for at in range(0, len(rest), 4):
        name, method, extra, data = rest[at:at + 4]
        info = zipfile.ZipInfo(name, (1994, 3, 15, 11, 16, 32))
        info.compress_type = zipfile.ZIP_DEFLATED if method == '8' else zipfile.ZIP_STORED
        info.external_attr = (0o644 << 16) | 0x20
        info.extra = bytes.fromhex(extra)
        out.writestr(info, open(data, 'rb').read())
    out.comment = bytes.fromhex(comment)
    out.close()
def describe(archive):
    raw = open(archive, 'rb').read()
    z = zipfile.ZipFile(archive)
    print('comment ' + z.comment.hex())
    for i in z.infolist():
        o = i.header_offset
        n, m = struct.unpack('<HH', raw[o + 26:o + 30])
        stored = raw[o + 30 + n + m:o + 30 + n + m + i.compress_size]
        print('|'.join([i.filename, repr(i.date_time), str(i.external_attr), str(i.create_system),
                        str(i.compress_type), str(i.flag_bits & ~0x0E), i.extra.hex(), i.comment.hex(),
                        stored.hex(), z.read(i).hex()]))
if sys.argv[1] == 'make': make(sys.argv[2], sys.argv[3], sys.argv[4:])
else: describe(sys.argv[2])
)";

struct ArchiveMember {
    std::string MemberName;
    const InfectedSample* MemberSample;  // null: the clean program
    bool MemberDeflated;
    std::string MemberExtraHex;
};

const ByteString& CleanProgram() {
    static const ByteString program = CleanComProgram(3000, 85);
    return program;
}

ByteString BytesOf(const ArchiveMember& member) {
    return member.MemberSample != nullptr ? member.MemberSample->InfectedSampleBytes : CleanProgram();
}

std::string ZipTool(const std::string& folder) {
    std::string path = folder + "/ziptool.py";
    WriteHostFile(path, kZipTool);
    return path;
}

void MakeArchive(const std::string& tool, const std::string& archive, const std::string& commentHex,
                 const std::vector<ArchiveMember>& members, const std::string& staging) {
    std::vector<std::string> words{"python3", tool, "make", archive, commentHex};
    for (size_t index = 0; index < members.size(); ++index) {
        std::string data = staging + "/member" + std::to_string(index);
        WriteHostFile(data, AsText(BytesOf(members[index])));
        words.insert(words.end(), {members[index].MemberName, members[index].MemberDeflated ? "8" : "0",
                                   members[index].MemberExtraHex, data});
    }
    TubranRun made = RunCommand(words, staging);
    ASSERT_EQ(made.TubranRunExitCode, 0) << made.TubranRunErrors;
}

// The archive as zipfile reads it: its comment line, then a line of fields
// per member.
std::vector<std::vector<std::string>> DescribedArchive(const std::string& tool, const std::string& archive) {
    TubranRun described = RunCommand({"python3", tool, "describe", archive}, "/");
    EXPECT_EQ(described.TubranRunExitCode, 0) << described.TubranRunErrors;
    std::vector<std::vector<std::string>> lines;
    std::istringstream stream(described.TubranRunOutput);
    for (std::string line; std::getline(stream, line);) {
        std::vector<std::string> fields;
        std::istringstream fieldStream(line);
        for (std::string field; std::getline(fieldStream, field, '|');) fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

// Fields of a described member.
enum DescribedField : size_t { kStoredBytes = 8, kUnpackedBytes = 9, kDescribedFields = 10 };

struct ZipKillCase {
    const char* ZipKillCaseName;
    std::string ZipKillCaseCommentHex;
    std::vector<ArchiveMember> ZipKillCaseMembers;
};

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

time_t ModifiedOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mtime;
}

TubranRun RunKill(const std::string& drive, const std::string& findings, const std::string& where) {
    return RunTubran({"--no-wait", "--sorted", "--open-archives", "--drive", "C=" + drive, "--findings", findings, "--",
                      where, "/KILL", "/NOMEM", "/NOWR"},
                     drive);
}

}  // namespace

// Each archive is killed in the same run as a host directory holding the
// same programs: every infected member then holds the very bytes the host
// file does, and the sample's clean program; each other member keeps its
// stored bytes where its local header says, and all members their names,
// stamps, attributes, methods, extra fields and order; the comment stays.
// unzip -t finds the archive sound, no temporary file stays beside it, it
// keeps its permissions and gets a new modification time.
TEST(ZipMembersEndToEnd, KilledMembersHoldWhatAHostRemovalLeavesAndEverythingElseOfTheArchiveStays) {
    const ZipKillCase cases[] = {
        {"deflated and stored, in a subdirectory, a comment and extra fields",
         "446f7276616d616e74697820746573740d0a",
         {{"GAMES/TETRIS.COM", &Jesus(), true, ""},
          {"README.TXT", nullptr, false, "cafe0400deadbeef"},
          {"DOS/EDIT.COM", &ComCom(), false, ""},
          {"CLEAN.COM", nullptr, true, ""},
          {"UTIL/CHESS.EXE", &PifPaf(), true, "feca02000102"}}},
        {"one stored member, no comment", "", {{"MORE.COM", &Andromeda(), false, ""}}},
        {"the last of several, after a clean one", "2e",
         {{"A.COM", nullptr, false, ""}, {"B/C.COM", nullptr, true, ""}, {"B/D.COM", &Jesus(), true, "cafe0100ff"}}},
    };
    for (const ZipKillCase& test : cases) {
        SCOPED_TRACE(test.ZipKillCaseName);
        ScratchDirectory work;
        const std::string tool = ZipTool(work.Path());
        const std::string drive = work / "drive";
        MakeHostDirectory(drive + "/ARC");
        MakeHostDirectory(work / "staging");
        const std::string archive = drive + "/ARC/TEST.ZIP";
        MakeArchive(tool, archive, test.ZipKillCaseCommentHex, test.ZipKillCaseMembers, work / "staging");
        for (const ArchiveMember& member : test.ZipKillCaseMembers) {
            std::string path = drive + "/HOST/" + member.MemberName;
            MakeHostDirectory(std::filesystem::path(path).parent_path().string());
            WriteHostFile(path, AsText(BytesOf(member)));
        }
        ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
        ContainerTest::SetModificationTime(archive, kStamp);
        const time_t modifiedBefore = ModifiedOf(archive);
        const std::vector<std::vector<std::string>> before = DescribedArchive(tool, archive);
        ASSERT_EQ(before.size(), test.ZipKillCaseMembers.size() + 1);

        TubranRun run = RunKill(drive, work / "findings.jsonl", "C:\\");
        ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;

        const std::vector<std::vector<std::string>> after = DescribedArchive(tool, archive);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after[0], before[0]) << "the comment";
        std::vector<std::string> expectedActions;
        for (size_t index = 0; index < test.ZipKillCaseMembers.size(); ++index) {
            const ArchiveMember& member = test.ZipKillCaseMembers[index];
            SCOPED_TRACE(member.MemberName);
            const std::vector<std::string>& old = before[index + 1];
            const std::vector<std::string>& now = after[index + 1];
            ASSERT_EQ(now.size(), static_cast<size_t>(kDescribedFields));
            for (size_t field = 0; field < kStoredBytes; ++field) EXPECT_EQ(now[field], old[field]) << "field " << field;
            if (member.MemberSample == nullptr) {
                EXPECT_EQ(now[kStoredBytes], old[kStoredBytes]);
                EXPECT_EQ(now[kUnpackedBytes], old[kUnpackedBytes]);
                continue;
            }
            ByteString onHost = ContainerTest::ReadHostFile(drive + "/HOST/" + member.MemberName);
            EXPECT_EQ(onHost, member.MemberSample->InfectedSampleClean);
            EXPECT_EQ(now[kUnpackedBytes], Hex(onHost));
            expectedActions.push_back("ARC/TEST.ZIP/" + member.MemberName + "|removed");
            expectedActions.push_back("HOST/" + member.MemberName + "|removed");
        }
        std::vector<std::string> actions = FindingsFields(work / "findings.jsonl", "path,action");
        ASSERT_FALSE(actions.empty());
        actions.pop_back();  // the end
        std::sort(actions.begin(), actions.end());
        std::sort(expectedActions.begin(), expectedActions.end());
        EXPECT_EQ(actions, expectedActions);
        TubranRun tested = RunCommand({"unzip", "-t", "-qq", archive}, work.Path());
        EXPECT_EQ(tested.TubranRunExitCode, 0) << tested.TubranRunOutput;
        EXPECT_EQ(FilesBelow(drive + "/ARC").size(), 1u) << "a file beside the archive";
        EXPECT_EQ(ModeOf(archive), 0640u);
        EXPECT_NE(ModifiedOf(archive), modifiedBefore);
    }
}

// ---- archives the program does not write -----------------------------------

namespace {

// A stored ZIP's member made to read as encrypted, in both its headers:
// its bytes stay readable to nobody, the other members stay as they are.
void MarkFirstMemberEncrypted(ByteString& zip) {
    zip[6] |= 1;
    for (size_t at = zip.size() - 22; at-- > 0;)
        if (zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 1 && zip[at + 3] == 2) {
            zip[at + 8] |= 1;
            return;
        }
}

// The end record says the directory lies on a disk other than the first.
void NumberTheDisks(ByteString& zip) {
    size_t end = zip.size() - 22;
    zip[end + 4] = 1;
    zip[end + 6] = 1;
}

struct UnwrittenCase {
    const char* UnwrittenCaseName;
    std::function<std::string(const HostTest::TestTree&)> UnwrittenCaseMake;
    std::string UnwrittenCasePath;  // the infected member, below the archive
};

ContainerTest::PutFile InfectedFile(const std::string& path) { return {path, PifPaf().InfectedSampleBytes, kStamp, ""}; }

std::string MakeZipWithLocalZip64(const HostTest::TestTree& tree) {
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "with z.open(zipfile.ZipInfo('P.EXE', (1994, 3, 15, 11, 16, 32)), 'w', force_zip64=True) as member:\n"
        "    member.write(open(sys.argv[2], 'rb').read())\n"
        "z.close()\n";
    WriteHostFile(tree.Path("zip64.py"), script);
    WriteHostFile(tree.Path("P.EXE"), AsText(PifPaf().InfectedSampleBytes));
    EXPECT_EQ(ContainerTest::RunTool({"python3", tree.Path("zip64.py"), tree.Path("zip64.zip"), tree.Path("P.EXE")}), 0);
    return tree.Path("zip64.zip");
}

}  // namespace

// Every other archive met in a tree, and a ZIP the rewrite could not keep
// whole, is left byte for byte: its infected member's finding ends with the
// words of a file that could not be written, and the findings say its
// container is not written.  The plain program beside it is disinfected.
TEST(ZipMembersEndToEnd, ArchivesThatAreNotWrittenStayByteForByteAndSaySo) {
    using ContainerTest::MakeArchiveWithTool;
    using ContainerTest::MakeCdImage;
    using ContainerTest::MakeFatImage;
    using ContainerTest::MakeZip;
    const UnwrittenCase cases[] = {
        {"7-Zip", [](const HostTest::TestTree& tree) { return MakeArchiveWithTool(tree, "a.7z", {"7z", "a", "-t7z", "-bd", "-bso0"}, {InfectedFile("P.EXE")}); }, "P.EXE"},
        {"CAB", [](const HostTest::TestTree& tree) { return MakeArchiveWithTool(tree, "a.cab", {"gcab", "-c", "-z"}, {InfectedFile("P.EXE")}); }, "P.EXE"},
        {"LHA", [](const HostTest::TestTree& tree) { return MakeArchiveWithTool(tree, "a.lzh", {"lha", "aq"}, {InfectedFile("P.EXE")}); }, "P.EXE"},
        {"tar", [](const HostTest::TestTree& tree) { return MakeArchiveWithTool(tree, "a.tar", {"tar", "cf"}, {InfectedFile("P.EXE")}); }, "P.EXE"},
        {"ISO", [](const HostTest::TestTree& tree) { return MakeCdImage(tree, "a.iso", {InfectedFile("P.EXE")}); }, "P.EXE"},
        {"ZIP inside a ZIP",
         [](const HostTest::TestTree& tree) {
             ByteString inner = ContainerTest::ReadHostFile(MakeZip(tree, "inner.zip", {{"P.EXE", PifPaf().InfectedSampleBytes, kStamp, true}}));
             return MakeZip(tree, "outer.zip", {{"IN.ZIP", inner, kStamp, false}});
         },
         "IN.ZIP/P.EXE"},
        {"FAT image inside a ZIP",
         [](const HostTest::TestTree& tree) {
             ByteString image = ContainerTest::ReadHostFile(MakeFatImage(tree, "in.img", 12, 360, {}, {InfectedFile("P.EXE")}));
             return MakeZip(tree, "outer.zip", {{"IN.IMG", image, kStamp, true}});
         },
         "IN.IMG/P.EXE"},
        {"ZIP with an encrypted member",
         [](const HostTest::TestTree& tree) {
             std::string zip = MakeZip(tree, "crypt.zip", {{"SECRET.DAT", ByteString(64, 'x'), kStamp, false},
                                                          {"P.EXE", PifPaf().InfectedSampleBytes, kStamp, true}});
             ByteString bytes = ContainerTest::ReadHostFile(zip);
             MarkFirstMemberEncrypted(bytes);
             ContainerTest::WriteHostFile(zip, bytes);
             return zip;
         },
         "P.EXE"},
        {"ZIP64", [](const HostTest::TestTree& tree) { return MakeZipWithLocalZip64(tree); }, "P.EXE"},
        {"ZIP across disks",
         [](const HostTest::TestTree& tree) {
             std::string zip = MakeZip(tree, "disks.zip", {{"P.EXE", PifPaf().InfectedSampleBytes, kStamp, true}});
             ByteString bytes = ContainerTest::ReadHostFile(zip);
             NumberTheDisks(bytes);
             ContainerTest::WriteHostFile(zip, bytes);
             return zip;
         },
         "P.EXE"},
    };
    for (const UnwrittenCase& test : cases) {
        SCOPED_TRACE(test.UnwrittenCaseName);
        HostTest::TestTree tree;
        ByteString archive = ContainerTest::ReadHostFile(test.UnwrittenCaseMake(tree));
        ASSERT_FALSE(archive.empty());
        ScratchDirectory work;
        const std::string drive = work / "drive";
        MakeHostDirectory(drive + "/ARC");
        ContainerTest::WriteHostFile(drive + "/ARC/A.ARC", archive);
        WriteHostFile(drive + "/PLAIN.COM", AsText(Andromeda().InfectedSampleBytes));
        TubranRun run = RunKill(drive, work / "findings.jsonl", "C:\\");
        ASSERT_EQ(run.TubranRunExitCode, 0) << run.TubranRunErrors;
        EXPECT_EQ(ContainerTest::ReadHostFile(drive + "/ARC/A.ARC"), archive);
        EXPECT_EQ(FilesBelow(drive + "/ARC").size(), 1u);
        EXPECT_EQ(ReadHostFile(drive + "/PLAIN.COM"), AsText(Andromeda().InfectedSampleClean));
        std::vector<std::string> infected;
        for (const std::string& finding : FindingsFields(work / "findings.jsonl", "event,path,action"))
            if (finding.rfind("infected|", 0) == 0) infected.push_back(finding);
        EXPECT_EQ(infected, (std::vector<std::string>{"infected|PLAIN.COM|removed", "infected|ARC/A.ARC/" +
                                                                                         test.UnwrittenCasePath +
                                                                                         "|read-only-container"}));
        std::string line = "C:\\ARC\\A.ARC\\";
        for (char step : test.UnwrittenCasePath) line += step == '/' ? '\\' : step;
        line += std::string(PifPaf().InfectedSampleFinding) + kCannotWrite;
        bool said = false;
        for (const std::string& logged : LogLines(run.TubranRunOutput)) said = said || logged == line;
        EXPECT_TRUE(said) << run.TubranRunOutput;
    }
}

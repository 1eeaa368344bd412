// Two runs of the program over one tree at the same time, as when a second
// scan is started in another window, or two machines scan one shared
// directory.  Each infected file is disinfected by exactly one of them; the
// other says it cannot write the file (the first run holds it) or finds it
// clean, and touches nothing of it: every file ends as its clean original,
// with its permissions, DOS attributes and modification time.
//
// The runs are real processes started together over a tree of thousands of
// synthetic infected files, round after round.  Both walk the tree in the
// same order; the one behind finds the files clean and so catches up with
// the one ahead, and they meet on the same file again and again.  Without a
// hold on the file, the second run could pass its check of the file before
// the first one wrote it and then read the virus's stored bytes while the
// first one cut the file (a zeroed start over a cut program), or put back,
// after the first run was done, the attributes it had read while the first
// run had the file made writable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/InfectedSamples.h"
#include "tests/support/ProgramRuns.h"
#include "tests/support/RunOutputs.h"
#include "tests/support/ScratchFiles.h"

namespace {

constexpr int kRounds = 12;
constexpr int kDirectories = 4;
constexpr int kFilesPerDirectory = 600;
// A run over the tree takes a second or two; this only keeps a hung run
// from hanging the test.
constexpr int kLongestRunSeconds = 120;

std::string Text(const ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool IsExeProgram(const ByteString& program) { return program.size() > 1 && program[0] == 'M' && program[1] == 'Z'; }

// One file of the tree, and all it must be once both runs are done.
struct TreeFile {
    std::string TreeFileRelative;  // host path from the tree's root
    std::string TreeFileDosName;   // as the findings name it
    const InfectedSample* TreeFileSample;
    mode_t TreeFileMode;
    std::string TreeFileDosAttributes;  // the stored attribute, empty for none
    timespec TreeFileTime;
};

// Every removable virus in turn; every third file read-only, every fourth
// hidden through its stored attribute, each with a time of its own to the
// nanosecond.
std::vector<TreeFile> PlanTree(const std::vector<InfectedSample>& samples) {
    std::vector<TreeFile> files;
    for (int directory = 0; directory < kDirectories; ++directory)
        for (int number = 0; number < kFilesPerDirectory; ++number) {
            int index = directory * kFilesPerDirectory + number;
            const InfectedSample& sample = samples[static_cast<size_t>(index) % samples.size()];
            char name[16];
            const char* extension = IsExeProgram(sample.InfectedSampleBytes) ? "EXE" : "COM";
            std::snprintf(name, sizeof name, "P%04d.%s", number, extension);
            std::string folder = "D" + std::to_string(directory);
            files.push_back(TreeFile{folder + "/" + name, "C:\\" + folder + "\\" + name, &sample,
                                     static_cast<mode_t>(index % 3 == 0 ? 0444 : 0644), index % 4 == 0 ? "0x22" : "",
                                     timespec{700000000 + index, 1000L * index + 7}});
        }
    return files;
}

void MakeTree(const std::string& root, const std::vector<TreeFile>& files) {
    for (int directory = 0; directory < kDirectories; ++directory)
        MakeHostDirectory(root + "/D" + std::to_string(directory));
    for (const TreeFile& file : files) {
        std::string path = root + "/" + file.TreeFileRelative;
        WriteHostFile(path, Text(file.TreeFileSample->InfectedSampleBytes));
        if (!file.TreeFileDosAttributes.empty()) {
            const std::string& stored = file.TreeFileDosAttributes;
            ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", stored.data(), stored.size(), 0), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), file.TreeFileMode), 0);
        timespec times[2] = {file.TreeFileTime, file.TreeFileTime};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

// What is wrong with the file after both runs; empty when nothing is.
std::string FaultOf(const std::string& root, const TreeFile& file) {
    std::string path = root + "/" + file.TreeFileRelative;
    std::string fault;
    std::string bytes = ReadHostFile(path);
    const ByteString& clean = file.TreeFileSample->InfectedSampleClean;
    if (bytes != Text(clean)) {
        size_t differs = 0;
        size_t shorter = std::min(bytes.size(), clean.size());
        while (differs < shorter && static_cast<uint8_t>(bytes[differs]) == clean[differs]) ++differs;
        char found[64];
        std::snprintf(found, sizeof found, "%02X where the clean file has %02X",
                      differs < bytes.size() ? bytes[differs] & 0xFF : 0, differs < clean.size() ? clean[differs] : 0);
        fault += " bytes (" + std::to_string(bytes.size()) + " long, the clean file " + std::to_string(clean.size()) +
                 "; at " + std::to_string(differs) + " " + found + ")";
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return " missing";
    if ((status.st_mode & 07777) != file.TreeFileMode) fault += " mode " + std::to_string(status.st_mode & 07777);
    char stored[64] = {};
    ssize_t length = getxattr(path.c_str(), "user.DOSATTRIB", stored, sizeof stored - 1);
    std::string attributes = length > 0 ? std::string(stored, static_cast<size_t>(length)) : "";
    if (attributes != file.TreeFileDosAttributes) fault += " stored attributes \"" + attributes + "\"";
    if (status.st_mtim.tv_sec != file.TreeFileTime.tv_sec || status.st_mtim.tv_nsec != file.TreeFileTime.tv_nsec)
        fault += " time " + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    return fault;
}

// What one run did with each file it found infected, from its findings.
struct RunActions {
    std::map<std::string, std::string> RunActionsByFile;  // DOS name: action
    int RunActionsStampsLost = 0;
    int RunActionsExitCode = -1;
};

RunActions ActionsOf(const std::string& findings, int exitCode) {
    RunActions actions;
    actions.RunActionsExitCode = exitCode;
    for (const std::string& line : FindingsFields(findings, "event,dos_name,action,stamps_kept")) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t bar = line.find('|'); bar != std::string::npos; start = bar + 1, bar = line.find('|', start))
            fields.push_back(line.substr(start, bar - start));
        fields.push_back(line.substr(start));
        if (fields.size() != 4 || fields[0] != "infected") continue;
        actions.RunActionsByFile[fields[1]] = fields[2];
        if (fields[3] != "True") ++actions.RunActionsStampsLost;
    }
    return actions;
}

struct RoundResult {
    int RoundBroken = 0;
    int RoundBytesBroken = 0;
    int RoundRemovedByBoth = 0;
    int RoundRemovedByNone = 0;
    int RoundOtherActions = 0;
    int RoundNotWritten = 0;
    std::vector<std::string> RoundFaults;
};

void Note(RoundResult& result, const std::string& fault) {
    if (result.RoundFaults.size() < 12) result.RoundFaults.push_back(fault);
}

// Each file removed by exactly one run; the other one either found it
// clean (no finding) or could not write it.
void CheckActions(const std::vector<TreeFile>& files, const RunActions& first, const RunActions& second,
                  RoundResult& result) {
    for (const TreeFile& file : files) {
        int removals = 0;
        for (const RunActions* run : {&first, &second}) {
            auto found = run->RunActionsByFile.find(file.TreeFileDosName);
            if (found == run->RunActionsByFile.end()) continue;
            if (found->second == "removed") {
                ++removals;
            } else if (found->second == "not-written") {
                ++result.RoundNotWritten;
            } else {
                ++result.RoundOtherActions;
                Note(result, file.TreeFileDosName + ": " + found->second);
            }
        }
        if (removals == 0) ++result.RoundRemovedByNone;
        if (removals > 1) ++result.RoundRemovedByBoth;
        if (removals != 1) Note(result, file.TreeFileDosName + ": removed by " + std::to_string(removals) + " runs");
    }
}

RoundResult RunRound(const std::vector<TreeFile>& files) {
    ScratchDirectory tree;
    ScratchDirectory outside;
    MakeTree(tree.Path(), files);
    auto words = [&](const std::string& findings) {
        return std::vector<std::string>{"--no-wait", "--findings", findings, "--drive", "C=" + tree.Path(), "--",
                                        "C:\\",      "/KILL",      "/NOMEM",  "/NOWR"};
    };
    BackgroundTubran first(words(outside / "first.json"), outside.Path());
    BackgroundTubran second(words(outside / "second.json"), outside.Path());
    int firstExit = first.WaitForEnd(kLongestRunSeconds);
    int secondExit = second.WaitForEnd(kLongestRunSeconds);

    RoundResult result;
    // Broken bytes are named first, lost stamps after them.
    std::vector<std::string> stampFaults;
    for (const TreeFile& file : files)
        if (std::string fault = FaultOf(tree.Path(), file); !fault.empty()) {
            ++result.RoundBroken;
            bool bytes = fault.find(" bytes ") != std::string::npos;
            result.RoundBytesBroken += bytes ? 1 : 0;
            if (bytes)
                Note(result, file.TreeFileDosName + ":" + fault);
            else
                stampFaults.push_back(file.TreeFileDosName + ":" + fault);
        }
    for (const std::string& fault : stampFaults) Note(result, fault);
    RunActions firstActions = ActionsOf(outside / "first.json", firstExit);
    RunActions secondActions = ActionsOf(outside / "second.json", secondExit);
    CheckActions(files, firstActions, secondActions, result);
    for (const RunActions* run : {&firstActions, &secondActions}) {
        if (run->RunActionsExitCode != 0) Note(result, "a run ended with " + std::to_string(run->RunActionsExitCode));
        if (run->RunActionsStampsLost != 0)
            Note(result, "a run lost the stamps of " + std::to_string(run->RunActionsStampsLost) + " files");
    }
    if (firstActions.RunActionsExitCode != 0 || secondActions.RunActionsExitCode != 0 ||
        firstActions.RunActionsStampsLost != 0 || secondActions.RunActionsStampsLost != 0)
        ++result.RoundOtherActions;
    return result;
}

TEST(TwoRunsAtOnce, EveryFileIsDisinfectedByOneRunAndEndsAsItsCleanOriginal) {
    const std::vector<InfectedSample> samples = EveryRemovableSample();
    const std::vector<TreeFile> files = PlanTree(samples);
    int brokenRounds = 0;
    int brokenFiles = 0;
    int metOnAFile = 0;
    for (int round = 1; round <= kRounds; ++round) {
        RoundResult result = RunRound(files);
        bool broken = result.RoundBroken != 0 || result.RoundRemovedByBoth != 0 || result.RoundRemovedByNone != 0 ||
                      result.RoundOtherActions != 0;
        brokenRounds += broken ? 1 : 0;
        brokenFiles += result.RoundBroken;
        metOnAFile += result.RoundNotWritten;
        std::cout << "[ two runs ] round " << round << ": " << result.RoundBroken << " of " << files.size()
                  << " files broken (" << result.RoundBytesBroken << " in their bytes), "
                  << result.RoundRemovedByBoth << " removed by both runs, " << result.RoundRemovedByNone
                  << " by neither, " << result.RoundNotWritten << " not written by the run that met the other on them"
                  << std::endl;
        for (const std::string& fault : result.RoundFaults) ADD_FAILURE() << "round " << round << ": " << fault;
    }
    RecordProperty("broken_rounds", brokenRounds);
    RecordProperty("broken_files", brokenFiles);
    RecordProperty("met_on_a_file", metOnAFile);
    EXPECT_EQ(brokenRounds, 0) << brokenFiles << " files broken in all";
}

}  // namespace

// The findings file: JSON Lines that a JSON reader takes, whatever bytes the
// host's file names hold.  Python's json module is the reader here.

#include "platform/host/HostFindings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "base/Cp437.h"
#include "tests/support/HostTestTree.h"

namespace {

// Each line of the file parsed by Python's json module, its values printed
// back as JSON with ASCII escapes, so that the comparison is exact.
std::vector<std::string> ParsedByPython(const std::string& path) {
    // The program sits between the shell's single quotes, so the Python may only use double ones.
    // The path follows unquoted and must hold no blank or shell character. Strict decoding makes
    // Python fail on a byte that is not UTF-8, and sort_keys fixes the key order that the expected
    // strings below rely on.
    std::string command = "python3 -c 'import json,sys\n"
                          "for line in open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"):\n"
                          "    print(json.dumps(json.loads(line), sort_keys=True))' " +
                          path;
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result fails the callers' checks on the number of lines.
    if (pipe == nullptr) return lines;
    char buffer[4096];
    // A printed line must stay under 4096 bytes, or it would come back as two entries.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // Python exits with a status other than 0 when a line does not decode or parse. This is EXPECT
    // because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(pclose(pipe), 0) << "python3 did not take the file";
    return lines;
}

TEST(HostFindings, HostileNamesComeOutAsJsonThatAReaderTakes) {
    struct Case {
        const char* What;
        std::string HostName;
        const char* Decoded;  // as json.dumps writes it, ASCII escapes
    };
    const Case cases[] = {
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"control bytes", std::string("t\tn\nz\x01\x1f\x7f", 8), "t\\tn\\nz\\u0001\\u001f\\u007f"},
        {"valid UTF-8 kept", "\xC3\xA1rv\xC3\xADz \xE2\x82\xAC \xF0\x9F\x98\x80", "\\u00e1rv\\u00edz \\u20ac \\ud83d\\ude00"},
        {"lone continuation byte", "x\x80y", "x\\ufffdy"},
        {"cut sequence", "x\xE2\x82", "x\\ufffd\\ufffd"},
        {"overlong slash", "\xC0\xAF", "\\ufffd\\ufffd"},
        {"surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    };
    HostTest::TestTree tree;
    std::string path = tree.Path("findings.jsonl");
    HostFindings findings;
    size_t index = 0;
    ASSERT_TRUE(findings.Open(path, [&](TextView, HostFilePlace& place) {
        place.HostFilePlaceDrive = 'C';
        place.HostFilePlaceRelative = cases[index].HostName;
        place.HostFilePlaceAbsolute = "/drive/" + cases[index].HostName;
        return true;
    }));
    static const uint8_t kDosName[] = {'C', ':', '\\', 'X', 0x8F, '.', 'C', 'O', 'M'};  // X, then capital A acute
    for (index = 0; index < std::size(cases); ++index) {
        ScanEvent event{};
        event.ScanEventKind = ScanEventType::Infection;
        event.ScanEventFile = TextView{kDosName, sizeof kDosName};
        event.ScanEventText = "Jesus"_cp;
        event.ScanEventAction = InfectionAction::Removed;
        event.ScanEventStampsKept = true;
        findings.Write(event);
    }
    findings.WriteEnd(HostFindingsTotals{10, 0, 8, 8, 3}, 0);
    std::vector<std::string> lines = ParsedByPython(path);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (index = 0; index < std::size(cases); ++index) {
        std::string expected = std::string("{\"absolute_path\": \"/drive/") + cases[index].Decoded +
                               "\", \"action\": \"removed\", \"dos_name\": \"C:\\\\X\\u00c1.COM\", \"drive\": \"C\", "
                               "\"event\": \"infected\", \"path\": \"" + cases[index].Decoded +
                               "\", \"stamps_kept\": true, \"virus\": \"Jesus\"}";
        EXPECT_EQ(lines[index], expected) << cases[index].What;
    }
    EXPECT_EQ(lines.back(),
              "{\"event\": \"end\", \"exit_code\": 0, \"files\": 10, \"infected\": 8, \"removed\": 8, \"suspicious\": 0, "
              "\"unreachable\": 3}");
    EXPECT_TRUE(findings.FoundAnything());
}

TEST(HostFindings, OnlyInfectionsSuspiciousPlacesResidentVirusesInfectedBaitsAndPlacesReadInPartCountAsFound) {
    struct Case {
        const char* What;
        ScanEventType Kind;
        BaitOutcome Bait;
        bool Found;
    };
    const Case cases[] = {
        {"note", ScanEventType::Note, BaitOutcome::Clean, false},
        {"clean bait", ScanEventType::BaitResult, BaitOutcome::Clean, false},
        {"untested bait", ScanEventType::BaitResult, BaitOutcome::NotTested, false},
        {"infected bait", ScanEventType::BaitResult, BaitOutcome::Infected, true},
        {"suspicious", ScanEventType::Suspicious, BaitOutcome::Clean, true},
        {"resident", ScanEventType::MemoryInfection, BaitOutcome::Clean, true},
        {"infected file", ScanEventType::Infection, BaitOutcome::Clean, true},
        {"read in part", ScanEventType::Incomplete, BaitOutcome::Clean, true},
    };
    HostTest::TestTree tree;
    for (const Case& test : cases) {
        HostFindings findings;
        ASSERT_TRUE(findings.Open(tree.Path("f.jsonl"), nullptr));
        ScanEvent event{};
        event.ScanEventKind = test.Kind;
        event.ScanEventBait = test.Bait;
        findings.Write(event);
        EXPECT_EQ(findings.FoundAnything(), test.Found) << test.What;
        findings.WriteEnd(HostFindingsTotals{}, 0);
        EXPECT_EQ(ParsedByPython(tree.Path("f.jsonl")).size(), 2u) << test.What;
    }
}

// Standard error may be a pipe that another program left non-blocking: a
// line longer than the pipe holds goes out part by part, the program
// waiting while the pipe is full, and the next line after it.  The reader
// begins only once the pipe is full, so that a writer which took the
// refusal for the end of the file is seen to have cut the line.
TEST(HostFindings, ALineLongerThanANonBlockingPipeHoldsGoesOutWhole) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    int savedError = dup(STDERR_FILENO);
    ASSERT_GE(savedError, 0);
    ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    close(ends[1]);
    std::string received;
    std::thread reader([&] {
        for (int waiting = 0; waiting < capacity;) {
            if (ioctl(ends[0], FIONREAD, &waiting) != 0) break;
            sched_yield();
        }
        char bytes[4096];
        for (ssize_t got; (got = read(ends[0], bytes, sizeof bytes)) > 0;) received.append(bytes, static_cast<size_t>(got));
    });
    HostFindings findings;
    bool opened = findings.Open("-", nullptr);
    const std::string note(20000, 'n');
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::Note;
    event.ScanEventText = TextView{reinterpret_cast<const uint8_t*>(note.data()), static_cast<uint16_t>(note.size())};
    findings.Write(event);
    findings.WriteEnd(HostFindingsTotals{}, 0);
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    reader.join();
    close(ends[0]);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(findings.HasFailed());
    EXPECT_EQ(received, "{\"event\":\"note\",\"dos_name\":\"\",\"note\":\"" + note +
                            "\"}\n{\"event\":\"end\",\"files\":0,\"suspicious\":0,\"infected\":0,\"removed\":0,\"unreachable\":0,"
                            "\"exit_code\":0}\n");
}

// A file that refuses a line (here /dev/full, as a full disk) is given up:
// nothing more is written to it, and the findings say so.
TEST(HostFindings, AFileThatRefusesALineIsGivenUpAndSaidToHaveFailed) {
    HostFindings findings;
    ASSERT_TRUE(findings.Open("/dev/full", nullptr));
    EXPECT_FALSE(findings.HasFailed());
    ScanEvent event{};
    event.ScanEventKind = ScanEventType::MemoryInfection;
    findings.Write(event);
    EXPECT_TRUE(findings.HasFailed());
    EXPECT_FALSE(findings.IsOpen());
    findings.WriteEnd(HostFindingsTotals{}, 0);
    EXPECT_TRUE(findings.HasFailed());
}

// A file or directory the host could not open for lack of descriptors is a
// finding of its own kind, with the place it has and the reason, and makes
// the run one that found something, with a findings file or without.
TEST(HostFindings, WhatCouldNotBeOpenedIsAnUnreadableEventAndCountsAsFound) {
    HostTest::TestTree tree;
    std::string path = tree.Path("findings.jsonl");
    HostFindings findings;
    ASSERT_TRUE(findings.Open(path, [](TextView, HostFilePlace& place) {
        place.HostFilePlaceDrive = 'C';
        place.HostFilePlaceRelative = "GAMES/OLD";
        place.HostFilePlaceAbsolute = "/drive/GAMES/OLD";
        return true;
    }));
    EXPECT_FALSE(findings.FoundAnything());
    findings.WriteUnopened("C:\\GAMES\\OLD"_cp);
    EXPECT_TRUE(findings.FoundAnything());
    findings.WriteEnd(HostFindingsTotals{}, 1);
    EXPECT_EQ(ParsedByPython(path).front(),
              "{\"absolute_path\": \"/drive/GAMES/OLD\", \"dos_name\": \"C:\\\\GAMES\\\\OLD\", \"drive\": \"C\", "
              "\"event\": \"unreadable\", \"path\": \"GAMES/OLD\", \"reason\": \"too-many-open-files\"}");

    HostFindings counted;
    counted.WriteUnopened("C:\\X.COM"_cp);
    EXPECT_TRUE(counted.FoundAnything());
}

// A directory read only in part (an archive or an image in the tree) is
// one object with the place's fields and a word for why that scripts can
// rely on.
TEST(HostFindings, ADirectoryReadInPartIsOneObjectWithItsPlaceAndAStableReason) {
    const std::pair<ReadingGap, const char*> cases[] = {
        {ReadingGap::EntryLimit, "entry-limit"},   {ReadingGap::DepthLimit, "depth-limit"},
        {ReadingGap::NestingLimit, "nesting-limit"}, {ReadingGap::WorkBudget, "work-budget"},
        {ReadingGap::Damaged, "damaged"},           {ReadingGap::MemberTooLarge, "member-too-large"},
    };
    HostTest::TestTree tree;
    std::string path = tree.Path("findings.jsonl");
    HostFindings findings;
    ASSERT_TRUE(findings.Open(path, [](TextView, HostFilePlace& place) {
        place.HostFilePlaceDrive = 'C';
        place.HostFilePlaceRelative = "ARC/Games.zip";
        place.HostFilePlaceAbsolute = "/drive/ARC/Games.zip";
        return true;
    }));
    for (const auto& [gap, word] : cases) {
        ScanEvent event{};
        event.ScanEventKind = ScanEventType::Incomplete;
        event.ScanEventFile = "C:\\ARC\\GAMES.ZIP"_cp;
        event.ScanEventGap = gap;
        findings.Write(event);
    }
    findings.WriteEnd(HostFindingsTotals{}, 1);
    std::vector<std::string> lines = ParsedByPython(path);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t index = 0; index < std::size(cases); ++index)
        EXPECT_EQ(lines[index], std::string("{\"absolute_path\": \"/drive/ARC/Games.zip\", \"dos_name\": "
                                            "\"C:\\\\ARC\\\\GAMES.ZIP\", \"drive\": \"C\", \"event\": \"incomplete\", "
                                            "\"path\": \"ARC/Games.zip\", \"reason\": \"") +
                                    cases[index].second + "\"}");
    EXPECT_TRUE(findings.FoundAnything());
}

}  // namespace

// The memory scan over the fake memory: every pattern planted alone, across
// a window boundary, near the top and near address 0, and the bytes it
// patches compared with what each neutralisation writes.

#include "integrity/MemoryScan.h"

#include "console/Channels.h"
#include "scan/RunState.h"
#include "tests/fixtures/ProgramFixtures.h"
#include "tests/unit/CoreTest.h"

namespace {

// The patterns as the byte strings they form in memory, with the offset of
// their first byte from the scan position, and the patches as bytes.
struct PlantedVirus {
    const char* PlantedName;
    uint32_t PatternOffset;
    const char* PatternBytes;
    std::vector<std::pair<int32_t, const char*>> Patches;
    const char* Message;      // during the walk, or empty
    const char* SummaryLine;  // in the summary, or empty
};

const std::vector<PlantedVirus>& PlantedViruses() {
    static const std::vector<PlantedVirus> viruses = {
        {"Alex", 0, "FC 3D 00 4B 74 41 3D 00 6C 75", {}, "", "Alex vírus"},
        {"Andromeda", 7, "75 03 E9 E8 00 80 FC 30 75 09", {{4, "EB 14"}, {7, "90 90"}},
         "Andromeda 1.1 vírus a memóriában áthidalva!", "Andromeda 1.1 vírus"},
        {"Jesus", 0, "81 FA FF 9F 75 03 EB 1B 90 07 2E 8C", {{0x91, "EB 64"}, {0x107, "EB 03"}},
         "Jesus vírus a memóriában áthidalva...", "Jesus vírus"},
        {"Coincidence", 0x2F, "52 5F B8 00 43 CD 47 1E 33 C0 8E D8", {{0x35, "90 90"}, {0x10, "EB 11"}, {0x12, "00 00"}},
         "Coincidence vírus a memóriában áthidalva...", "Coincidence vírus"},
        {"PifPaf", 0x0C, "FE 4B CD 21 81 FF 00 01 72 47 8C D8", {{0x0C, "90 90"}, {0xB8, "E9 0B"}, {0xBA, "02 90"}},
         "PifPaf vírus a memóriában áthidalva...", "Pif-Paf vírus"},
        {"Yankee", 0, "2C 00 F8 B8 03 C6 CD 21 5B 73 07 58", {}, "", "Yankee 44 vírus"},
        {"COMcom", 0, "87 F9 00 1E 07 BE F9 00 03 F3 BF 0D", {{-0x12C, "EB 0A"}, {0, "90 90"}},
         "COMcom vírus a memóriában áthidalva!", "COMcom vírus"},
    };
    return viruses;
}

class MemoryScanTest : public CoreTest {
protected:
    FakeMemory& memory() { return machine.Memory(); }

    void Plant(uint32_t position, const PlantedVirus& virus) {
        memory().Load(position + virus.PatternOffset, HexBytes(virus.PatternBytes));
    }
    ByteString BytesAt(int64_t linear, size_t count) {
        ByteString bytes;
        for (size_t index = 0; index < count; ++index) bytes.push_back(memory().ByteAt(static_cast<uint32_t>(linear + index)));
        return bytes;
    }
    // Runs the scan alone; the screen lines it writes.
    std::vector<std::string> Scan(uint16_t memoryTop = 0x9800) {
        FakeRunResult result = Run([memoryTop] {
            ResetChannels();
            MemoryTop = memoryTop;
            ScanMemory(MemoryFindings);
        });
        EXPECT_FALSE(result.ProgramEnded);
        return ScreenLines();
    }
    std::vector<uint8_t> Findings() const { return std::vector<uint8_t>(MemoryFindings, MemoryFindings + 11); }
};

TEST_F(MemoryScanTest, CleanMemoryEndsWithOkAtTheFullTopAndSilence) {
    EXPECT_EQ(Scan(), (std::vector<std::string>{"", "Memória:  640 kB", "O.K. (?)", ""}));
    EXPECT_TRUE(console().Tones().empty());
    EXPECT_EQ(Findings(), std::vector<uint8_t>(11, 0));
    // The progress row was shown at once, window by window.
    EXPECT_EQ(console().ShowNowCount(), 21);
}

TEST_F(MemoryScanTest, EveryPatternIsFoundPatchedAndSummarised) {
    for (const PlantedVirus& virus : PlantedViruses()) {
        for (uint32_t position : {0x12345u, 0x7FFAu /* across the first window boundary */, 0x9FFF0u - 0x30u}) {
            machine.Reset();
            Plant(position, virus);
            ByteString before = BytesAt(0, 0xA2000);
            std::vector<std::string> lines = Scan();
            // Every byte is as before but for the patches.
            ByteString expected = before;
            for (const auto& [offset, bytes] : virus.Patches) {
                ByteString patch = HexBytes(bytes);
                std::copy(patch.begin(), patch.end(), expected.begin() + position + offset);
            }
            EXPECT_EQ(BytesAt(0, 0xA2000), expected) << virus.PlantedName << " at " << position;
            std::vector<std::string> wanted = {""};
            if (*virus.Message) wanted.push_back(virus.Message);
            wanted.push_back("Memória:  640 kB");
            wanted.push_back(virus.SummaryLine);
            // The verdict row stays empty after an alarm; both line ends.
            wanted.push_back("");
            wanted.push_back("");
            EXPECT_EQ(lines, wanted) << virus.PlantedName << " at " << position;
            EXPECT_EQ(console().Tones().size(), 101u);
        }
    }
}

// The scan reads memory ahead into a copy of 1024 bytes, which serves the
// 965 positions whose first words all lie in it and is then filled again.
constexpr uint32_t kPositionsPerCopy = 1024 - 0x3C + 1;

TEST_F(MemoryScanTest, EveryPatternIsFoundOnBothSidesOfACopyFilling) {
    constexpr uint32_t filling = 200 * kPositionsPerCopy;
    std::vector<PlantedVirus> viruses = PlantedViruses();
    viruses.push_back({"Dir2Fat", 0, "B4 30 E8 24 01 3C 04 19 F6 C6 06 65", {}, "", ""});
    // The LEGOzz sequence, whose second word lies 1E6h bytes further on.
    viruses.push_back({"LEGOzz", 0x3A, "3D 75 75 74 17 9D E9 DE 01 2E", {{0x2A, "E9 F4"}, {0, "01 90"}}, "", ""});
    for (const PlantedVirus& virus : viruses) {
        for (uint32_t position : {filling - 0x3D, filling - 0x3C, filling - 0x3B, filling - 1, filling, filling + 1}) {
            machine.Reset();
            Plant(position, virus);
            if (virus.PatternOffset == 0x3A) memory().Load(position + 0x220, HexBytes("9D EA"));
            (void)Scan();
            std::vector<uint8_t> found = Findings();
            bool flagged = std::count(found.begin(), found.end(), 1) == 1;
            bool sequence = virus.PatternOffset == 0x3A;  // patched, never flagged
            EXPECT_EQ(flagged, !sequence) << virus.PlantedName << " at " << position;
            for (const auto& [offset, bytes] : virus.Patches)
                EXPECT_EQ(BytesAt(position + offset, 2), HexBytes(bytes)) << virus.PlantedName << " at " << position;
        }
    }
}

// The filter of candidate positions: a word can open a check only when its
// low byte is that of one of the nine first words.
TEST_F(MemoryScanTest, TheFilterAdmitsExactlyTheLowBytesOfTheNineFirstWords) {
    // Alex, Andromeda, Jesus, Coincidence, PifPaf, Yankee, Dir2Fat, COMcom, LEGOzz.
    const std::vector<uint8_t> firstBytes = {0xFC, 0x75, 0x81, 0x52, 0xFE, 0x2C, 0xB4, 0x87, 0x3D};
    for (unsigned byte = 0; byte < 256; ++byte) {
        bool wanted = std::find(firstBytes.begin(), firstBytes.end(), byte) != firstBytes.end();
        EXPECT_EQ(FirstWordCanStartWith(static_cast<uint8_t>(byte)), wanted) << std::hex << byte;
    }
}

// A patch that overwrites the first word of a pattern further on hides it;
// a pattern after the patched bytes is still found.
TEST_F(MemoryScanTest, APatchOverAFirstWordAheadHidesThatPatternAlone) {
    const PlantedVirus& jesus = PlantedViruses()[2];
    uint32_t position = 50 * kPositionsPerCopy + 0x10;
    Plant(position, jesus);
    Plant(position + 0x91, PlantedViruses()[0]);   // Alex, under the patch EB 64
    Plant(position + 0x120, PlantedViruses()[5]);  // Yankee
    ByteString before = BytesAt(0, 0xA2000);
    std::vector<std::string> lines = Scan();
    ByteString expected = before;
    for (const auto& [offset, bytes] : jesus.Patches) {
        ByteString patch = HexBytes(bytes);
        std::copy(patch.begin(), patch.end(), expected.begin() + position + offset);
    }
    EXPECT_EQ(BytesAt(0, 0xA2000), expected);
    EXPECT_EQ(MemoryFindings[MemoryFinding::Jesus], 1);
    EXPECT_EQ(MemoryFindings[MemoryFinding::Alex], 0);
    EXPECT_EQ(MemoryFindings[MemoryFinding::YankeeDoodle], 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"", "Jesus vírus a memóriában áthidalva...", "Memória:  640 kB",
                                              "Jesus vírus", "Yankee 44 vírus", "", ""}));
}

TEST_F(MemoryScanTest, AlarmRisesIn44HertzStepsOf2MillisecondsThenStops) {
    Plant(0x20000, PlantedViruses()[0]);
    (void)Scan();
    std::vector<uint16_t> tones = console().Tones();
    ASSERT_EQ(tones.size(), 101u);
    for (uint16_t step = 1; step <= 100; ++step) EXPECT_EQ(tones[step - 1], 44 * step);
    EXPECT_EQ(tones.back(), 0);
    std::vector<uint16_t> waits = console().Waits();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 2), 100);
    // The summary names stand in bright white.
    EXPECT_EQ(console().CellAttribute(1, 3), 15);
}

TEST_F(MemoryScanTest, ComComMatchNearAddressZeroWritesOnlyThePatchThatHasAPlace) {
    const PlantedVirus& comCom = PlantedViruses()[6];
    Plant(0x100, comCom);
    ByteString before = BytesAt(0, 0x1000);
    (void)Scan();
    ByteString expected = before;
    expected[0x100] = 0x90;
    expected[0x101] = 0x90;
    EXPECT_EQ(BytesAt(0, 0x1000), expected);
    EXPECT_EQ(MemoryFindings[MemoryFinding::ComCom], 1);
}

TEST_F(MemoryScanTest, TheMemoryTopDecidesTheWindowsScanned) {
    struct Case {
        uint16_t Top;
        const char* LastProgress;
        uint32_t FoundBelow;
    };
    const Case cases[] = {{0x3800, "Memória:  256 kB", 0x40000}, {0x8E00, "Memória:  608 kB", 0x98000}};
    for (const Case& test : cases) {
        machine.Reset();
        Plant(test.FoundBelow - 0x40, PlantedViruses()[0]);
        Plant(test.FoundBelow + 0x10, PlantedViruses()[5]);
        std::vector<std::string> lines = Scan(test.Top);
        EXPECT_EQ(lines[1], test.LastProgress);
        EXPECT_EQ(MemoryFindings[MemoryFinding::Alex], 1);
        EXPECT_EQ(MemoryFindings[MemoryFinding::YankeeDoodle], 0);
    }
}

TEST_F(MemoryScanTest, LegozzWholeVirusBecomesNoOpsButItsFarJump) {
    uint32_t position = 0x30000;
    ByteString sequence = HexBytes("3D 75 75 74 17 9D E9 DE 01 2E");
    ByteString tail = HexBytes("9D EA");
    for (uint32_t copy : {0u, 0xB00u}) {
        memory().Load(position + copy + 0x3A, sequence);
        memory().Load(position + copy + 0x220, tail);
    }
    memory().Load(position + 0x222, HexBytes("11 22 33 44"));
    memory().Load(position - 4, HexBytes("AA BB CC DD"));
    memory().Load(position + 0x12D0, HexBytes("EE FF"));
    std::vector<std::string> lines = Scan();
    ByteString expected(0x12D0, 0x90);
    ByteString jump = HexBytes("EA 11 22 33 44");
    std::copy(jump.begin(), jump.end(), expected.begin() + 0x221);
    EXPECT_EQ(BytesAt(position, 0x12D0), expected);
    EXPECT_EQ(BytesAt(position - 4, 4), HexBytes("AA BB CC DD"));
    EXPECT_EQ(BytesAt(position + 0x12D0, 2), HexBytes("EE FF"));
    EXPECT_EQ(lines, (std::vector<std::string>{"", "LEGOzz vírus a memóriában áthidalva!", "Memória:  640 kB",
                                              "LEGOzz vírus", "", ""}));
}

TEST_F(MemoryScanTest, LegozzSequenceAloneGetsTwoWordsAndStillEndsOk) {
    uint32_t position = 0x30000;
    memory().Load(position + 0x3A, HexBytes("3D 75 75 74 17 9D E9 DE 01 2E"));
    memory().Load(position + 0x220, HexBytes("9D EA"));
    std::vector<std::string> lines = Scan();
    EXPECT_EQ(BytesAt(position, 2), HexBytes("01 90"));
    EXPECT_EQ(BytesAt(position + 0x2A, 2), HexBytes("E9 F4"));
    EXPECT_EQ(lines, (std::vector<std::string>{"", "LEGOzz vírusszekvencia a memóriában áthidalva!", "Memória:  640 kB",
                                              "O.K. (?)", ""}));
    EXPECT_EQ(MemoryFindings[MemoryFinding::Legozz], 0);
}

TEST_F(MemoryScanTest, ResidentDir2FatStopsTheRunWithExitCodeOneUnlessNoMem) {
    machine.Memory().Load(0x9FFF4, HexBytes("B4 30 E8 24 01 3C 04 19 F6 C6 06 65"));
    FakeRunResult stopped = RunWithTail(" /REPORT");
    EXPECT_EQ(stopped.ExitCode, 1);
    std::vector<std::string> lines = ScreenLines();
    std::vector<std::string> tail(lines.end() - 7, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Memória:  640 kB", "Dir2Fat vírus", "", "",
                                              "",
                                              "Nem tudom folytatni a keresést. Először irtsd ki valamivel a D2 vírust!",
                                              ""}));
    EXPECT_FALSE(dos().Exists("C:\\TUBRAN.BAJ"));
    EXPECT_FALSE(dos().Exists("C:\\TST!FIL.EXE"));

    console().Reset();
    FakeRunResult ignored = RunWithTail(" /NOMEM");
    EXPECT_EQ(ignored.ExitCode, 0);
}

}  // namespace

// The interrupt-vector checks.

#include "integrity/VectorChecks.h"

#include "console/Channels.h"
#include "tests/unit/CoreTest.h"

namespace {

// Runs the interrupt-vector checks against a faked machine and compares the lines they put on the
// screen, their colour and their waits. A test first plants vectors in the machine's memory and,
// where DOS's answer matters, a second value in the fake DOS. It then calls Check(), which resets
// the channels, runs the checks and hands back the screen lines. A test with several scenarios
// resets the machine before planting the next one, so that nothing carries over.
class VectorChecksTest : public CoreTest {
protected:
    std::vector<std::string> Check() {
        FakeRunResult result = Run([] {
            ResetChannels();
            CheckVectors();
        });
        EXPECT_FALSE(result.ProgramEnded);
        return ScreenLines();
    }
    // The BIOS keeps the size of base memory, in kilobytes, in the word at 0040:0013, which is
    // linear address 413h.
    void SetBiosKilobytes(uint16_t kilobytes) { machine.Memory().SetWordAt(0x413, kilobytes); }
    void SetVector(uint8_t number, uint16_t segment, uint16_t offset) {
        machine.Memory().SetInterruptVector(number, segment, offset);
    }
};

TEST_F(VectorChecksTest, FullBaseMemoryRaisesNoPositionWarningWhateverTheVectorsHold) {
    // No memory size is set here, so the test rests on the size the fixture starts with. Segment
    // FFFFh is the highest there is, so no handler position could provoke a warning more readily.
    for (uint8_t number : {0x13, 0x1C, 0x08, 0x21}) SetVector(number, 0xFFFF, 0x0000);
    EXPECT_TRUE(Check().empty());
    EXPECT_TRUE(console().Waits().empty());
}

TEST_F(VectorChecksTest, HandlerInTheTopOfBaseMemoryWarnsInBlinkingGreyAndWaits) {
    struct Case {
        uint16_t Kilobytes;
        uint16_t Segment;
        bool Warns;
    };
    // The limits fit (kilobytes - 3) * 128: 253 * 128 is 7E80h and 509 * 128 is FE80h. The limit
    // itself warns, one segment below does not. Sizes 3 and 0 bring that product to zero or less,
    // and then even FFFFh stays silent.
    const Case cases[] = {{256, 0x7E80, true}, {256, 0x7E7F, false}, {512, 0xFE80, true},
                          {512, 0xFE7F, false}, {3, 0xFFFF, false}, {0, 0xFFFF, false}};
    for (const Case& test : cases) {
        machine.Reset();
        SetBiosKilobytes(test.Kilobytes);
        SetVector(0x13, test.Segment, 0x1234);
        std::vector<std::string> lines = Check();
        if (test.Warns) {
            EXPECT_EQ(lines, std::vector<std::string>{"Figyelem! Lemezkezelés veszélyben! (?)"}) << test.Segment;
            // 87h is the blink bit 80h over light grey on black, 07h.
            EXPECT_EQ(console().CellAttribute(1, 1), 0x87);
            EXPECT_EQ(console().Waits(), std::vector<uint16_t>{1000});
        } else {
            EXPECT_TRUE(lines.empty()) << test.Kilobytes << " " << test.Segment;
        }
    }
}

TEST_F(VectorChecksTest, AllFourPositionWarningsInTheirOrderWithASecondEach) {
    SetBiosKilobytes(256);
    // Planted in the reverse of the expected order, so the order of the lines comes from the
    // checks. Segment 9000h lies above the 7E80h limit of 256 KB.
    for (uint8_t number : {0x21, 0x08, 0x1C, 0x13}) SetVector(number, 0x9000, 0);
    EXPECT_EQ(Check(), (std::vector<std::string>{
                           "Figyelem! Lemezkezelés veszélyben! (?)",
                           "Figyelem! User időzítőkezelés veszélyben! (?)",
                           "Figyelem! System időzítőkezelés veszélyben! (?)",
                           "Figyelem! Filekezelés veszélyben! (?)",
                       }));
    EXPECT_EQ(console().Waits(), (std::vector<uint16_t>{1000, 1000, 1000, 1000}));
}

TEST_F(VectorChecksTest, DosAnswerThatDiffersFromTheTableCallsTheInterruptFalse) {
    SetVector(0x13, 0x0070, 0x0100);
    SetVector(0x12, 0xF000, 0xF841);
    SetVector(0x21, 0x0123, 0x0456);
    dos().SetInterruptVector(0x13, 0x0070, 0x0101);  // offset only
    dos().SetInterruptVector(0x12, 0xF001, 0xF841);  // segment only
    dos().SetInterruptVector(0x21, 0x0123, 0x0456);  // the same
    std::vector<std::string> lines = Check();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Figyelem! A lemezkezelő  megszakítás hamis! Ez általában vírust jelent...",
                         "Figyelem! A memóriaméret- megszakítás hamis! Ez általában vírust jelent...",
                     }));
    // Unlike the position warnings, a false interrupt is told in steady grey and without a wait.
    EXPECT_EQ(console().CellAttribute(1, 1), 7);
    EXPECT_TRUE(console().Waits().empty());

    // Interrupt 21h agreed in the first scenario and gave no line; here its segment differs by
    // one.
    machine.Reset();
    SetVector(0x21, 0x0123, 0x0456);
    dos().SetInterruptVector(0x21, 0x0124, 0x0456);
    EXPECT_EQ(Check(), std::vector<std::string>{
                           "Figyelem! A filekezelő   megszakítás hamis! Ez általában vírust jelent..."});
}

}  // namespace

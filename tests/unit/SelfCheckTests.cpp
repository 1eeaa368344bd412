// The CRC-32 and the check of the program's own file against its stamp,
// over the fake machine.

#include "app/SelfCheck.h"

#include <algorithm>
#include <functional>

#include "base/Crc32.h"
#include "console/Channels.h"
#include "tests/fixtures/ProgramStampFixtures.h"
#include "tests/unit/CoreTest.h"

namespace {

const char* const kProgram = "C:\\TUBRAN.COM";
const std::vector<std::string> kWarningLines = {
    "Figyelem! A program file-ja megváltozott, valószínűleg vírusos!",
    "Szerezz be egy tiszta példányt, és azzal vizsgálj!",
    "Nyomj egy gombot...",
};

// ---- CRC-32 -----------------------------------------------------------------

uint32_t CrcOfPieces(const std::string& bytes, const std::vector<size_t>& cuts) {
    // Feeds the bytes to one record piece by piece, so the result must not depend on where the
    // pieces are cut. The cuts are end offsets and must not decrease, or end - start would wrap;
    // the full size is added as the last end. For nine bytes, cuts {3, 6} give the pieces 0-2, 3-5
    // and 6-8.
    Crc32Record crc{};
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        // The length is passed in 16 bits, so a single piece must stay below 65536 bytes.
        AddToCrc32(crc, reinterpret_cast<const uint8_t*>(bytes.data()) + start, static_cast<uint16_t>(end - start));
        start = end;
    }
    return Crc32Value(crc);
}

TEST(Crc32, GivesTheStandardCheckValueWholeAndInPieces) {
    const std::string check = "123456789";
    // Repeated cuts and cuts at 0 or 9 make empty pieces, which must leave the record as it was:
    // {0, 0, 5, 5, 9} gives pieces of 0, 0, 5, 0, 4 and 0 bytes.
    const std::vector<std::vector<size_t>> cutsList = {
        {}, {0}, {1}, {4}, {8}, {9}, {3, 6}, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 5, 5, 9},
    };
    for (const std::vector<size_t>& cuts : cutsList) EXPECT_EQ(CrcOfPieces(check, cuts), 0xCBF43926u);
}

TEST(Crc32, OfNothingIsZeroAndAgreesWithTheBitwiseReference) {
    EXPECT_EQ(CrcOfPieces("", {}), 0u);
    std::string every;
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    // The 512 bytes hold every byte value twice and are cut into pieces of 100, 200 and 212. The
    // second value comes from a separate reference, so a fault in the tested code cannot hide in
    // both.
    EXPECT_EQ(CrcOfPieces(every + every, {100, 300}), ReferenceCrc32(every + every));
}

// ---- The self-check -----------------------------------------------------------

// A synthetic program of `length` bytes, stamped as the build stamps
// TUBRAN.COM.
std::string StampedImage(size_t length) {
    // The bytes come from a generator with a fixed seed, whose 32-bit product wraps as unsigned
    // arithmetic allows. The same length therefore gives the same image on every run, and a
    // failure can be repeated.
    std::string image;
    uint32_t seed = 12345;
    for (size_t index = 0; index < length; ++index) {
        seed = seed * 1103515245u + 12345u;
        image += static_cast<char>(seed >> 16);
    }
    return StampedProgram(image);
}

std::string WithByteFlipped(std::string image, size_t place) {
    // Flipping one bit always changes the byte, whatever it was; writing a fixed value could
    // happen to leave it the same. The image is taken by value, so the caller's stays whole.
    image[place] = static_cast<char>(image[place] ^ 0x01);
    return image;
}

std::string WithBytesAt(std::string image, size_t place, const std::string& bytes) {
    // Overwrites as many bytes as are given, so the length stays the same as long as they end
    // within the image.
    image.replace(place, bytes.size(), bytes);
    return image;
}

class SelfCheckTest : public CoreTest {
protected:
    // Tests that reset the machine set this path again before they run the check.
    SelfCheckTest() { dos().SetProgramPath(kProgram); }

    void PutProgram(const std::string& image) { dos().AddFile(kProgram, Bytes(image)); }

    // Stage 5 as the run reaches it: the screen channel on the console.
    FakeRunResult RunSelfCheckStage() {
        return Run([] {
            ResetChannels();
            RunSelfCheck();
        });
    }

    [[nodiscard]] bool Warned() const { return ScreenLines() == kWarningLines; }

    // Counts the logged calls that begin with the prefix, so a bare operation name counts it for
    // every file, and a name with path and mode counts one exact form of it.
    [[nodiscard]] int CallsOf(const std::string& prefix) const {
        const std::vector<std::string>& log = machine.Dos().CallLog();
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.compare(0, prefix.size(), prefix) == 0;
        }));
    }
};

// Sizes around the 512-byte blocks the check reads.
TEST_F(SelfCheckTest, AStampedProgramFilePassesInSilence) {
    // The record fills offsets 2 to 13, so 14 bytes is the shortest program that can hold it. The
    // others end just before, on or after a block border, and 44556 is 87 whole blocks and 12
    // bytes more.
    for (size_t length : {14u, 15u, 511u, 512u, 513u, 1024u, 3000u, 44556u}) {
        machine.Reset();
        dos().SetProgramPath(kProgram);
        PutProgram(StampedImage(length));
        // Starts from the opposite of the expected answer, so a check that never ran cannot pass.
        ProgramFileState state = ProgramFileState::Changed;
        EXPECT_FALSE(Run([&] { state = CheckProgramFile(); }).ProgramEnded);
        EXPECT_EQ(state, ProgramFileState::Intact) << length;
        FakeRunResult result = RunSelfCheckStage();
        EXPECT_FALSE(result.ProgramEnded) << length;
        EXPECT_TRUE(ScreenLines().empty()) << length;
        EXPECT_EQ(console().BellCount(), 0) << length;
        // No key is queued, so a stage that waited for one by mistake would show up here.
        EXPECT_FALSE(console().GaveUpWaitingForKeys()) << length;
    }
}

TEST_F(SelfCheckTest, AProgramFileChangedInAnyWayIsTakenForChanged) {
    const std::string stamped = StampedImage(3000);
    // Each case spoils one thing: the code, the length of the file or a part of the record.
    // Offsets 100, 2000 and 2999 lie in the first, fourth and sixth block of 512. The jump E9 10
    // 0B leads to 3 + 0B10h = 2835, inside the file, and its third byte also covers the first byte
    // of the record.
    const struct {
        const char* Change;
        std::string Image;
    } cases[] = {
        {"first byte flipped", WithByteFlipped(stamped, 0)},
        {"byte in the first block flipped", WithByteFlipped(stamped, 100)},
        {"byte in a later block flipped", WithByteFlipped(stamped, 2000)},
        {"last byte flipped", WithByteFlipped(stamped, 2999)},
        {"bytes appended", stamped + "TAIL OF A VIRUS"},
        {"one byte appended", stamped + '\0'},
        {"last byte cut off", stamped.substr(0, 2999)},
        {"first three bytes a jump", WithBytesAt(stamped, 0, "\xE9\x10\x0B")},
        {"record zeroed", WithBytesAt(stamped, 2, std::string(12, '\0'))},
        {"mark changed", WithByteFlipped(stamped, 5)},
        {"length in the record changed", WithByteFlipped(stamped, 6)},
        {"CRC in the record changed", WithByteFlipped(stamped, 13)},
        {"cut inside the record", stamped.substr(0, 10)},
        {"empty", ""},
    };
    for (const auto& change : cases) {
        machine.Reset();
        dos().SetProgramPath(kProgram);
        PutProgram(change.Image);
        ProgramFileState state = ProgramFileState::Intact;
        EXPECT_FALSE(Run([&] { state = CheckProgramFile(); }).ProgramEnded);
        EXPECT_EQ(state, ProgramFileState::Changed) << change.Change;
        // The file must be closed on every path, also when the first block already settles the
        // answer.
        EXPECT_EQ(dos().OpenHandleCount(), 0) << change.Change;
    }
}

TEST_F(SelfCheckTest, AChangedProgramFileRingsWarnsAndWaitsForOneKey) {
    PutProgram(StampedImage(3000) + "TAIL");
    // Two keys are queued and one must be left at the end, which shows that the wait takes exactly
    // one.
    console().QueueKeys("xy");
    FakeRunResult result = RunSelfCheckStage();
    EXPECT_FALSE(result.ProgramEnded);
    EXPECT_EQ(ScreenLines(), kWarningLines);
    // The raw output is compared too, because it shows that the bell comes before the first line,
    // which the screen lines do not tell.
    EXPECT_EQ(console().Output(), Cp("\aFigyelem! A program file-ja megváltozott, valószínűleg vírusos!\r\n"
                                     "Szerezz be egy tiszta példányt, és azzal vizsgálj!\r\n"
                                     "Nyomj egy gombot...\r\n"));
    EXPECT_EQ(console().BellCount(), 1);
    EXPECT_EQ(console().PendingKeys(), 1u);
}

TEST_F(SelfCheckTest, AnExtendedKeyAtTheWaitIsTakenWhole) {
    PutProgram(StampedImage(3000) + "TAIL");
    // DOS hands over an extended key as a zero followed by a scan code. Taking only the zero would
    // leave the scan code behind to answer the next question.
    console().QueueExtendedKey(0x3B);
    console().QueueKey('y');
    EXPECT_FALSE(RunSelfCheckStage().ProgramEnded);
    EXPECT_EQ(console().PendingKeys(), 1u);
}

// Whatever the file, it is opened for reading only, read, closed, and
// never written.
TEST_F(SelfCheckTest, TheProgramFileIsOnlyReadAndClosedAgain) {
    for (const std::string& image : {StampedImage(3000), StampedImage(3000) + "TAIL"}) {
        machine.Reset();
        dos().SetProgramPath(kProgram);
        PutProgram(image);
        EXPECT_FALSE(RunSelfCheckStage().ProgramEnded);
        // The first count takes in every file, the second only this one opened with mode 0,
        // read-only. Both being 1 proves there was no other open.
        EXPECT_EQ(CallsOf("OpenFile "), 1);
        EXPECT_EQ(CallsOf("OpenFile C:\\TUBRAN.COM 0"), 1);
        EXPECT_EQ(CallsOf("CloseFile C:\\TUBRAN.COM"), 1);
        EXPECT_EQ(CallsOf("WriteFile"), 0);
        EXPECT_EQ(CallsOf("CreateFile"), 0);
        EXPECT_EQ(CallsOf("SetAttributes"), 0);
        EXPECT_EQ(CallsOf("SetTimeStamp"), 0);
        EXPECT_EQ(dos().OpenHandleCount(), 0);
        EXPECT_EQ(dos().FileBytes(kProgram), Bytes(image));
    }
}

// A file without the mark, or longer than its record says, is judged on
// its first block: a large file named as the program is not read through.
TEST_F(SelfCheckTest, AFileThatCannotBeTheStampedProgramIsJudgedOnItsFirstBlock) {
    const std::string large(100000, 'M');
    for (const std::string& image : {large, StampedImage(3000) + large}) {
        machine.Reset();
        dos().SetProgramPath(kProgram);
        PutProgram(image);
        ProgramFileState state = ProgramFileState::Intact;
        EXPECT_FALSE(Run([&] { state = CheckProgramFile(); }).ProgramEnded);
        EXPECT_EQ(state, ProgramFileState::Changed);
        // Reading 100000 bytes in blocks of 512 would take 196 reads, so a limit of 7 tells a
        // check that stops early from one that reads through.
        EXPECT_LE(CallsOf("ReadFile"), 7);
    }
}

TEST_F(SelfCheckTest, AProgramFileThatCannotBeOpenedOrReadGivesNoWord) {
    // A changed file is used on purpose: had the check got through it, there would be a warning,
    // so silence can come only from the failure.
    const std::string changed = StampedImage(3000) + "TAIL";
    const struct {
        const char* Situation;
        std::function<void(FakeDos&)> Arrange;
    } cases[] = {
        {"no file", [](FakeDos&) {}},
        {"no program path", [&](FakeDos& dos) {
             dos.SetProgramPath("");
             dos.AddFile(kProgram, Bytes(changed));
         }},
        {"open refused", [&](FakeDos& dos) {
             dos.AddFile(kProgram, Bytes(changed));
             dos.FailNext(FakeOperation::OpenFile, DosError::AccessDenied, 1, kProgram);
         }},
        {"first read fails", [&](FakeDos& dos) {
             dos.AddFile(kProgram, Bytes(changed));
             dos.FailNext(FakeOperation::ReadFile, DosError::GeneralFailure, 1, kProgram);
         }},
        {"a later read fails", [&](FakeDos& dos) {
             dos.AddFile(kProgram, Bytes(changed));
             // The last argument lets three reads pass and fails the fourth. Though this file is
             // longer than its record says, the failed read decides and the answer is Unreadable,
             // not Changed.
             dos.FailNext(FakeOperation::ReadFile, DosError::GeneralFailure, 1, kProgram, 3);
         }},
    };
    for (const auto& situation : cases) {
        // Each fault is armed for one call and is used up by the first run, so the whole situation
        // is built again before the second.
        auto arrange = [&] {
            machine.Reset();
            dos().SetProgramPath(kProgram);
            situation.Arrange(dos());
        };
        arrange();
        ProgramFileState state = ProgramFileState::Intact;
        EXPECT_FALSE(Run([&] { state = CheckProgramFile(); }).ProgramEnded);
        EXPECT_EQ(state, ProgramFileState::Unreadable) << situation.Situation;
        EXPECT_EQ(dos().OpenHandleCount(), 0) << situation.Situation;
        arrange();
        EXPECT_FALSE(RunSelfCheckStage().ProgramEnded);
        // The raw output is checked, not just the lines, so a lone bell would fail the test as
        // well.
        EXPECT_TRUE(console().Output().empty()) << situation.Situation;
        EXPECT_EQ(dos().OpenHandleCount(), 0) << situation.Situation;
    }
}

}  // namespace

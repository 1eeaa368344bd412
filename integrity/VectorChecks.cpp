/*
 * Reads the interrupt table at segment 0 directly and prints a warning for each vector that fails
 * a test. CheckVectors runs two independent passes: the first judges where a handler lies, the
 * second compares the table with what DOS answers. Neither pass returns a result or changes a
 * vector, so the caller learns nothing and the user sees only text.
 */
#include "integrity/VectorChecks.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "platform/Platform.h"

namespace {

constexpr uint8_t kBlinkingLightGrey = 0x87;
constexpr uint8_t kLightGrey = 7;
constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kBaseMemoryKilobytes = 0x0013;

struct VectorWarning {
    uint8_t VectorWarningInterrupt;
    TextView VectorWarningText;
};

// An entry takes four bytes, offset word first: for interrupt 13h the offset is at 0:004Ch and the
// segment at 0:004Eh.
uint16_t VectorSegment(uint8_t interrupt) { return Memory().ReadWord(0, static_cast<uint16_t>(interrupt * 4 + 2)); }
uint16_t VectorOffset(uint8_t interrupt) { return Memory().ReadWord(0, static_cast<uint16_t>(interrupt * 4)); }

// A handler's segment in units of 2 KB against the base memory less 4 KB
// that the BIOS reports: a resident virus takes its memory from the top.
bool HandlerLiesHigh(uint8_t interrupt) {
    uint16_t handlerUnits = static_cast<uint16_t>(VectorSegment(interrupt) >> 7);
    uint16_t memoryLimit = static_cast<uint16_t>(Memory().ReadWord(kBiosDataSegment, kBaseMemoryKilobytes) - 4);
    return memoryLimit < handlerUnits;
}

void CheckHandlerPositions() {
    static constexpr VectorWarning kWarnings[] = {
        {0x13, "Figyelem! Lemezkezelés veszélyben! (?)"_cp},
        {0x1C, "Figyelem! User időzítőkezelés veszélyben! (?)"_cp},
        {0x08, "Figyelem! System időzítőkezelés veszélyben! (?)"_cp},
        {0x21, "Figyelem! Filekezelés veszélyben! (?)"_cp},
    };
    Screen().SetAttribute(kBlinkingLightGrey);
    for (const VectorWarning& warning : kWarnings) {
        if (!HandlerLiesHigh(warning.VectorWarningInterrupt)) continue;
        ScreenChannel.WriteLine(warning.VectorWarningText);
        // One second per warning, so that several in a row can be read.
        Screen().Wait(1000);
    }
    // Sets a fixed colour, not the one found on entry, even when nothing was printed.
    Screen().SetAttribute(kLightGrey);
}

// A virus can answer DOS's own get-vector call with the handler it
// replaced, so that the vector looks untouched.
void CheckDosAnswers() {
    // These are sentence beginnings; the loop appends the common ending.
    static constexpr VectorWarning kWarnings[] = {
        {0x13, "Figyelem! A lemezkezelő "_cp},
        {0x12, "Figyelem! A memóriaméret-"_cp},
        {0x21, "Figyelem! A filekezelő  "_cp},
    };
    for (const VectorWarning& warning : kWarnings) {
        uint16_t segment = 0;
        uint16_t offset = 0;
        Dos().GetInterruptVector(warning.VectorWarningInterrupt, segment, offset);
        // Both words must match: the same address written as another segment and offset pair
        // counts as a difference.
        if (segment == VectorSegment(warning.VectorWarningInterrupt) &&
            offset == VectorOffset(warning.VectorWarningInterrupt))
            continue;
        ScreenChannel.Write(warning.VectorWarningText);
        ScreenChannel.WriteLine(" megszakítás hamis! Ez általában vírust jelent..."_cp);
    }
}

}  // namespace

void CheckVectors() {
    CheckHandlerPositions();
    CheckDosAnswers();
}

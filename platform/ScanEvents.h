#pragma once
// What the engine found and did, told to the platform as it happens: the
// one channel through which a platform learns of findings besides the
// screen and the report, which stay the engine's own.  The DOS build
// listens to nothing; the host build turns the events into its findings
// file and its exit status.

#include <stdint.h>

#include "base/Text.h"
#include "platform/Platform.h"

enum class ScanEventType : uint8_t {
    Infection,       // a virus in a file, and what became of it
    Suspicious,      // a suspicious place: ScanEventNumber the index, ScanEventPosition the place
    SampleCopy,      // a whole sample copy made: ScanEventText its name
    Note,            // a note on a file: ScanEventText the note
    MemoryInfection, // a resident virus: ScanEventText its name
    BaitResult,      // a bait test: ScanEventText the bait's name
    Incomplete,      // a directory read only in part: ScanEventFile its name, ScanEventGap why
    Totals,          // a totals line has just been ended on the screen (ScanTotals holds the counts)
    NotEntered,      // a subdirectory the walk leaves alone: ScanEventFile its path, ScanEventSkip why
};

// Why the walk does not enter a subdirectory.
enum class WalkSkip : uint8_t {
    None,
    DepthLimit,  // its parent lies as deep as a walk goes
    PathLength,  // its path would be longer than a walk's path holds
};

// What a removal did with an infected file.
enum class InfectionAction : uint8_t {
    NotAsked,       // without /KILL, or after Coincidence switched it off
    Removed,
    NotWritten,     // the file is as it was
    LeftAlone,      // the positions of the removal did not hold: nothing was written
    HalfDone,       // a write failed and the start could not be put back
};

enum class BaitOutcome : uint8_t { Clean, Infected, NotTested };

struct ScanEvent {
    ScanEventType ScanEventKind;
    TextView ScanEventFile;  // the DOS name of the file, empty for memory and baits
    TextView ScanEventText;  // the virus's name, the note, the copy's or the bait's name
    InfectionAction ScanEventAction;
    bool ScanEventStampsKept;  // after a removal: date, time and attributes put back
    BaitOutcome ScanEventBait;
    int32_t ScanEventNumber;
    uint16_t ScanEventPosition;
    ReadingGap ScanEventGap;
    WalkSkip ScanEventSkip;
};

using ScanEventListener = void (*)(const ScanEvent& event);

// The platform's listener, or none (nullptr).
void ListenToScanEvents(ScanEventListener listener);

#ifdef TUBRAN_WITHOUT_SCAN_EVENTS
// A build in which nothing listens (the DOS program): telling costs nothing,
// and the compiler drops the events with it.
inline void TellScanEvent(const ScanEvent&) {}
#else
void TellScanEvent(const ScanEvent& event);
#endif

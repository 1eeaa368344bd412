// Keys, waits and tones of the DOS console.

#include "platform/dos/BiosCalls.h"
#include "platform/dos/DosCalls.h"
#include "platform/dos/DosConsole.h"
#include "platform/dos/DosCriticalErrors.h"
#include "platform/dos/FarMemory.h"

namespace {

constexpr uint8_t kExtendedKeyMark = 0xE0;
// What the BIOS leaves in the keyboard buffer for Ctrl-Break.
constexpr uint16_t kBreakKey = 0x0000;
constexpr uint16_t kControlCKey = 0x2E03;

constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kTimerTicksInBiosData = 0x006C;
// The timer ticks 18.2 times a second: 5000 ms are 91 ticks.
constexpr uint32_t kMillisecondsPerFiveTicks = 5000;
constexpr uint32_t kTicksPerFiveSeconds = 91;

constexpr uint32_t kTimerClockHertz = 1193182;
constexpr uint16_t kSlowestTimerDivisor = 0xFFFF;
constexpr uint16_t kTimerControlPort = 0x43;
constexpr uint16_t kSpeakerTimerPort = 0x42;
constexpr uint8_t kSpeakerTimerSquareWave = 0xB6;
constexpr uint16_t kSpeakerControlPort = 0x61;
constexpr uint8_t kSpeakerOnBits = 0x03;

}  // namespace

// The BIOS gives an extended key as 0 (or E0h for the keys of the enhanced
// keyboard) with its scan code; the scan code is handed out next time.  A
// Ctrl-C read from the BIOS is a Ctrl-Break, as DOS would take it; read at
// the critical-error prompt, it waits until the prompt is answered and the
// failing call is back, and the prompt goes on reading.
uint8_t DosConsole::ReadKey() {
    ShowCursor();
    if (m_scanCodePending) {
        m_scanCodePending = false;
        return m_pendingScanCode;
    }
    for (;;) {
        NoticeBreak();
        if (!KeyWaiting()) continue;
        uint16_t key = TakeBiosKey();
        if (key == kControlCKey) {
            if (HandlingCriticalError())
                m_breakReadAtPrompt = true;
            else
                m_onBreak();
            continue;
        }
        uint8_t character = LowByte(key);
        uint8_t scanCode = HighByte(key);
        if (character == 0 || (character == kExtendedKeyMark && scanCode != 0)) {
            m_pendingScanCode = scanCode;
            m_scanCodePending = true;
            return 0;
        }
        return character;
    }
}

bool DosConsole::KeyPressed() {
    ShowCursor();
    NoticeBreak();
    return m_scanCodePending || KeyWaiting();
}

// The word a Ctrl-Break leaves in the buffer is no key: it is taken out,
// and DOS reports the break itself.
bool DosConsole::KeyWaiting() {
    uint16_t key = 0;
    while (PeekBiosKey(key)) {
        if (key != kBreakKey) return true;
        (void)TakeBiosKey();
    }
    return false;
}

void DosConsole::Wait(uint16_t milliseconds) {
    ShowCursor();
    if (milliseconds == 0) return;
    if (WaitWithBios(static_cast<uint32_t>(milliseconds) * 1000u)) return;
    WaitForTimerTicks(milliseconds);
}

// For a BIOS without function 86h: the tick count of the BIOS data area,
// to the next tick above the time asked for.
void DosConsole::WaitForTimerTicks(uint16_t milliseconds) {
    uint32_t ticks = (milliseconds * kTicksPerFiveSeconds + kMillisecondsPerFiveTicks - 1) / kMillisecondsPerFiveTicks;
    uint16_t start = FarReadWord(kBiosDataSegment, kTimerTicksInBiosData);
    while (static_cast<uint16_t>(FarReadWord(kBiosDataSegment, kTimerTicksInBiosData) - start) < ticks) {
    }
}

// Timer channel 2 drives the speaker with a square wave of the frequency;
// the two low bits of port 61h connect it.
void DosConsole::StartTone(uint16_t hertz) {
    if (hertz == 0) {
        StopTone();
        return;
    }
    uint32_t divisor = kTimerClockHertz / hertz;
    if (divisor > kSlowestTimerDivisor) divisor = kSlowestTimerDivisor;
    WritePort(kTimerControlPort, kSpeakerTimerSquareWave);
    WritePort(kSpeakerTimerPort, LowByte(static_cast<uint16_t>(divisor)));
    WritePort(kSpeakerTimerPort, HighByte(static_cast<uint16_t>(divisor)));
    WritePort(kSpeakerControlPort, ReadPort(kSpeakerControlPort) | kSpeakerOnBits);
}

void DosConsole::StopTone() {
    WritePort(kSpeakerControlPort, ReadPort(kSpeakerControlPort) & static_cast<uint8_t>(~kSpeakerOnBits));
}

// CRITENTR.COM: the interrupt 24h entry of the DOS build, raised by the
// program itself.  DOSBox never raises interrupt 24h, so this is the one way
// to run the entry stub there.
//
// DOS calls the handler from inside a DOS function, on DOS's own stack and
// with DS and ES wherever the call left them, and wants every register back
// but AL.  RaiseCriticalError imitates that: it moves to a stack in another
// segment, fills every register with a marker, raises the interrupt and
// keeps what came back.  Each case then checks the answer in AL, that every
// other register survived, and that the routine ran with DS = SS = the
// program's segment on a stack whose ESP has a zero upper half.
//
// The verdict is the exit code: 0 when every check passed, otherwise
// 20 * case + check of the first failure (see ExitCodeOfFailure); a line on
// the screen names every failed check.

#include <stdint.h>

#include "platform/Platform.h"
#include "platform/dos/DosCriticalErrors.h"

// Shared with the assembly below, hence C names.
extern "C" {
// The registers right after the interrupt returned, in this order.
struct RegistersAfterInterrupt {
    uint32_t Eax, Ebx, Ecx, Edx, Esi, Edi, Ebp;
    uint16_t Ss, Es, Fs, Gs;
    uint32_t Esp;
};
RegistersAfterInterrupt RegistersAfter;
uint32_t ProgramStackPointer;
uint16_t ProgramStackSegment;
// Raises interrupt 24h with EAX and EDI as given and the markers below in
// every other register, on the foreign stack.
void RaiseCriticalError(uint32_t eaxIn, uint32_t ediIn);
}

constexpr uint32_t EbxMarker = 0x11223344;
constexpr uint32_t EcxMarker = 0x55667788;
constexpr uint32_t EdxMarker = 0x99AABBCC;
constexpr uint32_t EsiMarker = 0x0BADF00D;
constexpr uint32_t EbpMarker = 0xCAFE1234;
constexpr uint16_t EsMarker = 0x3333;
constexpr uint16_t FsMarker = 0x1111;
constexpr uint16_t GsMarker = 0x2222;
// The foreign stack lies in the segment above the program's own 64 KB: the
// memory DOS gives a .COM program reaches well beyond it.
constexpr uint16_t ForeignStackSegmentDistance = 0x1000;
constexpr uint32_t ForeignStackPointer = 0xFF00;

// The offsets into RegistersAfter are those of RegistersAfterInterrupt.
asm(R"(
        .section .text.RaiseCriticalError, "ax", @progbits
        .code16
        .globl  RaiseCriticalError
RaiseCriticalError:
        pushal
        // The compiler's code calls with a 32-bit CALL: 32 bytes of PUSHAL
        // and the 4-byte return address lie above the arguments.
        movl    36(%esp), %eax
        movl    40(%esp), %edi
        movl    %esp, ProgramStackPointer
        movw    %ss, ProgramStackSegment
        movw    %ds, %bx
        addw    $0x1000, %bx
        // Moving to SS holds interrupts off until ESP is set as well.
        movw    %bx, %ss
        movl    $0xFF00, %esp
        movw    $0x3333, %bx
        movw    %bx, %es
        movw    $0x1111, %bx
        movw    %bx, %fs
        movw    $0x2222, %bx
        movw    %bx, %gs
        movl    $0x11223344, %ebx
        movl    $0x55667788, %ecx
        movl    $0x99AABBCC, %edx
        movl    $0x0BADF00D, %esi
        movl    $0xCAFE1234, %ebp
        int     $0x24
        movl    %eax, RegistersAfter+0
        movl    %ebx, RegistersAfter+4
        movl    %ecx, RegistersAfter+8
        movl    %edx, RegistersAfter+12
        movl    %esi, RegistersAfter+16
        movl    %edi, RegistersAfter+20
        movl    %ebp, RegistersAfter+24
        movw    %ss, RegistersAfter+28
        movw    %es, RegistersAfter+30
        movw    %fs, RegistersAfter+32
        movw    %gs, RegistersAfter+34
        movl    %esp, RegistersAfter+36
        // The compiler's code counts on ES being DS.
        movw    %ds, %bx
        movw    %bx, %es
        movw    ProgramStackSegment, %ss
        movl    ProgramStackPointer, %esp
        popal
        retl
        .code16gcc
)");

namespace {

// What the routine saw while it ran.
struct RoutineView {
    uint8_t ErrorCode = 0;
    uint16_t StackSegment = 0;
    uint16_t DataSegment = 0;
    uint32_t StackPointer = 0;
    uint8_t Calls = 0;
};
RoutineView Seen;

// Retry and Fail go back to DOS unchanged; every other code is left with
// Terminate, which the handler must turn into an answer DOS accepts.
constexpr uint8_t RetriedErrorCode = 1;
constexpr uint8_t FailedErrorCode = 12;
constexpr uint8_t LeftErrorCode = 2;

CriticalErrorAction NoteAndAnswer(uint8_t errorCode) {
    ++Seen.Calls;
    Seen.ErrorCode = errorCode;
    asm volatile("movw %%ss, %0" : "=r"(Seen.StackSegment));
    asm volatile("movw %%ds, %0" : "=r"(Seen.DataSegment));
    asm volatile("movl %%esp, %0" : "=r"(Seen.StackPointer));
    if (errorCode == RetriedErrorCode) return CriticalErrorAction::Retry;
    if (errorCode == FailedErrorCode) return CriticalErrorAction::Fail;
    return CriticalErrorAction::Terminate;
}

// Through DOS only: the program checks the stub, not the console.
void PutCharacter(char character) {
    uint16_t ax = 0x0200;
    asm volatile("int $0x21" : "+a"(ax) : "d"(static_cast<uint16_t>(static_cast<uint8_t>(character))) : "memory");
}

void PutText(const char* text) {
    while (*text != 0) PutCharacter(*text++);
}

void PutHex(uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4) PutCharacter("0123456789ABCDEF"[(value >> shift) & 15]);
}

// The checks of one case, numbered for the exit code.
enum class Check : uint8_t {
    AnswerInAl = 1,
    UpperEax,
    Ebx,
    Ecx,
    Edx,
    Esi,
    Edi,
    Ebp,
    Ss,
    Es,
    Fs,
    Gs,
    Esp,
    ErrorCodeSeen,
    StackSegmentSeen,
    DataSegmentSeen,
    UpperEspSeen,
    TerminationNoted,
    TerminationTakenOnce,
};
constexpr uint8_t ChecksPerCase = 20;
// After the cases: the routine ran once for every raised interrupt.
constexpr uint8_t WrongNumberOfCalls = 200;

uint8_t ExitCodeOfFailure = 0;

void Expect(uint8_t failureCode, const char* what, uint32_t got, uint32_t wanted) {
    if (got == wanted) return;
    if (ExitCodeOfFailure == 0) ExitCodeOfFailure = failureCode;
    PutText(what);
    PutText(": ");
    PutHex(got);
    PutText(" instead of ");
    PutHex(wanted);
    PutText("\r\n");
}

enum class Termination : uint8_t { NotRequested, Requested };

struct CriticalErrorCase {
    uint16_t DosVersion;  // major * 256 + minor
    uint8_t ErrorCode;
    uint8_t DosFlags;     // AH at the entry: the answers DOS accepts
    uint8_t WantedAnswer; // AL on the way back
    Termination WantedTermination;
};

// DOS 3.1 and later set 08h in AH when Fail is accepted, 10h for Retry and
// 20h for Ignore; 3.0 accepts Fail without saying so; DOS 2 knows no Fail.
// Ignore is never answered: DOS takes an ignored failed write for done.
constexpr CriticalErrorCase Cases[] = {
    {0x0700, RetriedErrorCode, 0x38, 1, Termination::NotRequested},  // Retry passes
    {0x0700, FailedErrorCode, 0x38, 3, Termination::NotRequested},   // Fail passes
    {0x0700, LeftErrorCode, 0x38, 3, Termination::Requested},        // leaving: Fail where accepted
    {0x0700, LeftErrorCode, 0x30, 2, Termination::Requested},        // else Terminate, even with Ignore
    {0x0700, LeftErrorCode, 0x10, 2, Termination::Requested},        // else Terminate
    {0x0300, LeftErrorCode, 0x00, 3, Termination::Requested},        // DOS 3.0: Fail
    {0x0200, LeftErrorCode, 0x00, 2, Termination::Requested},        // DOS 2: Terminate
};

void ExpectRegister(uint8_t caseNumber, Check check, const char* what, uint32_t got, uint32_t wanted) {
    Expect(static_cast<uint8_t>(caseNumber * ChecksPerCase + static_cast<uint8_t>(check)), what, got, wanted);
}

void RunCase(uint8_t caseNumber, const CriticalErrorCase& errorCase) {
    InstallCriticalErrorRoutine(&NoteAndAnswer, errorCase.DosVersion);
    // Drive C: (AL = 2); DI's upper bits must be left alone as well.
    const uint32_t eaxIn = 0xABCD0000u | static_cast<uint32_t>(errorCase.DosFlags) << 8 | 0x02;
    const uint32_t ediIn = 0x7766EE00u | errorCase.ErrorCode;
    RaiseCriticalError(eaxIn, ediIn);
    uint16_t programSegment;
    asm("movw %%ds, %0" : "=r"(programSegment));
    const RegistersAfterInterrupt& after = RegistersAfter;
    ExpectRegister(caseNumber, Check::AnswerInAl, "AL", after.Eax & 0xFF, errorCase.WantedAnswer);
    ExpectRegister(caseNumber, Check::UpperEax, "EAX without AL", after.Eax & 0xFFFFFF00u, eaxIn & 0xFFFFFF00u);
    ExpectRegister(caseNumber, Check::Ebx, "EBX", after.Ebx, EbxMarker);
    ExpectRegister(caseNumber, Check::Ecx, "ECX", after.Ecx, EcxMarker);
    ExpectRegister(caseNumber, Check::Edx, "EDX", after.Edx, EdxMarker);
    ExpectRegister(caseNumber, Check::Esi, "ESI", after.Esi, EsiMarker);
    ExpectRegister(caseNumber, Check::Edi, "EDI", after.Edi, ediIn);
    ExpectRegister(caseNumber, Check::Ebp, "EBP", after.Ebp, EbpMarker);
    ExpectRegister(caseNumber, Check::Ss, "SS", after.Ss,
                   static_cast<uint16_t>(programSegment + ForeignStackSegmentDistance));
    ExpectRegister(caseNumber, Check::Es, "ES", after.Es, EsMarker);
    ExpectRegister(caseNumber, Check::Fs, "FS", after.Fs, FsMarker);
    ExpectRegister(caseNumber, Check::Gs, "GS", after.Gs, GsMarker);
    ExpectRegister(caseNumber, Check::Esp, "ESP", after.Esp, ForeignStackPointer);
    ExpectRegister(caseNumber, Check::ErrorCodeSeen, "routine's error code", Seen.ErrorCode, errorCase.ErrorCode);
    ExpectRegister(caseNumber, Check::StackSegmentSeen, "routine's SS", Seen.StackSegment, programSegment);
    ExpectRegister(caseNumber, Check::DataSegmentSeen, "routine's DS", Seen.DataSegment, programSegment);
    ExpectRegister(caseNumber, Check::UpperEspSeen, "routine's upper ESP", Seen.StackPointer >> 16, 0);
    // Taken here, before any call through the platform could act on it.
    const bool wantTermination = errorCase.WantedTermination == Termination::Requested;
    ExpectRegister(caseNumber, Check::TerminationNoted, "termination noted", TakeTerminationRequest(),
                   wantTermination);
    ExpectRegister(caseNumber, Check::TerminationTakenOnce, "termination noted again", TakeTerminationRequest(), 0);
}

[[noreturn]] void EndWith(uint8_t exitCode) {
    asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x4C00 | exitCode)) : "memory");
    __builtin_unreachable();
}

}  // namespace

extern "C" [[noreturn]] void DosMain() {
    uint8_t caseNumber = 0;
    for (const CriticalErrorCase& errorCase : Cases) RunCase(++caseNumber, errorCase);
    Expect(WrongNumberOfCalls, "routine calls", Seen.Calls, sizeof Cases / sizeof Cases[0]);
    PutText(ExitCodeOfFailure == 0 ? "CRITENTR: all checks passed\r\n" : "CRITENTR: failed\r\n");
    EndWith(ExitCodeOfFailure);
}

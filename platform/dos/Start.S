// Start-up code of TUBRAN.COM.
//
// DOS loads a .COM file at offset 100h of one segment and starts it there
// with CS, DS, ES and SS all holding that segment.  Until the processor is
// known to be a 386 or later, only 8086 instructions are used, and every
// jump is a short one (the near conditional jumps are 386 instructions), so
// that an older machine gets the message instead of a crash.

        .code16
        .section .comstart, "ax", @progbits
        .globl  ComStart
ComStart:
        // The stamp record lies right behind this short jump, at file
        // offset 2 (app/SelfCheck.h has its layout): the build writes the
        // file's length and CRC-32 into it after linking, and the program
        // compares them with its own file at the start of every run.
        jmp     AfterProgramStamp
ProgramStampRecord:
        .byte   0x54, 0x42, 0x52, 0x1A  // the mark: "TBR" and end of text
        .long   0                       // the file's length
        .long   0                       // the CRC-32 of the bytes outside the record
AfterProgramStamp:
        // An 8086 or 80186 keeps FLAGS bits 12 to 15 set whatever is
        // written to them; an 80286 in real mode keeps bits 12 to 14 clear.
        pushf
        popw    %bx
        movw    %bx, %ax
        andw    $0x0FFF, %ax
        pushw   %ax
        popf
        pushf
        popw    %ax
        andw    $0xF000, %ax
        cmpw    $0xF000, %ax
        je      TooOldProcessor
        movw    %bx, %ax
        orw     $0x7000, %ax
        pushw   %ax
        popf
        pushf
        popw    %ax
        pushw   %bx
        popf
        testw   $0x7000, %ax
        jz      TooOldProcessor

        // The word at 02h of the program segment prefix is the first
        // segment past the memory DOS gave the program: the program needs
        // its whole 64 KB segment, for the stack lies at its top.
        movw    0x02, %ax
        movw    %cs, %dx
        subw    %dx, %ax
        jb      NotEnoughMemory
        cmpw    $0x1000, %ax
        jb      NotEnoughMemory
        jmp     EnoughOfEverything

TooOldProcessor:
        movw    $TooOldProcessorMessage, %dx
        jmp     RefuseToRun
NotEnoughMemory:
        movw    $NotEnoughMemoryMessage, %dx
RefuseToRun:
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4C01, %ax
        int     $0x21

EnoughOfEverything:
        // The compiler's code addresses the stack through ESP and EBP, so
        // their upper halves must be zero.  Moving to SS holds interrupts
        // off until ESP is set as well.
        movw    %cs, %ax
        movw    %ax, %ss
        movl    $__stack_top, %esp
        xorl    %ebp, %ebp
        cld

        // DOS does not clear the memory behind the loaded file.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb

        // The constructors of static objects, in the order the linker put
        // them.  The compiler's functions return with a 32-bit RET, so they
        // are called with a 32-bit CALL.
        movw    $__init_array_start, %si
RunNextConstructor:
        cmpw    $__init_array_end, %si
        jae     ConstructorsDone
        calll   *(%si)
        addw    $4, %si
        jmp     RunNextConstructor
ConstructorsDone:
        calll   DosMain
        // DosMain never comes back; should it, the run counts as broken.
        movw    $0x4CFF, %ax
        int     $0x21

        .section .rodata.StartMessages, "a", @progbits
// "Ehhez a programhoz legalább 386-os processzor kell." in code page 437
TooOldProcessorMessage:
        .ascii  "Ehhez a programhoz legal"
        .byte   0xA0
        .ascii  "bb 386-os processzor kell.\r\n$"
// "Kevés a memória a program futásához." in code page 437
NotEnoughMemoryMessage:
        .ascii  "Kev"
        .byte   0x82
        .ascii  "s a mem"
        .byte   0xA2
        .ascii  "ria a program fut"
        .byte   0xA0
        .ascii  "s"
        .byte   0xA0
        .ascii  "hoz.\r\n$"

        .section .note.GNU-stack, "", @progbits

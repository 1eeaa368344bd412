// Entries of the interrupts that DOS raises in the program: 24h (critical
// error) and 23h (Ctrl-Break).
//
// The compiler's code expects DS, ES and SS to hold the program's segment,
// ESP and EBP to have zero upper halves and the direction flag clear; none
// of that holds when DOS calls interrupt 24h from inside a DOS function, on
// DOS's own stack.  GCC's interrupt attribute sets none of it, hence this.

        .code16
        .section .text.CriticalErrorEntry, "ax", @progbits
        .globl  CriticalErrorEntry
// At the entry AH holds DOS's flags (which answers it accepts), AL the
// drive, the low byte of DI the error code, BP:SI the device header.  DOS
// wants every register back as it was, but AL: the answer.
CriticalErrorEntry:
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %cs, %cx
        movw    %cx, %ds
        movw    %cx, %es
        movw    %ss, DosStackSegment
        movl    %esp, DosStackPointer
        movw    %cx, %ss
        movl    $CriticalErrorStackTop, %esp
        xorl    %ebp, %ebp
        // The prompt waits for keys: the keyboard interrupt must come through.
        sti
        cld
        movzbl  %ah, %edx
        movw    %di, %cx
        movzbl  %cl, %ecx
        pushl   %edx
        pushl   %ecx
        calll   AnswerCriticalError
        addl    $8, %esp
        movb    %al, CriticalErrorAnswer
        cli
        movw    DosStackSegment, %ss
        movl    DosStackPointer, %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        movb    %cs:CriticalErrorAnswer, %al
        iret

        .section .text.BreakEntry, "ax", @progbits
        .globl  BreakEntry
// Returning with IRET tells DOS to go on with the interrupted function; the
// program acts on the note at its next screen write or key.
BreakEntry:
        movb    $1, %cs:BreakRequested
        iret

        .section .bss.CriticalErrorStack, "aw", @nobits
        .balign 4
DosStackPointer:
        .space  4
DosStackSegment:
        .space  2
CriticalErrorAnswer:
        .space  2
// The prompt's own stack: its writes to the screen, its key reads and the
// interrupts of the machine meanwhile.
CriticalErrorStack:
        .space  2048
CriticalErrorStackTop:

        .section .note.GNU-stack, "", @progbits

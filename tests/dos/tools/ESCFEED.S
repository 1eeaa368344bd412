# ESCFEED
# Stays resident and gives a program that waits for a key Esc once the keys
# typed ahead have run out, as the host build answers every prompt once its
# standard input has ended.  A read (int 16h function 00h or 10h) that finds
# the BIOS buffer empty gets Esc at once.  A program that waits by testing
# for a key (functions 01h and 11h) gets an Esc put into the buffer after
# many tests in a row found it empty; a single test, as a program makes to
# drop keys typed ahead, is answered as it is.  It touches nothing but the
# keyboard interrupt and the BIOS keyboard buffer.

        .code16
        .text
        .globl  _start
_start:
        jmp     Install

PreviousHandler:
        .word   0, 0
EmptyTests:
        .word   0

        .set    TestsBeforeEscape, 500

KeyboardHandler:
        cmp     $0x00, %ah
        je      ReadRequest
        cmp     $0x10, %ah
        je      ReadRequest
        cmp     $0x01, %ah
        je      TestRequest
        cmp     $0x11, %ah
        je      TestRequest
Chain:
        ljmp    *%cs:PreviousHandler

ReadRequest:
        movw    $0, %cs:EmptyTests
        call    BufferIsEmpty
        jne     Chain
        mov     $0x011B, %ax            # Esc: scan code 01h, character 1Bh
        iret

# The answer of a test is in the zero flag: the previous handler's flags are
# kept by returning with lret $2 instead of iret.
TestRequest:
        pushf
        lcall   *%cs:PreviousHandler
        jnz     TestAnswered            # a key is waiting
        incw    %cs:EmptyTests
        cmpw    $TestsBeforeEscape, %cs:EmptyTests
        jb      StillEmpty
        movw    $0, %cs:EmptyTests
        call    PutEscapeInBuffer
        pushf
        lcall   *%cs:PreviousHandler
        jmp     TestAnswered
StillEmpty:
        cmp     %ax, %ax                # zero flag set: no key
TestAnswered:
        sti
        lret    $2

# Zero flag set when the head of the BIOS buffer meets its tail.
BufferIsEmpty:
        push    %ds
        push    %bx
        mov     $0x40, %bx
        mov     %bx, %ds
        mov     0x1A, %bx
        cmp     0x1C, %bx
        pop     %bx
        pop     %ds
        ret

PutEscapeInBuffer:
        push    %ds
        push    %bx
        push    %dx
        mov     $0x40, %bx
        mov     %bx, %ds
        cli
        mov     0x1C, %bx               # tail: where the next key goes
        mov     %bx, %dx
        add     $2, %dx
        cmp     0x82, %dx               # past the buffer's end: wrap
        jb      NoWrap
        mov     0x80, %dx
NoWrap:
        cmp     0x1A, %dx               # full: leave it
        je      Stuffed
        movw    $0x011B, (%bx)
        mov     %dx, 0x1C
Stuffed:
        sti
        pop     %dx
        pop     %bx
        pop     %ds
        ret

ResidentEnd:

Install:
        mov     $0x3516, %ax
        int     $0x21
        mov     %bx, PreviousHandler
        mov     %es, PreviousHandler+2
        mov     $0x2516, %ax
        mov     $KeyboardHandler, %dx
        int     $0x21
        # Keep the PSP and the handler, in paragraphs.
        mov     $((ResidentEnd - _start + 0x100 + 15) / 16), %dx
        mov     $0x3100, %ax
        int     $0x21

# INFECTOR
# A harmless test fixture that acts, for the program's bait tests, the way a
# resident infector acts on opened files: it stays resident on int 21h, and
# when an open (function 3Dh) of a file named "tst!fil.exe" or
# "user@example.com" (the names exactly as the bait tests pass them, ASCII
# letters in either case) succeeds, it appends a 16-byte tail to that file
# and puts the file pointer back at the start.  The tail is appended once:
# a file that ends with it already keeps its length, so a bait opened twice
# comes back exactly 16 bytes longer.  The caller gets the handle as the
# original open returned it.  Every other request, and every other file,
# is passed on untouched.
#
# The previous handler is called with pushf and a far call, never through
# int 21h, so the fixture never meets its own requests.

        .code16
        .text
        .globl  _start
_start:
        jmp     Install

PreviousHandler:
        .word   0, 0

        .set    TailLength, 16
Tail:
        .ascii  "FIXTURE-APPENDED"
TailFound:
        .space  TailLength

BaitNames:
        .asciz  "tst!fil.exe"
        .asciz  "user@example.com"
        .byte   0

DosHandler:
        cmp     $0x3D, %ah
        je      OpenRequest
Chain:
        ljmp    *%cs:PreviousHandler

OpenRequest:
        call    NamesABait
        jne     Chain
        pushf
        lcall   *%cs:PreviousHandler
        jc      OpenAnswered            # the open failed: its error as it is
        call    AppendTail
        clc
# The caller's flags on the stack are left behind by lret $2: the carry
# flag of the answer is the current one.
OpenAnswered:
        sti
        lret    $2

# Zero flag set when the ASCIIZ name at DS:DX is one of the bait names.
NamesABait:
        push    %ax
        push    %si
        push    %di
        mov     $BaitNames, %di
NextName:
        cmpb    $0, %cs:(%di)
        je      NoBait
        mov     %dx, %si
CompareCharacter:
        mov     (%si), %al
        cmp     $'A', %al
        jb      Compare
        cmp     $'Z', %al
        ja      Compare
        add     $('a' - 'A'), %al       # lower case, as the names are kept
Compare:
        cmp     %cs:(%di), %al
        jne     SkipName
        test    %al, %al
        jz      NameFound               # both ended: zero flag set
        inc     %si
        inc     %di
        jmp     CompareCharacter
SkipName:
        cmpb    $0, %cs:(%di)
        je      NameSkipped
        inc     %di
        jmp     SkipName
NameSkipped:
        inc     %di
        jmp     NextName
NoBait:
        cmp     $1, %di                 # DI is never 1: zero flag clear
NameFound:
        pop     %di
        pop     %si
        pop     %ax
        ret

# AX: the handle of an opened bait.  Appends the tail unless the file ends
# with it, then seeks back to the start.  Keeps every register.
AppendTail:
        push    %ax
        push    %bx
        push    %cx
        push    %dx
        push    %si
        push    %ds
        mov     %ax, %bx
        push    %cs
        pop     %ds
        call    EndsWithTail
        je      Rewind
        mov     $0x4202, %ax            # to the end
        xor     %cx, %cx
        xor     %dx, %dx
        call    CallPrevious
        jc      Rewind
        mov     $0x40, %ah
        mov     $TailLength, %cx
        mov     $Tail, %dx
        call    CallPrevious
Rewind:
        mov     $0x4200, %ax
        xor     %cx, %cx
        xor     %dx, %dx
        call    CallPrevious
        pop     %ds
        pop     %si
        pop     %dx
        pop     %cx
        pop     %bx
        pop     %ax
        ret

# BX: a handle, DS = CS.  Zero flag set when the file's last bytes are the
# tail.
EndsWithTail:
        mov     $0x4202, %ax            # the length
        xor     %cx, %cx
        xor     %dx, %dx
        call    CallPrevious
        jc      NoTail
        sub     $TailLength, %ax
        sbb     $0, %dx
        jc      NoTail                  # shorter than the tail
        mov     %dx, %cx
        mov     %ax, %dx
        mov     $0x4200, %ax
        call    CallPrevious
        jc      NoTail
        mov     $0x3F, %ah
        mov     $TailLength, %cx
        mov     $TailFound, %dx
        call    CallPrevious
        jc      NoTail
        cmp     $TailLength, %ax
        jne     NoTail
        xor     %si, %si
CompareTail:
        mov     TailFound(%si), %al
        cmp     Tail(%si), %al
        jne     TailCompared
        inc     %si
        cmp     $TailLength, %si
        jne     CompareTail
TailCompared:
        ret
NoTail:
        cmp     $1, %sp                 # SP is never 1: zero flag clear
        ret

CallPrevious:
        pushf
        lcall   *%cs:PreviousHandler
        ret

ResidentEnd:

Install:
        mov     $0x3521, %ax
        int     $0x21
        mov     %bx, PreviousHandler
        mov     %es, PreviousHandler+2
        mov     $0x2521, %ax
        mov     $DosHandler, %dx
        int     $0x21
        # Keep the PSP and the handler, in paragraphs.
        mov     $((ResidentEnd - _start + 0x100 + 15) / 16), %dx
        mov     $0x3100, %ax
        int     $0x21

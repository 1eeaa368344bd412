# NOSHARE
# A harmless test fixture that acts as a DOS that takes no sharing mode: it
# stays resident on int 21h and refuses every open (function 3Dh) whose AL
# asks for one (bits 4 to 6) with error 0Ch, invalid access code, as DOS 2
# refuses it.  Each refused AL is appended, one byte, to E:\SHARING.LOG, so
# that a test can see what was asked.  Every other request, the same open
# without a sharing mode among them, is passed on untouched.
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

LogName:
        .asciz  "E:\\SHARING.LOG"
RefusedCode:
        .byte   0

        .set    SharingModeBits, 0x70
        .set    InvalidAccessCode, 0x0C

DosHandler:
        cmp     $0x3D, %ah
        jne     Chain
        test    $SharingModeBits, %al
        jnz     RefuseSharing
Chain:
        ljmp    *%cs:PreviousHandler

RefuseSharing:
        call    LogRefusal
        mov     $InvalidAccessCode, %ax
        stc
# The caller's flags on the stack are left behind by lret $2: the carry
# flag of the answer is the current one.
        sti
        lret    $2

# AL: the refused code.  Appends it to the log, made when missing.  Keeps
# every register.
LogRefusal:
        push    %ax
        push    %bx
        push    %cx
        push    %dx
        push    %ds
        push    %cs
        pop     %ds
        mov     %al, RefusedCode
        mov     $0x3D01, %ax            # open the log to write it
        mov     $LogName, %dx
        call    CallPrevious
        jnc     LogOpened
        mov     $0x3C, %ah              # or make it
        xor     %cx, %cx
        mov     $LogName, %dx
        call    CallPrevious
        jc      LogDone
LogOpened:
        mov     %ax, %bx
        mov     $0x4202, %ax            # to its end
        xor     %cx, %cx
        xor     %dx, %dx
        call    CallPrevious
        mov     $0x40, %ah
        mov     $1, %cx
        mov     $RefusedCode, %dx
        call    CallPrevious
        mov     $0x3E, %ah
        call    CallPrevious
LogDone:
        pop     %ds
        pop     %dx
        pop     %cx
        pop     %bx
        pop     %ax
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

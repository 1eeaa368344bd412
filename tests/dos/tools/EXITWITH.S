# EXITWITH N
# Ends at once with exit code N (decimal, 0 to 255).  A missing, malformed or
# too large number ends with exit code 255 and a message, so that a test
# which expects 255 also passes the number explicitly.

        .code16
        .text
        .globl  _start
_start:
        cld
        mov     $0x81, %si
SkipBlanks:
        lodsb
        cmp     $' ', %al
        je      SkipBlanks
        cmp     $'\t', %al
        je      SkipBlanks
        xor     %bx, %bx                # the number so far
        xor     %cx, %cx                # digits seen
NextDigit:
        sub     $'0', %al
        cmp     $9, %al
        ja      EndOfNumber
        imul    $10, %bx, %bx
        xor     %ah, %ah
        add     %ax, %bx
        cmp     $255, %bx
        ja      BadNumber
        inc     %cx
        lodsb
        jmp     NextDigit
EndOfNumber:
        add     $'0', %al
        cmp     $'\r', %al
        je      CheckDigits
        cmp     $' ', %al
        je      CheckDigits
        cmp     $'\t', %al
        jne     BadNumber
CheckDigits:
        jcxz    BadNumber
        mov     %bl, %al
        mov     $0x4C, %ah
        int     $0x21

BadNumber:
        mov     $0x09, %ah
        mov     $Usage, %dx
        int     $0x21
        mov     $0x4CFF, %ax
        int     $0x21

Usage:
        .ascii  "usage: EXITWITH n (0 to 255)\r\n$"

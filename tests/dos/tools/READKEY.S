# READKEY [S|L|C|D]
# Reads keys and reports through the exit code:
#   READKEY     waits for one key (int 16h), exit code = its character code
#   READKEY S   waits for one key, exit code = its scan code
#   READKEY L   takes every waiting key, exit code = the last one's character
#               code (0 when none waits)
#   READKEY D   waits for one character through DOS (int 21h function 08h),
#               exit code = that character
#   READKEY C   takes every waiting key, exit code = how many there were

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
        and     $0xDF, %al              # upper case
        cmp     $'S', %al
        je      ScanCodeOfOneKey
        cmp     $'L', %al
        je      LastWaitingKey
        cmp     $'C', %al
        je      CountWaitingKeys
        cmp     $'D', %al
        je      CharacterThroughDos

        xor     %ah, %ah                # wait for a key
        int     $0x16
        jmp     ExitWithAl

ScanCodeOfOneKey:
        xor     %ah, %ah
        int     $0x16
        mov     %ah, %al
        jmp     ExitWithAl

LastWaitingKey:
        xor     %bl, %bl
NextLastKey:
        mov     $0x01, %ah              # is a key waiting?  ZF set when not
        int     $0x16
        jz      LastKeyFound
        xor     %ah, %ah
        int     $0x16
        mov     %al, %bl
        jmp     NextLastKey
LastKeyFound:
        mov     %bl, %al
        jmp     ExitWithAl

CountWaitingKeys:
        xor     %bl, %bl
NextCountedKey:
        mov     $0x01, %ah
        int     $0x16
        jz      CountDone
        xor     %ah, %ah
        int     $0x16
        inc     %bl
        jmp     NextCountedKey
CountDone:
        mov     %bl, %al
        jmp     ExitWithAl

CharacterThroughDos:
        mov     $0x08, %ah              # console input without echo
        int     $0x21

ExitWithAl:
        mov     $0x4C, %ah
        int     $0x21

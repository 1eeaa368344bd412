# KEYS KEY...
# Puts keys into the BIOS keyboard buffer (int 16h function 05h), so that
# the next program finds them typed ahead.  Each KEY is hexadecimal,
# separated by blanks, tabs or commas:
#   two digits  CC     a key with character code CC and the scan code that
#                      a US keyboard gives it (none above 7Fh), e.g. 0D Enter,
#                      1B Esc, 59 "Y"
#   four digits SSCC   the exact word that int 16h returns: scan code SS,
#                      character CC, e.g. 4800 cursor up, 3B00 F1, 1C0D Enter
# The buffer holds 15 keys.  Every key is checked before the first one is
# stored, so a bad command line leaves the buffer untouched.
# Exit code 0 when all keys are stored; 1 for a malformed key, 2 for more
# than 15 keys, 3 when the BIOS buffer is full.

        .code16
        .text
        .globl  _start
_start:
        cld
        mov     $0x81, %si
        mov     $Keys, %di
        xor     %bp, %bp                # keys parsed

NextKey:
        call    SkipSeparators
        cmpb    $'\r', (%si)
        je      StoreKeys
        call    ParseHex                # DX = value, CX = digits
        cmp     $2, %cx
        je      CharacterKey
        cmp     $4, %cx
        je      KeyWord
        jmp     MalformedKey
CharacterKey:
        xor     %dh, %dh
        test    %dl, %dl
        js      KeyWord                 # above 7Fh: no key of its own, scan code 0
        mov     %dx, %bx
        mov     ScanCodes(%bx), %dh
KeyWord:
        cmp     $15, %bp
        jae     TooManyKeys
        mov     %dx, %ax
        stosw
        inc     %bp
        jmp     NextKey

StoreKeys:
        mov     $Keys, %si
        mov     %bp, %bx
StoreNextKey:
        test    %bx, %bx
        jz      Done
        lodsw
        mov     %ax, %cx                # CH = scan code, CL = character
        mov     $0x05, %ah
        int     $0x16
        test    %al, %al                # AL = 1 when the buffer is full
        jnz     BufferFull
        dec     %bx
        jmp     StoreNextKey

Done:
        mov     $0x4C00, %ax
        int     $0x21
MalformedKey:
        mov     $Malformed, %dx
        mov     $0x4C01, %bx
        jmp     ExitWithMessage
TooManyKeys:
        mov     $TooMany, %dx
        mov     $0x4C02, %bx
        jmp     ExitWithMessage
BufferFull:
        mov     $Full, %dx
        mov     $0x4C03, %bx
ExitWithMessage:
        mov     $0x09, %ah
        int     $0x21
        mov     %bx, %ax
        int     $0x21

# Moves SI past blanks, tabs and commas.
SkipSeparators:
        lodsb
        cmp     $' ', %al
        je      SkipSeparators
        cmp     $'\t', %al
        je      SkipSeparators
        cmp     $',', %al
        je      SkipSeparators
        dec     %si
        ret

# Reads hexadecimal digits at SI up to a separator or the carriage return:
# DX = value, CX = number of digits (0 for anything that is not hex).
ParseHex:
        xor     %dx, %dx
        xor     %cx, %cx
NextDigit:
        lodsb
        cmp     $'\r', %al
        je      EndOfToken
        cmp     $' ', %al
        je      EndOfToken
        cmp     $'\t', %al
        je      EndOfToken
        cmp     $',', %al
        je      EndOfToken
        cmp     $4, %cx
        jae     NotHex                  # five digits or more
        sub     $'0', %al
        cmp     $9, %al
        jbe     HaveDigit
        and     $0xDF, %al              # lower case letters too
        sub     $'A'-'0', %al
        cmp     $5, %al
        ja      NotHex
        add     $10, %al
HaveDigit:
        shl     $4, %dx
        or      %al, %dl
        inc     %cx
        jmp     NextDigit
NotHex:
        xor     %cx, %cx
        ret
EndOfToken:
        dec     %si
        ret

Malformed:
        .ascii  "KEYS: each key is two or four hex digits\r\n$"
TooMany:
        .ascii  "KEYS: at most 15 keys fit the BIOS buffer\r\n$"
Full:
        .ascii  "KEYS: the BIOS keyboard buffer is full\r\n$"

# The scan code of each character code 00h-7Fh on a US keyboard: control
# characters are Ctrl with their letter, 08h Backspace, 09h Tab, 0Dh Enter,
# 1Bh Esc.
ScanCodes:
        .byte 0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x0E, 0x0F, 0x1C, 0x25, 0x26, 0x1C, 0x31, 0x18   # 00-0F
        .byte 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x01, 0x2B, 0x1B, 0x07, 0x0C   # 10-1F
        .byte 0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35   # 20-2F
        .byte 0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35   # 30-3F
        .byte 0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18   # 40-4F
        .byte 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C   # 50-5F
        .byte 0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18   # 60-6F
        .byte 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29, 0x0E   # 70-7F

# Past the end of the file: up to 15 parsed key words.
Keys:

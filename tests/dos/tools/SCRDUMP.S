# SCRDUMP FILE
# Writes the 4000 bytes of the text screen (80 x 25 character and attribute
# pairs) to FILE, creating or truncating it.  The screen is read from
# B800:0000, or from B000:0000 when the BIOS reports monochrome mode 7.
# Exit code 0 on success; 1 without a file name, 2 when the file cannot be
# created, 3 when writing or closing fails.
#
# The screen is copied into the program's own buffer first, so that DOS
# never has to write straight from video memory.

        .code16
        .text
        .globl  _start
_start:
        cld
        mov     $0x81, %si              # command tail, ends with a carriage return
        call    SkipBlanks
        mov     %si, %dx                # start of the file name
        call    SkipName
        cmp     %dx, %si
        je      NoFileName
        movb    $0, (%si)               # DOS wants the name as an ASCIIZ string

        mov     $0xB800, %bx            # colour text memory
        mov     $0x40, %ax
        mov     %ax, %es
        cmpb    $7, %es:0x49            # BIOS data: current video mode
        jne     CopyScreen
        mov     $0xB000, %bx            # monochrome text memory
CopyScreen:
        push    %ds
        pop     %es
        mov     $ScreenCopy, %di
        push    %ds
        mov     %bx, %ds
        xor     %si, %si
        mov     $2000, %cx
        rep     movsw
        pop     %ds

        mov     $0x3C, %ah              # create or truncate, normal attribute
        xor     %cx, %cx
        int     $0x21
        jc      CannotCreate
        mov     %ax, %bx
        mov     $0x40, %ah
        mov     $4000, %cx
        mov     $ScreenCopy, %dx
        int     $0x21
        jc      CannotWrite
        cmp     $4000, %ax
        jne     CannotWrite
        mov     $0x3E, %ah
        int     $0x21
        jc      CannotWrite
        mov     $0x4C00, %ax
        int     $0x21

NoFileName:
        mov     $0x4C01, %ax
        int     $0x21
CannotCreate:
        mov     $0x4C02, %ax
        int     $0x21
CannotWrite:
        mov     $0x4C03, %ax
        int     $0x21

# Moves SI past blanks and tabs.
SkipBlanks:
        lodsb
        cmp     $' ', %al
        je      SkipBlanks
        cmp     $'\t', %al
        je      SkipBlanks
        dec     %si
        ret

# Moves SI to the first blank, tab or carriage return.
SkipName:
        lodsb
        cmp     $' ', %al
        je      EndOfName
        cmp     $'\t', %al
        je      EndOfName
        cmp     $'\r', %al
        jne     SkipName
EndOfName:
        dec     %si
        ret

# Lies past the end of the file: a COM program owns its whole segment.
ScreenCopy:

# PLANT LETTER
# Stays resident holding one byte pattern of a memory-resident virus, as the
# memory scan of the program compares it, and nothing else: a test fixture,
# no code of any virus.  LETTER picks the pattern:
#   J Jesus        P PifPaf       C Coincidence   A Andromeda 1.1
#   M COMcom       X Alex         Y Yankee 44     D Dir2Fat
#   L LEGOzz, the whole virus: both copies 2816 bytes apart, each with its
#     far jump (9Dh EAh and a four-byte target) at +220h
#   S LEGOzz, the sequence alone: the first copy without the second
#
# The resident block is 6 KB of 00h at a fixed offset in PLANT's segment,
# the pattern's scan position at block + 400h, so that everything the scan
# may write around a match (from 12Ch before the position to 12CFh after it)
# stays inside the block.  Before going resident PLANT writes E:\PLANT.LOC,
# six bytes: the block's offset, its segment and its length, little-endian
# words, for PEEK to find it again.
#
# The scanner walks all conventional memory, PLANT's own image included, so
# the patterns are kept here with every byte complemented (XOR FFh) and are
# decoded byte by byte straight into the block: the chosen pattern exists
# once, in the block, and the others nowhere.  The environment block is
# given back to DOS.
# Exit code 1 for a missing or unknown letter, 2 when PLANT.LOC cannot be
# written; PLANT does not stay resident then.

        .code16
        .text
        .globl  _start
_start:
        cld
        mov     $0x81, %si              # command tail
SkipBlanks:
        lodsb
        cmp     $' ', %al
        je      SkipBlanks
        cmp     $'\t', %al
        je      SkipBlanks
        and     $0xDF, %al              # upper case
        mov     %al, %bl
        mov     $Patterns, %si
FindPattern:
        mov     (%si), %al
        test    %al, %al
        jz      UnknownLetter
        cmp     %bl, %al
        je      FoundPattern
        call    SkipPattern
        jmp     FindPattern

FoundPattern:
        push    %si
        mov     $Block, %di             # a fresh block of 00h
        mov     $BlockLength, %cx
        xor     %al, %al
        rep     stosb
        pop     %si
        call    DecodePattern
        call    WriteLocation
        jc      CannotWriteLocation

        mov     0x2C, %es               # the environment block
        mov     $0x49, %ah
        int     $0x21
        movw    $0, 0x2C

        # Keep the PSP, the code and the block, in paragraphs.
        mov     $((Block - _start + 0x100 + BlockLength + 15) / 16), %dx
        mov     $0x3100, %ax
        int     $0x21

UnknownLetter:
        mov     $UsageText, %dx
        mov     $0x09, %ah
        int     $0x21
        mov     $0x4C01, %ax
        int     $0x21
CannotWriteLocation:
        mov     $0x4C02, %ax
        int     $0x21

# SI at a pattern's record: its letter, its count of pieces, then each piece
# as a word offset from the scan position, a byte count and the complemented
# bytes.  Moves SI past the record.
SkipPattern:
        inc     %si
        lodsb
        xor     %ch, %ch
        mov     %al, %cl                # pieces
NextSkippedPiece:
        add     $2, %si
        lodsb
        xor     %ah, %ah
        add     %ax, %si
        loop    NextSkippedPiece
        ret

# SI at a pattern's record: puts its pieces into the block.
DecodePattern:
        inc     %si
        lodsb
        xor     %ch, %ch
        mov     %al, %cl                # pieces
NextPiece:
        push    %cx
        lodsw
        add     $(Block + PatternPosition), %ax
        mov     %ax, %di
        lodsb
        xor     %ch, %ch
        mov     %al, %cl
DecodeByte:
        lodsb
        xor     $0xFF, %al
        stosb
        loop    DecodeByte
        pop     %cx
        loop    NextPiece
        ret

# E:\PLANT.LOC: offset, segment and length of the block.  Carry set when
# it cannot be written whole.
WriteLocation:
        mov     %cs, Location+2
        mov     $0x3C, %ah
        xor     %cx, %cx
        mov     $LocationFileName, %dx
        int     $0x21
        jc      LocationWritten
        mov     %ax, %bx
        mov     $0x40, %ah
        mov     $6, %cx
        mov     $Location, %dx
        int     $0x21
        jc      LocationWritten
        cmp     $6, %ax
        jne     LocationShort
        mov     $0x3E, %ah
        int     $0x21
        jmp     LocationWritten
LocationShort:
        stc
LocationWritten:
        ret

        .set    BlockLength, 0x1800
        .set    PatternPosition, 0x400

Location:
        .word   Block, 0, BlockLength
LocationFileName:
        .asciz  "E:\\PLANT.LOC"
UsageText:
        .ascii  "PLANT: one of J P C A M X Y D L S, the pattern to keep resident\r\n$"

# One piece of a pattern: its offset from the scan position and its bytes,
# each complemented.
        .macro  Piece offset:req, bytes:vararg
        .word   \offset
        .byte   (PieceEnd\@ - PieceStart\@)
PieceStart\@:
        .irp    value, \bytes
        .byte   (\value) ^ 0xFF
        .endr
PieceEnd\@:
        .endm

# The far jump of a LEGOzz copy: 9Dh EAh, then a target address that the
# scan must keep (1234h:5678h).
        .set    LegozzJump, 0x220

Patterns:
        .byte   'J', 1
        Piece   0x00, 0x81,0xFA,0xFF,0x9F,0x75,0x03,0xEB,0x1B,0x90,0x07,0x2E,0x8C
        .byte   'P', 1
        Piece   0x0C, 0xFE,0x4B,0xCD,0x21,0x81,0xFF,0x00,0x01,0x72,0x47,0x8C,0xD8
        .byte   'C', 1
        Piece   0x2F, 0x52,0x5F,0xB8,0x00,0x43,0xCD,0x47,0x1E,0x33,0xC0,0x8E,0xD8
        .byte   'A', 1
        Piece   0x07, 0x75,0x03,0xE9,0xE8,0x00,0x80,0xFC,0x30,0x75,0x09
        .byte   'M', 1
        Piece   0x00, 0x87,0xF9,0x00,0x1E,0x07,0xBE,0xF9,0x00,0x03,0xF3,0xBF,0x0D
        .byte   'X', 1
        Piece   0x00, 0xFC,0x3D,0x00,0x4B,0x74,0x41,0x3D,0x00,0x6C,0x75
        .byte   'Y', 1
        Piece   0x00, 0x2C,0x00,0xF8,0xB8,0x03,0xC6,0xCD,0x21,0x5B,0x73,0x07,0x58
        .byte   'D', 1
        Piece   0x00, 0xB4,0x30,0xE8,0x24,0x01,0x3C,0x04,0x19,0xF6,0xC6,0x06,0x65
        .byte   'L', 4
        Piece   0x3A, 0x3D,0x75,0x75,0x74,0x17,0x9D,0xE9,0xDE,0x01,0x2E
        Piece   LegozzJump, 0x9D,0xEA,0x78,0x56,0x34,0x12
        Piece   0xB00 + 0x3A, 0x3D,0x75,0x75,0x74,0x17,0x9D,0xE9,0xDE,0x01,0x2E
        Piece   0xB00 + LegozzJump, 0x9D,0xEA,0x78,0x56,0x34,0x12
        .byte   'S', 2
        Piece   0x3A, 0x3D,0x75,0x75,0x74,0x17,0x9D,0xE9,0xDE,0x01,0x2E
        Piece   LegozzJump, 0x9D,0xEA,0x78,0x56,0x34,0x12
        .byte   0

# Lies past the end of the file: a COM program owns its whole segment.
        .balign 16
Block:

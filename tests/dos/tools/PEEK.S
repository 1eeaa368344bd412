# PEEK
# Writes the resident block of PLANT, as it stands now, to E:\PLANT.BIN, so
# that a test can see what a program that ran in between wrote into it.
# The block is found through E:\PLANT.LOC, which PLANT wrote: its offset,
# segment and length as little-endian words.
# Exit code 0 on success; 1 when PLANT.LOC cannot be read, 2 when PLANT.BIN
# cannot be created, 3 when writing or closing it fails.

        .code16
        .text
        .globl  _start
_start:
        mov     $0x3D00, %ax            # open for reading
        mov     $LocationFileName, %dx
        int     $0x21
        jc      CannotReadLocation
        mov     %ax, %bx
        mov     $0x3F, %ah
        mov     $6, %cx
        mov     $Location, %dx
        int     $0x21
        jc      CannotReadLocation
        cmp     $6, %ax
        jne     CannotReadLocation
        mov     $0x3E, %ah
        int     $0x21

        mov     $0x3C, %ah              # create or truncate, normal attribute
        xor     %cx, %cx
        mov     $BlockFileName, %dx
        int     $0x21
        jc      CannotCreate
        mov     %ax, %bx
        mov     $0x40, %ah
        mov     Location+4, %cx         # length
        mov     Location, %dx           # offset
        push    %ds
        mov     Location+2, %ds         # segment
        int     $0x21
        pop     %ds
        jc      CannotWrite
        cmp     Location+4, %ax
        jne     CannotWrite
        mov     $0x3E, %ah
        int     $0x21
        jc      CannotWrite
        mov     $0x4C00, %ax
        int     $0x21

CannotReadLocation:
        mov     $0x4C01, %ax
        int     $0x21
CannotCreate:
        mov     $0x4C02, %ax
        int     $0x21
CannotWrite:
        mov     $0x4C03, %ax
        int     $0x21

LocationFileName:
        .asciz  "E:\\PLANT.LOC"
BlockFileName:
        .asciz  "E:\\PLANT.BIN"
Location:
        .word   0, 0, 0

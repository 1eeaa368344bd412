# CLOCK S | CLOCK E
# Notes the emulated time, for the timing of a run between the two: S first
# sets channel 0 of the timer to count down by one from 65536 at every
# clock (mode 2: the 18.2 ticks a second stay as they were, while the usual
# mode 3 counts by two and passes the range twice per tick), then writes
# E:\CLOCK1.BIN; E writes E:\CLOCK2.BIN.  Each file holds the BIOS tick
# count (dword at 0040:006Ch) and the timer count read with it (word), both
# little-endian: the time between the two readings is
# (ticks2 - ticks1) * 65536 + count1 - count2 clocks of 1,193,182 Hz.
# Exit code 0 on success; 1 for another word, 2 when the file cannot be
# written.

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
        mov     $EndFileName, %dx
        cmp     $'E', %al
        je      ReadClock
        mov     $StartFileName, %dx
        cmp     $'S', %al
        jne     BadWord
        cli
        mov     $0x34, %al              # channel 0, low then high byte, mode 2
        out     %al, $0x43
        xor     %al, %al                # 0: a count of 65536
        out     %al, $0x40
        out     %al, $0x40
        sti

# Interrupts stay enabled: a tick that comes between the two looks at the
# tick count is counted at once, and the reading is taken again.
ReadClock:
        mov     $0x40, %ax
        mov     %ax, %es
ReadAgain:
        mov     %es:0x6C, %bx
        mov     %es:0x6E, %cx
        xor     %al, %al                # latch channel 0
        out     %al, $0x43
        in      $0x40, %al
        mov     %al, %ah
        in      $0x40, %al
        xchg    %al, %ah
        cmp     %es:0x6C, %bx
        jne     ReadAgain
        cmp     %es:0x6E, %cx
        jne     ReadAgain
        mov     %bx, Reading
        mov     %cx, Reading+2
        mov     %ax, Reading+4

        mov     $0x3C, %ah              # create or truncate, normal attribute
        xor     %cx, %cx
        int     $0x21
        jc      CannotWrite
        mov     %ax, %bx
        mov     $0x40, %ah
        mov     $6, %cx
        mov     $Reading, %dx
        int     $0x21
        jc      CannotWrite
        cmp     $6, %ax
        jne     CannotWrite
        mov     $0x3E, %ah
        int     $0x21
        jc      CannotWrite
        mov     $0x4C00, %ax
        int     $0x21

BadWord:
        mov     $0x4C01, %ax
        int     $0x21
CannotWrite:
        mov     $0x4C02, %ax
        int     $0x21

StartFileName:
        .asciz  "E:\\CLOCK1.BIN"
EndFileName:
        .asciz  "E:\\CLOCK2.BIN"
Reading:
        .word   0, 0, 0

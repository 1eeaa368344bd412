/* TUBRAN.COM: one 64 KB segment.  DOS loads the file at offset 100h, right
   after the program segment prefix; .bss follows the file in memory, and the
   stack grows down from the top of the segment.  The link fails when code,
   data, .bss and the stack's room do not fit. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(ComStart)

__stack_top = 0xFFFC;
__stack_reserve = 8K;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.comstart))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }
    .data : {
        *(.data .data.*)
    }
    __image_end = .;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
        *(.fini_array .fini_array.* .dtors .dtors.*)
    }
}

ASSERT(__bss_end + __stack_reserve <= __stack_top,
       "TUBRAN.COM: code, data, .bss and 8 KB of stack do not fit in one 64 KB segment")
ASSERT(__image_end - 0x100 <= 0xFF00, "TUBRAN.COM: the file is longer than a .COM file may be")

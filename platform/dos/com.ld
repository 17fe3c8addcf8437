/* A .COM program: one segment, the image loaded at offset 0x100 behind the PSP. The install part
   of a resident program, linked against its resident image (ld -R), begins where that image
   ends, at __resident_end, with the entry first: where the image's header jumps. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

__command_tail = 0x80;

SECTIONS
{
  . = DEFINED(__resident_end) ? __resident_end : 0x100;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  ASSERT(_start == ADDR(.text), "the entry must come first")
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*) .init_array))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  __image_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    __bss_end = .;
  }
  /* Sections that ld makes for position-independent code, which these programs never use. */
  .unused : { *(.got .got.plt .igot.plt .iplt .rel.*) }
  ASSERT(SIZEOF(.unused) == 0, "position-independent code in a .COM program")
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}

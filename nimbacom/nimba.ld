/* NIMBA.COM: the resident part first (the header with the signature at offset 0x103, then the
   code, data and stack of every "res_" object), cut at __resident_end; behind it the install
   part, which DOS takes back when the program stays resident. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

__command_tail = 0x80;

SECTIONS
{
  . = 0x100;
  .resident : {
    KEEP(*(.text.header))
    *res_*.o(.text .text.*)
    *res_*.o(.rodata .rodata.*)
    *res_*.o(.data .data.*)
    *res_*.o(.bss .bss.* COMMON)
    . = ALIGN(16);
    __resident_end = .;
  }
  ASSERT(nimba_signature == 0x103, "the signature must lie at offset 0x103")
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*) .init_array))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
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

/* NIMBA.COM's resident image, linked on its own: the header with the signature at offset 0x103,
   then the code, data and stack of the resident part, cut at __resident_end. DOS keeps it when
   the program stays resident; the install part is linked behind it (com.ld) and is given back. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(nimba_header)

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.text.header))
    *(.text .text.*)
  }
  ASSERT(nimba_signature == 0x103, "the signature must lie at offset 0x103")
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* Uninitialised data, held in the file as zeros; whole paragraphs, as DOS keeps them. */
  .bss : {
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
  }
  __resident_end = .;
  /* Constructors would run only in the install part, and none of the resident code needs any. */
  .init_array : { *(.init_array .init_array.*) }
  ASSERT(SIZEOF(.init_array) == 0, "a constructor in the resident part")
  /* Sections that ld makes for position-independent code, which these programs never use. */
  .unused : { *(.got .got.plt .igot.plt .iplt .rel.*) }
  ASSERT(SIZEOF(.unused) == 0, "position-independent code in a .COM program")
  /* The debug information of the build's size report; not loaded. */
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_str 0 : { *(.debug_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_frame 0 : { *(.debug_frame) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}

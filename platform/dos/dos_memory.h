// The DOS services that a resident program may call from its interrupt handlers besides the
// platform's far reads: the BIOS clock, far writes and DOS memory blocks. Plain declarations
// without inline instructions, so that a Linux build of such a program can supply them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform.h"

// The BIOS tick count at 0040:006C: 0 at midnight, one more about 18.2 times a second, back to 0
// after 0x1800B0, when the BIOS also sets its midnight flag at 0040:0070 (which DOS takes).
uint32_t dos_bios_ticks(void);

// Copies `count` bytes from `source` to the far address `at`; the offset wraps within the
// segment, as the processor's string moves do.
void dos_write_far(FarAddress at, const void* source, uint16_t count);

// DOS memory: allocates a block of `paragraphs` 16-byte units (int 21h AH=48h; false when DOS
// has not enough), frees one (AH=49h), and reads and sets the PSP that DOS takes for the running
// program (AH=51h, AH=50h): the owner of the blocks it allocates and of the files it opens.
bool dos_allocate(uint16_t paragraphs, uint16_t* segment);
void dos_free_block(uint16_t segment);
uint16_t dos_current_psp(void);
void dos_set_psp(uint16_t psp);

// DOS 5's allocation strategy (int 21h AX=5800h reads it, AX=5801h sets it: 0 first fit, 1 best
// fit, 2 last fit; 40h added searches upper memory only, 80h upper memory first) and the link of
// upper memory into the chain of blocks (AX=5802h, AX=5803h: 1 linked, 0 not).
uint16_t dos_strategy(void);
void dos_set_strategy(uint16_t strategy);
uint16_t dos_umb_link(void);
void dos_set_umb_link(uint16_t link);
// The largest block DOS could allocate now under the strategy in force, in paragraphs (AH=48h
// with BX=FFFFh, which fails and answers it).
uint16_t dos_largest_block(void);

// A call of the XMS driver: AX (AH the function), BX, DX, and SI with DS:SI in the program's own
// segment going in; AX, BX and DX coming back.
struct XmsRegs {
  uint16_t ax;
  uint16_t bx;
  uint16_t dx;
  uint16_t si;
};
// The record of an XMS move (function 0Bh, DS:SI): the length, which must be even, then the
// source's handle and offset and the destination's. Handle 0 stands for conventional memory,
// its offset then a segment (high word) and an offset.
struct XmsMove {
  uint32_t length;
  uint16_t source_handle;
  uint32_t source_offset;
  uint16_t dest_handle;
  uint32_t dest_offset;
} __attribute__((packed));
static_assert(sizeof(XmsMove) == 16, "the XMS driver's move record");

// Calls the driver whose entry is the far address `entry` (offset, then segment, as a far call
// reads it).
void xms_call(const uint16_t* entry, XmsRegs* regs);

// A call of the EMS driver (int 67h): AX (AH the function), BX and DX going in and coming back;
// the driver answers its status in AH, 0 when done.
struct EmsRegs {
  uint16_t ax;
  uint16_t bx;
  uint16_t dx;
};
void ems_call(EmsRegs* regs);

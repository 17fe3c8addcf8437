// DOS services used by the platform layer and by the resident stand-in driver's host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dos_memory.h"
#include "platform.h"

// Writes `count` bytes to DOS file handle `handle` (int 21h AH=40h); gives the number written,
// or -1 on error.
int dos_write(uint16_t handle, const char* data, uint16_t count);

// The segment of the running program's PSP (the .COM's own segment).
inline uint16_t dos_code_segment(void) {
  uint16_t segment;
  asm("movw %%cs, %0" : "=r"(segment));
  return segment;
}

// The offset of `object` in the program's one segment.
inline uint16_t dos_offset(const void* object) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object));
}

// Sets interrupt vector `vector` to `handler` (int 21h AH=25h).
void dos_set_vector(uint8_t vector, FarAddress handler);

// The XMS driver's entry (offset, then segment, as a far call reads it) into `entry`, or false
// when there is no XMS driver (int 2Fh AX=4300h, AX=4310h).
bool dos_find_xms(uint16_t* entry);

// The page frame's segment of an EMS driver of version 4.0 or later that answers its status
// call with 0 into `frame`, or false when there is none: the driver's name "EMMXXXX0" lies at
// offset 0Ah of its interrupt vector's (67h) segment (then AH=40h, 46h, 41h).
bool dos_find_ems(uint16_t* frame);

// The segment of DOS's first memory control block, the head of the chain of its memory blocks
// (int 21h AH=52h). Each block begins with one: a byte 'M' ('Z' for the last block), the
// segment of the PSP that owns the block (0 when free) and the block's size in paragraphs, the
// block itself following it. Only for a running program.
uint16_t dos_first_memory_block(void);

// Ends the program with `status` (int 21h AH=4Ch).
[[noreturn]] void dos_exit(uint8_t status);

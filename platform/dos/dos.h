// DOS services used by the platform layer and by the resident stand-in driver's host.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// The BIOS tick counter at 0040:006C (about 18.2 ticks a second, back to 0 at midnight).
uint32_t dos_bios_ticks(void);

// Writes `count` bytes from `source` to the far address `at`.
void dos_write_far(FarAddress at, const void* source, uint16_t count);

// DOS memory: allocates a block of `paragraphs` 16-byte units (int 21h AH=48h; false when DOS
// has not enough), frees one (AH=49h), and reads and sets the PSP that DOS takes for the running
// program (AH=51h, AH=50h): the owner of the blocks it allocates and of the files it opens.
bool dos_allocate(uint16_t paragraphs, uint16_t* segment);
void dos_free_block(uint16_t segment);
uint16_t dos_current_psp(void);
void dos_set_psp(uint16_t psp);

// The segment of DOS's first memory control block, the head of the chain of its memory blocks
// (int 21h AH=52h). Each block begins with one: a byte 'M' ('Z' for the last block), the
// segment of the PSP that owns the block (0 when free) and the block's size in paragraphs, the
// block itself following it. Only for a running program.
uint16_t dos_first_memory_block(void);

// Ends the program with `status` (int 21h AH=4Ch).
[[noreturn]] void dos_exit(uint8_t status);

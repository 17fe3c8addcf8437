// DOS services used by the platform layer and by the resident stand-in driver's host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// Writes `count` bytes to DOS file handle `handle` (int 21h AH=40h); gives the number written,
// or -1 on error.
int dos_write(uint16_t handle, const char* data, uint16_t count);

// The segment of the running program's PSP (the .COM's own segment).
uint16_t dos_code_segment(void);

// The offset of `object` in the program's one segment.
uint16_t dos_offset(const void* object);

// Sets interrupt vector `vector` to `handler` (int 21h AH=25h).
void dos_set_vector(uint8_t vector, FarAddress handler);

// The BIOS tick counter at 0040:006C (about 18.2 ticks a second, back to 0 at midnight).
uint32_t dos_bios_ticks(void);

// Writes `count` bytes from `source` to the far address `at`.
void dos_write_far(FarAddress at, const void* source, uint16_t count);

// Ends the program with `status` (int 21h AH=4Ch).
[[noreturn]] void dos_exit(uint8_t status);

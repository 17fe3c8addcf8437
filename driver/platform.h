// The operations through which the programs reach the machine; each platform folder defines them.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct DriverRegs;

// A real-mode far address.
struct FarAddress {
  uint16_t segment;
  uint16_t offset;
};

// The program itself, called by the platform's start-up with the command-line words (without the
// program's name) in a modifiable list that ends with a null entry. Its result is the exit status.
int program_main(int count, char** words);

// The far address of the routine that handles interrupt `vector`.
FarAddress plat_read_vector(uint8_t vector);

// Copies `count` bytes found at `at` into `dest`. Every address answers.
void plat_read_far(FarAddress at, void* dest, uint16_t count);

// Issues software interrupt `vector` with ax, bx, cx, dx, si and di loaded from `regs` while the
// program's data segment is the current data segment; stores the six registers as the handler
// left them back into `regs` and sets cflag to 1 when the carry flag is set, else 0.
void plat_driver_interrupt(uint8_t vector, DriverRegs* regs);

// Calls `entry` the way an interrupt handler is entered (flags pushed, far call) with the six
// registers loaded from `regs`, and stores them back as the routine left them.
void plat_far_call(FarAddress entry, DriverRegs* regs);

// The offset of `object`, `size` bytes long, in the program's data segment, for handing it to
// the driver as a near address (AX) or, with plat_data_segment(), as a far address (DX:AX). The
// driver may read those bytes through that address during the driver calls that follow.
uint16_t plat_near_address(const void* object, uint16_t size);
uint16_t plat_data_segment(void);

// Console output on standard output, printf-style. The formats the programs use: %s %d %u %x %X
// %c %%, with the '-' and '0' flags and a width.
void plat_printf(const char* format, ...);

// The same formats into `buffer`, which always ends with a zero byte; output that does not fit
// in `size` bytes is cut.
void plat_snprintf(char* buffer, size_t size, const char* format, ...);

// Files, opened for reading without text translation. A name follows the platform's file-name
// rules. Open gives a handle of 0 or more, or -1 when the file cannot be opened; read gives the
// number of bytes read (0 at the end of the file) or -1 on error.
int plat_file_open(const char* name);
// Whether `c` separates the folders of a file name: "\" on every platform, "/" too on Linux.
int plat_is_separator(char c);
int plat_file_read(int handle, void* buffer, uint16_t count);
void plat_file_close(int handle);

// Keyboard: whether a key is waiting (it is not taken; the check may block a few milliseconds),
// and reading one key without echo, which gives its character code (ESC is 27).
int plat_key_waiting(void);
int plat_read_key(void);

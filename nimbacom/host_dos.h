// The DOS calls that NIMBA.COM's resident host (nimba_resident.cpp) makes besides the platform's
// far reads and files. NIMBA.COM takes them from the DOS runtime (dos.h), where the program's
// segment and an object's offset in it are inline instructions. The host's Linux build for its
// tests (NIMBACOM_FAKE_DOS) declares those two as plain functions instead; its tests define all
// of them against a model of the machine: real-mode memory, the BIOS clock, DOS memory blocks.
#pragma once

#include <stdint.h>

#include "platform.h"

#if defined(NIMBACOM_FAKE_DOS)
// The segment of the resident program, which is also its PSP.
uint16_t dos_code_segment(void);
// The offset of `object` in that segment.
uint16_t dos_offset(const void* object);
#else
#include "dos.h"
#endif

// Declared here for both builds, so that NIMBA.COM's build checks these against the runtime's.
// The BIOS tick count at 0040:006C: 0 at midnight, one more about 18.2 times a second, back to 0
// after 0x1800B0, when the BIOS also sets its midnight flag at 0040:0070 (which DOS takes).
uint32_t dos_bios_ticks(void);
// Copies `count` bytes from `source` to the far address `at`; the offset wraps within the
// segment, as the processor's string moves do.
void dos_write_far(FarAddress at, const void* source, uint16_t count);
// DOS memory blocks (int 21h AH=48h, AH=49h) and the PSP in force (AH=51h, AH=50h), which owns
// the blocks DOS allocates.
bool dos_allocate(uint16_t paragraphs, uint16_t* segment);
void dos_free_block(uint16_t segment);
uint16_t dos_current_psp(void);
void dos_set_psp(uint16_t psp);

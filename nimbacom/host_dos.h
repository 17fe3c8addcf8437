// The DOS calls that NIMBA.COM's resident host (nimba_resident.cpp) makes besides the platform's
// far reads and files. NIMBA.COM takes them from the DOS runtime (dos.h), where the program's
// segment and an object's offset in it are inline instructions. The host's Linux build for its
// tests (NIMBACOM_FAKE_DOS) declares those two as plain functions instead and takes the rest from
// dos_memory.h alone; its tests define all of them against a model of the machine: real-mode
// memory, the BIOS clock, DOS memory blocks.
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

#include "dos_memory.h"

// NIMBA.COM: what the resident part keeps and what the install part reaches in it.
#pragma once

#include <stdint.h>

#include "nimba/nimba.h"
#include "platform/platform.h"

// The resident host's own state beside the model's: the clock and the vector it took over.
struct NimbaHost {
  uint32_t last_ticks;       // the BIOS tick count at the clock's last reading
  uint32_t elapsed_ms;       // milliseconds counted from the ticks since the load
  uint32_t tick_rest;        // remainder of the ticks-to-milliseconds conversion
  uint32_t clock_offset_ms;  // added by "NIMBA advance"
  FarAddress old_vector;     // the handler the vector had before the load
};

// Both live in the resident part; a second NIMBA.COM finds them at the same offsets in the
// resident copy's segment, since both copies are the same program.
extern NimbaState nimba_state;
extern NimbaHost nimba_host;

// The entry stubs of the resident part: the driver interrupt and the FM music driver's entry.
extern "C" void nimba_interrupt_stub(void);
extern "C" void nimba_entry_stub(void);

// The end of the resident part: everything below this offset stays in memory.
extern "C" char __resident_end[];

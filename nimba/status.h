// The stand-in driver's status report and the names it uses, shared by both control programs:
// `nimba status` on Linux and `NIMBA status` on DOS print the same lines.
#pragma once

#include <stdint.h>

#include "nimba.h"

// The sources as the report names them, by source number.
extern const char* const status_source_names[];
// The MIDI formats of MIDI_SET_FORMAT, by number; the table ends with an empty entry.
extern const char* const status_midi_format_names[];

// "none", "defined", "running" or "paused"; "?" for any other phase.
const char* status_phase_name(uint16_t phase);

// The message (a format taking FAILURE_SLOTS) when `fail` finds every slot taken.
extern const char STATUS_NO_ROOM[];

// Prints the driver through plat_printf, from "driver:" to "clock offset:": whether it is
// loaded, its vector, sub-drivers, every source's levels and action, both music sides, the MIDI
// format, the pending failures and the host's clock offset.
void status_print(const NimbaState* state, long clock_offset_ms);

// Prints the names and numbers of the driver functions that `fail` takes, two to a line.
void status_print_functions(void);

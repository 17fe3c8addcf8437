// The hosted platform's bridge to the stand-in driver, which runs in-process on Linux.
#pragma once

#include <stdint.h>

#include "driver.h"
#include "platform.h"

// The handler of `vector` when the stand-in is loaded and hooks it; false for every other vector.
bool standin_read_vector(uint8_t vector, FarAddress* handler);

// The byte at `at` when it lies in the stand-in's memory (its signature, its music buffers);
// false for every other address.
bool standin_read_far(FarAddress at, uint8_t* byte);

// From now on the program's driver calls are held in runs: from the first call that changes the
// driver, the driver keeps its state in this process, under its lock, and writes it once when
// standin_settle comes. The runtime settles before anything the program does can be seen or
// waited on: before output is written, before a key check or any wait, and at exit. Another
// program sees all of a run or none of it, and a run killed before it settles leaves the driver
// as it was.
void standin_hold_runs(void);

// Whether a run of calls is held and not yet written.
bool standin_unsettled(void);

// Writes the run held, if any, and lets the driver's lock go.
void standin_settle(void);

// A driver interrupt at the stand-in's vector, `caller_ds` being the program's data segment.
void standin_interrupt(DriverRegs* regs, uint16_t caller_ds);

// A far call into `entry`; false when `entry` is none of the stand-in's entry points.
bool standin_far_call(FarAddress entry, DriverRegs* regs);

// For a loop that waits on FM_STATUS: how many milliseconds may pass before the FM music's next
// event is due, by the state as the last call left it (0: at once), or -1 when no FM music plays.
int standin_fm_quiet_ms(void);

// A descriptor that becomes readable when the stand-in's state file is replaced or removed (a
// program changed the driver), to be drained with read; -1 when there is none.
int standin_change_fd(void);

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

// A driver interrupt at the stand-in's vector, `caller_ds` being the program's data segment.
void standin_interrupt(DriverRegs* regs, uint16_t caller_ds);

// A far call into `entry`; false when `entry` is none of the stand-in's entry points.
bool standin_far_call(FarAddress entry, DriverRegs* regs);

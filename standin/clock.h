// The stand-in's clock, which the model reads through nimba_now_ms: the real time, read once as
// a transaction begins so that all of one call sees one moment, plus the clock offset of the
// state that the call works on (`nimba advance` moves it on). Outside a transaction it is the
// real time alone.
#pragma once

#include <stdint.h>

#include "state_file.h"

// Reads the real time for the transaction that begins.
void clock_begin(void);

// From now on the clock adds the clock offset of `state`; null ends the transaction's clock.
void clock_follow(const HostedState* state);

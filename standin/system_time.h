// What the stand-in asks of the system's time: the real time for its clock, and for a wait on a
// lock the time gone by and a pause. The programs link the system's (system_time.cpp); a test
// links a time of its own that it sets, whose pause moves it on at once.
#pragma once

#include <stdint.h>

// Milliseconds since 1970.
int64_t system_time_ms(void);
// Milliseconds on a clock that never goes back.
int64_t system_steady_ms(void);
// Waits `ms` milliseconds.
void system_pause_ms(uint32_t ms);

// The time the stand-in reads in the tests that link this: the real time that its clock starts
// from is set by the test, never the system's, so that a test moves it on instead of waiting.
// A wait for a lock waits as the system's does, unless the test makes its waits take no time.
#pragma once

#include <stdint.h>

namespace test_time {

// Milliseconds since 1970; starts at a moment of 2027.
extern int64_t now_ms;

// When set, a wait for a lock takes no time: each of its pauses moves the steady clock (and
// now_ms) on at once and then calls this.
extern void (*on_pause)(void);

}  // namespace test_time

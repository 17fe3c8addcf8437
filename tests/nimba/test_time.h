// The time the stand-in's clock reads in the tests that link this: set by the test, never the
// system's, so that a test moves it on instead of waiting.
#pragma once

#include <stdint.h>

namespace test_time {

// Milliseconds since 1970; starts at a moment of 2027.
extern int64_t now_ms;

}  // namespace test_time

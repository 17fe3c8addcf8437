// The system's time for the stand-in; tests link a time of their own instead.
#include "system_time.h"

#include <time.h>

namespace {

int64_t milliseconds(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int64_t system_time_ms(void) {
  return milliseconds(CLOCK_REALTIME);
}

int64_t system_steady_ms(void) {
  return milliseconds(CLOCK_MONOTONIC);
}

void system_pause_ms(uint32_t ms) {
  struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

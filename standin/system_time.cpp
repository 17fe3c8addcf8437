// The time of the system, for the stand-in's clock; tests link a time of their own instead.
#include <time.h>

#include "clock.h"

int64_t system_time_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The stand-in's time for tests: the real time that the test set, and waits of the system's own
// or, when the test asks, of no time at all.
#include "nimba/test_time.h"

#include <time.h>

#include "system_time.h"

namespace test_time {

int64_t now_ms = 1800000000000;
void (*on_pause)(void) = nullptr;

}  // namespace test_time

namespace {

int64_t steady_ms = 0;

}  // namespace

int64_t system_time_ms(void) {
  return test_time::now_ms;
}

int64_t system_steady_ms(void) {
  if (test_time::on_pause != nullptr) {
    return steady_ms;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void system_pause_ms(uint32_t ms) {
  if (test_time::on_pause == nullptr) {
    struct timespec pause = {0, static_cast<long>(ms) * 1000000};
    nanosleep(&pause, nullptr);
    return;
  }
  steady_ms += ms;
  test_time::now_ms += ms;
  test_time::on_pause();
}

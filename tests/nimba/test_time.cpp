// The stand-in's time for tests: what the test set.
#include "nimba/test_time.h"

#include "clock.h"

namespace test_time {

int64_t now_ms = 1800000000000;

}  // namespace test_time

int64_t system_time_ms(void) {
  return test_time::now_ms;
}

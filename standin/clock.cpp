// The stand-in's clock: the model's clock hook on the real time and the state's clock offset.
#include "clock.h"

#include "nimba.h"
#include "system_time.h"

namespace {

// The transaction's moment, and the state whose offset counts (null outside a transaction).
struct Clock {
  int64_t begun_ms;
  const HostedState* state;
};

Clock clock = {0, nullptr};

}  // namespace

void clock_begin(void) {
  clock.begun_ms = system_time_ms();
}

void clock_follow(const HostedState* state) {
  clock.state = state;
}

uint32_t nimba_now_ms(void) {
  int64_t now =
      clock.state != nullptr ? clock.begun_ms + clock.state->clock_offset_ms : system_time_ms();
  return static_cast<uint32_t>(static_cast<uint64_t>(now));
}

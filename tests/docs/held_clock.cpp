// Holds the wall clock still for the programs of the guides' Linux transcripts (loaded with
// LD_PRELOAD): the stand-in driver's clock is the wall clock plus what `nimba advance` added, so
// with the wall clock held a transcript prints the same times however long its commands take.
// The other clocks run as usual.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// 2027-01-01 00:00:00 UTC.
const time_t HELD_SECONDS = 1798761600;

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    now->tv_sec = HELD_SECONDS;
    now->tv_nsec = 0;
    return 0;
  }
  return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
}

// NIMBA's clock: bringing its state up to the clock, and a 32-bit multiply-divide.
#include "driver.h"
#include "nimba.h"

// A clock difference above this means the clock went back; such a step counts as no time.
const uint32_t CLOCK_BACKWARDS = 0x80000000UL;

void nimba_sync(NimbaState* state) {
  uint32_t now = nimba_now_ms();
  uint32_t delta = now - state->last_ms;
  state->last_ms = now;
  if (delta >= CLOCK_BACKWARDS) {
    return;
  }
  mixer_advance(state, delta);
  music_advance(state, delta);
}

uint32_t mul_div(uint32_t a, uint32_t b, uint32_t add, uint32_t divisor, uint32_t* rest) {
  uint64_t total = static_cast<uint64_t>(a) * b + add;
  uint32_t high = static_cast<uint32_t>(total >> 32);
  if (high >= divisor) {
    if (rest != nullptr) {
      *rest = 0;
    }
    return 0xFFFFFFFFUL;
  }
  // The quotient fits 32 bits now. In the DOS build g++ would divide 64 bits by a library
  // routine that is not linked; the i386's one 64-by-32-bit division does it.
  uint32_t quotient;
  uint32_t remainder;
#if defined(__i386__)
  asm("divl %[divisor]"
      : "=a"(quotient), "=d"(remainder)
      : "a"(static_cast<uint32_t>(total)), "d"(high), [divisor] "rm"(divisor)
      : "cc");
#else
  quotient = static_cast<uint32_t>(total / divisor);
  remainder = static_cast<uint32_t>(total % divisor);
#endif
  if (rest != nullptr) {
    *rest = remainder;
  }
  return quotient;
}

// NIMBA's clock: bringing its state up to the clock, and a 32-bit multiply-divide.
#include "driver/driver.h"
#include "nimba/nimba.h"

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
  // The 64-bit product as two 32-bit halves, from four 16-bit partial products.
  uint32_t a_low = a & 0xFFFF, a_high = a >> 16;
  uint32_t b_low = b & 0xFFFF, b_high = b >> 16;
  uint32_t low = a_low * b_low;
  uint32_t cross1 = a_high * b_low;
  uint32_t cross2 = a_low * b_high;
  uint32_t high = a_high * b_high;
  uint32_t part = (low >> 16) + (cross1 & 0xFFFF) + (cross2 & 0xFFFF);
  low = (low & 0xFFFF) | (part << 16);
  high += (cross1 >> 16) + (cross2 >> 16) + (part >> 16);
  uint32_t sum = low + add;
  if (sum < low) {
    high++;
  }
  low = sum;
  if (high >= divisor) {
    if (rest != nullptr) {
      *rest = 0;
    }
    return 0xFFFFFFFFUL;
  }
  // Long division, one bit at a time; the remainder stays below the divisor.
  uint32_t remainder = high;
  uint32_t quotient = 0;
  for (int bit = 31; bit >= 0; bit--) {
    uint32_t carry = remainder >> 31;
    remainder = (remainder << 1) | ((low >> bit) & 1);
    quotient <<= 1;
    if (carry || remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1;
    }
  }
  if (rest != nullptr) {
    *rest = remainder;
  }
  return quotient;
}

// NIMBA's life cycle: a fresh load, a reset, and bringing its state up to the clock.
#include "driver/driver.h"
#include "nimba/nimba.h"

// A clock difference above this means the clock went back; such a step counts as no time.
const uint32_t CLOCK_BACKWARDS = 0x80000000UL;

static void clear_bytes(void* object, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(object);
  for (size_t i = 0; i < size; i++) {
    bytes[i] = 0;
  }
}

NimbaOptions nimba_default_options(void) {
  NimbaOptions options;
  options.vector = DEFAULT_VECTOR;
  options.installed = MASK_FM | MASK_AUX | MASK_MIDI;
  options.buffers = MASK_FM | MASK_MIDI;
  return options;
}

void nimba_load(NimbaState* state, const NimbaOptions* options) {
  clear_bytes(state, sizeof *state);
  state->loaded = 1;
  state->vector = options->vector & 0xFF;
  state->installed = options->installed & (MASK_FM | MASK_AUX | MASK_MIDI);
  state->buffers = options->buffers & (MASK_FM | MASK_MIDI);
  for (uint16_t source = 0; source < NIMBA_SOURCES; source++) {
    NimbaSource* entry = &state->sources[source];
    entry->volume = source == SOURCE_MIC ? DEFAULT_LEVEL : reg_word(DEFAULT_LEVEL, DEFAULT_LEVEL);
    entry->pan = DEFAULT_PAN;
  }
  // A buffer belongs to its sub-driver: without the sub-driver there is none.
  state->fm.allocated = (state->installed & state->buffers & MASK_FM) ? 1 : 0;
  state->midi.allocated = (state->installed & state->buffers & MASK_MIDI) ? 1 : 0;
  state->fm.divisor = music_divisor_for(0);
  state->last_ms = nimba_now_ms();
}

void nimba_reset(NimbaState* state) {
  NimbaOptions options;
  options.vector = state->vector;
  options.installed = state->installed;
  options.buffers = state->buffers;
  nimba_load(state, &options);
}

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

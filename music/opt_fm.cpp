// TEMPO, TRANSPOSE and REPEAT: settings sent to the FM music driver's own entry point.
#include "music.h"

// Limits of the tempo in ticks per second and of the transposition in semitones.
const uint32_t RATE_MIN = 48;
const uint32_t RATE_MAX = 240;
const int SEMITONES_MAX = 12;

// Calls the FM music driver's entry, fetched just before into fm_entry.
static void call_fm_entry(uint16_t function, uint16_t value) {
  driver_regs.bx = function;  // BX: the entry's function
  driver_regs.ax = value;     // AX: its value
  plat_far_call(fm_entry, &driver_regs);
}

// Fetches fm_entry; reports and gives 0 when NIMBA refuses it.
static int fetch_fm_entry(void) {
  if (!get_fm_entry()) {
    report_music_error(ERR_NOT_INSTALLED, 0);
    return 0;
  }
  return 1;
}

static uint16_t read_base_rate(void) {
  uint8_t bytes[2];
  FarAddress at = {music_buffer.segment,
                   static_cast<uint16_t>(music_buffer.offset + BUFFER_BASE_RATE_OFFSET)};
  plat_read_far(at, bytes, sizeof bytes);
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void opt_tempo(char* value) {
  if (!fetch_fm_entry()) {
    return;
  }
  get_music_buffer();
  // CX of GET_MUSIC_BUFFER: 0 when NIMBA holds no FM buffer, and so no base rate.
  if (driver_regs.cx == 0) {
    report_music_error(ERR_NO_BUFFER, 0);
    return;
  }
  uint16_t percent = option_number(value);
  if (percent == 0) {
    return;
  }
  // The product of two 16-bit numbers fits in 32 bits, so a large percent stays large.
  uint32_t rate = static_cast<uint32_t>(percent) * read_base_rate() / 100;
  if (rate > RATE_MAX) {
    rate = RATE_MAX;
  }
  if (rate < RATE_MIN) {
    rate = RATE_MIN;
  }
  call_fm_entry(ENTRY_SET_DIVISOR, static_cast<uint16_t>(TIMER_CLOCK / rate));
  if (!quiet) {
    plat_printf("Tempo changed to %d%%.\n", reg_signed(percent));
  }
}

void opt_transpose(char* value) {
  if (!fetch_fm_entry()) {
    return;
  }
  int semitones = reg_signed(option_number(value));
  if (semitones > SEMITONES_MAX) {
    semitones = SEMITONES_MAX;
  }
  if (semitones < -SEMITONES_MAX) {
    semitones = -SEMITONES_MAX;
  }
  call_fm_entry(ENTRY_TRANSPOSE, static_cast<uint16_t>(semitones));
  if (!quiet) {
    plat_printf("Key transposed by %d semitones\n", semitones);
  }
}

void opt_repeat(char* value) {
  if (!fetch_fm_entry()) {
    return;
  }
  uint16_t count = option_number(value);
  call_fm_entry(ENTRY_SET_REPEAT, count);
  if (!quiet) {
    plat_printf("Repeat for %d times.\n", reg_signed(count));
  }
}

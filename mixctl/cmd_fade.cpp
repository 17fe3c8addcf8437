// FADE: defines a timed fade of one source's levels and hands it to NIMBA.
#include "mixctl.h"

ActionBlock fade_block;

const char* const fade_keywords[] = {"BeginVol", "EndVol", "Yoyo", "Repeat", "Duration", ""};

const uint16_t FADE_END_DEFAULT = 0xFFFF;
const uint8_t FADE_LEVEL_DEFAULT = 255;

// The four levels of the FADE command being read.
struct FadeLevels {
  uint8_t begin_left;
  uint8_t begin_right;
  uint8_t end_left;
  uint8_t end_right;
};
static FadeLevels levels;

// A FADE keyword's value: a level pair for BeginVol and EndVol, a number for the others.
static uint16_t read_fade_value(int16_t keyword, uint16_t* error, char* message) {
  if (keyword == KEY_BEGIN || keyword == KEY_END) {
    // A side left out falls back to the begin level of this moment.
    level_left = levels.begin_left;
    level_right = levels.begin_right;
    if (parse_level_pair(error, message)) {
      return 1;
    }
    uint8_t left = reg_low(reg_unsigned(level_left));
    uint8_t right = reg_low(reg_unsigned(level_right));
    if (keyword == KEY_BEGIN) {
      levels.begin_left = left;
      levels.begin_right = right;
    } else {
      levels.end_left = left;
      levels.end_right = right;
      fade_block.end = reg_word(left, right);
    }
    return 0;
  }
  int16_t value = 0;
  if (parse_number(&value, error, message)) {
    return 1;
  }
  if (keyword == KEY_REPEAT) {
    fade_block.repeat = reg_unsigned(value);
  } else {
    fade_block.duration = reg_unsigned(value);
  }
  return 0;
}

uint16_t cmd_fade(uint16_t, uint16_t* error, char* message) {
  fill_action_defaults(&fade_block, ACTION_FADE, FADE_END_DEFAULT);
  levels = FadeLevels{0, 0, FADE_LEVEL_DEFAULT, FADE_LEVEL_DEFAULT};
  if (parse_keyword(source_names, error, message)) {
    return 1;
  }
  uint16_t source = reg_unsigned(last_index);
  if (refuse_mic(source, error, message)) {
    return 1;
  }
  fade_block.source = source;
  // The levels reached so far become the begin levels, read before the source is stopped.
  driver_regs.ax = source;  // AX: the source number
  aux_call(AUX_GET_VOLUME, error);
  levels.begin_left = reg_high(driver_regs.ax);
  levels.begin_right = reg_low(driver_regs.ax);
  driver_regs.ax = source;  // AX: the source whose action ends
  aux_call(AUX_STOP, error);
  if (read_action_keywords(fade_keywords, &fade_block, read_fade_value, error, message)) {
    return 1;
  }
  driver_regs.ax = source;                                           // AX: the source number
  driver_regs.dx = reg_word(levels.begin_left, levels.begin_right);  // DX: the begin levels
  aux_call(AUX_SET_VOLUME, error);
  if (define_action(&fade_block, error)) {
    return 1;
  }
  if (!quiet) {
    char name[NAME_COPY_SIZE];
    char yoyo[NAME_COPY_SIZE];
    upper_copy(name, source_names[source]);
    upper_copy(yoyo, on_off_names[fade_block.yoyo]);
    Seconds duration = split_duration(fade_block.duration);
    plat_snprintf(message, MSG_BUF_SIZE,
                  "%s %s: FROM %d,%d TO %d,%d, DURATION %d.%02d sec, REPEAT %d, YOYO %s", name,
                  "FADE", static_cast<int>(levels.begin_left), static_cast<int>(levels.begin_right),
                  static_cast<int>(levels.end_left), static_cast<int>(levels.end_right),
                  duration.whole, duration.hundredths, reg_signed(fade_block.repeat), yoyo);
  }
  return 0;
}

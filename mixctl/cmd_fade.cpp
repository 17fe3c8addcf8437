// FADE: defines a timed fade of one source's levels and hands it to NIMBA.
#include "mixctl/mixctl.h"

ActionBlock fade_block;

const char* const fade_keywords[] = {"BeginVol", "EndVol", "Yoyo", "Repeat", "Duration", ""};

const uint16_t FADE_END_DEFAULT = 0xFFFF;
const uint8_t FADE_LEVEL_DEFAULT = 255;
const uint16_t FADE_DURATION_DEFAULT = 500;
const uint16_t FADE_REPEAT_DEFAULT = 1;
const uint16_t FADE_YOYO_DEFAULT = 1;

// The four levels of one FADE command.
struct FadeLevels {
  uint8_t begin_left;
  uint8_t begin_right;
  uint8_t end_left;
  uint8_t end_right;
};

// Reads keyword-value pairs while the word at the cursor is a FADE keyword.
static uint16_t read_fade_keywords(FadeLevels& levels, uint16_t* error, char* message) {
  while (*arg_cursor != nullptr) {
    last_index = lookup_keyword(fade_keywords, *arg_cursor);
    if (last_index < 0) {
      return 0;
    }
    int16_t keyword = last_index;
    arg_cursor++;
    if (keyword == KEY_YOYO) {
      if (parse_keyword(on_off_names, error, message)) {
        return 1;
      }
      fade_block.yoyo = as_unsigned(last_index);
      continue;
    }
    uint16_t failed;
    int16_t value = 0;
    if (keyword == KEY_BEGIN || keyword == KEY_END) {
      // A side left out falls back to the begin level of this moment.
      level_left = levels.begin_left;
      level_right = levels.begin_right;
      failed = parse_level_pair(error, message);
    } else {
      failed = parse_number(&value, error, message);
    }
    skip_value(failed, *error);
    if (failed) {
      return 1;
    }
    uint8_t left = low_byte(as_unsigned(level_left));
    uint8_t right = low_byte(as_unsigned(level_right));
    if (keyword == KEY_BEGIN) {
      levels.begin_left = left;
      levels.begin_right = right;
    } else if (keyword == KEY_END) {
      levels.end_left = left;
      levels.end_right = right;
      fade_block.end = make_word(left, right);
    } else if (keyword == KEY_REPEAT) {
      fade_block.repeat = as_unsigned(value);
    } else {
      fade_block.duration = as_unsigned(value);
    }
  }
  return 0;
}

uint16_t cmd_fade(uint16_t, uint16_t* error, char* message) {
  fade_block.type = ACTION_FADE;
  fade_block.yoyo = FADE_YOYO_DEFAULT;
  fade_block.duration = FADE_DURATION_DEFAULT;
  fade_block.repeat = FADE_REPEAT_DEFAULT;
  fade_block.begin = 0;
  fade_block.end = FADE_END_DEFAULT;
  FadeLevels levels = {0, 0, FADE_LEVEL_DEFAULT, FADE_LEVEL_DEFAULT};
  if (parse_keyword(source_names, error, message)) {
    return 1;
  }
  uint16_t source = as_unsigned(last_index);
  if (refuse_mic(source, error, message)) {
    return 1;
  }
  fade_block.source = source;
  // The levels reached so far become the begin levels, read before the source is stopped.
  driver_regs.ax = source;  // AX: the source number
  aux_call(AUX_GET_VOLUME, error);
  levels.begin_left = high_byte(driver_regs.ax);
  levels.begin_right = low_byte(driver_regs.ax);
  driver_regs.ax = source;  // AX: the source whose action ends
  aux_call(AUX_STOP, error);
  if (read_fade_keywords(levels, error, message)) {
    return 1;
  }
  driver_regs.ax = source;                                            // AX: the source number
  driver_regs.dx = make_word(levels.begin_left, levels.begin_right);  // DX: the begin levels
  aux_call(AUX_SET_VOLUME, error);
  driver_regs.dx = plat_data_segment();                                // DX: segment of the block
  driver_regs.ax = plat_near_address(&fade_block, sizeof fade_block);  // AX: offset of the block
  if (aux_call(AUX_DEFINE_ACTION, error)) {
    return 1;
  }
  if (!quiet) {
    char name[NAME_COPY_SIZE];
    char yoyo[NAME_COPY_SIZE];
    upper_copy(name, source_names[source]);
    upper_copy(yoyo, on_off_names[fade_block.yoyo]);
    Seconds duration = split_duration(fade_block.duration);
    plat_snprintf(message, MSG_BUF_SIZE,
                  "%s %s: FROM %d,%d TO %d,%d, DURATION %s%d.%02d sec, REPEAT %d, YOYO %s", name,
                  "FADE", static_cast<int>(levels.begin_left), static_cast<int>(levels.begin_right),
                  static_cast<int>(levels.end_left), static_cast<int>(levels.end_right),
                  duration.sign, duration.whole, duration.hundredths,
                  as_int(as_signed(fade_block.repeat)), yoyo);
  }
  return 0;
}

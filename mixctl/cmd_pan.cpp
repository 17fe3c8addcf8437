// PAN: defines a timed pan of one source's position and hands it to NIMBA.
#include "mixctl/mixctl.h"

ActionBlock pan_block;

const char* const pan_keywords[] = {"BeginPos", "EndPos", "Yoyo", "Repeat", "Duration", ""};

const uint16_t PAN_END_DEFAULT = 0x00FF;
const uint16_t PAN_DURATION_DEFAULT = 500;
const uint16_t PAN_REPEAT_DEFAULT = 1;
const uint16_t PAN_YOYO_DEFAULT = 1;

// Reads keyword-value pairs while the word at the cursor is a PAN keyword.
static uint16_t read_pan_keywords(uint16_t* error, char* message) {
  while (*arg_cursor != nullptr) {
    last_index = lookup_keyword(pan_keywords, *arg_cursor);
    if (last_index < 0) {
      return 0;
    }
    int16_t keyword = last_index;
    arg_cursor++;
    if (keyword == KEY_YOYO) {
      if (parse_keyword(on_off_names, error, message)) {
        return 1;
      }
      pan_block.yoyo = as_unsigned(last_index);
      continue;
    }
    int16_t value = 0;
    uint16_t failed = parse_number(&value, error, message);
    skip_value(failed, *error);
    if (failed) {
      return 1;
    }
    if (keyword == KEY_BEGIN) {
      pan_block.begin = as_unsigned(value);
    } else if (keyword == KEY_END) {
      pan_block.end = as_unsigned(value);
    } else if (keyword == KEY_REPEAT) {
      pan_block.repeat = as_unsigned(value);
    } else {
      pan_block.duration = as_unsigned(value);
    }
  }
  return 0;
}

uint16_t cmd_pan(uint16_t, uint16_t* error, char* message) {
  pan_block.type = ACTION_PAN;
  pan_block.yoyo = PAN_YOYO_DEFAULT;
  pan_block.duration = PAN_DURATION_DEFAULT;
  pan_block.repeat = PAN_REPEAT_DEFAULT;
  pan_block.begin = 0;
  pan_block.end = PAN_END_DEFAULT;
  if (parse_keyword(source_names, error, message)) {
    return 1;
  }
  uint16_t source = as_unsigned(last_index);
  if (refuse_mic(source, error, message)) {
    return 1;
  }
  pan_block.source = source;
  driver_regs.ax = source;  // AX: the source whose action ends
  aux_call(AUX_STOP, error);
  if (read_pan_keywords(error, message)) {
    return 1;
  }
  driver_regs.dx = plat_data_segment();                              // DX: segment of the block
  driver_regs.ax = plat_near_address(&pan_block, sizeof pan_block);  // AX: offset of the block
  if (aux_call(AUX_DEFINE_ACTION, error)) {
    return 1;
  }
  if (!quiet) {
    char name[NAME_COPY_SIZE];
    char yoyo[NAME_COPY_SIZE];
    upper_copy(name, source_names[source]);
    upper_copy(yoyo, on_off_names[pan_block.yoyo]);
    Seconds duration = split_duration(pan_block.duration);
    plat_snprintf(message, MSG_BUF_SIZE,
                  "%s %s: FROM %d TO %d, DURATION %s%d.%02d sec, REPEAT %d, YOYO %s", name, "PAN",
                  as_int(as_signed(pan_block.begin)), as_int(as_signed(pan_block.end)),
                  duration.sign, duration.whole, duration.hundredths,
                  as_int(as_signed(pan_block.repeat)), yoyo);
  }
  return 0;
}

// PAN: defines a timed pan of one source's position and hands it to NIMBA.
#include "mixctl.h"

// Builds one pan definition in pan_block and passes it to NIMBA. cmd_pan fills in the defaults,
// takes the source word, refuses Mic and ends the source's present action. Only then does
// read_action_keywords send the numbers through read_pan_value into the block, which define_action
// hands over. The block is program-wide, so each PAN refills it first.
ActionBlock pan_block;

const char* const pan_keywords[] = {"BeginPos", "EndPos", "Yoyo", "Repeat", "Duration", ""};

const uint16_t PAN_END_DEFAULT = 0x00FF;

// A PAN keyword's value: one number, stored whole.
static uint16_t read_pan_value(int16_t keyword, uint16_t* error, char* message) {
  int16_t value = 0;
  if (parse_number(&value, error, message)) {
    return 1;
  }
  // Yoyo does not arrive here, since read_action_keywords handles it itself, so the last branch is
  // Duration.
  if (keyword == KEY_BEGIN) {
    pan_block.begin = reg_unsigned(value);
  } else if (keyword == KEY_END) {
    pan_block.end = reg_unsigned(value);
  } else if (keyword == KEY_REPEAT) {
    pan_block.repeat = reg_unsigned(value);
  } else {
    pan_block.duration = reg_unsigned(value);
  }
  return 0;
}

uint16_t cmd_pan(uint16_t, uint16_t* error, char* message) {
  fill_action_defaults(&pan_block, ACTION_PAN, PAN_END_DEFAULT);
  if (parse_keyword(source_names, error, message)) {
    return 1;
  }
  uint16_t source = reg_unsigned(last_index);
  if (refuse_mic(source, error, message)) {
    return 1;
  }
  pan_block.source = source;
  driver_regs.ax = source;  // AX: the source whose action ends
  aux_call(AUX_STOP, error);
  if (read_action_keywords(pan_keywords, &pan_block, read_pan_value, error, message)) {
    return 1;
  }
  if (define_action(&pan_block, error)) {
    return 1;
  }
  if (!quiet) {
    char name[NAME_COPY_SIZE];
    char yoyo[NAME_COPY_SIZE];
    upper_copy(name, source_names[source]);
    upper_copy(yoyo, on_off_names[pan_block.yoyo]);
    Seconds duration = split_duration(pan_block.duration);
    // reg_signed shows the stored words as signed numbers: 65526 in the block prints as -10.
    plat_snprintf(message, MSG_BUF_SIZE,
                  "%s %s: FROM %d TO %d, DURATION %d.%02d sec, REPEAT %d, YOYO %s", name, "PAN",
                  reg_signed(pan_block.begin), reg_signed(pan_block.end), duration.whole,
                  duration.hundredths, reg_signed(pan_block.repeat), yoyo);
  }
  return 0;
}

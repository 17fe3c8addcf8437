// What FADE and PAN share: the block's defaults, the keyword loop and the hand-over to NIMBA.
#include "mixctl.h"

const uint16_t ACTION_YOYO_DEFAULT = 1;
const uint16_t ACTION_DURATION_DEFAULT = 500;
const uint16_t ACTION_REPEAT_DEFAULT = 1;

void fill_action_defaults(ActionBlock* block, uint16_t type, uint16_t end) {
  block->type = type;
  block->yoyo = ACTION_YOYO_DEFAULT;
  block->duration = ACTION_DURATION_DEFAULT;
  block->repeat = ACTION_REPEAT_DEFAULT;
  block->begin = 0;
  block->end = end;
}

uint16_t read_action_keywords(const char* const* keywords, ActionBlock* block,
                              ValueReader read_value, uint16_t* error, char* message) {
  while (*arg_cursor != nullptr) {
    last_index = lookup_keyword(keywords, *arg_cursor);
    if (last_index < 0) {
      return 0;
    }
    int16_t keyword = last_index;
    arg_cursor++;
    if (keyword == KEY_YOYO) {
      // parse_keyword consumes the value word itself, On, Off or neither.
      if (parse_keyword(on_off_names, error, message)) {
        return 1;
      }
      block->yoyo = reg_unsigned(last_index);
      continue;
    }
    uint16_t failed = read_value(keyword, error, message);
    skip_value(failed, *error);
    if (failed) {
      return 1;
    }
  }
  return 0;
}

uint16_t define_action(ActionBlock* block, uint16_t* error) {
  driver_regs.dx = plat_data_segment();                      // DX: segment of the block
  driver_regs.ax = plat_near_address(block, sizeof *block);  // AX: offset of the block
  return static_cast<uint16_t>(aux_call(AUX_DEFINE_ACTION, error));
}

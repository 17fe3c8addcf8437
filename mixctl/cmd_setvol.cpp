// SETVOL: sets one source's volume; a side left out keeps the level the source has now.
#include "mixctl.h"

uint16_t cmd_setvol(uint16_t, uint16_t* error, char* message) {
  if (parse_keyword(source_names, error, message)) {
    return 1;
  }
  uint16_t source = reg_unsigned(last_index);
  // The present volume presets both sides, whether or not NIMBA answered. Mic has one level, in
  // the low byte: it presets the side that sets it, so leaving that side out keeps the level.
  driver_regs.ax = source;  // AX: the source number
  aux_call(AUX_GET_VOLUME, error);
  level_left = source == SOURCE_MIC ? reg_low(driver_regs.ax) : reg_high(driver_regs.ax);
  level_right = reg_low(driver_regs.ax);
  uint16_t failed = parse_level_pair(error, message);
  if (!failed) {
    uint16_t volume = source == SOURCE_MIC ? reg_unsigned(level_left)
                                           : reg_word(reg_low(reg_unsigned(level_left)),
                                                      reg_low(reg_unsigned(level_right)));
    driver_regs.ax = source;  // AX: the source number
    driver_regs.dx = volume;  // DX: left level high byte, right low; Mic: the one level
    failed = static_cast<uint16_t>(aux_call(AUX_SET_VOLUME, error));
  }
  if (!failed && !quiet) {
    char name[NAME_COPY_SIZE];
    upper_copy(name, source_names[source]);
    if (source == SOURCE_MIC) {
      plat_snprintf(message, MSG_BUF_SIZE, "%s volume set to: %d", name, level_left);
    } else {
      plat_snprintf(message, MSG_BUF_SIZE, "%s volume set to: %d,%d", name, level_left,
                    level_right);
    }
  }
  skip_value(failed, *error);
  return failed ? 1 : 0;
}

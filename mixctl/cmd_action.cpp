// START, STOP, PAUSE and CONTINUE: one request each to NIMBA about the defined fades and pans.
#include "mixctl.h"

// Sends `function` with no inputs and, on success, leaves `report` for the command loop.
static uint16_t send_action(uint16_t function, const char* report, uint16_t* error, char* message) {
  if (aux_call(function, error)) {
    return 1;
  }
  if (!quiet) {
    plat_snprintf(message, MSG_BUF_SIZE, "%s", report);
  }
  return 0;
}

uint16_t cmd_start(uint16_t, uint16_t* error, char* message) {
  return send_action(AUX_START, "Fading/panning action started", error, message);
}

uint16_t cmd_pause(uint16_t, uint16_t* error, char* message) {
  return send_action(AUX_PAUSE, "Fading/Panning paused", error, message);
}

uint16_t cmd_continue(uint16_t, uint16_t* error, char* message) {
  return send_action(AUX_CONTINUE, "Fading/Panning resumed", error, message);
}

// STOP with a source word ends that source's action; without one, every source's.
uint16_t cmd_stop(uint16_t, uint16_t* error, char* message) {
  int16_t source = -1;
  if (*arg_cursor != nullptr) {
    last_index = lookup_keyword(source_names, *arg_cursor);
    source = last_index;
  }
  if (source < 0) {
    driver_regs.ax = ALL_SOURCES;  // AX: every source
    return send_action(AUX_STOP, "All fading/panning stopped", error, message);
  }
  arg_cursor++;
  driver_regs.ax = reg_unsigned(source);  // AX: the source number
  if (aux_call(AUX_GET_ACTION_STATE, error)) {
    return 1;
  }
  uint16_t state = driver_regs.ax;
  // Only a fade or a pan can be stopped; any other answer names no effect.
  if (state != ACTION_FADE && state != ACTION_PAN) {
    *error = ERR_NOT_ACTIVE;
    return 1;
  }
  driver_regs.ax = reg_unsigned(source);  // AX: the source number
  if (aux_call(AUX_STOP, error)) {
    return 1;
  }
  if (!quiet) {
    char name[NAME_COPY_SIZE];
    char effect[NAME_COPY_SIZE];
    upper_copy(name, source_names[source]);
    upper_copy(effect, effect_names[state - 1]);
    plat_snprintf(message, MSG_BUF_SIZE, "%s %s stopped", name, effect);
  }
  return 0;
}

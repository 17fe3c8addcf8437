// NIMBA's mixer: six sources, and per source one fade or pan that runs with elapsed time.
#include "driver.h"
#include "nimba.h"

static bool is_active(const NimbaAction* action) {
  return action->phase == PHASE_RUNNING || action->phase == PHASE_PAUSED;
}

// from + (to - from) * part / whole, rounded toward from; part <= whole, whole > 0. One copy
// serves the three uses in apply_action.
[[gnu::noinline]] static int32_t interpolate(int32_t from, int32_t to, uint32_t part,
                                             uint32_t whole) {
  uint32_t span = static_cast<uint32_t>(to >= from ? to - from : from - to);
  // span and part are at most 0xFFFF: their product fits 32 bits.
  uint32_t step = span * part / whole;
  return to >= from ? from + static_cast<int32_t>(step) : from - static_cast<int32_t>(step);
}

// Sets the source to where its action stands: `part` of one leg of `whole` milliseconds.
static void apply_action(NimbaSource* source, uint32_t part, uint32_t whole) {
  const NimbaAction* action = &source->action;
  if (action->type == ACTION_PAN) {
    int32_t position = interpolate(reg_signed(action->begin), reg_signed(action->end), part, whole);
    source->pan = static_cast<int16_t>(position);
    return;
  }
  int32_t left = interpolate(reg_high(action->from), reg_high(action->end), part, whole);
  int32_t right = interpolate(reg_low(action->from), reg_low(action->end), part, whole);
  source->volume = reg_word(static_cast<uint8_t>(left), static_cast<uint8_t>(right));
}

// An action that has run its course: the source keeps its final level or position, and the
// definition stays so that START can run it again.
static void finish_action(NimbaSource* source) {
  NimbaAction* action = &source->action;
  // A yoyo run ends where it began, a plain run at its end.
  apply_action(source, action->yoyo ? 0 : 1, 1);
  action->phase = PHASE_DEFINED;
  action->run_ms = 0;
}

// Moves one running action on by delta_ms and sets its source accordingly.
static void advance_action(NimbaSource* source, uint32_t delta_ms) {
  NimbaAction* action = &source->action;
  uint32_t leg = action->duration;
  if (leg == 0) {
    finish_action(source);
    return;
  }
  uint32_t run = action->yoyo ? 2 * leg : leg;
  // run_ms stays below run (at most 0x1FFFE) and delta below 0x80000000: the sum fits.
  uint32_t total = action->run_ms + delta_ms;
  uint32_t runs = total / run;
  action->run_ms = total % run;
  if (runs > 0) {
    uint32_t done = action->runs_done + runs;
    action->runs_done = done > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(done);
    if (action->repeat != 0 && done >= action->repeat) {
      action->runs_done = action->repeat;
      finish_action(source);
      return;
    }
  }
  uint32_t at = action->run_ms;
  apply_action(source, at <= leg ? at : run - at, leg);
}

void mixer_advance(NimbaState* state, uint32_t delta_ms) {
  for (uint16_t index = 0; index < NIMBA_SOURCES; index++) {
    NimbaSource* source = &state->sources[index];
    if (source->action.phase == PHASE_RUNNING) {
      advance_action(source, delta_ms);
    }
  }
}

// The centre and the ends of the pan range.
const int16_t PAN_LEFT = 0;
const int16_t PAN_CENTRE = DEFAULT_PAN;
const int16_t PAN_RIGHT = 255;

uint16_t mixer_output(const NimbaState* state, uint16_t source) {
  const NimbaSource* entry = &state->sources[source];
  if (source == SOURCE_MIC) {
    return reg_word(reg_low(entry->volume), reg_low(entry->volume));
  }
  uint32_t left = reg_high(entry->volume);
  uint32_t right = reg_low(entry->volume);
  int16_t pan = entry->pan < PAN_LEFT ? PAN_LEFT : entry->pan > PAN_RIGHT ? PAN_RIGHT : entry->pan;
  if (pan < PAN_CENTRE) {
    right = right * static_cast<uint32_t>(pan) / PAN_CENTRE;
  } else if (pan > PAN_CENTRE) {
    left = left * static_cast<uint32_t>(PAN_RIGHT - pan) / (PAN_RIGHT - PAN_CENTRE);
  }
  return reg_word(static_cast<uint8_t>(left), static_cast<uint8_t>(right));
}

uint16_t mixer_action_state(const NimbaState* state, uint16_t source) {
  const NimbaAction* action = &state->sources[source].action;
  return is_active(action) ? action->type : ACTION_IDLE;
}

uint16_t mixer_set_volume(NimbaState* state, uint16_t source, uint16_t volume) {
  if (source >= NIMBA_SOURCES) {
    return DETAIL_BAD_SOURCE;
  }
  NimbaSource* entry = &state->sources[source];
  if (is_active(&entry->action)) {
    return DETAIL_VOLUME_LOCKED;
  }
  // Mic has one level 0..255: the low byte of the word.
  entry->volume = source == SOURCE_MIC ? reg_low(volume) : volume;
  return 0;
}

uint16_t mixer_define(NimbaState* state, const ActionBlock* block) {
  if (block->type != ACTION_FADE && block->type != ACTION_PAN) {
    return DETAIL_BAD_TYPE;
  }
  if (block->source >= SOURCE_MIC) {
    return DETAIL_BAD_BLOCK_SOURCE;
  }
  if (block->yoyo > 1) {
    return DETAIL_BAD_YOYO;
  }
  NimbaAction* action = &state->sources[block->source].action;
  if (is_active(action)) {
    return DETAIL_BUSY;
  }
  action->phase = PHASE_DEFINED;
  action->type = block->type;
  action->yoyo = block->yoyo;
  action->duration = block->duration;
  action->repeat = block->repeat;
  action->begin = block->begin;
  action->end = block->end;
  action->from = 0;
  action->runs_done = 0;
  action->run_ms = 0;
  return 0;
}

uint16_t mixer_start(NimbaState* state) {
  uint16_t started = 0;
  for (uint16_t index = 0; index < NIMBA_SOURCES; index++) {
    NimbaSource* source = &state->sources[index];
    NimbaAction* action = &source->action;
    if (action->phase != PHASE_DEFINED) {
      continue;
    }
    // A fade starts from the level the source has now, a pan from its begin position.
    action->from = action->type == ACTION_FADE ? source->volume : action->begin;
    action->phase = PHASE_RUNNING;
    action->runs_done = 0;
    action->run_ms = 0;
    advance_action(source, 0);
    started++;
  }
  return started ? 0 : DETAIL_NOTHING_TO_START;
}

uint16_t mixer_stop(NimbaState* state, uint16_t source) {
  if (source != ALL_SOURCES && source >= NIMBA_SOURCES) {
    return DETAIL_BAD_SOURCE;
  }
  for (uint16_t index = 0; index < NIMBA_SOURCES; index++) {
    if (source == ALL_SOURCES || source == index) {
      // The source keeps its level and position; the definition is gone.
      state->sources[index].action.phase = PHASE_NONE;
    }
  }
  return 0;
}

// Moves every action in phase `from` to phase `to`; 0 when there was none.
static uint16_t change_phase(NimbaState* state, uint16_t from, uint16_t to) {
  uint16_t changed = 0;
  for (uint16_t index = 0; index < NIMBA_SOURCES; index++) {
    NimbaAction* action = &state->sources[index].action;
    if (action->phase == from) {
      action->phase = to;
      changed++;
    }
  }
  return changed;
}

uint16_t mixer_pause(NimbaState* state) {
  return change_phase(state, PHASE_RUNNING, PHASE_PAUSED) ? 0 : DETAIL_NOTHING_RUNNING;
}

uint16_t mixer_continue(NimbaState* state) {
  return change_phase(state, PHASE_PAUSED, PHASE_RUNNING) ? 0 : DETAIL_NOTHING_PAUSED;
}

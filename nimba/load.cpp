// NIMBA's life cycle: the options of a plain load, a fresh load and a reset. Only the control
// programs load the driver, so on DOS this stays out of the resident part.
#include "driver.h"
#include "nimba.h"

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
  options.midi_device = MIDI_DEVICE_MPU;
  options.opl3 = 1;
  return options;
}

void nimba_load(NimbaState* state, const NimbaOptions* options) {
  clear_bytes(state, sizeof *state);
  for (uint16_t kind = 0; kind < KEEP_KINDS; kind++) {
    nimba_keep_release(kind);
  }
  state->loaded = 1;
  state->vector = options->vector & 0xFF;
  state->installed = options->installed & (MASK_FM | MASK_AUX | MASK_MIDI);
  state->buffers = options->buffers & (MASK_FM | MASK_MIDI);
  state->midi_device = options->midi_device == MIDI_DEVICE_FM ? MIDI_DEVICE_FM : MIDI_DEVICE_MPU;
  state->opl3 = options->opl3 ? 1 : 0;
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
  options.midi_device = state->midi_device;
  options.opl3 = state->opl3;
  nimba_load(state, &options);
}

// `nimba render`: what the music players send for a file, played through the model on a state
// of its own with a simulated clock.
#pragma once

#include <stdint.h>

#include "nimba.h"

// How the FM music is to play, as MUSIC's /TEMPO, /TRANSPOSE and /REPEAT would set it, and the
// MIDI music, as /MIDIFMT would.
struct RenderOptions {
  uint16_t tempo;  // percent of the base rate, 0 for the file's own (no /TEMPO)
  int16_t transpose;
  uint16_t repeat;
  uint16_t midi_format;  // MIDI_FORMAT_GENERAL, _BASIC or _EXTENDED, or MIDI_FORMAT_NONE: not given
  uint16_t midi_device;  // where MIDI plays: MIDI_DEVICE_MPU, or MIDI_DEVICE_FM on the OPL
  uint16_t opl3;         // the OPL of MIDI_DEVICE_FM: 1 an OPL3, 0 an OPL2
};

// What render_music found: the file played, or why not.
enum RenderResult {
  RENDER_DONE,
  RENDER_REFUSED,       // the load answered a detail (*detail)
  RENDER_FM_OPTIONS,    // tempo, transpose or repeat given for a MIDI file
  RENDER_MIDI_OPTIONS,  // a MIDI format given for an SQX file
};

// The output hooks hand their items to these while a render runs; the host's hooks call them.
void render_midi(uint8_t byte, uint16_t first, uint32_t ms);
void render_opl(uint16_t reg, uint8_t value, uint32_t ms);
void render_marker(uint16_t marker, uint32_t ms);

// Text of items made elsewhere: from render_begin on, the three functions above hand their
// lines to `out`, and render_end ends the text with "MS end".
void render_begin(void (*out)(const char* text));
void render_end(uint32_t ms);

// Loads the file `name` into `state` (a fresh driver, not the one the programs use) and plays it
// to its end, handing the text to `out` piece by piece: one line per item, "MS midi XX XX ...",
// "MS opl RRR VV", "MS marker N", and last "MS end", MS the time in whole milliseconds from the
// start. The host must keep a MIDI file of its own for it, apart from the driver's.
RenderResult render_music(NimbaState* state, const char* name, const RenderOptions* options,
                          void (*out)(const char* text), uint16_t* detail);

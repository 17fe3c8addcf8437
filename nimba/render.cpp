// `nimba render`: the model's own players, on a state of their own, brought on by a simulated
// clock instead of the time, with their output written out as text.
#include "render.h"

#include "driver.h"
#include "music_file.h"

namespace {

void (*render_out)(const char* text) = nullptr;
// A MIDI message's line is open until the next item begins.
bool line_open = false;

// The text goes out in pieces of up to this many bytes, so that the output is not made and
// handed over item by item.
const uint16_t PENDING_SIZE = 4096;
char pending[PENDING_SIZE + 1];
uint16_t pending_used = 0;

void flush(void) {
  if (pending_used != 0) {
    pending[pending_used] = '\0';
    render_out(pending);
    pending_used = 0;
  }
}

// Room for one more item's text (a line is at most 40 bytes).
void make_room(void) {
  if (pending_used > PENDING_SIZE - 48) {
    flush();
  }
}

void put_char(char c) {
  pending[pending_used++] = c;
}

void put_text(const char* text) {
  while (*text != '\0') {
    put_char(*text++);
  }
}

void put_decimal(uint32_t value) {
  char digits[10];
  uint16_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) {
    put_char(digits[--count]);
  }
}

// `value` as `count` lower-case hex digits.
void put_hex(uint32_t value, uint16_t count) {
  static const char HEX[] = "0123456789abcdef";
  for (uint16_t shift = static_cast<uint16_t>(count * 4); shift != 0; shift -= 4) {
    put_char(HEX[(value >> (shift - 4)) & 0xF]);
  }
}

void put_byte(uint8_t byte) {
  make_room();
  put_char(' ');
  put_hex(byte, 2);
}

void close_line(void) {
  if (line_open) {
    put_char('\n');
    line_open = false;
  }
}

// The start of an item's line: the time and the kind.
void begin_item(uint32_t ms, const char* kind) {
  close_line();
  make_room();
  put_decimal(ms);
  put_text(kind);
}

// The divisor MUSIC's /TEMPO sends for `percent` of `base_rate`: the rate in 16 bits, held to
// 48..240 ticks a second.
uint16_t tempo_divisor(uint16_t percent, uint16_t base_rate) {
  uint16_t rate = static_cast<uint16_t>(percent * base_rate) / 100;
  rate = rate > 240 ? 240 : rate < 48 ? 48 : rate;
  return static_cast<uint16_t>(TIMER_CLOCK / rate);
}

}  // namespace

void render_midi(uint8_t byte, uint16_t first, uint32_t ms) {
  if (render_out == nullptr) {
    return;
  }
  if (first || !line_open) {
    begin_item(ms, " midi ");
    put_hex(byte, 2);
    line_open = true;
  } else {
    put_byte(byte);
  }
}

void render_opl(uint16_t reg, uint8_t value, uint32_t ms) {
  if (render_out != nullptr) {
    begin_item(ms, " opl ");
    put_hex(reg, 3);
    put_char(' ');
    put_hex(value, 2);
    put_char('\n');
  }
}

void render_marker(uint16_t marker, uint32_t ms) {
  if (render_out != nullptr) {
    begin_item(ms, " marker ");
    put_decimal(marker);
    put_char('\n');
  }
}

void render_begin(void (*out)(const char* text)) {
  render_out = out;
  line_open = false;
  pending_used = 0;
}

void render_end(uint32_t ms) {
  begin_item(ms, " end\n");
  flush();
  render_out = nullptr;
}

RenderResult render_music(NimbaState* state, const char* name, const RenderOptions* options,
                          void (*out)(const char* text), uint16_t* detail) {
  NimbaOptions fresh = nimba_default_options();
  fresh.midi_device = options->midi_device;
  fresh.opl3 = options->opl3;
  nimba_load(state, &fresh);
  // The name as a caller hands it: in its memory, of which the load reads 129 bytes (a longer
  // name keeps no zero byte there and is refused).
  static char copy[NIMBA_NAME_MAX + 1];
  for (uint16_t i = 0; i < sizeof copy; i++) {
    copy[i] = name[i];
    if (name[i] == '\0') {
      break;
    }
  }
  FarAddress name_at = {plat_data_segment(), plat_near_address(copy, sizeof copy)};
  // The content decides the side, as for MUSIC.
  NimbaMusic* music = &state->fm;
  *detail = music_load(state, music, name_at);
  if (*detail == DETAIL_WRONG_KIND) {
    music = &state->midi;
    *detail = music_load(state, music, name_at);
  }
  if (*detail != 0) {
    return RENDER_REFUSED;
  }
  bool fm = music == &state->fm;
  bool fm_options = options->tempo != 0 || options->transpose != 0 || options->repeat != 0;
  if (!fm && fm_options) {
    return RENDER_FM_OPTIONS;
  }
  if (fm && options->midi_format != MIDI_FORMAT_NONE) {
    return RENDER_MIDI_OPTIONS;
  }
  render_begin(out);
  if (fm) {
    state->fm.transpose = options->transpose;
    state->fm.repeat = options->repeat;
  } else if (options->midi_format != MIDI_FORMAT_NONE) {
    state->midi_format = options->midi_format;
  }
  music_play(state, music);
  if (fm && options->tempo != 0) {
    music_set_divisor(state, tempo_divisor(options->tempo, state->fm.base_rate));
  }
  // Every item comes with its own time, whatever the steps. While a repeat is to come, a step
  // stays shorter than one pass of the music by a millisecond, so that no pass is ever skipped
  // as a whole (which the player does when one step covers a pass).
  uint32_t step = 60000;
  if (fm && state->fm.repeats_left != 0) {
    step = mul_div(state->fm.pass_ticks, state->fm.divisor * 1000, 0, TIMER_CLOCK, nullptr);
    step = step > 1 ? step - 1 : 1;
  }
  while (music->phase == PHASE_RUNNING) {
    music_advance(state, step);
  }
  render_end(music->played_ms);
  return RENDER_DONE;
}

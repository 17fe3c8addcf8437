// What the OPL gets from a music file: the model's players on a state of their own (as `nimba
// render` plays them), a MIDI file's messages through the FM synthesizer; DOSBox's raw OPL
// captures read; and SQX files written from it all.
#include "opl_music.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "bank_kept.h"
#include "bank_store.h"
#include "music_file.h"
#include "music_output.h"
#include "music_store.h"
#include "nimba.h"
#include "state_file.h"
#include "synth.h"

namespace {

// The music being collected.
OplMusic* collecting = nullptr;

// MIDI music plays on the OPL here: no byte reaches the MIDI device.
void collect_midi(uint8_t, uint16_t, uint32_t) {}

void collect_opl(uint16_t reg, uint8_t value, uint32_t ms) {
  collecting->items.push_back({ms, reg, value});
}

void collect_marker(uint16_t marker, uint32_t ms) {
  collecting->items.push_back({ms, OPL_MARKER, marker});
}

void no_text(const char*) {}

void put_little(std::string* bytes, uint32_t value) {
  bytes->push_back(static_cast<char>(value & 0xFF));
  bytes->push_back(static_cast<char>((value >> 8) & 0xFF));
}

}  // namespace

std::string bank_problem(const char* name, BankFault fault, uint16_t index) {
  // The name in full, the text of the fault behind it.
  std::string text(strlen(name) < 4096 ? strlen(name) + 96 : 4192, '\0');
  bank_describe(&text[0], static_cast<uint16_t>(text.size()), name, fault, index);
  text.resize(strlen(text.c_str()));
  return text;
}

bool choose_bank(const char* name, const Bank** bank) {
  static Bank loaded;
  uint16_t index = 0;
  *bank = nullptr;
  // The driver's bank, when there is a driver's state at all (a look at it creates none).
  std::string kept;
  struct stat info;
  const char* state = state_file_path();
  if (name == nullptr && state != nullptr && stat(state, &info) == 0 && bank_store_held()) {
    kept = bank_store_path();
    name = kept.c_str();
  }
  if (name == nullptr) {
    return true;
  }
  BankFault fault = bank_load(name, &loaded, nullptr, &index);
  if (fault != BANK_OK) {
    fprintf(stderr, "nimba: %s\n", bank_problem(name, fault, index).c_str());
    return false;
  }
  *bank = &loaded;
  return true;
}

RenderResult opl_music_play(const char* name, const RenderOptions* options, const Bank* bank,
                            bool opl3, OplMusic* music, uint16_t* detail) {
  static NimbaState state;
  static const MusicOutput collector = {collect_midi, collect_opl, collect_marker};
  *music = OplMusic();
  collecting = music;
  // The driver's own routing: MIDI music on the OPL, through the synthesizer with this bank.
  RenderOptions on_opl = *options;
  on_opl.midi_device = MIDI_DEVICE_FM;
  on_opl.opl3 = opl3 ? 1 : 0;
  bank_kept_play_with(bank);
  music_store_keep_in_memory();
  music_output = &collector;
  RenderResult result = render_music(&state, name, &on_opl, no_text, detail);
  music_output = nullptr;
  bank_kept_play_driver();
  collecting = nullptr;
  music->midi = state.midi.loaded != 0;
  music->end_ms = music->midi ? state.midi.played_ms : state.fm.played_ms;
  return result;
}

std::string opl_music_from_dro(const std::string& bytes, OplMusic* music) {
  *music = OplMusic();
  auto byte = [&bytes](size_t at) { return static_cast<uint8_t>(bytes[at]); };
  auto number = [&byte](size_t at, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; i--) {
      value = value << 8 | byte(at + i);
    }
    return value;
  };
  // The header: "DBRAWOPL", version 2.0, pairs, milliseconds, hardware, format, compression, the
  // two delay codes and the length of the code map, then the map of codes to registers.
  const size_t HEADER = 26;
  if (bytes.size() < HEADER || bytes.compare(0, 8, "DBRAWOPL") != 0) {
    return "is no DOSBox raw OPL capture (DRO)";
  }
  if (number(8, 2) != 2 || number(10, 2) != 0) {
    return "is a DRO file of version " + std::to_string(number(8, 2)) + "." +
           std::to_string(number(10, 2)) + ", not 2.0";
  }
  uint32_t pairs = number(12, 4);
  uint32_t length_ms = number(16, 4);
  uint8_t short_delay = byte(23);
  uint8_t long_delay = byte(24);
  size_t map_length = byte(25);
  if (byte(21) != 0 || byte(22) != 0 || map_length > 128 || bytes.size() < HEADER + map_length) {
    return "is damaged: a DRO 2.0 header of another format or compression";
  }
  if ((bytes.size() - HEADER - map_length) / 2 < pairs) {
    return "is damaged: it holds fewer than its " + std::to_string(pairs) + " pairs";
  }
  uint32_t ms = 0;
  for (size_t i = 0, at = HEADER + map_length; i < pairs; i++, at += 2) {
    uint8_t code = byte(at);
    uint8_t value = byte(at + 1);
    if (code == short_delay) {
      ms += value + 1u;
    } else if (code == long_delay) {
      ms += (value + 1u) * 256u;
    } else if ((code & 0x7F) >= map_length) {
      return "is damaged: pair " + std::to_string(i) + " has a code beyond its code map";
    } else {
      uint16_t reg =
          static_cast<uint16_t>(byte(HEADER + (code & 0x7F)) | (code & 0x80 ? 0x100 : 0));
      music->items.push_back({ms, reg, value});
    }
  }
  music->end_ms = length_ms > ms ? length_ms : ms;
  return "";
}

std::string sqx_of(const OplMusic& music, uint16_t rate) {
  std::string bytes = "SQXD" + std::string(8, '\0');
  put_little(&bytes, rate);
  bytes += std::string(2, '\0');
  // The player reaches tick n at ceil(n * divisor * 1000 / TIMER_CLOCK) ms, so the first tick
  // at or after `ms` is the smallest n with n * divisor * 1000 > (ms - 1) * TIMER_CLOCK.
  uint64_t divisor = music_divisor_for(rate);
  auto tick_of = [divisor](uint32_t ms) -> uint64_t {
    return ms == 0 ? 0 : (uint64_t(ms) - 1) * TIMER_CLOCK / (divisor * 1000) + 1;
  };
  uint64_t tick = 0;
  auto event = [&bytes, &tick, &tick_of](uint32_t ms, uint16_t code) {
    uint64_t at = tick_of(ms);
    while (at - tick > 0xFFFF) {
      put_little(&bytes, 0xFFFF);
      put_little(&bytes, SQX_OPL);
      put_little(&bytes, 0);
      put_little(&bytes, 0);
      tick += 0xFFFF;
    }
    put_little(&bytes, static_cast<uint32_t>(at - tick));
    put_little(&bytes, code);
    tick = at;
  };
  for (const OplItem& item : music.items) {
    if (item.reg == OPL_MARKER) {
      // Marker numbers 1 to 65534; 0 is the end and 0xFFFF the OPL write.
      if (item.value != SQX_END && item.value != SQX_OPL) {
        event(item.ms, item.value);
      }
      continue;
    }
    event(item.ms, SQX_OPL);
    put_little(&bytes, item.reg);
    put_little(&bytes, item.value);
  }
  event(music.end_ms, SQX_END);
  return bytes;
}

void print_opl_music(const OplMusic& music) {
  render_begin([](const char* text) { fputs(text, stdout); });
  for (const OplItem& item : music.items) {
    if (item.reg == OPL_MARKER) {
      render_marker(item.value, item.ms);
    } else {
      render_opl(item.reg, static_cast<uint8_t>(item.value), item.ms);
    }
  }
  render_end(music.end_ms);
}

// NIMBA's music loads: the file is read through the platform's file calls into its side's buffer;
// an SQX file is checked and indexed, a MIDI file is streamed to learn how long it plays.
#include "driver/driver.h"
#include "driver/text.h"
#include "nimba/music_file.h"
#include "nimba/nimba.h"

// A reader of the open music file that keeps the bytes it reads in `keep` while they fit.
struct FileReader {
  int handle;
  uint8_t chunk[64];
  uint16_t at;
  uint16_t count;
  uint32_t offset;  // bytes taken so far
  uint16_t error;   // 0, DETAIL_READ_ERROR or DETAIL_BAD_MUSIC
  uint8_t* keep;
  uint16_t keep_size;
};

// A tempo change at an absolute tick.
struct TempoChange {
  uint32_t tick;
  uint32_t tempo;  // microseconds per quarter note
};

// Scratch of one MIDI load; not part of the driver's state.
static TempoChange tempo_map[MIDI_TEMPO_CHANGES];
static uint16_t tempo_count;

static void clear_music(NimbaMusic* music, uint8_t* buffer, uint16_t buffer_size) {
  for (uint16_t i = 0; i < buffer_size; i++) {
    buffer[i] = 0;
  }
  music->loaded = 0;
  music->phase = PHASE_NONE;
  music->size = 0;
  music->stored = 0;
  music->name[0] = '\0';
  music->marker = 0;
  music->played_ms = 0;
  music->duration_ms = 0;
}

// The next byte of the file, or -1 at its end or on an error (then reader->error is set).
static int read_byte(FileReader* reader) {
  if (reader->at == reader->count) {
    if (reader->error) {
      return -1;
    }
    int got = plat_file_read(reader->handle, reader->chunk, sizeof reader->chunk);
    if (got < 0) {
      reader->error = DETAIL_READ_ERROR;
      return -1;
    }
    if (got == 0) {
      return -1;
    }
    reader->at = 0;
    reader->count = static_cast<uint16_t>(got);
  }
  uint8_t byte = reader->chunk[reader->at++];
  if (reader->offset < reader->keep_size) {
    reader->keep[reader->offset] = byte;
  }
  reader->offset++;
  return byte;
}

// Reads `count` bytes of a chunk into `dest` (may be null to skip them). False when the file
// ends first, which makes the music unplayable.
static bool read_bytes(FileReader* reader, uint8_t* dest, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    int byte = read_byte(reader);
    if (byte < 0) {
      if (!reader->error) {
        reader->error = DETAIL_BAD_MUSIC;
      }
      return false;
    }
    if (dest != nullptr) {
      dest[i] = static_cast<uint8_t>(byte);
    }
  }
  return true;
}

static uint32_t big_endian(const uint8_t* bytes, uint16_t count) {
  uint32_t value = 0;
  for (uint16_t i = 0; i < count; i++) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// Keeps the name of the loaded file in the side's record.
static void keep_name(NimbaMusic* music, const char* name) {
  text_copy(music->name, name, sizeof music->name);
}

uint16_t music_load_fm(NimbaState* state, const char* name) {
  NimbaMusic* fm = &state->fm;
  int handle = plat_file_open(name);
  if (handle < 0) {
    return DETAIL_FILE_NOT_FOUND;
  }
  clear_music(fm, state->fm_buffer, FM_BUFFER_SIZE);
  FileReader reader = {handle, {0}, 0, 0, 0, 0, state->fm_buffer, FM_BUFFER_SIZE};
  while (read_byte(&reader) >= 0 && reader.offset <= FM_BUFFER_SIZE) {
  }
  plat_file_close(handle);
  uint16_t detail = reader.error;
  uint32_t size = reader.offset;
  if (detail == 0 &&
      (size < 4 || !text_equal_folded(reinterpret_cast<char*>(state->fm_buffer), "SQXD", 4))) {
    detail = DETAIL_WRONG_KIND;
  }
  if (detail == 0 && size > FM_BUFFER_SIZE) {
    detail = DETAIL_TOO_LARGE;
  }
  if (detail == 0 &&
      (size < SQX_HEADER_SIZE || little_word(state->fm_buffer + SQX_RATE_OFFSET) == 0)) {
    detail = DETAIL_BAD_MUSIC;
  }
  if (detail != 0) {
    clear_music(fm, state->fm_buffer, FM_BUFFER_SIZE);
    return detail;
  }
  fm->loaded = 1;
  fm->size = size;
  fm->stored = size;
  keep_name(fm, name);
  fm->base_rate = little_word(state->fm_buffer + SQX_RATE_OFFSET);
  fm->divisor = music_divisor_for(fm->base_rate);
  fm->events = static_cast<uint16_t>((size - SQX_HEADER_SIZE) / SQX_EVENT_SIZE);
  fm->transpose = 0;
  fm->repeat = 0;
  // One pass runs up to the end event, or through the last event when there is none.
  fm->pass_ticks = 0;
  fm->last_marker = 0;
  for (uint16_t index = 0; index < fm->events; index++) {
    SqxEvent event = sqx_event(state->fm_buffer, index);
    fm->pass_ticks += event.delay;
    if (event.code == SQX_END) {
      break;
    }
    fm->last_marker = event.code;
  }
  return 0;
}

// Notes a tempo change; the map stays sorted by tick, a later change at the same tick after an
// earlier one.
static void add_tempo(uint32_t tick, uint32_t tempo) {
  if (tempo_count == MIDI_TEMPO_CHANGES) {
    return;
  }
  uint16_t at = tempo_count;
  while (at > 0 && tempo_map[at - 1].tick > tick) {
    tempo_map[at] = tempo_map[at - 1];
    at--;
  }
  tempo_map[at].tick = tick;
  tempo_map[at].tempo = tempo;
  tempo_count++;
}

// A variable-length quantity of a track, counted against the chunk's `left` bytes.
static bool read_quantity(FileReader* reader, uint32_t* left, uint32_t* value) {
  *value = 0;
  for (int i = 0; i < 4; i++) {
    uint8_t byte;
    if (*left == 0 || !read_bytes(reader, &byte, 1)) {
      reader->error = reader->error ? reader->error : DETAIL_BAD_MUSIC;
      return false;
    }
    (*left)--;
    *value = (*value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      return true;
    }
  }
  reader->error = DETAIL_BAD_MUSIC;
  return false;
}

// Bytes of the chunk that the track must still hold.
static bool take(FileReader* reader, uint32_t* left, uint8_t* dest, uint32_t count) {
  if (count > *left) {
    reader->error = DETAIL_BAD_MUSIC;
    return false;
  }
  *left -= count;
  return read_bytes(reader, dest, count);
}

// Walks one MTrk chunk of `left` bytes; gives the tick at which the track ends.
static bool read_track(FileReader* reader, uint32_t left, uint32_t* end_tick) {
  uint32_t tick = 0;
  uint8_t running = 0;
  while (left > 0) {
    uint32_t delta;
    if (!read_quantity(reader, &left, &delta)) {
      return false;
    }
    tick = tick + delta < tick ? 0xFFFFFFFFUL : tick + delta;
    uint8_t status;
    if (!take(reader, &left, &status, 1)) {
      return false;
    }
    uint8_t data[3];
    if (status < 0x80) {
      // Running status: this byte is the first data byte of the previous status.
      if (running == 0) {
        reader->error = DETAIL_BAD_MUSIC;
        return false;
      }
      data[0] = status;
      status = running;
      uint8_t kind = status & 0xF0;
      if (kind != 0xC0 && kind != 0xD0 && !take(reader, &left, data + 1, 1)) {
        return false;
      }
    } else if (status < 0xF0) {
      running = status;
      uint8_t kind = status & 0xF0;
      if (!take(reader, &left, data, (kind == 0xC0 || kind == 0xD0) ? 1 : 2)) {
        return false;
      }
    } else if (status == 0xF0 || status == 0xF7) {
      running = 0;
      uint32_t length;
      if (!read_quantity(reader, &left, &length) || !take(reader, &left, nullptr, length)) {
        return false;
      }
    } else if (status == 0xFF) {
      running = 0;
      uint8_t type;
      uint32_t length;
      if (!take(reader, &left, &type, 1) || !read_quantity(reader, &left, &length)) {
        return false;
      }
      if (type == 0x51 && length == 3) {
        if (!take(reader, &left, data, 3)) {
          return false;
        }
        add_tempo(tick, big_endian(data, 3));
      } else if (!take(reader, &left, nullptr, length)) {
        return false;
      }
      if (type == 0x2F) {
        // End of track: whatever the chunk still holds is not played.
        break;
      }
    } else {
      reader->error = DETAIL_BAD_MUSIC;
      return false;
    }
  }
  *end_tick = tick;
  return left == 0 || take(reader, &left, nullptr, left);
}

// Playing time of `ticks` from the start, by the division and the tempo map.
static uint32_t midi_duration(uint16_t division, uint32_t ticks) {
  if (division & 0x8000) {
    // SMPTE: frames per second as a negative high byte, ticks per frame in the low byte;
    // 29 stands for 29.97 frames per second.
    uint16_t frames = static_cast<uint16_t>(0x100 - reg_high(division));
    uint32_t per_frame = reg_low(division);
    if (frames == 29) {
      return mul_div(ticks, 100000UL, 0, 2997UL * per_frame, nullptr);
    }
    return mul_div(ticks, 1000, 0, frames * per_frame, nullptr);
  }
  uint32_t total_ms = 0;
  uint32_t rest = 0;
  uint32_t tick = 0;
  uint32_t tempo = MIDI_DEFAULT_TEMPO;
  uint32_t scale = static_cast<uint32_t>(division) * 1000;
  for (uint16_t index = 0; index <= tempo_count; index++) {
    uint32_t until =
        index < tempo_count && tempo_map[index].tick < ticks ? tempo_map[index].tick : ticks;
    uint32_t part = mul_div(until - tick, tempo, rest, scale, &rest);
    total_ms = total_ms + part < total_ms ? 0xFFFFFFFFUL : total_ms + part;
    tick = until;
    if (index < tempo_count) {
      tempo = tempo_map[index].tempo;
    }
  }
  return total_ms;
}

// Whether a division word can be played: ticks per quarter note above 0, or a known SMPTE rate
// with ticks per frame above 0.
static bool division_valid(uint16_t division) {
  if ((division & 0x8000) == 0) {
    return division != 0;
  }
  uint16_t frames = static_cast<uint16_t>(0x100 - reg_high(division));
  bool known = frames == 24 || frames == 25 || frames == 29 || frames == 30;
  return known && reg_low(division) != 0;
}

// Reads the whole MIDI file: header, every chunk, the tracks' events and tempo changes.
static uint16_t read_midi(FileReader* reader, NimbaMusic* midi) {
  uint8_t header[14];
  if (!read_bytes(reader, header, 4) ||
      !text_equal_folded(reinterpret_cast<char*>(header), "MThd", 4)) {
    return reader->error == DETAIL_READ_ERROR ? DETAIL_READ_ERROR : DETAIL_WRONG_KIND;
  }
  if (!read_bytes(reader, header + 4, 10)) {
    return reader->error;
  }
  uint32_t length = big_endian(header + 4, 4);
  midi->file_format = static_cast<uint16_t>(big_endian(header + 8, 2));
  midi->division = static_cast<uint16_t>(big_endian(header + 12, 2));
  if (length < 6 || !division_valid(midi->division) || !read_bytes(reader, nullptr, length - 6)) {
    return reader->error ? reader->error : DETAIL_BAD_MUSIC;
  }
  tempo_count = 0;
  uint32_t end_tick = 0;
  for (;;) {
    int first = read_byte(reader);
    if (first < 0) {
      if (reader->error) {
        return reader->error;
      }
      break;
    }
    uint8_t chunk[8];
    chunk[0] = static_cast<uint8_t>(first);
    if (!read_bytes(reader, chunk + 1, 7)) {
      return reader->error;
    }
    uint32_t size = big_endian(chunk + 4, 4);
    if (text_equal_folded(reinterpret_cast<char*>(chunk), "MTrk", 4)) {
      uint32_t track_end = 0;
      if (!read_track(reader, size, &track_end)) {
        return reader->error;
      }
      midi->tracks++;
      if (track_end > end_tick) {
        end_tick = track_end;
      }
    } else if (!read_bytes(reader, nullptr, size)) {
      return reader->error;
    }
  }
  midi->duration_ms = midi_duration(midi->division, end_tick);
  return 0;
}

uint16_t music_load_midi(NimbaState* state, const char* name) {
  NimbaMusic* midi = &state->midi;
  int handle = plat_file_open(name);
  if (handle < 0) {
    return DETAIL_FILE_NOT_FOUND;
  }
  clear_music(midi, state->midi_buffer, MIDI_BUFFER_SIZE);
  midi->tracks = 0;
  FileReader reader = {handle, {0}, 0, 0, 0, 0, state->midi_buffer, MIDI_BUFFER_SIZE};
  uint16_t detail = read_midi(&reader, midi);
  plat_file_close(handle);
  if (detail != 0) {
    clear_music(midi, state->midi_buffer, MIDI_BUFFER_SIZE);
    return detail;
  }
  midi->loaded = 1;
  midi->size = reader.offset;
  midi->stored = reader.offset < MIDI_BUFFER_SIZE ? reader.offset : MIDI_BUFFER_SIZE;
  keep_name(midi, name);
  return 0;
}

// NIMBA's music loads: the file is read through the platform's file calls into its side's buffer;
// an SQX file is checked and indexed, a MIDI file is streamed to learn how long it plays.
#include "driver/driver.h"
#include "nimba/music_file.h"
#include "nimba/nimba.h"

// A reader of the open music file that keeps the bytes it reads in the side's buffer while they
// fit. Errors stick: after one, every byte reads as 0 and the caller checks `error` when it
// suits it. `left` counts down the bytes of the chunk being read (for SQX, the whole file).
struct FileReader {
  int handle;
  uint16_t at;
  uint16_t count;
  uint16_t error;   // 0, DETAIL_READ_ERROR or DETAIL_BAD_MUSIC
  uint32_t offset;  // bytes taken so far
  uint32_t left;
  uint8_t* keep;
  uint8_t chunk[32];
};

// A tempo change at an absolute tick.
struct TempoChange {
  uint32_t tick;
  uint32_t tempo;  // microseconds per quarter note
};

// Scratch of one load, not part of the driver's state: the file name as the caller handed it
// until the file is open (the music keeps its own copy from then on), then the MIDI tempo map.
static union {
  char name[NIMBA_NAME_MAX + 1];
  TempoChange tempo_map[MIDI_TEMPO_CHANGES];
} scratch;
static uint16_t tempo_count;

// The reader keeps as much of a file as a buffer holds, the same on both sides.
static_assert(FM_BUFFER_SIZE == MIDI_BUFFER_SIZE, "both music buffers have the same size");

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
  music->tracks = 0;
}

// The next byte of the chunk; 0 once the chunk or the file has ended or an error came.
static uint8_t next_byte(FileReader* reader) {
  if (reader->left == 0) {
    reader->error = DETAIL_BAD_MUSIC;
  }
  if (reader->error) {
    return 0;
  }
  if (reader->at == reader->count) {
    int got = plat_file_read(reader->handle, reader->chunk, sizeof reader->chunk);
    if (got <= 0) {
      reader->error = got < 0 ? DETAIL_READ_ERROR : DETAIL_BAD_MUSIC;
      return 0;
    }
    reader->at = 0;
    reader->count = static_cast<uint16_t>(got);
  }
  reader->left--;
  uint8_t byte = reader->chunk[reader->at++];
  if (reader->offset < MIDI_BUFFER_SIZE) {
    reader->keep[reader->offset] = byte;
  }
  reader->offset++;
  return byte;
}

// Whether four bytes read as a big-endian number are the letters of `upper`, in any case. For
// letters, bit 5 is the case alone.
static bool is_magic(uint32_t value, uint32_t upper) {
  return (value & 0xDFDFDFDFUL) == upper;
}

// The next `count` bytes as a big-endian number (count <= 4).
static uint32_t next_number(FileReader* reader, uint16_t count) {
  uint32_t value = 0;
  while (count-- > 0) {
    value = (value << 8) | next_byte(reader);
  }
  return value;
}

static void skip_bytes(FileReader* reader, uint32_t count) {
  while (count-- > 0 && !reader->error) {
    next_byte(reader);
  }
}

// A variable-length quantity: at most four bytes of seven bits each.
static uint32_t next_quantity(FileReader* reader) {
  uint32_t value = 0;
  for (uint16_t i = 0; i < 4; i++) {
    uint8_t byte = next_byte(reader);
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
  reader->error = DETAIL_BAD_MUSIC;
  return 0;
}

// Reads an SQX file into the FM buffer, checks it and indexes its events.
static uint16_t read_sqx(FileReader* reader, NimbaMusic* fm) {
  // One byte more than the buffer holds tells a file that is too large.
  reader->left = FM_BUFFER_SIZE + 1;
  uint32_t magic = next_number(reader, 4);
  while (!reader->error) {
    next_byte(reader);
  }
  if (reader->error == DETAIL_READ_ERROR) {
    return DETAIL_READ_ERROR;
  }
  const uint8_t* buffer = reader->keep;
  uint32_t size = reader->offset;
  // The kind decides first: a file of another kind is that, whatever its size. A file shorter
  // than its magic reads as zeros beyond its end, of another kind too.
  if (!is_magic(magic, SQX_MAGIC)) {
    return DETAIL_WRONG_KIND;
  }
  if (size > FM_BUFFER_SIZE) {
    return DETAIL_TOO_LARGE;
  }
  uint16_t rate = little_word(buffer + SQX_RATE_OFFSET);
  if (size < SQX_HEADER_SIZE || rate == 0) {
    return DETAIL_BAD_MUSIC;
  }
  fm->base_rate = rate;
  fm->divisor = music_divisor_for(rate);
  fm->events = static_cast<uint16_t>((size - SQX_HEADER_SIZE) / SQX_EVENT_SIZE);
  fm->transpose = 0;
  fm->repeat = 0;
  // One pass runs up to the end event, or through the last event when there is none.
  fm->pass_ticks = 0;
  fm->last_marker = 0;
  for (uint16_t index = 0; index < fm->events; index++) {
    SqxEvent event = sqx_event(buffer, index);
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
  while (at > 0 && scratch.tempo_map[at - 1].tick > tick) {
    scratch.tempo_map[at] = scratch.tempo_map[at - 1];
    at--;
  }
  scratch.tempo_map[at].tick = tick;
  scratch.tempo_map[at].tempo = tempo;
  tempo_count++;
}

// Walks the events of one MTrk chunk; gives the tick at which the track ends.
static uint32_t read_track(FileReader* reader) {
  uint32_t tick = 0;
  uint8_t running = 0;
  while (reader->left > 0 && !reader->error) {
    uint32_t delta = next_quantity(reader);
    tick = tick + delta < tick ? 0xFFFFFFFFUL : tick + delta;
    uint8_t status = next_byte(reader);
    uint8_t data_bytes = 1;
    if (status < 0x80) {
      // Running status: this byte is the first data byte of the previous status.
      if (running == 0) {
        reader->error = DETAIL_BAD_MUSIC;
      }
      status = running;
      data_bytes = 0;
    } else if (status < 0xF0) {
      running = status;
    } else {
      running = 0;
    }
    uint8_t kind = status & 0xF0;
    if (status < 0xF0) {
      // Channel messages: two data bytes, one for program change and channel pressure.
      skip_bytes(reader, data_bytes + (kind == 0xC0 || kind == 0xD0 ? 0 : 1));
    } else if (status == 0xF0 || status == 0xF7) {
      skip_bytes(reader, next_quantity(reader));
    } else if (status == 0xFF) {
      uint8_t type = next_byte(reader);
      uint32_t length = next_quantity(reader);
      if (type == 0x51 && length == 3) {
        add_tempo(tick, next_number(reader, 3));
      } else {
        skip_bytes(reader, length);
      }
      if (type == 0x2F) {
        // End of track: whatever the chunk still holds is not played.
        break;
      }
    } else {
      reader->error = DETAIL_BAD_MUSIC;
    }
  }
  skip_bytes(reader, reader->left);
  return tick;
}

// Playing time of `ticks` from the start, by the division and the tempo map.
static uint32_t midi_duration(uint16_t division, uint32_t ticks) {
  if (division & 0x8000) {
    // SMPTE: frames per second as a negative high byte, ticks per frame in the low byte;
    // 29 stands for 29.97 frames per second.
    uint32_t frames = static_cast<uint8_t>(0x100 - reg_high(division));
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
    uint32_t until = ticks;
    if (index < tempo_count && scratch.tempo_map[index].tick < ticks) {
      until = scratch.tempo_map[index].tick;
    }
    uint32_t part = mul_div(until - tick, tempo, rest, scale, &rest);
    total_ms = total_ms + part < total_ms ? 0xFFFFFFFFUL : total_ms + part;
    tick = until;
    if (index < tempo_count) {
      tempo = scratch.tempo_map[index].tempo;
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
  uint8_t frames = static_cast<uint8_t>(0x100 - reg_high(division));
  bool known = frames == 24 || frames == 25 || frames == 29 || frames == 30;
  return known && reg_low(division) != 0;
}

// Reads the whole MIDI file: header, every chunk, the tracks' events and tempo changes.
static uint16_t read_midi(FileReader* reader, NimbaMusic* midi) {
  reader->left = 14;
  uint32_t magic = next_number(reader, 4);
  if (reader->error == DETAIL_READ_ERROR) {
    return DETAIL_READ_ERROR;
  }
  if (reader->error || !is_magic(magic, MIDI_HEADER_MAGIC)) {
    return DETAIL_WRONG_KIND;
  }
  uint32_t length = next_number(reader, 4);
  midi->file_format = static_cast<uint16_t>(next_number(reader, 2));
  next_number(reader, 2);  // the track count: the chunks tell
  midi->division = static_cast<uint16_t>(next_number(reader, 2));
  if (length < 6 || !division_valid(midi->division)) {
    reader->error = DETAIL_BAD_MUSIC;
  }
  reader->left = length - 6;
  skip_bytes(reader, reader->left);
  tempo_count = 0;
  uint32_t end_tick = 0;
  while (!reader->error) {
    // A chunk header: four letters and a length. The file may end before one, not inside.
    uint32_t start = reader->offset;
    reader->left = 8;
    uint32_t id = next_number(reader, 4);
    if (reader->error == DETAIL_BAD_MUSIC && reader->offset == start) {
      reader->error = 0;
      break;
    }
    reader->left = next_number(reader, 4);
    if (is_magic(id, MIDI_TRACK_MAGIC)) {
      uint32_t track_end = read_track(reader);
      midi->tracks++;
      if (track_end > end_tick) {
        end_tick = track_end;
      }
    } else {
      skip_bytes(reader, reader->left);
    }
  }
  midi->duration_ms = midi_duration(midi->division, end_tick);
  return reader->error;
}

uint16_t music_load(NimbaState* state, NimbaMusic* music, FarAddress name_at) {
  if (!music->allocated) {
    return DETAIL_NO_BUFFER;
  }
  if (music->phase != PHASE_NONE) {
    return DETAIL_ALREADY_ACTIVE;
  }
  char* name = scratch.name;
  plat_read_far(name_at, name, sizeof scratch.name);
  uint16_t length = 0;
  while (length < sizeof scratch.name && name[length] != '\0') {
    length++;
  }
  if (length == sizeof scratch.name) {
    return DETAIL_NAME_TOO_LONG;
  }
  int handle = plat_file_open(name);
  if (handle < 0) {
    return DETAIL_FILE_NOT_FOUND;
  }
  bool fm = music == &state->fm;
  uint8_t* buffer = fm ? state->fm_buffer : state->midi_buffer;
  clear_music(music, buffer, MIDI_BUFFER_SIZE);
  // The music keeps the name from now on, read once more from the caller, before the tempo map
  // takes the scratch's place; a load that fails from here on clears it again.
  plat_read_far(name_at, music->name, static_cast<uint16_t>(length + 1));
  FileReader reader = {handle, 0, 0, 0, 0, 0, buffer, {0}};
  uint16_t detail = fm ? read_sqx(&reader, music) : read_midi(&reader, music);
  plat_file_close(handle);
  if (detail != 0) {
    clear_music(music, buffer, MIDI_BUFFER_SIZE);
    return detail;
  }
  music->loaded = 1;
  music->size = reader.offset;
  music->stored = reader.offset < MIDI_BUFFER_SIZE ? reader.offset : MIDI_BUFFER_SIZE;
  return 0;
}

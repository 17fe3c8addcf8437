// NIMBA's music loads: the file is read through the platform's file calls into its side's buffer;
// an SQX file is checked and indexed there, a MIDI file is handed whole to the host to keep, and
// the sequencer plays it through once without sending anything, to check it and learn how long
// it plays.
#include "driver.h"
#include "music_file.h"
#include "nimba.h"

// The reader keeps as much of a file as a buffer holds, the same on both sides.
static_assert(FM_BUFFER_SIZE == MIDI_BUFFER_SIZE, "both music buffers have the same size");

static void clear_music(NimbaMusic* music, uint8_t* buffer) {
  for (uint16_t i = 0; i < MIDI_BUFFER_SIZE; i++) {
    buffer[i] = 0;
  }
  music->loaded = 0;
  music->phase = PHASE_NONE;
  music->ended = 0;
  music->size = 0;
  music->stored = 0;
  music->name[0] = '\0';
  music->marker = 0;
  music->played_ms = 0;
  music->duration_ms = 0;
  music->tracks = 0;
}

// Reads the open file from its start until its end or until more than `limit` bytes came,
// keeping the first bytes in `keep` (a music buffer) and, with `store`, handing every byte to the
// host's MIDI file. *size: the bytes read.
static uint16_t read_file(int handle, uint8_t* keep, uint32_t limit, bool store, uint32_t* size) {
  uint8_t chunk[32];
  uint32_t offset = 0;
  while (offset <= limit) {
    int got = plat_file_read(handle, chunk, sizeof chunk);
    if (got < 0) {
      return DETAIL_READ_ERROR;
    }
    if (got == 0) {
      break;
    }
    for (uint16_t i = 0; i < got; i++) {
      if (offset + i < MIDI_BUFFER_SIZE) {
        keep[offset + i] = chunk[i];
      }
    }
    if (store) {
      nimba_midi_file_put(offset, chunk, static_cast<uint16_t>(got));
    }
    offset += static_cast<uint16_t>(got);
  }
  *size = offset;
  return 0;
}

// Checks the SQX file in the FM buffer and indexes its events.
static uint16_t check_sqx(NimbaMusic* fm, const uint8_t* buffer, uint32_t size) {
  // The kind decides first: a file of another kind is that, whatever its size. A file shorter
  // than its magic reads as zeros beyond its end, of another kind too.
  if (!is_magic(big_number(buffer, 4), SQX_MAGIC)) {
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
  // The next event lies within the new file, also before its first PLAY.
  fm->events = static_cast<uint16_t>((size - SQX_HEADER_SIZE) / SQX_EVENT_SIZE);
  fm->event = 0;
  fm->transpose = 0;
  fm->repeat = 0;
  // One pass runs up to the end event, or through the last event when there is none. An OPL
  // write needs its second half, a register up to 0x1FF and a value up to 0xFF, wherever it is.
  fm->pass_ticks = 0;
  fm->last_marker = 0;
  bool ended = false;
  for (uint16_t index = 0; index < fm->events; index++) {
    SqxEvent event = sqx_event(buffer, index);
    if (event.code == SQX_OPL && !sqx_write_fits(buffer, ++index, fm->events)) {
      return DETAIL_BAD_MUSIC;
    }
    if (ended) {
      continue;
    }
    fm->pass_ticks += event.delay;
    if (event.code == SQX_END) {
      ended = true;
    } else if (event.code != SQX_OPL) {
      fm->last_marker = event.code;
    }
  }
  return 0;
}

// Hands the MIDI file to the host whole (a second reading of it), then checks it by playing it
// through without sending anything.
static uint16_t keep_midi(NimbaState* state, NimbaMusic* midi, uint8_t* buffer) {
  if (!is_magic(big_number(buffer, 4), MIDI_HEADER_MAGIC)) {
    return DETAIL_WRONG_KIND;
  }
  uint16_t detail = nimba_midi_file_begin(midi->size);
  if (detail != 0) {
    return detail;
  }
  int handle = plat_file_open(midi->name);
  if (handle < 0) {
    return DETAIL_READ_ERROR;
  }
  uint32_t size = 0;
  detail = read_file(handle, buffer, midi->size, true, &size);
  plat_file_close(handle);
  if (detail == 0 && size != midi->size) {
    detail = DETAIL_READ_ERROR;
  }
  if (detail == 0) {
    detail = nimba_midi_file_keep();
  }
  MidiSequencer* seq = &state->sequencer;
  if (detail == 0) {
    detail = sequencer_start(seq, midi->size);
    midi->file_format = seq->format;
    midi->division = seq->division;
    midi->tracks = seq->count;
  }
  if (detail == 0) {
    sequencer_run(seq, 0xFFFFFFFFUL, MIDI_FORMAT_NONE);
    detail = seq->error;
    midi->duration_ms = seq->tick_ms;
  }
  return detail;
}

// Opens the file whose zero-terminated name the caller handed at `name_at`: *handle the open
// file, *length the characters of its name. The name stays on the stack only while the file is
// opened, where a load's calls are not deep yet (hence not inlined into music_load, whose calls
// go deeper); the music keeps its own copy.
[[gnu::noinline]] static uint16_t open_named(FarAddress name_at, int* handle, uint16_t* length) {
  char name[NIMBA_NAME_MAX + 1];
  plat_read_far(name_at, name, sizeof name);
  uint16_t count = 0;
  while (count < sizeof name && name[count] != '\0') {
    count++;
  }
  if (count == sizeof name) {
    return DETAIL_NAME_TOO_LONG;
  }
  *length = count;
  *handle = plat_file_open(name);
  return *handle < 0 ? DETAIL_FILE_NOT_FOUND : 0;
}

uint16_t music_load(NimbaState* state, NimbaMusic* music, FarAddress name_at) {
  if (!music->allocated) {
    return DETAIL_NO_BUFFER;
  }
  if (music->phase != PHASE_NONE || music_opl_taken(state, music)) {
    return DETAIL_ALREADY_ACTIVE;
  }
  int handle;
  uint16_t length;
  uint16_t opened = open_named(name_at, &handle, &length);
  if (opened != 0) {
    return opened;
  }
  bool fm = music == &state->fm;
  uint8_t* buffer = fm ? state->fm_buffer : state->midi_buffer;
  clear_music(music, buffer);
  // The music keeps the name from now on, read once more from the caller; a load that fails
  // from here on clears it again.
  plat_read_far(name_at, music->name, static_cast<uint16_t>(length + 1));
  // An SQX file is read one byte beyond the buffer, which tells one that is too large.
  uint32_t size = 0;
  uint16_t detail = read_file(handle, buffer, fm ? FM_BUFFER_SIZE : 0xFFFFFFFEUL, false, &size);
  plat_file_close(handle);
  music->size = size;
  if (detail == 0) {
    detail = fm ? check_sqx(music, buffer, size) : keep_midi(state, music, buffer);
  }
  if (detail != 0) {
    clear_music(music, buffer);
    if (!fm) {
      nimba_midi_file_release();
    }
    return detail;
  }
  music->loaded = 1;
  music->stored = size < MIDI_BUFFER_SIZE ? size : MIDI_BUFFER_SIZE;
  return 0;
}

// NIMBA's music loads: the file is read through the platform's file calls, its first bytes into
// its side's buffer and the whole of it into the host's keeping. An SQX file is checked there
// and played from there; the sequencer merges a MIDI file's tracks into one stream in time order,
// which the host keeps instead of the file (or, where the stream would be larger and the host
// can, the file itself, which the player merges as it plays).
#include "driver.h"
#include "music_file.h"
#include "nimba.h"

// The reader keeps as much of a file as a buffer holds, the same on both sides.
static_assert(FM_BUFFER_SIZE == MIDI_BUFFER_SIZE, "both music buffers have the same size");

// What a load that fails found, for the status report (see NimbaRefusal).
struct LoadTrouble {
  uint32_t where;
  uint32_t free;
};

static void clear_music(NimbaState* state, NimbaMusic* music, uint8_t* buffer) {
  for (uint16_t i = 0; i < MIDI_BUFFER_SIZE; i++) {
    buffer[i] = 0;
  }
  nimba_keep_release(music == &state->fm ? KEEP_FM : KEEP_MIDI);
  if (music == &state->midi) {
    // The file, where the player merged it as it played.
    nimba_keep_release(KEEP_FILE);
    state->merge.live = 0;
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

// Reads the open file from its start to its end, keeping the first bytes in `keep` (a music
// buffer) and, with `kind` below KEEP_KINDS, handing every byte to the host. *size: the bytes
// read.
static uint16_t read_file(int handle, uint8_t* keep, uint16_t kind, uint32_t* size) {
  uint8_t chunk[32];
  uint32_t offset = 0;
  for (;;) {
    int got = plat_file_read(handle, chunk, sizeof chunk);
    if (got < 0) {
      return DETAIL_READ_ERROR;
    }
    if (got == 0 || offset + static_cast<uint32_t>(got) < offset) {
      break;
    }
    for (uint16_t i = 0; i < got && offset + i < MIDI_BUFFER_SIZE; i++) {
      keep[offset + i] = chunk[i];
    }
    if (kind < KEEP_KINDS) {
      nimba_keep_put(kind, offset, chunk, static_cast<uint16_t>(got));
    }
    offset += static_cast<uint16_t>(got);
  }
  *size = offset;
  return 0;
}

// Hands the whole file to the host as `kind` (a second reading of it).
static uint16_t keep_file(NimbaMusic* music, uint8_t* buffer, uint16_t kind, LoadTrouble* trouble) {
  uint16_t detail = nimba_keep_begin(kind, music->size, &trouble->free);
  if (detail != 0) {
    trouble->where = music->size;
    return detail;
  }
  int handle = plat_file_open(music->name);
  if (handle < 0) {
    return DETAIL_READ_ERROR;
  }
  uint32_t size = 0;
  detail = read_file(handle, buffer, kind, &size);
  plat_file_close(handle);
  if (detail == 0 && size != music->size) {
    detail = DETAIL_READ_ERROR;
  }
  return detail != 0 ? detail : nimba_keep_finish(kind);
}

// Event `index` of the SQX file the host keeps.
static SqxEvent kept_event(uint32_t index) {
  uint8_t bytes[SQX_EVENT_SIZE] = {0, 0, 0, 0};
  nimba_keep_get(KEEP_FM, SQX_HEADER_SIZE + index * SQX_EVENT_SIZE, bytes, sizeof bytes);
  return sqx_event(bytes);
}

// Checks the SQX file that the host keeps (its first bytes in the FM buffer) and counts its
// events.
static uint16_t check_sqx(NimbaMusic* fm, const uint8_t* buffer, LoadTrouble* trouble) {
  uint32_t size = fm->size;
  uint16_t rate = little_word(buffer + SQX_RATE_OFFSET);
  if (size < SQX_HEADER_SIZE || rate == 0) {
    trouble->where = size < SQX_HEADER_SIZE ? size : SQX_RATE_OFFSET;
    return DETAIL_BAD_MUSIC;
  }
  fm->base_rate = rate;
  fm->divisor = music_divisor_for(rate);
  // The next event lies within the new file, also before its first PLAY.
  fm->events = (size - SQX_HEADER_SIZE) / SQX_EVENT_SIZE;
  fm->event = 0;
  fm->transpose = 0;
  fm->repeat = 0;
  // One pass runs up to the end event, or through the last event when there is none. An OPL
  // write needs its second half, a register up to 0x1FF and a value up to 0xFF, wherever it is.
  fm->pass_ticks = 0;
  fm->last_marker = 0;
  bool ended = false;
  for (uint32_t index = 0; index < fm->events; index++) {
    SqxEvent event = kept_event(index);
    if (event.code == SQX_OPL) {
      if (++index == fm->events) {
        trouble->where = SQX_HEADER_SIZE + (index - 1) * SQX_EVENT_SIZE;
        return DETAIL_BAD_MUSIC;
      }
      if (!sqx_write_fits(kept_event(index))) {
        trouble->where = SQX_HEADER_SIZE + index * SQX_EVENT_SIZE;
        return DETAIL_BAD_MUSIC;
      }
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

// Merges the tracks of the MIDI file that the host keeps (KEEP_FILE) into the stream the player
// reads (KEEP_MIDI): on a host whose keeping grows, once, writing as it checks; otherwise once
// to check every event and measure the stream, and once to write it. A stream larger than its
// file is not written where the host keeps the file on for the player instead, which then
// merges it as it plays (the merge is live). The track cursors lie in the MIDI buffer
// meanwhile, which gets the file's first bytes back after.
static uint16_t merge_midi(NimbaState* state, uint8_t* buffer, LoadTrouble* trouble) {
  NimbaMusic* midi = &state->midi;
  MidiMerge* merge = &state->merge;
  MidiTrack* tracks = reinterpret_cast<MidiTrack*>(buffer);
  MidiFacts facts;
  bool once = nimba_keep_grows();
  // The file's size is the first guess of the stream's (about as large).
  uint16_t detail = once ? nimba_keep_begin(KEEP_MIDI, midi->size, &trouble->free) : 0;
  trouble->where = midi->size;
  if (detail != 0) {
    return detail;
  }
  detail = sequencer_merge(merge, tracks, midi->size, once, &facts);
  midi->file_format = facts.format;
  midi->division = facts.division;
  midi->tracks = facts.tracks;
  midi->duration_ms = facts.duration_ms;
  trouble->where = detail == DETAIL_TOO_MANY_TRACKS ? facts.tracks : facts.error_at;
  if (detail == 0 && !once && facts.stream_size > midi->size && nimba_keep_file_on()) {
    merge->live = 1;
  } else if (detail == 0 && !once) {
    detail = nimba_keep_begin(KEEP_MIDI, facts.stream_size, &trouble->free);
    trouble->where = facts.stream_size;
    if (detail == 0) {
      sequencer_merge(merge, tracks, midi->size, true, &facts);
    }
  }
  if (detail == 0 && !merge->live) {
    detail = nimba_keep_finish(KEEP_MIDI);
    trouble->where = facts.stream_size;
  }
  uint16_t first =
      midi->size < MIDI_BUFFER_SIZE ? static_cast<uint16_t>(midi->size) : MIDI_BUFFER_SIZE;
  for (uint16_t i = 0; i < MIDI_BUFFER_SIZE; i++) {
    buffer[i] = 0;
  }
  nimba_keep_get(KEEP_FILE, 0, buffer, first);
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
  bool fm = music == &state->fm;
  LoadTrouble trouble = {0, 0};
  uint16_t detail = opened;
  if (opened == 0) {
    uint8_t* buffer = fm ? state->fm_buffer : state->midi_buffer;
    clear_music(state, music, buffer);
    // The music keeps the name from now on, read once more from the caller; a load that fails
    // from here on clears it again.
    plat_read_far(name_at, music->name, static_cast<uint16_t>(length + 1));
    // A host whose keeping grows takes the file as it is read; the others are told its size
    // first, which a first reading measures.
    uint16_t kind = fm ? KEEP_FM : KEEP_FILE;
    bool once = nimba_keep_grows();
    if (once) {
      detail = nimba_keep_begin(kind, 0, &trouble.free);
    }
    uint32_t size = 0;
    if (detail == 0) {
      detail = read_file(handle, buffer, once ? kind : KEEP_KINDS, &size);
    }
    plat_file_close(handle);
    music->size = size;
    // The kind decides first: a file of another kind is that, whatever its size. A file
    // shorter than its magic reads as zeros beyond its end, of another kind too.
    if (detail == 0 && !is_magic(big_number(buffer, 4), fm ? SQX_MAGIC : MIDI_HEADER_MAGIC)) {
      detail = DETAIL_WRONG_KIND;
    }
    if (detail == 0) {
      detail = once ? nimba_keep_finish(kind) : keep_file(music, buffer, kind, &trouble);
    }
    if (detail == 0) {
      detail = fm ? check_sqx(music, buffer, &trouble) : merge_midi(state, buffer, &trouble);
    }
    if (!fm && !state->merge.live) {
      nimba_keep_release(KEEP_FILE);
    }
    if (detail != 0) {
      clear_music(state, music, buffer);
    }
  }
  if (detail != 0) {
    NimbaRefusal* refusal = &state->refusal;
    refusal->detail = detail;
    refusal->side = fm ? MASK_FM : MASK_MIDI;
    refusal->where = trouble.where;
    refusal->free = trouble.free;
    return detail;
  }
  music->loaded = 1;
  music->stored = music->size < MIDI_BUFFER_SIZE ? music->size : MIDI_BUFFER_SIZE;
  return 0;
}

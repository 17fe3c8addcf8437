// libFuzzer entry for the state loader, for long runs by hand (tests/fuzz/run). The first byte
// chooses what the rest is: a whole state file as read from disk; the body of one, given a
// header and checksum that hold so that it reaches the check of every field; or changes to a
// busy state that the model made itself (FM music with OPL writes and MIDI music playing, a
// fade running), as offset and byte pairs, so that forged fields reach the players deep
// inside: the events, registers and tracks that the model indexes with.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "music_store.h"
#include "nimba.h"
#include "nimba/state_exercise.h"
#include "platform.h"
#include "state_file.h"
#include "system_time.h"

namespace {

// The two music files of the busy state, and the segment where their names lie for its loads.
const uint8_t BUSY_SQX[] = {'S', 'Q', 'X', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0,
                            // marker 1 at tick 0, note on voice 0 at 0 and voice 9 at 10
                            0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xA0, 0, 0x98, 0, 0, 0, 0xFF, 0xFF, 0xB0,
                            0, 0x31, 0, 10, 0, 0xFF, 0xFF, 0xB0, 1, 0x22, 0,
                            // rhythm at 20, marker 2 at 30, the end at 60
                            10, 0, 0xFF, 0xFF, 0xBD, 0, 0x31, 0, 10, 0, 2, 0, 30, 0, 0, 0};
const uint8_t BUSY_MIDI[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96,
                             // two tracks: notes with running status, a tempo change, the end
                             'M', 'T', 'r', 'k', 0, 0, 0, 18, 0, 0x90, 60, 100, 48, 62, 100, 0,
                             0xFF, 0x51, 3, 7, 0xA1, 0x20, 96, 0xFF, 0x2F, 0, 'M', 'T', 'r', 'k', 0,
                             0, 0, 11, 24, 0xC1, 5, 0, 0x91, 36, 90, 96, 0xFF, 0x2F, 0};
const uint16_t NAME_SEGMENT = 0x3000;
const char NAMES[] = "T.SQX\0S.MID";
const uint16_t MIDI_NAME_AT = 6;

struct OpenFile {
  const uint8_t* bytes;
  uint16_t size;
  uint16_t at;
};
OpenFile files[2];

}  // namespace

// The platform as the model sees it here: the names of the two files and otherwise zero bytes
// in the caller's memory, the two files and no other, no console.
void plat_read_far(FarAddress at, void* dest, uint16_t count) {
  memset(dest, 0, count);
  if (at.segment == NAME_SEGMENT && at.offset < sizeof NAMES) {
    uint16_t left = static_cast<uint16_t>(sizeof NAMES - at.offset);
    memcpy(dest, NAMES + at.offset, count < left ? count : left);
  }
}
int plat_file_open(const char* name) {
  int handle = strcmp(name, "T.SQX") == 0 ? 0 : strcmp(name, "S.MID") == 0 ? 1 : -1;
  if (handle >= 0) {
    files[handle] = handle == 0 ? OpenFile{BUSY_SQX, sizeof BUSY_SQX, 0}
                                : OpenFile{BUSY_MIDI, sizeof BUSY_MIDI, 0};
  }
  return handle;
}
int plat_file_read(int handle, void* buffer, uint16_t count) {
  OpenFile& file = files[handle];
  uint16_t left = static_cast<uint16_t>(file.size - file.at);
  uint16_t part = count < left ? count : left;
  memcpy(buffer, file.bytes + file.at, part);
  file.at = static_cast<uint16_t>(file.at + part);
  return part;
}
void plat_file_close(int) {}
uint16_t plat_near_address(const void*, uint16_t) {
  return 0;
}
uint16_t plat_data_segment(void) {
  return 0;
}
void plat_printf(const char*, ...) {}
void plat_snprintf(char* buffer, size_t size, const char*, ...) {
  if (size > 0) {
    buffer[0] = '\0';
  }
}

// No music is kept beside the state here: a fuzzed load never touches a real copy.
void music_store_attach(HostedState*) {}
void music_store_hold_copies(bool) {}
bool music_store_is_stale(const char*, const HostedState*) {
  return false;
}
const char* music_store_spare_of(const char*) {
  return nullptr;
}

// The model's steps that the state file's checkpoints count (the music output counts them in
// the programs; none is linked here).
uint32_t model_steps = 0;

// The music the host keeps, each kind in memory here: the busy state's load hands its files
// over whole (the SQX file, the MIDI file and the stream it merges into); a forged state's
// players read its own buffers instead, as much of each as the state says it stored, which is
// what a real host's copies begin with, so that they run over forged events and stream records
// too.
namespace {
const uint32_t KEPT_MAX = 2 * MIDI_BUFFER_SIZE;
uint8_t kept[KEEP_KINDS][KEPT_MAX];
uint32_t kept_size[KEEP_KINDS];
bool kept_there[KEEP_KINDS];
}  // namespace

bool nimba_keep_grows(void) {
  return false;
}

bool nimba_keep_file_on(void) {
  return false;
}

const uint8_t* nimba_keep_view(uint16_t, uint32_t) {
  return nullptr;
}

uint16_t nimba_keep_begin(uint16_t kind, uint32_t size, uint32_t* free) {
  *free = KEPT_MAX;
  if (kind >= KEEP_KINDS || size > KEPT_MAX) {
    return DETAIL_NO_MEMORY;
  }
  kept_size[kind] = size;
  kept_there[kind] = true;
  return 0;
}

void nimba_keep_put(uint16_t kind, uint32_t offset, const uint8_t* bytes, uint16_t count) {
  if (kind < KEEP_KINDS && offset <= kept_size[kind] && count <= kept_size[kind] - offset) {
    memcpy(kept[kind] + offset, bytes, count);
  }
}

uint16_t nimba_keep_finish(uint16_t kind) {
  return kind < KEEP_KINDS ? 0 : DETAIL_NO_MEMORY;
}

uint16_t nimba_keep_ready(uint16_t kind, uint32_t, uint16_t) {
  return kind < KEEP_KINDS && kept_there[kind] ? KEEP_READY : KEEP_GONE;
}

bool nimba_keep_get(uint16_t kind, uint32_t offset, uint8_t* bytes, uint16_t count) {
  if (kind >= KEEP_KINDS || !kept_there[kind] || offset > kept_size[kind] ||
      count > kept_size[kind] - offset) {
    return false;
  }
  memcpy(bytes, kept[kind] + offset, count);
  return true;
}

void nimba_keep_release(uint16_t kind) {
  if (kind < KEEP_KINDS) {
    kept_there[kind] = false;
    kept_size[kind] = 0;
  }
}

static void keep_side(uint16_t kind, const NimbaMusic& music, const uint8_t* buffer) {
  uint32_t stored = music.stored;
  kept_size[kind] = stored < MIDI_BUFFER_SIZE ? stored : MIDI_BUFFER_SIZE;
  kept_there[kind] = true;
  memcpy(kept[kind], buffer, kept_size[kind]);
}

static void keep_music_of(const HostedState& state) {
  keep_side(KEEP_FM, state.nimba.fm, state.nimba.fm_buffer);
  keep_side(KEEP_MIDI, state.nimba.midi, state.nimba.midi_buffer);
}

FarAddress nimba_far_address(const void*) {
  return FarAddress{0xD100, 0};
}
FarAddress nimba_entry_address(void) {
  return FarAddress{0xD000, 0x0300};
}

// One moment for every run, so that a finding replays as it was found; nothing waits here.
int64_t system_time_ms(void) {
  return 1800000000000;
}
int64_t system_steady_ms(void) {
  return 0;
}
void system_pause_ms(uint32_t) {}

// The longest input that matters: the selector byte and a state file with one byte too many.
// Given as -max_len unless the command line gives one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char max_len[32];
  static char* words[256];
  snprintf(max_len, sizeof max_len, "-max_len=%zu", 1 + STATE_FILE_SIZE + 1);
  int count = *argc < 254 ? *argc : 254;
  for (int i = 0; i < count; i++) {
    if (strncmp((*argv)[i], "-max_len=", 9) == 0) {
      return 0;
    }
    words[i] = (*argv)[i];
  }
  words[count] = max_len;
  words[count + 1] = nullptr;
  *argc = count + 1;
  *argv = words;
  return 0;
}

// The busy state, made once by the model's own calls.
static const HostedState& busy_state(void) {
  static HostedState busy;
  static bool made = false;
  if (!made) {
    made = true;
    NimbaOptions options = nimba_default_options();
    nimba_load(&busy.nimba, &options);
    const NimbaRegs calls[] = {
        {0, FM_LOAD, 0, 0, 0, 0, NAME_SEGMENT, 0},
        {0, FM_PLAY, 0, 0, 0, 0, 0, 0},
        {MIDI_NAME_AT, MIDI_LOAD, 0, 0, 0, 0, NAME_SEGMENT, 0},
        {0, MIDI_PLAY, 0, 0, 0, 0, 0, 0},
        {SOURCE_MUSIC, AUX_SET_VOLUME, 0, 0x1020, 0, 0, 0, 0},
    };
    for (NimbaRegs regs : calls) {
      nimba_interrupt(&busy.nimba, &regs);
    }
    // A fade of Music over 10 s, started, and the music 150 ms in.
    ActionBlock fade = {ACTION_FADE, SOURCE_MUSIC, 1, 10000, 0, 0, 0xC8C8};
    mixer_define(&busy.nimba, &fade);
    mixer_start(&busy.nimba);
    busy.nimba.last_ms = nimba_now_ms() - 150;
    nimba_sync(&busy.nimba);
  }
  return busy;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static HostedState state;
  if ((data[0] & 3) == 2) {
    // Offset (two bytes, little-endian) and byte triples, each changing one byte of the busy
    // state's body.
    state = busy_state();
    uint8_t* body = reinterpret_cast<uint8_t*>(&state);
    for (size_t at = 1; at + 2 < size; at += 3) {
      body[(data[at] | data[at + 1] << 8) % sizeof state] = data[at + 2];
    }
    keep_music_of(state);
    load_forged_body(body, sizeof state);
  } else if (data[0] & 1) {
    if (state_decode(data + 1, size - 1, &state) == nullptr) {
      keep_music_of(state);
      exercise_state(state);
    }
  } else {
    // The body as load_forged_body lays it out, for its music buffers.
    memset(&state, 0, sizeof state);
    memcpy(&state, data + 1, size - 1 < sizeof state ? size - 1 : sizeof state);
    keep_music_of(state);
    load_forged_body(data + 1, size - 1);
  }
  return 0;
}

// libFuzzer entry for the state loader, for long runs by hand (tests/fuzz/run). The first byte
// chooses what the rest is: a whole state file as read from disk, or the body of one, given a
// header and checksum that hold so that it reaches the check of every field.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "music_store.h"
#include "nimba.h"
#include "nimba/state_exercise.h"
#include "platform.h"
#include "state_file.h"

// The platform as the model sees it here: no caller memory (every byte 0), no files, no console.
void plat_read_far(FarAddress, void* dest, uint16_t count) {
  memset(dest, 0, count);
}
int plat_file_open(const char*) {
  return -1;
}
int plat_file_read(int, void*, uint16_t) {
  return -1;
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

// No MIDI file is kept beside the state here (the quiet hooks): a fuzzed load never touches a
// real one.
void music_store_forget(void) {}

// The MIDI file the host keeps: here as much of the state's own MIDI buffer as the state says
// it stored, which is what a real host's file begins with, so that the sequencer runs over
// forged tracks and their counts too.
static uint8_t kept_midi[MIDI_BUFFER_SIZE];
static uint32_t kept_midi_size;

static void keep_midi_of(const HostedState& state) {
  uint32_t stored = state.nimba.midi.stored;
  kept_midi_size = stored < MIDI_BUFFER_SIZE ? stored : MIDI_BUFFER_SIZE;
  memcpy(kept_midi, state.nimba.midi_buffer, kept_midi_size);
}

bool nimba_midi_file_get(uint32_t offset, uint8_t* bytes, uint16_t count) {
  if (offset > kept_midi_size || count > kept_midi_size - offset) {
    return false;
  }
  memcpy(bytes, kept_midi + offset, count);
  return true;
}

FarAddress nimba_far_address(const void*) {
  return FarAddress{0xD100, 0};
}
FarAddress nimba_entry_address(void) {
  return FarAddress{0xD000, 0x0300};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static HostedState state;
  if (data[0] & 1) {
    if (state_decode(data + 1, size - 1, &state) == nullptr) {
      keep_midi_of(state);
      exercise_state(state);
    }
  } else {
    // The body as load_forged_body lays it out, for its MIDI buffer.
    memset(&state, 0, sizeof state);
    memcpy(&state, data + 1, size - 1 < sizeof state ? size - 1 : sizeof state);
    keep_midi_of(state);
    load_forged_body(data + 1, size - 1);
  }
  return 0;
}

// libFuzzer entry for the state loader, for long runs by hand (tests/fuzz/run). The first byte
// chooses what the rest is: a whole state file as read from disk, or the body of one, given a
// header and checksum that hold so that it reaches the check of every field.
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
void music_store_attach(HostedState*) {}
bool music_store_is_stale(const char*, const HostedState*) {
  return false;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  if (data[0] & 1) {
    static HostedState state;
    if (state_decode(data + 1, size - 1, &state) == nullptr) {
      exercise_state(state);
    }
  } else {
    load_forged_body(data + 1, size - 1);
  }
  return 0;
}

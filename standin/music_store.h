// The whole MIDI file of the Linux stand-in, kept beside the state file.
#pragma once

#include <stdint.h>

// The file that holds it: the real state file's path (a symbolic link resolved) with ".midi"
// added, or null when that name is too long.
const char* music_store_path(void);

// The file may have been replaced by another process: the next read checks that the copy this
// process read (once, whole) is still the file's, and reads it afresh when not. The state
// file's transactions call it before each look at the state.
void music_store_forget(void);

// The bytes this process has read of the kept file so far.
uint64_t music_store_bytes_read(void);

// From now on this process keeps a MIDI file in its own memory instead, apart from the state
// file's, and leaves STATE.midi alone (for `nimba render`).
void music_store_keep_in_memory(void);

// The whole MIDI file of the Linux stand-in, kept beside the state file as the copy that the
// state names: STATE.midi.N, N the state's midi_copy.
#pragma once

#include <stdint.h>

#include "state_file.h"

// The state that the call under way works on: its copy is the one read, and a MIDI file kept
// now is numbered in it. Another process may have replaced the state or the copy meanwhile: the
// next read checks that what this process read of the copy (once, whole) is still that copy's,
// and reads it afresh when not. The state file's transactions call it before each look at a
// state, and a null state outside them.
void music_store_attach(HostedState* state);

// Whether the name `suffix` after the state file's name is a file of the store that `state`
// does not use: a temporary file, a copy of another number, or the single copy an older
// version kept. The state file's writer removes these once the state is written.
bool music_store_is_stale(const char* suffix, const HostedState* state);

// The bytes this process has read of the kept copies so far.
uint64_t music_store_bytes_read(void);

// From now on this process keeps a MIDI file in its own memory instead, apart from the state
// file's, and leaves the copies beside it alone (for `nimba render`).
void music_store_keep_in_memory(void);

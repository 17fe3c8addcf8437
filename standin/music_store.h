// The whole MIDI file of the Linux stand-in, kept beside the state file as the copy that the
// state names: STATE.midi.N, N the state's midi_copy.
#pragma once

#include "state_file.h"

// The state that the call under way works on: its copy is the one read, and a MIDI file kept
// now is numbered in it. Lets go of what this process read of a copy before: another process
// may have replaced the state meanwhile. The state file's transactions call it before each look
// at a state, and a null state outside them.
void music_store_attach(HostedState* state);

// Whether the name `suffix` after the state file's name is a file of the store that `state`
// does not use: a temporary file, a copy of another number, or the single copy an older
// version kept. The state file's writer removes these once the state is written.
bool music_store_is_stale(const char* suffix, const HostedState* state);

// From now on this process keeps a MIDI file in its own memory instead, apart from the state
// file's, and leaves the copies beside it alone (for `nimba render`).
void music_store_keep_in_memory(void);

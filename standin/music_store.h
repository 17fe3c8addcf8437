// The whole MIDI file of the Linux stand-in, kept beside the state file.
#pragma once

// The file that holds it: the real state file's path (a symbolic link resolved) with ".midi"
// added, or null when that name is too long.
const char* music_store_path(void);

// Lets go of what this process read of the file: another process may have replaced it. The
// state file's transactions call it before each look at the state.
void music_store_forget(void);

// From now on this process keeps a MIDI file in its own memory instead, apart from the state
// file's, and leaves STATE.midi alone (for `nimba render`).
void music_store_keep_in_memory(void);

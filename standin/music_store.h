// The music that the Linux stand-in keeps beside its state file: the SQX file of the FM side and
// the MIDI side's stream.
#pragma once

// The file that holds the MIDI stream: the real state file's path (a symbolic link resolved)
// with ".midi" added (the SQX file's has ".fm"), or null when that name is too long.
const char* music_store_path(void);

// Lets go of what this process read of the kept files: another process may have replaced them.
// The state file's transactions call it before each look at the state.
void music_store_forget(void);

// From now on this process keeps its music in its own memory instead, apart from the state
// file's, and leaves the files beside it alone (for `nimba render`).
void music_store_keep_in_memory(void);

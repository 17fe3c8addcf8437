// The whole MIDI file of the Linux stand-in, kept beside the state file.
#pragma once

#include <string>

// The file that holds it: the state file's path with ".midi" added, or "" when there is none.
std::string music_store_path(void);

// Lets go of what this process read of the file: another process may have replaced it. The
// state file's transactions call it once they hold the lock.
void music_store_forget(void);

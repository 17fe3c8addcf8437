// The MIDI file that a test's host keeps for the model (the nimba_midi_file_* hooks), in memory.
#pragma once

#include <string>

namespace kept_midi {

// The file's bytes as the model handed them over; empty once it let the file go.
extern std::string bytes;
// Whether there is room for a file: false makes the next load answer DETAIL_NO_MEMORY.
extern bool room;

}  // namespace kept_midi

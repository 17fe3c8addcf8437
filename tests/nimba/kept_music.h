// The music that a test's host keeps for the model (the nimba_keep_* hooks), in memory.
#pragma once

#include <stdint.h>

#include <string>

namespace kept_music {

// Each kind's bytes as the model handed them over; empty once it let them go.
extern std::string bytes[3];
// Whether each kind is held.
extern bool held[3];
// The bytes there is room for, per kind: a larger request answers DETAIL_NO_MEMORY with this
// as free.
extern uint32_t room[3];
// The calls of nimba_keep_get per kind, counted until a test sets them back.
extern uint32_t gets[3];
// While set, nimba_keep_ready answers KEEP_LATER: the host cannot reach the music now.
extern bool later;
// While set, a MIDI load whose stream would be larger than its file keeps the file on for the
// player (nimba_keep_file_on), which merges it as it plays.
extern bool file_on;

}  // namespace kept_music

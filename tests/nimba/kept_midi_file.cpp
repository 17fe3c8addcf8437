// The MIDI file hooks of the model's tests: the file kept in memory, bounds checked.
#include "nimba/kept_midi_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "nimba.h"

// Keeps one MIDI file in a string that tests can read: begin sizes it with zero bytes, put
// overwrites ranges inside that size, get copies ranges out and release empties it.
std::string kept_midi::bytes;
bool kept_midi::room = true;

uint16_t nimba_midi_file_begin(uint32_t size) {
  kept_midi::bytes.assign(size, '\0');
  return kept_midi::room ? 0 : DETAIL_NO_MEMORY;
}

void nimba_midi_file_put(uint32_t offset, const uint8_t* bytes, uint16_t count) {
  ASSERT_LE(offset + count, kept_midi::bytes.size());
  kept_midi::bytes.replace(offset, count, reinterpret_cast<const char*>(bytes), count);
}

uint16_t nimba_midi_file_keep(void) {
  return 0;
}

bool nimba_midi_file_get(uint32_t offset, uint8_t* bytes, uint16_t count) {
  // Comparing count with what remains after offset, rather than adding the two, cannot wrap; the
  // first test keeps the subtraction from going below zero.
  if (offset > kept_midi::bytes.size() || count > kept_midi::bytes.size() - offset) {
    return false;
  }
  memcpy(bytes, kept_midi::bytes.data() + offset, count);
  return true;
}

void nimba_midi_file_release(void) {
  kept_midi::bytes.clear();
}

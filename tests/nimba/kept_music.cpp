// The music hooks of the model's tests: every kind kept in memory, bounds checked.
#include "nimba/kept_music.h"

#include <gtest/gtest.h>

#include <cstring>

#include "nimba.h"

// Plays the host's music store with one string and one held flag per kind, so that a test can read
// or alter what was stored, limit the room or make the store answer "later". nimba_keep_begin must
// come before the puts, which replace bytes inside the size it set; nimba_keep_get copies ranges
// out until nimba_keep_release empties the kind.
std::string kept_music::bytes[3];
bool kept_music::held[3] = {false, false, false};
uint32_t kept_music::room[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
bool kept_music::later = false;
uint32_t kept_music::gets[3] = {0, 0, 0};
bool kept_music::file_on = false;

static_assert(KEEP_KINDS == 3, "one string per kind");

bool nimba_keep_grows(void) {
  // As NIMBA.COM keeps the music: at the size asked for.
  return false;
}

bool nimba_keep_file_on(void) {
  return kept_music::file_on;
}

const uint8_t* nimba_keep_view(uint16_t, uint32_t) {
  // As NIMBA.COM, which keeps music outside the model's memory: read through nimba_keep_get.
  return nullptr;
}

uint16_t nimba_keep_begin(uint16_t kind, uint32_t size, uint32_t* free) {
  // Released before the room is checked, so a refused request leaves the kind not held even if it
  // held music before.
  nimba_keep_release(kind);
  if (size > kept_music::room[kind]) {
    *free = kept_music::room[kind];
    return DETAIL_NO_MEMORY;
  }
  kept_music::bytes[kind].assign(size, '\0');
  kept_music::held[kind] = true;
  return 0;
}

void nimba_keep_put(uint16_t kind, uint32_t offset, const uint8_t* bytes, uint16_t count) {
  ASSERT_TRUE(kept_music::held[kind]);
  ASSERT_LE(offset + count, kept_music::bytes[kind].size());
  kept_music::bytes[kind].replace(offset, count, reinterpret_cast<const char*>(bytes), count);
}

uint16_t nimba_keep_finish(uint16_t kind) {
  return kept_music::held[kind] ? 0 : DETAIL_NO_MEMORY;
}

uint16_t nimba_keep_ready(uint16_t kind, uint32_t, uint16_t) {
  // Comes before the test of later: a kind that is not held is gone, even while later is set.
  if (!kept_music::held[kind]) {
    return KEEP_GONE;
  }
  return kept_music::later ? KEEP_LATER : KEEP_READY;
}

bool nimba_keep_get(uint16_t kind, uint32_t offset, uint8_t* bytes, uint16_t count) {
  // Counted before the checks, so a refused read counts too.
  kept_music::gets[kind]++;
  const std::string& kept = kept_music::bytes[kind];
  // The subtraction runs only once offset is known to lie within the bytes, so it cannot wrap.
  if (!kept_music::held[kind] || offset > kept.size() || count > kept.size() - offset) {
    return false;
  }
  memcpy(bytes, kept.data() + offset, count);
  return true;
}

void nimba_keep_release(uint16_t kind) {
  kept_music::bytes[kind].clear();
  kept_music::held[kind] = false;
}

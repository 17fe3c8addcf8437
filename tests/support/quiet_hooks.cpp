// The model's host hooks for tests that do not look at them: a clock standing at 0, every buffer
// and entry at 0000:0000, output dropped, no room for a MIDI file and no bank of the host's. Each
// is a weak definition, so a test that links this library and defines a hook of its own (a clock it
// moves, output it records, a MIDI file it keeps) has its own used and the rest from here.
#include "nimba.h"

#define QUIET_HOOK __attribute__((weak))

QUIET_HOOK uint32_t nimba_now_ms(void) {
  return 0;
}

QUIET_HOOK FarAddress nimba_far_address(const void*) {
  return {0, 0};
}

QUIET_HOOK FarAddress nimba_entry_address(void) {
  return {0, 0};
}

QUIET_HOOK void nimba_midi_out(const uint8_t*, uint16_t, uint16_t, uint32_t) {}

QUIET_HOOK void nimba_opl_out(uint16_t, uint8_t, uint32_t) {}

QUIET_HOOK void nimba_marker_out(uint16_t, uint32_t) {}

QUIET_HOOK uint16_t nimba_keep_begin(uint16_t, uint32_t, uint32_t* free) {
  *free = 0;
  return DETAIL_NO_MEMORY;
}

QUIET_HOOK void nimba_keep_put(uint16_t, uint32_t, const uint8_t*, uint16_t) {}

QUIET_HOOK bool nimba_keep_grows(void) {
  return false;
}

QUIET_HOOK bool nimba_keep_file_on(void) {
  return false;
}

QUIET_HOOK const uint8_t* nimba_keep_view(uint16_t, uint32_t) {
  return nullptr;
}

QUIET_HOOK uint16_t nimba_keep_finish(uint16_t) {
  return DETAIL_NO_MEMORY;
}

QUIET_HOOK uint16_t nimba_keep_ready(uint16_t, uint32_t, uint16_t) {
  return KEEP_GONE;
}

QUIET_HOOK bool nimba_keep_get(uint16_t, uint32_t, uint8_t*, uint16_t) {
  return false;
}

QUIET_HOOK void nimba_keep_release(uint16_t) {}

QUIET_HOOK bool nimba_bank_get(uint16_t, BankInstrument*) {
  return false;
}

// The layout of the music files NIMBA plays, as far as the model reads them.
#pragma once

#include <stdint.h>

#include "driver.h"
#include "registers.h"

// SQX: "SQXD", 8 bytes not read, the base rate (ticks per second at 100 % tempo) at byte 12 as a
// little-endian word, 2 bytes not read, then events of 4 bytes from byte 16 on.
const uint16_t SQX_RATE_OFFSET = BUFFER_BASE_RATE_OFFSET;
// The letters that begin a file of each kind, in upper case, as a big-endian number: "SQXD",
// "MTHD", and "MTRK" for a track chunk.
const uint32_t SQX_MAGIC = 0x53515844;
const uint32_t MIDI_HEADER_MAGIC = 0x4D544844;
const uint32_t MIDI_TRACK_MAGIC = 0x4D54524B;
const uint16_t SQX_HEADER_SIZE = 16;
const uint16_t SQX_EVENT_SIZE = 4;
// Event code of the end of the music, and of an OPL register write, which takes the next 4
// bytes too: the register (0x000 to 0x1FF) and the value (0x00 to 0xFF), 16-bit little-endian
// each. Every other code is a marker number.
const uint16_t SQX_END = 0;
const uint16_t SQX_OPL = 0xFFFF;
const uint16_t SQX_LAST_REGISTER = 0x1FF;
// FM_STATUS while the music plays and has not yet passed a marker.
const uint16_t SQX_BEFORE_FIRST_MARKER = 0x8000;

// One event: ticks since the previous event (since the start for the first), and its code.
struct SqxEvent {
  uint16_t delay;
  uint16_t code;
};

// Event `index` of the SQX file held in `buffer`.
inline SqxEvent sqx_event(const uint8_t* buffer, uint16_t index) {
  const uint8_t* at = buffer + SQX_HEADER_SIZE + static_cast<uint32_t>(index) * SQX_EVENT_SIZE;
  SqxEvent event;
  event.delay = little_word(at);
  event.code = little_word(at + 2);
  return event;
}

// Whether event `index` of the SQX file held in `buffer`, `events` events long, is there and
// fits as the second half of an OPL write: a register up to 0x1FF and a value up to 0xFF.
inline bool sqx_write_fits(const uint8_t* buffer, uint16_t index, uint16_t events) {
  if (index >= events) {
    return false;
  }
  SqxEvent write = sqx_event(buffer, index);
  return write.delay <= SQX_LAST_REGISTER && write.code <= 0xFF;
}

// Whether four bytes read as a big-endian number are the letters of `upper`, in any case. For
// letters, bit 5 is the case alone.
inline bool is_magic(uint32_t value, uint32_t upper) {
  return (value & 0xDFDFDFDFUL) == upper;
}

// `count` bytes (at most 4) as a big-endian number, as MIDI files hold them.
inline uint32_t big_number(const uint8_t* bytes, uint16_t count) {
  uint32_t value = 0;
  for (uint16_t i = 0; i < count; i++) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// Tempo until the first change: 500000 microseconds per quarter note (120 beats a minute).
const uint32_t MIDI_DEFAULT_TEMPO = 500000;

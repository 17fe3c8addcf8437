// NIMBA.COM's card: what a Sound Blaster 16 compatible card plays follows the model's state.
// The mixer registers get each source's level with its pan applied; MIDI bytes go to the
// MPU-401 and OPL writes to the OPL. Music that stops or pauses keys its FM voices off and
// sends "all notes off" on every MIDI channel through the model; the card adds a note-off for
// every note it saw sounding on that channel.
#pragma once

#include <stdint.h>

#include "nimba.h"
#include "sb16.h"

// Why a load drives no card, or what part of it is missing.
const uint16_t CARD_FOUND = 0;
const uint16_t CARD_NOT_WANTED = 1;   // --no-card
const uint16_t CARD_NO_SETTING = 2;   // no BLASTER variable
const uint16_t CARD_BAD_SETTING = 3;  // BLASTER names no base port
const uint16_t CARD_NO_DSP = 4;       // no DSP answers at the base port

const uint16_t MIDI_NOTES = 128;
// The master volume before any was sent in this play.
const uint16_t MIDI_VOLUME_NONE = 0xFFFF;

// The PC timer's divisor while a fade or pan runs (about 36 interrupts a second), while MIDI
// music plays without FM music (about 200 a second), and the fastest it is ever given (about
// 2000 a second): an FM divisor below that is raised to it.
const uint32_t ACTION_DIVISOR = 0x8000;
const uint32_t MIDI_DIVISOR = 5966;
const uint32_t FASTEST_DIVISOR = 597;

// The card's state, kept resident beside the model's. Plain values only, like the model's.
struct Card {
  uint16_t present;               // 1 when a card is driven
  uint16_t reason;                // CARD_FOUND, else why none is
  uint16_t base;                  // the card's base port
  uint16_t mpu;                   // the MPU-401's data port
  uint16_t has_mpu;               // 1 when the MPU-401 answered and is in UART mode
  uint16_t has_opl;               // 1 when the OPL answered
  uint16_t mpu_stuck;             // 1 after a timed-out wait on the MPU-401
  uint16_t midi_dropped;          // MIDI bytes the MPU-401 did not take (saturating)
  uint16_t mixer_written;         // 0 until every register was written
  uint16_t mixer[NIMBA_SOURCES];  // the levels last written, as mixer_output gives them
  uint16_t midi_volume;           // master volume last sent, 0..127, or MIDI_VOLUME_NONE
  uint8_t midi_status;            // the status byte of the message going out
  uint8_t midi_count;             // its data bytes so far
  uint8_t midi_data;              // its first data byte
  uint8_t unused;
  uint8_t notes[MIDI_CHANNELS][MIDI_NOTES / 8];  // one bit per sounding note
};

// Finds the card that `blaster` (the BLASTER setting, or null) names and sets it up: DSP reset,
// MPU-401 in UART mode, OPL found and cleared. `card` tells what was found.
void card_find(Card* card, const char* blaster);

// Brings the card up to the model's state: the mixer registers (when the mixer is installed)
// and the MIDI master volume.
void card_update(Card* card, const NimbaState* state);

// The PC timer divisor the model's state wants now.
uint32_t card_timer_divisor(const NimbaState* state);

// The milliseconds of the clock that may pass before the card has something to do: the music's
// next event (NIMBA_NEVER when none plays), none while an action runs, whose levels the card
// follows at every timer interrupt.
uint32_t card_due_ms(const NimbaState* state);

// Sends one byte of MIDI music, `first` 1 on the status byte that begins each message (the
// model expands running status); before the first message of a play, the master volume of the
// Music source's level; after "all notes off" (or "all sound off", or a mode message) on a
// channel, a note-off for each note that sounds there.
void card_midi(Card* card, const NimbaState* state, uint8_t byte, uint16_t first);

// Writes one OPL register of FM music.
void card_opl(Card* card, uint16_t reg, uint8_t value);

// The MIDI master volume, 0..127, for the Music source's level: the louder of its two
// channels after the pan.
uint8_t card_midi_volume(const NimbaState* state);

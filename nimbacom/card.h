// NIMBA.COM's card: what the sound hardware plays follows the model's state. A Sound Blaster's
// mixer registers (SB16 or SB Pro) get each source's level with its pan applied; MIDI bytes go
// to the MPU-401 and OPL writes to the OPL (an OPL2 gets none of the second register bank).
// Music that stops or pauses keys its FM voices off and sends "all notes off" on the MIDI
// channels in use through the model; the card adds a note-off for every note it saw sounding on
// that channel.
#pragma once

#include <stdint.h>

#include "nimba.h"
#include "sb16.h"

// Why a load found no Sound Blaster (CARD_FOUND: it did).
const uint16_t CARD_FOUND = 0;
const uint16_t CARD_NOT_WANTED = 1;   // --no-card: nothing is driven
const uint16_t CARD_NO_SETTING = 2;   // no BLASTER variable
const uint16_t CARD_BAD_SETTING = 3;  // BLASTER names no base port
const uint16_t CARD_NO_DSP = 4;       // no DSP answers its reset and version command at the base

// The Sound Blaster a DSP version tells: 1.xx the first, 2.xx the 2.0, 3.xx the Pro, 4.xx and
// later the 16; the number is the major version, held to 1..4.
const uint16_t SB_FIRST = 1;
const uint16_t SB_2 = 2;
const uint16_t SB_PRO = 3;
const uint16_t SB_16 = 4;

// The mixer the card has, where one answers.
const uint16_t MIXER_NONE = 0;
const uint16_t MIXER_SB_PRO = 1;  // one register per source, 3 bits a side (Mic: 2)
const uint16_t MIXER_SB16 = 2;    // a register per side, the chip keeping the top five bits

// The FM chip found at OPL_PORT.
const uint16_t OPL_NONE = 0;
const uint16_t OPL_2 = 2;  // one register bank (an AdLib, a dual OPL2 counts as one)
const uint16_t OPL_3 = 3;  // two banks, 0x000..0x0FF and 0x100..0x1FF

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
  uint16_t present;               // 1 when any of the hardware below is driven
  uint16_t reason;                // CARD_FOUND when a Sound Blaster answered, else why none did
  uint16_t base;                  // the Sound Blaster's base port
  uint16_t dsp_version;           // its DSP's version, major in the high byte; 0 without one
  uint16_t blaster_type;          // the T of the BLASTER setting, 0 when it has none
  uint16_t mixer_kind;            // MIXER_NONE, MIXER_SB_PRO or MIXER_SB16
  uint16_t mpu;                   // the MPU-401's data port
  uint16_t has_mpu;               // 1 when the MPU-401 answered and is in UART mode
  uint16_t opl;                   // OPL_NONE, OPL_2 or OPL_3
  uint16_t mpu_stuck;             // 1 after a timed-out wait on the MPU-401
  uint16_t midi_dropped;          // MIDI bytes the MPU-401 did not take (saturating)
  uint16_t opl_dropped;           // second-bank writes not sent to an OPL2 (saturating)
  uint16_t mixer_written;         // 0 until every register was written
  uint16_t mixer[NIMBA_SOURCES];  // what each source's registers got last
  uint16_t midi_volume;           // master volume last sent, 0..127, or MIDI_VOLUME_NONE
  uint8_t notes[MIDI_CHANNELS][MIDI_NOTES / 8];  // one bit per sounding note
};

// Finds the sound hardware and sets it up: the Sound Blaster that `blaster` (the BLASTER
// setting, or null) names, told by its DSP version, with its mixer where one answers; the
// MPU-401 at BLASTER's P, else DEFAULT_MPU_PORT, put into UART mode; the OPL at OPL_PORT, told
// OPL2 or OPL3 by its status, and cleared. `card` tells what was found; `present` is 0 when
// nothing answered.
void card_find(Card* card, const char* blaster);

// The Sound Blaster of a DSP version: SB_FIRST, SB_2, SB_PRO or SB_16.
uint16_t card_sb_kind(uint16_t dsp_version);

// Prints what a load found, as the load and `status` show it: "card: " and its parts, such as
// "Sound Blaster Pro (DSP 3.02) at 0x220, no MPU-401, OPL2 at 0x388", the line broken at a
// comma to fit 80 columns.
void card_print(const Card* card);

// Brings the card up to the model's state: the mixer registers (when the card has a mixer and
// the mixer is installed), writing those whose value changed, and the MIDI master volume.
void card_update(Card* card, const NimbaState* state);

// The PC timer divisor the model's state wants now: 597 to 65536, the BIOS rate's.
uint32_t card_timer_divisor(const NimbaState* state);

// The milliseconds of the clock that may pass before the card has something to do: the music's
// next event (NIMBA_NEVER when none plays), none while an action runs, whose levels the card
// follows at every timer interrupt.
uint32_t card_due_ms(const NimbaState* state);

// Sends `count` bytes of MIDI music, `first` 1 when bytes[0] is the status byte that begins a
// message (the model expands running status, and hands over each channel message whole); before the
// first message of a play, the master volume of the Music source's level; after "all notes off" (or
// "all sound off", or a mode message) on a channel, a note-off for each note that sounds there.
void card_midi(Card* card, const NimbaState* state, const uint8_t* bytes, uint16_t count,
               uint16_t first);

// Writes one OPL register of FM music; a register of the second bank (0x100 and up) only to an
// OPL3: an OPL2 has none, so the write is counted in `opl_dropped` instead.
void card_opl(Card* card, uint16_t reg, uint8_t value);

// The MIDI master volume, 0..127, for the Music source's level: the louder of its two
// channels after the pan.
uint8_t card_midi_volume(const NimbaState* state);

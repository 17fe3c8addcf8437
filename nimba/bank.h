// The instrument banks of the FM synthesizer: the "#OPL_II#" bank file (128 General MIDI
// programs, then the percussion notes 35 to 81, each two OPL voices' register values) and the
// bank built into the driver.
#pragma once

#include <stdint.h>

const uint16_t BANK_PROGRAMS = 128;
const uint8_t BANK_FIRST_DRUM = 35;
const uint8_t BANK_LAST_DRUM = 81;
const uint16_t BANK_INSTRUMENTS = BANK_PROGRAMS + BANK_LAST_DRUM - BANK_FIRST_DRUM + 1;  // 175
// The file: 8 bytes "#OPL_II#", the instruments of 36 bytes, then their names of 32 bytes.
const uint16_t BANK_MAGIC_SIZE = 8;
const uint16_t BANK_NAME_SIZE = 32;

// Flags of an instrument: the voices play the fixed note whatever the key; both voices play.
const uint8_t BANK_FIXED_PITCH = 0x01;
const uint8_t BANK_TWO_VOICES = 0x04;
// The fine tune that leaves the second voice where the first is.
const uint8_t BANK_NO_DETUNE = 128;

// One voice: the register values of its two operators, as the file holds them.
struct BankVoice {
  // Each operator: characteristic (20h), attack/decay (60h), sustain/release (80h), waveform
  // (E0h), key scale (40h, bits 7-6) and output level (40h, bits 5-0).
  uint8_t modulator[6];
  uint8_t feedback;  // C0h: feedback (bits 3-1) and connection (bit 0, 1: additive)
  uint8_t carrier[6];
  uint8_t unused;
  uint8_t offset[2];  // semitones added to the note, signed 16-bit little-endian
};

// Where each register's value lies in an operator's six bytes.
const uint16_t OPERATOR_CHARACTER = 0;
const uint16_t OPERATOR_ATTACK = 1;
const uint16_t OPERATOR_SUSTAIN = 2;
const uint16_t OPERATOR_WAVE = 3;
const uint16_t OPERATOR_SCALE = 4;
const uint16_t OPERATOR_LEVEL = 5;

struct BankInstrument {
  uint8_t flags[2];    // 16-bit little-endian; only the low byte has flags
  uint8_t fine_tune;   // the second voice is (fine_tune - 128) / 128 semitone higher
  uint8_t fixed_note;  // the note of a fixed-pitch instrument
  BankVoice voices[2];
};

const uint16_t BANK_INSTRUMENT_SIZE = sizeof(BankInstrument);
static_assert(sizeof(BankInstrument) == 36, "an instrument as the file holds it");
const uint32_t BANK_FILE_SIZE = BANK_MAGIC_SIZE +
                                static_cast<uint32_t>(BANK_INSTRUMENTS) * BANK_INSTRUMENT_SIZE +
                                static_cast<uint32_t>(BANK_INSTRUMENTS) * BANK_NAME_SIZE;

// A bank loaded from a file: its instruments (the names are not kept).
struct Bank {
  BankInstrument instruments[BANK_INSTRUMENTS];
};

// What is wrong with a bank file.
enum BankFault {
  BANK_OK,
  BANK_CANNOT_OPEN,
  BANK_CANNOT_READ,
  BANK_NO_MAGIC,        // it does not begin with "#OPL_II#"
  BANK_WRONG_SIZE,      // shorter or longer than a bank
  BANK_BAD_INSTRUMENT,  // a value outside its register's bits (*index tells which)
  BANK_BAD_NAME,        // a name without its zero byte, or not printable (*index)
};

// Reads the bank file `name` into *bank and checks it, with the instruments' names into
// `names` unless it is null; on BANK_BAD_INSTRUMENT and BANK_BAD_NAME *index is the instrument
// at fault. *bank and the names are only valid on BANK_OK.
BankFault bank_load(const char* name, Bank* bank, char (*names)[BANK_NAME_SIZE], uint16_t* index);

// What is wrong with the bank file `name`, as a line of text in `text` (of `size` bytes):
// "bank 'NAME' is damaged: instrument 3 holds values no OPL takes".
void bank_describe(char* text, uint16_t size, const char* name, BankFault fault, uint16_t index);

// Instrument `index` (0..127 the programs, 128.. the percussion notes from 35 on) of `bank`,
// or of the built-in bank when `bank` is null; a built-in one is made in *scratch.
const BankInstrument* bank_instrument(const Bank* bank, uint16_t index, BankInstrument* scratch);

// The note offset of a voice.
inline int16_t bank_offset(const BankVoice* voice) {
  return static_cast<int16_t>(voice->offset[0] | (voice->offset[1] << 8));
}

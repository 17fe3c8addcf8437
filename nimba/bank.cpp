// The FM synthesizer's built-in bank, which is made from a few two-operator voices (archetypes),
// each program and percussion note naming one.
#include "bank.h"

#include "driver.h"

namespace {

// The built-in voices, each as a bank voice's first 13 bytes: the modulator, the feedback and
// connection byte, the carrier (characteristic, attack/decay, sustain/release, waveform, key
// scale, level). Made from what each kind of sound does: a piano's bright attack that dulls as
// it decays (the modulator fading faster than the carrier), an organ's two additive sines an
// octave apart, a reed's odd harmonics (the modulator at twice the carrier's frequency), a
// string's and a brass's slower attack with feedback for a saw-like edge, a pad's slow attack
// and long release, and drums of a short low sine (kick, tom), noise from full feedback (snare,
// hi-hat, cymbal, with long or short decays) and a short bright click (wood).
const uint8_t ARCHETYPE_SIZE = 13;
enum Archetype : uint8_t {
  PIANO,
  MALLET,
  ORGAN,
  GUITAR,
  BASS,
  STRINGS,
  BRASS,
  REED,
  PIPE,
  LEAD,
  PAD,
  FX,
  KICK,
  SNARE,
  TOM,
  HAT,
  CYMBAL,
  WOOD,
};
const uint8_t ARCHETYPES[][ARCHETYPE_SIZE] = {
    {0x01, 0xF2, 0x75, 0x00, 0x40, 0x1C, 0x06, 0x21, 0xF2, 0xF6, 0x00, 0x00, 0x00},  // piano
    {0x04, 0xF5, 0xF5, 0x00, 0x00, 0x22, 0x00, 0x01, 0xF4, 0xF5, 0x00, 0x00, 0x00},  // mallet
    {0x22, 0xF0, 0x07, 0x00, 0x00, 0x04, 0x01, 0x21, 0xF0, 0x07, 0x00, 0x00, 0x00},  // organ
    {0x01, 0xF4, 0x64, 0x00, 0x80, 0x1A, 0x0A, 0x01, 0xF3, 0xF6, 0x00, 0x00, 0x00},  // guitar
    {0x01, 0xF4, 0x85, 0x00, 0x40, 0x14, 0x08, 0x21, 0xF2, 0xA7, 0x00, 0x00, 0x00},  // bass
    {0x21, 0x76, 0x15, 0x00, 0x00, 0x1E, 0x0C, 0x21, 0x65, 0x05, 0x00, 0x00, 0x00},  // strings
    {0x21, 0x85, 0x15, 0x00, 0x00, 0x16, 0x0A, 0x21, 0x95, 0x15, 0x00, 0x00, 0x00},  // brass
    {0x22, 0xA5, 0x15, 0x00, 0x00, 0x1C, 0x04, 0x21, 0xA6, 0x06, 0x00, 0x00, 0x00},  // reed
    {0x21, 0x84, 0x16, 0x00, 0x00, 0x2C, 0x02, 0x21, 0x75, 0x06, 0x00, 0x00, 0x00},  // pipe
    {0x21, 0xF1, 0x07, 0x00, 0x00, 0x12, 0x0C, 0x21, 0xF1, 0x07, 0x00, 0x00, 0x00},  // lead
    {0x21, 0x42, 0x24, 0x00, 0x00, 0x20, 0x06, 0x21, 0x32, 0x14, 0x00, 0x00, 0x00},  // pad
    {0x2E, 0xF0, 0x07, 0x00, 0x00, 0x08, 0x0E, 0x21, 0xF2, 0x26, 0x00, 0x00, 0x00},  // effects
    {0x01, 0xF8, 0xF8, 0x00, 0x00, 0x0C, 0x00, 0x01, 0xF6, 0xF6, 0x00, 0x00, 0x00},  // kick
    {0x0C, 0xF8, 0xF8, 0x00, 0x00, 0x00, 0x0E, 0x01, 0xF7, 0xF7, 0x00, 0x00, 0x00},  // snare
    {0x01, 0xF7, 0xF7, 0x00, 0x00, 0x10, 0x04, 0x01, 0xF5, 0xF5, 0x00, 0x00, 0x00},  // tom
    {0x0F, 0xF9, 0xF9, 0x00, 0x00, 0x00, 0x0E, 0x0F, 0xF9, 0xF9, 0x00, 0x00, 0x00},  // hi-hat
    {0x0F, 0xF3, 0xF4, 0x00, 0x00, 0x00, 0x0E, 0x0E, 0xF4, 0xF4, 0x00, 0x00, 0x00},  // cymbal
    {0x03, 0xF8, 0xF8, 0x00, 0x00, 0x14, 0x00, 0x01, 0xF8, 0xF7, 0x00, 0x00, 0x00},  // wood
};

// The voice of each General MIDI program, by family of eight.
const uint8_t PROGRAM_VOICES[BANK_PROGRAMS] = {
    PIANO,   PIANO,   PIANO,   PIANO,   PIANO,   PIANO,  GUITAR,  GUITAR,  // piano
    MALLET,  MALLET,  MALLET,  MALLET,  MALLET,  MALLET, MALLET,  GUITAR,  // chromatic
    ORGAN,   ORGAN,   ORGAN,   ORGAN,   ORGAN,   REED,   REED,    REED,    // organ
    GUITAR,  GUITAR,  GUITAR,  GUITAR,  GUITAR,  LEAD,   LEAD,    MALLET,  // guitar
    BASS,    BASS,    BASS,    BASS,    BASS,    BASS,   BASS,    BASS,    // bass
    STRINGS, STRINGS, STRINGS, STRINGS, STRINGS, GUITAR, GUITAR,  TOM,     // strings
    STRINGS, STRINGS, STRINGS, STRINGS, PAD,     PAD,    PAD,     BRASS,   // ensemble
    BRASS,   BRASS,   BRASS,   BRASS,   BRASS,   BRASS,  BRASS,   BRASS,   // brass
    REED,    REED,    REED,    REED,    REED,    REED,   REED,    REED,    // reed
    PIPE,    PIPE,    PIPE,    PIPE,    PIPE,    PIPE,   PIPE,    PIPE,    // pipe
    LEAD,    LEAD,    LEAD,    LEAD,    LEAD,    LEAD,   LEAD,    LEAD,    // synth lead
    PAD,     PAD,     PAD,     PAD,     PAD,     PAD,    PAD,     PAD,     // synth pad
    FX,      PAD,     MALLET,  PAD,     PAD,     FX,     PAD,     FX,      // synth effects
    GUITAR,  GUITAR,  GUITAR,  GUITAR,  MALLET,  REED,   STRINGS, REED,    // ethnic
    MALLET,  MALLET,  MALLET,  WOOD,    TOM,     TOM,    TOM,     CYMBAL,  // percussive
    FX,      FX,      CYMBAL,  PIPE,    MALLET,  FX,     CYMBAL,  SNARE,   // sound effects
};

// The voice and the fixed note of each percussion note from 35 (acoustic bass drum) to 81
// (open triangle).
const uint8_t DRUM_COUNT = BANK_LAST_DRUM - BANK_FIRST_DRUM + 1;
const uint8_t DRUM_VOICES[DRUM_COUNT][2] = {
    {KICK, 33},   {KICK, 36}, {WOOD, 72},   {SNARE, 60},   {SNARE, 64},   {SNARE, 62},
    {TOM, 40},    {HAT, 84},  {TOM, 43},    {HAT, 82},     {TOM, 47},     {CYMBAL, 84},
    {TOM, 50},    {TOM, 53},  {CYMBAL, 80}, {TOM, 57},     {CYMBAL, 88},  {CYMBAL, 78},
    {MALLET, 90}, {HAT, 90},  {CYMBAL, 86}, {WOOD, 77},    {CYMBAL, 82},  {HAT, 70},
    {CYMBAL, 90}, {TOM, 72},  {TOM, 67},    {TOM, 64},     {TOM, 64},     {TOM, 60},
    {TOM, 69},    {TOM, 62},  {MALLET, 84}, {MALLET, 79},  {HAT, 95},     {HAT, 100},
    {PIPE, 96},   {PIPE, 96}, {HAT, 84},    {HAT, 80},     {WOOD, 84},    {WOOD, 79},
    {WOOD, 72},   {TOM, 78},  {TOM, 74},    {MALLET, 100}, {MALLET, 100},
};

}  // namespace

const BankInstrument* bank_instrument(const Bank* bank, uint16_t index, BankInstrument* scratch) {
  if (bank != nullptr) {
    return &bank->instruments[index];
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(scratch);
  for (uint16_t i = 0; i < BANK_INSTRUMENT_SIZE; i++) {
    bytes[i] = 0;
  }
  uint8_t archetype;
  if (index < BANK_PROGRAMS) {
    archetype = PROGRAM_VOICES[index];
  } else {
    archetype = DRUM_VOICES[index - BANK_PROGRAMS][0];
    scratch->flags[0] = BANK_FIXED_PITCH;
    scratch->fixed_note = DRUM_VOICES[index - BANK_PROGRAMS][1];
  }
  scratch->fine_tune = BANK_NO_DETUNE;
  uint8_t* voice = reinterpret_cast<uint8_t*>(&scratch->voices[0]);
  for (uint16_t i = 0; i < ARCHETYPE_SIZE; i++) {
    voice[i] = ARCHETYPES[archetype][i];
  }
  return scratch;
}

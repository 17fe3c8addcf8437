// The FM synthesizer: General MIDI messages played on the OPL's two-operator voices with the
// instruments of a bank. It takes the bytes of MIDI messages and hands OPL register writes to
// its caller; its state holds plain values only, so that it can live in the driver's state.
#pragma once

#include <stdint.h>

#include "bank.h"

const uint16_t SYNTH_CHANNELS = 16;
const uint8_t SYNTH_PERCUSSION_CHANNEL = 9;  // channel 10 as musicians count
const uint8_t SYNTH_OPL2_VOICES = 9;
const uint8_t SYNTH_OPL3_VOICES = 18;

// Where a voice stands: never used or cut off, sounding, held by the sustain pedal after its
// note-off, or keyed off (its release may still be heard).
const uint8_t VOICE_IDLE = 0;
const uint8_t VOICE_SOUNDING = 1;
const uint8_t VOICE_SUSTAINED = 2;
const uint8_t VOICE_RELEASED = 3;

// One OPL voice (a channel of the chip).
struct SynthVoice {
  uint32_t stamp;   // when it was keyed on or off, in the synthesizer's count of events
  uint16_t loaded;  // the instrument voice in its operators: instrument * 2 + layer + 1, 0 none
  uint8_t state;    // VOICE_IDLE .. VOICE_RELEASED
  uint8_t channel;  // the MIDI channel it plays for
  uint8_t note;     // the key that started it
  uint8_t velocity;
  uint8_t instrument;  // bank index
  uint8_t layer;       // which of the instrument's two voices
  uint8_t block;       // the last value of its B0 register (key-on, block, frequency bits 9-8)
  uint8_t reserved;
};

// What a MIDI channel has been set to.
struct SynthChannel {
  int16_t bend;  // pitch bend, -8192 to 8191
  uint8_t program;
  uint8_t volume;      // controller 7
  uint8_t expression;  // controller 11
  uint8_t pan;         // controller 10
  uint8_t sustain;     // 1 while the pedal (controller 64) is down
  uint8_t bend_range;  // semitones of a whole bend (RPN 0)
  uint8_t rpn[2];      // the registered parameter chosen (controllers 101, 100); 0x7F none
};

struct Synth {
  uint32_t clock;  // events counted, for the voices' stamps
  uint8_t voices;  // SYNTH_OPL2_VOICES or SYNTH_OPL3_VOICES
  uint8_t status;  // the message being read: its status byte, 0 when none (or a SysEx)
  uint8_t data[2];
  uint8_t have;  // data bytes read
  uint8_t reserved[3];
  SynthChannel channels[SYNTH_CHANNELS];
  SynthVoice voice[SYNTH_OPL3_VOICES];
};

// Receives each OPL register write: register 0x000 to 0x1FF (0x100 and up the OPL3's second
// register set), value.
typedef void (*SynthWrite)(uint16_t reg, uint8_t value);

// Gives instrument `index` (0..174) of the bank a call plays with: a pointer into a bank of the
// caller's, or the instrument made or copied into *scratch (a bank that no pointer reaches, such
// as one NIMBA.COM keeps in a DOS memory block of its own).
typedef const BankInstrument* (*SynthBank)(uint16_t index, BankInstrument* scratch);

// Sets the synthesizer up for an OPL3 (18 voices, stereo) or an OPL2 (9 voices, no register
// of the second set) and writes the chip's start: OPL3 mode or not, waveforms enabled, no
// rhythm mode, every voice keyed off.
void synth_start(Synth* synth, bool opl3, SynthWrite write);

// One byte of a MIDI message (status bytes start a message; running status goes on), with
// the instruments that `bank` gives (the built-in bank when null). Messages the synthesizer does
// not play (SysEx, system messages) are read over.
void synth_byte(Synth* synth, uint8_t byte, SynthBank bank, SynthWrite write);

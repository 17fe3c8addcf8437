// The FM synthesizer: each MIDI note takes one OPL voice (two for an instrument of two voices),
// set up from its instrument's register values, its level from velocity, volume and
// expression, its pitch from the key, the instrument's offsets and the channel's pitch bend.
#include "synth.h"

namespace {

// The call being served: its synthesizer, bank and receiver of writes.
Synth* synth_now;
SynthBank bank_now;
SynthWrite write_now;
BankInstrument scratch;

const uint8_t MIDI_NOTE_OFF = 0x80;
const uint8_t MIDI_NOTE_ON = 0x90;
const uint8_t MIDI_CONTROL = 0xB0;
const uint8_t MIDI_PROGRAM = 0xC0;
const uint8_t MIDI_PRESSURE = 0xD0;
const uint8_t MIDI_BEND = 0xE0;

const uint8_t KEY_ON = 0x20;
const uint8_t RPN_NONE = 0x7F;
// The OPL3's output bits in C0: left, right.
const uint8_t PAN_LEFT = 0x10;
const uint8_t PAN_RIGHT = 0x20;

// The offset of each voice's first operator (its modulator; the carrier is 3 above).
const uint8_t OPERATOR_OFFSETS[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};
// Where each of an operator's six bytes goes: 20h, 60h, 80h, E0h (the key scale and level go
// together to 40h).
const uint8_t OPERATOR_REGISTERS[4] = {0x20, 0x60, 0x80, 0xE0};

// Frequency numbers (times 4) of the twelve semitones from F sharp upwards, and of the F sharp
// an octave above, at block 4 from the F sharp at MIDI note 66: 49716 Hz * number / 2^(20 -
// block). An octave of them stays below 1024, so a note between two of them keeps its block.
const uint16_t SEMITONE_NUMBERS[13] = {1951, 2067, 2190, 2320, 2458, 2604, 2759,
                                       2923, 3097, 3281, 3476, 3683, 3902};
// -40 log10(x / 127) in the OPL's steps of 0.75 dB, for x = 2i + 1 (at most 63): how much a
// velocity, volume or expression of x lowers a note.
const uint8_t ATTENUATION[64] = {63, 63, 63, 63, 61, 57, 53, 49, 47, 44, 42, 40, 38, 36, 34, 33,
                                 31, 30, 29, 27, 26, 25, 24, 23, 22, 21, 20, 19, 19, 18, 17, 16,
                                 16, 15, 14, 13, 13, 12, 12, 11, 10, 10, 9,  9,  8,  8,  7,  7,
                                 6,  6,  5,  5,  4,  4,  4,  3,  3,  2,  2,  2,  1,  1,  0,  0};
const uint8_t LEVEL_MAX = 0x3F;

// Instrument `index` of the call's bank.
const BankInstrument* instrument_of(uint16_t index) {
  return bank_now != nullptr ? bank_now(index, &scratch)
                             : bank_instrument(nullptr, index, &scratch);
}

void put(uint16_t reg, uint8_t value) {
  write_now(reg, value);
}

// The register of `base` (A0h, B0h, C0h) for voice `index`, and of an operator register
// (`base` 20h..E0h) for its modulator (carrier 0 or 3 added).
uint16_t voice_register(uint8_t index, uint8_t base) {
  return static_cast<uint16_t>((index >= 9 ? 0x100 : 0) + base + index % 9);
}

uint16_t operator_register(uint8_t index, uint8_t base, uint8_t carrier) {
  return static_cast<uint16_t>((index >= 9 ? 0x100 : 0) + base + OPERATOR_OFFSETS[index % 9] +
                               carrier);
}

const BankVoice* voice_of(const SynthVoice* voice) {
  return &instrument_of(voice->instrument)->voices[voice->layer];
}

void key_off(uint8_t index) {
  SynthVoice* voice = &synth_now->voice[index];
  voice->block = static_cast<uint8_t>(voice->block & ~KEY_ON);
  put(voice_register(index, 0xB0), voice->block);
  voice->state = VOICE_RELEASED;
  voice->stamp = ++synth_now->clock;
}

// The levels of both operators: the carrier's (and in additive voices the modulator's, which is
// heard too) lowered by velocity, volume and expression.
void put_levels(uint8_t index) {
  const SynthVoice* voice = &synth_now->voice[index];
  const SynthChannel* channel = &synth_now->channels[voice->channel];
  const BankVoice* sound = voice_of(voice);
  uint16_t lower =
      static_cast<uint16_t>(ATTENUATION[voice->velocity >> 1] + ATTENUATION[channel->volume >> 1] +
                            ATTENUATION[channel->expression >> 1]);
  for (uint8_t carrier = 0; carrier < 2; carrier++) {
    const uint8_t* op = carrier ? sound->carrier : sound->modulator;
    uint16_t level = op[OPERATOR_LEVEL];
    if (carrier || (sound->feedback & 1)) {
      level = static_cast<uint16_t>(level + lower);
    }
    put(operator_register(index, 0x40, static_cast<uint8_t>(carrier * 3)),
        static_cast<uint8_t>((op[OPERATOR_SCALE] & 0xC0) |
                             (level > LEVEL_MAX ? LEVEL_MAX : level)));
  }
}

// Feedback and connection, with the channel's side on an OPL3 (both sides on an OPL2, where
// the bits do nothing, so that an OPL3 left in its own mode still plays it).
void put_connection(uint8_t index) {
  const SynthVoice* voice = &synth_now->voice[index];
  uint8_t pan = synth_now->channels[voice->channel].pan;
  uint8_t sides = PAN_LEFT | PAN_RIGHT;
  if (synth_now->voices == SYNTH_OPL3_VOICES) {
    sides = pan < 48 ? PAN_LEFT : pan > 80 ? PAN_RIGHT : sides;
  }
  put(voice_register(index, 0xC0),
      static_cast<uint8_t>((voice_of(voice)->feedback & 0x0F) | sides));
}

// The voice's frequency from its note in 256ths of a semitone, keyed on or as it is.
void put_pitch(uint8_t index, uint8_t key) {
  SynthVoice* voice = &synth_now->voice[index];
  const BankInstrument* instrument = instrument_of(voice->instrument);
  const SynthChannel* channel = &synth_now->channels[voice->channel];
  int32_t note = voice->note;
  int32_t pitch = 0;
  if (instrument->flags[0] & BANK_FIXED_PITCH) {
    note = instrument->fixed_note;
  } else {
    pitch = static_cast<int32_t>(channel->bend) * channel->bend_range / 32;
  }
  if (voice->layer == 1) {
    pitch += (static_cast<int32_t>(instrument->fine_tune) - BANK_NO_DETUNE) * 2;
  }
  // From the F sharp below MIDI note 0 upwards: block 0 begins six semitones above it.
  pitch += (note + bank_offset(&instrument->voices[voice->layer]) + 6) * 256;
  if (pitch < 0) {
    pitch = 0;
  }
  uint16_t semitone = static_cast<uint16_t>(pitch >> 8);
  uint16_t step = semitone % 12;
  int16_t block = static_cast<int16_t>(semitone / 12 - 2);
  // Between two semitones by a straight line (within 0.8 cents of the curve), rounded to the
  // nearest number, halved for each block below 0.
  uint32_t number =
      SEMITONE_NUMBERS[step] +
      (((SEMITONE_NUMBERS[step + 1] - SEMITONE_NUMBERS[step]) * (pitch & 255) + 128) >> 8);
  uint16_t shift = 2;
  for (; block < 0; block++) {
    shift++;
  }
  number = (number + (1u << (shift - 1))) >> shift;
  // Above block 7 as high as block 7 goes.
  for (; block > 7; block--) {
    number <<= 1;
  }
  if (number > 1023) {
    number = 1023;
  }
  voice->block = static_cast<uint8_t>(key | (block << 2) | (number >> 8));
  put(voice_register(index, 0xA0), static_cast<uint8_t>(number));
  put(voice_register(index, 0xB0), voice->block);
}

// The voice a new note takes: the one released longest ago (a voice never used counts as
// released at the start), else the one sounding longest, except `taken`.
uint8_t free_voice(uint8_t taken) {
  uint8_t best = 0xFF;
  bool best_released = false;
  for (uint8_t i = 0; i < synth_now->voices; i++) {
    const SynthVoice* voice = &synth_now->voice[i];
    bool released = voice->state == VOICE_IDLE || voice->state == VOICE_RELEASED;
    if (i == taken || (best_released && !released)) {
      continue;
    }
    if (best == 0xFF || (released && !best_released) ||
        voice->stamp < synth_now->voice[best].stamp) {
      best = i;
      best_released = released;
    }
  }
  return best;
}

// What a channel's voices do at a note-off (every note when `note` is 0xFF): keyed off, or
// held while the sustain pedal is down (unless `hold` is false).
void notes_off(uint8_t channel, uint8_t note, bool hold) {
  for (uint8_t i = 0; i < synth_now->voices; i++) {
    SynthVoice* voice = &synth_now->voice[i];
    bool playing = voice->state == VOICE_SOUNDING || voice->state == VOICE_SUSTAINED;
    if (voice->channel != channel || !playing || (note != 0xFF && voice->note != note)) {
      continue;
    }
    if (hold && synth_now->channels[channel].sustain) {
      voice->state = VOICE_SUSTAINED;
    } else {
      key_off(static_cast<uint8_t>(i));
    }
  }
}

void note_on(uint8_t channel_number, uint8_t note, uint8_t velocity) {
  uint16_t instrument = synth_now->channels[channel_number].program;
  if (channel_number == SYNTH_PERCUSSION_CHANNEL) {
    if (note < BANK_FIRST_DRUM || note > BANK_LAST_DRUM) {
      return;
    }
    instrument = static_cast<uint16_t>(BANK_PROGRAMS + note - BANK_FIRST_DRUM);
  }
  // A key struck again ends the note it still plays.
  notes_off(channel_number, note, false);
  uint8_t layers = (instrument_of(instrument)->flags[0] & BANK_TWO_VOICES) ? 2 : 1;
  uint8_t taken = 0xFF;
  for (uint8_t layer = 0; layer < layers; layer++) {
    uint8_t index = free_voice(taken);
    if (index == 0xFF) {
      // No voice to take: a synthesizer saved before it was set up has none.
      return;
    }
    taken = index;
    SynthVoice* voice = &synth_now->voice[index];
    if (voice->block & KEY_ON) {
      key_off(index);
    }
    voice->channel = channel_number;
    voice->note = note;
    voice->velocity = velocity;
    voice->instrument = static_cast<uint8_t>(instrument);
    voice->layer = layer;
    uint16_t loaded = static_cast<uint16_t>(instrument * 2 + layer + 1);
    if (voice->loaded != loaded) {
      voice->loaded = loaded;
      const BankVoice* sound = voice_of(voice);
      for (uint8_t i = 0; i < 4; i++) {
        put(operator_register(index, OPERATOR_REGISTERS[i], 0), sound->modulator[i]);
        put(operator_register(index, OPERATOR_REGISTERS[i], 3), sound->carrier[i]);
      }
    }
    put_connection(index);
    put_levels(index);
    put_pitch(index, KEY_ON);
    voice->state = VOICE_SOUNDING;
    voice->stamp = ++synth_now->clock;
  }
}

// The voices of a channel that still sound (their release included), for a change of volume,
// pan or pitch.
void each_voice(uint8_t channel, void (*apply)(uint8_t index)) {
  for (uint8_t i = 0; i < synth_now->voices; i++) {
    const SynthVoice* voice = &synth_now->voice[i];
    if (voice->channel == channel && voice->state != VOICE_IDLE) {
      apply(i);
    }
  }
}

void put_pitch_as_is(uint8_t index) {
  put_pitch(index, static_cast<uint8_t>(synth_now->voice[index].block & KEY_ON));
}

// All sound off: keyed off and at the lowest level at once.
void cut(uint8_t index) {
  key_off(index);
  put(operator_register(index, 0x40, 0), LEVEL_MAX);
  put(operator_register(index, 0x40, 3), LEVEL_MAX);
  synth_now->voice[index].state = VOICE_IDLE;
}

void reset_channel(SynthChannel* channel) {
  channel->bend = 0;
  channel->expression = 127;
  channel->sustain = 0;
  channel->rpn[0] = RPN_NONE;
  channel->rpn[1] = RPN_NONE;
}

void control(uint8_t number, uint8_t controller, uint8_t value) {
  SynthChannel* channel = &synth_now->channels[number];
  switch (controller) {
    case 6:  // data entry: the bend range when RPN 0 is chosen
      if (channel->rpn[0] == 0 && channel->rpn[1] == 0) {
        channel->bend_range = value;
      }
      break;
    case 7:
      channel->volume = value;
      each_voice(number, put_levels);
      break;
    case 10:
      channel->pan = value;
      each_voice(number, put_connection);
      break;
    case 11:
      channel->expression = value;
      each_voice(number, put_levels);
      break;
    case 64:
      channel->sustain = value >= 64;
      if (!channel->sustain) {
        for (uint8_t i = 0; i < synth_now->voices; i++) {
          if (synth_now->voice[i].channel == number &&
              synth_now->voice[i].state == VOICE_SUSTAINED) {
            key_off(i);
          }
        }
      }
      break;
    case 98:
    case 99:  // a non-registered parameter: data entry no longer sets the bend range
      channel->rpn[0] = RPN_NONE;
      channel->rpn[1] = RPN_NONE;
      break;
    case 100:
    case 101:
      channel->rpn[101 - controller] = value;
      break;
    case 120:
      each_voice(number, cut);
      break;
    case 121:
      reset_channel(channel);
      control(number, 64, 0);
      each_voice(number, put_pitch_as_is);
      each_voice(number, put_levels);
      break;
    default:
      // All notes off, and the mode messages after it, which end every note too.
      if (controller >= 123) {
        notes_off(number, 0xFF, false);
      }
      break;
  }
}

void message(void) {
  uint8_t kind = static_cast<uint8_t>(synth_now->status & 0xF0);
  uint8_t channel = static_cast<uint8_t>(synth_now->status & 0x0F);
  uint8_t first = synth_now->data[0];
  uint8_t second = synth_now->data[1];
  if (kind == MIDI_NOTE_ON && second != 0) {
    note_on(channel, first, second);
  } else if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
    notes_off(channel, first, true);
  } else if (kind == MIDI_CONTROL) {
    control(channel, first, second);
  } else if (kind == MIDI_PROGRAM) {
    synth_now->channels[channel].program = first;
  } else if (kind == MIDI_BEND) {
    synth_now->channels[channel].bend = static_cast<int16_t>((first | (second << 7)) - 8192);
    each_voice(channel, put_pitch_as_is);
  }
}

void serve(Synth* synth, SynthBank bank, SynthWrite write) {
  synth_now = synth;
  bank_now = bank;
  write_now = write;
}

}  // namespace

void synth_start(Synth* synth, bool opl3, SynthWrite write) {
  serve(synth, nullptr, write);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(synth);
  for (uint16_t i = 0; i < sizeof *synth; i++) {
    bytes[i] = 0;
  }
  synth->voices = opl3 ? SYNTH_OPL3_VOICES : SYNTH_OPL2_VOICES;
  for (SynthChannel& channel : synth->channels) {
    reset_channel(&channel);
    channel.volume = 100;
    channel.pan = 64;
    channel.bend_range = 2;
  }
  if (opl3) {
    put(0x105, 0x01);
    put(0x104, 0x00);
  }
  put(0x001, 0x20);
  put(0x0BD, 0x00);
  for (uint8_t i = 0; i < synth->voices; i++) {
    put(voice_register(i, 0xB0), 0x00);
  }
}

void synth_byte(Synth* synth, uint8_t byte, SynthBank bank, SynthWrite write) {
  serve(synth, bank, write);
  if (byte >= 0xF8) {
    return;  // real-time messages come between the bytes of others
  }
  if (byte & 0x80) {
    // A channel message begins; anything else (SysEx, system common) is read over to the next
    // status byte.
    synth->status = byte < 0xF0 ? byte : 0;
    synth->have = 0;
    return;
  }
  if (synth->status == 0) {
    return;
  }
  synth->data[synth->have++] = byte;
  uint8_t kind = static_cast<uint8_t>(synth->status & 0xF0);
  uint8_t length = (kind == MIDI_PROGRAM || kind == MIDI_PRESSURE) ? 1 : 2;
  if (synth->have == length) {
    message();
    synth->have = 0;
  }
}

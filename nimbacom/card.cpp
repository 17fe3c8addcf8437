// NIMBA.COM's card while the driver runs: its mixer, MIDI and FM output in step with the model.
#include "card.h"

#include "driver.h"
#include "sbpro.h"

namespace {

const uint8_t MIDI_NOTE_OFF = 0x80;
const uint8_t MIDI_NOTE_ON = 0x90;
const uint8_t MIDI_CONTROL = 0xB0;
// Controllers that end every note of a channel: all sound off, and all notes off with the mode
// messages after it (123 to 127).
const uint8_t MIDI_ALL_SOUND_OFF = 120;
const uint8_t MIDI_ALL_NOTES_OFF = 123;
// The universal real-time message "master volume": F0 7F 7F 04 01 LSB MSB F7.
const uint8_t MASTER_VOLUME[] = {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x00, 0xF7};
const uint16_t MASTER_VOLUME_MSB = 6;

void send(Card* card, const uint8_t* bytes, uint16_t count) {
  uint16_t dropped = mpu_send(card->mpu, bytes, count, &card->mpu_stuck);
  uint16_t room = static_cast<uint16_t>(0xFFFF - card->midi_dropped);
  card->midi_dropped =
      static_cast<uint16_t>(card->midi_dropped + (dropped < room ? dropped : room));
}

void send_master_volume(Card* card, uint8_t volume) {
  uint8_t message[sizeof MASTER_VOLUME];
  for (uint16_t i = 0; i < sizeof MASTER_VOLUME; i++) {
    message[i] = i == MASTER_VOLUME_MSB ? volume : MASTER_VOLUME[i];
  }
  send(card, message, sizeof message);
  card->midi_volume = volume;
}

// Keeps the notes that sound up to date with a complete channel message of two data bytes;
// "all notes off" (or "all sound off") on a channel gets a note-off for each note sounding
// there, since a synthesizer may hold notes through it (sustain) or not know it.
void follow_message(Card* card, uint8_t status, uint8_t first, uint8_t second) {
  uint8_t kind = status & 0xF0;
  uint8_t channel = status & 0x0F;
  uint8_t* notes = card->notes[channel];
  uint8_t bit = static_cast<uint8_t>(1 << (first & 7));
  if (kind == MIDI_NOTE_ON && second != 0) {
    notes[first >> 3] |= bit;
  } else if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
    notes[first >> 3] &= static_cast<uint8_t>(~bit);
  } else if (kind == MIDI_CONTROL && (first == MIDI_ALL_SOUND_OFF || first >= MIDI_ALL_NOTES_OFF)) {
    for (uint8_t note = 0; note < MIDI_NOTES; note++) {
      if (notes[note >> 3] & (1 << (note & 7))) {
        const uint8_t off[] = {static_cast<uint8_t>(MIDI_NOTE_OFF | channel), note, 0};
        send(card, off, sizeof off);
      }
    }
    for (uint16_t i = 0; i < MIDI_NOTES / 8; i++) {
      notes[i] = 0;
    }
  }
}

// What the mixer gets for `source` at `level`: the SB16 the level itself (its bytes go to the
// source's left and right registers), the SB Pro the value of the source's one register.
uint16_t mixer_value(const Card* card, uint16_t source, uint16_t level) {
  return card->mixer_kind == MIXER_SB_PRO ? sbpro_mixer_value(source, level) : level;
}

void write_mixer(const Card* card, uint16_t source, uint16_t value) {
  if (card->mixer_kind == MIXER_SB_PRO) {
    sb_mixer_write(card->base, sbpro_mixer_registers[source], reg_low(value));
    return;
  }
  uint8_t reg = sb_mixer_registers[source];
  sb_mixer_write(card->base, reg, reg_high(value));
  if (source != SOURCE_MIC) {
    sb_mixer_write(card->base, static_cast<uint8_t>(reg + 1), reg_low(value));
  }
}

}  // namespace

uint8_t card_midi_volume(const NimbaState* state) {
  uint16_t level = mixer_output(state, SOURCE_MUSIC);
  uint8_t louder = reg_high(level) > reg_low(level) ? reg_high(level) : reg_low(level);
  return static_cast<uint8_t>((louder * 127 + 127) / 255);
}

void card_update(Card* card, const NimbaState* state) {
  if (!card->present) {
    return;
  }
  if (card->mixer_kind != MIXER_NONE && (state->installed & MASK_AUX)) {
    for (uint16_t source = 0; source < NIMBA_SOURCES; source++) {
      uint16_t value = mixer_value(card, source, mixer_output(state, source));
      if (!card->mixer_written || value != card->mixer[source]) {
        write_mixer(card, source, value);
        card->mixer[source] = value;
      }
    }
    card->mixer_written = 1;
  }
  // A play that ends or holds sends the master volume afresh when music plays again.
  if (state->midi.phase != PHASE_RUNNING) {
    card->midi_volume = MIDI_VOLUME_NONE;
  } else if (card->has_mpu && card->midi_volume != MIDI_VOLUME_NONE) {
    uint8_t volume = card_midi_volume(state);
    if (volume != card->midi_volume) {
      send_master_volume(card, volume);
    }
  }
}

uint32_t card_timer_divisor(const NimbaState* state) {
  if (state->fm.phase == PHASE_RUNNING) {
    // Music slower than the BIOS clock (a base rate below 19) has a divisor the PIT cannot
    // take: the timer stays at the BIOS rate, which still passes each of its ticks in time.
    uint32_t divisor = state->fm.divisor;
    if (divisor > PIT_BIOS_DIVISOR) {
      divisor = PIT_BIOS_DIVISOR;
    }
    return divisor < FASTEST_DIVISOR ? FASTEST_DIVISOR : divisor;
  }
  if (state->midi.phase == PHASE_RUNNING) {
    return MIDI_DIVISOR;
  }
  for (const NimbaSource& source : state->sources) {
    if (source.action.phase == PHASE_RUNNING) {
      return ACTION_DIVISOR;
    }
  }
  return PIT_BIOS_DIVISOR;
}

uint32_t card_due_ms(const NimbaState* state) {
  for (const NimbaSource& source : state->sources) {
    if (source.action.phase == PHASE_RUNNING) {
      return 0;
    }
  }
  uint32_t fm = music_fm_due_ms(state);
  uint32_t midi = music_midi_due_ms(state);
  return midi < fm ? midi : fm;
}

void card_midi(Card* card, const NimbaState* state, const uint8_t* bytes, uint16_t count,
               uint16_t first) {
  if (!card->has_mpu) {
    return;
  }
  if (first && card->midi_volume == MIDI_VOLUME_NONE) {
    send_master_volume(card, card_midi_volume(state));
  }
  send(card, bytes, count);
  // A channel message comes whole: those that start and end notes have two data bytes.
  if (first && count == 3) {
    follow_message(card, bytes[0], bytes[1], bytes[2]);
  }
}

void card_opl(Card* card, uint16_t reg, uint8_t value) {
  if (card->opl == OPL_NONE || reg >= OPL_REGISTERS) {
    return;
  }
  if (reg >= OPL_SECOND_BANK && card->opl != OPL_3) {
    if (card->opl_dropped != 0xFFFF) {
      card->opl_dropped++;
    }
    return;
  }
  opl_write(reg, value, card->opl == OPL_3);
}

// NIMBA.COM's card while the driver runs: its mixer, MIDI and FM output in step with the model.
#include "platform/dos/card.h"

#include "driver/driver.h"
#include "platform/dos/ports.h"

namespace {

// Carries the driver model's state to the card and remembers enough of what went out to silence it
// again. card_update compares the model with the levels and phases kept in Card, writes the
// differences, and silences MIDI or FM when its phase leaves PHASE_RUNNING. card_midi and card_opl
// pass the music through, noting sounding notes and key registers for that silencing. The driver's
// own MIDI messages share the stream with the music, so status_lost marks that the music's running
// status may need repeating.
const uint8_t MIDI_NOTE_OFF = 0x80;
const uint8_t MIDI_NOTE_ON = 0x90;
const uint8_t MIDI_CONTROL = 0xB0;
const uint8_t MIDI_ALL_NOTES_OFF = 123;
const uint8_t MIDI_ALL_SOUND_OFF = 120;
const uint8_t MIDI_SYSEX = 0xF0;
const uint8_t MIDI_SYSEX_END = 0xF7;
const uint8_t MIDI_REALTIME = 0xF8;
// The universal real-time message "master volume": F0 7F 7F 04 01 LSB MSB F7.
const uint8_t MASTER_VOLUME_HEAD[] = {MIDI_SYSEX, 0x7F, 0x7F, 0x04, 0x01};

void send(Card* card, uint8_t byte) {
  // The count of dropped bytes stops at 0xFFFF instead of wrapping to 0.
  if (!mpu_send(card->mpu, byte, &card->mpu_stuck) && card->midi_dropped != 0xFFFF) {
    card->midi_dropped++;
  }
}

// Notes which notes sound, from the bytes as they go out.
void track_midi(Card* card, uint8_t byte) {
  // Real-time bytes may fall inside another message, so they leave its status and count alone.
  if (byte >= MIDI_REALTIME) {
    return;
  }
  if (byte & 0x80) {
    // A status byte; system messages end the running status.
    card->midi_status = byte < MIDI_SYSEX ? byte : 0;
    card->midi_count = 0;
    return;
  }
  uint8_t status = card->midi_status;
  // Data bytes without a channel status, such as those of a SysEx, name no note.
  if (status == 0) {
    return;
  }
  uint8_t kind = status & 0xF0;
  uint8_t channel = status & 0x0F;
  // Program change and channel pressure carry one data byte, so no pair is collected for them.
  if (kind == 0xC0 || kind == 0xD0) {
    return;
  }
  card->midi_data[card->midi_count++] = byte;
  if (card->midi_count < 2) {
    return;
  }
  card->midi_count = 0;
  uint8_t note = card->midi_data[0];
  // One bit per note: note 60 is bit 4 of byte 7.
  uint8_t* bits = &card->notes[channel][note / 8];
  uint8_t bit = static_cast<uint8_t>(1 << (note % 8));
  // A note-on with velocity 0 counts as a note-off.
  if (kind == MIDI_NOTE_ON && byte != 0) {
    *bits |= bit;
  } else if (kind == MIDI_NOTE_OFF || kind == MIDI_NOTE_ON) {
    *bits &= static_cast<uint8_t>(~bit);
  } else if (kind == MIDI_CONTROL && (note == MIDI_ALL_NOTES_OFF || note == MIDI_ALL_SOUND_OFF)) {
    for (uint8_t& eight : card->notes[channel]) {
      eight = 0;
    }
  }
}

void send_master_volume(Card* card, uint8_t volume) {
  for (uint8_t byte : MASTER_VOLUME_HEAD) {
    send(card, byte);
  }
  send(card, 0);  // the low seven bits of the fourteen
  send(card, volume);
  send(card, MIDI_SYSEX_END);
  card->midi_volume = volume;
  // These bytes bypass track_midi, so midi_status still holds the music's status although the
  // receiver's running status is gone.
  card->status_lost = 1;
}

void silence_midi(Card* card) {
  if (!card->has_mpu) {
    return;
  }
  for (uint8_t channel = 0; channel < MIDI_CHANNELS; channel++) {
    for (uint8_t note = 0; note < MIDI_NOTES; note++) {
      if (card->notes[channel][note / 8] & (1 << (note % 8))) {
        send(card, static_cast<uint8_t>(MIDI_NOTE_OFF | channel));
        send(card, note);
        send(card, 0);
      }
    }
    send(card, static_cast<uint8_t>(MIDI_CONTROL | channel));
    send(card, MIDI_ALL_NOTES_OFF);
    send(card, 0);
    for (uint8_t& eight : card->notes[channel]) {
      eight = 0;
    }
  }
  card->status_lost = 1;
}

void silence_fm(Card* card) {
  if (!card->has_opl) {
    return;
  }
  for (uint16_t bank = 0; bank < 2; bank++) {
    for (uint16_t voice = 0; voice < OPL_VOICES; voice++) {
      uint8_t* keys = &card->opl_keys[bank][voice];
      // Clearing just the key-on bit keeps the voice's block and frequency bits, so its release
      // keeps its pitch.
      if (*keys & OPL_KEY_ON) {
        *keys = static_cast<uint8_t>(*keys & ~OPL_KEY_ON);
        opl_write(static_cast<uint16_t>(bank * 0x100 + OPL_KEY_BLOCK + voice), *keys);
      }
    }
  }
}

}  // namespace

uint8_t card_midi_volume(const NimbaState* state) {
  uint16_t level = mixer_output(state, SOURCE_MUSIC);
  uint8_t louder = reg_high(level) > reg_low(level) ? reg_high(level) : reg_low(level);
  // Scales 0..255 to 0..127, rounded to nearest: 128 gives 16383 / 255 = 64, and 255 gives 127.
  return static_cast<uint8_t>((louder * 127 + 127) / 255);
}

void card_update(Card* card, const NimbaState* state) {
  if (!card->present) {
    return;
  }
  if (state->installed & MASK_AUX) {
    for (uint16_t source = 0; source < NIMBA_SOURCES; source++) {
      uint16_t level = mixer_output(state, source);
      // Until mixer_written is set, the kept levels say nothing about the card, so the first pass
      // writes them all.
      if (card->mixer_written && level == card->mixer[source]) {
        continue;
      }
      uint8_t reg = sb_mixer_registers[source];
      sb_mixer_write(card->base, reg, reg_high(level));
      if (source != SOURCE_MIC) {
        sb_mixer_write(card->base, static_cast<uint8_t>(reg + 1), reg_low(level));
      }
      card->mixer[source] = level;
    }
    card->mixer_written = 1;
  }
  if (card->midi_phase == PHASE_RUNNING && state->midi.phase != PHASE_RUNNING) {
    silence_midi(card);
    // Forgetting the volume makes card_midi send it again ahead of the next music's first byte.
    card->midi_volume = MIDI_VOLUME_NONE;
  }
  if (card->fm_phase == PHASE_RUNNING && state->fm.phase != PHASE_RUNNING) {
    silence_fm(card);
  }
  card->midi_phase = state->midi.phase;
  card->fm_phase = state->fm.phase;
  if (card->has_mpu && state->midi.phase == PHASE_RUNNING &&
      card->midi_volume != MIDI_VOLUME_NONE) {
    uint8_t volume = card_midi_volume(state);
    if (volume != card->midi_volume) {
      send_master_volume(card, volume);
    }
  }
}

uint32_t card_timer_divisor(const NimbaState* state) {
  if (state->fm.phase == PHASE_RUNNING) {
    // A smaller divisor means more interrupts a second, so this floor caps the rate.
    return state->fm.divisor < FASTEST_DIVISOR ? FASTEST_DIVISOR : state->fm.divisor;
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

void card_midi(Card* card, const NimbaState* state, uint8_t byte) {
  if (!card->present || !card->has_mpu) {
    return;
  }
  if (card->midi_volume == MIDI_VOLUME_NONE) {
    send_master_volume(card, card_midi_volume(state));
  }
  // A message of the music in running status after bytes of the driver's own: its status
  // byte goes out again first.
  bool starts_message = (byte & 0x80) != 0 || card->midi_count == 0;
  // After 90 3C 40 and a volume message, a bare 3E begins a new note, so 90 goes out before it.
  if (!(byte & 0x80) && starts_message && card->status_lost && card->midi_status != 0) {
    send(card, card->midi_status);
  }
  // A real-time byte leaves a pending status repeat pending.
  if (starts_message && byte < MIDI_REALTIME) {
    card->status_lost = 0;
  }
  track_midi(card, byte);
  send(card, byte);
}

void card_opl(Card* card, uint16_t reg, uint8_t value) {
  if (!card->present || !card->has_opl || reg >= OPL_REGISTERS) {
    return;
  }
  uint16_t low = reg & 0xFF;
  // The bank is the register's high byte, 0 or 1 after the range check above.
  if (low >= OPL_KEY_BLOCK && low < OPL_KEY_BLOCK + OPL_VOICES) {
    card->opl_keys[reg >> 8][low - OPL_KEY_BLOCK] = value;
  }
  opl_write(reg, value);
}

void card_silence(Card* card) {
  if (!card->present) {
    return;
  }
  // The notes and keys are cleared from Card too, so a second call finds none left to release.
  silence_midi(card);
  silence_fm(card);
  card->midi_volume = MIDI_VOLUME_NONE;
}

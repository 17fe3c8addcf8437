// What of the MIDI music reaches the device under each MIDI format: the channels a format
// passes, the channel each one goes out on, and the "all notes off" that silences them; and
// which device that is: the MIDI device, or the FM synthesizer on the OPL.
#include "nimba.h"

// The base-level (BASIC) channels begin at 13; their percussion channel 16 goes out as 10,
// where the other formats have percussion. EXTENDED passes 1 to 10. Channels count from 0 here.
const uint8_t BASIC_FIRST_CHANNEL = 12;
const uint8_t BASIC_PERCUSSION = 15;
const uint8_t EXTENDED_LAST_CHANNEL = 9;
const uint8_t PERCUSSION_CHANNEL = 9;

const uint8_t MIDI_CONTROL_CHANGE = 0xB0;
const uint8_t MIDI_ALL_NOTES_OFF = 0x7B;

uint8_t midi_map_channel(uint16_t format, uint8_t channel) {
  switch (format) {
    case MIDI_FORMAT_GENERAL:
      return channel;
    case MIDI_FORMAT_BASIC:
      if (channel == BASIC_PERCUSSION) {
        return PERCUSSION_CHANNEL;
      }
      return channel >= BASIC_FIRST_CHANNEL ? channel : MIDI_CHANNEL_DROPPED;
    case MIDI_FORMAT_EXTENDED:
      return channel <= EXTENDED_LAST_CHANNEL ? channel : MIDI_CHANNEL_DROPPED;
    default:
      return MIDI_CHANNEL_DROPPED;
  }
}

void midi_silence(uint16_t from, uint16_t to, uint32_t ms) {
  for (uint8_t channel = 0; channel < MIDI_CHANNELS; channel++) {
    uint8_t device = midi_map_channel(from, channel);
    if (device != MIDI_CHANNEL_DROPPED && device != midi_map_channel(to, channel)) {
      const uint8_t off[] = {static_cast<uint8_t>(MIDI_CONTROL_CHANGE | device), MIDI_ALL_NOTES_OFF,
                             0x00};
      midi_send(off, sizeof off, 1, ms);
    }
  }
}

namespace {

// The state whose MIDI music is being sent, and the time of the message the synthesizer plays.
NimbaState* routed = nullptr;
uint32_t routed_ms = 0;

void synth_write(uint16_t reg, uint8_t value) {
  nimba_opl_out(reg, value, routed_ms);
}

// The host's bank, else the built-in one.
const BankInstrument* host_bank(uint16_t index, BankInstrument* scratch) {
  return nimba_bank_get(index, scratch) ? scratch : bank_instrument(nullptr, index, scratch);
}

}  // namespace

void midi_route(NimbaState* state) {
  routed = state;
}

void midi_send(const uint8_t* bytes, uint16_t count, uint16_t first, uint32_t ms) {
  if (routed == nullptr || routed->midi_device != MIDI_DEVICE_FM) {
    nimba_midi_out(bytes, count, first, ms);
    return;
  }
  routed_ms = ms;
  for (uint16_t i = 0; i < count; i++) {
    synth_byte(&routed->synth, bytes[i], host_bank, synth_write);
  }
}

void midi_begin(NimbaState* state) {
  midi_route(state);
  if (state->midi_device == MIDI_DEVICE_FM) {
    routed_ms = state->midi.played_ms;
    synth_start(&state->synth, state->opl3 != 0, synth_write);
  }
}

bool music_opl_taken(const NimbaState* state, const NimbaMusic* music) {
  const NimbaMusic* other = music == &state->fm ? &state->midi : &state->fm;
  return state->midi_device == MIDI_DEVICE_FM && other->phase != PHASE_NONE;
}

void midi_set_format(NimbaState* state, uint16_t format) {
  midi_route(state);
  if (state->midi.phase == PHASE_RUNNING) {
    midi_silence(state->midi_format, format, state->midi.played_ms);
  }
  state->midi_format = format;
}

// The limits of every field of a state read from a file. A file whose checksum is right may
// still have been forged: the model indexes its buffers and prints its names by these fields,
// so a state is used only when each lies where the driver itself could have put it.
#include <stdio.h>

#include "driver.h"
#include "music_file.h"
#include "state_file.h"

namespace {

const uint16_t ALL_SUB_DRIVERS = MASK_FM | MASK_AUX | MASK_MIDI;
const uint16_t ALL_BUFFERS = MASK_FM | MASK_MIDI;

// The first action field out of its limits, or null. A source without an action keeps whatever
// its last definition left; nothing reads it until the next definition.
const char* check_action(const NimbaAction& action, uint16_t index) {
  if (action.phase > PHASE_PAUSED) {
    return "action phase";
  }
  if (action.phase == PHASE_NONE) {
    return nullptr;
  }
  if (index >= SOURCE_MIC) {
    return "action of Mic";
  }
  if (action.type != ACTION_FADE && action.type != ACTION_PAN) {
    return "action type";
  }
  if (action.yoyo > 1) {
    return "action yoyo";
  }
  if (action.phase == PHASE_DEFINED) {
    return nullptr;
  }
  // A running or paused action is within one of its runs, and has runs left.
  uint32_t run = action.yoyo ? 2 * uint32_t(action.duration) : action.duration;
  if (action.duration == 0 || action.run_ms >= run) {
    return "action run_ms";
  }
  if (action.repeat != 0 && action.runs_done >= action.repeat) {
    return "action runs_done";
  }
  return nullptr;
}

bool name_ends(const char* name) {
  for (uint16_t i = 0; i <= NIMBA_NAME_MAX; i++) {
    if (name[i] == '\0') {
      return true;
    }
  }
  return false;
}

// The fields both sides have; `mask` is the side's bit.
const char* check_music(const NimbaState& state, const NimbaMusic& music, uint16_t mask) {
  if (music.allocated != ((state.installed & state.buffers & mask) ? 1 : 0)) {
    return "allocated";
  }
  if (music.loaded > 1 || (music.loaded && !music.allocated)) {
    return "loaded";
  }
  if (music.phase != PHASE_NONE && music.phase != PHASE_RUNNING && music.phase != PHASE_PAUSED) {
    return "phase";
  }
  if (music.phase != PHASE_NONE && !music.loaded) {
    return "phase";
  }
  if (!name_ends(music.name)) {
    return "name";
  }
  uint32_t kept = music.size < MIDI_BUFFER_SIZE ? music.size : MIDI_BUFFER_SIZE;
  if (music.stored > MIDI_BUFFER_SIZE || (music.loaded && music.stored != kept)) {
    return "stored";
  }
  return nullptr;
}

// Event `index` of the SQX file in the FM buffer, which holds its first bytes.
SqxEvent buffer_event(const NimbaState& state, uint32_t index) {
  return sqx_event(state.fm_buffer + SQX_HEADER_SIZE + index * SQX_EVENT_SIZE);
}

const char* check_fm(const NimbaState& state) {
  const NimbaMusic& fm = state.fm;
  if (fm.event > fm.events) {
    return "fm.event";
  }
  // A base rate of 1 gives the largest divisor, a set one is at most 65536.
  if (fm.divisor == 0 || fm.divisor > TIMER_CLOCK) {
    return "fm.divisor";
  }
  if (fm.clock_rest >= TIMER_CLOCK) {
    return "fm.clock_rest";
  }
  if (!fm.loaded) {
    return nullptr;
  }
  if (fm.size < SQX_HEADER_SIZE) {
    return "fm.size";
  }
  if (fm.events != (fm.size - SQX_HEADER_SIZE) / SQX_EVENT_SIZE) {
    return "fm.events";
  }
  if (fm.base_rate == 0) {
    return "fm.base_rate";
  }
  // Every OPL write among the events the buffer holds whole and within the registers and values
  // a load takes; the rest of the file lies with the host, which the load checked.
  uint32_t in_buffer =
      fm.stored < SQX_HEADER_SIZE ? 0 : (fm.stored - SQX_HEADER_SIZE) / SQX_EVENT_SIZE;
  if (in_buffer > fm.events) {
    in_buffer = fm.events;
  }
  for (uint32_t index = 0; index < in_buffer; index++) {
    if (buffer_event(state, index).code == SQX_OPL &&
        (++index == fm.events ||
         (index < in_buffer && !sqx_write_fits(buffer_event(state, index))))) {
      return "fm.buffer";
    }
  }
  // The ticks waited toward the next event are fewer than its delay: a 16-bit number, the
  // delay itself when the buffer holds the event.
  uint32_t delay = fm.event < in_buffer ? buffer_event(state, fm.event).delay : 0xFFFF;
  if (fm.phase != PHASE_NONE && fm.event < fm.events && fm.waited > delay) {
    return "fm.waited";
  }
  return nullptr;
}

const char* check_midi(const NimbaState& state) {
  const NimbaMusic& midi = state.midi;
  if (midi.phase != PHASE_NONE && midi.played_ms > midi.duration_ms) {
    return "midi.played_ms";
  }
  // Music that plays reads a stream that could be read so far.
  if (midi.phase != PHASE_NONE && state.stream.error != 0) {
    return "stream.error";
  }
  return nullptr;
}

// The FM synthesizer indexes its channels, voices, data bytes and the bank by these.
const char* check_synth(const NimbaState& state) {
  if (state.midi_device > MIDI_DEVICE_FM) {
    return "midi device";
  }
  if (state.opl3 > 1) {
    return "opl3";
  }
  const Synth& synth = state.synth;
  if (synth.voices != 0 && synth.voices != SYNTH_OPL2_VOICES && synth.voices != SYNTH_OPL3_VOICES) {
    return "synth.voices";
  }
  if (synth.have >= 2 || (synth.status != 0 && synth.status < 0x80)) {
    return "synth.have";
  }
  for (const SynthVoice& voice : synth.voice) {
    if (voice.state > VOICE_RELEASED || voice.channel >= SYNTH_CHANNELS ||
        voice.instrument >= BANK_INSTRUMENTS || voice.layer > 1 || voice.note > 127 ||
        voice.velocity > 127) {
      return "synth.voice";
    }
  }
  for (const SynthChannel& channel : synth.channels) {
    if (channel.program > 127 || channel.volume > 127 || channel.expression > 127) {
      return "synth.channels";
    }
  }
  return nullptr;
}

// check_music's finding, named with its side.
const char* on_side(const char* side, const char* field) {
  static char name[32];
  if (field == nullptr) {
    return nullptr;
  }
  snprintf(name, sizeof name, "%s.%s", side, field);
  return name;
}

}  // namespace

const char* state_check(const HostedState* hosted) {
  if (hosted->clock_offset_ms < 0 || hosted->clock_offset_ms > STATE_OFFSET_MAX) {
    return "clock offset";
  }
  const NimbaState& state = hosted->nimba;
  if (state.loaded > 1) {
    return "loaded";
  }
  if (state.vector > 0xFF) {
    return "vector";
  }
  if ((state.installed & ~ALL_SUB_DRIVERS) != 0) {
    return "installed";
  }
  if ((state.buffers & ~ALL_BUFFERS) != 0) {
    return "buffers";
  }
  if (state.midi_format > 2) {
    return "midi format";
  }
  for (uint16_t index = 0; index < NIMBA_SOURCES; index++) {
    const NimbaSource& source = state.sources[index];
    if (index == SOURCE_MIC && source.volume > 0xFF) {
      return "Mic level";
    }
    const char* action = check_action(source.action, index);
    if (action != nullptr) {
      return action;
    }
  }
  const char* music = on_side("fm", check_music(state, state.fm, MASK_FM));
  if (music == nullptr) {
    music = on_side("midi", check_music(state, state.midi, MASK_MIDI));
  }
  if (music == nullptr) {
    music = check_fm(state);
  }
  if (music == nullptr) {
    music = check_midi(state);
  }
  return music != nullptr ? music : check_synth(state);
}

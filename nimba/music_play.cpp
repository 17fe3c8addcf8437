// NIMBA's music players in time: play, stop, pause, continue, and playing on with the clock. The
// FM player passes the SQX events, writes their OPL registers (transposed) and notes markers;
// the MIDI player runs the sequencer.
#include "driver.h"
#include "music_file.h"
#include "nimba.h"

static uint32_t add_saturating(uint32_t a, uint32_t b) {
  uint32_t sum = a + b;
  return sum < a ? 0xFFFFFFFFUL : sum;
}

uint32_t music_divisor_for(uint16_t base_rate) {
  return base_rate == 0 ? 0x10000UL : TIMER_CLOCK / base_rate;
}

// Timer ticks from the origin to the time `ms`.
static uint32_t origin_ticks(const NimbaMusic* fm, uint32_t ms) {
  return mul_div(ms - fm->origin_ms, TIMER_CLOCK, fm->clock_rest, fm->divisor * 1000, nullptr);
}

// The time at which tick `tick` after the origin comes: the first millisecond that reaches it.
static uint32_t tick_time(const NimbaMusic* fm, uint32_t tick) {
  return add_saturating(
      fm->origin_ms,
      mul_div(tick, fm->divisor * 1000, TIMER_CLOCK - 1 - fm->clock_rest, TIMER_CLOCK, nullptr));
}

// Moves the origin on to tick `tick` after it, which came at `ms`. The part of a tick left over
// is below TIMER_CLOCK, so it comes out right in 32-bit arithmetic that wraps.
static void move_origin(NimbaMusic* fm, uint32_t tick, uint32_t ms) {
  fm->clock_rest =
      (ms - fm->origin_ms) * TIMER_CLOCK + fm->clock_rest - tick * (fm->divisor * 1000);
  fm->origin_ms = ms;
  fm->ticks_base = add_saturating(fm->ticks_base, tick);
  fm->event_ms = ms;
}

// 2^(n/12) for n = 0..11, times 4096: the frequency steps of one octave.
static const uint16_t SEMITONE_STEPS[12] = {4096, 4340, 4598, 4871, 5161, 5468,
                                            5793, 6137, 6502, 6889, 7298, 7732};

// A voice's frequency registers (A0 low, B0 high) moved by `semitones`: the frequency number
// scaled, its octave in the block, kept in range (at the top of block 7 at most).
static void transpose_voice(uint8_t low, uint8_t high, int16_t semitones, uint8_t* out_low,
                            uint8_t* out_high) {
  int16_t block = (high >> 2) & 7;
  int16_t step = semitones % 12;
  if (step < 0) {
    step += 12;
  }
  block += (semitones - step) / 12;
  uint32_t number = (static_cast<uint32_t>(high & 3) << 8) | low;
  number = (number * SEMITONE_STEPS[step] + 2048) >> 12;
  while (number > 1023 || block < 0) {
    number >>= 1;
    block++;
  }
  while (block > 7 && number < 512) {
    number <<= 1;
    block--;
  }
  if (block > 7) {
    block = 7;
    number = 1023;
  }
  *out_low = static_cast<uint8_t>(number);
  *out_high = static_cast<uint8_t>((high & 0xE0) | (block << 2) | (number >> 8));
}

// Writes one register of the music. The frequency registers of a voice are noted, and with a
// transposition each note's frequency is moved: a write of A0 goes out transposed with the
// block of the voice's last B0, one of B0 goes out transposed after its A0. A register above
// the second set, which only a damaged state can hold, is not written.
static void fm_write(FmVoices* voices, int16_t semitones, uint16_t reg, uint8_t value,
                     uint32_t ms) {
  if (reg > SQX_LAST_REGISTER) {
    return;
  }
  uint16_t low_byte = reg & 0xFF;
  uint16_t kind = low_byte & 0xF0;
  uint16_t voice = (reg >> 8) * 9 + (low_byte & 0x0F);
  if (reg == 0xBD) {
    voices->rhythm = value;
  }
  if ((kind == 0xA0 || kind == 0xB0) && (low_byte & 0x0F) <= 8) {
    bool key = kind == 0xB0;
    (key ? voices->high : voices->low)[voice] = value;
    if (semitones != 0) {
      uint8_t low, high;
      transpose_voice(voices->low[voice], voices->high[voice], semitones, &low, &high);
      if (key) {
        nimba_opl_out(static_cast<uint16_t>(reg - 0x10), low, ms);
      }
      value = key ? high : low;
    }
  }
  nimba_opl_out(reg, value, ms);
}

// Keys off every FM voice that sounds, and the rhythm instruments.
static void fm_silence(FmVoices* voices, int16_t semitones, uint32_t ms) {
  for (uint16_t voice = 0; voice < FM_VOICES; voice++) {
    if (voices->high[voice] & 0x20) {
      voices->high[voice] &= 0xDF;
      uint8_t low, high;
      transpose_voice(voices->low[voice], voices->high[voice], semitones, &low, &high);
      nimba_opl_out(static_cast<uint16_t>((voice / 9) * 0x100 + 0xB0 + voice % 9), high, ms);
    }
  }
  if (voices->rhythm & 0x1F) {
    voices->rhythm &= 0xE0;
    nimba_opl_out(0xBD, voices->rhythm, ms);
  }
}

// Reads event `index` of the SQX file the host keeps, with the write that follows an OPL
// event: KEEP_READY, or KEEP_LATER and KEEP_GONE as the host answers.
static uint16_t read_events(uint32_t index, SqxEvent* event, SqxEvent* write) {
  uint32_t at = SQX_HEADER_SIZE + index * SQX_EVENT_SIZE;
  uint16_t ready = nimba_keep_ready(KEEP_FM, at, 2 * SQX_EVENT_SIZE);
  uint8_t bytes[2 * SQX_EVENT_SIZE];
  if (ready == KEEP_READY && !nimba_keep_get(KEEP_FM, at, bytes, SQX_EVENT_SIZE)) {
    ready = KEEP_GONE;
  }
  *event = sqx_event(bytes);
  if (ready == KEEP_READY && event->code == SQX_OPL &&
      !nimba_keep_get(KEEP_FM, at + SQX_EVENT_SIZE, bytes + SQX_EVENT_SIZE, SQX_EVENT_SIZE)) {
    ready = KEEP_GONE;
  }
  *write = sqx_event(bytes + SQX_EVENT_SIZE);
  return ready;
}

// Passes the FM events whose time has come by the time played. At the end of a pass the music
// starts over while repeats are left, else it is over and its time stops at its last event;
// whole passes that the time played covers are skipped at once (their last marker counts).
// While the host cannot hand over the next event the music waits where it stands; its events
// come later, each still with its own time.
static void run_fm(NimbaMusic* fm, FmVoices* voices) {
  while (fm->phase == PHASE_RUNNING) {
    SqxEvent event = {0, SQX_END};
    SqxEvent write = {0, 0};
    uint32_t due = 0;
    bool skip = fm->event >= fm->events;
    if (skip) {
      if (fm->repeats_left == 0 || fm->pass_ticks == 0) {
        fm->phase = PHASE_NONE;
        fm->ended = 1;
        fm->played_ms = fm->event_ms;
        break;
      }
      fm->repeats_left--;
      fm->event = 0;
      uint32_t passes = origin_ticks(fm, fm->played_ms) / fm->pass_ticks;
      if (passes > fm->repeats_left) {
        passes = fm->repeats_left;
      }
      if (passes == 0) {
        continue;
      }
      fm->repeats_left = static_cast<uint16_t>(fm->repeats_left - passes);
      if (fm->last_marker != 0) {
        fm->marker = fm->last_marker;
      }
      due = passes * fm->pass_ticks;
    } else {
      uint16_t ready = read_events(fm->event, &event, &write);
      if (ready == KEEP_LATER) {
        break;
      }
      if (ready != KEEP_READY) {
        // The host no longer holds the file: the music stops.
        fm->phase = PHASE_NONE;
        fm->loaded = 0;
        break;
      }
      due = event.delay > fm->waited ? event.delay - fm->waited : 0;
    }
    uint32_t at_ms = tick_time(fm, due);
    if (at_ms > fm->played_ms) {
      break;
    }
    move_origin(fm, due, at_ms);
    if (skip) {
      continue;
    }
    fm->waited = 0;
    fm->event++;
    if (event.code == SQX_END) {
      fm->event = fm->events;
    } else if (event.code == SQX_OPL && fm->event < fm->events) {
      fm->event++;
      fm_write(voices, fm->transpose, write.delay, static_cast<uint8_t>(write.code), at_ms);
    } else {
      fm->marker = event.code;
      nimba_marker_out(event.code, at_ms);
    }
  }
  fm->ticks = add_saturating(fm->ticks_base, origin_ticks(fm, fm->played_ms));
}

static void run_midi(NimbaState* state) {
  NimbaMusic* midi = &state->midi;
  midi_route(state);
  if (!stream_run(state, midi->played_ms, state->midi_format)) {
    midi->phase = PHASE_NONE;
    midi->ended = state->stream.error == 0;
    midi->played_ms = state->stream.ms;
  }
}

void music_advance(NimbaState* state, uint32_t delta_ms) {
  NimbaMusic* fm = &state->fm;
  if (fm->phase == PHASE_RUNNING) {
    fm->played_ms = add_saturating(fm->played_ms, delta_ms);
    run_fm(fm, &state->voices);
  }
  NimbaMusic* midi = &state->midi;
  if (midi->phase == PHASE_RUNNING) {
    midi->played_ms = add_saturating(midi->played_ms, delta_ms);
    run_midi(state);
  }
}

// The time from `played_ms` to `at_ms`, 0 when that has come.
static uint32_t time_to(uint32_t at_ms, uint32_t played_ms) {
  return at_ms > played_ms ? at_ms - played_ms : 0;
}

uint32_t music_fm_due_ms(const NimbaState* state) {
  const NimbaMusic* fm = &state->fm;
  if (fm->phase != PHASE_RUNNING) {
    return NIMBA_NEVER;
  }
  if (fm->event >= fm->events) {
    return 0;
  }
  // An event the host cannot hand over now is due now: the next sync tries again.
  SqxEvent event, write;
  if (read_events(fm->event, &event, &write) != KEEP_READY) {
    return 0;
  }
  uint32_t due = event.delay > fm->waited ? event.delay - fm->waited : 0;
  return time_to(tick_time(fm, due), fm->played_ms);
}

uint32_t music_midi_due_ms(const NimbaState* state) {
  if (state->midi.phase != PHASE_RUNNING) {
    return NIMBA_NEVER;
  }
  return time_to(state->stream.due_ms, state->midi.played_ms);
}

// What sounds now falls silent: the side's music is leaving the playing state.
static void silence(NimbaState* state, NimbaMusic* music) {
  if (music->phase != PHASE_RUNNING) {
    return;
  }
  if (music == &state->fm) {
    fm_silence(&state->voices, music->transpose, music->played_ms);
  } else {
    midi_route(state);
    midi_silence(state->midi_format, MIDI_FORMAT_NONE, music->played_ms);
  }
}

uint16_t music_play(NimbaState* state, NimbaMusic* music) {
  // Both sides' music cannot share the OPL at once.
  if (music_opl_taken(state, music)) {
    return DETAIL_ALREADY_ACTIVE;
  }
  silence(state, music);
  music->phase = PHASE_NONE;
  if (!music->loaded) {
    return DETAIL_NOTHING_LOADED;
  }
  music->played_ms = 0;
  music->marker = 0;
  music->ended = 0;
  if (music == &state->fm) {
    music->divisor = music_divisor_for(music->base_rate);
    music->origin_ms = 0;
    music->clock_rest = 0;
    music->ticks_base = 0;
    music->waited = 0;
    music->event_ms = 0;
    music->event = 0;
    music->repeats_left = music->repeat;
    music->phase = PHASE_RUNNING;
    run_fm(music, &state->voices);
  } else {
    if (!stream_start(state)) {
      // The host no longer holds the file as it was loaded.
      music->loaded = 0;
      return DETAIL_NOTHING_LOADED;
    }
    music->phase = PHASE_RUNNING;
    midi_begin(state);
    run_midi(state);
  }
  return 0;
}

void music_stop(NimbaState* state, NimbaMusic* music) {
  silence(state, music);
  music->phase = PHASE_NONE;
  music->ended = 0;
}

uint16_t music_pause(NimbaState* state, NimbaMusic* music) {
  if (music->phase != PHASE_RUNNING) {
    return DETAIL_NOTHING_RUNNING;
  }
  silence(state, music);
  music->phase = PHASE_PAUSED;
  return 0;
}

uint16_t music_continue(NimbaMusic* music) {
  if (music->phase != PHASE_PAUSED) {
    return DETAIL_NOTHING_PAUSED;
  }
  music->phase = PHASE_RUNNING;
  return 0;
}

uint16_t music_fm_status(const NimbaState* state) {
  const NimbaMusic* fm = &state->fm;
  if (fm->phase == PHASE_NONE) {
    return 0;
  }
  return fm->marker != 0 ? fm->marker : SQX_BEFORE_FIRST_MARKER;
}

uint16_t music_active_mask(const NimbaState* state) {
  uint16_t mask = 0;
  if (state->fm.phase != PHASE_NONE) {
    mask |= MASK_FM;
  }
  if (state->midi.phase != PHASE_NONE) {
    mask |= MASK_MIDI;
  }
  return mask;
}

void music_set_divisor(NimbaState* state, uint16_t divisor) {
  NimbaMusic* fm = &state->fm;
  // The ticks since the last event count on, toward the next event's delay too; the new rate
  // starts with a fresh tick.
  uint32_t ticks = origin_ticks(fm, fm->played_ms);
  fm->ticks_base = add_saturating(fm->ticks_base, ticks);
  fm->waited += ticks;
  fm->origin_ms = fm->played_ms;
  fm->clock_rest = 0;
  // The PC timer counts a divisor of 0 as 65536.
  fm->divisor = divisor == 0 ? 0x10000UL : divisor;
}

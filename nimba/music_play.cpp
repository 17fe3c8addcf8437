// NIMBA's music players in time: play, stop, pause, continue, and playing on with the clock.
#include "driver/driver.h"
#include "nimba/music_file.h"
#include "nimba/nimba.h"

static uint32_t add_saturating(uint32_t a, uint32_t b) {
  uint32_t sum = a + b;
  return sum < a ? 0xFFFFFFFFUL : sum;
}

uint32_t music_divisor_for(uint16_t base_rate) {
  return base_rate == 0 ? 0x10000UL : TIMER_CLOCK / base_rate;
}

// The end of one pass through the FM music: it starts over while repeats are left, else it is
// over. Whole passes that `*ticks` covers are skipped at once. False when the music is over.
static bool next_pass(NimbaMusic* fm, uint32_t* ticks) {
  if (fm->repeats_left == 0 || fm->pass_ticks == 0) {
    fm->phase = PHASE_NONE;
    return false;
  }
  fm->repeats_left--;
  fm->event = 0;
  fm->waited = 0;
  uint32_t passes = *ticks / fm->pass_ticks;
  if (passes > fm->repeats_left) {
    passes = fm->repeats_left;
  }
  if (passes > 0) {
    *ticks -= passes * fm->pass_ticks;
    fm->repeats_left = static_cast<uint16_t>(fm->repeats_left - passes);
    if (fm->last_marker != 0) {
      fm->marker = fm->last_marker;
    }
  }
  return true;
}

// Plays the FM music on by `ticks` timer ticks, passing its events in order. Gives the ticks
// left over when the music ended within them, else 0.
static uint32_t run_fm(NimbaState* state, uint32_t ticks) {
  NimbaMusic* fm = &state->fm;
  while (fm->phase == PHASE_RUNNING) {
    if (fm->event >= fm->events) {
      if (!next_pass(fm, &ticks)) {
        return ticks;
      }
      continue;
    }
    SqxEvent event = sqx_event(state->fm_buffer, fm->event);
    uint32_t need = event.delay - fm->waited;
    if (ticks < need) {
      fm->waited += ticks;
      return 0;
    }
    ticks -= need;
    fm->waited = 0;
    fm->event++;
    if (event.code == SQX_END) {
      fm->event = fm->events;
    } else {
      fm->marker = event.code;
      nimba_marker_out(event.code, fm->played_ms);
    }
  }
  return ticks;
}

// The longest step of time turned into ticks at once: even at divisor 1 its ticks fit in 32
// bits, so no count saturates and steps of any size add up exactly.
const uint32_t FM_STEP_MS = 3000000;

// Plays the FM music on by `delta_ms`. Time and ticks played stop at the moment the music
// ends, so the outcome is the same whether the time comes in one step or in many.
static void advance_fm(NimbaState* state, uint32_t delta_ms) {
  NimbaMusic* fm = &state->fm;
  while (delta_ms > 0 && fm->phase == PHASE_RUNNING) {
    uint32_t step = delta_ms < FM_STEP_MS ? delta_ms : FM_STEP_MS;
    delta_ms -= step;
    // Ticks = elapsed time * timer clock / divisor, the remainder carried to the next step.
    uint32_t scale = fm->divisor * 1000;
    uint32_t rest = fm->clock_rest;
    uint32_t ticks = mul_div(step, TIMER_CLOCK, rest, scale, &fm->clock_rest);
    // The time counts before the step's events pass, as the output hooks see it.
    uint32_t played_before = fm->played_ms;
    fm->played_ms = add_saturating(played_before, step);
    uint32_t used = ticks - run_fm(state, ticks);
    fm->ticks = add_saturating(fm->ticks, used);
    if (fm->phase != PHASE_RUNNING) {
      // The end came with tick `used` of this step: at the first millisecond m of the step
      // with m * clock + rest >= used * scale. What the step held beyond it is not carried.
      uint32_t ended_at = used == 0 ? 0
                                    : mul_div(used - 1, scale, scale - rest + TIMER_CLOCK - 1,
                                              TIMER_CLOCK, nullptr);
      fm->played_ms = add_saturating(played_before, ended_at);
      fm->clock_rest = 0;
    }
  }
}

void music_advance(NimbaState* state, uint32_t delta_ms) {
  if (state->fm.phase == PHASE_RUNNING) {
    advance_fm(state, delta_ms);
  }
  NimbaMusic* midi = &state->midi;
  if (midi->phase == PHASE_RUNNING) {
    midi->played_ms = add_saturating(midi->played_ms, delta_ms);
    if (midi->played_ms >= midi->duration_ms) {
      midi->played_ms = midi->duration_ms;
      midi->phase = PHASE_NONE;
    }
  }
}

uint16_t music_play(NimbaState* state, NimbaMusic* music) {
  if (!music->loaded) {
    music->phase = PHASE_NONE;
    return DETAIL_NOTHING_LOADED;
  }
  music->phase = PHASE_RUNNING;
  music->played_ms = 0;
  music->marker = 0;
  if (music == &state->fm) {
    music->divisor = music_divisor_for(music->base_rate);
    music->clock_rest = 0;
    music->event = 0;
    music->waited = 0;
    music->ticks = 0;
    music->repeats_left = music->repeat;
    run_fm(state, 0);
  } else {
    music_advance(state, 0);
  }
  return 0;
}

void music_stop(NimbaMusic* music) {
  music->phase = PHASE_NONE;
}

uint16_t music_pause(NimbaMusic* music) {
  if (music->phase != PHASE_RUNNING) {
    return DETAIL_NOTHING_RUNNING;
  }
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
  // The PC timer counts a divisor of 0 as 65536.
  fm->divisor = divisor == 0 ? 0x10000UL : divisor;
  // The new rate starts with a fresh tick.
  fm->clock_rest = 0;
}

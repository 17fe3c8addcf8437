// NIMBA's driver interrupt and the FM music driver's entry point: one switch on BX each.
#include "driver.h"
#include "nimba.h"

// A failure scheduled for `function`: takes one from its count and gives its detail.
static bool take_failure(NimbaState* state, uint16_t function, uint16_t* detail) {
  for (uint16_t slot = 0; slot < FAILURE_SLOTS; slot++) {
    NimbaFailure* failure = &state->failures[slot];
    if (failure->count != 0 && failure->function == function) {
      failure->count--;
      *detail = failure->detail;
      return true;
    }
  }
  return false;
}

// GET_MUSIC_BUFFER's answer for one side: CX its size when allocated, DX:AX its address.
static void answer_buffer(NimbaRegs* regs, const NimbaMusic* music, const uint8_t* buffer,
                          uint16_t size) {
  FarAddress at = {0, 0};
  regs->cx = 0;
  if (music->allocated) {
    at = nimba_far_address(buffer);
    regs->cx = size;
  }
  regs->dx = at.segment;
  regs->ax = at.offset;
}

// Serves one function that passed the checks common to all; gives 0 or the detail of a refusal.
static uint16_t serve(NimbaState* state, NimbaRegs* regs, uint16_t function) {
  uint16_t source = regs->ax;
  // MIDI_LOAD to MIDI_CONTINUE do to the MIDI music what FM_LOAD to FM_CONTINUE do to the FM music.
  NimbaMusic* music = &state->fm;
  if (function >= MIDI_LOAD && function <= MIDI_CONTINUE) {
    music = &state->midi;
    function = static_cast<uint16_t>(function - MIDI_LOAD + FM_LOAD);
  }
  switch (function) {
    case GET_INSTALLED_DRIVERS:
      // In: -. Out: AX the installed sub-drivers (MASK_FM, MASK_AUX, MASK_MIDI).
      regs->ax = state->installed;
      return 0;
    case GET_FM_ENTRY: {
      // In: AX 0 (the FM side). Out: DX:AX the FM entry; carry set when FM is not installed.
      if (!(state->installed & MASK_FM)) {
        return DETAIL_NOT_INSTALLED;
      }
      if (regs->ax != SIDE_SELECT_FM) {
        return DETAIL_BAD_SIDE;
      }
      FarAddress entry = nimba_entry_address();
      regs->dx = entry.segment;
      regs->ax = entry.offset;
      return 0;
    }
    case GET_ACTIVE_MUSIC:
      // In: -. Out: AX MASK_FM and MASK_MIDI of the music playing or paused.
      regs->ax = music_active_mask(state);
      return 0;
    case GET_MUSIC_BUFFER:
      // In: AX 0 FM, 4 MIDI. Out: CX buffer size (0 when not allocated), DX:AX its address.
      if (regs->ax == SIDE_SELECT_FM) {
        answer_buffer(regs, &state->fm, state->fm_buffer, FM_BUFFER_SIZE);
      } else if (regs->ax == SIDE_SELECT_MIDI) {
        answer_buffer(regs, &state->midi, state->midi_buffer, MIDI_BUFFER_SIZE);
      } else {
        regs->cx = 0;
        return DETAIL_BAD_SIDE;
      }
      return 0;
    case FM_LOAD:
      // In: AX offset of the file name in the caller's data. Out: AX 0 loaded, else the detail
      // (carry set).
      regs->ax = music_load(state, music, FarAddress{regs->ds, regs->ax});
      return regs->ax;
    case FM_PLAY:
      // In: -. Out: -; the side's music plays from its start (detail 18 when it holds none).
      return music_play(state, music);
    case FM_STOP:
      // In: -. Out: -; the side's music stops (also when it was not playing).
      music_stop(state, music);
      return 0;
    case FM_PAUSE:
      // In: -. Out: -; the side's music holds (detail 22 when it is not playing).
      return music_pause(state, music);
    case FM_CONTINUE:
      // In: -. Out: -; paused music plays on (detail 25 when it is not paused).
      return music_continue(music);
    case FM_STATUS:
      // In: -. Out: AX 0 when no FM music plays, else the last marker passed (0x8000 before
      // the first).
      regs->ax = music_fm_status(state);
      return 0;
    case MIDI_SET_FORMAT:
      // In: AX format 0 GENERAL, 1 BASIC, 2 EXTENDED. Out: -.
      if (regs->ax > 2) {
        return DETAIL_BAD_FORMAT;
      }
      midi_set_format(state, regs->ax);
      return 0;
    case AUX_GET_VOLUME:
      // In: AX source 0..5. Out: AX left high byte, right low; Mic: its level.
      regs->ax = state->sources[source].volume;
      return 0;
    case AUX_SET_VOLUME:
      // In: AX source 0..5, DX volume (left high byte, right low; Mic: low byte). Out: -.
      return mixer_set_volume(state, source, regs->dx);
    case AUX_DEFINE_ACTION: {
      // In: DX:AX the 14-byte ActionBlock, read now. Out: -. Its little-endian words are read
      // as they lie, both hosts being little-endian.
      ActionBlock block;
      FarAddress at = {regs->dx, regs->ax};
      plat_read_far(at, &block, sizeof block);
      return mixer_define(state, &block);
    }
    case AUX_START:
      // In: -. Out: -; every defined action that is idle starts (detail 20 when none).
      return mixer_start(state);
    case AUX_STOP:
      // In: AX source 0..5, or 0xFFFF for all. Out: -; the action ends and is forgotten.
      return mixer_stop(state, source);
    case AUX_PAUSE:
      // In: -. Out: -; every running action holds (detail 22 when none runs).
      return mixer_pause(state);
    case AUX_CONTINUE:
      // In: -. Out: -; every paused action goes on (detail 25 when none is paused).
      return mixer_continue(state);
    case AUX_GET_ACTION_STATE:
      // In: AX source 0..5. Out: AX 0 idle, 1 fading, 2 panning (paused ones too).
      regs->ax = mixer_action_state(state, source);
      return 0;
    case AUX_GET_PAN_POSITION:
      // In: AX source 0..4. Out: AX the pan position.
      if (source == SOURCE_MIC) {
        return DETAIL_NO_PAN;
      }
      regs->ax = reg_unsigned(state->sources[source].pan);
      return 0;
    default:
      return DETAIL_UNKNOWN_FUNCTION;
  }
}

void nimba_interrupt(NimbaState* state, NimbaRegs* regs) {
  nimba_sync(state);
  uint16_t function = regs->bx;
  // The sub-driver of the function's group, unknown functions of the group too.
  uint16_t mask = function_group_sub_driver(reg_high(function));
  uint16_t detail;
  if (!take_failure(state, function, &detail)) {
    if ((state->installed & mask) != mask) {
      detail = DETAIL_NOT_INSTALLED;
    } else if (function_reads_source(function) && regs->ax >= NIMBA_SOURCES) {
      detail = DETAIL_BAD_SOURCE;
    } else {
      detail = serve(state, regs, function);
      if (detail == 0) {
        regs->carry = 0;
        return;
      }
    }
  }
  // A refusal: the carry flag set, the detail in AX.
  regs->ax = detail;
  regs->carry = 1;
}

void nimba_fm_entry(NimbaState* state, NimbaRegs* regs) {
  nimba_sync(state);
  NimbaMusic* fm = &state->fm;
  switch (regs->bx) {
    case ENTRY_SET_DIVISOR:
      // In: AX timer divisor (0 counts as 65536). The music plays on at the new rate.
      music_set_divisor(state, regs->ax);
      break;
    case ENTRY_TRANSPOSE:
      // In: AX semitones, signed. Every note the FM music writes from now on is moved by them.
      fm->transpose = reg_signed(regs->ax);
      break;
    case ENTRY_SET_REPEAT:
      // In: AX count. The music starts over that many more times after its end, counted
      // afresh from now when it plays.
      fm->repeat = regs->ax;
      if (fm->phase != PHASE_NONE) {
        fm->repeats_left = regs->ax;
      }
      break;
    default:
      // Unknown entry functions are ignored: the entry has no result to refuse with.
      break;
  }
}

// STOP, PAUSE and CONTINUE act on the active music; WAIT holds until an FM marker.
#include "music.h"

// The key that ends a wait early.
const int KEY_ESC = 27;

// MIDI when MIDI music is active (also together with FM), else FM, also when nothing is.
static uint16_t side_function(uint16_t midi_function, uint16_t fm_function) {
  return (active_mask & MASK_MIDI) ? midi_function : fm_function;
}

void opt_stop(char* value) {
  (void)value;
  call_driver(side_function(MIDI_STOP, FM_STOP));
  // The stopped music no longer counts for the words that follow.
  active_mask = call_driver(GET_ACTIVE_MUSIC) & MASK_MUSIC;
  if (!quiet) {
    plat_printf("Music stopped.\n");
  }
}

void opt_pause(char* value) {
  (void)value;
  call_driver(side_function(MIDI_PAUSE, FM_PAUSE));
  if (!quiet) {
    plat_printf("Music paused.\n");
  }
}

void opt_continue(char* value) {
  (void)value;
  call_driver(side_function(MIDI_CONTINUE, FM_CONTINUE));
  if (!quiet) {
    plat_printf("Music continued.\n");
  }
}

void opt_wait(char* value) {
  if ((active_mask & MASK_FM) == 0) {
    report_music_error(ERR_NOT_ACTIVE, 0);
    return;
  }
  uint16_t marker = option_number(value);
  if (!quiet) {
    plat_printf("Waiting for marker %d...", reg_signed(marker));
  }
  // Ends when the FM music stops (status 0), reaches the marker, or ESC is pressed. The key
  // check may wait a few milliseconds, so the loop does not spin at full speed.
  for (;;) {
    uint16_t status = call_driver(FM_STATUS);
    if (status == 0 || status == marker) {
      break;
    }
    if (plat_key_waiting() && plat_read_key() == KEY_ESC) {
      break;
    }
  }
  if (!quiet) {
    plat_printf("\n");
  }
}

// MUSIC's wrappers that fetch far addresses from NIMBA.
#include "driver.h"

FarAddress fm_entry;
FarAddress music_buffer;

int get_fm_entry(void) {
  driver_regs.ax = SIDE_SELECT_FM;  // AX: the FM side
  call_driver(GET_FM_ENTRY);
  fm_entry.segment = driver_regs.dx;
  fm_entry.offset = driver_regs.ax;
  return driver_regs.cflag == 0 ? 1 : 0;
}

void get_music_buffer(void) {
  driver_regs.ax = SIDE_SELECT_FM;  // AX: the FM side
  call_driver(GET_MUSIC_BUFFER);
  music_buffer.segment = driver_regs.dx;
  music_buffer.offset = driver_regs.ax;
}

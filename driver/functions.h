// NIMBA's function catalogue: every driver function once. The function constants, the control
// programs' function names, the sub-driver each group needs, the checks the driver makes before
// it serves a call and the stand-in's choice of a shared lock all come from this one list.
#pragma once

// One row per function, grouped by the number's high byte (0x00 queries, 0x01 FM, 0x04 mixer,
// 0x05 MIDI), in the order the control programs list them:
//   ROW(name, number, sub_driver, reads_source, look)
// - name: the constant's name, also the function's name in the words of `nimba fail`.
// - sub_driver: the MASK_ bit of the sub-driver that the function's group needs, 0 for none.
//   Every row of a group names the same one: the driver refuses any number of the group, one it
//   does not know too, while that sub-driver is missing.
// - reads_source: 1 when AX holds a source number, which the driver takes only 0..5.
// - look: 1 when the function changes nothing in the driver's state (a failure scheduled for it
//   still counts down).
// The list is expanded where MASK_FM, MASK_AUX and MASK_MIDI are known (driver.h).
#define NIMBA_FUNCTIONS(ROW)                        \
  ROW(GET_INSTALLED_DRIVERS, 0x0001, 0, 0, 1)       \
  ROW(GET_FM_ENTRY, 0x0002, 0, 0, 1)                \
  ROW(GET_ACTIVE_MUSIC, 0x0003, 0, 0, 1)            \
  ROW(GET_MUSIC_BUFFER, 0x0005, 0, 0, 1)            \
  ROW(FM_LOAD, 0x0100, MASK_FM, 0, 0)               \
  ROW(FM_PLAY, 0x0101, MASK_FM, 0, 0)               \
  ROW(FM_STOP, 0x0102, MASK_FM, 0, 0)               \
  ROW(FM_PAUSE, 0x0103, MASK_FM, 0, 0)              \
  ROW(FM_CONTINUE, 0x0104, MASK_FM, 0, 0)           \
  ROW(FM_STATUS, 0x0105, MASK_FM, 0, 1)             \
  ROW(AUX_GET_VOLUME, 0x0400, MASK_AUX, 1, 1)       \
  ROW(AUX_SET_VOLUME, 0x0401, MASK_AUX, 1, 0)       \
  ROW(AUX_DEFINE_ACTION, 0x0410, MASK_AUX, 0, 0)    \
  ROW(AUX_START, 0x0411, MASK_AUX, 0, 0)            \
  ROW(AUX_STOP, 0x0412, MASK_AUX, 0, 0)             \
  ROW(AUX_PAUSE, 0x0413, MASK_AUX, 0, 0)            \
  ROW(AUX_CONTINUE, 0x0414, MASK_AUX, 0, 0)         \
  ROW(AUX_GET_ACTION_STATE, 0x0415, MASK_AUX, 1, 1) \
  ROW(AUX_GET_PAN_POSITION, 0x0416, MASK_AUX, 1, 1) \
  ROW(MIDI_LOAD, 0x0500, MASK_MIDI, 0, 0)           \
  ROW(MIDI_PLAY, 0x0501, MASK_MIDI, 0, 0)           \
  ROW(MIDI_STOP, 0x0502, MASK_MIDI, 0, 0)           \
  ROW(MIDI_PAUSE, 0x0503, MASK_MIDI, 0, 0)          \
  ROW(MIDI_CONTINUE, 0x0504, MASK_MIDI, 0, 0)       \
  ROW(MIDI_SET_FORMAT, 0x0506, MASK_MIDI, 0, 0)

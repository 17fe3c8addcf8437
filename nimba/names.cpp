// Names of NIMBA's functions, for the control program's words and its status report.
#include "driver.h"
#include "nimba.h"

const char* const nimba_function_names[] = {"GET_INSTALLED_DRIVERS",
                                            "GET_FM_ENTRY",
                                            "GET_ACTIVE_MUSIC",
                                            "GET_MUSIC_BUFFER",
                                            "FM_LOAD",
                                            "FM_PLAY",
                                            "FM_STOP",
                                            "FM_PAUSE",
                                            "FM_CONTINUE",
                                            "FM_STATUS",
                                            "AUX_GET_VOLUME",
                                            "AUX_SET_VOLUME",
                                            "AUX_DEFINE_ACTION",
                                            "AUX_START",
                                            "AUX_STOP",
                                            "AUX_PAUSE",
                                            "AUX_CONTINUE",
                                            "AUX_GET_ACTION_STATE",
                                            "AUX_GET_PAN_POSITION",
                                            "MIDI_LOAD",
                                            "MIDI_PLAY",
                                            "MIDI_STOP",
                                            "MIDI_PAUSE",
                                            "MIDI_CONTINUE",
                                            "MIDI_SET_FORMAT",
                                            ""};

const uint16_t nimba_function_numbers[] = {GET_INSTALLED_DRIVERS,
                                           GET_FM_ENTRY,
                                           GET_ACTIVE_MUSIC,
                                           GET_MUSIC_BUFFER,
                                           FM_LOAD,
                                           FM_PLAY,
                                           FM_STOP,
                                           FM_PAUSE,
                                           FM_CONTINUE,
                                           FM_STATUS,
                                           AUX_GET_VOLUME,
                                           AUX_SET_VOLUME,
                                           AUX_DEFINE_ACTION,
                                           AUX_START,
                                           AUX_STOP,
                                           AUX_PAUSE,
                                           AUX_CONTINUE,
                                           AUX_GET_ACTION_STATE,
                                           AUX_GET_PAN_POSITION,
                                           MIDI_LOAD,
                                           MIDI_PLAY,
                                           MIDI_STOP,
                                           MIDI_PAUSE,
                                           MIDI_CONTINUE,
                                           MIDI_SET_FORMAT};

static_assert(sizeof nimba_function_names / sizeof nimba_function_names[0] ==
                  sizeof nimba_function_numbers / sizeof nimba_function_numbers[0] + 1,
              "one number per name, and the empty entry");

const char* nimba_function_name(uint16_t number) {
  for (uint16_t i = 0; nimba_function_names[i][0] != '\0'; i++) {
    if (nimba_function_numbers[i] == number) {
      return nimba_function_names[i];
    }
  }
  return nullptr;
}

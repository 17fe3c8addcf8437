// MIDIFMT: select one of NIMBA's MIDI formats by the first three letters of its name.
#include "music.h"
#include "text.h"

// Indexed by the format number NIMBA is given.
const char* const midi_format_names[] = {"GENERAL", "BASIC", "EXTENDED", ""};
const uint16_t MIDI_FORMAT_COUNT = 3;
// How many leading characters of a name must match.
const size_t FORMAT_MATCH_LENGTH = 3;

void opt_midifmt(char* value) {
  // The value is upper case already, so the folding compare compares byte for byte; a value of
  // fewer than three characters ends before the name does and matches nothing.
  for (uint16_t format = MIDI_FORMAT_COUNT; format-- > 0;) {
    if (text_equal_folded(value, midi_format_names[format], FORMAT_MATCH_LENGTH)) {
      driver_regs.ax = format;  // AX: the format number
      call_driver(MIDI_SET_FORMAT);
      if (!quiet) {
        plat_printf("New MIDI format: %s.\n", midi_format_names[format]);
      }
      return;
    }
  }
  report_music_error(ERR_BAD_FORMAT, 1);
}

// The music players' output on Linux: nothing plays audio here, so the output goes to whoever
// asked for it (`nimba render`), or nowhere.
#include "music_output.h"

const MusicOutput* music_output = nullptr;
uint32_t model_steps = 0;

void nimba_midi_out(uint8_t byte, uint16_t first, uint32_t ms) {
  model_steps++;
  if (music_output != nullptr) {
    music_output->midi(byte, first, ms);
  }
}

void nimba_opl_out(uint16_t reg, uint8_t value, uint32_t ms) {
  model_steps++;
  if (music_output != nullptr) {
    music_output->opl(reg, value, ms);
  }
}

void nimba_marker_out(uint16_t marker, uint32_t ms) {
  model_steps++;
  if (music_output != nullptr) {
    music_output->marker(marker, ms);
  }
}

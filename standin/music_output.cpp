// The music players' output on Linux: nothing plays audio here, so the output goes to whoever
// asked for it (`nimba render`), or nowhere.
#include "music_output.h"

const MusicOutput* music_output = nullptr;
uint32_t model_steps = 0;

void nimba_midi_out(const uint8_t* bytes, uint16_t count, uint16_t first, uint32_t ms) {
  // Each byte counts as a step, and goes to the receiver on its own.
  model_steps += count;
  for (uint16_t i = 0; music_output != nullptr && i < count; i++) {
    music_output->midi(bytes[i], first && i == 0, ms);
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

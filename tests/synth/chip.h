// An OPL as the synthesizer tests see it: the registers the synthesizer wrote, and what they
// mean for a voice (keyed on, frequency, levels, sides).
#pragma once

#include <math.h>
#include <stdint.h>

#include <vector>

#include "synth.h"

namespace synth_test {

struct Write {
  uint16_t reg;
  uint8_t value;
};

// What the synthesizer wrote since the start, register by register, and in order.
struct Chip {
  uint8_t regs[0x200] = {};
  std::vector<Write> log;
};

// The chip the synthesizer writes to: chip_write is the SynthWrite that fills it.
extern Chip chip;
void chip_write(uint16_t reg, uint8_t value);

// The registers of voice `voice` (0..17): its A0/B0/C0 register and its operators' offset.
inline uint16_t voice_reg(int voice, int base) {
  return static_cast<uint16_t>((voice >= 9 ? 0x100 : 0) + base + voice % 9);
}
inline uint16_t operator_reg(int voice, int base, bool carrier) {
  static const int OFFSETS[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
  return static_cast<uint16_t>((voice >= 9 ? 0x100 : 0) + base + OFFSETS[voice % 9] +
                               (carrier ? 3 : 0));
}

inline bool keyed_on(int voice) {
  return (chip.regs[voice_reg(voice, 0xB0)] & 0x20) != 0;
}

// The frequency the voice plays: 49716 Hz * number / 2^(20 - block).
inline double frequency(int voice) {
  int b0 = chip.regs[voice_reg(voice, 0xB0)];
  int number = (b0 & 3) << 8 | chip.regs[voice_reg(voice, 0xA0)];
  int block = (b0 >> 2) & 7;
  return 49716.0 * number / pow(2.0, 20 - block);
}

inline double midi_frequency(double note) {
  return 440.0 * pow(2.0, (note - 69) / 12.0);
}

inline double cents(double frequency, double wanted) {
  return 1200.0 * log2(frequency / wanted);
}

inline int carrier_level(int voice) {
  return chip.regs[operator_reg(voice, 0x40, true)] & 0x3F;
}
inline int modulator_level(int voice) {
  return chip.regs[operator_reg(voice, 0x40, false)] & 0x3F;
}

// The voices keyed on now.
inline std::vector<int> voices_on(int count) {
  std::vector<int> on;
  for (int voice = 0; voice < count; voice++) {
    if (keyed_on(voice)) {
      on.push_back(voice);
    }
  }
  return on;
}

}  // namespace synth_test

// The Sound Blaster Pro's mixer registers, as the resident driver writes them.
#include "sbpro.h"

#include "driver.h"
#include "registers.h"

const uint8_t sbpro_mixer_registers[] = {0x22, 0x04, 0x26, 0x28, 0x2E, 0x0A};

uint8_t sbpro_mixer_value(uint16_t source, uint16_t level) {
  if (source == SOURCE_MIC) {
    return static_cast<uint8_t>((level >> 5) & 0x06);
  }
  return static_cast<uint8_t>((reg_high(level) & 0xE0) | ((reg_low(level) >> 4) & 0x0E));
}

// The ports of a Sound Blaster 16 compatible card, its MPU-401 and OPL, and the PC timer, as
// the resident driver writes them while it runs.
#include "sb16.h"

#include "ports.h"

const uint8_t sb_mixer_registers[] = {0x30, 0x32, 0x34, 0x36, 0x38, SB_MIXER_MIC};

namespace {

// Reads of the OPL status port after an address write (at least 3.3 us) and after a data
// write (at least 23 us), as the OPL2 needs; the OPL3 needs about 2.2 us after either (32
// cycles of its 14.3 MHz clock).
const uint16_t OPL_ADDRESS_DELAY = 6;
const uint16_t OPL_DATA_DELAY = 35;
const uint16_t OPL3_DELAY = 3;

// The PC timer's command port and channel 0; channel 0, low byte then high, binary, in mode 3
// (the BIOS's square wave) or mode 2 (the rate generator, which loads a count written while it
// runs at the end of the period).
const uint16_t PIT_COMMAND = 0x43;
const uint16_t PIT_CHANNEL0 = 0x40;
const uint8_t PIT_CHANNEL0_SQUARE = 0x36;
const uint8_t PIT_CHANNEL0_RATE = 0x34;

}  // namespace

void opl_delay(uint16_t reads) {
  for (uint16_t i = 0; i < reads; i++) {
    port_in(OPL_PORT);
  }
}

void sb_mixer_write(uint16_t base, uint8_t index, uint8_t value) {
  port_out(base + SB_MIXER_INDEX, index);
  port_out(base + SB_MIXER_DATA, value);
}

uint16_t mpu_send(uint16_t mpu, const uint8_t* bytes, uint16_t count, uint16_t* stuck) {
  // The wait of the byte before, kept in a register: the loop runs for every MIDI byte.
  uint16_t status = static_cast<uint16_t>(mpu + 1);
  uint16_t wait = *stuck ? MPU_STUCK_WAIT : DEVICE_WAIT;
  uint16_t dropped = 0;
  for (const uint8_t* end = bytes + count; bytes != end; bytes++) {
    uint16_t reads = wait;
    while ((port_in(status) & MPU_OUTPUT_BUSY) != 0 && --reads != 0) {
    }
    if (reads == 0) {
      dropped++;
      wait = MPU_STUCK_WAIT;
    } else {
      port_out(mpu, *bytes);
      wait = DEVICE_WAIT;
    }
  }
  *stuck = wait == MPU_STUCK_WAIT;
  return dropped;
}

void opl_write(uint16_t reg, uint8_t value, bool opl3) {
  uint16_t port = reg >= 0x100 ? OPL_PORT + 2 : OPL_PORT;
  port_out(port, static_cast<uint8_t>(reg & 0xFF));
  opl_delay(opl3 ? OPL3_DELAY : OPL_ADDRESS_DELAY);
  port_out(port + 1, value);
  opl_delay(opl3 ? OPL3_DELAY : OPL_DATA_DELAY);
}

void pit_set_divisor(uint32_t divisor) {
  port_out(PIT_COMMAND, divisor >> 16 ? PIT_CHANNEL0_SQUARE : PIT_CHANNEL0_RATE);
  pit_next_count(divisor);
}

void pit_next_count(uint32_t divisor) {
  port_out(PIT_CHANNEL0, static_cast<uint8_t>(divisor & 0xFF));
  port_out(PIT_CHANNEL0, static_cast<uint8_t>((divisor >> 8) & 0xFF));
}

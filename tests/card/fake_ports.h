// A recorder of port reads and writes for the card code, with small models of the devices
// behind the ports: a DSP that answers its reset, an MPU-401 that acknowledges its commands,
// an OPL whose timer runs out, each present or missing as a test sets it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace fake_ports {

// One port access: a write of `value`, or a read that answered `value`.
struct Access {
  bool write;
  uint16_t port;
  uint8_t value;
};

// What answers at the ports.
struct Devices {
  uint16_t base = 0x220;  // the card's base port
  bool dsp = true;        // the DSP answers its reset with 0xAA
  uint16_t mpu = 0x330;   // the MPU-401's data port
  bool mpu_present = true;
  bool mpu_stuck = false;  // present, but never ready to take a byte
  bool opl = true;
};

// Forgets what was recorded and sets the devices.
void reset(const Devices& devices = Devices());

// Everything recorded since the reset.
const std::vector<Access>& accesses();

// The writes recorded since the reset (or since `from`), as "port=value" words in hex, one
// blank between them, reads left out.
std::string writes(size_t from = 0);

// The reads of `port` recorded since the reset.
size_t reads_of(uint16_t port);

// The MIDI bytes the MPU-401 took since the reset, as hex words with one blank between.
std::string midi_bytes();

}  // namespace fake_ports

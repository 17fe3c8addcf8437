// A recorder of port reads and writes for the card code, with small models of the devices
// behind the ports: a DSP that answers its reset and its version command, a mixer (SB16, SB Pro
// or none) that keeps what is written as the chip does, an MPU-401 that acknowledges its
// commands, an OPL2 or OPL3 whose timer runs out, each present or missing as a test sets it.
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

// The mixers a card may have.
enum class Mixer { NONE, SB_PRO, SB16 };

// What answers at the ports.
struct Devices {
  uint16_t base = 0x220;          // the card's base port
  bool dsp = true;                // the DSP answers its reset with 0xAA
  uint16_t dsp_version = 0x0405;  // what it answers the version command, major first
  bool dsp_version_answers = true;
  Mixer mixer = Mixer::SB16;  // none: every register reads 0xFF
  uint16_t mpu = 0x330;       // the MPU-401's data port
  bool mpu_present = true;
  bool mpu_stuck = false;  // present, but never ready to take a byte
  int opl = 3;             // 3 an OPL3, 2 an OPL2 (status bits 1-2 set, no second bank), 0 none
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

// What mixer register `index` holds, as a read of it answers.
uint8_t mixer_register(uint8_t index);

}  // namespace fake_ports

// The hardware that NIMBA.COM drives, port by port: a Sound Blaster 16 compatible card (its DSP
// reset, its mixer, the MPU-401 in UART mode and the OPL) and channel 0 of the PC's timer.
// Every wait on a port is bounded: a missing or stuck device costs time, never the machine.
#pragma once

#include <stdint.h>

// Where a card answers, as a BLASTER setting gives it.
struct CardPorts {
  uint16_t base;  // the card's base port (A)
  uint16_t mpu;   // the MPU-401's data port (P)
  uint16_t type;  // the card type (T), a hint; 0 when none is given
};

const uint16_t DEFAULT_MPU_PORT = 0x330;
const uint16_t OPL_PORT = 0x388;         // first bank's address port; data at +1, second bank at +2
const uint16_t OPL_SECOND_BANK = 0x100;  // OPL3 only: registers 0x100..0x1FF
const uint16_t OPL_REGISTERS = 0x200;

// The card's mixer index and data ports, as offsets from its base.
const uint16_t SB_MIXER_INDEX = 0x4;
const uint16_t SB_MIXER_DATA = 0x5;

// The SB16 mixer registers of the model's sources: Master, Voice, Music (FM), CD, Line, each
// left then right at the next number, and Mic's one.
extern const uint8_t sb_mixer_registers[];
const uint8_t SB_MIXER_MIC = 0x3A;

// The PC timer's divisor of its BIOS rate, about 18.2 interrupts a second.
const uint32_t PIT_BIOS_DIVISOR = 0x10000;

// MPU-401 status and command port (data port + 1) bits.
const uint8_t MPU_OUTPUT_BUSY = 0x40;  // clear: the MPU takes a byte
const uint8_t MPU_INPUT_EMPTY = 0x80;  // clear: a byte waits at the data port

// Port reads in the bounded waits. A read of an ISA port takes about a microsecond, so a full
// wait is a few milliseconds: longer than one MIDI byte takes at 31250 baud (320 us), short
// enough for the timer interrupt. After a wait that timed out, the MPU-401 gets short waits.
const uint16_t DEVICE_WAIT = 2000;
const uint16_t MPU_STUCK_WAIT = 16;

// Reads `port` until (value & mask) == 0, at most `reads` times: false when it never was. Only
// a load waits so (card_find.cpp); the MPU-401's output waits in mpu_send.
bool port_wait_clear(uint16_t port, uint8_t mask, uint16_t reads);

// Reads A (base port), P (MPU-401 port, DEFAULT_MPU_PORT when absent) and T (card type, 0 when
// absent or unreadable) of a BLASTER setting such as "A220 I7 D1 H5 P330 T6"; false when it
// names no base port or a port that cannot be read.
bool sb_parse_blaster(const char* setting, CardPorts* ports);

// Resets the card's DSP at `base`: true when it answers 0xAA as a Sound Blaster does.
bool sb_reset_dsp(uint16_t base);

// Writes `value` to mixer register `index` of the card at `base`.
void sb_mixer_write(uint16_t base, uint8_t index, uint8_t value);

// Resets the MPU-401 at data port `mpu` and puts it into UART mode: false when it does not
// answer within the bounded wait.
bool mpu_enter_uart(uint16_t mpu);

// Sends `count` MIDI bytes to the MPU-401 in UART mode, each as soon as its status says it takes
// one (a ready MPU-401 costs one status read a byte): gives how many it was not ready to take
// within the bounded wait (those are dropped). After a timed-out wait `stuck` is set and the
// next waits are short, until a byte goes through again.
uint16_t mpu_send(uint16_t mpu, const uint8_t* bytes, uint16_t count, uint16_t* stuck);

// Reads the OPL's status port `reads` times: about a microsecond each.
void opl_delay(uint16_t reads);

// Writes OPL register `reg` (0x000..0x0FF first bank, 0x100..0x1FF second) with the delays the
// chip needs after the address and after the data: an OPL2's, or with `opl3` the OPL3's shorter
// ones.
void opl_write(uint16_t reg, uint8_t value, bool opl3);

// Programs channel 0 of the PC timer with `divisor` (2..0x10000), which starts at once: the BIOS
// rate (0x10000) in the square-wave mode the BIOS uses, a faster one in the rate generator mode.
void pit_set_divisor(uint32_t divisor);

// Gives channel 0, in the rate generator mode, the count (2..0xFFFF) that it loads at the end of
// the period that runs.
void pit_next_count(uint32_t divisor);

// The PC's I/O ports as the card code reaches them. NIMBA.COM defines these with the processor's
// IN and OUT instructions (ports.cpp); the Linux tests define them as a recorder.
#pragma once

#include <stdint.h>

// Writes `value` to I/O port `port`.
void port_out(uint16_t port, uint8_t value);

// Reads I/O port `port`.
uint8_t port_in(uint16_t port);

// Turns the processor's interrupts off and gives what is needed to put them back as they were.
uint16_t port_hold_interrupts(void);

// Puts the interrupts back as port_hold_interrupts found them.
void port_release_interrupts(uint16_t held);

// The PC's I/O ports and the interrupt flag, for NIMBA.COM's card code.
#include "ports.h"

void port_out(uint16_t port, uint8_t value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

uint8_t port_in(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

uint16_t port_hold_interrupts(void) {
  uint16_t flags;
  asm volatile("pushfw\n\tpopw %0\n\tcli" : "=r"(flags) : : "memory");
  return flags;
}

void port_release_interrupts(uint16_t held) {
  asm volatile("pushw %0\n\tpopfw" : : "r"(held) : "memory", "cc");
}

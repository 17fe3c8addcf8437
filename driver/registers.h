// Register views, shared by the programs and the stand-in driver: the high and low bytes of a
// 16-bit register, a word from two bytes, the signed and unsigned 16-bit views, and a
// little-endian word as it lies in memory.
#pragma once

#include <stdint.h>

inline uint8_t reg_high(uint16_t word) {
  return static_cast<uint8_t>(word >> 8);
}
inline uint8_t reg_low(uint16_t word) {
  return static_cast<uint8_t>(word & 0xFF);
}
inline uint16_t reg_word(uint8_t high, uint8_t low) {
  return static_cast<uint16_t>((high << 8) | low);
}
inline int16_t reg_signed(uint16_t word) {
  return static_cast<int16_t>(word);
}
inline uint16_t reg_unsigned(int16_t value) {
  return static_cast<uint16_t>(value);
}
inline uint16_t little_word(const uint8_t* bytes) {
  return reg_word(bytes[1], bytes[0]);
}

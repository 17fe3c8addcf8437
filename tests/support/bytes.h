// The bytes of numbers as music files and state files lay them out, for tests that build such
// files by hand.
#pragma once

#include <stdint.h>

#include <string>

namespace test_support {

// `value` in `count` bytes, lowest first.
inline std::string little(uint32_t value, int count) {
  std::string bytes;
  for (int i = 0; i < count; i++) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return bytes;
}

// `value` in `count` bytes, highest first.
inline std::string big(uint32_t value, int count) {
  std::string bytes;
  for (int i = count - 1; i >= 0; i--) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return bytes;
}

// A MIDI variable-length quantity: seven bits a byte, highest first, the last byte's top bit
// clear.
inline std::string quantity(uint32_t value) {
  std::string groups;
  do {
    groups.insert(groups.begin(), static_cast<char>((value & 0x7F) | (groups.empty() ? 0 : 0x80)));
    value >>= 7;
  } while (value != 0);
  return groups;
}

}  // namespace test_support

// The output hooks of the model's tests: every item the players send, recorded as text.
#include "nimba/recorded_output.h"

#include "nimba.h"

std::vector<std::string> recorded::output;

std::string recorded::hex(unsigned value, int digits) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text(digits, '0');
  // Fills from the right, so short values keep leading zeros and higher digits are dropped: 5 in
  // two digits gives "05", 1234h gives "34".
  for (int i = digits - 1; i >= 0; i--, value >>= 4) {
    text[i] = DIGITS[value & 0xF];
  }
  return text;
}

void nimba_midi_out(const uint8_t* bytes, uint16_t count, uint16_t first, uint32_t ms) {
  std::vector<std::string>& output = recorded::output;
  for (uint16_t i = 0; i < count; i++) {
    // A byte not marked as first joins the last entry, so a message sent over several calls stays
    // one item with the time of its first byte. With nothing recorded yet there is no entry to
    // join, and one is begun.
    if ((first && i == 0) || output.empty()) {
      output.push_back(std::to_string(ms) + " midi " + recorded::hex(bytes[i], 2));
    } else {
      output.back() += " " + recorded::hex(bytes[i], 2);
    }
  }
}

void nimba_opl_out(uint16_t reg, uint8_t value, uint32_t ms) {
  recorded::output.push_back(std::to_string(ms) + " opl " + recorded::hex(reg, 3) + " " +
                             recorded::hex(value, 2));
}

void nimba_marker_out(uint16_t marker, uint32_t ms) {
  recorded::output.push_back(std::to_string(ms) + " marker " + std::to_string(marker));
}

// PUTKEYS: empties the BIOS keyboard buffer, then puts keys into it for the programs that run
// after it (int 16h AH=05h). Each word is one key: a decimal character code (27 is ESC), or a
// single character that is not a digit. The buffer holds at most 15 keys. Exit status 0, or 1 when
// a word is no key or the buffer is full.
#include <stdint.h>

#include "platform.h"

namespace {

const uint8_t ESC = 27;
const uint8_t ESC_SCAN_CODE = 0x01;

// Puts one key into the BIOS buffer; 0 when it was taken, 1 when the buffer is full.
int put_key(uint8_t code) {
  uint16_t ax = 0x0500;
  uint16_t cx = static_cast<uint16_t>((code == ESC ? ESC_SCAN_CODE : 0) << 8 | code);
  asm volatile("int $0x16" : "+a"(ax) : "c"(cx) : "memory", "cc");
  return (ax & 0xFF) == 0 ? 0 : 1;
}

// The key a word names, or -1.
int key_of(const char* word) {
  if (word[0] != '\0' && word[1] == '\0' && (word[0] < '0' || word[0] > '9')) {
    return static_cast<unsigned char>(word[0]);
  }
  int code = 0;
  for (const char* p = word; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || code > 255) {
      return -1;
    }
    code = code * 10 + (*p - '0');
  }
  return code <= 255 ? code : -1;
}

}  // namespace

int program_main(int count, char** words) {
  while (plat_key_waiting()) {
    plat_read_key();
  }
  for (int i = 0; i < count; i++) {
    int code = key_of(words[i]);
    if (code < 0 || put_key(static_cast<uint8_t>(code)) != 0) {
      plat_printf("PUTKEYS: cannot put key '%s'\n", words[i]);
      return 1;
    }
  }
  return 0;
}

// The C++ half of the start-up: constructors, the command tail split into words, the program.
#include <stdint.h>

#include "dos.h"
#include "platform.h"

typedef void (*Constructor)(void);
extern "C" Constructor __init_array_start[];
extern "C" Constructor __init_array_end[];
// The command tail in the PSP: a length byte, then at most 127 characters (placed at offset
// 0x80 by the linker script).
extern "C" const unsigned char __command_tail[];

namespace {

const uint16_t TAIL_MAX = 127;

// A copy of the tail with its separators turned into zero bytes; the words point into it.
char tail[TAIL_MAX + 1];
// 127 characters hold at most 64 words; one more entry for the null that ends the list.
char* words[TAIL_MAX / 2 + 2];

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\0';
}

}  // namespace

extern "C" int dos_main(void) {
  for (Constructor* c = __init_array_start; c < __init_array_end; c++) {
    (*c)();
  }

  uint16_t length = __command_tail[0];
  if (length > TAIL_MAX) {
    length = TAIL_MAX;
  }
  int count = 0;
  bool in_word = false;
  for (uint16_t i = 0; i < length; i++) {
    char c = static_cast<char>(__command_tail[1 + i]);
    // DOS ends the tail with a carriage return, which the length does not always count.
    if (c == '\r') {
      break;
    }
    if (is_separator(c)) {
      tail[i] = '\0';
      in_word = false;
      continue;
    }
    tail[i] = c;
    if (!in_word) {
      words[count++] = &tail[i];
      in_word = true;
    }
  }
  words[count] = nullptr;
  return program_main(count, words) & 0xFF;
}

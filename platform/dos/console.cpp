// Console output through DOS handle 1, so that redirection works; "\n" goes out as CR LF.
#include "dos.h"
#include "format.h"
#include "platform.h"

namespace {

// Formatted characters collect in one static buffer and reach DOS in blocks, when the buffer is
// full and again at the end of each plat_printf.
const uint16_t STANDARD_OUTPUT = 1;
const uint16_t OUTPUT_BUFFER_SIZE = 128;

char output[OUTPUT_BUFFER_SIZE];
uint16_t output_used;

void flush_output(void) {
  if (output_used != 0) {
    dos_write(STANDARD_OUTPUT, output, output_used);
    output_used = 0;
  }
}

// Flushing before the store keeps the index in range: a 129th byte first sends the 128 held, then
// lands at index 0.
void put_byte(char c) {
  if (output_used == OUTPUT_BUFFER_SIZE) {
    flush_output();
  }
  output[output_used++] = c;
}

void put_console(void*, char c) {
  if (c == '\n') {
    put_byte('\r');
  }
  put_byte(c);
}

}  // namespace

void plat_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_text(put_console, nullptr, format, args);
  va_end(args);
  flush_output();
}

void plat_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_into(buffer, size, format, args);
  va_end(args);
}

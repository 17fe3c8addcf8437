// Console output on standard output, through the host's printf family.
#include <stdarg.h>
#include <stdio.h>

#include "platform.h"

void plat_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void plat_snprintf(char* buffer, size_t size, const char* format, ...) {
  if (size == 0) {
    return;
  }
  va_list args;
  va_start(args, format);
  // vsnprintf cuts what does not fit and always ends the text with a zero byte.
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

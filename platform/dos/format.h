// The printf subset of the DOS programs: %s %d %i %u %x %X %c %%, the '-' and '0' flags, a width,
// and the 'l' and 'h' length modifiers. Plain code without any library, so that the same source
// builds into the .COM files and into the host's unit tests.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Receives the formatted text one character at a time.
typedef void (*FormatSink)(void* context, char c);

// Formats `format` with `args`, handing every character to `sink`. A conversion that is not in
// the subset is passed through as written.
void format_text(FormatSink sink, void* context, const char* format, va_list args);

// Formats into `buffer` of `size` bytes: the text is cut to size - 1 characters and always ends
// with a zero byte (nothing is written when size is 0).
void format_into(char* buffer, size_t size, const char* format, va_list args);

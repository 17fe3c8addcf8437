// The printf subset shared by the DOS console and plat_snprintf.
#include "format.h"

namespace {

// Room for the digits of a 32-bit number in decimal (10) or hexadecimal (8).
const int DIGITS_MAX = 12;

struct Field {
  bool left;       // '-': pad on the right
  bool zero;       // '0': pad numbers with zeros after the sign
  unsigned width;  // the least number of characters
};

void put_repeated(FormatSink sink, void* context, char c, unsigned count) {
  for (unsigned i = 0; i < count; i++) {
    sink(context, c);
  }
}

// Writes `prefix` (a sign, or nothing) and `body` as one field of `field.width` characters.
void put_field(FormatSink sink, void* context, const Field& field, const char* prefix,
               const char* body, unsigned body_length, bool numeric) {
  unsigned prefix_length = 0;
  while (prefix[prefix_length] != '\0') {
    prefix_length++;
  }
  unsigned length = prefix_length + body_length;
  unsigned pad = field.width > length ? field.width - length : 0;
  bool zeros = numeric && field.zero && !field.left;
  if (!field.left && !zeros) {
    put_repeated(sink, context, ' ', pad);
  }
  for (unsigned i = 0; i < prefix_length; i++) {
    sink(context, prefix[i]);
  }
  if (zeros) {
    put_repeated(sink, context, '0', pad);
  }
  for (unsigned i = 0; i < body_length; i++) {
    sink(context, body[i]);
  }
  if (field.left) {
    put_repeated(sink, context, ' ', pad);
  }
}

// The digits of `value` in `base` (10 or 16), most significant first, into `digits`; gives
// their number.
unsigned number_digits(unsigned long value, unsigned base, bool upper, char* digits) {
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[DIGITS_MAX];
  unsigned count = 0;
  do {
    reversed[count++] = symbols[value % base];
    value /= base;
  } while (value != 0 && count < DIGITS_MAX);
  for (unsigned i = 0; i < count; i++) {
    digits[i] = reversed[count - 1 - i];
  }
  return count;
}

}  // namespace

void format_text(FormatSink sink, void* context, const char* format, va_list args) {
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      sink(context, *p++);
      continue;
    }
    const char* start = p++;
    Field field = {false, false, 0};
    for (;; p++) {
      if (*p == '-') {
        field.left = true;
      } else if (*p == '0') {
        field.zero = true;
      } else {
        break;
      }
    }
    while (*p >= '0' && *p <= '9') {
      field.width = field.width * 10 + static_cast<unsigned>(*p++ - '0');
    }
    char size = 0;
    if (*p == 'l' || *p == 'h') {
      size = *p++;
    }
    char digits[DIGITS_MAX];
    switch (*p) {
      case 'd':
      case 'i': {
        long value = size == 'l' ? va_arg(args, long) : va_arg(args, int);
        if (size == 'h') {
          value = static_cast<short>(value);
        }
        // The magnitude is taken unsigned so that the most negative value keeps its digits.
        unsigned long magnitude =
            value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        unsigned count = number_digits(magnitude, 10, false, digits);
        put_field(sink, context, field, value < 0 ? "-" : "", digits, count, true);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long value =
            size == 'l' ? va_arg(args, unsigned long) : va_arg(args, unsigned int);
        if (size == 'h') {
          value = static_cast<unsigned short>(value);
        }
        unsigned count = number_digits(value, *p == 'u' ? 10 : 16, *p == 'X', digits);
        put_field(sink, context, field, "", digits, count, true);
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        put_field(sink, context, field, "", &c, 1, false);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) {
          text = "(null)";
        }
        unsigned length = 0;
        while (text[length] != '\0') {
          length++;
        }
        put_field(sink, context, field, "", text, length, false);
        break;
      }
      case '%':
        sink(context, '%');
        break;
      default:
        // Not in the subset: shown as written, so that a wrong format is visible.
        for (const char* q = start; q < p; q++) {
          sink(context, *q);
        }
        if (*p == '\0') {
          return;
        }
        sink(context, *p);
        break;
    }
    p++;
  }
}

namespace {

struct BufferSink {
  char* buffer;
  size_t size;
  size_t used;
};

void put_buffer(void* context, char c) {
  BufferSink* sink = static_cast<BufferSink*>(context);
  if (sink->used + 1 < sink->size) {
    sink->buffer[sink->used++] = c;
  }
}

}  // namespace

void format_into(char* buffer, size_t size, const char* format, va_list args) {
  if (size == 0) {
    return;
  }
  BufferSink sink = {buffer, size, 0};
  format_text(put_buffer, &sink, format, args);
  buffer[sink.used] = '\0';
}

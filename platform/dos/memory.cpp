// The four memory routines that g++ may call on its own; no C library is linked.
#include <stddef.h>

extern "C" {

void* memcpy(void* dest, const void* source, size_t count) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  // The test uses the count before the decrement, so 0 copies nothing.
  while (count-- != 0) {
    *d++ = *s++;
  }
  return dest;
}

void* memmove(void* dest, const void* source, size_t count) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  // Copying upwards reads each overlapping source byte before it is overwritten.
  if (d < s) {
    while (count-- != 0) {
      *d++ = *s++;
    }
  } else {
    // Downwards for the same reason: with d = s + 1 and count 3, s[2] moves to s[3] before s[1]
    // replaces it.
    while (count != 0) {
      count--;
      d[count] = s[count];
    }
  }
  return dest;
}

// Only the low byte of value counts: 0x1FF fills with 0xFF.
void* memset(void* dest, int value, size_t count) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  while (count-- != 0) {
    *d++ = static_cast<unsigned char>(value);
  }
  return dest;
}

int memcmp(const void* a, const void* b, size_t count) {
  // Unsigned bytes make 0x80 rank above 0x7F.
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; i++) {
    if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  return 0;
}
}

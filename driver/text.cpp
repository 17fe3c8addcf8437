// Text helpers shared by both programs.
#include "text.h"

// Byte-by-byte work on zero-terminated strings; text_lookup builds its table search from
// text_length and text_equal_folded, which folds both sides through upper_char.
size_t text_length(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') {
    length++;
  }
  return length;
}

void text_copy(char* dest, const char* source, size_t size) {
  if (size == 0) {
    return;
  }
  size_t i = 0;
  // Testing i + 1 keeps one byte free for the terminator: a size of 4 copies at most three
  // characters.
  while (i + 1 < size && source[i] != '\0') {
    dest[i] = source[i];
    i++;
  }
  dest[i] = '\0';
}

char upper_char(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

void text_upper(char* text) {
  for (; *text != '\0'; text++) {
    *text = upper_char(*text);
  }
}

int text_equal_folded(const char* a, const char* b, size_t limit) {
  for (size_t i = 0; i < limit; i++) {
    if (upper_char(a[i]) != upper_char(b[i])) {
      return 0;
    }
    if (a[i] == '\0') {
      return 1;
    }
  }
  return 1;
}

int text_lookup(const char* const* table, const char* word) {
  for (int index = 0; table[index][0] != '\0'; index++) {
    // The extra 1 takes in the entry's zero byte, so "Get" does not match "Gets".
    if (text_equal_folded(table[index], word, text_length(table[index]) + 1)) {
      return index;
    }
  }
  return -1;
}

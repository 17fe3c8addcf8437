// The argument scanner: numbers, level pairs and keywords read from the word at arg_cursor.
#include "mixctl.h"
#include "text.h"

int16_t last_index;
int16_t level_left;
int16_t level_right;

const char* const source_names[] = {"Master", "Voice", "Music", "CD", "Line", "Mic", ""};
const char* const effect_names[] = {"Fade", "Pan", "Volume", ""};
const char* const on_off_names[] = {"Off", "On", ""};

// The value of one digit in `base` (10 or 16, upper-case letters), or -1.
static int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (base == 16 && c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads an optional sign and the digits that follow, in base 10 or 16 (where a further "0X" may
// stand before the digits), stopping at the first character that cannot continue the number.
// Keeps the low 16 bits of the value. Returns 1 when a digit was read, 0 when none was.
static int convert(const char* text, int base, uint16_t* value) {
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    text++;
  }
  // The prefix counts only before a digit: "0X" with no hex digit after it reads as the 0.
  if (base == 16 && text[0] == '0' && text[1] == 'X' && digit_value(text[2], 16) >= 0) {
    text += 2;
  }
  uint16_t result = 0;
  int digits = 0;
  for (int digit = digit_value(*text, base); digit >= 0; digit = digit_value(*++text, base)) {
    result = static_cast<uint16_t>(result * base + digit);
    digits++;
  }
  if (digits == 0) {
    return 0;
  }
  *value = negative ? static_cast<uint16_t>(0u - result) : result;
  return 1;
}

uint16_t parse_number(int16_t* value, uint16_t* error, char* message) {
  char* word = *arg_cursor;
  if (word == nullptr) {
    message[0] = '\0';
    *error = ERR_END_OF_LINE;
    return 1;
  }
  text_copy(message, word, MSG_BUF_SIZE);
  text_upper(word);
  size_t length = text_length(word);
  uint16_t read;
  int found;
  if (word[0] == '0' && word[1] == 'X') {
    found = convert(word + 2, 16, &read);
  } else if (length > 0 && word[length - 1] == 'H') {
    // Hexadecimal followed by the letter H, which is ignored like anything after the digits.
    found = convert(word, 16, &read);
  } else {
    found = convert(word, 10, &read);
  }
  if (!found) {
    *error = ERR_BAD_NUMBER;
    return 1;
  }
  *value = reg_signed(read);
  return 0;
}

uint16_t parse_level_pair(uint16_t* error, char* message) {
  char* word = *arg_cursor;
  if (word == nullptr) {
    *error = ERR_END_OF_LINE;
    return 1;
  }
  char* comma = word;
  while (*comma != '\0' && *comma != ',') {
    comma++;
  }
  int16_t value = 0;
  if (*comma == '\0') {
    if (parse_number(&value, error, message) != 0) {
      return 1;
    }
    level_left = value;
    level_right = value;
    return 0;
  }
  *comma = '\0';
  int sides = 0;
  if (parse_number(&value, error, message) == 0) {
    level_left = value;
    sides++;
  }
  // The text after the comma becomes the current word.
  *arg_cursor = comma + 1;
  if (parse_number(&value, error, message) == 0) {
    level_right = value;
    sides++;
  }
  if (sides == 0) {
    *error = ERR_BAD_NUMBER;
    text_copy(message, *arg_cursor, MSG_BUF_SIZE);
    return 1;
  }
  return 0;
}

uint16_t parse_keyword(const char* const* table, uint16_t* error, char* message) {
  char* word = *arg_cursor;
  if (word == nullptr) {
    *error = ERR_END_OF_LINE;
    return 1;
  }
  last_index = lookup_keyword(table, word);
  uint16_t result = 0;
  if (last_index < 0) {
    *error = ERR_BAD_KEYWORD;
    text_copy(message, word, MSG_BUF_SIZE);
    result = 1;
  }
  arg_cursor++;
  return result;
}

void skip_value(uint16_t failed, uint16_t error) {
  if (*arg_cursor == nullptr) {
    return;
  }
  if (failed && error == ERR_END_OF_LINE) {
    return;
  }
  arg_cursor++;
}

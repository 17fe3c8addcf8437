// The command words of the stand-in driver's control programs.
#include "words.h"

#include "driver.h"
#include "text.h"

// Turns the words of a load or fail command into structures and schedules the failure that a fail
// command describes. Both parsers work left to right, stop at the first bad word, leave it in
// fault and return a code telling what is wrong. They share words_number for numeric values and
// use the index from text_lookup to pick from parallel tables. The parsers only fill the caller's
// structure; words_schedule_failure is what changes the driver state.
const char* const words_sides[] = {"fm", "aux", "midi", ""};
const uint16_t words_side_masks[] = {MASK_FM, MASK_AUX, MASK_MIDI};
const char* const words_side_names[] = {"FM", "AUX", "MIDI"};

static_assert(sizeof words_sides / sizeof words_sides[0] ==
                  sizeof words_side_masks / sizeof words_side_masks[0] + 1,
              "one mask per side word, and the empty entry");

// On false, *value stays unwritten, so callers test the result before they read the number. A bare
// 0x has no digits and is refused, as is an empty word.
bool words_number(const char* word, uint32_t limit, uint32_t* value) {
  const char* digits = word;
  uint32_t base = 10;
  if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    digits = word + 2;
    base = 16;
  }
  if (*digits == '\0') {
    return false;
  }
  uint32_t number = 0;
  for (const char* at = digits; *at != '\0'; at++) {
    char c = upper_char(*at);
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // number * base + digit must stay within limit, computed without leaving 32 bits.
    if (digit > limit || number > (limit - digit) / base) {
      return false;
    }
    number = number * base + digit;
  }
  *value = number;
  return true;
}

// The options of a load, in the order of their numbers below.
static const char* const load_options[] = {"--vector", "--without", "--no-buffer", "--no-card",
                                           "--low",    "--midi",    "--bank",      ""};
enum LoadOption {
  OPTION_VECTOR,
  OPTION_WITHOUT,
  OPTION_NO_BUFFER,
  OPTION_NO_CARD,
  OPTION_LOW,
  OPTION_MIDI,
  OPTION_BANK
};

// Where MIDI plays, as --midi names it, by MIDI_DEVICE_MPU and MIDI_DEVICE_FM.
const char* const words_midi_devices[] = {"mpu", "fm", ""};

// An early return leaves the options parsed so far in load, so they are complete only with
// LOAD_WORDS_OK. A repeated --vector, --midi or --bank overrides the earlier one, while --without
// and --no-buffer add up.
LoadWordsError words_parse_load(int count, char** words, uint16_t lowest_vector, LoadWords* load) {
  load->options = nimba_default_options();
  load->vector_given = false;
  load->no_card = false;
  load->low = false;
  load->midi_given = false;
  load->bank = nullptr;
  load->fault = "";
  for (int i = 0; i < count; i++) {
    int option = text_lookup(load_options, words[i]);
    load->fault = words[i];
    if (option < 0) {
      return LOAD_WORDS_UNKNOWN;
    }
    if (option == OPTION_NO_CARD || option == OPTION_LOW) {
      (option == OPTION_LOW ? load->low : load->no_card) = true;
      continue;
    }
    if (i + 1 >= count) {
      return LOAD_WORDS_NO_VALUE;
    }
    // The value is consumed whatever it looks like: after --bank, even --low is taken as the file.
    const char* value = words[++i];
    load->fault = value;
    if (option == OPTION_VECTOR) {
      uint32_t vector;
      if (!words_number(value, 0xFF, &vector) || vector < lowest_vector) {
        return LOAD_WORDS_BAD_VECTOR;
      }
      load->options.vector = static_cast<uint16_t>(vector);
      load->vector_given = true;
      continue;
    }
    if (option == OPTION_MIDI) {
      int device = text_lookup(words_midi_devices, value);
      if (device < 0) {
        return LOAD_WORDS_BAD_MIDI;
      }
      load->options.midi_device = static_cast<uint16_t>(device);
      load->midi_given = true;
      continue;
    }
    if (option == OPTION_BANK) {
      load->bank = value;
      continue;
    }
    int side = text_lookup(words_sides, value);
    if (option == OPTION_WITHOUT) {
      if (side < 0) {
        return LOAD_WORDS_BAD_SUB_DRIVER;
      }
      load->options.installed &= static_cast<uint16_t>(~words_side_masks[side]);
    } else {
      // The negative index must be ruled out before it reaches the mask table. The word aux is
      // known but refused here.
      if (side < 0 || words_side_masks[side] == MASK_AUX) {
        return LOAD_WORDS_BAD_SIDE;
      }
      load->options.buffers &= static_cast<uint16_t>(~words_side_masks[side]);
    }
  }
  load->fault = "";
  return LOAD_WORDS_OK;
}

FailWordsError words_parse_fail(int count, char** words, FailWords* fail) {
  fail->fault = count > 0 ? words[0] : "";
  if (count < 2 || count > 3) {
    return FAIL_WORDS_COUNT;
  }
  uint32_t function;
  int named = text_lookup(nimba_function_names, words[0]);
  if (named >= 0) {
    function = nimba_function_numbers[named];
  } else if (!words_number(words[0], 0xFFFF, &function)) {
    return FAIL_WORDS_FUNCTION;
  }
  uint32_t detail;
  fail->fault = words[1];
  if (!words_number(words[1], 0xFFFF, &detail)) {
    return FAIL_WORDS_DETAIL;
  }
  uint32_t calls = 1;
  if (count == 3) {
    fail->fault = words[2];
    if (!words_number(words[2], 0xFFFF, &calls)) {
      return FAIL_WORDS_CALLS;
    }
  }
  // The failure is filled in only after every word has parsed, so a bad word leaves it untouched.
  fail->failure.function = static_cast<uint16_t>(function);
  fail->failure.detail = static_cast<uint16_t>(detail);
  fail->failure.count = static_cast<uint16_t>(calls);
  fail->fault = "";
  return FAIL_WORDS_OK;
}

bool words_schedule_failure(NimbaState* state, const NimbaFailure& failure) {
  NimbaFailure* slot = nullptr;
  for (NimbaFailure& pending : state->failures) {
    if (pending.count != 0 && pending.function == failure.function) {
      slot = &pending;
    }
  }
  // This runs as a second pass because a free slot may come before the one already holding this
  // function; taking it early would leave two entries for one function. Copying a failure with
  // count 0 into a slot frees it.
  for (NimbaFailure& free : state->failures) {
    if (slot == nullptr && free.count == 0) {
      slot = &free;
    }
  }
  if (slot == nullptr) {
    return failure.count == 0;
  }
  *slot = failure;
  return true;
}

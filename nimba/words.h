// The command words that both control programs of the stand-in driver take: `nimba` on Linux and
// NIMBA.COM on DOS. Each program prints its own messages; these give what was asked, or which
// word is at fault and why.
#pragma once

#include <stdint.h>

#include "nimba.h"

// The exit statuses of both programs: done, the command failed or was refused, bad words.
const int NIMBA_EXIT_OK = 0;
const int NIMBA_EXIT_FAILED = 1;
const int NIMBA_EXIT_BAD_WORDS = 2;

// A number in decimal or, after 0x, in hex, within 0..limit.
bool words_number(const char* word, uint32_t limit, uint32_t* value);

// The sub-drivers as the options name them ("fm", "aux", "midi"), beside their masks and the
// names a status shows ("FM", "AUX", "MIDI").
extern const char* const words_sides[];
extern const uint16_t words_side_masks[];
extern const char* const words_side_names[];

// What is wrong with the options of a load.
enum LoadWordsError {
  LOAD_WORDS_OK,
  LOAD_WORDS_NO_VALUE,        // an option that takes a value is the last word
  LOAD_WORDS_BAD_VECTOR,      // --vector with no number from lowest_vector to 0xFF
  LOAD_WORDS_BAD_SUB_DRIVER,  // --without with no fm, aux or midi
  LOAD_WORDS_BAD_SIDE,        // --no-buffer with no fm or midi
  LOAD_WORDS_UNKNOWN,         // a word that is none of the options
  LOAD_WORDS_BAD_MIDI,        // --midi with no mpu or fm
};

// Where MIDI plays as --midi names it ("mpu", "fm"), by MIDI_DEVICE_MPU and MIDI_DEVICE_FM; the
// table ends with an empty entry.
extern const char* const words_midi_devices[];

// The options of a load: [--vector N] [--without fm|aux|midi]... [--no-buffer fm|midi]...
// [--no-card] [--low] [--midi mpu|fm] [--bank FILE], option names and values in any case.
// `options` starts as a plain load's; `vector_given` tells whether --vector named one, `no_card`
// whether --no-card came (a driver that drives no card even where one is), `low` whether --low
// came (NIMBA.COM stays in conventional memory even where an upper memory block would take it),
// `midi_given` whether --midi chose where MIDI plays (options.midi_device), `bank` the bank file
// of --bank, else null. `fault` is the word at fault, "" when there is none.
struct LoadWords {
  NimbaOptions options;
  bool vector_given;
  bool no_card;
  bool low;
  bool midi_given;
  const char* bank;
  const char* fault;
};
LoadWordsError words_parse_load(int count, char** words, uint16_t lowest_vector, LoadWords* load);

// What is wrong with the words of `fail`.
enum FailWordsError {
  FAIL_WORDS_OK,
  FAIL_WORDS_COUNT,     // not two or three words; the fault is the first word or ""
  FAIL_WORDS_FUNCTION,  // neither a function name nor a number 0..0xFFFF
  FAIL_WORDS_DETAIL,    // no number 0..0xFFFF
  FAIL_WORDS_CALLS,     // no number 0..0xFFFF
};

// The words of `fail FUNCTION DETAIL [COUNT]`: FUNCTION a name (any case) or a number, COUNT 1
// unless given. `fault` is the word at fault, "" when there is none.
struct FailWords {
  NimbaFailure failure;
  const char* fault;
};
FailWordsError words_parse_fail(int count, char** words, FailWords* fail);

// Schedules `failure` in the state: it replaces the pending failure of the same function, else it
// takes a free slot; a count of 0 cancels. False when every slot holds another function's failure
// (nothing changes then; a count of 0 is no failure and succeeds).
bool words_schedule_failure(NimbaState* state, const NimbaFailure& failure);

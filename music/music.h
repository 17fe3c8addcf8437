// MUSIC's shared state, option table and the handlers the dispatcher calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "driver.h"
#include "registers.h"

// Both music kinds together: the only bits the masks keep.
const uint16_t MASK_MUSIC = MASK_FM | MASK_MIDI;

// Informational messages print only while quiet is 0. It is fixed at 1, so the compiler leaves
// them out of the program.
const uint16_t quiet = 1;
// While 1, error messages print although quiet is on; set by the option DEBUG.
extern uint16_t debug;
// Music drivers installed in NIMBA, read once at start-up (MASK_MUSIC bits only).
extern uint16_t installed_mask;
// Music active in NIMBA, read at start-up and again by the handlers that change the music.
extern uint16_t active_mask;
// 1 once any error was reported during the run, printed or not.
extern uint16_t option_failed;

// The option word being dispatched, without its "/": at most OPTION_TEXT_LIMIT characters, plus
// room for the ".EXT" that completing a file name may append.
const size_t OPTION_TEXT_LIMIT = 49;
const size_t OPTION_TEXT_ROOM = 4;
const size_t OPTION_TEXT_SIZE = OPTION_TEXT_LIMIT + 1 + OPTION_TEXT_ROOM;
extern char option_text[OPTION_TEXT_SIZE];

// A handler takes the option's value text, which lies in option_text and may be changed there.
typedef void (*OptionHandler)(char* value);

// One row of the option table: the upper-case name, the active music with which it may be used
// (MASK_FM, MASK_MIDI or both) and its handler. The table ends with a row of an empty name.
struct OptionEntry {
  const char* name;
  uint16_t allowed;
  OptionHandler handler;
};
extern const OptionEntry option_table[];

// The error texts; "%s" stands for "MIDI" or "FM".
extern const char ERR_NO_NIMBA[];
extern const char ERR_FILE_NOT_FOUND[];
extern const char ERR_NOT_LOADED[];
extern const char ERR_NOT_INSTALLED[];
extern const char ERR_NO_BUFFER[];
extern const char ERR_NOT_ALLOWED[];
extern const char ERR_BAD_FORMAT[];
extern const char ERR_ALREADY_ACTIVE[];
extern const char ERR_NOTHING_LOADED[];
extern const char ERR_NOT_ACTIVE[];

// Upper-cases every word in place and hands each slash option to its handler.
void dispatch_options(int count, char** words);

// Prints `text` as a format with "MIDI" (midi_flag non-zero) or "FM", unless quiet without debug.
void report_music_error(const char* text, uint16_t midi_flag);

// The 16-bit number of a value text: blanks, a sign, decimal digits.
uint16_t option_number(const char* value);

// Music types, told from a file's first four bytes.
const int16_t MUSIC_TYPE_SQX = 0;
const int16_t MUSIC_TYPE_MIDI = 1;
const int16_t MUSIC_TYPE_OTHER = -1;

// Completes `name` (in a buffer of `size` bytes) with .MID, .SQX or a bare "." when it has no
// extension; 1 when a file of the resulting name opens, 0 when not.
int resolve_music_file(char* name, size_t size);

// The music type of the file `name` by its content.
int16_t detect_music_type(const char* name);

// Option handlers.
void opt_quiet(char* value);
void opt_debug(char* value);
void opt_start(char* value);
void restart_music(void);
void opt_stop(char* value);
void opt_pause(char* value);
void opt_continue(char* value);
void opt_wait(char* value);
void opt_tempo(char* value);
void opt_transpose(char* value);
void opt_repeat(char* value);
void opt_midifmt(char* value);

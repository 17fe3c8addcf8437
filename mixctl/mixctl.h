// MIXCTL's shared state, tables and helpers: the command loop, the scanner and the handlers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "driver.h"
#include "registers.h"

// Error codes: the class in the high byte; ERR_DRIVER carries NIMBA's detail in the low byte.
const uint16_t ERR_NO_DRIVER = 0x0100;
const uint16_t ERR_BAD_COMMAND = 0x0200;
const uint16_t ERR_BAD_NUMBER = 0x0300;
const uint16_t ERR_BAD_KEYWORD = 0x0400;
const uint16_t ERR_DRIVER = 0x0500;
const uint16_t ERR_END_OF_LINE = 0x0600;
const uint16_t ERR_MIC_ACTION = 0x0700;
const uint16_t ERR_NOT_ACTIVE = 0x0800;
const uint16_t ERR_NO_AUX = 0x0900;

// Exit statuses of a run.
const int EXIT_DONE = 0;      // usage shown, or every command succeeded
const int EXIT_MISSING = 1;   // NIMBA or its mixer driver is not in memory
const int EXIT_FAILURES = 2;  // the command loop ran and at least one command failed

// msg_buf holds up to 179 characters and the terminating zero.
const size_t MSG_BUF_SIZE = 180;

// Room for an upper-cased copy of a table name shown in a report.
const size_t NAME_COPY_SIZE = 16;

// The state the handlers work through, program-wide.
extern uint16_t quiet;              // 1 when "/q" was given: nothing is printed
extern uint16_t err_code;           // the code of the last failure
extern char msg_buf[MSG_BUF_SIZE];  // a handler's result text, or the offending word
extern char** arg_cursor;           // the current word; the list ends with a null entry
extern int16_t last_index;          // the index found by the last keyword lookup, or -1
extern int16_t level_left;          // the values of the last level pair
extern int16_t level_right;

// Keyword tables, each ending with an empty entry; a name's position is its index.
extern const char* const source_names[];  // index = NIMBA's source number
extern const char* const effect_names[];  // "Fade", "Pan", "Volume"
extern const char* const on_off_names[];  // index = the value of a yes/no setting
extern const char* const pan_keywords[];
extern const char* const fade_keywords[];

// Indexes shared by the keyword tables of PAN and FADE.
const int16_t KEY_BEGIN = 0;
const int16_t KEY_END = 1;
const int16_t KEY_YOYO = 2;
const int16_t KEY_REPEAT = 3;
const int16_t KEY_DURATION = 4;

// Indexes of effect_names; an action state n is named by entry n - 1.
const int16_t EFFECT_FADE = 0;
const int16_t EFFECT_PAN = 1;
const int16_t EFFECT_VOLUME = 2;

// What the last GET learned about one source. Mic (row 5) has only its volume.
struct SourceStatus {
  uint16_t selected;      // 1 when a source word of the GET named this source
  uint16_t volume;        // left level high byte, right low; Mic: the one level
  uint16_t pan_position;  // written only while panning
  uint16_t panning;
  uint16_t fading;
};
extern SourceStatus source_status[SOURCE_COUNT];

// The action blocks handed to NIMBA by far address.
extern ActionBlock pan_block;
extern ActionBlock fade_block;

// A command handler: the command index, where to put an error code and the result text. It
// returns 0 for success and non-zero for failure.
typedef uint16_t (*CommandHandler)(uint16_t index, uint16_t* error, char* message);

// The commands: names ending with an empty entry, and their handlers in the same order.
extern const char* const command_table[];
extern const CommandHandler command_handlers[];

// The index of the first name in `table` equal to `word` regardless of letter case, or -1.
int16_t lookup_keyword(const char* const* table, const char* word);

// Prints one error line for `code`; `text` is the word shown by the classes that show one.
void report_error(uint16_t code, const char* text);

// Copies `name` upper-cased into `copy` of NAME_COPY_SIZE bytes, leaving the table as it is.
void upper_copy(char* copy, const char* name);

// A duration in milliseconds as the seconds and hundredths of a summary, read as the unsigned
// 16-bit number the driver runs it for (a word written as -150 runs 65386 ms).
struct Seconds {
  int whole;
  int hundredths;
};
Seconds split_duration(uint16_t duration);

// FADE and PAN: `block` refilled with the defaults of a new definition of `type` ending at `end`.
void fill_action_defaults(ActionBlock* block, uint16_t type, uint16_t end);

// Reads the value word of `keyword` and stores it; 0 on success, 1 on failure with *error set.
typedef uint16_t (*ValueReader)(int16_t keyword, uint16_t* error, char* message);

// Reads keyword-value pairs while the word at the cursor is one of `keywords`: "Yoyo" sets the
// block's yoyo, every other keyword's value goes through `read_value`, and the cursor moves past
// each value word. 0 when the list ends, 1 with *error set when a value fails.
uint16_t read_action_keywords(const char* const* keywords, ActionBlock* block,
                              ValueReader read_value, uint16_t* error, char* message);

// Hands `block` to NIMBA by far address (AUX_DEFINE_ACTION); 1 with *error set when refused.
uint16_t define_action(ActionBlock* block, uint16_t* error);

// Refuses Mic for FADE and PAN: 1 with ERR_MIC_ACTION and its text in `message`, else 0.
uint16_t refuse_mic(uint16_t source, uint16_t* error, char* message);

// The scanner. Each returns 0 on success and 1 on failure with *error set.
uint16_t parse_number(int16_t* value, uint16_t* error, char* message);
uint16_t parse_level_pair(uint16_t* error, char* message);
uint16_t parse_keyword(const char* const* table, uint16_t* error, char* message);

// Moves arg_cursor past the value word a handler has just read with parse_number or
// parse_level_pair, unless the read failed because there was no word.
void skip_value(uint16_t failed, uint16_t error);

// The handlers.
uint16_t cmd_get(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_setvol(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_pan(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_fade(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_start(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_stop(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_pause(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_continue(uint16_t index, uint16_t* error, char* message);
uint16_t cmd_nop(uint16_t index, uint16_t* error, char* message);

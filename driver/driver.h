// Driver access: NIMBA's function numbers, the register block, the locator and the call gate.
#pragma once

#include <stdint.h>

#include "functions.h"
#include "platform.h"

// NIMBA's signature, which its interrupt handler's segment carries at SIGNATURE_OFFSET.
const char NIMBA_SIGNATURE[] = "NIMBA";
const uint16_t NIMBA_SIGNATURE_LENGTH = 5;
const uint16_t SIGNATURE_OFFSET = 0x0103;

// Sub-driver bits of GET_INSTALLED_DRIVERS and GET_ACTIVE_MUSIC.
const uint16_t MASK_FM = 0x01;
const uint16_t MASK_AUX = 0x08;
const uint16_t MASK_MIDI = 0x10;

// NIMBA's functions, one constant per row of the catalogue (functions.h).
#define NIMBA_FUNCTION_CONSTANT(name, number, sub_driver, reads_source, look) \
  const uint16_t name = number;
NIMBA_FUNCTIONS(NIMBA_FUNCTION_CONSTANT)
#undef NIMBA_FUNCTION_CONSTANT

// What the catalogue says of a function number. Each is one chain of comparisons with the rows'
// numbers, which the compiler folds to a few instructions, or to a constant for a constant number.
#define NIMBA_FUNCTION_GROUP(name, number, sub_driver, reads_source, look) \
  (sub_driver != 0 && group == (number) >> 8) ? sub_driver:
#define NIMBA_FUNCTION_READS_SOURCE(name, number, sub_driver, reads_source, look) \
  (reads_source != 0 && function == (number)) ||
#define NIMBA_FUNCTION_LOOK(name, number, sub_driver, reads_source, look) \
  (look != 0 && function == (number)) ||

// The sub-driver (MASK_ bit) that the functions of `group`, a number's high byte, need; 0 none.
constexpr uint16_t function_group_sub_driver(uint8_t group) {
  return NIMBA_FUNCTIONS(NIMBA_FUNCTION_GROUP) 0;
}

// True when `function` takes a source number 0..5 in AX.
constexpr bool function_reads_source(uint16_t function) {
  return NIMBA_FUNCTIONS(NIMBA_FUNCTION_READS_SOURCE) false;
}

// True when `function` is a look: it changes nothing in the driver's state but what the passing
// time changes, and the count of a failure scheduled for it.
constexpr bool function_is_look(uint16_t function) {
  return NIMBA_FUNCTIONS(NIMBA_FUNCTION_LOOK) false;
}

#undef NIMBA_FUNCTION_GROUP
#undef NIMBA_FUNCTION_READS_SOURCE
#undef NIMBA_FUNCTION_LOOK

// The catalogue's rows as data, for the checks below, made while compiling.
struct FunctionRow {
  uint16_t number;
  uint16_t sub_driver;
};
#define NIMBA_FUNCTION_ROW(name, number, sub_driver, reads_source, look) {number, sub_driver},
constexpr FunctionRow FUNCTION_ROWS[] = {NIMBA_FUNCTIONS(NIMBA_FUNCTION_ROW)};
#undef NIMBA_FUNCTION_ROW

// True when no two rows share a number, and every row of a group names the group's sub-driver.
constexpr bool function_rows_agree(void) {
  for (const FunctionRow& row : FUNCTION_ROWS) {
    for (const FunctionRow& other : FUNCTION_ROWS) {
      if (&row != &other && row.number == other.number) {
        return false;
      }
    }
    if (row.sub_driver != function_group_sub_driver(static_cast<uint8_t>(row.number >> 8))) {
      return false;
    }
  }
  return true;
}
static_assert(function_rows_agree(), "one row per number, one sub-driver per group");

// Functions of the FM music driver's own entry point (BX), value in AX.
const uint16_t ENTRY_SET_DIVISOR = 4;
const uint16_t ENTRY_TRANSPOSE = 5;
const uint16_t ENTRY_SET_REPEAT = 15;

// Source numbers: Master to Line have a left and a right level, Mic one level.
const uint16_t SOURCE_MASTER = 0;
const uint16_t SOURCE_VOICE = 1;
const uint16_t SOURCE_MUSIC = 2;
const uint16_t SOURCE_CD = 3;
const uint16_t SOURCE_LINE = 4;
const uint16_t SOURCE_MIC = 5;
const uint16_t SOURCE_COUNT = 6;

// Side selectors (AX) of GET_FM_ENTRY and GET_MUSIC_BUFFER.
const uint16_t SIDE_SELECT_FM = 0;
const uint16_t SIDE_SELECT_MIDI = 4;

// In the FM music buffer that GET_MUSIC_BUFFER hands out: the byte offset of the base rate word.
const uint16_t BUFFER_BASE_RATE_OFFSET = 12;

// FM_LOAD's and MIDI_LOAD's answer when that side's music is already active.
const uint16_t LOAD_ALREADY_ACTIVE = 27;

// The input clock of the PC's interval timer: a divisor d gives TIMER_CLOCK / d ticks a second.
const uint32_t TIMER_CLOCK = 1193180;

// AUX_STOP's source word for all sources.
const uint16_t ALL_SOURCES = 0xFFFF;

// Action types of an ActionBlock and answers of AUX_GET_ACTION_STATE.
const uint16_t ACTION_IDLE = 0;
const uint16_t ACTION_FADE = 1;
const uint16_t ACTION_PAN = 2;

// The register block of a driver call.
struct DriverRegs {
  uint16_t ax;
  uint16_t bx;  // the function number
  uint16_t cx;
  uint16_t dx;
  uint16_t si;
  uint16_t di;
  uint16_t cflag;  // 1 when NIMBA returned with the carry flag set; output only
};
static_assert(sizeof(DriverRegs) == 14, "DriverRegs is seven 16-bit words");

// A timed fade or pan, handed to AUX_DEFINE_ACTION by far address and read during the call.
struct ActionBlock {
  uint16_t type;      // ACTION_FADE or ACTION_PAN
  uint16_t source;    // 0..4
  uint16_t yoyo;      // 0 off, 1 on
  uint16_t duration;  // milliseconds
  uint16_t repeat;    // count
  uint16_t begin;     // pan: begin position; fade: 0
  uint16_t end;       // pan: end position; fade: left level high byte, right low
};
static_assert(sizeof(ActionBlock) == 14, "ActionBlock is seven 16-bit words");

// The one register block of the program, input and output of every call.
extern DriverRegs driver_regs;

// The interrupt at which NIMBA was found, 0x80..0xBF.
extern uint16_t driver_vector;

// MUSIC's far addresses fetched from NIMBA.
extern FarAddress fm_entry;
extern FarAddress music_buffer;

// Looks for `signature` (its first `length` characters) at offset 0x0103 of the segment of each
// handler of the vectors 0x80 to 0xBF, lowest first. Returns 1 and sets driver_vector when found,
// 0 when not.
int find_driver(const char* signature, uint16_t length);

// Calls NIMBA function `function` with the registers of driver_regs; returns the AX it left.
uint16_t call_driver(uint16_t function);

// call_driver that turns a refusal (carry set) into an ERR_DRIVER code: returns 1 and sets
// *err_code to AX with 0x0500 or-ed in; returns 0 and leaves *err_code alone on success.
int aux_call(uint16_t function, uint16_t* err_code);

// Fetches fm_entry for the FM side; 1 when NIMBA handed it out, 0 when it refused.
int get_fm_entry(void);

// Fetches music_buffer for the FM side.
void get_music_buffer(void);

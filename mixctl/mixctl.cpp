// MIXCTL's frame: switch scan, banner and usage, the driver checks, the command loop and the
// error printer.
#include "mixctl.h"

#include "text.h"

// Runs a command line from start to exit status. program_main resets the shared state, scans all
// words for switches, checks for the driver, then lets run_commands look up each command word and
// call its handler. Handlers take their own arguments by moving arg_cursor, and answer through
// err_code and msg_buf, which the loop prints as a result line or passes to report_error. The
// state is program-wide, so reset_state must come before anything else.
uint16_t quiet;
uint16_t err_code;
char msg_buf[MSG_BUF_SIZE];
char** arg_cursor;

const char* const VERSION = "1.02";

const char* const USAGE_TEXT =
    "Usage: MIXCTL [ <command>... ]\n"
    "    where <command> is one of the following:\n"
    "       GET [ <source>... ] [ <effect>... ]\n"
    "           <source>: MASTER, MUSIC, VOICE, CD, LINE, MIC\n"
    "           <effect>: FADE, PAN, VOLUME\n"
    "       SETVOL <source> <lvol>,<rvol>\n"
    "       FADE <source> [ BEGINVOL <lvol>,<rvol> ]\n"
    "                     [ ENDVOL <lvol>,<rvol> ]\n"
    "                     [ YOYO  ON | OFF ]\n"
    "                     [ REPEAT <count> ]\n"
    "                     [ DURATION <millisecs> ]\n"
    "       PAN <source> [ BEGINPOS <posbgn> ]\n"
    "                    [ ENDPOS <posend> ]\n"
    "                    [ YOYO  ON | OFF ]\n"
    "                    [ REPEAT <count> ]\n"
    "                    [ DURATION <millisecs> ]\n"
    "       START\n"
    "       STOP [ <source> ]\n"
    "       PAUSE\n"
    "       CONTINUE\n";

// The command names and their handlers, row for row; the row is the command index.
const char* const command_table[] = {
    "Get", "SetVol", "Pan", "Fade", "Start", "Stop", "Pause", "Continue", "/q", "",
};
const CommandHandler command_handlers[] = {
    cmd_get, cmd_setvol, cmd_pan, cmd_fade, cmd_start, cmd_stop, cmd_pause, cmd_continue, cmd_nop,
};

// N is deduced from the array type, so the asserts count the rows really present; a plain pointer
// does not compile here.
template <typename T, size_t N>
constexpr size_t count_of(T (&)[N]) {
  return N;
}
// The extra 1 is the empty end entry: ten names stand against nine handlers. This checks the count
// only, so a new command must go into the same row of both tables.
static_assert(count_of(command_table) == count_of(command_handlers) + 1,
              "every command name has a handler, and the names end with an empty entry");

// What follows an error's class text.
const uint16_t SHOWS_NOTHING = 0;
// The text passed to report_error follows in quotes, such as the word that could not be read.
const uint16_t SHOWS_WORD = 1;
// The low byte of the code selects a further text from the row's details.
const uint16_t SHOWS_DETAIL = 2;

const char* const INTERNAL_ERROR = "Internal error - contact your nearest dealer";
const char* const NOT_STARTED = "Couldn't start fade/pan";

// NIMBA's detail codes 1 to 30, entry 0 holding detail 1.
const char* const driver_error_texts[] = {
    "NIMBA currently busy",                          // 1
    INTERNAL_ERROR,                                  // 2
    INTERNAL_ERROR,                                  // 3
    INTERNAL_ERROR,                                  // 4
    INTERNAL_ERROR,                                  // 5
    INTERNAL_ERROR,                                  // 6
    INTERNAL_ERROR,                                  // 7
    INTERNAL_ERROR,                                  // 8
    INTERNAL_ERROR,                                  // 9
    INTERNAL_ERROR,                                  // 10
    INTERNAL_ERROR,                                  // 11
    INTERNAL_ERROR,                                  // 12
    INTERNAL_ERROR,                                  // 13
    INTERNAL_ERROR,                                  // 14
    INTERNAL_ERROR,                                  // 15
    INTERNAL_ERROR,                                  // 16
    INTERNAL_ERROR,                                  // 17
    INTERNAL_ERROR,                                  // 18
    "Can't set volume while fading/panning source",  // 19
    NOT_STARTED,                                     // 20
    INTERNAL_ERROR,                                  // 21
    "Couldn't pause fade/pan",                       // 22
    INTERNAL_ERROR,                                  // 23
    INTERNAL_ERROR,                                  // 24
    NOT_STARTED,                                     // 25
    INTERNAL_ERROR,                                  // 26
    INTERNAL_ERROR,                                  // 27
    INTERNAL_ERROR,                                  // 28
    INTERNAL_ERROR,                                  // 29
    INTERNAL_ERROR,                                  // 30
};
const uint16_t DRIVER_ERROR_COUNT = 30;
static_assert(count_of(driver_error_texts) == DRIVER_ERROR_COUNT, "NIMBA's details 1 to 30");

// One error class: its text, what follows it, and the detail texts if it has them. detail_count
// bounds the lookup, so it must match the length of details.
struct ErrorRow {
  const char* text;
  uint16_t kind;
  const char* const* details;  // detail n at entry n - 1, or null
  uint16_t detail_count;
};

// One row per error class, row 0 holding class 1.
const ErrorRow error_table[] = {
    {"NIMBA not loaded into memory", SHOWS_NOTHING, nullptr, 0},
    {"Bad command", SHOWS_WORD, nullptr, 0},
    {"Bad number", SHOWS_WORD, nullptr, 0},
    {"Bad keyword", SHOWS_WORD, nullptr, 0},
    {"NIMBA driver", SHOWS_DETAIL, driver_error_texts, DRIVER_ERROR_COUNT},
    {"Unexpected end-of-line", SHOWS_NOTHING, nullptr, 0},
    {"Cannot fade or pan MIC source", SHOWS_NOTHING, nullptr, 0},
    {"Source currently not fading/panning", SHOWS_NOTHING, nullptr, 0},
    {"Auxiliary driver not loaded", SHOWS_NOTHING, nullptr, 0},
};
const uint16_t ERROR_CLASS_COUNT = 9;
static_assert(count_of(error_table) == ERROR_CLASS_COUNT, "error classes 1 to 9");

const char* const UNKNOWN_ERROR = "Unknown error";

// Whole words compare with no length limit; the zero byte ends both.
const size_t WHOLE_WORD = static_cast<size_t>(-1);

// The narrowing keeps -1 as -1, so callers can test for a negative index.
int16_t lookup_keyword(const char* const* table, const char* word) {
  return static_cast<int16_t>(text_lookup(table, word));
}

// A class without a row, or a detail without a text, is shown as unknown rather than read from
// outside a table.
void report_error(uint16_t code, const char* text) {
  // Code 0x0513 gives class 5 and detail 19. It prints "Error 0519 - NIMBA driver: " and then
  // entry 18 of driver_error_texts, the one about setting the volume while fading or panning.
  uint8_t error_class = reg_high(code);
  uint8_t detail = reg_low(code);
  plat_printf("Error %02d%02d - ", static_cast<int>(error_class), static_cast<int>(detail));
  if (error_class < 1 || error_class > ERROR_CLASS_COUNT) {
    plat_printf("%s", UNKNOWN_ERROR);
  } else {
    const ErrorRow& row = error_table[error_class - 1];
    plat_printf("%s", row.text);
    if (row.kind == SHOWS_WORD) {
      plat_printf(": '%s'", text);
    } else if (row.kind == SHOWS_DETAIL) {
      // Detail 0 has no entry either: the subtraction below would land before the table.
      bool known = detail >= 1 && detail <= row.detail_count;
      plat_printf(": %s", known ? row.details[detail - 1] : UNKNOWN_ERROR);
    }
  }
  plat_printf("\n");
}

// Names longer than 15 characters are cut, because text_copy keeps the last byte for the
// terminator.
void upper_copy(char* copy, const char* name) {
  text_copy(copy, name, NAME_COPY_SIZE);
  text_upper(copy);
}

Seconds split_duration(uint16_t duration) {
  Seconds result;
  result.whole = static_cast<int>(duration / 1000);
  // The remainder is cut, not rounded: 1059 gives 1 and 5, which the summaries print as 1.05.
  result.hundredths = static_cast<int>(duration % 1000 / 10);
  return result;
}

uint16_t refuse_mic(uint16_t source, uint16_t* error, char* message) {
  if (source != SOURCE_MIC) {
    return 0;
  }
  *error = ERR_MIC_ACTION;
  // Class 7 is row 6. The copy is bounded by MSG_BUF_SIZE, so message must point to a buffer of
  // that size.
  text_copy(message, error_table[reg_high(ERR_MIC_ACTION) - 1].text, MSG_BUF_SIZE);
  return 1;
}

// The loop meets "/q" as an ordinary command word. program_main has already applied it by then, so
// this handler only has to succeed.
uint16_t cmd_nop(uint16_t, uint16_t*, char* message) {
  message[0] = '\0';
  return 0;
}

// Every program-wide variable back to its start value, so one process can run many command lines.
static void reset_state(char** words) {
  quiet = 0;
  err_code = 0;
  msg_buf[0] = '\0';
  arg_cursor = words;
  last_index = 0;
  level_left = 0;
  level_right = 0;
  for (uint16_t source = 0; source < SOURCE_COUNT; source++) {
    // GET writes some fields only in certain states, such as pan_position while panning, so old
    // values would otherwise last into the next run.
    source_status[source] = SourceStatus{};
  }
  pan_block = ActionBlock{};
  fade_block = ActionBlock{};
  driver_regs = DriverRegs{};
  driver_vector = 0;
}

static int run_commands() {
  int status = EXIT_DONE;
  while (*arg_cursor != nullptr) {
    char* name = *arg_cursor;
    // The cursor moves before the call, so a handler finds its first argument, or the null entry,
    // at arg_cursor.
    arg_cursor++;
    int16_t index = lookup_keyword(command_table, name);
    uint16_t result;
    if (index < 0) {
      err_code = ERR_BAD_COMMAND;
      text_copy(msg_buf, name, MSG_BUF_SIZE);
      result = 1;
    } else {
      // err_code and msg_buf are not cleared between commands. A failing handler must set its code
      // and, unless quiet, a successful one must write its text, or the previous command's would
      // be shown.
      result = command_handlers[index](reg_unsigned(index), &err_code, msg_buf);
    }
    if (result != 0) {
      // A failure does not end the loop, and later successes leave this status in place. Words
      // that a failed command did not consume are tried as commands next.
      status = EXIT_FAILURES;
    }
    if (quiet) {
      continue;
    }
    if (result == 0) {
      plat_printf("%s\n", msg_buf);
    } else {
      report_error(err_code, msg_buf);
    }
  }
  return status;
}

int program_main(int count, char** words) {
  reset_state(words);
  bool help = false;
  // All words are scanned before anything is printed, so a "/q" at the very end silences the
  // banner too. The scan stops at the null entry and ignores count, so the list needs that entry
  // even when empty.
  for (char** word = words; *word != nullptr; word++) {
    if (text_equal_folded(*word, "/q", WHOLE_WORD)) {
      quiet = 1;
    }
    if (text_equal_folded(*word, "/h", WHOLE_WORD) || text_equal_folded(*word, "/?", WHOLE_WORD)) {
      help = true;
    }
  }
  if (!quiet) {
    plat_printf("Quorvan MixCtl   Version %s\n", VERSION);
    plat_printf("\n");
  }
  // Help is answered before the driver checks, so it works without NIMBA, and the commands on the
  // same line do not run.
  if (help || count == 0 || words[0] == nullptr) {
    if (!quiet) {
      plat_printf("%s", USAGE_TEXT);
    }
    return EXIT_DONE;
  }
  if (!find_driver(NIMBA_SIGNATURE, NIMBA_SIGNATURE_LENGTH)) {
    if (!quiet) {
      report_error(ERR_NO_DRIVER, "");
    }
    // With "/q" this exit status is the only sign of the failure.
    return EXIT_MISSING;
  }
  // No input registers; the installed mask comes back in AX whatever the carry says.
  aux_call(GET_INSTALLED_DRIVERS, &err_code);
  // Other bits in the mask do not help: without MASK_AUX no command runs.
  if ((driver_regs.ax & MASK_AUX) == 0) {
    if (!quiet) {
      report_error(ERR_NO_AUX, "");
    }
    return EXIT_MISSING;
  }
  arg_cursor = words;
  return run_commands();
}

// MUSIC's start-up, option table, dispatcher and error reporter.
#include "music.h"

#include "text.h"

uint16_t debug;
uint16_t installed_mask;
uint16_t active_mask;
uint16_t option_failed;
char option_text[OPTION_TEXT_SIZE];

const char ERR_NO_NIMBA[] = "Error M1001: NIMBA not yet installed.";
const char ERR_FILE_NOT_FOUND[] = "Error M1002: Music file not found.";
const char ERR_NOT_LOADED[] = "Error M1003: Music file couldn't be loaded.";
const char ERR_NOT_INSTALLED[] = "Error M1004: NIMBA not installed for %s commands.";
const char ERR_NO_BUFFER[] = "Error M1005: %s buffer not allocated.";
const char ERR_NOT_ALLOWED[] = "Error M1006: Command not allowed for %s music.";
const char ERR_BAD_FORMAT[] = "Error M1007: Bad MIDI format specified.";
const char ERR_ALREADY_ACTIVE[] = "Error M1008: Music process already active.";
const char ERR_NOTHING_LOADED[] = "Error M1009: No music previously loaded.";
const char ERR_NOT_ACTIVE[] = "Error M1010: Music process not active.";

// Exit statuses of a run.
const int EXIT_OK = 0;
const int EXIT_NO_NIMBA = 1;
const int EXIT_OPTION_FAILED = 2;

// Searched from the first row on; PLAY and START are two names of one option.
const OptionEntry option_table[] = {
    {"Q", MASK_MUSIC, opt_quiet},
    {"DEBUG", MASK_MUSIC, opt_debug},
    {"PLAY", MASK_MUSIC, opt_start},
    {"START", MASK_MUSIC, opt_start},
    {"STOP", MASK_MUSIC, opt_stop},
    {"PAUSE", MASK_MUSIC, opt_pause},
    {"CONTINUE", MASK_MUSIC, opt_continue},
    {"WAIT", MASK_FM, opt_wait},
    {"TEMPO", MASK_FM, opt_tempo},
    {"TRANSPOSE", MASK_FM, opt_transpose},
    {"REPEAT", MASK_FM, opt_repeat},
    {"MIDIFMT", MASK_MIDI, opt_midifmt},
    {"", 0, nullptr},
};

int program_main(int count, char** words) {
  // A run starts from the same state every time, also when called again in one process.
  debug = 0;
  installed_mask = 0;
  active_mask = 0;
  option_failed = 0;
  option_text[0] = '\0';
  driver_regs = DriverRegs{};
  fm_entry = FarAddress{};
  music_buffer = FarAddress{};

  if (!find_driver(NIMBA_SIGNATURE, NIMBA_SIGNATURE_LENGTH)) {
    report_music_error(ERR_NO_NIMBA, 0);
    return EXIT_NO_NIMBA;
  }
  installed_mask = call_driver(GET_INSTALLED_DRIVERS) & MASK_MUSIC;
  active_mask = call_driver(GET_ACTIVE_MUSIC) & MASK_MUSIC;
  dispatch_options(count, words);
  return option_failed ? EXIT_OPTION_FAILED : EXIT_OK;
}

// The row whose name equals `name`, or null. The name is upper case already, and so are the
// table's names, so the letter-folding compare is a byte-for-byte compare here.
static const OptionEntry* find_option(const char* name) {
  for (const OptionEntry* row = option_table; row->handler != nullptr; row++) {
    if (text_equal_folded(name, row->name, OPTION_TEXT_SIZE)) {
      return row;
    }
  }
  return nullptr;
}

void dispatch_options(int count, char** words) {
  for (int i = 0; i < count && words[i] != nullptr; i++) {
    char* word = words[i];
    text_upper(word);
    if (word[0] != '/') {
      continue;
    }
    text_copy(option_text, word + 1, OPTION_TEXT_LIMIT + 1);

    // The first ":" ends the name; the value is what follows it, or empty.
    char* value = option_text + text_length(option_text);
    for (char* c = option_text; *c != '\0'; c++) {
      if (*c == ':') {
        *c = '\0';
        value = c + 1;
        break;
      }
    }

    const OptionEntry* row = find_option(option_text);
    if (row == nullptr) {
      continue;
    }
    if (active_mask != 0 && (active_mask & row->allowed) == 0) {
      report_music_error(ERR_NOT_ALLOWED, (active_mask & MASK_FM) ? 0 : 1);
      continue;
    }
    row->handler(value);
  }
}

void report_music_error(const char* text, uint16_t midi_flag) {
  option_failed = 1;
  if (quiet && !debug) {
    return;
  }
  plat_printf(text, midi_flag ? "MIDI" : "FM");
  plat_printf("\n");
}

uint16_t option_number(const char* value) {
  while (*value == ' ' || *value == '\t') {
    value++;
  }
  int negative = 0;
  if (*value == '+' || *value == '-') {
    negative = *value == '-';
    value++;
  }
  uint32_t number = 0;
  for (; *value >= '0' && *value <= '9'; value++) {
    number = number * 10 + static_cast<uint32_t>(*value - '0');  // wraps around on overflow
  }
  if (negative) {
    number = 0u - number;
  }
  return static_cast<uint16_t>(number);
}

void opt_quiet(char* value) {
  (void)value;
}

void opt_debug(char* value) {
  (void)value;
  debug = 1;
}

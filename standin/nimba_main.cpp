// nimba: the control program of the Linux stand-in driver, for users and for tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bank_store.h"
#include "driver.h"
#include "fm_commands.h"
#include "hosted.h"
#include "music_output.h"
#include "music_store.h"
#include "music_writers.h"
#include "nimba.h"
#include "opl_music.h"
#include "render.h"
#include "state_file.h"
#include "status.h"
#include "text.h"
#include "words.h"

namespace {

// cmd_help prints this on standard output, and main prints it on standard error when no command is
// given. The limits and defaults it quotes are set elsewhere, in the parsers and handlers, so a
// change there needs one here.
const char USAGE[] =
    "Usage: nimba COMMAND [ARGUMENTS]\n"
    "Controls the stand-in NIMBA driver that mixctl and music talk to on Linux.\n"
    "\n"
    "Commands:\n"
    "  status              show the driver: vector, sub-drivers, each source's\n"
    "                      levels and action, both music sides, pending failures\n"
    "                      and the clock offset\n"
    "  load [--vector N] [--without fm|aux|midi]... [--no-buffer fm|midi]...\n"
    "       [--no-card] [--low] [--midi mpu|fm] [--bank FILE]\n"
    "                      load the driver afresh (all state reset) on vector N\n"
    "                      (default 0x9A; any 0x00 to 0xFF), without the named\n"
    "                      sub-drivers or music buffers; --no-card and --low are\n"
    "                      taken as NIMBA.COM takes them: on Linux no card is\n"
    "                      driven and there is no upper memory anyway; --midi:\n"
    "                      MIDI music plays on the MIDI device (mpu, the default)\n"
    "                      or through the FM synthesizer on an OPL3 (fm); --bank:\n"
    "                      the FM synthesizer's instruments from an #OPL_II#\n"
    "                      bank file, kept beside the state (else the built-in\n"
    "                      bank)\n"
    "  unload              remove the driver: no vector hooked, no signature\n"
    "  reset               back to a freshly loaded driver with the current options\n"
    "  fail FUNCTION DETAIL [COUNT]\n"
    "                      the next COUNT calls (default 1) of FUNCTION answer with\n"
    "                      the carry flag set and AX = DETAIL; FUNCTION is a number\n"
    "                      such as 0x0401 or a name such as AUX_SET_VOLUME (all are\n"
    "                      listed by 'nimba help functions'); COUNT 0 cancels\n"
    "  advance MS          move the driver's clock on by MS milliseconds\n"
    "                      (0 to 2147483647)\n"
    "  make-sqx FILE RATE [DELAY:CODE | DELAY:opl:REG:VALUE]...\n"
    "                      write an SQX file: base rate RATE ticks per second, then\n"
    "                      one event per word, DELAY ticks after the one before;\n"
    "                      CODE is a marker number (1 to 65534), or 0 or \"end\" for\n"
    "                      the end; opl writes VALUE (0 to 0xFF) to OPL register REG\n"
    "                      (0 to 0x1FF)\n"
    "  make-sqx --from FILE OUT.SQX [--bank FILE] [--opl2] [--rate N]\n"
    "                      convert a MIDI file (played by the FM synthesizer, on\n"
    "                      an OPL3 or with --opl2 an OPL2; its marker events\n"
    "                      become markers 1, 2, ...) or a DOSBox raw OPL capture\n"
    "                      (DRO 2.0) into an SQX file of N ticks a second\n"
    "                      (default 240) that plays the same OPL writes\n"
    "  make-midi FILE [--format N] [--division N | --smpte FPS:TPF] [--no-end]\n"
    "            [ITEM]...\n"
    "                      write a standard MIDI file; ITEM is \"track\" (begin the\n"
    "                      next track) or DELTA:EVENT with EVENT one of note, off,\n"
    "                      program, tempo:MICROSECONDS, sysex, text, end; notes in a\n"
    "                      row use running status; a track without \"end\" gets one\n"
    "                      unless --no-end\n"
    "  render FILE [--tempo PERCENT] [--transpose N] [--repeat N]\n"
    "         [--midifmt GENERAL|BASIC|EXTENDED] [--fm] [--opl2] [--bank FILE]\n"
    "         [--wav OUT.WAV]\n"
    "                      print what the players send for the SQX or MIDI file\n"
    "                      FILE, one line per MIDI message, OPL write or marker,\n"
    "                      with its time in ms, and the time of its end; the FM\n"
    "                      options as music's /TEMPO, /TRANSPOSE and /REPEAT, the\n"
    "                      MIDI format as /MIDIFMT (the channels that pass);\n"
    "                      --fm: a MIDI file on the OPL, through the FM\n"
    "                      synthesizer (--opl2, --bank as for make-sqx); --wav:\n"
    "                      what it sounds like, 16-bit stereo at 44100 Hz, at\n"
    "                      the driver's Music level\n"
    "  help [functions], --help, -h\n"
    "                      show this text, or the function names that fail takes\n"
    "\n"
    "Numbers are decimal or hex with 0x. The state lives in the file named by\n"
    "NIMBA_STATE, else $XDG_STATE_HOME/nimba/state, else in\n"
    "$HOME/.local/state/nimba/state; a missing file is created with the driver\n"
    "loaded. Exit status: 0 done, 1 failed, 2 bad words, 3 damaged state file,\n"
    "74 standard output not written.\n";

}  // namespace

// Returns the exit status so that a caller can report and leave in one statement. It writes to
// standard error, which keeps the message out of output that a script reads.
int control_bad_words(const std::string& message) {
  fprintf(stderr, "nimba: %s\n", message.c_str());
  fprintf(stderr, "Try 'nimba --help'.\n");
  return NIMBA_EXIT_BAD_WORDS;
}

// A detail without a text of its own is reported as damage; the number printed behind the text
// still tells such cases apart.
int report_refused(const char* name, uint16_t detail) {
  const char* why = detail == DETAIL_FILE_NOT_FOUND    ? "cannot be opened"
                    : detail == DETAIL_READ_ERROR      ? "cannot be read"
                    : detail == DETAIL_WRONG_KIND      ? "is neither an SQX nor a MIDI file"
                    : detail == DETAIL_NAME_TOO_LONG   ? "has a name of more than 128 characters"
                    : detail == DETAIL_NO_MEMORY       ? "does not fit into memory"
                    : detail == DETAIL_TOO_MANY_TRACKS ? "has more than 256 tracks"
                                                       : "is damaged";
  fprintf(stderr, "nimba: '%s' %s (detail %u)\n", name, why, detail);
  return NIMBA_EXIT_FAILED;
}

namespace {

// Names just the first surplus word. The handlers that take no words call it once they have found
// one, and pass its result on as their exit status.
int no_more_words(const char* command, int count, char** words) {
  if (count > 0) {
    return control_bad_words(std::string("unknown word '") + words[0] + "' after " + command);
  }
  return NIMBA_EXIT_OK;
}

// What the commands do to the state, each in one transaction. A load and a reset start the
// driver's clock afresh too: all state is reset.
struct Load {
  NimbaOptions options;
  std::string bank;  // the bank file's bytes for --bank, else empty (the built-in bank)
  // Set inside the transaction and read by cmd_load after it: the callback returns nothing, so
  // this is how a failed bank write gets out.
  bool kept;
};

// Runs within cmd_load's transaction, so the bank beside the state changes along with the state. A
// load without --bank removes the bank an earlier load kept; otherwise that one would go on being
// used in place of the built-in bank.
void load_fresh(HostedState* state, void* context) {
  Load* load = static_cast<Load*>(context);
  state->clock_offset_ms = 0;
  nimba_load(&state->nimba, &load->options);
  load->kept = true;
  if (load->bank.empty()) {
    bank_store_remove();
  } else {
    load->kept = bank_store_keep(load->bank);
  }
}

// Clears the flag alone: the clock offset and the rest of the state stay as they are.
void unload(HostedState* state, void*) {
  state->nimba.loaded = 0;
}

// Unlike a load, this leaves the kept bank file alone, so the driver goes on with the same
// instruments.
void reset(HostedState* state, void*) {
  state->clock_offset_ms = 0;
  nimba_reset(&state->nimba);
}

// `nimba fail`: the failure, and whether a slot took it.
struct Schedule {
  NimbaFailure failure;
  bool room;
};

// The result travels back through `context`, since a transaction's callback returns nothing;
// cmd_fail turns a missing slot into its exit status.
void schedule_failure(HostedState* state, void* context) {
  Schedule* schedule = static_cast<Schedule*>(context);
  schedule->room = words_schedule_failure(&state->nimba, schedule->failure);
}

// `nimba advance`: the step, and whether the offset stays within its limit.
struct Advance {
  uint32_t ms;
  bool fits;
};

// Successive advances add up. The step is taken off the limit instead of being added to the
// offset, so the test itself cannot overflow: with the offset 100 ms below the limit, a step of
// 200 is refused and the offset stays unchanged, while a step of 100 still fits.
void advance_clock(HostedState* state, void* context) {
  Advance* advance = static_cast<Advance*>(context);
  advance->fits = state->clock_offset_ms <= STATE_OFFSET_MAX - advance->ms;
  if (advance->fits) {
    state->clock_offset_ms += advance->ms;
  }
}

int cmd_status(int count, char** words) {
  if (count > 0) {
    return no_more_words("status", count, words);
  }
  // A look only: the transaction brings the driver up to the clock and writes nothing.
  HostedState state;
  state_call(&state, nullptr, nullptr);
  plat_printf("state file: %s\n", state_file_path());
  status_print(&state.nimba, static_cast<long>(state.clock_offset_ms));
  // The bank `load --bank` gave, when there is one (NIMBA.COM, which keeps its bank in a DOS block,
  // prints the same report without this line).
  if (bank_store_held()) {
    plat_printf("fm bank: %s\n", bank_store_path().c_str());
  }
  return NIMBA_EXIT_OK;
}

// Works in three stages: the words are parsed, the bank file is checked and read into memory, and
// only then does a transaction touch the state. A mistake in the first two therefore leaves the
// loaded driver as it was.
int cmd_load(int count, char** words) {
  // The words are those NIMBA.COM takes too.
  LoadWords load;
  LoadWordsError error = words_parse_load(count, words, 0, &load);
  if (error != LOAD_WORDS_OK) {
    // The message around the word at fault, by error.
    const char* const around[][2] = {{"", ""},
                                     {"'", "' needs a value"},
                                     {"bad vector '", "' (0 to 255)"},
                                     {"bad sub-driver '", "' (fm, aux or midi)"},
                                     {"bad music side '", "' (fm or midi)"},
                                     {"unknown word '", "' after load"},
                                     {"bad MIDI device '", "' (mpu or fm)"}};
    // The error's value picks the row, so the rows must stay in the order of the LoadWordsError
    // values. The empty first row stands for LOAD_WORDS_OK and is not reached here.
    return control_bad_words(std::string(around[error][0]) + load.fault + around[error][1]);
  }
  Load fresh = {load.options, "", true};
  const char* bank_name = load.bank;
  if (bank_name != nullptr) {
    // The bank is checked before anything changes, and kept beside the state as it is.
    static Bank bank;
    uint16_t index = 0;
    // This parse serves as the check alone. What gets kept are the file's raw bytes, read
    // separately below, and not the parsed bank.
    BankFault fault = bank_load(bank_name, &bank, nullptr, &index);
    std::ifstream in(bank_name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    fresh.bank = bytes.str();
    // The size test covers the second read, which can fail or find a changed file after the parse
    // succeeded; the fault is then still BANK_OK, so BANK_CANNOT_READ is reported in its place. It
    // also keeps an empty string from reaching load_fresh, where that would mean the built-in
    // bank.
    if (fault != BANK_OK || fresh.bank.size() != BANK_FILE_SIZE) {
      fprintf(stderr, "nimba: %s; the driver was not loaded\n",
              bank_problem(bank_name, fault == BANK_OK ? BANK_CANNOT_READ : fault, index).c_str());
      return NIMBA_EXIT_FAILED;
    }
  }
  HostedState state;
  // load_fresh fills in `fresh.kept` during this call, so the flag says nothing before it returns.
  state_replace(&state, load_fresh, &fresh);
  if (!fresh.kept) {
    fprintf(stderr, "nimba: cannot keep the bank as '%s'\n", bank_store_path().c_str());
    return NIMBA_EXIT_FAILED;
  }
  return NIMBA_EXIT_OK;
}

int cmd_unload(int count, char** words) {
  if (count > 0) {
    return no_more_words("unload", count, words);
  }
  HostedState state;
  state_change(&state, unload, nullptr);
  return NIMBA_EXIT_OK;
}

int cmd_reset(int count, char** words) {
  if (count > 0) {
    return no_more_words("reset", count, words);
  }
  HostedState state;
  state_replace(&state, reset, nullptr);
  return NIMBA_EXIT_OK;
}

// Parsing and scheduling can each fail, with different exit statuses: bad words give
// NIMBA_EXIT_BAD_WORDS, while a good request that finds all failure slots taken gives
// NIMBA_EXIT_FAILED.
int cmd_fail(int count, char** words) {
  FailWords fail;
  FailWordsError error = words_parse_fail(count, words, &fail);
  // Handled apart from the table below because a wrong number of words has no single word at fault
  // to quote.
  if (error == FAIL_WORDS_COUNT) {
    return control_bad_words("fail takes FUNCTION DETAIL [COUNT]");
  }
  if (error != FAIL_WORDS_OK) {
    // The message around the word at fault, by error.
    const char* const around[][2] = {{"unknown function '", "'"},
                                     {"bad detail '", "' (0 to 65535)"},
                                     {"bad count '", "' (0 to 65535)"}};
    // The table has no rows for success or a wrong word count, so the index is taken from the
    // first error that names a word: FAIL_WORDS_FUNCTION gives row 0. The rows must follow the
    // order of the error values from there.
    int at = error - FAIL_WORDS_FUNCTION;
    return control_bad_words(std::string(around[at][0]) + fail.fault + around[at][1]);
  }
  Schedule schedule = {fail.failure, true};
  HostedState state;
  state_change(&state, schedule_failure, &schedule);
  if (!schedule.room) {
    fprintf(stderr, "nimba: ");
    // STATUS_NO_ROOM is itself a format string that takes the number of slots, so the program's
    // name is printed by a call of its own.
    fprintf(stderr, STATUS_NO_ROOM, FAILURE_SLOTS);
    return NIMBA_EXIT_FAILED;
  }
  return NIMBA_EXIT_OK;
}

int cmd_advance(int count, char** words) {
  uint32_t ms;
  if (count != 1) {
    return control_bad_words("advance takes MS");
  }
  // The clock only moves forward: the number is parsed as unsigned, and load or reset is what sets
  // the offset back to 0.
  if (!words_number(words[0], 0x7FFFFFFF, &ms)) {
    return control_bad_words(std::string("bad milliseconds '") + words[0] + "' (0 to 2147483647)");
  }
  Advance advance = {ms, true};
  HostedState state;
  state_change(&state, advance_clock, &advance);
  // The limit applies to the sum of all advances since the last load or reset, so a step that is
  // valid by itself can still be refused here.
  if (!advance.fits) {
    fprintf(stderr, "nimba: the clock offset cannot pass %lld ms\n",
            static_cast<long long>(STATE_OFFSET_MAX));
    return NIMBA_EXIT_FAILED;
  }
  return NIMBA_EXIT_OK;
}

// The renderer hands over its finished lines here. They go through "%s" so that a percent sign in
// one is not taken for a format, and through plat_printf like the other commands' output, which
// main flushes and checks at the end.
void print_text(const char* text) {
  plat_printf("%s", text);
}

// A signed number for --transpose: -12 to 12.
bool semitones_word(const char* word, int16_t* semitones) {
  // The sign is taken off first and the rest parsed as an unsigned number up to 12, so "-5" is
  // parsed as 5 and then negated. On failure `*semitones` keeps its old value.
  bool negative = word[0] == '-';
  uint32_t value;
  if (!words_number(word + (negative ? 1 : 0), 12, &value)) {
    return false;
  }
  *semitones = static_cast<int16_t>(negative ? -static_cast<int32_t>(value) : value);
  return true;
}

// `nimba render`: the file played through the model on a state of its own, not the driver's;
// its MIDI file is kept in this process, and the output hooks hand their items to the renderer.
// With --fm or --wav the OPL's side of it instead: MIDI through the FM synthesizer.
int cmd_render(int count, char** words) {
  RenderOptions options = {0, 0, 0, MIDI_FORMAT_NONE, MIDI_DEVICE_MPU, 1};
  OplRenderWords opl = {nullptr, false, nullptr};
  // Set by each of --fm, --opl2, --bank and --wav, so giving a bank or a WAV file selects the OPL
  // rendering even without --fm.
  bool on_opl = false;
  const char* file = nullptr;
  for (int i = 0; i < count; i++) {
    uint32_t value = 0;
    bool tempo = strcmp(words[i], "--tempo") == 0;
    bool repeat = strcmp(words[i], "--repeat") == 0;
    bool transpose = strcmp(words[i], "--transpose") == 0;
    bool midi_format = strcmp(words[i], "--midifmt") == 0;
    bool named = strcmp(words[i], "--bank") == 0 || strcmp(words[i], "--wav") == 0;
    if (strcmp(words[i], "--fm") == 0 || strcmp(words[i], "--opl2") == 0) {
      // The third character tells the two words apart: "--opl2" has an 'o' there and "--fm" an
      // 'f'. The old value is kept in the expression so that a later --fm does not undo an --opl2.
      opl.opl2 = opl.opl2 || words[i][2] == 'o';
      on_opl = true;
      continue;
    }
    // What is no option must be the file, and there can be one only. A leading dash is refused
    // even for the first such word, so a mistyped option is reported instead of being opened as a
    // file.
    if (!tempo && !repeat && !transpose && !midi_format && !named) {
      if (file != nullptr || words[i][0] == '-') {
        return control_bad_words(std::string("unknown word '") + words[i] + "' after render");
      }
      file = words[i];
      continue;
    }
    // From here on each option takes a value. This test has to come before any use of `words[i +
    // 1]`.
    if (i + 1 == count) {
      return control_bad_words(std::string("a value is missing after ") + words[i]);
    }
    if (midi_format) {
      // The position in the name table serves as the format's number, so the order of that table
      // matters here.
      int format = text_lookup(status_midi_format_names, words[i + 1]);
      if (format < 0) {
        return control_bad_words(std::string("bad value '") + words[i + 1] +
                                 "' of --midifmt (GENERAL, BASIC or EXTENDED)");
      }
      options.midi_format = static_cast<uint16_t>(format);
      i++;
      continue;
    }
    // 'b' at the third character means --bank, otherwise the word is --wav. The value is kept as a
    // pointer into the argument list, without a copy, and is not checked here.
    if (named) {
      (words[i][2] == 'b' ? opl.bank : opl.wav) = words[i + 1];
      on_opl = true;
    } else if (transpose ? !semitones_word(words[i + 1], &options.transpose)
                         : !words_number(words[i + 1], 0xFFFF, &value)) {
      return control_bad_words(std::string("bad value '") + words[i + 1] + "' of " + words[i] +
                               (transpose ? " (-12 to 12)" : " (0 to 65535)"));
    }
    // A transposition has already been stored by semitones_word, so only these two still need
    // `value`. The parser's limit of 0xFFFF makes both casts exact.
    if (tempo) {
      options.tempo = static_cast<uint16_t>(value);
    } else if (repeat) {
      options.repeat = static_cast<uint16_t>(value);
    }
    // Steps over the value just used; the --midifmt branch does this itself before it continues.
    i++;
  }
  if (file == nullptr) {
    return control_bad_words(
        "render takes FILE [--tempo PERCENT] [--transpose N] [--repeat N] [--fm] [--opl2] "
        "[--bank FILE] [--wav OUT.WAV]");
  }
  // The OPL path leaves before the output hooks and the state below are set up.
  if (on_opl) {
    return render_on_opl(file, &options, &opl);
  }
  // Static storage starts out zeroed and keeps the state off the stack.
  static NimbaState state;
  static const MusicOutput renderer = {render_midi, render_opl, render_marker};
  // Must come before the rendering: otherwise the music loaded for it would go to the copies
  // beside the driver's state file.
  music_store_keep_in_memory();
  music_output = &renderer;
  uint16_t detail = 0;
  RenderResult result = render_music(&state, file, &options, print_text, &detail);
  // The hooks are in place just for the rendering, so nothing played later in this process can
  // reach the renderer.
  music_output = nullptr;
  // Whether an option suits the file depends on the file's kind, which is known only once
  // render_music has looked at it. The mismatch is still a mistake in the words, so it ends with
  // the status for bad words.
  if (result == RENDER_FM_OPTIONS) {
    return control_bad_words("--tempo, --transpose and --repeat are for SQX files");
  }
  if (result == RENDER_MIDI_OPTIONS) {
    return control_bad_words("--midifmt is for MIDI files");
  }
  if (result == RENDER_REFUSED) {
    return report_refused(file, detail);
  }
  return NIMBA_EXIT_OK;
}

int cmd_help(int count, char** words) {
  // "functions" counts only as the sole word; with anything behind it, the test below reports
  // "functions" itself as unknown.
  if (count == 1 && strcmp(words[0], "functions") == 0) {
    status_print_functions();
    return NIMBA_EXIT_OK;
  }
  if (count > 0) {
    return no_more_words("help", count, words);
  }
  plat_printf("%s", USAGE);
  return NIMBA_EXIT_OK;
}

// The commands: a name table ending with its empty entry beside the handlers.
const char* const command_names[] = {"status",  "load",     "unload",    "reset",  "fail",
                                     "advance", "make-sqx", "make-midi", "render", "help",
                                     "--help",  "-h",       ""};
// Handler i belongs to command_names[i], so a new command needs an entry at the same position in
// both tables. The three spellings of help share one handler.
int (*const command_handlers[])(int, char**) = {
    cmd_status,   cmd_load,      cmd_unload, cmd_reset, cmd_fail, cmd_advance,
    cmd_make_sqx, cmd_make_midi, cmd_render, cmd_help,  cmd_help, cmd_help};
// The extra 1 is the empty entry that ends the name table. This catches a missing entry, but not
// two entries in a different order.
static_assert(sizeof command_names / sizeof command_names[0] ==
                  sizeof command_handlers / sizeof command_handlers[0] + 1,
              "one handler per command name");

}  // namespace

// Picks the handler by name and turns its result into the exit status. A call without a command
// gets the help text too, but on standard error and with the status for bad words, so a script
// does not take it for success.
int main(int argc, char** argv) {
  if (argc < 2) {
    fputs(USAGE, stderr);
    return NIMBA_EXIT_BAD_WORDS;
  }
  int command = text_lookup(command_names, argv[1]);
  if (command < 0) {
    return control_bad_words(std::string("unknown command '") + argv[1] + "'");
  }
  // The program's name and the command are dropped, so a handler's `words[0]` is the first
  // argument after the command. `argc` is at least 2 here, so the count cannot be negative.
  int status = command_handlers[command](argc - 2, argv + 2);
  // Output that never reached its reader must not end as a success.
  if (!console_flush()) {
    fprintf(stderr, "nimba: cannot write to standard output\n");
    // Replaces the command's own status, even one that already told of a failure.
    return EXIT_OUTPUT_FAILED;
  }
  return status;
}

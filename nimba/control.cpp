// nimba: the control program of the Linux stand-in driver, for users and for tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/text.h"
#include "nimba/music_file.h"
#include "nimba/nimba.h"
#include "nimba/words.h"
#include "platform/hosted/state_file.h"

namespace {

// Runs one command per call against a simulated driver whose state is kept between calls. `main`
// picks a handler from two parallel tables and hands it the remaining words. The driver commands
// parse those words first and then change the HostedState inside a `state_update` callback, so bad
// words leave the state alone. The two make commands touch no driver state: they build a whole SQX
// or MIDI file in a string and write it at the end. Handlers return the process exit status, with
// `bad_words` supplying the one for faulty words.
const char USAGE[] =
    "Usage: nimba COMMAND [ARGUMENTS]\n"
    "Controls the stand-in NIMBA driver that mixctl and music talk to on Linux.\n"
    "\n"
    "Commands:\n"
    "  status                 show the driver: vector, sub-drivers, every source's levels and\n"
    "                         action, both music sides, pending failures, the clock offset\n"
    "  load [--vector N] [--without fm|aux|midi]... [--no-buffer fm|midi]...\n"
    "                         load the driver afresh (all state reset) on vector N (default\n"
    "                         0x9A; any 0x00 to 0xFF), leaving out the named sub-drivers or\n"
    "                         music buffers\n"
    "  unload                 remove the driver: no vector hooked, no signature in memory\n"
    "  reset                  back to a freshly loaded driver with the current options\n"
    "  fail FUNCTION DETAIL [COUNT]\n"
    "                         the next COUNT calls (default 1) of FUNCTION, a number such as\n"
    "                         0x0401 or a name such as AUX_SET_VOLUME, answer with the carry\n"
    "                         flag set and AX = DETAIL; COUNT 0 cancels\n"
    "  advance MS             move the driver's clock on by MS milliseconds (0 to 2147483647)\n"
    "  make-sqx FILE RATE [DELAY:CODE]...\n"
    "                         write an SQX file: base rate RATE ticks per second, then one\n"
    "                         event per word, DELAY ticks after the one before; CODE is a\n"
    "                         marker number, or 0 or \"end\" for the end of the music\n"
    "  make-midi FILE [--format N] [--division N | --smpte FPS:TPF] [--no-end] [ITEM]...\n"
    "                         write a standard MIDI file; ITEM is \"track\" (begin the next\n"
    "                         track) or DELTA:EVENT with EVENT one of note, off, program,\n"
    "                         tempo:MICROSECONDS, sysex, text, end; notes in a row use running\n"
    "                         status; a track without \"end\" gets one unless --no-end\n"
    "  help, --help, -h       show this text\n"
    "\n"
    "Numbers are decimal or hex with 0x. The state lives in the file named by NIMBA_STATE, else\n"
    "$XDG_STATE_HOME/nimba/state, else $HOME/.local/state/nimba/state; a missing file is created\n"
    "with the driver loaded. Exit status: 0 done, 1 failed, 2 bad words, 3 damaged state file.\n";

// Indexed by source number, so the order must match the SOURCE_ values and there must be a name
// for each of the NIMBA_SOURCES entries that `cmd_status` walks.
const char* const source_names[] = {"Master", "Voice", "Music", "CD", "Line", "Mic"};
const char* const midi_format_names[] = {"GENERAL", "BASIC", "EXTENDED"};

// Returns the exit status as well as printing, so a handler can leave with `return bad_words(...)`
// in one step.
int bad_words(const std::string& message) {
  fprintf(stderr, "nimba: %s\n", message.c_str());
  fprintf(stderr, "Try 'nimba --help'.\n");
  return NIMBA_EXIT_BAD_WORDS;
}

// Pads to at least four digits, so 0x41 gives 0x0041. A larger value widens the text, and even
// eight digits fit the buffer.
std::string hex4(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// Walks three tables side by side by the same index, up to the empty entry that ends
// `words_sides`. A mask that matches no entry gives "none" rather than an empty string, so the
// status line is never left blank.
std::string names_of(uint16_t mask) {
  std::string names;
  for (int i = 0; words_sides[i][0] != '\0'; i++) {
    if (mask & words_side_masks[i]) {
      names += names.empty() ? "" : " ";
      names += words_side_names[i];
    }
  }
  return names.empty() ? "none" : names;
}

const char* phase_name(uint16_t phase) {
  switch (phase) {
    case PHASE_DEFINED:
      return "defined";
    case PHASE_RUNNING:
      return "running";
    case PHASE_PAUSED:
      return "paused";
    default:
      return "none";
  }
}

void print_source(const NimbaState& state, uint16_t index) {
  const NimbaSource& source = state.sources[index];
  // The microphone has a single level, not a left and right pair, and no pan, so it must leave
  // before the volume is split into bytes.
  if (index == SOURCE_MIC) {
    printf("source %s: level %u\n", source_names[index], source.volume);
    return;
  }
  // The volume word holds left in the high byte and right in the low byte: 0xC880 prints as
  // 200,128.
  printf("source %s: volume %u,%u pan %d action ", source_names[index], reg_high(source.volume),
         reg_low(source.volume), source.pan);
  const NimbaAction& action = source.action;
  if (action.phase == PHASE_NONE) {
    printf("none\n");
    return;
  }
  if (action.type == ACTION_FADE) {
    printf("fade %s (to %u,%u", phase_name(action.phase), reg_high(action.end),
           reg_low(action.end));
  } else {
    // Pan positions can be negative but are stored in unsigned words, so both ends go through
    // `reg_signed` before printing.
    printf("pan %s (%d to %d", phase_name(action.phase), reg_signed(action.begin),
           reg_signed(action.end));
  }
  printf(", %u ms, repeat %u, yoyo %s)", action.duration, action.repeat,
         action.yoyo ? "on" : "off");
  if (action.phase == PHASE_RUNNING || action.phase == PHASE_PAUSED) {
    // `runs_done` counts finished runs, so the run in progress is one more: with 0 done this
    // prints run 1.
    printf(" run %u at %lu ms", action.runs_done + 1, static_cast<unsigned long>(action.run_ms));
  }
  printf("\n");
}

// `fm` selects both the buffer size and the set of fields shown. The buffer line is printed before
// the loaded check because a side can have a buffer and hold no music.
void print_music(const char* side, const NimbaMusic& music, bool fm) {
  if (music.allocated) {
    printf("%s buffer: %u bytes\n", side, fm ? FM_BUFFER_SIZE : MIDI_BUFFER_SIZE);
  } else {
    printf("%s buffer: none\n", side);
  }
  if (!music.loaded) {
    printf("%s music: none\n", side);
    return;
  }
  const char* phase = music.phase == PHASE_RUNNING  ? "playing"
                      : music.phase == PHASE_PAUSED ? "paused"
                                                    : "stopped";
  printf("%s music: %s, %lu bytes", side, music.name, static_cast<unsigned long>(music.size));
  if (!fm) {
    printf(" (%lu kept)", static_cast<unsigned long>(music.stored));
  }
  printf(", %s, %lu ms", phase, static_cast<unsigned long>(music.played_ms));
  if (fm) {
    printf(", tick %lu, marker ", static_cast<unsigned long>(music.ticks));
    // Marker 0 means that no marker has been passed, which is why it prints as a word and not as a
    // number.
    if (music.marker != 0) {
      printf("%u", music.marker);
    } else {
      printf("none");
    }
    printf(", rate %u, divisor %lu, transpose %d, repeat %u, repeats left %u\n", music.base_rate,
           static_cast<unsigned long>(music.divisor), music.transpose, music.repeat,
           music.repeats_left);
  } else {
    printf(" of %lu, file format %u, tracks %u, division %s\n",
           static_cast<unsigned long>(music.duration_ms), music.file_format, music.tracks,
           hex4(music.division).c_str());
  }
}

// Names only the first surplus word. With no words left it returns the OK status, though its
// callers here come only when there is at least one.
int no_more_words(const char* command, int count, char** words) {
  if (count > 0) {
    return bad_words(std::string("unknown word '") + words[0] + "' after " + command);
  }
  return NIMBA_EXIT_OK;
}

int cmd_status(int count, char** words) {
  if (count > 0) {
    return no_more_words("status", count, words);
  }
  HostedState state;
  // The sync has to run before anything is printed, as it does before an interrupt is served, so
  // that the times and phases shown are current. A driver that is not loaded is shown as it was
  // left.
  state_update(&state, [](HostedState* hosted) {
    if (hosted->nimba.loaded) {
      nimba_sync(&hosted->nimba);
    }
  });
  const NimbaState& nimba = state.nimba;
  std::string error;
  printf("state file: %s\n", state_file_path(&error).c_str());
  printf("driver: %s\n", nimba.loaded ? "loaded" : "not loaded");
  printf("vector: 0x%02X\n", nimba.vector);
  printf("installed: %s\n", names_of(nimba.installed).c_str());
  for (uint16_t index = 0; index < NIMBA_SOURCES; index++) {
    print_source(nimba, index);
  }
  print_music("fm", nimba.fm, true);
  print_music("midi", nimba.midi, false);
  // The bound matches the three entries of `midi_format_names`; a larger number is still printed,
  // with a question mark in place of its name.
  printf("midi format: %u %s\n", nimba.midi_format,
         nimba.midi_format <= 2 ? midi_format_names[nimba.midi_format] : "?");
  bool any = false;
  for (const NimbaFailure& failure : nimba.failures) {
    // A count of 0 marks a free slot. `take_failure` counts a slot down to that value, so used-up
    // failures drop out of the list by themselves.
    if (failure.count == 0) {
      continue;
    }
    const char* name = nimba_function_name(failure.function);
    // A function with a known name prints as the name with its number in brackets, any other as
    // the number alone.
    printf("failure: %s%s%s%s detail %u, %u more call%s\n", name ? name : "", name ? " (" : "",
           hex4(failure.function).c_str(), name ? ")" : "", failure.detail, failure.count,
           failure.count == 1 ? "" : "s");
    any = true;
  }
  if (!any) {
    printf("failure: none\n");
  }
  printf("clock offset: %lld ms\n", static_cast<long long>(state.clock_offset_ms));
  return NIMBA_EXIT_OK;
}

int cmd_load(int count, char** words) {
  LoadWords load;
  LoadWordsError error = words_parse_load(count, words, 0, &load);
  if (error != LOAD_WORDS_OK) {
    // The message around the word at fault, by error.
    const char* const around[][2] = {{"", ""},
                                     {"'", "' needs a value"},
                                     {"bad vector '", "' (0 to 255)"},
                                     {"bad sub-driver '", "' (fm, aux or midi)"},
                                     {"bad music side '", "' (fm or midi)"},
                                     {"unknown word '", "' after load"}};
    // The error value is the row in `around`, so the rows must stay in the order of
    // LoadWordsError. Row 0 only holds the place of LOAD_WORDS_OK, which never gets here.
    return bad_words(std::string(around[error][0]) + load.fault + around[error][1]);
  }
  const NimbaOptions& options = load.options;
  HostedState state;
  // `nimba_load` clears the whole NimbaState, so levels, music and pending failures are lost. The
  // clock offset lies beside it in HostedState and is not part of what is cleared.
  state_update(&state, [&options](HostedState* hosted) { nimba_load(&hosted->nimba, &options); });
  return NIMBA_EXIT_OK;
}

int cmd_unload(int count, char** words) {
  if (count > 0) {
    return no_more_words("unload", count, words);
  }
  HostedState state;
  // Only the flag changes. The vector, sub-drivers and other options keep their values, and
  // `nimba_reset` builds its options from them.
  state_update(&state, [](HostedState* hosted) { hosted->nimba.loaded = 0; });
  return NIMBA_EXIT_OK;
}

int cmd_reset(int count, char** words) {
  if (count > 0) {
    return no_more_words("reset", count, words);
  }
  HostedState state;
  // A reset goes through `nimba_load`, which sets `loaded`, so this also brings back a driver that
  // was unloaded.
  state_update(&state, [](HostedState* hosted) { nimba_reset(&hosted->nimba); });
  return NIMBA_EXIT_OK;
}

int cmd_fail(int count, char** words) {
  FailWords fail;
  FailWordsError error = words_parse_fail(count, words, &fail);
  // Handled apart from the other errors because a wrong number of words leaves no single word to
  // quote.
  if (error == FAIL_WORDS_COUNT) {
    return bad_words("fail takes FUNCTION DETAIL [COUNT]");
  }
  if (error != FAIL_WORDS_OK) {
    // The message around the word at fault, by error.
    const char* const around[][2] = {{"unknown function '", "'"},
                                     {"bad detail '", "' (0 to 65535)"},
                                     {"bad count '", "' (0 to 65535)"}};
    // Turns the error into a row number, with FAIL_WORDS_FUNCTION as row 0. The rows must follow
    // the order of the enum from there on.
    int at = error - FAIL_WORDS_FUNCTION;
    return bad_words(std::string(around[at][0]) + fail.fault + around[at][1]);
  }
  // Captured by reference so the callback can report whether a slot was found; it is read only
  // after `state_update` has returned.
  bool room = true;
  HostedState state;
  state_update(&state, [&](HostedState* hosted) {
    room = words_schedule_failure(&hosted->nimba, fail.failure);
  });
  if (!room) {
    fprintf(stderr, "nimba: no room for another pending failure (at most %u functions)\n",
            FAILURE_SLOTS);
    return NIMBA_EXIT_FAILED;
  }
  return NIMBA_EXIT_OK;
}

int cmd_advance(int count, char** words) {
  uint32_t ms;
  if (count != 1) {
    return bad_words("advance takes MS");
  }
  if (!words_number(words[0], 0x7FFFFFFF, &ms)) {
    return bad_words(std::string("bad milliseconds '") + words[0] + "' (0 to 2147483647)");
  }
  HostedState state;
  // Offsets add up over calls: advancing by 500 and then by 250 moves the clock by 750. Nothing is
  // synced here, so the driver's own fields do not change yet.
  state_update(&state, [ms](HostedState* hosted) { hosted->clock_offset_ms += ms; });
  return NIMBA_EXIT_OK;
}

// Replaces an existing file. Both callers parse every word before they come here, so a bad word
// leaves an older file untouched.
bool write_file(const char* name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing comes before the test because it flushes the buffered bytes, and an error such as a
  // full disk may show only then.
  out.close();
  if (!out) {
    fprintf(stderr, "nimba: cannot write '%s': %s\n", name, strerror(errno));
    return false;
  }
  return true;
}

// Lowest byte first, as SQX wants it: 0x1234 in two bytes becomes 34 12. Bits above `count` bytes
// are dropped, so callers bound the value first.
void put_little(std::string* bytes, uint32_t value, int count) {
  for (int i = 0; i < count; i++) {
    bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// Highest byte first, as MIDI files want it: 500000 in three bytes becomes 07 A1 20.
void put_big(std::string* bytes, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; i--) {
    bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// Writes a MIDI variable-length quantity: seven bits per byte, highest group first, with the top
// bit set on all but the last byte. The groups are collected lowest first and then written
// backwards: 200 gives groups 48 and 01, written as 81 48. Five groups are enough for 32 bits, and
// the do loop makes 0 come out as one zero byte.
void put_quantity(std::string* bytes, uint32_t value) {
  char groups[5];
  int count = 0;
  do {
    groups[count++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) {
    bytes->push_back(static_cast<char>(groups[--count] | 0x80));
  }
  bytes->push_back(groups[0]);
}

int cmd_make_sqx(int count, char** words) {
  if (count < 2) {
    return bad_words("make-sqx takes FILE RATE [DELAY:CODE]...");
  }
  uint32_t rate;
  if (!words_number(words[1], 0xFFFF, &rate)) {
    return bad_words(std::string("bad rate '") + words[1] + "' (0 to 65535)");
  }
  // The header comes to 16 bytes: the four letters, eight zeros, the rate and two more zeros. Each
  // event then adds four bytes.
  std::string bytes = "SQXD" + std::string(8, '\0');
  put_little(&bytes, rate, 2);
  bytes += std::string(2, '\0');
  for (int i = 2; i < count; i++) {
    std::string word = words[i];
    size_t colon = word.find(':');
    // `code` starts at 0 because the word "end" skips the number parsing and leaves it so: 10:end
    // is written as 0A 00 00 00.
    uint32_t delay, code = 0;
    std::string code_word = colon == std::string::npos ? "" : word.substr(colon + 1);
    if (colon == std::string::npos ||
        !words_number(word.substr(0, colon).c_str(), 0xFFFF, &delay) ||
        (code_word != "end" && !words_number(code_word.c_str(), 0xFFFF, &code))) {
      return bad_words("bad event '" + word + "' (DELAY:CODE, each 0 to 65535, CODE may be end)");
    }
    put_little(&bytes, delay, 2);
    put_little(&bytes, code, 2);
  }
  return write_file(words[0], bytes) ? NIMBA_EXIT_OK : NIMBA_EXIT_FAILED;
}

// One MIDI track being written, with its running status.
struct TrackWriter {
  std::string bytes;
  // Zero means no running status. MIDI status bytes have their top bit set, so the first channel
  // event never matches it and writes its status.
  uint8_t running = 0;
  bool ended = false;

  // Leaves out the status byte when it equals the one before. The items 0:note 96:note become 00
  // 90 3C 64 and then 60 3C 64.
  void channel(uint32_t delta, uint8_t status, const std::string& data) {
    put_quantity(&bytes, delta);
    if (status != running) {
      bytes.push_back(static_cast<char>(status));
      running = status;
    }
    bytes += data;
  }
  void other(uint32_t delta, const std::string& event) {
    put_quantity(&bytes, delta);
    bytes += event;
    // Meta and sysex events cancel running status in a MIDI file, so the next channel event must
    // write its status byte again.
    running = 0;
  }
};

int cmd_make_midi(int count, char** words) {
  if (count < 1) {
    return bad_words("make-midi takes FILE [OPTIONS] [ITEM]...");
  }
  // Marks that no format was given. The parser stops at 0xFFFF, so no typed value can equal it.
  uint32_t format = 0xFFFFFFFF;
  uint32_t division = 96;
  bool auto_end = true;
  // One track exists from the start and takes the items before any "track" word. A leading "track"
  // therefore leaves the first one without items.
  std::vector<TrackWriter> tracks(1);
  for (int i = 1; i < count; i++) {
    std::string word = words[i];
    // Must come before the branches below, which step `i` forward and read the next word without
    // checking again.
    if ((word == "--format" || word == "--division" || word == "--smpte") && i + 1 >= count) {
      return bad_words("'" + word + "' needs a value");
    }
    if (word == "--format") {
      if (!words_number(words[++i], 0xFFFF, &format)) {
        return bad_words(std::string("bad format '") + words[i] + "'");
      }
    } else if (word == "--division") {
      // The limit keeps the top bit clear, which marks the division as ticks per quarter note;
      // SMPTE timing sets that bit.
      if (!words_number(words[++i], 0x7FFF, &division)) {
        return bad_words(std::string("bad division '") + words[i] + "' (0 to 32767)");
      }
    } else if (word == "--smpte") {
      std::string value = words[++i];
      size_t colon = value.find(':');
      uint32_t fps, tpf;
      if (colon == std::string::npos || !words_number(value.substr(0, colon).c_str(), 127, &fps) ||
          !words_number(value.substr(colon + 1).c_str(), 255, &tpf)) {
        return bad_words("bad SMPTE timing '" + value + "' (FPS:TICKS)");
      }
      // The high byte is the frame rate negated in two's complement, the low byte the ticks per
      // frame: 25:40 gives E7 and 28, so 0xE728. It shares `division` with --division, so the
      // later option wins.
      division = ((0x100 - fps) & 0xFF) << 8 | tpf;
    } else if (word == "--no-end") {
      auto_end = false;
    } else if (word == "track") {
      tracks.emplace_back();
    } else {
      size_t colon = word.find(':');
      uint32_t delta;
      if (colon == std::string::npos ||
          !words_number(word.substr(0, colon).c_str(), 0x0FFFFFFF, &delta)) {
        return bad_words("bad item '" + word + "' (track or DELTA:EVENT)");
      }
      std::string event = word.substr(colon + 1);
      // Fetched anew for each item, since adding a track can move the vector's elements and leave
      // an older reference dangling.
      TrackWriter& track = tracks.back();
      uint32_t tempo;
      if (event == "note") {
        track.channel(delta, 0x90, std::string("\x3C\x64", 2));
      } else if (event == "off") {
        track.channel(delta, 0x80, std::string("\x3C\x40", 2));
      } else if (event == "program") {
        track.channel(delta, 0xC0, std::string("\x05", 1));
      } else if (event.rfind("tempo:", 0) == 0 &&
                 words_number(event.substr(6).c_str(), 0xFFFFFF, &tempo) && tempo > 0) {
        // For tempo:500000 the event is FF 51 03 07 A1 20. The value has three bytes, hence the
        // 0xFFFFFF limit; zero or an unreadable number falls through to the bad event message.
        std::string meta("\xFF\x51\x03", 3);
        put_big(&meta, tempo, 3);
        track.other(delta, meta);
      } else if (event == "sysex") {
        track.other(delta, std::string("\xF0\x03\x7E\x01\xF7", 5));
      } else if (event == "text") {
        // The literal is split because a hex escape takes every hex digit that follows, and the d
        // and e of the text would be read as part of \x04.
        track.other(delta, std::string("\xFF\x01\x04"
                                       "demo",
                                       7));
      } else if (event == "end") {
        // The explicit length keeps the final zero byte, at which a plain C string would end.
        track.other(delta, std::string("\xFF\x2F\x00", 3));
        track.ended = true;
      } else {
        return bad_words("bad event '" + event +
                         "' (note, off, program, tempo:MICROSECONDS, sysex, text, end)");
      }
    }
  }
  if (format == 0xFFFFFFFF) {
    // Format 0 holds exactly one track, so several tracks need format 1. A format given by the
    // user is written as it stands, whatever the number of tracks.
    format = tracks.size() > 1 ? 1 : 0;
  }
  std::string bytes = "MThd";
  put_big(&bytes, 6, 4);
  put_big(&bytes, format, 2);
  put_big(&bytes, static_cast<uint32_t>(tracks.size()), 2);
  put_big(&bytes, division, 2);
  for (TrackWriter& track : tracks) {
    // The end event must go in before the chunk length is taken below, or the length would be
    // three data bytes and a delta short.
    if (auto_end && !track.ended) {
      track.other(0, std::string("\xFF\x2F\x00", 3));
    }
    bytes += "MTrk";
    // Counts only the events, not the eight bytes of the chunk's name and length.
    put_big(&bytes, static_cast<uint32_t>(track.bytes.size()), 4);
    bytes += track.bytes;
  }
  return write_file(words[0], bytes) ? NIMBA_EXIT_OK : NIMBA_EXIT_FAILED;
}

int cmd_help(int, char**) {
  fputs(USAGE, stdout);
  return NIMBA_EXIT_OK;
}

// The commands: a name table ending with its empty entry beside the handlers.
const char* const command_names[] = {"status",   "load",      "unload", "reset",  "fail", "advance",
                                     "make-sqx", "make-midi", "help",   "--help", "-h",   ""};
// Matched to `command_names` by position, so a new command needs its entry at the same place in
// both. The assertion below compares only the number of entries, not their order.
int (*const command_handlers[])(int, char**) = {
    cmd_status,   cmd_load,      cmd_unload, cmd_reset, cmd_fail, cmd_advance,
    cmd_make_sqx, cmd_make_midi, cmd_help,   cmd_help,  cmd_help};
static_assert(sizeof command_names / sizeof command_names[0] ==
                  sizeof command_handlers / sizeof command_handlers[0] + 1,
              "one handler per command name");

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // Without a command the usage goes to the error stream with the bad words status, while asking
    // for help prints it to standard output and succeeds.
    fputs(USAGE, stderr);
    return NIMBA_EXIT_BAD_WORDS;
  }
  for (int i = 0; command_names[i][0] != '\0'; i++) {
    if (strcmp(command_names[i], argv[1]) == 0) {
      // Skips the program name and the command, so a handler's `words[0]` is the first argument
      // after the command.
      return command_handlers[i](argc - 2, argv + 2);
    }
  }
  return bad_words(std::string("unknown command '") + argv[1] + "'");
}

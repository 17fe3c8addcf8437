// The stand-in driver's status report, printed through the platform's console.
#include "status.h"

#include "driver.h"
#include "platform.h"
#include "words.h"

// Turns a driver state into text lines through plat_printf, reading the state and never changing
// it. status_print sets the order of the report and hands each part to a helper, which finishes
// every line it begins, so the parts can follow one another without separators. Numbers from the
// state become words through tables indexed by source, format or phase, which is why the order of
// the entries matters. status_print_functions stands apart: it needs no state and lists the
// function table.
const char* const status_source_names[] = {"Master", "Voice", "Music", "CD", "Line", "Mic"};
static_assert(sizeof status_source_names / sizeof status_source_names[0] == NIMBA_SOURCES,
              "one name per source");

const char* const status_midi_format_names[] = {"GENERAL", "BASIC", "EXTENDED", ""};
// The closing empty entry is not counted: four entries give 3, so formats 0 to 2 have a name.
static const uint16_t MIDI_FORMATS = sizeof status_midi_format_names / sizeof(const char*) - 1;
static_assert(MIDI_FORMATS == MIDI_FORMAT_EXTENDED + 1, "one name per MIDI format");

const char STATUS_NO_ROOM[] = "no room for another pending failure (at most %u functions)\n";

const char* status_phase_name(uint16_t phase) {
  static const char* const names[] = {"none", "defined", "running", "paused"};
  // The phase is unsigned, so this one comparison keeps the index inside the table; the names must
  // stay in the order of the PHASE_ values.
  return phase <= PHASE_PAUSED ? names[phase] : "?";
}

static void print_mask(const char* label, uint16_t mask) {
  plat_printf("%s:", label);
  bool any = false;
  // The three tables run in parallel, and the empty string in words_sides ends the walk for all of
  // them.
  for (int i = 0; words_sides[i][0] != '\0'; i++) {
    if (mask & words_side_masks[i]) {
      plat_printf(" %s", words_side_names[i]);
      any = true;
    }
  }
  // A mask of 0, or one with only bits that the table lacks, gives "none"; unlisted bits are
  // otherwise passed over.
  plat_printf("%s\n", any ? "" : " none");
}

// One line of levels, and for a source with an action a second line with what it does, so that
// each fits 80 columns.
static void print_source(const NimbaState* state, uint16_t index) {
  const NimbaSource& source = state->sources[index];
  const char* name = status_source_names[index];
  if (index == SOURCE_MIC) {
    // The microphone has one level, so its volume is printed whole, while the other sources' is
    // split in two.
    plat_printf("source %s: level %u\n", name, source.volume);
    return;
  }
  const NimbaAction& action = source.action;
  plat_printf("source %s: volume %u,%u pan %d action ", name, reg_high(source.volume),
              reg_low(source.volume), source.pan);
  if (action.phase == PHASE_NONE) {
    plat_printf("none\n");
    return;
  }
  // Any type other than ACTION_FADE is reported as a pan.
  plat_printf("%s %s\n", action.type == ACTION_FADE ? "fade" : "pan",
              status_phase_name(action.phase));
  if (action.type == ACTION_FADE) {
    // A fade's end holds two levels packed like the volume; a pan's begin and end are single
    // signed positions.
    plat_printf("action %s: to %u,%u", name, reg_high(action.end), reg_low(action.end));
  } else {
    plat_printf("action %s: %d to %d", name, reg_signed(action.begin), reg_signed(action.end));
  }
  plat_printf(", %u ms, repeat %u, yoyo %s", action.duration, action.repeat,
              action.yoyo ? "on" : "off");
  // A merely defined action has no current run to show. Runs are counted from 1 here: with
  // runs_done at 0 this prints "run 1".
  if (action.phase == PHASE_RUNNING || action.phase == PHASE_PAUSED) {
    plat_printf(", run %u at %lu ms", action.runs_done + 1,
                static_cast<unsigned long>(action.run_ms));
  }
  plat_printf("\n");
}

// The buffer, the music and how it plays, in lines that fit 80 columns.
static void print_music(const char* side, const NimbaMusic& music, bool fm) {
  // Buffer and music are tested separately, so a buffer without music still shows its size.
  if (music.allocated) {
    plat_printf("%s buffer: %u bytes\n", side, fm ? FM_BUFFER_SIZE : MIDI_BUFFER_SIZE);
  } else {
    plat_printf("%s buffer: none\n", side);
  }
  if (!music.loaded) {
    plat_printf("%s music: none\n", side);
    return;
  }
  // Music that is not playing ended by itself or was stopped (or has not played yet).
  const char* phase = music.phase == PHASE_RUNNING  ? "playing"
                      : music.phase == PHASE_PAUSED ? "paused"
                      : music.ended                 ? "ended"
                                                    : "stopped";
  plat_printf("%s music: %s, %lu bytes, %s, %lu ms", side, music.name,
              static_cast<unsigned long>(music.size), phase,
              static_cast<unsigned long>(music.played_ms));
  if (fm) {
    plat_printf(", tick %lu, marker ", static_cast<unsigned long>(music.ticks));
    // Marker 0 stands for no marker.
    if (music.marker != 0) {
      plat_printf("%u\n", music.marker);
    } else {
      plat_printf("none\n");
    }
    plat_printf("%s play: rate %u, divisor %lu, transpose %d, repeat %u, repeats left %u\n", side,
                music.base_rate, static_cast<unsigned long>(music.divisor), music.transpose,
                music.repeat, music.repeats_left);
  } else {
    plat_printf(" of %lu\n", static_cast<unsigned long>(music.duration_ms));
    plat_printf("%s file: format %u, tracks %u, division 0x%04X, %lu bytes kept\n", side,
                music.file_format, music.tracks, music.division,
                static_cast<unsigned long>(music.stored));
  }
}

static void print_failures(const NimbaState* state) {
  bool any = false;
  for (const NimbaFailure& failure : state->failures) {
    // A count of 0 marks a free slot. Used slots may follow it, so the loop goes on instead of
    // stopping.
    if (failure.count == 0) {
      continue;
    }
    const char* name = nimba_function_name(failure.function);
    if (name != nullptr) {
      plat_printf("failure: %s (0x%04X)", name, failure.function);
    } else {
      plat_printf("failure: 0x%04X", failure.function);
    }
    plat_printf(" detail %u, %u more call%s\n", failure.detail, failure.count,
                failure.count == 1 ? "" : "s");
    any = true;
  }
  if (!any) {
    plat_printf("failure: none\n");
  }
}

// Why the last load was refused: MUSIC shows one message for every refusal, this tells them
// apart.
static void print_refusal(const NimbaRefusal& refusal) {
  if (refusal.detail == 0) {
    plat_printf("last refusal: none\n");
    return;
  }
  plat_printf("last refusal: %s load, ", refusal.side == MASK_FM ? "fm" : "midi");
  unsigned long where = refusal.where;
  // The meaning of `where` depends on the detail: a byte position, a number of tracks or the bytes
  // needed.
  switch (refusal.detail) {
    case DETAIL_BAD_MUSIC:
      plat_printf("file damaged at byte %lu\n", where);
      break;
    case DETAIL_TOO_MANY_TRACKS:
      plat_printf("%lu tracks, at most %u\n", where, MIDI_TRACKS_MAX);
      break;
    case DETAIL_NO_MEMORY:
      plat_printf("not enough memory: %lu bytes needed, %lu free\n", where,
                  static_cast<unsigned long>(refusal.free));
      break;
    default:
      plat_printf("detail %u\n", refusal.detail);
      break;
  }
}

void status_print(const NimbaState* state, long clock_offset_ms) {
  plat_printf("driver: %s\n", state->loaded ? "loaded" : "not loaded");
  plat_printf("vector: 0x%02X\n", state->vector);
  print_mask("installed", state->installed);
  for (uint16_t index = 0; index < NIMBA_SOURCES; index++) {
    print_source(state, index);
  }
  print_music("fm", state->fm, true);
  print_music("midi", state->midi, false);
  // The bound keeps a format of 3 or more from reaching the empty entry or reading past the table;
  // it prints "?".
  plat_printf(
      "midi format: %u %s\n", state->midi_format,
      state->midi_format < MIDI_FORMATS ? status_midi_format_names[state->midi_format] : "?");
  plat_printf("midi device: %s\n", state->midi_device == MIDI_DEVICE_FM
                                       ? "fm (the FM synthesizer on the OPL)"
                                       : "mpu (the MPU-401)");
  print_refusal(state->refusal);
  print_failures(state);
  plat_printf("clock offset: %ld ms\n", clock_offset_ms);
}

void status_print_functions(void) {
  plat_printf("The driver functions that fail takes, by name (any case) or number:\n");
  for (int i = 0; nimba_function_names[i][0] != '\0'; i++) {
    // The separator comes before each entry: nothing for entry 0, two spaces for 1, a line break
    // for 2. The last line is therefore still open after the loop, whether it holds one entry or
    // two.
    bool second = i % 2 == 1;
    plat_printf("%s  %-21s 0x%04X",
                second  ? "  "
                : i > 0 ? "\n"
                        : "",
                nimba_function_names[i], nimba_function_numbers[i]);
  }
  // Ends that open line.
  plat_printf("\n");
}

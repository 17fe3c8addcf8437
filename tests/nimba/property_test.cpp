// The model never leaves a state that the stand-in's own state check refuses: a few music files
// that once did, and the model driven with random calls, clock steps and random music files,
// good and damaged, with every state it leaves put to the check.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver.h"
#include "fake/fake_platform.h"
#include "music_file.h"
#include "nimba.h"
#include "nimba/kept_music.h"
#include "nimba/model_call.h"
#include "state_file.h"
#include "support/bytes.h"

namespace {

// The model reads its time from here alone, through nimba_now_ms, so time stands still until SetUp
// or a step of a test moves it. Both tests move it and then call nimba_sync, which brings the
// state up to the new time before the check looks at it.
uint32_t test_clock = 0;

}  // namespace

uint32_t nimba_now_ms(void) {
  return test_clock;
}

namespace {

using test_support::big;
using test_support::little;
using test_support::quantity;

const uint16_t NAME_OFFSET = 0x0400;
const FarAddress BLOCK_AT = {0x3000, 0x0010};

// Sixteen bytes, with the rate little-endian at offset 12; the events follow directly, four bytes
// each.
std::string sqx_header(uint16_t rate) {
  return "SQXD" + std::string(8, '\0') + little(rate, 2) + std::string(2, '\0');
}

// An OPL write takes two of these in a row: one with the delay and SQX_OPL, then one whose two
// words hold the register and the value.
std::string sqx_event(uint16_t delay, uint16_t code) {
  return little(delay, 2) + little(code, 2);
}

std::string midi_header(uint16_t format, uint16_t tracks, uint16_t division) {
  return "MThd" + big(6, 4) + big(format, 2) + big(tracks, 2) + big(division, 2);
}

// The length is taken from `events`, so a track built here has a true length even when its events
// are damaged; only damaged() can make the two disagree.
std::string midi_track(const std::string& events) {
  return "MTrk" + big(events.size(), 4) + events;
}

// The state the stand-in would write after each step, and its check's finding (null: good).
const char* check(const NimbaState& state) {
  // Static, so each call overwrites the same HostedState; the check sees a copy, and the state
  // under test goes on unchanged by it.
  static HostedState hosted;
  hosted.clock_offset_ms = 0;
  hosted.nimba = state;
  return state_check(&hosted);
}

class ModelStates : public ::testing::Test {
 protected:
  // The tests also call this themselves between cases and runs, so whatever could carry over from
  // one to the next must be set back here. The state is cleared before nimba_load, which therefore
  // starts from zeros and not from music of an earlier case.
  void SetUp() override {
    fake::reset();
    for (uint16_t kind = 0; kind < KEEP_KINDS; kind++) {
      kept_music::room[kind] = 0xFFFFFFFF;
      nimba_keep_release(kind);
    }
    kept_music::later = false;
    test_clock = 5000;
    state = NimbaState();
    NimbaOptions options = nimba_default_options();
    nimba_load(&state, &options);
  }

  NimbaRegs call(uint16_t function, uint16_t ax = 0, uint16_t dx = 0) {
    return model_call(&state, function, ax, dx);
  }

  NimbaRegs load(uint16_t function, const std::string& name) {
    // The name is poked with a closing zero byte, because poke is given a counted string and the
    // driver gets only the offset of the name, not its length.
    fake::poke(FarAddress{CALLER_DS, NAME_OFFSET}, name + std::string(1, '\0'));
    return call(function, NAME_OFFSET);
  }

  NimbaState state;
};

// One step of a scripted case: a call, or the clock moved on.
struct Step {
  uint16_t function;  // 0: the clock moves on by `value` ms
  const char* name;   // the music file of a load
  // For a load this is the ax it must give instead: 0 when the file is taken, or the detail of the
  // refusal. For other calls it is not read, and carry must be 0.
  uint32_t value;
};

struct FileCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<Step> steps;
};

TEST_F(ModelStates, MusicFilesThatOnceLeftARefusedState) {
  // A longer SQX that ends by itself, then a shorter one: its next event must lie within it.
  std::string longer = sqx_header(100);
  // Eight markers and an end, one tick apart: at 100 ticks a second the last is due after 90 ms,
  // so a clock step of 1000 ms plays past it. The shorter file has just two events, at 500 ms and
  // 1 s, so an event position kept from the longer one would lie outside it, while a step of 600
  // ms stops between its two.
  for (uint16_t i = 1; i <= 8; i++) {
    longer += sqx_event(1, i);
  }
  longer += sqx_event(1, SQX_END);
  const std::string shorter = sqx_header(100) + sqx_event(50, 1) + sqx_event(50, SQX_END);
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end. It is a delay of 0 and the end-of-track event.
  const std::string end_of_track = std::string("\x00\xFF\x2F\x00", 4);
  std::string many_tracks = midi_header(1, MIDI_TRACKS_MAX + 1, 96);
  // The bound is inclusive, so the file really holds the MIDI_TRACKS_MAX + 1 tracks that its
  // header declares, and the number of tracks is its only fault.
  for (uint16_t i = 0; i <= MIDI_TRACKS_MAX; i++) {
    many_tracks += midi_track(end_of_track);
  }
  const std::vector<FileCase> cases = {
      {"a MIDI file declaring 257 tracks",
       {{"MANY.MID", many_tracks}},
       {{MIDI_LOAD, "MANY.MID", DETAIL_TOO_MANY_TRACKS}}},
      {"a damaged MIDI header declaring 257 tracks",
       {{"BAD.MID", midi_header(3, MIDI_TRACKS_MAX + 1, 96)}},
       {{MIDI_LOAD, "BAD.MID", DETAIL_BAD_MUSIC}}},
      {"a short SQX loaded after a longer one ended",
       {{"LONG.SQX", longer}, {"SHORT.SQX", shorter}},
       {{FM_LOAD, "LONG.SQX", 0},
        {FM_PLAY, nullptr, 0},
        {0, nullptr, 1000},
        {FM_LOAD, "SHORT.SQX", 0},
        {FM_PLAY, nullptr, 0},
        {0, nullptr, 600}}},
      {"a short SQX refused after a longer one ended",
       {{"LONG.SQX", longer}, {"ODD.SQX", sqx_header(100) + sqx_event(5, SQX_OPL)}},
       {{FM_LOAD, "LONG.SQX", 0},
        {FM_PLAY, nullptr, 0},
        {0, nullptr, 1000},
        {FM_LOAD, "ODD.SQX", DETAIL_BAD_MUSIC}}},
      {"an SQX with a base rate of 1",
       {{"SLOW.SQX", sqx_header(1) + sqx_event(1, 7) + sqx_event(1, SQX_END)}},
       {{FM_LOAD, "SLOW.SQX", 0}, {FM_PLAY, nullptr, 0}, {0, nullptr, 1500}, {0, nullptr, 1000}}},
      {"an SQX with a base rate of 18",
       {{"SLOW.SQX", sqx_header(18) + sqx_event(9, 7) + sqx_event(9, SQX_END)}},
       {{FM_LOAD, "SLOW.SQX", 0}, {FM_PLAY, nullptr, 0}, {0, nullptr, 700}}},
  };
  for (const FileCase& c : cases) {
    // The framework runs SetUp once for the whole test, so each case after the first needs its own
    // call to start with a newly loaded driver.
    SetUp();
    for (const auto& file : c.files) {
      fake::files[file.first] = file.second;
    }
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& step = c.steps[i];
      if (step.function == 0) {
        test_clock += step.value;
        nimba_sync(&state);
      } else if (step.name != nullptr) {
        // A wrong result ends the whole test, as the later steps of a case rely on this one; a
        // refused state below is only noted, and the remaining steps and cases still run.
        ASSERT_EQ(load(step.function, step.name).ax, step.value) << c.what << ", step " << i;
      } else {
        ASSERT_EQ(call(step.function).carry, 0) << c.what << ", step " << i;
      }
      const char* problem = check(state);
      // The message is built only on failure, when `problem` is not null and can be printed.
      EXPECT_TRUE(problem == nullptr)
          << c.what << ", step " << i << ": the check refuses " << problem;
    }
  }
}

// Random music files, calls and clock steps, from a fixed seed.
class RandomDriver {
 public:
  // Each draw moves the generator on, so a draw added or dropped anywhere changes the files, calls
  // and clock steps that come after it in the test.
  explicit RandomDriver(uint32_t seed) : random_(seed) {}

  // Gives 0 to limit - 1. A limit of 0 gives 0 without a draw, which keeps the remainder from
  // dividing by zero.
  uint32_t below(uint32_t limit) { return limit == 0 ? 0 : random_() % limit; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  uint32_t any() { return random_(); }

  // A word that is often at an edge.
  uint16_t word() {
    static const uint16_t EDGES[] = {0,    1,    2,     3,      4,      5,     6,
                                     0x7F, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF};
    return chance(60) ? EDGES[below(sizeof EDGES / sizeof EDGES[0])]
                      : static_cast<uint16_t>(random_());
  }

  // An SQX file; one that is not `good` may hold what the loader refuses.
  std::string sqx(bool good) {
    static const uint16_t RATES[] = {1, 2, 17, 18, 19, 96, 100, 1000, 18000, 65535};
    uint16_t rate = chance(70) ? RATES[below(sizeof RATES / sizeof RATES[0])] : word();
    // word() can give 0, a rate that a good file must not have.
    if (good && rate == 0) {
      rate = 1;
    }
    std::string bytes = sqx_header(rate);
    // One file in twenty is long: 1100 events take at least 16 + 1100 * 4 = 4416 bytes, and more
    // with OPL writes, which are eight bytes each.
    uint32_t events = chance(5) ? 1100 : below(40);
    for (uint32_t i = 0; i < events; i++) {
      uint16_t delay = chance(80) ? static_cast<uint16_t>(below(20)) : word();
      uint32_t kind = below(10);
      if (kind < 4) {
        // When out of range is chosen, register and value both come from word(), which may still
        // happen to give valid ones; a file that is not good is therefore not certain to be
        // refused.
        bool in_range = good || chance(90);
        uint16_t reg = in_range ? static_cast<uint16_t>(below(SQX_LAST_REGISTER + 1)) : word();
        uint16_t value = in_range ? static_cast<uint16_t>(below(0x100)) : word();
        bytes += sqx_event(delay, SQX_OPL) + sqx_event(reg, value);
      } else if (kind == 4 && chance(50)) {
        // The loop goes on after an end event, so a file can have events behind its end, and
        // another file may have no end event at all.
        bytes += sqx_event(delay, SQX_END);
      } else {
        // Gives 1 to SQX_OPL - 1, so a marker can't be mistaken for an end event, whose code is 0,
        // or for an OPL write.
        bytes += sqx_event(delay, static_cast<uint16_t>(1 + below(SQX_OPL - 1)));
      }
    }
    return bytes;
  }

  // The events of one track; those of a track that is not `good` may be damaged.
  std::string midi_events(bool good) {
    std::string events;
    uint32_t count = below(30);
    for (uint32_t i = 0; i < count; i++) {
      // The mask keeps the delay within 28 bits, the most that a MIDI quantity of four bytes can
      // hold.
      events += quantity(chance(70) ? below(100) : any() & 0x0FFFFFFF);
      // A good track begins with a status byte; running status comes after one.
      uint32_t kind = good && i == 0 ? 0 : below(12);
      uint8_t channel = static_cast<uint8_t>(below(16));
      // 80h has the top bit set, which makes it a status byte where a data byte is due. In a track
      // that is not good, about one event in twenty draws it.
      uint8_t data = static_cast<uint8_t>(good || chance(95) ? below(128) : 0x80);
      if (kind < 5) {
        events.push_back(static_cast<char>(0x90 | channel));
        events.push_back(static_cast<char>(below(128)));
        events.push_back(static_cast<char>(data));
      } else if (kind == 5) {
        events.push_back(static_cast<char>(below(128)));
        events.push_back(static_cast<char>(data));
      } else if (kind == 6) {
        events.push_back(static_cast<char>(0xC0 | channel));
        events.push_back(static_cast<char>(data));
      } else if (kind == 7) {
        // A tempo of 1 to 2000000 microseconds a quarter: never 0, and within the three bytes that
        // the event has for it.
        events += std::string("\xFF\x51\x03", 3) + big(1 + below(2000000), 3);
      } else if (kind == 8) {
        std::string bytes(below(6), '\x11');
        events += std::string(1, chance(50) ? '\xF0' : '\xF7') + quantity(bytes.size()) + bytes;
      } else if (kind == 9) {
        events += std::string("\xFF\x01", 2) + quantity(3) + "abc";
      } else {
        // This can come before the last event, so bytes may follow the end of the track inside its
        // chunk; a track may also lack the event altogether.
        events += std::string("\xFF\x2F\x00", 3);
      }
    }
    return events;
  }

  // A MIDI file; one that is not `good` may hold what the loader refuses.
  std::string midi(bool good) {
    // Values with the top bit set count frames, not quarters: in E728h the high byte is -25 and
    // the low byte 40, so 25 frames of 40 ticks make 1000 ticks a second.
    static const uint16_t DIVISIONS[] = {1, 96, 480, 0x7FFF, 0xE728, 0xE250, 0xE301, 0xE801};
    bool usual = good || chance(85);
    uint16_t format = static_cast<uint16_t>(usual ? below(3) : below(5));
    uint16_t tracks = static_cast<uint16_t>(usual ? below(5) : below(30));
    uint16_t division = usual ? DIVISIONS[below(sizeof DIVISIONS / sizeof DIVISIONS[0])] : word();
    // In an unusual file the declared count is drawn apart from the real one, so the header may
    // promise more tracks than follow, or fewer.
    uint16_t declared = usual ? tracks : static_cast<uint16_t>(below(30));
    std::string bytes = midi_header(format, declared, division);
    for (uint16_t i = 0; i < tracks; i++) {
      if (chance(5)) {
        // A chunk of an unknown kind between the tracks, with a true length by which a reader can
        // step over it.
        bytes += "XTRA" + big(2, 4) + "zz";
      }
      bytes += midi_track(midi_events(good));
    }
    if (chance(3)) {
      bytes += std::string(5000, '\0');
    }
    return bytes;
  }

  // A file damaged at random: cut short, bytes changed, the magic in other letters, more bytes.
  std::string damaged(std::string bytes) {
    uint32_t kind = below(4);
    if (kind == 0 && !bytes.empty()) {
      // The new size is always below the old one, so at least one byte is lost, and possibly all.
      bytes.resize(below(bytes.size()));
    } else if (kind == 1) {
      for (uint32_t n = 1 + below(4); n > 0 && !bytes.empty(); n--) {
        bytes[below(bytes.size())] = static_cast<char>(any());
      }
    } else if (kind == 2 && bytes.size() >= 4) {
      // Flips the case of one letter of the magic: "MThd" may become "mThd" or "MtHd"-like
      // variants one letter at a time.
      bytes[below(4)] ^= 0x20;
    } else {
      bytes += std::string(below(9), static_cast<char>(any()));
    }
    return bytes;
  }

  // A music file of either kind: mostly one that loads, else one with damage of any sort.
  std::string music_file() {
    bool good = chance(60);
    std::string bytes = chance(50) ? sqx(good) : midi(good);
    // Of 100 files about 60 are good, 20 are built with faults allowed, and 20 are built so and
    // then damaged as well.
    return !good && chance(50) ? damaged(bytes) : bytes;
  }

 private:
  std::mt19937 random_;
};

// The names don't bind the contents: a new file of either kind can go under any of them, so
// FM_LOAD also meets MIDI files and MIDI_LOAD meets SQX files.
const char* const FILE_NAMES[] = {"A.SQX", "B.SQX", "C.MID", "D.MID", "E"};
const size_t FILE_COUNT = sizeof FILE_NAMES / sizeof FILE_NAMES[0];
const uint16_t MUSIC_FUNCTIONS[] = {FM_LOAD,   FM_PLAY,   FM_STOP,   FM_PAUSE,   FM_CONTINUE,
                                    MIDI_LOAD, MIDI_PLAY, MIDI_STOP, MIDI_PAUSE, MIDI_CONTINUE};
const size_t MUSIC_FUNCTION_COUNT = sizeof MUSIC_FUNCTIONS / sizeof MUSIC_FUNCTIONS[0];

TEST_F(ModelStates, RandomCallsAndMusicLeaveOnlyStatesTheCheckTakes) {
  const int RUNS = 300;
  const int STEPS = 400;
  const uint16_t ENTRY_FUNCTIONS[] = {ENTRY_SET_DIVISOR, ENTRY_TRANSPOSE, ENTRY_SET_REPEAT, 7};
  RandomDriver random(20240518);
  size_t function_count = 0;
  // The table of names ends with an empty one; its count also bounds nimba_function_numbers, which
  // goes by the same index.
  while (nimba_function_names[function_count][0] != '\0') {
    function_count++;
  }
  for (int run = 0; run < RUNS; run++) {
    SetUp();
    std::vector<std::string> done;
    for (int step = 0; step < STEPS; step++) {
      uint32_t kind = random.below(100);
      std::string what;
      // Of 100 steps about 10 replace a file, 20 move the clock, 8 call the FM entry, 2 load the
      // driver afresh, 1 resets it and 59 call a function.
      if (kind < 10) {
        size_t index = random.below(FILE_COUNT);
        fake::files[FILE_NAMES[index]] = random.music_file();
        what = std::string("new file ") + FILE_NAMES[index];
      } else if (kind < 30) {
        // About 80 % of the steps stay under 3 s, 16 % under 400 s, and 4 % take any 32-bit value,
        // so the clock also wraps round and can move by 2^31 ms or more, which the model reads as
        // going back.
        uint32_t ms = random.chance(80)   ? random.below(3000)
                      : random.chance(50) ? random.below(400000)
                                          : random.any();
        test_clock += ms;
        nimba_sync(&state);
        what = "clock +" + std::to_string(ms);
      } else if (kind < 38) {
        // The limit of 4 is the length of ENTRY_FUNCTIONS and must change with it.
        NimbaRegs regs = {random.word(), ENTRY_FUNCTIONS[random.below(4)], 0, 0, 0, 0, 0, 0};
        nimba_fm_entry(&state, &regs);
        what = "entry " + std::to_string(regs.bx);
      } else if (kind < 40) {
        NimbaOptions options = nimba_default_options();
        if (random.chance(50)) {
          options.installed = static_cast<uint16_t>(random.below(0x20));
          options.buffers = static_cast<uint16_t>(random.below(0x20));
        }
        // Loads over whatever the earlier steps left, such as playing music, where SetUp loads
        // over a cleared state.
        nimba_load(&state, &options);
        what = "fresh load";
      } else if (kind < 41) {
        nimba_reset(&state);
        what = "reset";
      } else {
        // Half of the calls go to the music players, the rest to any function.
        uint16_t function = random.chance(50)
                                ? MUSIC_FUNCTIONS[random.below(MUSIC_FUNCTION_COUNT)]
                                : nimba_function_numbers[random.below(function_count)];
        uint16_t ax = random.word();
        uint16_t dx = random.word();
        if (function == FM_LOAD || function == MIDI_LOAD) {
          // A listed name may have no file yet, so loads of missing files are tried too; the other
          // name is one letter longer than NIMBA_NAME_MAX.
          std::string name = random.chance(95) ? FILE_NAMES[random.below(FILE_COUNT)]
                                               : std::string(NIMBA_NAME_MAX + 1, 'N');
          fake::poke(FarAddress{CALLER_DS, NAME_OFFSET}, name + std::string(1, '\0'));
          ax = NAME_OFFSET;
          what = name.size() > 20 ? "a long name" : name;
        } else if (function == AUX_DEFINE_ACTION) {
          // Seven words, the first five mostly in small ranges so that many definitions are
          // accepted and the action gets to run. The words 1, 2, 0, 10000, 1, 0, C8C8h, for
          // example, fade source 2 to 200,200 in 10 s.
          std::string block;
          block += little(random.chance(90) ? 1 + random.below(2) : random.word(), 2);
          block += little(random.chance(90) ? random.below(6) : random.word(), 2);
          block += little(random.chance(90) ? random.below(2) : random.word(), 2);
          block += little(random.chance(70) ? random.below(3000) : random.word(), 2);
          block += little(random.chance(70) ? random.below(4) : random.word(), 2);
          block += little(random.word(), 2) + little(random.word(), 2);
          fake::poke(BLOCK_AT, block);
          ax = BLOCK_AT.offset;
          dx = BLOCK_AT.segment;
        }
        NimbaRegs regs = call(function, ax, dx);
        what = std::string(nimba_function_name(function)) + " " + what +
               " ax=" + std::to_string(ax) + " -> " + std::to_string(regs.carry) + "/" +
               std::to_string(regs.ax);
      }
      done.push_back(what);
      const char* problem = check(state);
      if (problem != nullptr) {
        std::string trace;
        // Starts at the twelfth step from the end; with fewer steps it starts at 0, as the
        // unsigned subtraction would wrap.
        for (size_t i = done.size() > 12 ? done.size() - 12 : 0; i < done.size(); i++) {
          trace += "\n  " + done[i];
        }
        // Ends the test at the first refused state, since every later step of the run would build
        // on it.
        FAIL() << "run " << run << ", step " << step << ": the check refuses " << problem
               << "; the last steps:" << trace;
      }
    }
  }
}

}  // namespace

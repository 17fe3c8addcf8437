// The stand-in driver's model, driven through its interrupt with a test clock and the fake
// platform's memory and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "fake/fake_platform.h"
#include "music_file.h"
#include "nimba.h"
#include "nimba/kept_music.h"
#include "nimba/model_call.h"
#include "nimba/recorded_output.h"
#include "support/bytes.h"

namespace {

// Drives the model through its interrupt and its FM entry, then checks the registers it answers,
// its state and the lines recorded in output. Time stands still until a test moves this clock, and
// the model notices at its next call, so a change of the clock is followed by a query such as
// GET_ACTIVE_MUSIC. Files come from fake::files, and names and action blocks are poked into the
// fake memory before the call that reads them. The table tests call SetUp again for a case that
// needs a fresh model.
uint32_t test_clock = 0;
// nimba_far_address gets no state to work with, so it finds the MIDI buffer through this pointer.
// It has to follow each replacement of the fixture's state.
NimbaState* current = nullptr;

const FarAddress ENTRY = {0xE000, 0x0300};
// The two buffers' addresses differ in the segment alone, so it is the segment that tells the
// tests which buffer was answered.
const FarAddress FM_AT = {0xE100, 0x0000};
const FarAddress MIDI_AT = {0xE200, 0x0000};
const uint16_t NAME_OFFSET = 0x0400;
const FarAddress BLOCK_AT = {0x3000, 0x0010};

using recorded::hex;
using recorded::output;

}  // namespace

uint32_t nimba_now_ms(void) {
  return test_clock;
}

FarAddress nimba_far_address(const void* object) {
  // Whatever is not the current state's MIDI buffer gets the FM address, so a wrong object passed
  // for the FM side would not show here.
  return object == current->midi_buffer ? MIDI_AT : FM_AT;
}

FarAddress nimba_entry_address(void) {
  return ENTRY;
}

namespace {

using test_support::big;
using test_support::bytes_of;
using test_support::end_of_track;
using test_support::little;
using test_support::midi;
using test_support::quantity;
using test_support::tempo;

// Four bytes in the file. After an event whose code is SQX_OPL the next record is no event of its
// own: its delay word holds the register and its code word the value.
struct Event {
  uint16_t delay;
  uint16_t code;
};

// Builds a 16-byte header (the magic, eight zero bytes, the rate at byte 12, two zero bytes) and
// appends 4 bytes per event, so two events make a file of 24 bytes. No end event is added: a test
// that wants one lists it.
std::string sqx(uint16_t rate, const std::vector<Event>& events) {
  std::string bytes = "SQXD" + std::string(8, '\0') + little(rate, 2) + std::string(2, '\0');
  for (const Event& event : events) {
    bytes += little(event.delay, 2) + little(event.code, 2);
  }
  return bytes;
}

// Time in ms at which `ticks` ticks of the timer at `divisor` have passed, rounded up.
uint32_t ms_for_ticks(uint32_t ticks, uint32_t divisor) {
  // Widened before the multiplication: 400 ticks at a divisor of 11931 already make 4,772,400,000
  // here, more than 32 bits hold.
  uint64_t clocks = uint64_t(ticks) * divisor * 1000;
  // Adding the clock less one rounds up, which gives the first whole millisecond by which all the
  // ticks have passed. One millisecond earlier the last of them is still to come, and the tests
  // check both sides of that edge.
  return static_cast<uint32_t>((clocks + TIMER_CLOCK - 1) / TIMER_CLOCK);
}

// The fixture of the model's tests: a freshly loaded model with default options, and helpers that
// make one call each. The helpers return what the model answered and leave most checks to the
// test.
class Model : public ::testing::Test {
 protected:
  // Runs before each test, and again inside the table tests, so it has to bring back what the
  // cases change: the fake platform, the recorded output, the host's room and the clock.
  void SetUp() override {
    fake::reset();
    output.clear();
    // The room and later are globals that outlive a test. A limit left behind by a test that
    // stopped at a failed assertion would make the next one's loads fail.
    for (uint32_t& room : kept_music::room) {
      room = 0xFFFFFFFF;
    }
    kept_music::later = false;
    // Not zero, so a model that took the clock's reading itself for elapsed time would be found
    // out.
    test_clock = 1000000;
    state.reset(new NimbaState());
    // The line before freed the former state, so the pointer is renewed before the model runs and
    // a hook can follow it.
    current = state.get();
    NimbaOptions options = nimba_default_options();
    nimba_load(state.get(), &options);
  }

  // Loads the driver again into the same state with other options. The clock, the files and the
  // recorded output stay as they are, unlike after SetUp.
  void load_with(uint16_t installed, uint16_t buffers) {
    NimbaOptions options = nimba_default_options();
    options.installed = installed;
    options.buffers = buffers;
    nimba_load(state.get(), &options);
  }

  NimbaRegs call(uint16_t function, uint16_t ax = 0, uint16_t dx = 0) {
    return model_call(state.get(), function, ax, dx);
  }

  // For calls that must succeed: a set carry is recorded as a failure, but AX is still returned
  // and the test goes on. A call that is meant to be refused goes through call instead, which
  // leaves the carry to the test.
  uint16_t value(uint16_t function, uint16_t ax = 0) {
    NimbaRegs regs = call(function, ax);
    EXPECT_EQ(regs.carry, 0) << "function " << function;
    return regs.ax;
  }

  // Goes straight to the FM entry instead of the interrupt and drops the registers afterwards.
  // What it did shows only in the state or in the music that follows.
  void entry(uint16_t function, uint16_t ax) {
    NimbaRegs regs = {ax, function, 0, 0, 0, 0, 0, 0};
    nimba_fm_entry(state.get(), &regs);
  }

  // Writes the block as seven words and passes its address, the offset in AX and the segment in
  // DX. A pan runs from begin to end. A fade runs from the level found at AUX_START, so the fades
  // here pass 0 as begin, and their end word holds a level for each side.
  NimbaRegs define(uint16_t type, uint16_t source, uint16_t yoyo, uint16_t duration,
                   uint16_t repeat, uint16_t begin, uint16_t end) {
    std::string block = little(type, 2) + little(source, 2) + little(yoyo, 2) +
                        little(duration, 2) + little(repeat, 2) + little(begin, 2) + little(end, 2);
    fake::poke(BLOCK_AT, block);
    return call(AUX_DEFINE_ACTION, BLOCK_AT.offset, BLOCK_AT.segment);
  }

  // Pokes the name with its terminating zero into the caller's data segment, where AX then points.
  // The file itself has to be in fake::files beforehand, unless the test wants it missing.
  NimbaRegs load(uint16_t function, const std::string& name) {
    fake::poke(FarAddress{CALLER_DS, NAME_OFFSET}, name + std::string(1, '\0'));
    return call(function, NAME_OFFSET);
  }

  // Moves the clock and nothing else: the model catches up when it is next called.
  void advance(uint32_t ms) { test_clock += ms; }

  // SetUp replaces the object, so a pointer or reference into it is good only until the next
  // SetUp.
  std::unique_ptr<NimbaState> state;
};

// Mixer volumes.

struct VolumeCase {
  const char* name;
  uint16_t source;
  // One byte per side: 0xC864 holds the levels 200 and 100.
  uint16_t set;
  uint16_t expected;
};

TEST_F(Model, SetVolumeIsReadBack) {
  // The microphone has a single level instead of two sides, so of 0x1234 only 0x34 is kept and the
  // answer's high byte is 0.
  const VolumeCase cases[] = {
      {"master both sides", 0, 0xC864, 0xC864},    {"voice zero", 1, 0x0000, 0x0000},
      {"music full", 2, 0xFFFF, 0xFFFF},           {"line uneven", 4, 0x2C14, 0x2C14},
      {"mic keeps the low byte", 5, 0x1234, 0x34}, {"mic level", 5, 9, 9},
  };
  for (const VolumeCase& c : cases) {
    NimbaRegs set = call(AUX_SET_VOLUME, c.source, c.set);
    EXPECT_EQ(set.carry, 0) << c.name;
    EXPECT_EQ(value(AUX_GET_VOLUME, c.source), c.expected) << c.name;
  }
}

TEST_F(Model, FreshLoadHasSensibleLevels) {
  // Sources 0 to 4 have two sides and answer the default level twice in one word. The microphone
  // answers it once, so it is checked apart.
  for (uint16_t source = 0; source < 5; source++) {
    EXPECT_EQ(value(AUX_GET_VOLUME, source), reg_word(DEFAULT_LEVEL, DEFAULT_LEVEL)) << source;
    EXPECT_EQ(value(AUX_GET_ACTION_STATE, source), ACTION_IDLE) << source;
  }
  EXPECT_EQ(value(AUX_GET_VOLUME, SOURCE_MIC), DEFAULT_LEVEL);
  EXPECT_EQ(value(GET_INSTALLED_DRIVERS), MASK_FM | MASK_AUX | MASK_MIDI);
  EXPECT_EQ(value(GET_ACTIVE_MUSIC), 0);
}

// Refusals: each case prepares the mixer, then one call must be refused with its detail.

struct RefusalCase {
  const char* name;
  // A plain function pointer, which only a static member function can fill; that is why the
  // preparations take the model as an argument.
  void (*prepare)(Model* model);
  uint16_t function;
  uint16_t ax;
  uint16_t dx;
  uint16_t detail;
};

// Holds the preparations as static functions. They need the fixture's protected helpers, which C++
// lets a derived class reach only through an object of its own type, hence the casts. These are
// valid because the test that passes itself in is a Refusals.
class Refusals : public Model {
 public:
  static void nothing(Model*) {}
  // Starts a fade of 1000 ms on source 2. The clock does not move afterwards, so the fade is still
  // running when the refused call comes.
  static void fade_music(Model* model) {
    static_cast<Refusals*>(model)->define(ACTION_FADE, 2, 0, 1000, 1, 0, 0);
    static_cast<Refusals*>(model)->call(AUX_START);
  }
  static void pan_voice(Model* model) {
    static_cast<Refusals*>(model)->define(ACTION_PAN, 1, 0, 1000, 1, 0, 255);
    static_cast<Refusals*>(model)->call(AUX_START);
  }
  // A paused action still holds its source: the volume stays locked although nothing moves.
  static void paused_fade(Model* model) {
    fade_music(model);
    static_cast<Refusals*>(model)->call(AUX_PAUSE);
  }
  // Defined but never started, so there is an action, yet none that a pause could hold.
  static void defined_only(Model* model) {
    static_cast<Refusals*>(model)->define(ACTION_FADE, 2, 0, 1000, 1, 0, 0);
  }
  // Only writes the block into memory. Defining it is the very call that has to be refused, and
  // the test makes that call itself.
  static void block(Model* model, uint16_t type, uint16_t source, uint16_t yoyo) {
    std::string bytes = little(type, 2) + little(source, 2) + little(yoyo, 2) + little(500, 2) +
                        little(1, 2) + little(0, 2) + little(255, 2);
    (void)model;
    fake::poke(BLOCK_AT, bytes);
  }
  static void block_bad_type(Model* model) { block(model, 3, 1, 0); }
  static void block_mic(Model* model) { block(model, ACTION_FADE, SOURCE_MIC, 0); }
  static void block_bad_yoyo(Model* model) { block(model, ACTION_PAN, 1, 2); }
  // The order matters: fade_music defines its fade through the same memory, so the block for the
  // refused call has to be written after it.
  static void block_on_fading(Model* model) {
    fade_music(model);
    block(model, ACTION_PAN, 2, 0);
  }
};

TEST_F(Refusals, AnswerCarryAndDetail) {
  const RefusalCase cases[] = {
      {"volume while fading", fade_music, AUX_SET_VOLUME, 2, 0x1010, DETAIL_VOLUME_LOCKED},
      {"volume while panning", pan_voice, AUX_SET_VOLUME, 1, 0x1010, DETAIL_VOLUME_LOCKED},
      {"volume while paused", paused_fade, AUX_SET_VOLUME, 2, 0x1010, DETAIL_VOLUME_LOCKED},
      {"start with nothing defined", nothing, AUX_START, 0, 0, DETAIL_NOTHING_TO_START},
      {"pause with nothing running", defined_only, AUX_PAUSE, 0, 0, DETAIL_NOTHING_RUNNING},
      {"continue with nothing paused", fade_music, AUX_CONTINUE, 0, 0, DETAIL_NOTHING_PAUSED},
      {"unknown function", nothing, 0x0777, 0, 0, DETAIL_UNKNOWN_FUNCTION},
      {"get volume of source 6", nothing, AUX_GET_VOLUME, 6, 0, DETAIL_BAD_SOURCE},
      {"set volume of source 6", nothing, AUX_SET_VOLUME, 6, 0, DETAIL_BAD_SOURCE},
      {"action state of source 6", nothing, AUX_GET_ACTION_STATE, 6, 0, DETAIL_BAD_SOURCE},
      {"stop source 7", nothing, AUX_STOP, 7, 0, DETAIL_BAD_SOURCE},
      {"pan position of mic", nothing, AUX_GET_PAN_POSITION, SOURCE_MIC, 0, DETAIL_NO_PAN},
      {"block of type 3", block_bad_type, AUX_DEFINE_ACTION, BLOCK_AT.offset, BLOCK_AT.segment,
       DETAIL_BAD_TYPE},
      {"block on mic", block_mic, AUX_DEFINE_ACTION, BLOCK_AT.offset, BLOCK_AT.segment,
       DETAIL_BAD_BLOCK_SOURCE},
      {"block yoyo 2", block_bad_yoyo, AUX_DEFINE_ACTION, BLOCK_AT.offset, BLOCK_AT.segment,
       DETAIL_BAD_YOYO},
      {"block on a fading source", block_on_fading, AUX_DEFINE_ACTION, BLOCK_AT.offset,
       BLOCK_AT.segment, DETAIL_BUSY},
      {"buffer of side 1", nothing, GET_MUSIC_BUFFER, 1, 0, DETAIL_BAD_SIDE},
      {"midi format 3", nothing, MIDI_SET_FORMAT, 3, 0, DETAIL_BAD_FORMAT},
      {"play with nothing loaded", nothing, FM_PLAY, 0, 0, DETAIL_NOTHING_LOADED},
      {"music pause with nothing playing", nothing, MIDI_PAUSE, 0, 0, DETAIL_NOTHING_RUNNING},
      {"music continue with nothing paused", nothing, FM_CONTINUE, 0, 0, DETAIL_NOTHING_PAUSED},
  };
  // Each case gets a fresh model. A fade left running by the case before would otherwise lock
  // source 2 or make AUX_START answer differently.
  for (const RefusalCase& c : cases) {
    SetUp();
    c.prepare(this);
    NimbaRegs regs = call(c.function, c.ax, c.dx);
    EXPECT_EQ(regs.carry, 1) << c.name;
    // A refusal puts its detail into AX, where a success would have put the value asked for; the
    // carry alone tells the two apart.
    EXPECT_EQ(regs.ax, c.detail) << c.name;
  }
}

struct AbsentCase {
  const char* name;
  uint16_t installed;
  uint16_t function;
};

TEST_F(Model, FunctionsOfAnAbsentSubDriverAreRefused) {
  // Each case leaves out one sub-driver and calls a function that belongs to it, while the other
  // two stay installed.
  const AbsentCase cases[] = {
      {"mixer volume", MASK_FM | MASK_MIDI, AUX_GET_VOLUME},
      {"mixer start", MASK_FM | MASK_MIDI, AUX_START},
      {"fm entry", MASK_AUX | MASK_MIDI, GET_FM_ENTRY},
      {"fm play", MASK_AUX | MASK_MIDI, FM_PLAY},
      {"fm status", MASK_AUX | MASK_MIDI, FM_STATUS},
      {"midi stop", MASK_FM | MASK_AUX, MIDI_STOP},
      {"midi format", MASK_FM | MASK_AUX, MIDI_SET_FORMAT},
  };
  for (const AbsentCase& c : cases) {
    load_with(c.installed, MASK_FM | MASK_MIDI);
    EXPECT_EQ(value(GET_INSTALLED_DRIVERS), c.installed) << c.name;
    // The absence has to be found before anything else is looked at: no music is loaded either,
    // and FM_PLAY would answer DETAIL_NOTHING_LOADED if that were checked first.
    NimbaRegs regs = call(c.function);
    EXPECT_EQ(regs.carry, 1) << c.name;
    EXPECT_EQ(regs.ax, DETAIL_NOT_INSTALLED) << c.name;
  }
}

// Unlike a pause or a continue, a stop is not refused when there is nothing to act on, be it for
// all sources or for one.
TEST_F(Model, StopSucceedsWhenNothingRuns) {
  NimbaRegs all = call(AUX_STOP, ALL_SOURCES);
  EXPECT_EQ(all.carry, 0);
  NimbaRegs one = call(AUX_STOP, SOURCE_MIC);
  EXPECT_EQ(one.carry, 0);
}

// Fades and pans over time.

struct Sample {
  uint32_t at_ms;  // since START
  uint16_t level;  // fade: both sides; pan: the position
  uint16_t state;
};

struct ActionCase {
  const char* name;
  uint16_t type;
  uint16_t yoyo;
  // The time in ms of one way. With yoyo a pass takes twice as long, since it also goes back.
  uint16_t duration;
  // The number of passes; 0 runs on until it is stopped.
  uint16_t repeat;
  uint16_t begin;
  uint16_t end;
  std::vector<Sample> samples;
};

// Runs each action on source 2 and samples it at chosen times after the start, up to and past its
// end, where it has to be idle and rest on its last value.
TEST_F(Model, ActionsProgressWithElapsedTime) {
  const uint16_t FADE_TO_200 = reg_word(200, 200);
  // Take the yoyo fade of 400 ms run twice: a pass lasts 800 ms. At 1000 ms the second pass is 200
  // ms along its way up, so the level is 100; at 1400 ms it is 200 ms along its way back, 100
  // again; at 1600 ms it ends where it began, at 0. With duration 0 there is nothing to wait for,
  // and even three passes end at once on the last level.
  const ActionCase cases[] = {
      {"fade once",
       ACTION_FADE,
       0,
       1000,
       1,
       0,
       FADE_TO_200,
       {{0, 0, ACTION_FADE},
        {250, 50, ACTION_FADE},
        {999, 199, ACTION_FADE},
        {1000, 200, ACTION_IDLE},
        {5000, 200, ACTION_IDLE}}},
      {"fade yoyo goes there and back",
       ACTION_FADE,
       1,
       1000,
       1,
       0,
       FADE_TO_200,
       {{500, 100, ACTION_FADE},
        {1000, 200, ACTION_FADE},
        {1500, 100, ACTION_FADE},
        {2000, 0, ACTION_IDLE}}},
      {"fade twice",
       ACTION_FADE,
       0,
       1000,
       2,
       0,
       FADE_TO_200,
       {{500, 100, ACTION_FADE}, {1500, 100, ACTION_FADE}, {2000, 200, ACTION_IDLE}}},
      {"fade yoyo twice",
       ACTION_FADE,
       1,
       400,
       2,
       0,
       FADE_TO_200,
       {{1000, 100, ACTION_FADE}, {1400, 100, ACTION_FADE}, {1600, 0, ACTION_IDLE}}},
      {"fade repeat 0 runs on",
       ACTION_FADE,
       0,
       1000,
       0,
       0,
       FADE_TO_200,
       {{10250, 50, ACTION_FADE}, {99999, 199, ACTION_FADE}}},
      {"fade of duration 0 ends at once",
       ACTION_FADE,
       0,
       0,
       3,
       0,
       FADE_TO_200,
       {{0, 200, ACTION_IDLE}}},
      {"pan once",
       ACTION_PAN,
       0,
       1000,
       1,
       0,
       255,
       {{0, 0, ACTION_PAN}, {500, 127, ACTION_PAN}, {1000, 255, ACTION_IDLE}}},
      {"pan down with yoyo",
       ACTION_PAN,
       1,
       100,
       1,
       200,
       100,
       {{50, 150, ACTION_PAN},
        {100, 100, ACTION_PAN},
        {150, 150, ACTION_PAN},
        {200, 200, ACTION_IDLE}}},
      {"pan with the longest duration",
       ACTION_PAN,
       0,
       65535,
       1,
       0,
       255,
       {{65534, 254, ACTION_PAN}, {65535, 255, ACTION_IDLE}}},
  };
  for (const ActionCase& c : cases) {
    SetUp();
    const uint16_t source = 2;
    // Zero serves both kinds: a fade starts from it, and a pan has to leave it alone.
    ASSERT_EQ(call(AUX_SET_VOLUME, source, 0).carry, 0) << c.name;
    ASSERT_EQ(define(c.type, source, c.yoyo, c.duration, c.repeat, c.begin, c.end).carry, 0)
        << c.name;
    ASSERT_EQ(call(AUX_START).carry, 0) << c.name;
    uint32_t start = test_clock;
    for (const Sample& sample : c.samples) {
      // Set from the start and not added up, so a sample's time does not depend on the samples
      // before it.
      test_clock = start + sample.at_ms;
      uint16_t state_now = value(AUX_GET_ACTION_STATE, source);
      EXPECT_EQ(state_now, sample.state) << c.name << " at " << sample.at_ms;
      if (c.type == ACTION_FADE) {
        // The fraction is dropped on the way up: 200 * 999 / 1000 is 199.8 and reads as 199. In
        // the same way a pan to 255 stands at 127 halfway, and the end value appears only when the
        // time is up.
        EXPECT_EQ(value(AUX_GET_VOLUME, source), reg_word(sample.level, sample.level))
            << c.name << " at " << sample.at_ms;
      } else {
        EXPECT_EQ(value(AUX_GET_VOLUME, source), 0) << c.name << " pan moves no level";
        EXPECT_EQ(value(AUX_GET_PAN_POSITION, source), sample.level)
            << c.name << " at " << sample.at_ms;
      }
    }
  }
}

TEST_F(Model, FadeStartsFromTheLevelAtStartAndMovesEachSide) {
  ASSERT_EQ(call(AUX_SET_VOLUME, 0, reg_word(100, 20)).carry, 0);
  ASSERT_EQ(define(ACTION_FADE, 0, 0, 1000, 1, 0, reg_word(0, 220)).carry, 0);
  // Time between the definition and the start must not count. If it did, the fade would be 800 ms
  // along at the check and stand at 20 and 180.
  advance(300);
  ASSERT_EQ(call(AUX_START).carry, 0);
  advance(500);
  // Halfway, each side on its own: from 100 down to 0 makes 50, and from 20 up to 220 makes 120.
  EXPECT_EQ(value(AUX_GET_VOLUME, 0), reg_word(50, 120));
}

TEST_F(Model, PausedActionHoldsAndStillReportsItself) {
  define(ACTION_FADE, 3, 0, 1000, 1, 0, reg_word(0, 0));
  // Allowed because the fade is only defined. The volume is locked once it runs, and it will start
  // from this level, not from the one at its definition.
  call(AUX_SET_VOLUME, 3, reg_word(200, 200));
  call(AUX_START);
  advance(250);
  ASSERT_EQ(call(AUX_PAUSE).carry, 0);
  // Ten times the fade's length, so a pause that let time run on would show as a finished fade.
  advance(10000);
  EXPECT_EQ(value(AUX_GET_ACTION_STATE, 3), ACTION_FADE);
  // A quarter of the way from 200 to 0 was done when the pause came.
  EXPECT_EQ(value(AUX_GET_VOLUME, 3), reg_word(150, 150));
  ASSERT_EQ(call(AUX_CONTINUE).carry, 0);
  advance(250);
  // 250 ms before the pause and 250 ms after it make half the fade, so 100 is left; the last 500
  // ms bring it to its end.
  EXPECT_EQ(value(AUX_GET_VOLUME, 3), reg_word(100, 100));
  advance(500);
  EXPECT_EQ(value(AUX_GET_ACTION_STATE, 3), ACTION_IDLE);
  EXPECT_EQ(value(AUX_GET_VOLUME, 3), reg_word(0, 0));
}

TEST_F(Model, FinishedActionCanStartAgainButStoppedOneIsForgotten) {
  call(AUX_SET_VOLUME, 1, 0);
  define(ACTION_FADE, 1, 0, 100, 1, 0, reg_word(100, 100));
  call(AUX_START);
  advance(100);
  EXPECT_EQ(value(AUX_GET_ACTION_STATE, 1), ACTION_IDLE);
  // A finished action no longer locks the volume. Back at 0, the second run has its whole way to
  // go, which gives 50 after 50 of its 100 ms.
  call(AUX_SET_VOLUME, 1, 0);
  ASSERT_EQ(call(AUX_START).carry, 0);
  advance(50);
  EXPECT_EQ(value(AUX_GET_VOLUME, 1), reg_word(50, 50));
  // A stop drops the definition as well, where the end reached by itself had kept it; so the next
  // AUX_START finds nothing to start.
  ASSERT_EQ(call(AUX_STOP, 1).carry, 0);
  EXPECT_EQ(value(AUX_GET_ACTION_STATE, 1), ACTION_IDLE);
  EXPECT_EQ(value(AUX_GET_VOLUME, 1), reg_word(50, 50)) << "a stop keeps the level reached";
  EXPECT_EQ(call(AUX_START).ax, DETAIL_NOTHING_TO_START);
}

// A fade and a pan on two different sources, started by one call, so the stop has more than one
// action to end.
TEST_F(Model, StopAllEndsEveryAction) {
  define(ACTION_FADE, 0, 0, 1000, 1, 0, 0);
  define(ACTION_PAN, 4, 0, 1000, 1, 0, 255);
  call(AUX_START);
  ASSERT_EQ(call(AUX_STOP, ALL_SOURCES).carry, 0);
  EXPECT_EQ(value(AUX_GET_ACTION_STATE, 0), ACTION_IDLE);
  EXPECT_EQ(value(AUX_GET_ACTION_STATE, 4), ACTION_IDLE);
}

struct ClockStepCase {
  const char* name;
  uint32_t step;  // added to the clock, wrapping
  uint8_t level;  // the fade's level after it
  uint8_t after;  // and after 250 ms more
};

// The elapsed time is taken from the difference of two clock readings in 32 bits. Up to 0x7FFFFFFF
// it counts as forward; from 0x80000000 on it counts as a step back, which adds no time.
TEST_F(Model, ClockGoingBackCountsAsNoTime) {
  const ClockStepCase cases[] = {
      {"forward", 100, 120, 170},
      {"back", static_cast<uint32_t>(-400), 100, 150},
      {"the longest step forward", 0x7FFFFFFF, 200, 200},
      {"2^31 ms: back as much as forward", 0x80000000, 100, 150},
  };
  for (const ClockStepCase& c : cases) {
    SetUp();
    call(AUX_SET_VOLUME, 2, 0);
    define(ACTION_FADE, 2, 0, 1000, 1, 0, reg_word(200, 200));
    call(AUX_START);
    advance(500);
    // This query matters beyond its check: it makes the model take in the first 500 ms before the
    // clock jumps.
    EXPECT_EQ(value(AUX_GET_VOLUME, 2), reg_word(100, 100)) << c.name;
    advance(c.step);
    EXPECT_EQ(value(AUX_GET_VOLUME, 2), reg_word(c.level, c.level)) << c.name;
    advance(250);
    // After a step back, time has to be counted from the new reading. With the clock 400 ms back,
    // 250 ms more still lie before the old reading, so a model that kept comparing with that one
    // would stay at 100 instead of reaching 150.
    EXPECT_EQ(value(AUX_GET_VOLUME, 2), reg_word(c.after, c.after)) << c.name;
  }
}

// Music loads.

struct LoadCase {
  const char* name;
  uint16_t function;
  uint16_t installed;
  // The sides that get a music buffer, as a mask of its own: a sub-driver can be installed without
  // one, and its loads then answer DETAIL_NO_BUFFER.
  uint16_t buffers;
  std::string file;  // contents of TUNE; empty for no file
  // The name the program asks for, while the file is kept as TUNE; another name gives a missing
  // file.
  std::string asked;
  uint16_t answer;
};

TEST_F(Model, LoadsAnswerTheirOutcome) {
  const uint16_t ALL = MASK_FM | MASK_AUX | MASK_MIDI;
  const std::string good_sqx = sqx(96, {{10, 1}, {10, 0}});
  const std::string good_midi = midi(0, 96, {end_of_track(96)});
  // The sizes pick the branch. With 1020 events an SQX file has 16 + 4080 = 4096 bytes, and the
  // next case adds one byte more, which still loads. The MIDI file cut to 25 bytes has its 14-byte
  // header, the 8 bytes of the chunk header and three of the track's four bytes, so it ends inside
  // the last event.
  const LoadCase cases[] = {
      {"fm file", FM_LOAD, ALL, MASK_FM, good_sqx, "TUNE", 0},
      {"fm magic in lower case", FM_LOAD, ALL, MASK_FM, "sqxd" + good_sqx.substr(4), "TUNE", 0},
      {"fm missing file", FM_LOAD, ALL, MASK_FM, good_sqx, "OTHER", DETAIL_FILE_NOT_FOUND},
      {"fm given a midi file", FM_LOAD, ALL, MASK_FM, good_midi, "TUNE", DETAIL_WRONG_KIND},
      {"fm file of 3 bytes", FM_LOAD, ALL, MASK_FM, "SQX", "TUNE", DETAIL_WRONG_KIND},
      {"fm header cut short", FM_LOAD, ALL, MASK_FM, good_sqx.substr(0, 12), "TUNE",
       DETAIL_BAD_MUSIC},
      {"fm base rate 0", FM_LOAD, ALL, MASK_FM, sqx(0, {{1, 1}}), "TUNE", DETAIL_BAD_MUSIC},
      {"fm just fits", FM_LOAD, ALL, MASK_FM, sqx(96, std::vector<Event>(1020, Event{1, 1})),
       "TUNE", 0},
      {"fm larger than its buffer", FM_LOAD, ALL, MASK_FM,
       sqx(96, std::vector<Event>(1020, Event{1, 1})) + "x", "TUNE", 0},
      {"fm without buffer", FM_LOAD, ALL, MASK_MIDI, good_sqx, "TUNE", DETAIL_NO_BUFFER},
      {"fm not installed", FM_LOAD, MASK_AUX | MASK_MIDI, MASK_FM | MASK_MIDI, good_sqx, "TUNE",
       DETAIL_NOT_INSTALLED},
      {"fm name too long", FM_LOAD, ALL, MASK_FM, good_sqx, std::string(129, 'A'),
       DETAIL_NAME_TOO_LONG},
      {"midi file", MIDI_LOAD, ALL, MASK_MIDI, good_midi, "TUNE", 0},
      {"midi given an sqx file", MIDI_LOAD, ALL, MASK_MIDI, good_sqx, "TUNE", DETAIL_WRONG_KIND},
      {"midi cut inside a track", MIDI_LOAD, ALL, MASK_MIDI, good_midi.substr(0, 25), "TUNE",
       DETAIL_BAD_MUSIC},
      {"midi with division 0", MIDI_LOAD, ALL, MASK_MIDI, midi(0, 0, {end_of_track(1)}), "TUNE",
       DETAIL_BAD_MUSIC},
      {"midi without buffer", MIDI_LOAD, ALL, MASK_FM, good_midi, "TUNE", DETAIL_NO_BUFFER},
      {"midi larger than its buffer is kept in part", MIDI_LOAD, ALL, MASK_MIDI,
       midi(0, 96,
            {quantity(0) + std::string("\xFF\x01", 2) + quantity(5000) + std::string(5000, 't') +
             end_of_track(0)}),
       "TUNE", 0},
  };
  for (const LoadCase& c : cases) {
    fake::reset();
    // Loads the driver anew for each case, since the cases differ in what is installed and what
    // has a buffer.
    load_with(c.installed, c.buffers);
    fake::files["TUNE"] = c.file;
    NimbaRegs regs = load(c.function, c.asked);
    EXPECT_EQ(regs.ax, c.answer) << c.name;
    EXPECT_EQ(regs.carry, c.answer != 0 ? 1 : 0) << c.name;
    const NimbaMusic& music = c.function == FM_LOAD ? state->fm : state->midi;
    EXPECT_EQ(music.loaded, c.answer == 0 ? 1 : 0) << c.name;
    if (c.answer == 0) {
      // The size is that of the whole file, also when the buffer holds only its beginning.
      EXPECT_EQ(music.size, c.file.size()) << c.name;
      const uint8_t* buffer = c.function == FM_LOAD ? state->fm_buffer : state->midi_buffer;
      // The buffer receives what fits and no more, so just that much is compared.
      size_t kept = std::min<size_t>(c.file.size(),
                                     c.function == FM_LOAD ? FM_BUFFER_SIZE : MIDI_BUFFER_SIZE);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), kept), c.file.substr(0, kept))
          << c.name;
    }
  }
}

// Whether a load is allowed depends on its own side alone: playing or paused music blocks it, and
// a stop frees it. The clock stands still, so no music ends by itself in between.
TEST_F(Model, LoadWhileThatSideIsActiveAnswers27) {
  fake::files["A.SQX"] = sqx(100, {{1000, 1}});
  fake::files["B.MID"] = midi(0, 96, {end_of_track(960)});
  ASSERT_EQ(load(FM_LOAD, "A.SQX").ax, 0);
  call(FM_PLAY);
  EXPECT_EQ(load(FM_LOAD, "A.SQX").ax, DETAIL_ALREADY_ACTIVE);
  call(FM_PAUSE);
  EXPECT_EQ(load(FM_LOAD, "A.SQX").ax, DETAIL_ALREADY_ACTIVE) << "paused music is active";
  EXPECT_EQ(load(MIDI_LOAD, "B.MID").ax, 0) << "the other side is free";
  call(MIDI_PLAY);
  EXPECT_EQ(load(MIDI_LOAD, "B.MID").ax, DETAIL_ALREADY_ACTIVE);
  call(FM_STOP);
  EXPECT_EQ(load(FM_LOAD, "A.SQX").ax, 0);
}

TEST_F(Model, MusicBufferAndEntryAnswers) {
  // The answer is spread over three registers: the size in CX, the segment in DX and the offset in
  // AX.
  NimbaRegs fm = call(GET_MUSIC_BUFFER, SIDE_SELECT_FM);
  EXPECT_EQ(fm.cx, FM_BUFFER_SIZE);
  EXPECT_EQ(fm.dx, FM_AT.segment);
  EXPECT_EQ(fm.ax, FM_AT.offset);
  NimbaRegs midi_buffer = call(GET_MUSIC_BUFFER, SIDE_SELECT_MIDI);
  EXPECT_EQ(midi_buffer.cx, MIDI_BUFFER_SIZE);
  EXPECT_EQ(midi_buffer.dx, MIDI_AT.segment);
  NimbaRegs entry_regs = call(GET_FM_ENTRY, SIDE_SELECT_FM);
  EXPECT_EQ(entry_regs.carry, 0);
  EXPECT_EQ(entry_regs.dx, ENTRY.segment);
  EXPECT_EQ(entry_regs.ax, ENTRY.offset);

  // A buffer needs both its bit in the buffer mask and its sub-driver installed. Each of the two
  // loads takes one of these away from the FM side, and a size of 0 tells the program there is no
  // buffer.
  load_with(MASK_FM | MASK_AUX | MASK_MIDI, MASK_MIDI);
  EXPECT_EQ(call(GET_MUSIC_BUFFER, SIDE_SELECT_FM).cx, 0);
  EXPECT_NE(call(GET_MUSIC_BUFFER, SIDE_SELECT_MIDI).cx, 0);
  load_with(MASK_AUX | MASK_MIDI, MASK_FM | MASK_MIDI);
  EXPECT_EQ(call(GET_MUSIC_BUFFER, SIDE_SELECT_FM).cx, 0) << "no FM sub-driver, no FM buffer";
}

TEST_F(Model, FmBufferHoldsTheFileWithItsBaseRate) {
  // A rate with two different bytes shows their order: the low one at byte 12, the high one at
  // byte 13.
  fake::files["T.SQX"] = sqx(0x1234, {{1, 1}});
  ASSERT_EQ(load(FM_LOAD, "T.SQX").ax, 0);
  EXPECT_EQ(state->fm_buffer[12], 0x34);
  EXPECT_EQ(state->fm_buffer[13], 0x12);
  EXPECT_EQ(std::string(state->fm.name), "T.SQX");
}

// FM music through time.

struct MarkerCase {
  const char* name;
  uint16_t rate;
  std::vector<Event> events;
  // The passes after the first: 2 plays the music three times.
  uint16_t repeat;
  std::vector<uint32_t> status_ticks;  // tick at which each successive status arrives
  std::vector<uint16_t> statuses;      // FM_STATUS from that tick on
};

TEST_F(Model, FmStatusFollowsMarkersAndTheEnd) {
  // In the repeated case a pass lasts 100 ticks. A later pass does not go back to
  // SQX_BEFORE_FIRST_MARKER: from tick 100 to 150 the status stays at marker 2, the last one
  // passed. At tick 300 marker 2 and the last end fall together, and the end wins with 0. In the
  // first case the marker after the end event is never reached.
  const MarkerCase cases[] = {
      {"markers then end",
       100,
       {{100, 1}, {100, 2}, {50, 0}, {10, 9}},
       0,
       {0, 100, 200, 250},
       {SQX_BEFORE_FIRST_MARKER, 1, 2, 0}},
      {"no end event ends after the last",
       96,
       {{10, 3}, {20, 7}},
       0,
       {0, 10, 30},
       {SQX_BEFORE_FIRST_MARKER, 3, 0}},
      {"marker at the start", 50, {{0, 4}, {25, 0}}, 0, {0, 25}, {4, 0}},
      {"repeat twice more",
       100,
       {{50, 1}, {50, 2}, {0, 0}},
       2,
       {0, 50, 100, 150, 200, 250, 300},
       {SQX_BEFORE_FIRST_MARKER, 1, 2, 1, 2, 1, 0}},
      {"no events", 100, {}, 0, {0}, {0}},
  };
  for (const MarkerCase& c : cases) {
    SetUp();
    fake::files["M.SQX"] = sqx(c.rate, c.events);
    ASSERT_EQ(load(FM_LOAD, "M.SQX").ax, 0) << c.name;
    entry(ENTRY_SET_REPEAT, c.repeat);
    ASSERT_EQ(call(FM_PLAY).carry, 0) << c.name;
    uint32_t start = test_clock;
    // Whole-number division, as the model derives its divisor from the base rate; the times
    // expected here would drift from the model's with an exact quotient.
    uint32_t divisor = TIMER_CLOCK / c.rate;
    for (size_t i = 0; i < c.statuses.size(); i++) {
      uint32_t due = ms_for_ticks(c.status_ticks[i], divisor);
      // A status due at the very start has no earlier millisecond to check.
      if (due > 0) {
        test_clock = start + due - 1;
        // Holds only because neighbouring statuses in a case differ; a case that lists the same
        // status twice in a row would fail here.
        EXPECT_NE(value(FM_STATUS), c.statuses[i]) << c.name << " before step " << i;
      }
      test_clock = start + due;
      EXPECT_EQ(value(FM_STATUS), c.statuses[i]) << c.name << " step " << i;
      EXPECT_EQ(value(GET_ACTIVE_MUSIC) & MASK_FM, c.statuses[i] != 0 ? MASK_FM : 0)
          << c.name << " step " << i;
    }
  }
}

// What the timer and MUSIC's wait sleep by: the time until a side's next event. Nothing comes
// out a millisecond before it, and something at it, all through the music; a side that does
// not play has nothing due.
TEST_F(Model, DueTimeIsWhenTheNextEventComes) {
  const std::string note_on = std::string("\x90\x3C\x64", 3);
  // Two data bytes without a status byte: a note-on of velocity 0 under running status, so in a
  // track it has to follow note_on.
  const std::string note_off = std::string("\x3C\x00", 2);
  const struct {
    const char* name;
    bool fm;
    std::string file;
    uint16_t divisor;  // set after the first event, 0 for none
  } cases[] = {
      {"fm markers and writes", true,
       sqx(100, {{10, 1}, {0, SQX_OPL}, {0xB0, 0x20}, {33, 2}, {7, SQX_OPL}, {0xA0, 5}, {1, 0}}),
       0},
      {"fm with a tempo change", true, sqx(96, {{5, 1}, {50, 2}, {17, 3}, {0, 0}}), 3000},
      {"midi of two tracks and a tempo change", false,
       midi(1, 96,
            {tempo(30, 250000) + quantity(5) + note_on + quantity(40) + note_off + end_of_track(0),
             quantity(7) + note_on + quantity(100) + note_off + end_of_track(0)}),
       0},
  };
  for (const auto& c : cases) {
    SetUp();
    fake::files["D.MUS"] = c.file;
    ASSERT_EQ(load(c.fm ? FM_LOAD : MIDI_LOAD, "D.MUS").ax, 0) << c.name;
    EXPECT_EQ(music_fm_due_ms(state.get()), NIMBA_NEVER) << c.name;
    EXPECT_EQ(music_midi_due_ms(state.get()), NIMBA_NEVER) << c.name;
    ASSERT_EQ(call(c.fm ? FM_PLAY : MIDI_PLAY).carry, 0) << c.name;
    // Both sides go through the same loop, each with its own function for the due time.
    uint32_t (*due_of)(const NimbaState*) = c.fm ? music_fm_due_ms : music_midi_due_ms;
    // While the host cannot hand the music over, it is due at once: the next sync tries again
    // (the MIDI player with its copy of the stream used up, so that it needs the host).
    kept_music::later = true;
    state->merge.held = 0;
    // The query that follows makes the model try to go on and fail to get its data, which is what
    // turns the due time to 0.
    advance(1);
    value(GET_ACTIVE_MUSIC);
    EXPECT_EQ(due_of(state.get()), 0u) << c.name;
    kept_music::later = false;
    int events = 0;
    // Where the side's player stands: its next event, or its next record in the stream.
    auto position = [&]() {
      return c.fm ? std::to_string(state->fm.event) + "/" + std::to_string(state->fm.phase)
                  : std::to_string(state->stream.at) + "/" + std::to_string(state->stream.ms);
    };
    // The count ends the loop if the due time never brings the music to its end.
    while (value(GET_ACTIVE_MUSIC) != 0 && events < 100) {
      uint32_t due = due_of(state.get());
      ASSERT_NE(due, NIMBA_NEVER) << c.name;
      size_t before = output.size();
      std::string at = position();
      // Something may be due at once, such as a second event at the same tick. There is then no
      // millisecond before it to look at.
      if (due > 0) {
        advance(due - 1);
        value(GET_ACTIVE_MUSIC);
        EXPECT_EQ(output.size(), before) << c.name << " event " << events;
        // The position is compared beside the output, because an event need not send anything, and
        // one passed too early would go unnoticed.
        EXPECT_EQ(position(), at) << c.name << " event " << events;
        advance(1);
      }
      // Asked again also when nothing was waited for: with a due time of 0 this is the call that
      // takes the event.
      value(GET_ACTIVE_MUSIC);
      EXPECT_NE(position(), at) << c.name << " event " << events;
      if (events++ == 0 && c.divisor != 0) {
        // Part of the next delay is waited at the old rate.
        advance(due_of(state.get()) / 2);
        entry(ENTRY_SET_DIVISOR, c.divisor);
      }
    }
    // Keeps the test from passing without having checked anything, as it would if the music ended
    // at once.
    EXPECT_GT(events, 2) << c.name;
    EXPECT_EQ(due_of(state.get()), NIMBA_NEVER) << c.name;
  }
}

TEST_F(Model, DivisorChangeMovesLaterMarkers) {
  fake::files["D.SQX"] = sqx(100, {{100, 1}, {100, 2}, {100, 3}});
  ASSERT_EQ(load(FM_LOAD, "D.SQX").ax, 0);
  call(FM_PLAY);
  uint32_t base_divisor = TIMER_CLOCK / 100;
  uint32_t start = test_clock;
  test_clock = start + ms_for_ticks(100, base_divisor);
  EXPECT_EQ(value(FM_STATUS), 1);
  // Most of the next tick has passed when the timer starts to run twice as fast; the new rate
  // starts with a fresh tick.
  advance(9);
  EXPECT_EQ(value(FM_STATUS), 1);
  uint32_t changed_at = test_clock;
  // Marker 2 now needs all of its 100 ticks at the new rate, about half a second from here. The 9
  // ms already waited are not credited.
  entry(ENTRY_SET_DIVISOR, static_cast<uint16_t>(base_divisor / 2));
  uint32_t fast = ms_for_ticks(100, base_divisor / 2);
  test_clock = changed_at + fast - 1;
  EXPECT_EQ(value(FM_STATUS), 1);
  test_clock = changed_at + fast;
  EXPECT_EQ(value(FM_STATUS), 2);
  EXPECT_EQ(state->fm.divisor, base_divisor / 2);
  // Called while marker 3 is still to come, so the divisor set through the entry is in force until
  // this play replaces it.
  call(FM_PLAY);
  EXPECT_EQ(state->fm.divisor, base_divisor) << "play starts at the music's own rate";
}

TEST_F(Model, PausedFmMusicHoldsItsStatus) {
  fake::files["P.SQX"] = sqx(100, {{100, 5}, {100, 0}});
  load(FM_LOAD, "P.SQX");
  call(FM_PLAY);
  // Marker 5 came at about 1000 ms, and about 500 ms are left until the end event.
  advance(1500);
  EXPECT_EQ(value(FM_STATUS), 5);
  ASSERT_EQ(call(FM_PAUSE).carry, 0);
  // Far longer than the rest of the music, so time that leaked through the pause would end it.
  advance(60000);
  EXPECT_EQ(value(FM_STATUS), 5);
  EXPECT_EQ(value(GET_ACTIVE_MUSIC), MASK_FM);
  ASSERT_EQ(call(FM_CONTINUE).carry, 0);
  advance(600);
  EXPECT_EQ(value(FM_STATUS), 0);
  EXPECT_EQ(value(GET_ACTIVE_MUSIC), 0) << "music that ended by itself is not active";
  ASSERT_EQ(call(FM_PLAY).carry, 0) << "it plays again from its start";
  EXPECT_EQ(value(FM_STATUS), SQX_BEFORE_FIRST_MARKER);
}

TEST_F(Model, LongRepeatsSkipWholePasses) {
  // A pass takes 30 ticks of about 1 ms. Playing each of 65,536 passes event by event would be
  // slow; the music must still stand at the right place after one late call.
  fake::files["R.SQX"] = sqx(1000, {{10, 1}, {10, 2}, {10, 0}});
  load(FM_LOAD, "R.SQX");
  call(FM_PLAY);
  // Set while the music already plays, and it counts for that same play.
  entry(ENTRY_SET_REPEAT, 0xFFFF);
  advance(30 * 1000);  // about a thousand passes
  EXPECT_NE(value(FM_STATUS), 0);
  // At about 30 ms a pass, 30 seconds use up some thousand repeats; 900 leaves a margin for the
  // rounding of the tick.
  EXPECT_LT(state->fm.repeats_left, 0xFFFF - 900);
  // 1,966,050 ms, with the 30,000 before them, exceed what 65,536 passes of about 30 ms need, so
  // the music has to be over.
  advance(30 * 0xFFFF);
  EXPECT_EQ(value(FM_STATUS), 0);
}

TEST_F(Model, EntryKeepsTransposeAndRepeatAndIgnoresOthers) {
  fake::files["E.SQX"] = sqx(100, {{100, 1}});
  load(FM_LOAD, "E.SQX");
  NimbaState before = *state;
  entry(77, 1234);
  // Compares the FM side byte for byte, so a change to any of its fields by an unknown function
  // would show.
  EXPECT_EQ(0, memcmp(&before.fm, &state->fm, sizeof before.fm));
  // The register is unsigned, so -12 travels as a 16-bit pattern and has to come out as a signed
  // number again.
  entry(ENTRY_TRANSPOSE, reg_unsigned(-12));
  entry(ENTRY_SET_REPEAT, 3);
  EXPECT_EQ(state->fm.transpose, -12);
  EXPECT_EQ(state->fm.repeat, 3);
}

// MIDI music ends by itself when its last track ends.

struct MidiCase {
  const char* name;
  std::string file;
  uint32_t duration_ms;
};

TEST_F(Model, MidiEndsWhenItsLastTrackEnds) {
  const std::string note_on = std::string("\x90\x3C\x64", 3);
  const std::string running_note = std::string("\x3C\x00", 2);
  const std::string program = std::string("\xC0\x05", 2);
  const std::string sysex = std::string("\xF0\x03\x7E\x01\xF7", 5);
  const std::string pressure = std::string("\xD0\x40", 2);
  const std::string bend = std::string("\xE0\x00\x40", 3);
  // All tracks but the last end at tick 0, so the duration of 1000 ms can only come from the last
  // one: 192 ticks at 96 a quarter are two quarters of 500 ms.
  std::vector<std::string> tracks(MIDI_TRACKS_MAX - 1, end_of_track(0));
  tracks.push_back(end_of_track(192));
  const std::string most_tracks = midi(1, 96, tracks);
  // A tempo holds from its tick on, for all tracks of the file. With the change halfway, 96 ticks
  // take 500 ms and the next 96 take 250, together 750. When a later track changes it at tick 200
  // of 400, two quarters of 500 ms are followed by two of 1000. In SMPTE time the tempo plays no
  // part: 25 frames of 40 ticks make 1 ms a tick, and 2997 ticks at 29.97 frames of one tick take
  // 100 seconds.
  const MidiCase cases[] = {
      {"default tempo", midi(0, 96, {end_of_track(192)}), 1000},
      {"tempo change halfway", midi(0, 96, {tempo(96, 250000) + end_of_track(96)}), 750},
      {"tempo at the start", midi(0, 480, {tempo(0, 1000000) + end_of_track(960)}), 2000},
      {"tempo of track 0 rules track 1",
       midi(1, 96,
            {tempo(0, 250000) + end_of_track(0),
             quantity(0) + note_on + quantity(384) + running_note + end_of_track(0)}),
       1000},
      {"tempo change in a later track",
       midi(1, 100, {end_of_track(400), tempo(200, 1000000) + end_of_track(0)}), 1000 + 2000},
      {"events of every kind",
       midi(0, 96,
            {quantity(10) + program + quantity(0) + pressure + quantity(0) + bend + quantity(10) +
             sysex + quantity(10) + std::string("\xFF\x01\x02hi", 5) + quantity(10) + note_on +
             quantity(56) + running_note + end_of_track(0)}),
       500},
      {"long delta time", midi(0, 96, {end_of_track(96 * 200)}), 100000},
      {"smpte 25 frames of 40 ticks", midi(0, 0xE728, {end_of_track(2000)}), 2000},
      {"smpte 29.97 frames", midi(0, 0xE301, {end_of_track(2997)}), 100000},
      {"track without end event", midi(0, 96, {quantity(48) + note_on}), 250},
      {"unknown chunk skipped", midi(0, 96, {end_of_track(96)}) + "XTRA" + big(3, 4) + "abc", 500},
      {"256 tracks, the most a file may have, the last one longest", most_tracks, 1000},
  };
  for (const MidiCase& c : cases) {
    SetUp();
    fake::files["S.MID"] = c.file;
    ASSERT_EQ(load(MIDI_LOAD, "S.MID").ax, 0) << c.name;
    EXPECT_EQ(state->midi.duration_ms, c.duration_ms) << c.name;
    ASSERT_EQ(call(MIDI_PLAY).carry, 0) << c.name;
    uint32_t start = test_clock;
    test_clock = start + c.duration_ms - 1;
    // One millisecond before the end the music is still active, also where its last message went
    // out long before: the end of the track decides.
    EXPECT_EQ(value(GET_ACTIVE_MUSIC), MASK_MIDI) << c.name;
    test_clock = start + c.duration_ms;
    EXPECT_EQ(value(GET_ACTIVE_MUSIC), 0) << c.name;
  }
}

TEST_F(Model, MidiRefusesBrokenEvents) {
  const std::string cases[] = {
      midi(0, 96, {std::string("\x00\x3C\x64", 3) + end_of_track(0)}),  // running status first
      midi(0, 96, {std::string("\x00\xF2\x01", 3) + end_of_track(0)}),  // system common event
      midi(0, 96, {std::string("\x00\xFF\x01\x09hi", 5)}),              // meta past the chunk
      midi(0, 96, {std::string("\xFF\xFF\xFF\xFF\x7F", 5)}),            // delta of five bytes
  };
  for (const std::string& file : cases) {
    // Each file takes the place of the one before. No new model is needed, since a refused load
    // leaves nothing active that would block the next.
    fake::files["B.MID"] = file;
    EXPECT_EQ(load(MIDI_LOAD, "B.MID").ax, DETAIL_BAD_MUSIC);
    EXPECT_EQ(state->midi.loaded, 0);
  }
}

TEST_F(Model, MidiFormatIsKept) {
  for (uint16_t format = 0; format <= 2; format++) {
    ASSERT_EQ(call(MIDI_SET_FORMAT, format).carry, 0);
    EXPECT_EQ(state->midi_format, format);
  }
  // Refused, so the loop's last value, 2, has to be still in place.
  call(MIDI_SET_FORMAT, 7);
  EXPECT_EQ(state->midi_format, 2) << "an unknown format leaves the format as it was";
}

// Failures scheduled by the control program.

TEST_F(Model, ScheduledFailuresAnswerTheirCountThenStop) {
  // The function to fail, the detail to answer and how many calls to fail. The two entries are
  // counted apart, so the failures of one function do not use up those of the other.
  state->failures[0] = NimbaFailure{AUX_SET_VOLUME, 19, 2};
  state->failures[1] = NimbaFailure{GET_INSTALLED_DRIVERS, 0x1234, 1};
  for (int i = 0; i < 2; i++) {
    NimbaRegs regs = call(AUX_SET_VOLUME, 0, 0x1010);
    EXPECT_EQ(regs.carry, 1) << i;
    EXPECT_EQ(regs.ax, 19) << i;
  }
  EXPECT_EQ(value(AUX_GET_VOLUME, 0), reg_word(DEFAULT_LEVEL, DEFAULT_LEVEL))
      << "a failed call changes nothing";
  // The count of 2 is used up, so the third call goes through with the same arguments.
  EXPECT_EQ(call(AUX_SET_VOLUME, 0, 0x1010).carry, 0);
  EXPECT_EQ(value(AUX_GET_VOLUME, 0), 0x1010);
  NimbaRegs query = call(GET_INSTALLED_DRIVERS);
  EXPECT_EQ(query.carry, 1);
  EXPECT_EQ(query.ax, 0x1234);
  EXPECT_EQ(value(GET_INSTALLED_DRIVERS), MASK_FM | MASK_AUX | MASK_MIDI);
}

// The players' output: OPL writes, markers and MIDI messages, each at its time.

// An OPL write event of an SQX file: code 0xFFFF, then the register and the value.
void add_opl(std::vector<Event>* events, uint16_t delay, uint16_t reg, uint16_t value) {
  // The delay belongs to this first record and is waited before the write. The second one takes no
  // time.
  events->push_back({delay, SQX_OPL});
  events->push_back({reg, value});
}

// What FM music of `events` at base rate 100 sends when played through.
std::vector<std::string> expected_fm_times(
    const std::vector<std::pair<uint32_t, std::string>>& at) {
  std::vector<std::string> lines;
  for (const auto& item : at) {
    // Each time is worked out from the ticks since the start, not added up from rounded delays, so
    // the rounding up never exceeds one millisecond.
    lines.push_back(std::to_string(ms_for_ticks(item.first, TIMER_CLOCK / 100)) + " " +
                    item.second);
  }
  return lines;
}

TEST_F(Model, SqxWritesOplRegistersAndPassesMarkersAtTheirTicks) {
  std::vector<Event> events;
  add_opl(&events, 0, 0x20, 0x01);
  add_opl(&events, 100, 0xA0, 0x98);
  add_opl(&events, 0, 0xB0, 0x31);
  events.push_back({50, 5});
  add_opl(&events, 0, 0x1B0, 0x11);
  // Tick 100 + 50 + 25 = 175. This is where the playing time stops, although the query comes much
  // later.
  events.push_back({25, SQX_END});
  add_opl(&events, 0, 0x20, 0x02);  // after the end: never played
  fake::files["O.SQX"] = sqx(100, events);
  ASSERT_EQ(load(FM_LOAD, "O.SQX").ax, 0);
  ASSERT_EQ(call(FM_PLAY).carry, 0);
  advance(10000);
  // One late call has to bring out all that was due in the ten seconds, in the file's order and
  // each with the time it was due, not the time of the call.
  value(FM_STATUS);
  EXPECT_EQ(output, expected_fm_times({{0, "opl 020 01"},
                                       {100, "opl 0a0 98"},
                                       {100, "opl 0b0 31"},
                                       {150, "marker 5"},
                                       {150, "opl 1b0 11"}}));
  EXPECT_EQ(state->fm.phase, PHASE_NONE);
  EXPECT_EQ(state->fm.ended, 1);
  EXPECT_EQ(state->fm.played_ms, ms_for_ticks(175, TIMER_CLOCK / 100)) << "time stops at the end";
}

TEST_F(Model, TempoAndRepeatMoveTheOplWrites) {
  std::vector<Event> events;
  add_opl(&events, 10, 0x20, 0x01);
  add_opl(&events, 100, 0x20, 0x02);
  events.push_back({10, SQX_END});
  fake::files["O.SQX"] = sqx(100, events);
  ASSERT_EQ(load(FM_LOAD, "O.SQX").ax, 0);
  // One repeat, so the music is played twice, the second time wholly at the new rate.
  entry(ENTRY_SET_REPEAT, 1);
  ASSERT_EQ(call(FM_PLAY).carry, 0);
  uint32_t start = test_clock;
  // Half a second in (50 ticks), the timer runs twice as fast: the second write's 100 ticks
  // end 60 ticks later at the new rate.
  test_clock = start + 500;
  entry(ENTRY_SET_DIVISOR, TIMER_CLOCK / 200);
  test_clock = start + 100000;
  value(FM_STATUS);
  uint32_t fast = TIMER_CLOCK / 200;
  // The second write is due at tick 110, and 50 of these have passed at the change, which leaves
  // 60.
  uint32_t second = 500 + ms_for_ticks(60, fast);
  std::vector<std::string> expected = {
      std::to_string(ms_for_ticks(10, TIMER_CLOCK / 100)) + " opl 020 01",
      std::to_string(second) + " opl 020 02",
      // The second pass at the new rate, from the end event 10 ticks on.
      std::to_string(second + ms_for_ticks(20, fast)) + " opl 020 01",
      std::to_string(second + ms_for_ticks(120, fast)) + " opl 020 02",
  };
  EXPECT_EQ(output, expected);
  // The end event comes 10 ticks after the second pass's last write, at 120 + 10 ticks from the
  // first pass's second write.
  EXPECT_EQ(state->fm.played_ms, second + ms_for_ticks(130, fast));
}

struct TransposeCase {
  int16_t semitones;
  // B0 holds the key-on bit (0x20), the block in bits 2 to 4 and the two high bits of the
  // frequency number, whose low byte is in A0.
  uint8_t low, high;  // as the file writes A0 and B0
  uint8_t sent_low, sent_high;
};

// Take 0x98 and 0x31: number 0x198 = 408, block 4, key on. A semitone down would be 385; it is
// sent as twice that, 770 = 0x302, one block lower, so A0 becomes 0x02 and B0 becomes 0x20 + 3 * 4
// + 3 = 0x2F. An octave changes the block alone, unless the block is already at 7 or 0 and the
// number has to move instead.
TEST_F(Model, TransposeMovesEveryNoteWritten) {
  const TransposeCase cases[] = {
      {0, 0x98, 0x31, 0x98, 0x31},    // 408 in block 4, key on
      {12, 0x98, 0x31, 0x98, 0x35},   // an octave up: the block
      {-12, 0x98, 0x31, 0x98, 0x2D},  // an octave down
      {1, 0x98, 0x31, 0xB0, 0x31},    // 408 * 2^(1/12) = 432
      {-1, 0x98, 0x31, 0x02, 0x2F},   // 770 in block 3
      {7, 0x98, 0x31, 0x63, 0x32},    // 611 in block 4
      {5, 0x98, 0x31, 0x21, 0x32},    // 408 * 2^(5/12) = 544.66: rounded to 545
      {12, 0x98, 0x1D, 0x30, 0x1F},   // block 7 up: the number doubles, key off kept
      {-12, 0x98, 0x21, 0xCC, 0x20},  // block 0 down: the number halves
  };
  for (const TransposeCase& c : cases) {
    SetUp();
    std::vector<Event> events;
    // A register that holds no pitch, written first to show that it passes unchanged.
    add_opl(&events, 0, 0x40, 0x10);
    add_opl(&events, 0, 0xA3, c.low);
    add_opl(&events, 0, 0xB3, c.high);
    fake::files["T.SQX"] = sqx(100, events);
    ASSERT_EQ(load(FM_LOAD, "T.SQX").ax, 0);
    entry(ENTRY_TRANSPOSE, reg_unsigned(c.semitones));
    ASSERT_EQ(call(FM_PLAY).carry, 0);
    // Other registers go out as they are; B0 goes out transposed after its A0 (an A0 alone
    // is moved with the block of the voice's B0 as it stood).
    ASSERT_EQ(output.size(), c.semitones == 0 ? 3u : 4u) << c.semitones;
    EXPECT_EQ(output[0], "0 opl 040 10");
    // When transposed, A3 goes out twice: alone when the file writes it, and again with B3 once
    // the block is known. The last two lines are the pair that counts.
    EXPECT_EQ(output[output.size() - 2], "0 opl 0a3 " + hex(c.sent_low, 2)) << c.semitones;
    EXPECT_EQ(output.back(), "0 opl 0b3 " + hex(c.sent_high, 2)) << c.semitones;
  }
}

TEST_F(Model, StopAndPauseKeyOffTheFmVoicesThatSound) {
  std::vector<Event> events;
  add_opl(&events, 0, 0xA0, 0x98);
  add_opl(&events, 0, 0xB0, 0x31);   // voice 0 on
  add_opl(&events, 0, 0x1B8, 0x22);  // voice 17 on
  add_opl(&events, 0, 0xB1, 0x11);   // voice 1 off
  add_opl(&events, 0, 0xBD, 0x31);   // rhythm: bass drum and hi-hat
  // Keeps the music going until tick 100, so that it is still playing when the pause comes at 300
  // ms.
  add_opl(&events, 100, 0xB0, 0x31);
  fake::files["K.SQX"] = sqx(100, events);
  ASSERT_EQ(load(FM_LOAD, "K.SQX").ax, 0);
  // The key-offs have to start from what was sent, not from what the file says, or the pitch would
  // jump as the notes die away.
  entry(ENTRY_TRANSPOSE, 12);
  ASSERT_EQ(call(FM_PLAY).carry, 0);
  advance(300);
  output.clear();
  ASSERT_EQ(call(FM_PAUSE).carry, 0);
  // Voice 0 was sent as 0x35, an octave above 0x31; without the key-on bit 0x20 that is 0x15.
  // Voice 17 went from 0x22 to 0x26 and ends as 0x06. In 0xBD the rhythm bit 0x20 stays and the
  // drum bits go. Voice 1 was off already and gets no write.
  EXPECT_EQ(output,
            (std::vector<std::string>{"300 opl 0b0 15", "300 opl 1b8 06", "300 opl 0bd 20"}));
  output.clear();
  call(FM_STOP);
  EXPECT_TRUE(output.empty()) << "paused music is silent already";
  ASSERT_EQ(call(FM_PLAY).carry, 0);
  output.clear();
  call(FM_STOP);
  // The play call itself has sent the writes of tick 0, so the voices sound at once and the stop
  // has the same three registers to write, now at time 0.
  EXPECT_EQ(output, (std::vector<std::string>{"0 opl 0b0 15", "0 opl 1b8 06", "0 opl 0bd 20"}));
  EXPECT_EQ(state->fm.ended, 0) << "stopped, not ended";
}

TEST_F(Model, DamagedOplEventsAreRefused) {
  // The file ends after the first record of an OPL write, so the register and value are missing.
  std::vector<Event> cut = {{0, 1}, {0, SQX_OPL}};
  // One step past each limit: registers go up to 0x1FF, values up to 0xFF.
  std::vector<Event> high_register, wide_value;
  add_opl(&high_register, 0, 0x200, 0x01);
  add_opl(&wide_value, 0, 0x20, 0x100);
  for (const auto& events : {cut, high_register, wide_value}) {
    fake::files["D.SQX"] = sqx(100, events);
    EXPECT_EQ(load(FM_LOAD, "D.SQX").ax, DETAIL_BAD_MUSIC);
    EXPECT_EQ(state->fm.loaded, 0);
  }
}

// A register above 0x1FF reaches the player only from a forged copy of the file the host keeps:
// it is not written, and what the voice table's index would have reached past its end stays as
// it was.
TEST_F(Model, ForgedRegisterAboveTheSecondSetTouchesNothing) {
  // Voice (reg >> 8) * 9 + (reg & 0x0F): 0x4A4 reaches the 40th frequency byte, 0xFFB8 far
  // past the table.
  const uint16_t registers[] = {0x2A0, 0x4A4, 0x5B0, 0xFFB8, 0xFFFF};
  // The register is forged only after the load and the play, because a load checks the registers
  // and would refuse the file.
  for (uint16_t reg : registers) {
    SetUp();
    std::vector<Event> events;
    add_opl(&events, 10, 0xA0, 0x98);
    add_opl(&events, 0, 0xB0, 0x31);
    fake::files["F.SQX"] = sqx(100, events);
    ASSERT_EQ(load(FM_LOAD, "F.SQX").ax, 0);
    ASSERT_EQ(call(FM_PLAY).carry, 0);
    // Both writes now name the forged register.
    for (uint16_t index : {1, 3}) {
      std::string& kept = kept_music::bytes[KEEP_FM];
      // Each write takes two records, so records 1 and 3 are the ones whose first word, low byte
      // first, is the register.
      size_t at = SQX_HEADER_SIZE + index * SQX_EVENT_SIZE;
      kept[at] = static_cast<char>(reg);
      kept[at + 1] = static_cast<char>(reg >> 8);
    }
    // Taken after the play call and before the first write is due at tick 10, so what changes from
    // here on comes from the forged events.
    const NimbaState before = *state;
    advance(1000);
    value(FM_STATUS);
    EXPECT_TRUE(output.empty()) << std::hex << reg << ": " << (output.empty() ? "" : output[0]);
    EXPECT_EQ(memcmp(&state->voices, &before.voices, sizeof before.voices), 0) << std::hex << reg;
    // The state is compared in pieces that leave out the FM side's own fields, which move on as
    // the music plays.
    const size_t after_fm = offsetof(NimbaState, midi);
    EXPECT_EQ(
        memcmp(reinterpret_cast<const uint8_t*>(state.get()) + after_fm,
               reinterpret_cast<const uint8_t*>(&before) + after_fm, sizeof before - after_fm),
        0)
        << std::hex << reg << ": the MIDI side and the buffers";
    EXPECT_EQ(memcmp(state->sources, before.sources, sizeof before.sources), 0) << std::hex << reg;
    const size_t options_at = offsetof(NimbaState, loaded);
    EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(state.get()) + options_at,
                     reinterpret_cast<const uint8_t*>(&before) + options_at,
                     offsetof(NimbaState, last_ms) - options_at),
              0)
        << std::hex << reg << ": the driver's options";
    // The forged writes are passed over and the music still runs to its end.
    EXPECT_EQ(state->fm.ended, 1) << std::hex << reg;
  }
}

struct SequenceCase {
  const char* name;
  std::string file;
  // What the device gets, with the time in ms first. A SysEx message appears without the length
  // that the file gives after its 0xF0.
  std::vector<std::string> messages;
  uint32_t end_ms;
};

TEST_F(Model, SequencerSendsEveryMessageAtItsTime) {
  const std::string sysex = bytes_of({0xF0, 0x03, 0x7E, 0x01, 0xF7});
  // In the first case the tempo doubles at tick 96, 500 ms in. The SysEx at tick 144 comes 48
  // ticks later at 250 ms a quarter, so at 625, and the note-off at tick 192 at 750. MIDI times
  // are cut to whole milliseconds, where those of FM music are rounded up: tick 10 at 96 a quarter
  // is 52.08 ms and gives 52. In format 2 the first pattern lasts 500 ms, and the second, back at
  // the default tempo, sends its note 500 ms after that.
  const SequenceCase cases[] = {
      {"tracks merged, tempo of another track, running status, sysex",
       midi(1, 96,
            {bytes_of({0, 0xC0, 0x05}) + tempo(96, 250000) + end_of_track(96),
             bytes_of({0, 0x90, 0x3C, 0x64, 96, 0x3E, 0x64, 48}) + sysex +
                 bytes_of({48, 0x80, 0x3C, 0x40}) + bytes_of({0, 0xFF, 0x01, 0x02, 'h', 'i'}) +
                 end_of_track(0)}),
       {"0 midi c0 05", "0 midi 90 3c 64", "500 midi 90 3e 64", "625 midi f0 7e 01 f7",
        "750 midi 80 3c 40"},
       750},
      {"ties in track order",
       midi(1, 96,
            {bytes_of({10, 0x91, 0x40, 0x01}) + end_of_track(0),
             bytes_of({10, 0x92, 0x40, 0x02}) + end_of_track(0),
             bytes_of({5, 0x93, 0x40, 0x03, 5, 0x94, 0x40, 0x04}) + end_of_track(0)}),
       {"26 midi 93 40 03", "52 midi 91 40 01", "52 midi 92 40 02", "52 midi 94 40 04"},
       52},
      {"a track's events at one tick before a later track's",
       midi(1, 96,
            {bytes_of({10, 0x91, 0x40, 0x01, 0, 0x41, 0x01}) + end_of_track(0),
             bytes_of({10, 0x92, 0x40, 0x02}) + end_of_track(0)}),
       {"52 midi 91 40 01", "52 midi 91 41 01", "52 midi 92 40 02"},
       52},
      {"format 2: patterns one after another, each from the first tempo",
       midi(2, 96,
            {tempo(0, 250000) + bytes_of({96, 0x90, 0x3C, 0x64}) + end_of_track(96),
             bytes_of({96, 0x90, 0x3D, 0x64}) + end_of_track(0)}),
       {"250 midi 90 3c 64", "1000 midi 90 3d 64"},
       1000},
      {"smpte 25 frames of 40 ticks: tempo changes do not count",
       midi(0, 0xE728,
            {tempo(0, 250000) + bytes_of({0x83, 0x74, 0xB0, 0x07, 0x64}) + end_of_track(500)}),
       {"500 midi b0 07 64"},
       1000},
      {"smpte 29.97 frames of 2 ticks",
       midi(0, 0xE302, {bytes_of({0x81, 0x3A, 0xE0, 0x00, 0x40}) + end_of_track(0)}),
       {"3103 midi e0 00 40"},  // 186 ticks / (29.97 * 2) s
       3103},
      {"f7 escape sent as it is",
       midi(0, 96, {bytes_of({0, 0xF7, 0x02, 0xF3, 0x01}) + end_of_track(0)}),
       {"0 midi f3 01"},
       0},
      {"trailing bytes after the last track",
       midi(0, 96, {bytes_of({96, 0x90, 0x3C, 0x64}) + end_of_track(0)}) + "\x1A\x1A\x1A" +
           std::string(5, '\0'),
       {"500 midi 90 3c 64"},
       500},
  };
  for (const SequenceCase& c : cases) {
    SetUp();
    fake::files["S.MID"] = c.file;
    ASSERT_EQ(load(MIDI_LOAD, "S.MID").ax, 0) << c.name;
    EXPECT_EQ(state->midi.duration_ms, c.end_ms) << c.name;
    EXPECT_TRUE(output.empty()) << c.name << ": a load sends nothing";
    ASSERT_EQ(call(MIDI_PLAY).carry, 0) << c.name;
    uint32_t start = test_clock;
    // Stepping the clock a millisecond at a time shows each message at its moment.
    while (state->midi.phase != PHASE_NONE && test_clock - start < 10000) {
      size_t before = output.size();
      value(GET_ACTIVE_MUSIC);
      for (size_t i = before; i < output.size(); i++) {
        // The recorded time has to equal the clock at the step that brought the message, so
        // neither an early nor a late one passes.
        EXPECT_EQ(output[i].substr(0, output[i].find(' ')), std::to_string(test_clock - start))
            << c.name << ": " << output[i];
      }
      advance(1);
    }
    EXPECT_EQ(output, c.messages) << c.name;
    EXPECT_EQ(state->midi.ended, 1) << c.name;
    EXPECT_EQ(state->midi.played_ms, c.end_ms) << c.name;
  }
}

// Two tracks taking turns, each under its own running status, as most files are merged: the
// stream keeps both status bytes and names neither again, and the player still sends each
// message whole. A third status (the program change) is named, and pushes out the oldest.
TEST_F(Model, TracksTakingTurnsNeedNoStatusBytesInTheStream) {
  fake::files["S.MID"] =
      midi(1, 96,
           {bytes_of({0, 0x90, 0x3C, 0x64, 10, 0x3C, 0x00, 10, 0x3E, 0x64, 10, 0x3E, 0x00}) +
                end_of_track(0),
            bytes_of({5, 0xB1, 0x07, 0x40, 10, 0x07, 0x41, 10, 0x07, 0x42, 10, 0xC1, 0x05, 1, 0x90,
                      0x40, 0x64}) +
                end_of_track(0)});
  ASSERT_EQ(load(MIDI_LOAD, "S.MID").ax, 0);
  // Records of a time and a message: the first two name their status (4 bytes each), the five
  // that take turns do not (3 bytes), the program change names its own (3), and so does the
  // last note, whose status the program change pushed out (4); then the end (2).
  EXPECT_EQ(kept_music::bytes[KEEP_MIDI].size(), 4u + 4 + 5 * 3 + 3 + 4 + 2);
  ASSERT_EQ(call(MIDI_PLAY).carry, 0);
  advance(1000);
  value(GET_ACTIVE_MUSIC);
  // A tick lasts 500 / 96 ms, so the message of tick 5 comes at 26 and that of tick 36, at 187.5,
  // comes at 187.
  const std::vector<std::string> sent = {
      "0 midi 90 3c 64",   "26 midi b1 07 40",  "52 midi 90 3c 00",
      "78 midi b1 07 41",  "104 midi 90 3e 64", "130 midi b1 07 42",
      "156 midi 90 3e 00", "182 midi c1 05",    "187 midi 90 40 64"};
  EXPECT_EQ(output, sent);
}

struct DamagedCase {
  const char* name;
  std::string file;
  uint16_t detail;
  uint32_t where;  // the byte where the damage showed, or the tracks declared
};

TEST_F(Model, DamagedMidiFilesAreRefusedAtLoad) {
  // 38 bytes: the header of 14 and two chunks of 12. Without the last 12 the second chunk is
  // looked for at byte 26, where the file ends. Without the last byte the second chunk, whose
  // length is read at byte 30, reaches past the end.
  const std::string good = midi(1, 96, {end_of_track(10), end_of_track(20)});
  std::string too_many = "MThd" + big(6, 4) + big(1, 2) + big(MIDI_TRACKS_MAX + 1, 2) + big(96, 2);
  // Runs one time more than the limit, so the file really has all the tracks its header declares
  // and only their number is wrong.
  for (int i = 0; i <= MIDI_TRACKS_MAX; i++) {
    too_many += "MTrk" + big(4, 4) + end_of_track(0);
  }
  // The first track's events begin at byte 22, after the header (14) and the chunk's (8); a
  // file that ends too soon shows it where the next read would begin.
  const DamagedCase cases[] = {
      {"fewer tracks than declared", good.substr(0, good.size() - 12), DETAIL_BAD_MUSIC, 26},
      {"a chunk longer than the file", good.substr(0, good.size() - 1), DETAIL_BAD_MUSIC, 30},
      {"an unterminated event", midi(0, 96, {bytes_of({0, 0x90, 0x3C})}), DETAIL_BAD_MUSIC, 25},
      {"a delta time without its event", midi(0, 96, {bytes_of({0, 0xC0, 0x01, 0x10})}),
       DETAIL_BAD_MUSIC, 26},
      {"a status byte for a data byte",
       midi(0, 96, {bytes_of({0, 0x90, 0x3C, 0x90}) + end_of_track(0)}), DETAIL_BAD_MUSIC, 23},
      {"running status after sysex",
       midi(0, 96, {bytes_of({0, 0xF0, 0x01, 0xF7, 0, 0x3C, 0x64}) + end_of_track(0)}),
       DETAIL_BAD_MUSIC, 27},
      {"a header shorter than 6", "MThd" + big(4, 4) + big(0, 2) + big(0, 2), DETAIL_BAD_MUSIC, 12},
      {"format 3", midi(3, 96, {end_of_track(0)}), DETAIL_BAD_MUSIC, 8},
      {"unknown smpte rate", midi(0, 0xE00A, {end_of_track(0)}), DETAIL_BAD_MUSIC, 12},
      {"too many tracks", too_many, DETAIL_TOO_MANY_TRACKS, MIDI_TRACKS_MAX + 1},
  };
  for (const DamagedCase& c : cases) {
    SetUp();
    fake::files["OK.MID"] = good;
    // Music is loaded first, so the refusal has to drop it too: afterwards nothing may be loaded,
    // and the play call is refused.
    ASSERT_EQ(load(MIDI_LOAD, "OK.MID").ax, 0) << c.name;
    fake::files["D.MID"] = c.file;
    EXPECT_EQ(load(MIDI_LOAD, "D.MID").ax, c.detail) << c.name;
    EXPECT_EQ(state->midi.loaded, 0) << c.name;
    EXPECT_EQ(state->refusal.detail, c.detail) << c.name;
    EXPECT_EQ(state->refusal.side, MASK_MIDI) << c.name;
    EXPECT_EQ(state->refusal.where, c.where) << c.name;
    for (uint16_t kind : {KEEP_MIDI, KEEP_FILE}) {
      EXPECT_FALSE(kept_music::held[kind]) << c.name << ": the host lets kind " << kind << " go";
    }
    EXPECT_EQ(call(MIDI_PLAY).ax, DETAIL_NOTHING_LOADED) << c.name;
    EXPECT_TRUE(output.empty()) << c.name;
  }
}

TEST_F(Model, LoadWithoutRoomForTheMusicIsRefusedWithWhatItNeeded) {
  // 30 bytes, so 10 are too few for the file. Its stream takes 4 bytes for the note at time 0 and
  // 3 for the end, whose delay of 500 ms needs two bytes where a delay of 0 needs one.
  const std::string song = midi(0, 96, {bytes_of({0, 0x90, 0x3C, 0x64}) + end_of_track(96)});
  struct RoomCase {
    const char* name;
    uint16_t function;
    const char* file;
    uint16_t kind;
    uint32_t room;
    uint32_t needed;
  };
  // The MIDI file needs room for itself, then for its stream: the delta time and the message,
  // then the end (its delta time and code).
  const RoomCase cases[] = {
      {"midi file", MIDI_LOAD, "S.MID", KEEP_FILE, 10, static_cast<uint32_t>(song.size())},
      {"midi stream", MIDI_LOAD, "S.MID", KEEP_MIDI, 6, 4 + 3},
      {"sqx file", FM_LOAD, "S.SQX", KEEP_FM, 20, 24},
  };
  for (const RoomCase& c : cases) {
    SetUp();
    fake::files["S.MID"] = song;
    fake::files["S.SQX"] = sqx(96, {{10, 1}, {10, 0}});
    // Taken after SetUp, which replaces the state it points into.
    NimbaMusic* music = c.function == FM_LOAD ? &state->fm : &state->midi;
    // Only the kind in question is limited. In the stream's case the file itself finds room, and
    // the load fails at its second request.
    kept_music::room[c.kind] = c.room;
    EXPECT_EQ(load(c.function, c.file).ax, DETAIL_NO_MEMORY) << c.name;
    EXPECT_EQ(music->loaded, 0) << c.name;
    EXPECT_EQ(state->refusal.detail, DETAIL_NO_MEMORY) << c.name;
    // For a lack of memory this field gives the bytes that were needed, not a place in the file.
    EXPECT_EQ(state->refusal.where, c.needed) << c.name;
    EXPECT_EQ(state->refusal.free, c.room) << c.name;
    // All kinds have to be let go, also one that had found its room before the load failed.
    for (uint16_t kind = 0; kind < KEEP_KINDS; kind++) {
      EXPECT_FALSE(kept_music::held[kind]) << c.name << ": kind " << kind;
    }
    kept_music::room[c.kind] = 0xFFFFFFFF;
    // The same load succeeds once there is room, so the refusal left nothing behind that stands in
    // its way.
    EXPECT_EQ(load(c.function, c.file).ax, 0) << c.name;
  }
}

TEST_F(Model, MusicWaitsWhileTheHostCannotReachItAndPlaysOnUnchanged) {
  // Each side's output with the host answering "later" for a while, against a plain run.
  std::vector<Event> events;
  // 40 writes, 3 ticks apart, over the nine registers from 0xA0. Each carries its own number as
  // value, so a lost, doubled or swapped one shows.
  for (uint16_t i = 0; i < 40; i++) {
    events.push_back({3, SQX_OPL});
    events.push_back({static_cast<uint16_t>(0xA0 + i % 9), i});
  }
  std::string track;
  for (int i = 0; i < 40; i++) {
    track += bytes_of({5, 0x90, static_cast<uint8_t>(0x30 + i), 0x64});
  }
  for (uint16_t side : {MASK_FM, MASK_MIDI}) {
    // The plain run comes first and serves as the measure for the one with waits.
    std::vector<std::string> runs[2];
    for (int waits = 0; waits < 2; waits++) {
      SetUp();
      fake::files["S.SQX"] = sqx(96, events);
      fake::files["S.MID"] = midi(0, 96, {track + end_of_track(0)});
      ASSERT_EQ(load(side == MASK_FM ? FM_LOAD : MIDI_LOAD, side == MASK_FM ? "S.SQX" : "S.MID").ax,
                0);
      output.clear();
      ASSERT_EQ(call(side == MASK_FM ? FM_PLAY : MIDI_PLAY).carry, 0);
      // 100 steps of 40 ms are 4 seconds, while the music takes little more than one, so both runs
      // reach the end.
      for (int step = 0; step < 100; step++) {
        // Two steps of 40 ms in three the host cannot hand the music over: nothing is sent.
        kept_music::later = waits == 1 && step % 3 != 0;
        if (kept_music::later) {
          // The MIDI player's copy of the stream used up: it needs the host for the next record.
          state->merge.held = 0;
        }
        size_t before = output.size();
        // This is the call that lets the model go on. While the host answers "later" the music
        // must stay active, or the loop would end here too soon.
        bool active = value(GET_ACTIVE_MUSIC) != 0;
        if (kept_music::later) {
          EXPECT_EQ(output.size(), before) << side << " at step " << step;
        }
        if (!active) {
          break;
        }
        advance(40);
      }
      kept_music::later = false;
      runs[waits] = output;
      EXPECT_EQ(value(GET_ACTIVE_MUSIC), 0) << side;
    }
    EXPECT_EQ(runs[0].size(), 40u) << side;
    // The lines contain their times, so music held up by the host is sent later but still marked
    // with the time it was due.
    EXPECT_EQ(runs[1], runs[0]) << side;
  }
}

TEST_F(Model, FileWithEveryTrackItMayHavePlaysThemMerged) {
  // Track i plays its note at tick 256 - i: the last track first.
  std::vector<std::string> tracks;
  for (int i = 0; i < MIDI_TRACKS_MAX; i++) {
    // The channel is the track's number modulo 16 and the note half the number, so that with 256
    // tracks the note stays a data byte (255 / 2 = 127). Tracks that share a note differ in their
    // channel.
    tracks.push_back(
        quantity(static_cast<uint32_t>(MIDI_TRACKS_MAX - i)) +
        bytes_of({static_cast<uint8_t>(0x90 | (i & 15)), static_cast<uint8_t>(i / 2), 0x40}) +
        end_of_track(0));
  }
  fake::files["M.MID"] = midi(1, 480, tracks);
  ASSERT_EQ(load(MIDI_LOAD, "M.MID").ax, 0);
  EXPECT_EQ(state->midi.tracks, MIDI_TRACKS_MAX);
  ASSERT_EQ(call(MIDI_PLAY).carry, 0);
  // The last note is at tick 256 of 480 a quarter, about 267 ms in.
  advance(1000);
  EXPECT_EQ(value(GET_ACTIVE_MUSIC), 0);
  ASSERT_EQ(output.size(), MIDI_TRACKS_MAX);
  for (int i = 0; i < MIDI_TRACKS_MAX; i++) {
    // The delays run against the track numbers, so message 0 comes from the last track.
    int track = MIDI_TRACKS_MAX - 1 - i;
    EXPECT_EQ(output[i].substr(output[i].find(" midi ")),
              " midi " + hex(0x90 | (track & 15), 2) + " " + hex(track / 2, 2) + " 40")
        << i;
  }
}

TEST_F(Model, StopAndPauseSendAllNotesOffOnEveryChannel) {
  fake::files["S.MID"] =
      midi(0, 96, {bytes_of({0, 0x90, 0x3C, 0x64, 96, 0x80, 0x3C, 0x40}) + end_of_track(0)});
  ASSERT_EQ(load(MIDI_LOAD, "S.MID").ax, 0);
  ASSERT_EQ(call(MIDI_PLAY).carry, 0);
  // The note is on since time 0 and its note-off is due at 500 ms, so it sounds when the pause
  // comes.
  advance(200);
  output.clear();
  ASSERT_EQ(call(MIDI_PAUSE).carry, 0);
  std::vector<std::string> silence;
  // All 16 channels are silenced, though the file plays on one alone.
  for (int channel = 0; channel < 16; channel++) {
    silence.push_back("200 midi b" + hex(channel, 1) + " 7b 00");
  }
  EXPECT_EQ(output, silence);
  output.clear();
  advance(1000);
  ASSERT_EQ(call(MIDI_CONTINUE).carry, 0);
  advance(300);
  value(GET_ACTIVE_MUSIC);
  // 200 ms before the pause and 300 after it bring the note-off to 500; the second spent in the
  // pause does not count.
  EXPECT_EQ(output, (std::vector<std::string>{"500 midi 80 3c 40"})) << "paused time is left out";
  EXPECT_EQ(state->midi.ended, 1);
  output.clear();
  call(MIDI_STOP);
  EXPECT_TRUE(output.empty()) << "music that ended sends nothing more";
  ASSERT_EQ(call(MIDI_PLAY).carry, 0);
  advance(100);
  output.clear();
  call(MIDI_STOP);
  EXPECT_EQ(output.size(), 16u);
  EXPECT_EQ(state->midi.ended, 0);
}

// The 32-bit multiply-divide against 64-bit arithmetic.

TEST(MulDiv, MatchesWideArithmetic) {
  // Each row is multiplied first by second, plus third, divided by fourth. The row of four
  // 0xFFFFFFFF gives 2^32, one more than fits, and the one with 123456789 is far beyond it too, so
  // both have to answer the largest value.
  const uint32_t cases[][4] = {
      {0, 0, 0, 1},
      {1000, TIMER_CLOCK, 0, 11931 * 1000},
      {0x7FFFFFFF, TIMER_CLOCK, 12345, 65536000},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {123456789, 987654, 55, 1000},
      {96 * 200, 500000, 0, 96000},
      {3, 5, 1, 16},
  };
  for (const auto& c : cases) {
    // Cannot overflow: even with three times 0xFFFFFFFF the sum is 0xFFFFFFFF * 2^32, which is
    // below 2^64.
    uint64_t wide = uint64_t(c[0]) * c[1] + c[2];
    uint64_t quotient = wide / c[3];
    // Starts from a value no case expects, so a remainder that was not written would show.
    uint32_t rest = 0xDEAD;
    uint32_t got = mul_div(c[0], c[1], c[2], c[3], &rest);
    if (quotient > 0xFFFFFFFFu) {
      // When the quotient does not fit, only the answer is checked; the remainder then has no
      // expected value here.
      EXPECT_EQ(got, 0xFFFFFFFFu) << c[0] << "*" << c[1];
    } else {
      EXPECT_EQ(got, quotient) << c[0] << "*" << c[1];
      EXPECT_EQ(rest, wide % c[3]) << c[0] << "*" << c[1];
    }
  }
}

}  // namespace

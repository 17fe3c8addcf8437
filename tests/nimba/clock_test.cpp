// The model's progress does not depend on how often it is looked at: bringing a state up to t1
// and then to t2 gives exactly the state that bringing it straight to t2 gives. The Linux bridge
// relies on it: a call that changes nothing but the time is never written back, so the next
// call brings the older state up to its own time.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "fake/fake_platform.h"
#include "nimba.h"
#include "nimba/model_call.h"
#include "support/bytes.h"

namespace {

uint32_t test_clock = 0;
NimbaState* current = nullptr;

const uint16_t NAME_OFFSET = 0x0400;
const FarAddress BLOCK_AT = {0x3000, 0x0010};

}  // namespace

uint32_t nimba_now_ms(void) {
  return test_clock;
}

FarAddress nimba_far_address(const void* object) {
  return FarAddress{static_cast<uint16_t>(object == current->midi_buffer ? 0xE200 : 0xE100), 0};
}

FarAddress nimba_entry_address(void) {
  return FarAddress{0xE000, 0x0300};
}

namespace {

using test_support::big;
using test_support::little;
using test_support::quantity;

// The fields that differ between two states, by name, for a failure message.
std::string differences(const NimbaState& a, const NimbaState& b) {
  std::ostringstream out;
  for (uint16_t i = 0; i < NIMBA_SOURCES; i++) {
    const NimbaSource& x = a.sources[i];
    const NimbaSource& y = b.sources[i];
    if (memcmp(&x, &y, sizeof x) != 0) {
      out << "source " << i << ": volume " << x.volume << "/" << y.volume << " pan " << x.pan << "/"
          << y.pan << " phase " << x.action.phase << "/" << y.action.phase << " run_ms "
          << x.action.run_ms << "/" << y.action.run_ms << " runs " << x.action.runs_done << "/"
          << y.action.runs_done << "\n";
    }
  }
  const NimbaMusic* sides[2][2] = {{&a.fm, &b.fm}, {&a.midi, &b.midi}};
  for (int side = 0; side < 2; side++) {
    const NimbaMusic& x = *sides[side][0];
    const NimbaMusic& y = *sides[side][1];
    if (memcmp(&x, &y, sizeof x) != 0) {
      out << (side == 0 ? "fm" : "midi") << ": phase " << x.phase << "/" << y.phase << " played_ms "
          << x.played_ms << "/" << y.played_ms << " ticks " << x.ticks << "/" << y.ticks
          << " event " << x.event << "/" << y.event << " waited " << x.waited << "/" << y.waited
          << " rest " << x.clock_rest << "/" << y.clock_rest << " marker " << x.marker << "/"
          << y.marker << " repeats left " << x.repeats_left << "/" << y.repeats_left << "\n";
    }
  }
  if (a.last_ms != b.last_ms) {
    out << "last_ms " << a.last_ms << "/" << b.last_ms << "\n";
  }
  return out.str();
}

// Random scenarios: fades and pans of every shape, FM music with markers, end events, repeats
// and divisor changes, MIDI music; each driven by calls at random moments, and between the
// calls brought up to the clock in random steps.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    current = &state;
    test_clock = 500000;
    NimbaOptions options = nimba_default_options();
    nimba_load(&state, &options);
  }

  NimbaRegs call(uint16_t function, uint16_t ax = 0, uint16_t dx = 0) {
    return model_call(&state, function, ax, dx);
  }

  void entry(uint16_t function, uint16_t ax) {
    NimbaRegs regs = {ax, function, 0, 0, 0, 0, 0, 0};
    nimba_fm_entry(&state, &regs);
  }

  uint32_t pick(std::initializer_list<uint32_t> values) {
    std::vector<uint32_t> choices(values);
    return choices[random() % choices.size()];
  }

  void define_action(uint16_t source) {
    uint16_t type = random() % 2 ? ACTION_FADE : ACTION_PAN;
    uint16_t words[7] = {type,
                         source,
                         static_cast<uint16_t>(random() % 2),
                         static_cast<uint16_t>(pick({0, 1, 3, 7, 100, 333, 1000, 40000, 65535})),
                         static_cast<uint16_t>(pick({0, 0, 1, 2, 3, 7})),
                         static_cast<uint16_t>(random()),
                         static_cast<uint16_t>(random())};
    std::string block;
    for (uint16_t word : words) {
      block += little(word, 2);
    }
    fake::poke(BLOCK_AT, block);
    call(AUX_STOP, source);
    call(AUX_DEFINE_ACTION, BLOCK_AT.offset, BLOCK_AT.segment);
  }

  void load(uint16_t function, const std::string& name, const std::string& bytes) {
    fake::files[name] = bytes;
    fake::poke(FarAddress{CALLER_DS, NAME_OFFSET}, name + std::string(1, '\0'));
    call(function, NAME_OFFSET);
  }

  std::string random_sqx() {
    std::string bytes = "SQXD" + std::string(8, '\0') +
                        little(pick({1, 18, 60, 100, 1000, 9999, 65535}), 2) + std::string(2, '\0');
    uint32_t events = random() % 12;
    for (uint32_t i = 0; i < events; i++) {
      uint32_t code = random() % 6 == 0 ? 0 : 1 + random() % 0xFFFF;
      bytes += little(pick({0, 1, 2, 5, 50, 100, 999, 65535}), 2) + little(code, 2);
    }
    return bytes;
  }

  std::string random_midi() {
    uint32_t division = pick({1, 96, 480, 0xE728, 0xE250});
    std::string track;
    uint32_t events = random() % 4;
    for (uint32_t i = 0; i < events; i++) {
      track += quantity(pick({0, 1, 96, 5000})) + std::string("\xFF\x51\x03", 3) +
               big(pick({1, 500000, 3000000}), 3);
    }
    track += quantity(pick({0, 10, 96, 100000})) + std::string("\xFF\x2F\x00", 3);
    return "MThd" + big(6, 4) + big(0, 2) + big(1, 2) + big(division, 2) + "MTrk" +
           big(static_cast<uint32_t>(track.size()), 4) + track;
  }

  // One call of the kinds that change how things move on.
  void random_call() {
    switch (random() % 14) {
      case 0:
      case 1:
        define_action(static_cast<uint16_t>(random() % SOURCE_MIC));
        break;
      case 2:
        call(AUX_START);
        break;
      case 3:
        call(AUX_PAUSE);
        break;
      case 4:
        call(AUX_CONTINUE);
        break;
      case 5:
        call(FM_STOP);
        load(FM_LOAD, "T.SQX", random_sqx());
        entry(ENTRY_SET_REPEAT, static_cast<uint16_t>(pick({0, 1, 2, 5, 1000, 65535})));
        call(FM_PLAY);
        break;
      case 6:
        entry(ENTRY_SET_DIVISOR, static_cast<uint16_t>(pick({0, 1, 2, 100, 11931, 65535})));
        break;
      case 7:
        entry(ENTRY_SET_REPEAT, static_cast<uint16_t>(pick({0, 1, 3})));
        break;
      case 8:
        call(random() % 2 ? FM_PAUSE : FM_CONTINUE);
        break;
      case 9:
        call(FM_PLAY);
        break;
      case 10:
        call(MIDI_STOP);
        load(MIDI_LOAD, "T.MID", random_midi());
        call(MIDI_PLAY);
        break;
      case 11:
        call(random() % 2 ? MIDI_PAUSE : MIDI_CONTINUE);
        break;
      case 12:
        call(AUX_STOP, static_cast<uint16_t>(random() % SOURCE_MIC));
        break;
      default:
        call(MIDI_PLAY);
        break;
    }
  }

  // A time step: mostly short, sometimes long, now and then none.
  uint32_t random_step() {
    switch (random() % 6) {
      case 0:
        return 0;
      case 1:
        return random() % 10;
      case 2:
        return random() % 1000;
      case 3:
        return random() % 100000;
      case 4:
        return random() % 10000000;
      default:
        return random() % 300;
    }
  }

  // From the state as it is now: brought up to `end` in one sync, and in steps through the
  // `stops` on the way; both must agree to the byte.
  void expect_same_either_way(const std::vector<uint32_t>& stops, uint32_t end,
                              const std::string& what) {
    NimbaState stepwise = state;
    NimbaState straight = state;
    for (uint32_t at : stops) {
      test_clock = at;
      nimba_sync(&stepwise);
    }
    test_clock = end;
    nimba_sync(&stepwise);
    nimba_sync(&straight);
    ASSERT_EQ(memcmp(&stepwise, &straight, sizeof stepwise), 0) << what << "\n(stepwise/straight)\n"
                                                                << differences(stepwise, straight);
  }

  NimbaState state;
  std::mt19937 random{20261221};
};

TEST_F(Progress, SteppingOnInPiecesEqualsOneStep) {
  const int SCENARIOS = 400;
  const int ROUNDS = 12;
  for (int scenario = 0; scenario < SCENARIOS; scenario++) {
    SetUp();
    for (int round = 0; round < ROUNDS; round++) {
      int calls = 1 + random() % 3;
      for (int i = 0; i < calls; i++) {
        random_call();
        test_clock += random_step();
      }
      uint32_t start = test_clock;
      std::vector<uint32_t> stops;
      uint32_t at = start;
      int steps = random() % 8;
      for (int i = 0; i < steps; i++) {
        at += random_step();
        stops.push_back(at);
      }
      uint32_t end = at + random_step();
      std::ostringstream what;
      what << "scenario " << scenario << " round " << round << " from " << start << " to " << end;
      expect_same_either_way(stops, end, what.str());
      if (HasFatalFailure()) {
        return;
      }
      // The run goes on as the bridge sees it: the state of the last look is not kept.
      test_clock = end;
      nimba_sync(&state);
    }
  }
}

// Looking twice at the same moment changes nothing: a call right after a sync sees no time.
TEST_F(Progress, SyncingAgainAtTheSameMomentIsNoChange) {
  for (int scenario = 0; scenario < 200; scenario++) {
    SetUp();
    for (int i = 0; i < 6; i++) {
      random_call();
      test_clock += random_step();
    }
    nimba_sync(&state);
    NimbaState again = state;
    nimba_sync(&again);
    ASSERT_EQ(memcmp(&again, &state, sizeof again), 0) << "scenario " << scenario << "\n"
                                                       << differences(again, state);
  }
}

}  // namespace

// MIDI music on the OPL in the model: the sequencer's messages, as the MIDI format maps them,
// played by the FM synthesizer on the OPL hook; FM and MIDI music kept from sharing the chip;
// STOP and PAUSE leaving no voice keyed on; the host's bank.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake/fake_platform.h"
#include "nimba.h"
#include "nimba/kept_music.h"
#include "nimba/model_call.h"
#include "support/bytes.h"

namespace {

uint32_t test_clock = 0;

// One OPL write as the hook got it.
struct OplWrite {
  uint32_t ms;
  uint16_t reg;
  uint8_t value;
  bool operator==(const OplWrite& other) const {
    return ms == other.ms && reg == other.reg && value == other.value;
  }
};

std::vector<OplWrite> writes;
uint8_t chip[0x200];
size_t midi_bytes = 0;
// The bank the host keeps, when not null.
const Bank* host_bank = nullptr;

std::ostream& operator<<(std::ostream& out, const OplWrite& write) {
  return out << write.ms << " opl " << std::hex << write.reg << " " << unsigned(write.value)
             << std::dec;
}

}  // namespace

uint32_t nimba_now_ms(void) {
  return test_clock;
}

void nimba_opl_out(uint16_t reg, uint8_t value, uint32_t ms) {
  writes.push_back({ms, reg, value});
  chip[reg] = value;
}

void nimba_midi_out(const uint8_t*, uint16_t count, uint16_t, uint32_t) {
  midi_bytes += count;
}

bool nimba_bank_get(uint16_t index, BankInstrument* instrument) {
  if (host_bank == nullptr) {
    return false;
  }
  *instrument = host_bank->instruments[index];
  return true;
}

namespace {

using test_support::big;
using test_support::little;
using test_support::quantity;

const uint16_t NAME_OFFSET = 0x0400;

// A format-0 MIDI file at 96 ticks a quarter note (500 ms a quarter): each event its delta in
// ticks and its bytes.
struct MidiEvent {
  uint32_t delta;
  std::string bytes;
};

std::string midi_file(const std::vector<MidiEvent>& events) {
  std::string track;
  for (const MidiEvent& event : events) {
    track += quantity(event.delta) + event.bytes;
  }
  track += quantity(0) + std::string("\xFF\x2F\x00", 3);
  return "MThd" + big(6, 4) + big(0, 2) + big(1, 2) + big(96, 2) + "MTrk" + big(track.size(), 4) +
         track;
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) {
    text.push_back(static_cast<char>(value));
  }
  return text;
}

// The voices keyed on in the chip the hook wrote: B0..B8 of both register sets.
int voices_keyed_on() {
  int on = 0;
  for (int voice = 0; voice < 18; voice++) {
    on += (chip[(voice >= 9 ? 0x100 : 0) + 0xB0 + voice % 9] & 0x20) != 0;
  }
  return on;
}

class FmRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    writes.clear();
    memset(chip, 0, sizeof chip);
    midi_bytes = 0;
    host_bank = nullptr;
    for (uint32_t& room : kept_music::room) {
      room = 0xFFFFFFFF;
    }
    kept_music::later = false;
    test_clock = 1000000;
    state.reset(new NimbaState());
    load(MIDI_DEVICE_FM, true);
  }

  void load(uint16_t device, bool opl3) {
    NimbaOptions options = nimba_default_options();
    options.midi_device = device;
    options.opl3 = opl3 ? 1 : 0;
    nimba_load(state.get(), &options);
  }

  NimbaRegs call(uint16_t function, uint16_t ax = 0) {
    return model_call(state.get(), function, ax);
  }

  // The load's answer: 0, or the detail of its refusal.
  uint16_t load_file(uint16_t function, const std::string& name, const std::string& contents) {
    fake::files[name] = contents;
    fake::poke(FarAddress{CALLER_DS, NAME_OFFSET}, name + std::string(1, '\0'));
    NimbaRegs regs = call(function, NAME_OFFSET);
    return regs.carry ? regs.ax : 0;
  }

  uint16_t play(uint16_t function) {
    NimbaRegs regs = call(function);
    return regs.carry ? regs.ax : 0;
  }

  void advance(uint32_t ms) {
    test_clock += ms;
    call(GET_ACTIVE_MUSIC);
  }

  std::unique_ptr<NimbaState> state;
};

// What a synthesizer of its own writes for the same messages: its start at 0, then each
// message's writes at its time.
std::vector<OplWrite> expected;
uint32_t expected_ms = 0;

void expect_write(uint16_t reg, uint8_t value) {
  expected.push_back({expected_ms, reg, value});
}

std::vector<OplWrite> synthesized(bool opl3,
                                  const std::vector<std::pair<uint32_t, std::string>>& messages) {
  static Synth synth;
  expected.clear();
  expected_ms = 0;
  synth_start(&synth, opl3, expect_write);
  for (const auto& message : messages) {
    expected_ms = message.first;
    for (char byte : message.second) {
      synth_byte(&synth, static_cast<uint8_t>(byte), nullptr, expect_write);
    }
  }
  return expected;
}

// MIDI music on the OPL: the synthesizer's start at PLAY, then each message's writes at the
// message's time, as a synthesizer of its own makes them; nothing reaches the MIDI device. The
// MIDI format maps the channels first (BASIC: channel 16 as 10, the percussion; channel 1 not
// at all); on an OPL2 nothing goes to the second register set.
TEST_F(FmRoute, MidiMusicOnTheOplIsWhatTheSynthesizerMakesOfIt) {
  struct Case {
    const char* name;
    uint16_t format;
    bool opl3;
    int channel;         // of the file's notes
    int device_channel;  // where the format sends them, -1 nowhere
  };
  const Case cases[] = {
      {"GENERAL on an OPL3", MIDI_FORMAT_GENERAL, true, 0, 0},
      {"GENERAL on an OPL2", MIDI_FORMAT_GENERAL, false, 3, 3},
      {"BASIC, channel 16 as percussion", MIDI_FORMAT_BASIC, true, 15, 9},
      {"BASIC drops channel 1", MIDI_FORMAT_BASIC, true, 0, -1},
      {"EXTENDED, channel 10 percussion", MIDI_FORMAT_EXTENDED, true, 9, 9},
  };
  for (const Case& c : cases) {
    SetUp();
    load(MIDI_DEVICE_FM, c.opl3);
    ASSERT_EQ(call(MIDI_SET_FORMAT, c.format).carry, 0) << c.name;
    int ch = c.channel;
    std::string song = midi_file({{0, bytes({0xC0 | ch, 24})},
                                  {0, bytes({0x90 | ch, 60, 100})},
                                  {0, bytes({0x90 | ch, 38, 90})},
                                  {48, bytes({0xE0 | ch, 0x00, 0x50})},
                                  {48, bytes({0x80 | ch, 60, 0})},
                                  {96, bytes({0x80 | ch, 38, 0})}});
    ASSERT_EQ(load_file(MIDI_LOAD, "SONG.MID", song), 0) << c.name;
    ASSERT_EQ(play(MIDI_PLAY), 0) << c.name;
    advance(2000);
    EXPECT_EQ(state->midi.phase, PHASE_NONE) << c.name;
    std::vector<std::pair<uint32_t, std::string>> messages;
    if (c.device_channel >= 0) {
      int d = c.device_channel;
      messages = {{0, bytes({0xC0 | d, 24})},      {0, bytes({0x90 | d, 60, 100})},
                  {0, bytes({0x90 | d, 38, 90})},  {250, bytes({0xE0 | d, 0x00, 0x50})},
                  {500, bytes({0x80 | d, 60, 0})}, {1000, bytes({0x80 | d, 38, 0})}};
    }
    EXPECT_EQ(writes, synthesized(c.opl3, messages)) << c.name;
    EXPECT_EQ(midi_bytes, 0u) << c.name;
    for (const OplWrite& write : writes) {
      EXPECT_TRUE(c.opl3 || write.reg < 0x100) << c.name << ": " << write;
    }
  }
}

// On the MIDI device, MIDI music reaches the MIDI hook and the OPL gets nothing.
TEST_F(FmRoute, MidiMusicOnTheMpuLeavesTheOplAlone) {
  load(MIDI_DEVICE_MPU, true);
  ASSERT_EQ(load_file(MIDI_LOAD, "SONG.MID",
                      midi_file({{0, bytes({0x90, 60, 100})}, {96, bytes({0x80, 60, 0})}})),
            0);
  ASSERT_EQ(play(MIDI_PLAY), 0);
  advance(1000);
  EXPECT_EQ(midi_bytes, 6u);
  EXPECT_TRUE(writes.empty());
}

// While MIDI music plays on the OPL (or is paused there), FM music can neither be loaded nor
// played, and while FM music is active MIDI music cannot: both answer 27, "already active",
// which MUSIC shows as such. Once the other side stops, it can. On the MIDI device both sides
// play at once.
TEST_F(FmRoute, FmAndMidiMusicDoNotShareTheOpl) {
  const std::string tune = "SQXD" + std::string(8, '\0') + little(100, 2) + std::string(2, '\0') +
                           little(1000, 2) + little(0, 2);
  const std::string song = midi_file({{0, bytes({0x90, 60, 100})}, {960, bytes({0x80, 60, 0})}});
  struct Case {
    const char* name;
    uint16_t device;
    uint16_t first_play;  // the side that plays first
    uint16_t first_hold;  // then: its PAUSE, or 0 to leave it playing
    uint16_t other_load;  // the other side's load and play
    uint16_t other_play;
    const char* first_file;
    const char* other_file;
    uint16_t refused;  // the other side's answers while the first is active
  };
  const Case cases[] = {
      {"MIDI playing on the OPL", MIDI_DEVICE_FM, MIDI_PLAY, 0, FM_LOAD, FM_PLAY, "S.MID", "T.SQX",
       DETAIL_ALREADY_ACTIVE},
      {"MIDI paused on the OPL", MIDI_DEVICE_FM, MIDI_PLAY, MIDI_PAUSE, FM_LOAD, FM_PLAY, "S.MID",
       "T.SQX", DETAIL_ALREADY_ACTIVE},
      {"FM playing", MIDI_DEVICE_FM, FM_PLAY, 0, MIDI_LOAD, MIDI_PLAY, "T.SQX", "S.MID",
       DETAIL_ALREADY_ACTIVE},
      {"FM paused", MIDI_DEVICE_FM, FM_PLAY, FM_PAUSE, MIDI_LOAD, MIDI_PLAY, "T.SQX", "S.MID",
       DETAIL_ALREADY_ACTIVE},
      {"MIDI on the MPU", MIDI_DEVICE_MPU, MIDI_PLAY, 0, FM_LOAD, FM_PLAY, "S.MID", "T.SQX", 0},
  };
  for (const Case& c : cases) {
    SetUp();
    load(c.device, true);
    fake::files["T.SQX"] = tune;
    fake::files["S.MID"] = song;
    uint16_t first_load = c.first_play == MIDI_PLAY ? MIDI_LOAD : FM_LOAD;
    // The other side holds music from before, so that its PLAY alone is tried too.
    ASSERT_EQ(load_file(c.other_load, c.other_file, fake::files[c.other_file]), 0) << c.name;
    ASSERT_EQ(load_file(first_load, c.first_file, fake::files[c.first_file]), 0) << c.name;
    ASSERT_EQ(play(c.first_play), 0) << c.name;
    if (c.first_hold != 0) {
      ASSERT_EQ(play(c.first_hold), 0) << c.name;
    }
    EXPECT_EQ(load_file(c.other_load, c.other_file, fake::files[c.other_file]), c.refused)
        << c.name;
    EXPECT_EQ(play(c.other_play), c.refused) << c.name;
    uint16_t active = MASK_FM | MASK_MIDI;
    if (c.refused != 0) {
      active = c.first_play == MIDI_PLAY ? MASK_MIDI : MASK_FM;
    }
    EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, active) << c.name;
    if (c.refused == 0) {
      continue;
    }
    // Once the first side stops, the other plays.
    call(static_cast<uint16_t>(c.first_play + 1));
    EXPECT_EQ(load_file(c.other_load, c.other_file, fake::files[c.other_file]), 0) << c.name;
    EXPECT_EQ(play(c.other_play), 0) << c.name;
  }
}

// STOP and PAUSE of MIDI music on the OPL key off every voice that sounds, those that the
// sustain pedal holds too; a play that starts over and the unload (a STOP) alike.
TEST_F(FmRoute, StopAndPauseKeyEveryVoiceOff) {
  std::vector<MidiEvent> chord = {{0, bytes({0xB1, 64, 127})}};
  for (int note = 0; note < 12; note++) {
    chord.push_back({0, bytes({0x90 | (note % 3), 48 + note * 3, 100})});
  }
  chord.push_back({0, bytes({0x81, 51, 0})});  // held by the pedal
  chord.push_back({0, bytes({0x99, 38, 100})});
  chord.push_back({960, bytes({0x80, 48, 0})});
  const uint16_t silencers[] = {MIDI_STOP, MIDI_PAUSE, MIDI_PLAY};
  for (uint16_t silencer : silencers) {
    SetUp();
    ASSERT_EQ(load_file(MIDI_LOAD, "CHORD.MID", midi_file(chord)), 0);
    ASSERT_EQ(play(MIDI_PLAY), 0);
    advance(100);
    ASSERT_EQ(voices_keyed_on(), 13) << silencer;
    size_t before = writes.size();
    ASSERT_EQ(play(silencer), 0) << silencer;
    if (silencer == MIDI_PLAY) {
      // Started over: the chord sounds again after the silence.
      EXPECT_EQ(voices_keyed_on(), 13);
      int offs = 0;
      for (size_t i = before; i < writes.size(); i++) {
        offs += (writes[i].reg & 0xF0) == 0xB0 && !(writes[i].value & 0x20);
      }
      EXPECT_GE(offs, 13);
    } else {
      EXPECT_EQ(voices_keyed_on(), 0) << silencer;
      for (size_t i = before; i < writes.size(); i++) {
        EXPECT_EQ(writes[i].ms, 100u) << writes[i];
      }
    }
  }
}

// The host's bank plays in place of the built-in one: a program's operators get its values.
TEST_F(FmRoute, TheHostsBankPlays) {
  static Bank bank;
  BankInstrument scratch;
  for (uint16_t i = 0; i < BANK_INSTRUMENTS; i++) {
    bank.instruments[i] = *bank_instrument(nullptr, i, &scratch);
  }
  bank.instruments[40].voices[0].modulator[OPERATOR_CHARACTER] = 0x5A;
  bank.instruments[40].voices[0].carrier[OPERATOR_ATTACK] = 0xA5;
  host_bank = &bank;
  ASSERT_EQ(load_file(MIDI_LOAD, "SONG.MID",
                      midi_file({{0, bytes({0xC0, 40})}, {0, bytes({0x90, 60, 100})}})),
            0);
  ASSERT_EQ(play(MIDI_PLAY), 0);
  // Voice 0's operators: modulator 0, carrier 3.
  EXPECT_EQ(chip[0x20], 0x5A);
  EXPECT_EQ(chip[0x63], 0xA5);
  EXPECT_EQ(voices_keyed_on(), 1);
}

}  // namespace

// The FM synthesizer against a record of the OPL's registers: pitch, bend, levels, sides, voice
// allocation, the controllers that end notes, percussion, instruments and the reading of bytes.
#include <gtest/gtest.h>
#include <math.h>

#include <initializer_list>
#include <string>

#include "synth/chip.h"

namespace synth_test {

Chip chip;

void chip_write(uint16_t reg, uint8_t value) {
  chip.regs[reg] = value;
  chip.log.push_back({reg, value});
}

}  // namespace synth_test

namespace {

using namespace synth_test;

// The built-in bank as a bank of its own, for tests that change an instrument.
Bank built_in_bank() {
  static Bank bank;
  BankInstrument scratch;
  for (uint16_t i = 0; i < BANK_INSTRUMENTS; i++) {
    bank.instruments[i] = *bank_instrument(nullptr, i, &scratch);
  }
  return bank;
}

// -40 log10(x / 127) in steps of 0.75 dB.
double attenuation(int x) {
  return -40.0 * log10(x / 127.0) / 0.75;
}

class SynthTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  void start(bool opl3) {
    chip = Chip();
    synth_start(&synth_, opl3, chip_write);
  }

  // The instruments of the bank a call plays with.
  static const BankInstrument* from_bank(uint16_t index, BankInstrument* scratch) {
    return bank_instrument(bank_, index, scratch);
  }

  void send(std::initializer_list<int> bytes, const Bank* bank = nullptr) {
    bank_ = bank;
    for (int byte : bytes) {
      synth_byte(&synth_, static_cast<uint8_t>(byte), from_bank, chip_write);
    }
  }

  // The voice of the last key-on written, or -1.
  static int last_keyed_voice() {
    for (size_t i = chip.log.size(); i-- > 0;) {
      int low = chip.log[i].reg & 0xFF;
      if (low >= 0xB0 && low <= 0xB8 && (chip.log[i].value & 0x20)) {
        return low - 0xB0 + (chip.log[i].reg >= 0x100 ? 9 : 0);
      }
    }
    return -1;
  }

  // Plays a note and gives its voice.
  int play(int channel, int note, int velocity = 100, const Bank* bank = nullptr) {
    size_t before = chip.log.size();
    send({0x90 | channel, note, velocity}, bank);
    return chip.log.size() > before ? last_keyed_voice() : -1;
  }

  Synth synth_;
  static const Bank* bank_;
};

const Bank* SynthTest::bank_ = nullptr;

// Every note from 0 up is played at its pitch within 2 cents (below block 0, where the chip's
// frequency numbers are coarser, within half a number), up to the highest frequency an OPL has
// (block 7, number 1023); notes above it stay there.
TEST_F(SynthTest, EveryNoteSoundsAtItsPitch) {
  const double highest = 49716.0 * 1023 / 8192;
  for (int note = 0; note < 128; note++) {
    int voice = play(0, note);
    ASSERT_GE(voice, 0) << note;
    double wanted = midi_frequency(note);
    double number = wanted * pow(2.0, 20) / 49716.0;  // at block 0
    double within = number < 512 ? 1200.0 * log2(1 + 0.5 / number) + 0.5 : 2.0;
    if (wanted < highest) {
      EXPECT_LT(fabs(cents(frequency(voice), wanted)), within) << note << ": " << frequency(voice);
    } else {
      EXPECT_DOUBLE_EQ(frequency(voice), highest) << note;
    }
    send({0x80, note, 0});
    EXPECT_FALSE(keyed_on(voice)) << note;
  }
}

// Pitch bend moves sounding notes by its range, 2 semitones until RPN 0 sets another; data
// entry under another parameter leaves the range alone; resetting the controllers centres it.
TEST_F(SynthTest, PitchBendMovesTheNoteByItsRange) {
  struct Case {
    const char* name;
    std::vector<int> before;  // controller messages on channel 0 before the note
    int bend;                 // 14-bit value
    double semitones;
  };
  const std::vector<int> RANGE_12 = {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 6, 12};
  const Case cases[] = {
      {"highest, range 2", {}, 16383, 2.0 * 8191 / 8192},
      {"lowest, range 2", {}, 0, -2},
      {"centre", {}, 8192, 0},
      {"quarter up, range 2", {}, 8192 + 4096, 1},
      {"lowest, range 12", RANGE_12, 0, -12},
      {"half of the way up, range 12", RANGE_12, 8192 + 4096, 6},
      {"data entry under an NRPN", {0xB0, 99, 0, 0xB0, 98, 0, 0xB0, 6, 12}, 0, -2},
      {"data entry under RPN 1", {0xB0, 101, 0, 0xB0, 100, 1, 0xB0, 6, 12}, 0, -2},
      {"RPN chosen again after an NRPN",
       {0xB0, 99, 0, 0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 6, 7},
       0,
       -7},
  };
  for (const Case& c : cases) {
    start(true);
    for (int byte : c.before) {
      send({byte});
    }
    int voice = play(0, 60);
    send({0xE0, c.bend & 0x7F, c.bend >> 7});
    EXPECT_TRUE(keyed_on(voice)) << c.name;
    EXPECT_LT(fabs(cents(frequency(voice), midi_frequency(60 + c.semitones))), 3.0)
        << c.name << ": " << frequency(voice);
    // A note begun under the bend starts bent.
    int second = play(0, 67);
    EXPECT_LT(fabs(cents(frequency(second), midi_frequency(67 + c.semitones))), 3.0) << c.name;
    // Controller 121 centres the bend of what sounds.
    send({0xB0, 121, 0});
    EXPECT_LT(fabs(cents(frequency(voice), midi_frequency(60))), 2.0) << c.name;
  }
}

// With every voice taken, a new note takes the voice released longest ago, and only when none
// is released the one sounding longest, which is keyed off first; a note-off for a note whose
// voice was taken leaves the voice's new note alone.
TEST_F(SynthTest, VoicesRunningOutTakeTheOldestReleasedThenTheOldestSounding) {
  start(false);
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(play(0, 60 + i), i);
  }
  send({0x80, 63, 0});
  send({0x80, 61, 0});
  EXPECT_EQ(play(0, 70), 3);
  EXPECT_EQ(play(0, 71), 1);
  // None released: the oldest sounding is note 60 on voice 0, then note 62 on voice 2.
  size_t before = chip.log.size();
  EXPECT_EQ(play(1, 72), 0);
  bool keyed_off_first = false;
  for (size_t i = before; i < chip.log.size() && !keyed_off_first; i++) {
    keyed_off_first = chip.log[i].reg == 0xB0 && (chip.log[i].value & 0x20) == 0;
  }
  EXPECT_TRUE(keyed_off_first) << "voice 0 was not keyed off before its new note";
  EXPECT_EQ(play(0, 73), 2);
  send({0x80, 60, 0});
  EXPECT_TRUE(keyed_on(0));
  // A released voice goes before any sounding one, however recent its release.
  send({0x80, 68, 0});
  EXPECT_EQ(play(0, 74), 8);
  EXPECT_EQ(voices_on(9).size(), 9u);
  // A key struck again while its note sounds ends that note: one voice plays the key.
  start(true);
  int first = play(0, 60);
  int again = play(0, 60);
  EXPECT_NE(again, first);
  EXPECT_EQ(voices_on(18), std::vector<int>{again});
  send({0x80, 60, 0});
  EXPECT_TRUE(voices_on(18).empty());
}

// The sustain pedal holds notes after their note-offs until it lifts; all notes off ends them
// at once (the mode messages 124 to 127 too), all sound off also lowers them to silence, and
// neither touches another channel; volume and reset of the controllers end nothing.
TEST_F(SynthTest, ControllersEndTheNotesOfTheirChannel) {
  int voice = play(0, 60);
  send({0xB0, 64, 127});
  send({0x80, 60, 0});
  EXPECT_TRUE(keyed_on(voice)) << "held by the pedal";
  send({0xB0, 64, 0});
  EXPECT_FALSE(keyed_on(voice)) << "the pedal lifted";

  struct Case {
    int controller;
    bool ends;
    bool silences;
  };
  const Case cases[] = {{120, true, true},   {123, true, false}, {124, true, false},
                        {125, true, false},  {126, true, false}, {127, true, false},
                        {121, false, false}, {7, false, false},  {122, false, false}};
  for (const Case& c : cases) {
    start(true);
    send({0xB0, 64, 127});
    int held = play(0, 60);
    int other = play(1, 64);
    send({0xB0, c.controller, 64});
    EXPECT_EQ(keyed_on(held), !c.ends) << c.controller;
    EXPECT_TRUE(keyed_on(other)) << c.controller;
    EXPECT_EQ(carrier_level(held) == 0x3F, c.silences) << c.controller;
    EXPECT_NE(carrier_level(other), 0x3F) << c.controller;
  }
  // Reset of the controllers lifts the pedal: a note-off then ends the note.
  start(true);
  send({0xB0, 64, 127});
  voice = play(0, 60);
  send({0xB0, 121, 0});
  send({0x80, 60, 0});
  EXPECT_FALSE(keyed_on(voice));
}

// A carrier is lowered by -40 log10(x / 127) for each of velocity, volume and expression, in
// steps of 0.75 dB (within a step each, at most 63 in all); an additive voice's modulator
// likewise, an FM voice's modulator not. Changes of volume reach the notes that sound.
TEST_F(SynthTest, LevelsFollowVelocityVolumeAndExpression) {
  struct Case {
    int velocity;
    int volume;
    int expression;
  };
  const Case cases[] = {{127, 127, 127}, {64, 127, 127}, {127, 64, 127}, {127, 127, 32},
                        {100, 100, 127}, {90, 50, 70},   {1, 127, 127},  {20, 20, 20}};
  BankInstrument scratch;
  for (int program : {0, 16}) {
    const BankVoice* sound = &bank_instrument(nullptr, program, &scratch)->voices[0];
    bool additive = sound->feedback & 1;
    EXPECT_EQ(additive, program == 16) << "program 0 is FM, 16 additive";
    for (const Case& c : cases) {
      start(true);
      send({0xC0, program});
      send({0xB0, 7, c.volume});
      send({0xB0, 11, c.expression});
      int voice = play(0, 60, c.velocity);
      double lower = attenuation(c.velocity) + attenuation(c.volume) + attenuation(c.expression);
      double want = fmin(63, sound->carrier[OPERATOR_LEVEL] + lower);
      EXPECT_NEAR(carrier_level(voice), want, 3.0) << program << " " << c.velocity;
      double modulator = sound->modulator[OPERATOR_LEVEL];
      EXPECT_NEAR(modulator_level(voice), additive ? fmin(63, modulator + lower) : modulator, 3.0)
          << program << " " << c.velocity;
      send({0xB0, 7, 127});
      send({0xB0, 11, 127});
      EXPECT_NEAR(carrier_level(voice), fmin(63, attenuation(c.velocity)), 1.0);
    }
  }
}

// On an OPL3 pan chooses the left side (below 48), both, or the right side (above 80), also for
// notes that sound; an OPL2 gets both bits always (they do nothing there) and no write to the
// second register set at all.
TEST_F(SynthTest, PanChoosesTheSidesOnAnOpl3Only) {
  struct Case {
    int pan;
    int sides;
  };
  const Case cases[] = {{0, 0x10},  {47, 0x10}, {48, 0x30}, {64, 0x30},
                        {80, 0x30}, {81, 0x20}, {127, 0x20}};
  for (bool opl3 : {true, false}) {
    for (const Case& c : cases) {
      start(opl3);
      send({0xB0, 10, c.pan});
      int voice = play(0, 60);
      int want = opl3 ? c.sides : 0x30;
      EXPECT_EQ(chip.regs[voice_reg(voice, 0xC0)] & 0x30, want) << opl3 << " " << c.pan;
      // The mirrored position, while the note sounds.
      int mirrored = 127 - c.pan;
      send({0xB0, 10, mirrored});
      want = !opl3 ? 0x30 : mirrored < 48 ? 0x10 : mirrored > 80 ? 0x20 : 0x30;
      EXPECT_EQ(chip.regs[voice_reg(voice, 0xC0)] & 0x30, want) << opl3 << " " << c.pan;
    }
  }
  start(false);
  for (int i = 0; i < 40; i++) {
    play(i % 16, 40 + i);
  }
  for (const Write& write : chip.log) {
    EXPECT_LT(write.reg, 0x100);
  }
  EXPECT_EQ(voices_on(18).size(), 9u);
}

// Channel 10 plays the bank's percussion entries, notes 35 to 81, each at its fixed note
// whatever the key and the bend; other notes there play nothing.
TEST_F(SynthTest, PercussionPlaysTheBanksDrumsAtTheirFixedNotes) {
  BankInstrument scratch;
  send({0xE9, 0, 0});
  for (int note = 35; note <= 81; note++) {
    const BankInstrument* drum = bank_instrument(nullptr, 128 + note - 35, &scratch);
    ASSERT_TRUE(drum->flags[0] & BANK_FIXED_PITCH) << note;
    int voice = play(9, note);
    ASSERT_GE(voice, 0) << note;
    EXPECT_LT(fabs(cents(frequency(voice), midi_frequency(drum->fixed_note))), 3.0) << note;
    EXPECT_EQ(chip.regs[operator_reg(voice, 0x20, true)], drum->voices[0].carrier[0]) << note;
    EXPECT_EQ(chip.regs[voice_reg(voice, 0xC0)] & 0x0F, drum->voices[0].feedback & 0x0F);
  }
  for (int note : {0, 34, 82, 127}) {
    EXPECT_EQ(play(9, note), -1) << note;
  }
}

// An instrument of two voices keys two OPL voices, the second with its own note offset and
// detuned by the fine tune; its note-off keys both off.
TEST_F(SynthTest, TwoVoiceInstrumentsTakeTwoVoices) {
  Bank bank = built_in_bank();
  BankInstrument* instrument = &bank.instruments[5];
  instrument->flags[0] = BANK_TWO_VOICES;
  instrument->fine_tune = BANK_NO_DETUNE + 64;  // half a semitone
  instrument->voices[1] = instrument->voices[0];
  instrument->voices[1].offset[0] = static_cast<uint8_t>(-12);
  instrument->voices[1].offset[1] = 0xFF;
  send({0xC0, 5}, &bank);
  play(0, 60, 100, &bank);
  std::vector<int> on = voices_on(18);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_LT(fabs(cents(frequency(on[0]), midi_frequency(60))), 3.0);
  EXPECT_LT(fabs(cents(frequency(on[1]), midi_frequency(48.5))), 3.0);
  send({0x80, 60, 0}, &bank);
  EXPECT_TRUE(voices_on(18).empty());
}

// A program change gives the next notes the bank's instrument: its operators' registers and
// its note offset.
TEST_F(SynthTest, ProgramChangeLoadsTheInstrument) {
  Bank bank = built_in_bank();
  BankVoice* sound = &bank.instruments[7].voices[0];
  const uint8_t modulator[6] = {0x2A, 0xE3, 0x54, 0x02, 0x80, 0x11};
  const uint8_t carrier[6] = {0x23, 0xC5, 0x36, 0x01, 0x40, 0x05};
  for (int i = 0; i < 6; i++) {
    sound->modulator[i] = modulator[i];
    sound->carrier[i] = carrier[i];
  }
  sound->feedback = 0x0A;  // FM: the modulator's level is the instrument's
  sound->offset[0] = 12;
  send({0xC7, 7}, &bank);
  send({0xB7, 7, 127}, &bank);
  int voice = play(7, 60, 127, &bank);
  const int registers[4] = {0x20, 0x60, 0x80, 0xE0};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(chip.regs[operator_reg(voice, registers[i], false)], modulator[i]) << i;
    EXPECT_EQ(chip.regs[operator_reg(voice, registers[i], true)], carrier[i]) << i;
  }
  EXPECT_EQ(chip.regs[operator_reg(voice, 0x40, false)], 0x80 | 0x11);
  EXPECT_EQ(chip.regs[operator_reg(voice, 0x40, true)], 0x40 | 0x05);
  EXPECT_EQ(chip.regs[voice_reg(voice, 0xC0)], 0x0A | 0x30);
  EXPECT_LT(fabs(cents(frequency(voice), midi_frequency(72))), 3.0);
  // The same program on another channel is unchanged: channel 0 still plays program 0.
  int other = play(0, 60, 127, &bank);
  EXPECT_EQ(chip.regs[operator_reg(other, 0x20, false)],
            bank.instruments[0].voices[0].modulator[0]);
}

// Bytes are read as a MIDI stream: running status, one data byte for program change, real-time
// bytes between the bytes of a message, SysEx read over (running status does not outlive it).
TEST_F(SynthTest, MessagesAreReadByteByByte) {
  struct Case {
    const char* name;
    std::vector<int> bytes;
    size_t notes;
  };
  const Case cases[] = {
      {"running status", {0x90, 60, 100, 64, 100, 67, 100}, 3},
      {"a note-off by velocity 0", {0x90, 60, 100, 60, 0}, 0},
      {"real time inside a message", {0x90, 60, 0xF8, 100, 0xFE, 64, 0xFA, 100}, 2},
      {"SysEx read over", {0xF0, 0x43, 60, 100, 0xF7, 60, 100}, 0},
      {"program change and pressure take one byte", {0xC0, 16, 0xD0, 5, 0x90, 60, 100}, 1},
      {"poly pressure takes two", {0xA0, 60, 100, 0x90, 62, 100}, 1},
      {"a note after a system common message", {0x90, 60, 100, 0xF2, 1, 2, 62, 100}, 1},
  };
  for (const Case& c : cases) {
    start(true);
    for (int byte : c.bytes) {
      send({byte});
    }
    EXPECT_EQ(voices_on(18).size(), c.notes) << c.name;
  }
}

// A synthesizer with no voices (a state saved before it was set up) plays no note and writes
// nowhere outside its voices.
TEST_F(SynthTest, ANoteWithoutVoicesIsDropped) {
  synth_ = Synth();
  chip = Chip();
  EXPECT_EQ(play(0, 60), -1);
  EXPECT_TRUE(chip.log.empty());
}

}  // namespace

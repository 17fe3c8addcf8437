// The card following the model: each source's level with its pan on the SB16 mixer registers,
// the pan law, fades over time, the timer's rate, and MIDI and FM output that falls silent when
// the music stops or pauses.
#include <gtest/gtest.h>

#include <string>

#include "card.h"
#include "card/fake_ports.h"
#include "driver.h"
#include "nimba.h"

namespace {

NimbaState state;

// Defines a plain action as AUX_DEFINE_ACTION does: one run of `duration` ms, no yoyo; a pan
// from 0 to `end`, a fade to the levels `end`.
void define(uint16_t type, uint16_t source, uint16_t duration, uint16_t end) {
  NimbaAction* action = &state.sources[source].action;
  *action = NimbaAction();
  action->phase = PHASE_DEFINED;
  action->type = type;
  action->duration = duration;
  action->repeat = 1;
  action->end = end;
}

// A fresh driver with every sub-driver, and a card found with every part: an SB16 unless a
// test gives other devices.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override { find(fake_ports::Devices(), "A220 I7 D1 H5 T6"); }

  void find(const fake_ports::Devices& devices, const char* blaster) {
    NimbaOptions options = nimba_default_options();
    nimba_load(&state, &options);
    fake_ports::reset(devices);
    card_find(&card, blaster);
    fake_ports::reset();
  }

  // The mixer writes of one update, as "register=value" words.
  std::string update() {
    fake_ports::reset();
    card_update(&card, &state);
    std::string text;
    const std::vector<fake_ports::Access>& all = fake_ports::accesses();
    for (size_t i = 0; i + 1 < all.size(); i += 2) {
      EXPECT_EQ(all[i].port, 0x224);
      EXPECT_EQ(all[i + 1].port, 0x225);
      char word[16];
      snprintf(word, sizeof word, "%s%02x=%02x", text.empty() ? "" : " ", all[i].value,
               all[i + 1].value);
      text += word;
    }
    return text;
  }

  Card card;
};

TEST_F(CardTest, AFreshLoadSetsEveryRegisterToTheLoadLevels) {
  EXPECT_EQ(update(), "30=c0 31=c0 32=c0 33=c0 34=c0 35=c0 36=c0 37=c0 38=c0 39=c0 3a=c0");
  // Nothing changed, nothing written.
  EXPECT_EQ(update(), "");
}

TEST_F(CardTest, AVolumeReachesOnlyItsSourcesRegisters) {
  update();
  ASSERT_EQ(mixer_set_volume(&state, SOURCE_MUSIC, 0xC864), 0);
  EXPECT_EQ(update(), "34=c8 35=64");
  ASSERT_EQ(mixer_set_volume(&state, SOURCE_MIC, 0x0007), 0);
  EXPECT_EQ(update(), "3a=07");
}

TEST_F(CardTest, WithoutTheMixerTheRegistersAreLeftAlone) {
  NimbaOptions options = nimba_default_options();
  options.installed = MASK_FM | MASK_MIDI;
  nimba_load(&state, &options);
  EXPECT_EQ(update(), "");
}

// The same on an SB Pro: one register per source, 3 bits a side (Mic 2), each side's top bits.
class SbProTest : public CardTest {
 protected:
  void SetUp() override {
    fake_ports::Devices pro;
    pro.dsp_version = 0x0302;
    pro.mixer = fake_ports::Mixer::SB_PRO;
    find(pro, "A220 I7 D1 T4");
    ASSERT_EQ(card.mixer_kind, MIXER_SB_PRO);
  }
};

TEST_F(SbProTest, AFreshLoadSetsEveryRegisterToTheLoadLevels) {
  // 192 is 110 in the top three bits: CCh for both sides, 06h for Mic's two.
  EXPECT_EQ(update(), "22=cc 04=cc 26=cc 28=cc 2e=cc 0a=06");
  EXPECT_EQ(update(), "");
}

struct ProVolumeCase {
  uint16_t source;
  uint16_t volume;
  const char* written;
};

TEST_F(SbProTest, AVolumeReachesItsRegisterWhenItsTopBitsChange) {
  update();
  const ProVolumeCase cases[] = {
      {SOURCE_MUSIC, 0xC864, "26=c6"},  // 200,100: 110 and 011
      {SOURCE_MUSIC, 0xD26E, ""},       // 210,110: the same bits, nothing written
      {SOURCE_MASTER, 0xFF00, "22=e0"}, {SOURCE_VOICE, 0x1FE0, "04=0e"},
      {SOURCE_CD, 0x2020, "28=22"},     {SOURCE_LINE, 0x0000, "2e=00"},
      {SOURCE_MIC, 7, "0a=00"},         {SOURCE_MIC, 64, "0a=02"},
      {SOURCE_MIC, 255, "0a=06"},
  };
  for (const ProVolumeCase& c : cases) {
    ASSERT_EQ(mixer_set_volume(&state, c.source, c.volume), 0);
    EXPECT_EQ(update(), c.written) << "source " << c.source << " volume " << c.volume;
  }
}

TEST_F(SbProTest, AFadeAndAPanReachTheRegistersAsTheyRun) {
  update();
  // As on the SB16 (see CardTest's), each side cut to its top three bits.
  define(ACTION_FADE, SOURCE_MUSIC, 1000, 0x0000);
  define(ACTION_PAN, SOURCE_CD, 1000, 255);
  ASSERT_EQ(mixer_start(&state), 0);
  EXPECT_EQ(update(), "28=c0");
  mixer_advance(&state, 250);
  EXPECT_EQ(update(), "26=88 28=c4");
  mixer_advance(&state, 250);
  EXPECT_EQ(update(), "26=66 28=ca");
  ASSERT_EQ(mixer_pause(&state), 0);
  mixer_advance(&state, 250);
  EXPECT_EQ(update(), "");
  ASSERT_EQ(mixer_continue(&state), 0);
  mixer_advance(&state, 500);
  EXPECT_EQ(update(), "26=00 28=0c");
}

TEST_F(SbProTest, WithoutTheMixerDriverTheRegistersAreLeftAlone) {
  NimbaOptions options = nimba_default_options();
  options.installed = MASK_FM | MASK_MIDI;
  nimba_load(&state, &options);
  EXPECT_EQ(update(), "");
}

TEST_F(CardTest, ACardWithoutAMixerIsLeftAlone) {
  fake_ports::Devices two;
  two.dsp_version = 0x0201;
  two.mixer = fake_ports::Mixer::NONE;
  find(two, "A220 I7 D1 T3");
  ASSERT_EQ(card.mixer_kind, MIXER_NONE);
  // Even with the mixer driver installed, as a load never makes it.
  EXPECT_EQ(update(), "");
}

struct PanCase {
  int16_t position;
  uint16_t volume;
  uint16_t output;
};

TEST(PanLaw, MovesTheBalanceAndLeavesTheCentreAlone) {
  const PanCase cases[] = {
      {128, 0xC864, 0xC864},  // centre: both as they are
      {0, 0xC8C8, 0xC800},    // full left: right silent
      {64, 0xC8C8, 0xC864},   // half way left: right at half
      {127, 0xFFFF, 0xFFFD}, {129, 0xFFFF, 0xFCFF},
      {192, 0xFEFE, 0x7EFE},  // half way right: left at 63/127
      {255, 0xC8C8, 0x00C8},  // full right: left silent
      {-40, 0xC8C8, 0xC800},  // beyond the ends: as the ends
      {300, 0xC8C8, 0x00C8}, {0, 0x0000, 0x0000},
  };
  for (const PanCase& c : cases) {
    NimbaOptions options = nimba_default_options();
    nimba_load(&state, &options);
    state.sources[SOURCE_CD].volume = c.volume;
    state.sources[SOURCE_CD].pan = c.position;
    EXPECT_EQ(mixer_output(&state, SOURCE_CD), c.output) << "position " << c.position;
    // The stored level does not change.
    EXPECT_EQ(state.sources[SOURCE_CD].volume, c.volume);
  }
  // Mic has one level, in both halves.
  state.sources[SOURCE_MIC].volume = 9;
  EXPECT_EQ(mixer_output(&state, SOURCE_MIC), 0x0909);
}

TEST_F(CardTest, AFadeAndAPanReachTheRegistersAsTheyRun) {
  update();
  // FADE MUSIC ENDVOL 0,0 DURATION 1000, PAN CD BEGINPOS 0 ENDPOS 255 DURATION 1000.
  define(ACTION_FADE, SOURCE_MUSIC, 1000, 0x0000);
  define(ACTION_PAN, SOURCE_CD, 1000, 255);
  ASSERT_EQ(mixer_start(&state), 0);
  EXPECT_EQ(update(), "36=c0 37=00");
  mixer_advance(&state, 250);
  EXPECT_EQ(update(), "34=90 35=90 36=c0 37=5e");
  mixer_advance(&state, 250);
  EXPECT_EQ(update(), "34=60 35=60 36=c0 37=be");
  ASSERT_EQ(mixer_pause(&state), 0);
  mixer_advance(&state, 250);
  EXPECT_EQ(update(), "");
  ASSERT_EQ(mixer_continue(&state), 0);
  mixer_advance(&state, 500);
  EXPECT_EQ(update(), "34=00 35=00 36=00 37=c0");
  // Stopped, the level stays where it came.
  ASSERT_EQ(mixer_stop(&state, ALL_SOURCES), 0);
  EXPECT_EQ(update(), "");
}

TEST_F(CardTest, TheTimerRunsAsFastAsTheMusicOrActionNeeds) {
  EXPECT_EQ(card_timer_divisor(&state), PIT_BIOS_DIVISOR);
  define(ACTION_FADE, SOURCE_MUSIC, 1000, 0x0000);
  EXPECT_EQ(card_timer_divisor(&state), PIT_BIOS_DIVISOR);
  ASSERT_EQ(mixer_start(&state), 0);
  EXPECT_EQ(card_timer_divisor(&state), ACTION_DIVISOR);
  state.midi.phase = PHASE_RUNNING;
  EXPECT_EQ(card_timer_divisor(&state), MIDI_DIVISOR);
  state.fm.phase = PHASE_RUNNING;
  state.fm.divisor = 12429;  // 96 ticks a second
  EXPECT_EQ(card_timer_divisor(&state), 12429u);
  state.fm.divisor = 0x10000;
  EXPECT_EQ(card_timer_divisor(&state), 0x10000u);
  state.fm.divisor = 100;
  EXPECT_EQ(card_timer_divisor(&state), FASTEST_DIVISOR);
  // Base rates 1 to 18: slower than the BIOS clock, more than the PIT takes.
  for (uint32_t rate : {1u, 9u, 18u}) {
    state.fm.divisor = music_divisor_for(static_cast<uint16_t>(rate));
    EXPECT_EQ(card_timer_divisor(&state), PIT_BIOS_DIVISOR) << rate;
  }
  state.fm.phase = PHASE_PAUSED;
  EXPECT_EQ(card_timer_divisor(&state), MIDI_DIVISOR);
}

// The MIDI bytes that `send` puts out, as hex words.
std::string sent(Card* card, const std::vector<uint8_t>& bytes) {
  fake_ports::reset();
  // The fake MPU-401 takes data bytes in UART mode only.
  mpu_enter_uart(card->mpu);
  // The model expands running status: every message begins with its status byte, and comes
  // whole in one call.
  for (size_t at = 0, end = 0; at < bytes.size(); at = end) {
    for (end = at + 1; end < bytes.size() && bytes[end] < 0x80; end++) {
    }
    card_midi(card, &state, &bytes[at], static_cast<uint16_t>(end - at), bytes[at] >= 0x80);
  }
  return fake_ports::midi_bytes();
}

TEST_F(CardTest, MidiStartsWithTheMusicLevelAsMasterVolume) {
  state.midi.phase = PHASE_RUNNING;
  card_update(&card, &state);
  // Music at 192,192: 96 of 127.
  EXPECT_EQ(sent(&card, {0x90, 0x3C, 0x64}), "f0 7f 7f 04 01 00 60 f7 90 3c 64");
  // Once per play.
  EXPECT_EQ(sent(&card, {0x80, 0x3C, 0x00}), "80 3c 00");
}

TEST_F(CardTest, TheMusicLevelFollowsAsMasterVolume) {
  state.midi.phase = PHASE_RUNNING;
  card_update(&card, &state);
  sent(&card, {0x90, 0x3C, 0x64});
  // SETVOL MUSIC 0,0, then a note: the volume goes out at the next update, between messages.
  ASSERT_EQ(mixer_set_volume(&state, SOURCE_MUSIC, 0x0000), 0);
  fake_ports::reset();
  mpu_enter_uart(card.mpu);
  card_update(&card, &state);
  const uint8_t note[] = {0x90, 0x40, 0x64};
  card_midi(&card, &state, note, sizeof note, 1);
  EXPECT_EQ(fake_ports::midi_bytes(), "f0 7f 7f 04 01 00 00 f7 90 40 64");
  // Unchanged, nothing more is sent.
  EXPECT_EQ(sent(&card, {}), "");
  card_update(&card, &state);
  EXPECT_EQ(fake_ports::midi_bytes(), "");
  // The louder side after the pan counts: full left leaves the left level.
  ASSERT_EQ(mixer_set_volume(&state, SOURCE_MUSIC, 0xFF40), 0);
  state.sources[SOURCE_MUSIC].pan = 0;
  EXPECT_EQ(card_midi_volume(&state), 127);
  state.sources[SOURCE_MUSIC].pan = 255;
  EXPECT_EQ(card_midi_volume(&state), 32);
}

TEST_F(CardTest, AllNotesOffEndsEveryNoteSeenOnItsChannel) {
  state.midi.phase = PHASE_RUNNING;
  card_update(&card, &state);
  // Two notes on channel 0 (one ended by a note-on at velocity 0, one left), one on channel 9,
  // one on channel 3 ended by a note-off, and a program change and a SysEx between them.
  sent(&card, {0x90, 0x3C, 0x64, 0x90, 0x40, 0x64, 0xC0, 0x05, 0x90, 0x3C, 0x00, 0x99, 0x24,
               0x50, 0xF0, 0x43, 0x10, 0x4C, 0xF7, 0x93, 0x30, 0x40, 0x83, 0x30, 0x00});
  // What the model sends when the music stops or pauses: all notes off on every channel. Each
  // note still sounding gets its note-off after the channel's message.
  std::vector<uint8_t> stop;
  for (uint8_t channel = 0; channel < 16; channel++) {
    stop.insert(stop.end(), {static_cast<uint8_t>(0xB0 | channel), 0x7B, 0x00});
  }
  std::string expected;
  for (int channel = 0; channel < 16; channel++) {
    char text[16];
    snprintf(text, sizeof text, "%sb%x 7b 00", channel == 0 ? "" : " ", channel);
    expected += text;
    if (channel == 0) {
      expected += " 80 40 00";
    }
    if (channel == 9) {
      expected += " 89 24 00";
    }
  }
  EXPECT_EQ(sent(&card, stop), expected);
  // All sound off (120) and all notes off with the mode messages after it (123 to 127) end the
  // channel's notes; the other controllers end none.
  struct Controller {
    uint8_t number;
    bool ends_notes;
  };
  const Controller controllers[] = {{119, false}, {120, true}, {121, false},
                                    {122, false}, {123, true}, {124, true},
                                    {125, true},  {126, true}, {127, true}};
  for (const Controller& c : controllers) {
    sent(&card, {0x90, 0x3C, 0x64});
    char text[16];
    snprintf(text, sizeof text, "b0 %02x 00", c.number);
    EXPECT_EQ(sent(&card, {0xB0, c.number, 0x00}),
              std::string(text) + (c.ends_notes ? " 80 3c 00" : ""))
        << "controller " << int(c.number);
  }
  // Nothing sounds any more: a second stop sends the model's messages alone.
  std::string again = sent(&card, stop);
  EXPECT_EQ(again.find("80 40"), std::string::npos) << again;
  EXPECT_EQ(again.find("89 24"), std::string::npos) << again;
}

TEST_F(CardTest, FmWritesGoToTheOpl) {
  card_opl(&card, 0x0A0, 0x41);
  card_opl(&card, 0x0B0, 0x32);
  card_opl(&card, 0x1B8, 0x2A);
  card_opl(&card, 0x200, 0x01);  // no such register: dropped
  EXPECT_EQ(fake_ports::writes(), "388=a0 389=41 388=b0 389=32 38a=b8 38b=2a");
}

TEST_F(CardTest, AnOpl2GetsNoSecondBank) {
  card.opl = OPL_2;
  card_opl(&card, 0x0A0, 0x41);
  card_opl(&card, 0x105, 0x01);  // OPL3 mode: not on an OPL2
  card_opl(&card, 0x1B8, 0x2A);
  card_opl(&card, 0x200, 0x01);  // no such register on any OPL: not counted
  card_opl(&card, 0x0B0, 0x32);
  EXPECT_EQ(fake_ports::writes(), "388=a0 389=41 388=b0 389=32");
  EXPECT_EQ(card.opl_dropped, 2);
  card.opl_dropped = 0xFFFF;
  card_opl(&card, 0x1B0, 0x00);
  EXPECT_EQ(card.opl_dropped, 0xFFFF) << "the count saturates";
}

TEST_F(CardTest, WithoutTheCardNothingIsWritten) {
  fake_ports::Devices nothing;
  nothing.dsp = false;
  nothing.mpu_present = false;
  nothing.opl = 0;
  fake_ports::reset(nothing);
  Card none;
  card_find(&none, nullptr);
  ASSERT_EQ(none.present, 0);
  fake_ports::reset();
  state.midi.phase = PHASE_RUNNING;
  card_update(&none, &state);
  const uint8_t status = 0x90;
  card_midi(&none, &state, &status, 1, 1);
  card_opl(&none, 0x0B0, 0x20);
  EXPECT_TRUE(fake_ports::accesses().empty());
}

}  // namespace

// The MIDI formats in the model: which channels of the music reach the device and on which
// channel, from the next message on; what STOP, PAUSE and a change of format while the music
// plays silence; and `nimba render --midifmt`.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "fake/fake_platform.h"
#include "nimba.h"
#include "nimba/model_call.h"
#include "support/bytes.h"
#include "support/process.h"

namespace {

uint32_t test_clock = 0;
// What reached the device, one entry per message: "MS XX XX ...", and the calls of the hook
// that each one came in.
std::vector<std::string> sent;
std::vector<int> calls;

std::string hex(unsigned value) {
  static const char DIGITS[] = "0123456789abcdef";
  return std::string{DIGITS[(value >> 4) & 0xF], DIGITS[value & 0xF]};
}

}  // namespace

uint32_t nimba_now_ms(void) {
  return test_clock;
}

void nimba_midi_out(const uint8_t* bytes, uint16_t count, uint16_t first, uint32_t ms) {
  if (first || calls.empty()) {
    calls.push_back(1);
  } else {
    calls.back()++;
  }
  for (uint16_t i = 0; i < count; i++) {
    if ((first && i == 0) || sent.empty()) {
      sent.push_back(std::to_string(ms) + " " + hex(bytes[i]));
    } else {
      sent.back() += " " + hex(bytes[i]);
    }
  }
}

namespace {

using test_support::big;
using test_support::bytes_of;

const uint16_t NAME_OFFSET = 0x0400;

// A format-0 file at 96 ticks a quarter (500 ms): on every channel at once a program change
// and a note-on of note 48 + channel; a SysEx; a second later the note-offs, one channel after
// the other, 10 ticks apart, the last one on channel 16.
std::string one_note_a_channel() {
  std::string track;
  for (int channel = 0; channel < 16; channel++) {
    track += bytes_of({0, 0xC0 | channel, channel, 0, 0x90 | channel, 48 + channel, 100});
  }
  track += bytes_of({0, 0xF0, 0x03, 0x7E, 0x01, 0xF7});
  track += bytes_of({0x81, 0x40, 0x80, 48, 0x40});
  for (int channel = 1; channel < 16; channel++) {
    track += bytes_of({10, 0x80 | channel, 48 + channel, 0x40});
  }
  track += bytes_of({0, 0xFF, 0x2F, 0x00});
  return "MThd" + big(6, 4) + big(0, 2) + big(1, 2) + big(96, 2) + "MTrk" + big(track.size(), 4) +
         track;
}

// What the file plays, as it reaches the device under a format that sends the channels of
// `passed` (file channel, device channel), in that order.
std::vector<std::string> expected_play(const std::vector<std::pair<int, int>>& passed) {
  std::vector<std::string> messages;
  for (int channel = 0; channel < 16; channel++) {
    for (const auto& pass : passed) {
      if (pass.first == channel) {
        messages.push_back("0 c" + hex(pass.second).substr(1) + " " + hex(channel));
        messages.push_back("0 9" + hex(pass.second).substr(1) + " " + hex(48 + channel) + " 64");
      }
    }
  }
  messages.push_back("0 f0 7e 01 f7");
  for (int channel = 0; channel < 16; channel++) {
    for (const auto& pass : passed) {
      if (pass.first == channel) {
        std::string ms = std::to_string(1000 + 52 * channel + channel / 12);  // 52 1/12 ms apart
        messages.push_back(ms + " 8" + hex(pass.second).substr(1) + " " + hex(48 + channel) +
                           " 40");
      }
    }
  }
  return messages;
}

// "All notes off" on `devices` at `ms`.
std::vector<std::string> all_notes_off(uint32_t ms, const std::vector<int>& devices) {
  std::vector<std::string> messages;
  for (int device : devices) {
    messages.push_back(std::to_string(ms) + " b" + hex(device).substr(1) + " 7b 00");
  }
  return messages;
}

class MidiFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    sent.clear();
    calls.clear();
    test_clock = 500000;
    state.reset(new NimbaState());
    NimbaOptions options = nimba_default_options();
    nimba_load(state.get(), &options);
    fake::files["CHAN.MID"] = one_note_a_channel();
    fake::poke(FarAddress{CALLER_DS, NAME_OFFSET}, std::string("CHAN.MID") + '\0');
    ASSERT_EQ(call(MIDI_LOAD, NAME_OFFSET).carry, 0);
  }

  NimbaRegs call(uint16_t function, uint16_t ax = 0) {
    return model_call(state.get(), function, ax);
  }

  // Moves the clock on and lets the driver catch up.
  void advance(uint32_t ms) {
    test_clock += ms;
    call(GET_ACTIVE_MUSIC);
  }

  std::unique_ptr<NimbaState> state;
};

struct FormatCase {
  uint16_t format;
  std::vector<std::pair<int, int>> passed;  // file channel, device channel (from 0)
  std::vector<int> silenced;                // the device channels STOP and PAUSE silence
};

// Channels `first` to `last` (from 0), each sent on its own channel.
std::vector<std::pair<int, int>> own_channels(int first, int last) {
  std::vector<std::pair<int, int>> passed;
  for (int channel = first; channel <= last; channel++) {
    passed.push_back({channel, channel});
  }
  return passed;
}

std::vector<int> channels(int first, int last) {
  std::vector<int> all;
  for (int channel = first; channel <= last; channel++) {
    all.push_back(channel);
  }
  return all;
}

const std::vector<FormatCase>& format_cases() {
  static const std::vector<FormatCase> cases = {
      {MIDI_FORMAT_GENERAL, own_channels(0, 15), channels(0, 15)},
      {MIDI_FORMAT_EXTENDED, own_channels(0, 9), channels(0, 9)},
      // 16, the base-level percussion channel, goes out as 10.
      {MIDI_FORMAT_BASIC, {{12, 12}, {13, 13}, {14, 14}, {15, 9}}, {12, 13, 14, 9}},
  };
  return cases;
}

// The calls of the hook that brought each channel message (those the SysEx message's took left
// out): 1 each, when each one comes whole in one call.
std::vector<int> channel_message_calls() {
  std::vector<int> counts;
  for (size_t i = 0; i < sent.size() && i < calls.size(); i++) {
    if (sent[i].find(" f0") == std::string::npos) {
      counts.push_back(calls[i]);
    }
  }
  return counts;
}

TEST_F(MidiFormat, EachFormatPassesItsChannels) {
  for (const FormatCase& c : format_cases()) {
    SetUp();
    ASSERT_EQ(call(MIDI_SET_FORMAT, c.format).carry, 0);
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    advance(5000);
    EXPECT_EQ(state->midi.phase, PHASE_NONE) << "format " << c.format;
    EXPECT_EQ(sent, expected_play(c.passed)) << "format " << c.format;
    ASSERT_EQ(calls.size(), sent.size()) << "format " << c.format;
    EXPECT_EQ(channel_message_calls(), std::vector<int>(sent.size() - 1, 1))
        << "format " << c.format;
  }
}

TEST_F(MidiFormat, StopAndPauseSilenceTheChannelsThatReachTheDevice) {
  for (const FormatCase& c : format_cases()) {
    SetUp();
    ASSERT_EQ(call(MIDI_SET_FORMAT, c.format).carry, 0);
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    advance(300);
    sent.clear();
    calls.clear();
    ASSERT_EQ(call(MIDI_PAUSE).carry, 0);
    EXPECT_EQ(sent, all_notes_off(300, c.silenced)) << "format " << c.format;
    EXPECT_EQ(calls, std::vector<int>(sent.size(), 1)) << "format " << c.format;
    ASSERT_EQ(call(MIDI_CONTINUE).carry, 0);
    advance(100);
    sent.clear();
    call(MIDI_STOP);
    EXPECT_EQ(sent, all_notes_off(400, c.silenced)) << "format " << c.format;
  }
}

struct ChangeCase {
  const char* name;
  uint16_t from;
  uint16_t to;
  std::vector<int> silenced;  // at the change: the device channels whose notes would hang
};

// A change while the music plays takes effect from the next message on; the channels whose
// note-offs the new format would no longer send, or send elsewhere, get "all notes off" at once.
TEST_F(MidiFormat, AChangeWhileTheMusicPlaysTakesEffectAtTheNextMessage) {
  const ChangeCase cases[] = {
      {"general to basic",
       MIDI_FORMAT_GENERAL,
       MIDI_FORMAT_BASIC,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15}},
      {"basic to general", MIDI_FORMAT_BASIC, MIDI_FORMAT_GENERAL, {9}},
      {"extended to basic",
       MIDI_FORMAT_EXTENDED,
       MIDI_FORMAT_BASIC,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"basic to extended", MIDI_FORMAT_BASIC, MIDI_FORMAT_EXTENDED, {12, 13, 14, 9}},
      {"general to extended", MIDI_FORMAT_GENERAL, MIDI_FORMAT_EXTENDED, {10, 11, 12, 13, 14, 15}},
      {"extended to general", MIDI_FORMAT_EXTENDED, MIDI_FORMAT_GENERAL, {}},
      {"the same again", MIDI_FORMAT_BASIC, MIDI_FORMAT_BASIC, {}},
  };
  for (const ChangeCase& c : cases) {
    SetUp();
    ASSERT_EQ(call(MIDI_SET_FORMAT, c.from).carry, 0);
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    advance(1200);  // the note-offs of channels 1 to 4 are out
    sent.clear();
    ASSERT_EQ(call(MIDI_SET_FORMAT, c.to).carry, 0) << c.name;
    EXPECT_EQ(sent, all_notes_off(1200, c.silenced)) << c.name;
    sent.clear();
    advance(5000);
    // The rest of the note-offs, channels 5 to 16, as the new format sends them.
    std::vector<std::string> rest;
    for (const FormatCase& f : format_cases()) {
      if (f.format == c.to) {
        for (const std::string& message : expected_play(f.passed)) {
          if (std::stoul(message) > 1200) {
            rest.push_back(message);
          }
        }
      }
    }
    EXPECT_EQ(sent, rest) << c.name;
  }
}

TEST_F(MidiFormat, AChangeWhileNothingPlaysSendsNothing) {
  ASSERT_EQ(call(MIDI_PLAY).carry, 0);
  advance(300);
  ASSERT_EQ(call(MIDI_PAUSE).carry, 0);
  sent.clear();
  ASSERT_EQ(call(MIDI_SET_FORMAT, MIDI_FORMAT_BASIC).carry, 0);
  call(MIDI_STOP);
  ASSERT_EQ(call(MIDI_SET_FORMAT, MIDI_FORMAT_EXTENDED).carry, 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state->midi_format, MIDI_FORMAT_EXTENDED);
}

// `nimba render --midifmt NAME` plays the file as the format says, through the same model;
// the names in any case, a bad one refused with exit status 2, as is a format for an SQX file.
TEST(MidiFormatRender, FollowsTheFormatGivenByName) {
  process::Sandbox box;
  box.write_file("CHAN.MID", one_note_a_channel());
  const char* const names[] = {"general", "BASIC", "Extended"};  // by format number
  for (const FormatCase& c : format_cases()) {
    std::string expected;
    for (const std::string& message : expected_play(c.passed)) {
      size_t blank = message.find(' ');
      expected += message.substr(0, blank) + " midi" + message.substr(blank) + "\n";
    }
    expected += "1781 end\n";
    process::Result result = box.run("nimba", {"render", "CHAN.MID", "--midifmt", names[c.format]});
    EXPECT_EQ(result.status, 0) << process::describe(result);
    EXPECT_EQ(result.out, expected) << names[c.format];
  }
  EXPECT_EQ(box.run("nimba", {"render", "CHAN.MID"}).out,
            box.run("nimba", {"render", "CHAN.MID", "--midifmt", "GENERAL"}).out);
  for (const char* bad : {"GEN", "NONE", "0"}) {
    process::Result result = box.run("nimba", {"render", "CHAN.MID", "--midifmt", bad});
    EXPECT_EQ(result.status, 2) << bad;
    EXPECT_NE(result.err.find("--midifmt"), std::string::npos) << result.err;
  }
  ASSERT_EQ(box.run("nimba", {"make-sqx", "T.SQX", "100", "0:end"}).status, 0);
  process::Result sqx = box.run("nimba", {"render", "T.SQX", "--midifmt", "BASIC"});
  EXPECT_EQ(sqx.status, 2);
  EXPECT_NE(sqx.err.find("--midifmt is for MIDI files"), std::string::npos) << sqx.err;
}

}  // namespace

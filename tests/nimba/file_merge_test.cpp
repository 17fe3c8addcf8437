// A MIDI file whose stream would be larger than the file, where the host keeps the file on for
// the player (kept_music::file_on): the player merges it as it plays, and sends what the stream
// sends, at the same times, through the same controls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "fake/fake_platform.h"
#include "nimba.h"
#include "nimba/kept_music.h"
#include "nimba/model_call.h"
#include "nimba/recorded_output.h"
#include "support/bytes.h"
#include "support/freedoom.h"
#include "support/required.h"

namespace {

uint32_t test_clock = 0;

using recorded::output;

}  // namespace

uint32_t nimba_now_ms(void) {
  return test_clock;
}

namespace {

using test_support::big;
using test_support::bytes_of;
using test_support::end_of_track;
using test_support::little;
using test_support::midi;
using test_support::quantity;
using test_support::tempo;

// Four tracks taking turns at the same ticks, each under its own running status: the stream
// names every status byte again.
std::string turns_file() {
  std::vector<std::string> tracks;
  for (int t = 0; t < 4; t++) {
    std::string track;
    for (int n = 0; n < 60; n++) {
      track += bytes_of({n == 0 ? 0 : 12}) + (n == 0 ? bytes_of({0x90 | t}) : "") +
               bytes_of({40 + (n * 7 + t) % 40, n % 2 == 0 ? 0x64 : 0});
    }
    tracks.push_back(track + end_of_track(0));
  }
  return midi(1, 96, tracks);
}

// Format 2 at one tick a quarter note: each tick is 500 ms (or more, after a pattern's tempo
// change), which takes a byte more as milliseconds. The next pattern starts at the first tempo.
std::string patterns_file() {
  std::vector<std::string> tracks;
  for (int p = 0; p < 3; p++) {
    std::string track = p == 1 ? tempo(0, 700000) : "";
    for (int n = 0; n < 20; n++) {
      track += bytes_of({1}) + (n == 0 ? bytes_of({0x91 + p}) : "") + bytes_of({50 + n, 0x50});
    }
    tracks.push_back(track + end_of_track(1));
  }
  return midi(2, 1, tracks);
}

// Two ticks a quarter note, tempo changes on the first track, SysEx messages longer than a
// piece of the stream, an escape and markers on the second, its notes under running status.
std::string sysex_file() {
  std::string conductor;
  for (int i = 0; i < 4; i++) {
    conductor += tempo(12, 300000 + 150000 * i);
  }
  std::string long_sysex(300, '\0');
  for (size_t i = 0; i < long_sysex.size(); i++) {
    long_sysex[i] = static_cast<char>(i % 0x7F);
  }
  long_sysex.back() = static_cast<char>(0xF7);
  std::string track;
  for (int i = 0; i < 60; i++) {
    track += bytes_of({1}) + (i % 10 == 0 || i % 10 == 6 ? bytes_of({0x92}) : "") +
             bytes_of({30 + i, 0x40, 1, 30 + i, 0});
    if (i % 10 == 2) {
      track += bytes_of({0, 0xFF, 0x06, 0x01, 'm'});
    }
    if (i % 10 == 5) {
      track += bytes_of({1, 0xF0}) + quantity(static_cast<uint32_t>(long_sysex.size())) +
               long_sysex + bytes_of({0, 0xF7, 0x02, 0xF3, 0x01});
    }
    if (i % 10 == 9) {
      track += bytes_of({0, 0xFF, 0x06, 0x01, 'n'});
    }
  }
  return midi(1, 2, {conductor + end_of_track(0), track + end_of_track(2)});
}

// A short SQX file for the FM side: a few OPL writes with a marker between.
std::string sqx_file() {
  std::string bytes = "SQXD" + std::string(8, '\0') + little(200, 2) + std::string(2, '\0');
  for (int i = 0; i < 30; i++) {
    bytes += little(9, 2) + little(0xFFFF, 2) + little(0xA0 + i % 9, 2) + little(i, 2);
    if (i == 10) {
      bytes += little(0, 2) + little(3, 2);
    }
  }
  return bytes + little(4, 2) + little(0, 2);
}

class FileMerge : public ::testing::Test {
 protected:
  // A fresh driver on a host that keeps the stream, or (`file_on`) the file where the stream
  // would be larger.
  void fresh(bool file_on) {
    fake::reset();
    output.clear();
    for (uint32_t& room : kept_music::room) {
      room = 0xFFFFFFFF;
    }
    kept_music::later = false;
    kept_music::file_on = file_on;
    test_clock = 1000000;
    state.reset(new NimbaState());
    NimbaOptions options = nimba_default_options();
    nimba_load(state.get(), &options);
  }

  void TearDown() override { kept_music::file_on = false; }

  NimbaRegs call(uint16_t function, uint16_t ax = 0) {
    return model_call(state.get(), function, ax);
  }

  uint16_t load(uint16_t function, const std::string& name) {
    fake::poke(FarAddress{CALLER_DS, 0x0400}, name + std::string(1, '\0'));
    return call(function, 0x0400).ax;
  }

  // The clock moved on by `ms`, in steps of `step` ms, each brought up to by a call.
  void advance(uint32_t ms, uint32_t step) {
    for (uint32_t done = 0; done < ms; done += step) {
      test_clock += step < ms - done ? step : ms - done;
      call(GET_ACTIVE_MUSIC);
    }
  }

  // Plays on until nothing plays (for at most an hour of music).
  void play_out(uint32_t step) {
    for (uint32_t ms = 0; call(GET_ACTIVE_MUSIC).ax != 0 && ms < 3600000; ms += step) {
      test_clock += step;
    }
  }

  // What the MIDI side's music is kept as: KEEP_MIDI (its stream) or KEEP_FILE.
  static int kept_as() {
    return kept_music::held[KEEP_MIDI] ? KEEP_MIDI : kept_music::held[KEEP_FILE] ? KEEP_FILE : -1;
  }

  std::unique_ptr<NimbaState> state;
};

struct FileCase {
  const char* name;
  std::string file;
  uint32_t step;  // ms of each clock step
};

// Each file played to its end sends the same in both ways: bytes, times and markers.
TEST_F(FileMerge, TheFilePlayedAsItIsSendsWhatItsStreamSends) {
  const FileCase cases[] = {
      {"four tracks taking turns", turns_file(), 13},
      {"format 2 at one tick a quarter note", patterns_file(), 250},
      {"tempo changes, SysEx in pieces, an escape, markers", sysex_file(), 41},
  };
  for (const FileCase& c : cases) {
    std::vector<std::string> sent[2];
    for (int file_on = 0; file_on < 2; file_on++) {
      fresh(file_on != 0);
      fake::files["S.MID"] = c.file;
      ASSERT_EQ(load(MIDI_LOAD, "S.MID"), 0) << c.name;
      EXPECT_EQ(kept_as(), file_on ? KEEP_FILE : KEEP_MIDI) << c.name << ", way " << file_on;
      if (!file_on) {
        EXPECT_GT(kept_music::bytes[KEEP_MIDI].size(), c.file.size()) << c.name;
      }
      ASSERT_EQ(call(MIDI_PLAY).carry, 0) << c.name;
      play_out(c.step);
      EXPECT_EQ(state->midi.ended, 1) << c.name;
      sent[file_on] = output;
    }
    EXPECT_GE(sent[0].size(), 20u) << c.name;
    EXPECT_EQ(sent[1], sent[0]) << c.name;
  }
}

// Both ways the player reads the host seldom: where the host keeps the stream, a read serves
// many records; where it keeps the file, a read serves many events of a track, though the
// tracks take turns. At most a read per 32 bytes of what the host keeps, where a read per
// record (or per event) would be several times that.
TEST_F(FileMerge, ThePlayerReadsTheHostSeldomBothWays) {
  for (int file_on = 0; file_on < 2; file_on++) {
    fresh(file_on != 0);
    fake::files["S.MID"] = turns_file();
    ASSERT_EQ(load(MIDI_LOAD, "S.MID"), 0);
    uint16_t kind = file_on ? KEEP_FILE : KEEP_MIDI;
    ASSERT_EQ(kept_as(), kind);
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    kept_music::gets[kind] = 0;
    play_out(13);
    EXPECT_EQ(state->midi.ended, 1) << "way " << file_on;
    EXPECT_EQ(output.size(), 240u) << "way " << file_on;
    EXPECT_LE(kept_music::gets[kind], kept_music::bytes[kind].size() / 32) << "way " << file_on;
  }
}

// Mid-merge, the controls do in both ways what they do: a pause leaves its time out, a change of
// MIDI format maps the messages after it, a stop and a play start over from the start, and a
// second load replaces the first (the file kept on goes, a file of a smaller stream is kept as
// its stream); FM music plays beside it throughout.
TEST_F(FileMerge, ControlsMidMergeDoWhatTheyDoOnTheStream) {
  std::vector<std::string> sent[2];
  int kept_after[2];
  for (int file_on = 0; file_on < 2; file_on++) {
    fresh(file_on != 0);
    fake::files["A.MID"] = sysex_file();
    fake::files["B.MID"] = turns_file();
    fake::files["C.MID"] =
        midi(0, 96, {bytes_of({0, 0x93, 0x30, 0x40, 96, 0x93, 0x30, 0x00}) + end_of_track(0)});
    fake::files["S.SQX"] = sqx_file();
    ASSERT_EQ(load(FM_LOAD, "S.SQX"), 0);
    ASSERT_EQ(load(MIDI_LOAD, "A.MID"), 0);
    ASSERT_EQ(call(FM_PLAY).carry, 0);
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    advance(2300, 37);
    ASSERT_EQ(call(MIDI_PAUSE).carry, 0);
    advance(500, 100);
    ASSERT_EQ(call(MIDI_CONTINUE).carry, 0);
    advance(1900, 29);
    ASSERT_EQ(call(MIDI_SET_FORMAT, MIDI_FORMAT_BASIC).carry, 0);
    advance(1500, 53);
    call(MIDI_STOP);
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    advance(1200, 17);
    call(MIDI_STOP);
    ASSERT_EQ(call(MIDI_SET_FORMAT, MIDI_FORMAT_GENERAL).carry, 0);
    ASSERT_EQ(load(MIDI_LOAD, "B.MID"), 0);
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    advance(900, 31);
    call(MIDI_STOP);
    ASSERT_EQ(load(MIDI_LOAD, "C.MID"), 0);
    kept_after[file_on] = kept_as();
    EXPECT_FALSE(kept_music::held[KEEP_FILE]) << "way " << file_on;
    ASSERT_EQ(call(MIDI_PLAY).carry, 0);
    play_out(7);
    sent[file_on] = output;
  }
  EXPECT_EQ(kept_after[0], KEEP_MIDI);
  EXPECT_EQ(kept_after[1], KEEP_MIDI);
  EXPECT_GE(sent[0].size(), 100u);
  EXPECT_EQ(sent[1], sent[0]);
}

// Freedoom's songs whose stream is larger than the file play alike both ways.
TEST_F(FileMerge, FreedoomSongsWhoseStreamIsLargerPlayAlike) {
  std::string problem;
  std::vector<std::string> songs;
  for (const char* name : {"freedoom1.wad", "freedoom2.wad"}) {
    std::string wad = test_support::freedoom_wad(name, &problem);
    REQUIRE_TOOLS(problem, "it needs Debian's freedoom package (apt-get download freedoom)");
    for (const std::string& lump : test_support::wad_lumps(wad, "D_")) {
      std::string song = test_support::wad_lump(wad, lump);
      if (song.compare(0, 4, "MThd") == 0) {
        songs.push_back(song);
      }
    }
  }
  size_t larger = 0;
  for (const std::string& song : songs) {
    std::vector<std::string> sent[2];
    for (int file_on = 0; file_on < 2; file_on++) {
      fresh(file_on != 0);
      fake::files["S.MID"] = song;
      ASSERT_EQ(load(MIDI_LOAD, "S.MID"), 0);
      if (kept_as() == KEEP_MIDI && kept_music::bytes[KEEP_MIDI].size() <= song.size()) {
        break;
      }
      EXPECT_EQ(kept_as(), file_on ? KEEP_FILE : KEEP_MIDI);
      larger += file_on;
      ASSERT_EQ(call(MIDI_PLAY).carry, 0);
      play_out(1000);
      sent[file_on] = output;
    }
    EXPECT_EQ(sent[1], sent[0]) << "a song of " << song.size() << " bytes";
  }
  EXPECT_GT(larger, 0u);
}

}  // namespace

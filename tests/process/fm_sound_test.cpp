// `nimba render --wav`: MIDI music through the FM synthesizer and the OPL3 emulator, heard and
// measured in the WAV file: every note of a scale at its pitch and time with several programs,
// pitch bend, percussion, voices that end, sides, and the Music source's level and fade.
#include <math.h>

#include "process/fm_fixture.h"
#include "support/sound.h"

namespace {

using fm_test::FmTest;
using fm_test::Song;
using test_support::cents_from;
using test_support::fundamental;
using test_support::note_frequency;
using test_support::rms;
using test_support::Wav;

class FmSound : public FmTest {
 protected:
  void SetUp() override {
    FmTest::SetUp();
    REQUIRE_TOOLS(NIMBA_HAS_WAV ? "" : "nimba was built without libadplug-dev",
                  "install Debian's libadplug-dev and build again");
  }

  // `song` as a WAV file through `nimba render --wav` with `words` added.
  Wav heard(const Song& song, const std::vector<std::string>& words = {}) {
    write_midi("song.mid", song);
    std::vector<std::string> render = {"render", "--wav", "song.wav", "song.mid"};
    render.insert(render.end(), words.begin(), words.end());
    nimba(render);
    Wav wav;
    EXPECT_EQ(test_support::read_wav(box_.read_file("song.wav"), &wav), "");
    EXPECT_EQ(wav.rate, 44100u);
    return wav;
  }
};

// The first millisecond from `from` on at which the sound reaches a quarter of `level`.
double onset(const Wav& wav, double from, double level) {
  for (double ms = from; ms < from + 500; ms += 1) {
    if (rms(wav.left, wav.rate, ms, ms + 2) > level / 4) {
      return ms;
    }
  }
  return -1;
}

// A scale of C major with each of several programs (piano, organ, guitar, bass, strings, brass,
// reed, flute, lead): every note is heard at its MIDI pitch within 5 cents, from the time of its
// note-on (within its attack), rising from the quiet before it.
TEST_F(FmSound, EveryNoteOfAScaleIsHeardAtItsPitchAndTime) {
  struct Program {
    int number;
    int tonic;         // the scale's first note
    double attack_ms;  // within this after the note-on the sound is there
  };
  const Program programs[] = {{0, 60, 8},   {16, 60, 8},  {24, 60, 8},  {33, 36, 8}, {48, 60, 60},
                              {56, 60, 40}, {71, 60, 40}, {73, 72, 60}, {80, 60, 8}};
  const int steps[] = {0, 2, 4, 5, 7, 9, 11, 12};
  const long STEP = 1000;
  const long LENGTH = 400;
  Song song;
  long ms = 200;
  for (const Program& program : programs) {
    song.program(ms - 100, 0, program.number);
    for (int step : steps) {
      song.note(ms, LENGTH, 0, program.tonic + step);
      ms += STEP;
    }
  }
  Wav wav = heard(song);
  ms = 200;
  for (const Program& program : programs) {
    for (int step : steps) {
      int note = program.tonic + step;
      std::string what = "program " + std::to_string(program.number) + " note " +
                         std::to_string(note) + " at " + std::to_string(ms) + " ms";
      double level = rms(wav.left, wav.rate, ms + 100, ms + LENGTH);
      ASSERT_GT(level, 30) << what;
      EXPECT_LT(rms(wav.left, wav.rate, ms - 60, ms - 5), level / 10) << what;
      double begins = onset(wav, ms - 50, level);
      EXPECT_GE(begins, ms - 1) << what;
      EXPECT_LE(begins, ms + program.attack_ms) << what;
      double heard_at = fundamental(wav.left, wav.rate, ms + 100, ms + LENGTH);
      EXPECT_LT(fabs(cents_from(heard_at, note_frequency(note))), 5.0)
          << what << ": " << heard_at << " Hz";
      ms += STEP;
    }
  }
}

// Pitch bend moves a held note: a quarter of the way up is a semitone at the first range of 2,
// all the way down 2 semitones; after RPN 0 sets 12, half of the way up is 6.
TEST_F(FmSound, PitchBendMovesWhatIsHeard) {
  Song song;
  song.program(0, 0, 16);
  song.note(100, 5000, 0, 60, 110);
  song.bend(1100, 0, 8192 + 4096);
  song.bend(2100, 0, 0);
  song.control(3000, 0, 101, 0);
  song.control(3000, 0, 100, 0);
  song.control(3000, 0, 6, 12);
  song.bend(3100, 0, 8192 + 4096);
  song.bend(4100, 0, 8192);
  Wav wav = heard(song);
  const double shifts[] = {0, 1, -2, 6, 0};
  for (int i = 0; i < 5; i++) {
    double at = 100 + 1000 * i;
    double heard_at = fundamental(wav.left, wav.rate, at + 200, at + 900);
    EXPECT_LT(fabs(cents_from(heard_at, note_frequency(60 + shifts[i]))), 5.0)
        << i << ": " << heard_at << " Hz";
  }
}

// Each percussion note from 35 to 81 on channel 10 is heard where the file has it: silence
// before the first, and each begins a sound at its time, louder than what rings before it.
TEST_F(FmSound, PercussionNotesAreHeardWhereTheFileHasThem) {
  Song song;
  const long STEP = 600;
  for (int note = 35; note <= 81; note++) {
    song.note(500 + (note - 35) * STEP, 100, 9, note, 120);
  }
  Wav wav = heard(song);
  EXPECT_EQ(rms(wav.left, wav.rate, 0, 495), 0);
  for (int note = 35; note <= 81; note++) {
    double at = 500 + (note - 35) * STEP;
    double before = rms(wav.left, wav.rate, at - 40, at - 2);
    double peak = 0;
    for (double ms = at; ms < at + 40; ms += 5) {
      peak = fmax(peak, rms(wav.left, wav.rate, ms, ms + 5));
    }
    EXPECT_GT(peak, 40) << "drum " << note;
    EXPECT_GT(peak, 2 * before) << "drum " << note << ": " << before << " before it";
  }
}

// Thirty notes struck at once on an OPL2's nine voices: the chord is heard, and after the
// note-offs of all thirty and the release nothing sounds.
TEST_F(FmSound, AChordOfThirtyNotesOnNineVoicesEndsWithItsNoteOffs) {
  Song song;
  song.program(0, 0, 16);
  for (int i = 0; i < 30; i++) {
    song.note(100 + i, 1000, 0, 40 + i);
  }
  song.at(2000, "Text_t, \"end\"");
  Wav wav = heard(song, {"--opl2"});
  EXPECT_GT(rms(wav.left, wav.rate, 300, 1000), 100);
  // Silent voices leave the emulator's output a sample's step from still, some 60 dB below
  // the chord (one voice left sounding would be about 100).
  EXPECT_LT(rms(wav.left, wav.rate, 1800, 3000), 1.0);
  EXPECT_LT(rms(wav.right, wav.rate, 1800, 3000), 1.0);
  // What the OPL got says the same: no voice keyed on after the last note-off.
  write_midi("song.mid", song);
  std::vector<int> b0(9, 0);
  for (const fm_test::Item& item :
       fm_test::items_of(nimba({"render", "song.mid", "--fm", "--opl2"}))) {
    unsigned reg, value;
    if (sscanf(item.what.c_str(), "opl %x %x", &reg, &value) == 2 && reg >= 0xB0 && reg <= 0xB8) {
      b0[reg - 0xB0] = static_cast<int>(value);
    }
  }
  for (int voice = 0; voice < 9; voice++) {
    EXPECT_EQ(b0[voice] & 0x20, 0) << "voice " << voice;
  }
}

// On the OPL3 pan puts a channel on the left or the right side; on an OPL2 both sides sound.
TEST_F(FmSound, PanPutsTheMusicOnItsSide) {
  Song song;
  song.program(0, 0, 16);
  song.program(0, 1, 16);
  song.control(0, 0, 10, 0);
  song.note(100, 800, 0, 60);
  song.control(0, 1, 10, 127);
  song.note(1600, 800, 1, 64);
  for (bool opl2 : {false, true}) {
    Wav wav = heard(song, opl2 ? std::vector<std::string>{"--opl2"} : std::vector<std::string>{});
    double left = rms(wav.left, wav.rate, 200, 800);
    double right = rms(wav.right, wav.rate, 1700, 2300);
    EXPECT_GT(left, 100) << opl2;
    EXPECT_GT(right, 100) << opl2;
    EXPECT_EQ(rms(wav.right, wav.rate, 200, 800) == 0, !opl2) << opl2;
    EXPECT_EQ(rms(wav.left, wav.rate, 1700, 2300) == 0, !opl2) << opl2;
  }
}

// The Music source's level sets the loudness as the Sound Blaster 16's mixer does (2 dB a step
// of 8 levels), each side its own, and a fade running on it goes on through the music.
TEST_F(FmSound, TheMusicLevelAndItsFadeApply) {
  Song song;
  song.program(0, 0, 16);
  song.note(0, 3500, 0, 60, 127);
  write_midi("song.mid", song);
  std::vector<double> left, right;
  for (const char* level : {"255,255", "127,255"}) {
    process::Result set = box_.run("mixctl", {"/q", "SETVOL", "MUSIC", level});
    ASSERT_EQ(set.status, 0) << process::describe(set);
    nimba({"render", "--wav", "song.wav", "song.mid"});
    Wav wav;
    ASSERT_EQ(test_support::read_wav(box_.read_file("song.wav"), &wav), "");
    left.push_back(rms(wav.left, wav.rate, 200, 1000));
    right.push_back(rms(wav.right, wav.rate, 200, 1000));
  }
  // 255 is step 31, 127 step 15: 32 dB apart.
  EXPECT_NEAR(20 * log10(left[0] / left[1]), 32, 0.5);
  EXPECT_NEAR(20 * log10(right[0] / right[1]), 0, 0.5);

  process::Result fade =
      box_.run("mixctl", {"/q", "SETVOL", "MUSIC", "255,255", "FADE", "MUSIC", "ENDVOL", "0,0",
                          "DURATION", "2000", "YOYO", "OFF", "START"});
  ASSERT_EQ(fade.status, 0) << process::describe(fade);
  nimba({"render", "--wav", "song.wav", "song.mid"});
  Wav wav;
  ASSERT_EQ(test_support::read_wav(box_.read_file("song.wav"), &wav), "");
  double start = rms(wav.left, wav.rate, 50, 150);
  double half = rms(wav.left, wav.rate, 950, 1050);
  double end = rms(wav.left, wav.rate, 2300, 3000);
  // Half way the level is about 128 (step 16, 30 dB down); at the end 0 (62 dB down).
  EXPECT_NEAR(20 * log10(start / half), 30, 4);
  EXPECT_NEAR(20 * log10(start / end), 62, 4);
}

}  // namespace

namespace {

// A long render tells its progress on standard error when that is a terminal (here the one
// util-linux's script gives it), and a short one or one into a pipe does not.
TEST_F(FmSound, ALongRenderShowsItsProgressOnATerminal) {
  const char* SCRIPT = "/usr/bin/script";
  REQUIRE_TOOLS(access(SCRIPT, X_OK) == 0 ? "" : std::string(SCRIPT) + " is missing",
                "install Debian's bsdutils");
  Song song;
  song.note(0, 12000, 0, 60);
  write_midi("song.mid", song);
  process::Command command;
  command.program = SCRIPT;
  command.words = {"-qec",
                   "'" + process::built_program("nimba") + "' render --wav song.wav song.mid",
                   "/dev/null"};
  command.folder = box_.folder();
  command.environment = {process::state_entry(box_.state_path())};
  process::Result result = process::run(command);
  ASSERT_EQ(result.status, 0) << process::describe(result);
  EXPECT_NE(result.out.find("\rnimba: rendering song.wav: 1 of 13 s"), std::string::npos)
      << process::describe(result);
  EXPECT_NE(result.out.find("\rnimba: rendering song.wav: 13 of 13 s"), std::string::npos)
      << process::describe(result);
  process::Result piped = box_.run("nimba", {"render", "--wav", "song.wav", "song.mid"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

}  // namespace

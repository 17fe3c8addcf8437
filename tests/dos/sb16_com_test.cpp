// NIMBA.COM driving DOSBox's emulated Sound Blaster 16: a probe program (SBPROBE) reads the
// mixer registers back after MIXCTL commands and at every BIOS tick while a fade or pan runs
// with no driver call in between, counts the timer's interrupts against the BIOS ticks while
// FM music plays at several tempos, and checks that an unload gives the timer back.
#include <gtest/gtest.h>
#include <math.h>

#include <sstream>
#include <string>
#include <vector>

#include "dos/dosbox.h"
#include "dos/opl_capture.h"
#include "dos/sbprobe_session.h"
#include "dos/xcapture.h"
#include "support/process.h"
#include "support/sound.h"
#include "support/temp_folder.h"

namespace {

using dosbox::folder_of;
using opl_capture::as_captured;
using opl_capture::as_captured_after_load;
using opl_capture::dro_writes;
using opl_capture::from_first_key_on;
using opl_capture::OplWrite;
using opl_capture::rendered_writes;
using opl_capture::shown;
using sbprobe::distinct;
using sbprobe::monotonic;
using sbprobe::watched;

const char* const CARD_FOUND =
    "card: Sound Blaster 16 (DSP 4.05) at 0x220, MPU-401 at 0x330, OPL3 at 0x388\n";
const int SESSION_SECONDS = 240;

// A session folder with the programs and the probe.
class Sb16Test : public ::testing::Test {
 protected:
  Sb16Test() : temp("dos-sb16"), folder(temp.path()) {}

  void SetUp() override {
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(sbprobe::copy_programs(folder), "");
  }

  void TearDown() override {
    if (HasFailure()) {
      temp.keep();
    }
  }

  std::string read(const std::string& name) { return dosbox::read_file(folder + "/" + name, true); }

  // Runs the Linux build's `nimba` with `words`; true when it succeeded.
  bool run_nimba(const std::vector<std::string>& words) {
    process::Command command;
    command.program = folder_of("BIN_DIR", BIN_FOLDER) + std::string("/nimba");
    command.words = words;
    command.folder = folder;
    return process::run(command).status == 0;
  }

  test_support::TempFolder temp;
  std::string folder;
};

TEST_F(Sb16Test, MixerRegistersFollowTheCommandsAndTheTimer) {
  REQUIRE_DOSBOX();
  const std::vector<std::string> lines = {
      "C:\\NIMBA>N0.TXT",
      "C:\\SBPROBE mixer>P1.TXT",
      "C:\\MIXCTL SETVOL MUSIC 200,100 SETVOL MIC 7 SETVOL MASTER 255,0>M1.TXT",
      "C:\\SBPROBE mixer>P2.TXT",
      // A fade and a pan of two seconds each, read at every BIOS tick for about 2.7 s.
      "C:\\MIXCTL FADE VOICE ENDVOL 0,0 DURATION 2000 YOYO OFF START>M2.TXT",
      "C:\\SBPROBE watch:0x32:50>W1.TXT",
      "C:\\MIXCTL PAN CD BEGINPOS 0 ENDPOS 255 DURATION 2000 YOYO OFF START>M3.TXT",
      "C:\\SBPROBE watch:0x36:50>W2.TXT",
      // A fade that pauses, goes on and stops half way.
      "C:\\MIXCTL FADE LINE ENDVOL 0,0 DURATION 4000 YOYO OFF START>M4.TXT",
      "C:\\SBPROBE watch:0x38:10>W3.TXT",
      "C:\\MIXCTL PAUSE>M5.TXT",
      "C:\\SBPROBE watch:0x38:10>W4.TXT",
      "C:\\MIXCTL CONTINUE>M6.TXT",
      "C:\\SBPROBE watch:0x38:10>W5.TXT",
      "C:\\MIXCTL STOP LINE>M7.TXT",
      "C:\\SBPROBE watch:0x38:10>W6.TXT",
      "C:\\MIXCTL GET CD VOLUME>M8.TXT",
      "C:\\NIMBA status>N1.TXT",
      "C:\\NIMBA unload>N2.TXT",
      "C:\\SBPROBE mixer>P3.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS), "");

  EXPECT_EQ(read("N0.TXT"), std::string("NIMBA installed on vector 0x80\n") + CARD_FOUND);
  // A fresh load: every source at 192 (the chip keeps the top five bits).
  EXPECT_EQ(read("P1.TXT"),
            "mixer 30:C0 31:C0 32:C0 33:C0 34:C0 35:C0 36:C0 37:C0 38:C0 39:C0 "
            "3A:C0\n");
  EXPECT_EQ(read("P2.TXT"),
            "mixer 30:F8 31:00 32:C0 33:C0 34:C8 35:60 36:C0 37:C0 38:C0 39:C0 "
            "3A:00\n");

  // The fade: both levels fall from 192 to 0 in many steps, and stay there.
  auto fade = watched(read("W1.TXT"));
  ASSERT_EQ(fade.size(), 50u) << read("W1.TXT");
  EXPECT_GE(fade.front().first, 0xA0);
  EXPECT_EQ(fade.back(), std::make_pair(0, 0));
  EXPECT_TRUE(monotonic(fade, false, false) && monotonic(fade, true, false)) << read("W1.TXT");
  // About 36 ticks of the fade, 25 levels at least (the chip shows 8-step levels).
  EXPECT_GE(distinct(fade, false), 20u) << read("W1.TXT");

  // The pan from full left to full right: the right level rises to 192 while the left one
  // stays, then the left one falls to 0.
  auto pan = watched(read("W2.TXT"));
  ASSERT_EQ(pan.size(), 50u) << read("W2.TXT");
  EXPECT_LE(pan.front().second, 0x30);
  EXPECT_EQ(pan.front().first, 0xC0);
  EXPECT_EQ(pan.back(), std::make_pair(0, 0xC0));
  EXPECT_TRUE(monotonic(pan, true, true) && monotonic(pan, false, false)) << read("W2.TXT");
  EXPECT_GE(distinct(pan, true), 10u) << read("W2.TXT");
  EXPECT_GE(distinct(pan, false), 10u) << read("W2.TXT");
  // The stored levels that GET shows are not the pan's.
  EXPECT_NE(read("M8.TXT").find("CD     - L:192 R:192"), std::string::npos) << read("M8.TXT");

  // Pause holds the level, continue goes on, stop leaves the level reached.
  auto running = watched(read("W3.TXT"));
  auto paused = watched(read("W4.TXT"));
  auto continued = watched(read("W5.TXT"));
  auto stopped = watched(read("W6.TXT"));
  ASSERT_EQ(running.size(), 10u);
  ASSERT_EQ(paused.size(), 10u);
  ASSERT_EQ(continued.size(), 10u);
  ASSERT_EQ(stopped.size(), 10u);
  EXPECT_GT(distinct(running, false), 3u) << read("W3.TXT");
  EXPECT_EQ(distinct(paused, false), 1u) << read("W4.TXT");
  EXPECT_LE(paused.front().first, running.back().first);
  EXPECT_GT(distinct(continued, false), 3u) << read("W5.TXT");
  EXPECT_LT(continued.back().first, paused.back().first);
  EXPECT_EQ(distinct(stopped, false), 1u) << read("W6.TXT");
  EXPECT_GT(stopped.front().first, 0);
  EXPECT_LE(stopped.front().first, continued.back().first);

  EXPECT_NE(read("N1.TXT").find(CARD_FOUND), std::string::npos) << read("N1.TXT");
  EXPECT_EQ(read("N2.TXT"), "NIMBA removed from vector 0x80\n");
  // The unload leaves the levels as they were.
  EXPECT_EQ(read("P3.TXT").substr(0, 24), "mixer 30:F8 31:00 32:00 ");
}

// --no-card: the model alone, the card untouched. A BLASTER setting that leads to no Sound
// Blaster leaves the MPU-401 and the OPL driven.
TEST_F(Sb16Test, NoCardIsTheModelAloneAndNoSoundBlasterTheRest) {
  REQUIRE_DOSBOX();
  const std::vector<std::string> lines = {
      "C:\\SBPROBE mixer int08>P0.TXT",
      "C:\\NIMBA --no-card>N0.TXT",
      "C:\\MIXCTL SETVOL MUSIC 10,10>M0.TXT",
      "C:\\SBPROBE mixer int08>P1.TXT",
      "C:\\NIMBA status>N1.TXT",
      "C:\\NIMBA unload>N2.TXT",
      "set BLASTER=",
      "C:\\NIMBA>N3.TXT",
      "C:\\NIMBA unload>N4.TXT",
      "set BLASTER=A260 I7 D1 H5 T6",
      "C:\\NIMBA>N5.TXT",
      "C:\\NIMBA unload>N6.TXT",
      "set BLASTER=I7 D1",
      "C:\\NIMBA>N7.TXT",
      "C:\\NIMBA unload>N8.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS), "");
  EXPECT_EQ(read("N0.TXT"), "NIMBA installed on vector 0x80\ncard: none (--no-card)\n");
  // Neither the registers nor the timer vector were touched.
  EXPECT_EQ(read("P1.TXT"), read("P0.TXT"));
  EXPECT_NE(read("N1.TXT").find("card: none (--no-card)\n"), std::string::npos);
  // Without a Sound Blaster the MPU-401 and the OPL that answer are driven all the same.
  EXPECT_EQ(read("N3.TXT"),
            "NIMBA installed on vector 0x80\n"
            "card: no Sound Blaster, MPU-401 at 0x330, OPL3 at 0x388\n");
  EXPECT_EQ(read("N5.TXT"),
            "NIMBA installed on vector 0x80\n"
            "card: no Sound Blaster at 0x260, MPU-401 at 0x330, OPL3 at 0x388\n");
  EXPECT_EQ(read("N7.TXT"),
            "NIMBA installed on vector 0x80\n"
            "card: no Sound Blaster (BLASTER names no base port), MPU-401 at 0x330,\n"
            "      OPL3 at 0x388\n");
  for (const char* unload : {"N2.TXT", "N4.TXT", "N6.TXT", "N8.TXT"}) {
    EXPECT_EQ(read(unload), "NIMBA removed from vector 0x80\n") << unload;
  }
}

// Without an MPU-401, MIDI music plays through the FM synthesizer on the OPL; a load that asks
// for the MPU-401 all the same is refused. The mixer is driven as ever.
TEST_F(Sb16Test, AMissingMpuPutsMidiOnTheOpl) {
  REQUIRE_DOSBOX();
  ASSERT_TRUE(run_nimba({"make-midi", "SONG.MID", "0:note", "384:off"}));
  const std::vector<std::string> lines = {
      "C:\\NIMBA --midi mpu>N9.TXT",
      "C:\\NIMBA>N0.TXT",
      "C:\\NIMBA status>N1.TXT",
      "C:\\MUSIC /DEBUG /START:SONG>U0.TXT",
      "C:\\MIXCTL SETVOL MUSIC 200,100>M0.TXT",
      "C:\\SBPROBE mixer>P0.TXT",
      "C:\\NIMBA unload>N2.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS, "[midi]\nmpu401=none\n"), "");
  EXPECT_EQ(read("N9.TXT"),
            "card: Sound Blaster 16 (DSP 4.05) at 0x220, no MPU-401, OPL3 at 0x388\n"
            "NIMBA: no MPU-401 answers for --midi mpu; not installed\n");
  EXPECT_EQ(read("N0.TXT"),
            "NIMBA installed on vector 0x80\ncard: Sound Blaster 16 (DSP 4.05) at 0x220, "
            "no MPU-401, OPL3 at 0x388\n");
  EXPECT_NE(read("N1.TXT").find("installed: FM AUX MIDI\n"), std::string::npos) << read("N1.TXT");
  EXPECT_NE(read("N1.TXT").find("midi device: fm "), std::string::npos) << read("N1.TXT");
  EXPECT_EQ(read("U0.TXT"), "");
  EXPECT_EQ(read("P0.TXT").substr(0, 36), "mixer 30:C0 31:C0 32:C0 33:C0 34:C8 ");
  EXPECT_EQ(read("N2.TXT"), "NIMBA removed from vector 0x80\n");
}

// The numbers of "irq N in T ticks" and "ticks T in S seconds".
bool read_irqs(const std::string& text, long* irqs, long* ticks) {
  return sscanf(text.c_str(), "irq %ld in %ld ticks", irqs, ticks) == 2;
}

long ticks_in_seconds(const std::string& text) {
  size_t at = text.find("ticks ");
  long ticks = -1;
  long seconds = 0;
  if (at == std::string::npos ||
      sscanf(text.c_str() + at, "ticks %ld in %ld seconds", &ticks, &seconds) != 2) {
    return -1;
  }
  return ticks;
}

// FM music at its own rate and at two tempos: the timer interrupts come at the FM divisor's
// rate (counted against the BIOS ticks), and the BIOS clock keeps its pace of 18.2 ticks a
// second, measured against PIT channel 2, which counts the same input clock and which the
// driver leaves alone. (DOSBox's CMOS clock is the host's own, while the BIOS ticks are
// emulated time: on a busy machine the emulation falls behind the host's clock, so the CMOS
// clock cannot tell a driver's fault from a slow host.) Then an unload while the music plays
// and a fade runs gives the timer vector and rate back, and the machine goes on.
TEST_F(Sb16Test, TheBiosClockKeepsItsPaceWhileTheTimerRunsFastAndAfterUnload) {
  REQUIRE_DOSBOX();
  // 96 ticks a second, about 80 s of music.
  ASSERT_TRUE(run_nimba({"make-sqx", "TUNE.SQX", "96", "2000:1", "2000:2", "2000:3", "2000:end"}));
  // 9 ticks a second, slower than the BIOS clock: its divisor is more than the PIT can take.
  ASSERT_TRUE(run_nimba({"make-sqx", "SLOW.SQX", "9", "900:1", "0:end"}));
  const std::vector<std::string> lines = {
      "C:\\SBPROBE int08 clock:3 irq:18>P0.TXT",
      "C:\\NIMBA>N0.TXT",
      "C:\\MUSIC /DEBUG /START:TUNE>U1.TXT",
      "C:\\SBPROBE irq:18 clock:3>P1.TXT",
      "C:\\MUSIC /DEBUG /TEMPO:200>U2.TXT",
      "C:\\SBPROBE irq:18 clock:3>P2.TXT",
      "C:\\MUSIC /DEBUG /TEMPO:50>U3.TXT",
      "C:\\SBPROBE irq:18 clock:3>P3.TXT",
      "C:\\MUSIC /DEBUG /STOP /START:SLOW>U4.TXT",
      "C:\\SBPROBE irq:18 clock:3>P5.TXT",
      "C:\\MUSIC /DEBUG /STOP /START:TUNE>U5.TXT",
      "C:\\MIXCTL FADE MUSIC ENDVOL 0,0 DURATION 20000 YOYO OFF START>M1.TXT",
      "C:\\NIMBA unload>N1.TXT",
      "C:\\SBPROBE int08 irq:18 clock:3>P4.TXT",
      "C:\\MIXCTL GET MUSIC>M2.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS), "");

  // Divisors: 1193180 / 96, / 192 (TEMPO 200) and / 48 (TEMPO 50); the BIOS rate before the
  // load, for music slower than the BIOS clock, and after the unload.
  const struct {
    const char* file;
    long divisor;
  } rates[] = {{"P0.TXT", 65536}, {"P1.TXT", 12429}, {"P2.TXT", 6214},
               {"P3.TXT", 24857}, {"P5.TXT", 65536}, {"P4.TXT", 65536}};
  for (const auto& rate : rates) {
    std::string text = read(rate.file);
    std::string irq_line = text.substr(text.find("irq "));
    long irqs = 0;
    long ticks = 0;
    ASSERT_TRUE(read_irqs(irq_line, &irqs, &ticks)) << rate.file << ": " << text;
    EXPECT_EQ(ticks, 18) << rate.file;
    double expected = ticks * 65536.0 / rate.divisor;
    EXPECT_NEAR(irqs, expected, 2.0) << rate.file << ": " << text;
    // 3 s of the PIT's clock: 54.6 BIOS ticks, give or take the one the measure starts on.
    EXPECT_NEAR(ticks_in_seconds(text), 54.6, 1.7) << rate.file << ": " << text;
  }
  EXPECT_EQ(read("N1.TXT"), "NIMBA removed from vector 0x80\n");
  // The timer vector is the one from before the load.
  EXPECT_EQ(read("P4.TXT").substr(0, 15), read("P0.TXT").substr(0, 15));
  EXPECT_NE(read("M2.TXT").find("NIMBA not loaded"), std::string::npos) << read("M2.TXT");
}

}  // namespace

namespace {

// The messages of a MIDI byte stream as "90 3c 64", one per message: a status byte and its
// data bytes, a SysEx message from F0 through F7.
std::vector<std::string> midi_messages(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> messages;
  for (uint8_t byte : bytes) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02x", byte);
    bool in_sysex = !messages.empty() && messages.back().rfind("f0", 0) == 0 &&
                    messages.back().find("f7") == std::string::npos;
    if ((byte & 0x80) && byte != 0xF7 && !in_sysex) {
      messages.push_back(hex);
    } else if (!messages.empty()) {
      messages.back() += std::string(" ") + hex;
    }
  }
  return messages;
}

// What DOSBox wrote for the MPU-401's output: each byte as the record 05 BYTE 00 00.
std::vector<uint8_t> captured_midi(const std::string& path) {
  std::string records = test_support::read_file(path);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 3 < records.size(); i += 4) {
    EXPECT_EQ(records[i], 5) << "record " << i / 4;
    bytes.push_back(static_cast<uint8_t>(records[i + 1]));
  }
  EXPECT_EQ(records.size() % 4, 0u);
  return bytes;
}

// The DOSBox settings that capture the MPU-401's output into `path`, which must exist.
std::string midi_capture(const std::string& path) {
  return "[midi]\nmpu401=intelligent\nmididevice=oss\nmidiconfig=" + path + "\n";
}

const char* const MASTER_VOLUME = "f0 7f 7f 04 01 00 ";

std::string master_volume(int volume) {
  char hex[4];
  snprintf(hex, sizeof hex, "%02x", volume);
  return MASTER_VOLUME + std::string(hex) + " f7";
}

// A song in the CSV form of Debian's csvmidi: two channels, a program change, a controller, a
// pitch bend, a SysEx message and a tempo change, about 1.7 s long.
const char* const SONG_CSV =
    "0, 0, Header, 0, 1, 96\n"
    "1, 0, Start_track\n"
    "1, 0, Tempo, 500000\n"
    "1, 0, Program_c, 0, 5\n"
    "1, 0, Note_on_c, 0, 60, 100\n"
    "1, 0, Note_on_c, 9, 36, 90\n"
    "1, 24, Note_off_c, 9, 36, 0\n"
    "1, 48, Note_on_c, 0, 64, 100\n"
    "1, 48, Control_c, 0, 7, 100\n"
    "1, 72, System_exclusive, 5, 65, 16, 66, 18, 247\n"
    "1, 96, Tempo, 250000\n"
    "1, 96, Note_off_c, 0, 60, 0\n"
    "1, 120, Pitch_bend_c, 0, 8192\n"
    "1, 144, Note_on_c, 0, 67, 80\n"
    "1, 192, Note_off_c, 0, 64, 0\n"
    "1, 192, Note_off_c, 0, 67, 0\n"
    "1, 288, Note_on_c, 9, 38, 70\n"
    "1, 384, Note_off_c, 9, 38, 0\n"
    "1, 384, End_track\n"
    "0, 0, End_of_file\n";

// One note on channel 3 held for 30 s.
const char* const LONG_NOTE_CSV =
    "0, 0, Header, 0, 1, 96\n"
    "1, 0, Start_track\n"
    "1, 0, Note_on_c, 3, 62, 100\n"
    "1, 5760, Note_off_c, 3, 62, 0\n"
    "1, 5760, End_track\n"
    "0, 0, End_of_file\n";

// The lines that `program` with `words`, run in `folder`, prints; it must succeed.
std::vector<std::string> output_lines(const std::string& program,
                                      const std::vector<std::string>& words,
                                      const std::string& folder) {
  process::Command command;
  command.program = program;
  command.words = words;
  command.folder = folder;
  process::Result result = process::run(command);
  EXPECT_EQ(result.status, 0) << program << ": " << result.err;
  std::vector<std::string> lines;
  std::istringstream text(result.out);
  std::string line;
  while (std::getline(text, line)) {
    lines.push_back(line);
  }
  return lines;
}

// The MIDI messages of a file as Debian's python3-mido reads them, meta events left out.
std::vector<std::string> reference_messages(const std::string& path) {
  return output_lines("/usr/bin/python3",
                      {"-c",
                       "import sys, mido\n"
                       "for m in mido.MidiFile(sys.argv[1]):\n"
                       "    if not m.is_meta: print(m.hex().lower())\n",
                       path},
                      "");
}

// The midi lines of `nimba render FILE [words]`, as messages; with `until_ms`, those up to that
// time only.
std::vector<std::string> rendered_messages(const std::string& folder, const std::string& file,
                                           const std::vector<std::string>& words = {},
                                           long until_ms = -1) {
  std::vector<std::string> render = {"render", file};
  render.insert(render.end(), words.begin(), words.end());
  std::vector<std::string> messages;
  for (const std::string& line : output_lines(process::built_program("nimba"), render, folder)) {
    size_t at = line.find(" midi ");
    if (at != std::string::npos && (until_ms < 0 || atol(line.c_str()) <= until_ms)) {
      messages.push_back(line.substr(at + 6));
    }
  }
  return messages;
}

// Makes `name` in the session folder from CSV text with Debian's csvmidi.
bool make_midi(const std::string& folder, const std::string& name, const std::string& csv) {
  if (!test_support::write_file(folder + "/" + name + ".csv", csv)) {
    return false;
  }
  process::Command command;
  command.program = "/usr/bin/csvmidi";
  command.words = {folder + "/" + name + ".csv", folder + "/" + name};
  return process::run(command).status == 0;
}

std::string joined(const std::vector<std::string>& messages, size_t from, size_t count) {
  std::string text;
  for (size_t i = from; i < from + count && i < messages.size(); i++) {
    text += messages[i] + "\n";
  }
  return text;
}

// A played file reaches the MPU-401 in UART mode, message for message as render says and as an
// independent reader reads the file, after the master volume of the Music level.
TEST_F(Sb16Test, MidiMusicReachesTheMpuAsTheFileHoldsIt) {
  REQUIRE_DOSBOX();
  ASSERT_TRUE(make_midi(folder, "SONG.MID", SONG_CSV));
  std::string capture = folder + "/midi.raw";
  ASSERT_TRUE(test_support::write_file(capture, ""));
  const std::vector<std::string> lines = {
      "C:\\NIMBA>N0.TXT",
      "C:\\MUSIC /DEBUG /START:SONG>U0.TXT",
      // About 3.3 s: the song is over.
      "C:\\SBPROBE watch:0x30:60>W0.TXT",
      "C:\\NIMBA status>N1.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS, midi_capture(capture)), "");
  EXPECT_EQ(read("U0.TXT"), "");
  std::vector<std::string> reference = reference_messages(folder + "/SONG.MID");
  ASSERT_GE(reference.size(), 10u);
  std::vector<std::string> rendered = rendered_messages(folder, "SONG.MID");
  EXPECT_EQ(joined(rendered, 0, rendered.size()), joined(reference, 0, reference.size()));
  std::vector<std::string> sent = midi_messages(captured_midi(capture));
  ASSERT_GE(sent.size(), reference.size() + 1) << joined(sent, 0, sent.size());
  EXPECT_EQ(sent[0], master_volume(96));  // Music at 192 of 255
  EXPECT_EQ(joined(sent, 1, reference.size()), joined(reference, 0, reference.size()));
  // After the end nothing but what ends notes.
  for (size_t i = reference.size() + 1; i < sent.size(); i++) {
    EXPECT_NE(sent[i].find(" 7b 00"), std::string::npos) << sent[i];
  }
  EXPECT_NE(read("N1.TXT").find("midi music: SONG.MID"), std::string::npos) << read("N1.TXT");
}

// The Music level reaches MIDI music as its master volume; PAUSE and STOP end the sounding
// note (all notes off on every channel, and a note-off for the note), and so does an unload
// while the music plays, after which the machine goes on.
TEST_F(Sb16Test, MidiFollowsTheMusicLevelAndFallsSilent) {
  REQUIRE_DOSBOX();
  ASSERT_TRUE(make_midi(folder, "LONG.MID", LONG_NOTE_CSV));
  std::string capture = folder + "/midi.raw";
  ASSERT_TRUE(test_support::write_file(capture, ""));
  const std::vector<std::string> lines = {
      "C:\\NIMBA>N0.TXT",
      "C:\\MIXCTL SETVOL MUSIC 0,0>M0.TXT",
      "C:\\MUSIC /DEBUG /START:LONG>U0.TXT",
      "C:\\MIXCTL SETVOL MUSIC 255,100>M1.TXT",
      "C:\\SBPROBE watch:0x34:3>W0.TXT",
      "C:\\MUSIC /DEBUG /PAUSE>U1.TXT",
      "C:\\MUSIC /DEBUG /CONTINUE>U2.TXT",
      "C:\\MUSIC /DEBUG /STOP>U3.TXT",
      "C:\\MUSIC /DEBUG /START:LONG>U4.TXT",
      "C:\\MIXCTL FADE MUSIC ENDVOL 0,0 DURATION 1000 YOYO OFF START>M2.TXT",
      "C:\\SBPROBE watch:0x34:25>W1.TXT",
      "C:\\NIMBA unload>N1.TXT",
      "C:\\MIXCTL GET MUSIC>M3.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS, midi_capture(capture)), "");
  for (const char* file : {"U0.TXT", "U1.TXT", "U2.TXT", "U3.TXT", "U4.TXT"}) {
    EXPECT_EQ(read(file), "") << file;
  }
  std::vector<std::string> sent = midi_messages(captured_midi(capture));
  std::string all = joined(sent, 0, sent.size());
  // The play starts at the level 0,0, then follows SETVOL MUSIC 255,100.
  ASSERT_GE(sent.size(), 3u) << all;
  EXPECT_EQ(sent[0], master_volume(0));
  EXPECT_EQ(sent[1], "93 3e 64");
  EXPECT_EQ(sent[2], master_volume(127));
  // PAUSE: all notes off on every channel, channel 3's with the note-off of its note.
  std::string silence;
  for (int channel = 0; channel < 16; channel++) {
    char text[32];
    snprintf(text, sizeof text, "b%x 7b 00\n", channel);
    silence += text;
    if (channel == 3) {
      silence += "83 3e 00\n";
    }
  }
  ASSERT_GE(sent.size(), 3u + 16 + 1);
  EXPECT_EQ(joined(sent, 3, 17), silence) << all;
  // The second play: the note again; the fade then lowers the master volume step by step to 0.
  size_t again = all.find("93 3e 64", all.find("93 3e 64") + 1);
  ASSERT_NE(again, std::string::npos) << all;
  std::vector<int> volumes;
  for (const std::string& message : sent) {
    if (message.rfind(MASTER_VOLUME, 0) == 0) {
      volumes.push_back(std::stoi(message.substr(18, 2), nullptr, 16));
    }
  }
  ASSERT_GE(volumes.size(), 10u) << all;
  EXPECT_EQ(volumes.back(), 0) << all;
  // The unload ends the note that sounds: the last messages are all notes off, with the note's
  // note-off on channel 3.
  std::string tail = joined(sent, sent.size() - 17, 17);
  EXPECT_EQ(tail, silence) << all;
  EXPECT_EQ(read("N1.TXT"), "NIMBA removed from vector 0x80\n");
  EXPECT_NE(read("M3.TXT").find("NIMBA not loaded"), std::string::npos) << read("M3.TXT");
}

// On each of the 16 channels a program change and a note of 48 + the channel, held for 5 s.
std::string one_note_a_channel_csv() {
  std::string csv = "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n";
  for (int channel = 0; channel < 16; channel++) {
    csv += "1, 0, Program_c, " + std::to_string(channel) + ", " + std::to_string(channel) + "\n";
    csv += "1, 0, Note_on_c, " + std::to_string(channel) + ", " + std::to_string(48 + channel) +
           ", 100\n";
  }
  for (int channel = 0; channel < 16; channel++) {
    csv += "1, 960, Note_off_c, " + std::to_string(channel) + ", " + std::to_string(48 + channel) +
           ", 0\n";
  }
  return csv + "1, 960, End_track\n0, 0, End_of_file\n";
}

// A MIDI format by MUSIC's name, and the channels it passes: file channel, device channel.
struct FormatPasses {
  const char* name;
  std::vector<std::pair<int, int>> passed;
};

void PrintTo(const FormatPasses& format, std::ostream* out) {
  *out << format.name;
}

class MidiFormatCapture : public Sb16Test, public ::testing::WithParamInterface<FormatPasses> {};

// What reaches the MPU-401 under each /MIDIFMT: the program changes and notes of the channels
// the format passes, on the channels it sends them, as `nimba render --midifmt` says; STOP then
// silences those channels alone, each with the note-off of its note.
TEST_P(MidiFormatCapture, HoldsExactlyTheChannelsTheFormatPasses) {
  REQUIRE_DOSBOX();
  const FormatPasses& format = GetParam();
  ASSERT_TRUE(make_midi(folder, "CHAN.MID", one_note_a_channel_csv()));
  std::string capture = folder + "/midi.raw";
  ASSERT_TRUE(test_support::write_file(capture, ""));
  const std::vector<std::string> lines = {
      "C:\\NIMBA>N0.TXT",
      std::string("C:\\MUSIC /DEBUG /MIDIFMT:") + format.name + " /START:CHAN>U0.TXT",
      // About half a second: the notes sound.
      "C:\\SBPROBE watch:0x30:10>W0.TXT",
      "C:\\MUSIC /DEBUG /STOP>U1.TXT",
      "C:\\NIMBA unload>N1.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS, midi_capture(capture)), "");
  EXPECT_EQ(read("U0.TXT"), "");
  EXPECT_EQ(read("U1.TXT"), "");
  std::vector<std::string> played;
  std::string silence;
  for (int channel = 0; channel < 16; channel++) {
    for (const auto& pass : format.passed) {
      if (pass.first == channel) {
        char text[64];
        snprintf(text, sizeof text, "c%x %02x\n9%x %02x 64\n", pass.second, channel, pass.second,
                 48 + channel);
        played.push_back(text);
        snprintf(text, sizeof text, "b%x 7b 00\n8%x %02x 00\n", pass.second, pass.second,
                 48 + channel);
        silence += text;
      }
    }
  }
  std::string expected_play;
  for (const std::string& text : played) {
    expected_play += text;
  }
  std::vector<std::string> rendered =
      rendered_messages(folder, "CHAN.MID", {"--midifmt", format.name}, 0);
  EXPECT_EQ(joined(rendered, 0, rendered.size()), expected_play);
  std::vector<std::string> sent = midi_messages(captured_midi(capture));
  std::string all = joined(sent, 0, sent.size());
  ASSERT_EQ(sent.size(), 1 + 2 * format.passed.size() + 2 * format.passed.size()) << all;
  EXPECT_EQ(sent[0], master_volume(96)) << all;
  EXPECT_EQ(joined(sent, 1, 2 * format.passed.size()), expected_play) << all;
  EXPECT_EQ(joined(sent, 1 + 2 * format.passed.size(), 2 * format.passed.size()), silence) << all;
  EXPECT_EQ(read("N1.TXT"), "NIMBA removed from vector 0x80\n");
}

// Channels `first` to `last` (from 0), each sent on its own channel.
std::vector<std::pair<int, int>> own_channels(int first, int last) {
  std::vector<std::pair<int, int>> passed;
  for (int channel = first; channel <= last; channel++) {
    passed.push_back({channel, channel});
  }
  return passed;
}

INSTANTIATE_TEST_SUITE_P(Formats, MidiFormatCapture,
                         ::testing::Values(FormatPasses{"GENERAL", own_channels(0, 15)},
                                           FormatPasses{"EXTENDED", own_channels(0, 9)},
                                           // 16, the base-level percussion channel, goes out
                                           // as 10.
                                           FormatPasses{"BASIC",
                                                        {{12, 12}, {13, 13}, {14, 14}, {15, 9}}}),
                         [](const ::testing::TestParamInfo<FormatPasses>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Sound levels of a 16-bit stereo WAV capture: the RMS of each 50 ms.
std::vector<double> wav_levels(const std::string& path, double* seconds_per_level) {
  std::string data = test_support::read_file(path);
  std::vector<double> levels;
  size_t at = data.find("data");
  if (data.compare(0, 4, "RIFF") != 0 || at == std::string::npos) {
    ADD_FAILURE() << path << " is no WAV file";
    return levels;
  }
  const size_t frames = 44100 / 20;
  *seconds_per_level = 0.05;
  at += 8;
  while (at + frames * 4 <= data.size()) {
    double sum = 0;
    for (size_t i = 0; i < frames * 2; i++, at += 2) {
      int16_t sample = static_cast<int16_t>(static_cast<uint8_t>(data[at]) |
                                            static_cast<uint8_t>(data[at + 1]) << 8);
      sum += static_cast<double>(sample) * sample;
    }
    levels.push_back(sqrt(sum / (frames * 2)));
  }
  return levels;
}

}  // namespace

namespace {

// An FM tune at 96 ticks a second: an instrument on voice 0, two short notes, OPL3 mode (voice
// 0 then sounds on both sides) and writes to the second register set, then from 2 s on a note
// held for 10 s.
const std::vector<std::string> FM_TUNE = {"0:opl:0x20:0x01",
                                          "0:opl:0x40:0x10",
                                          "0:opl:0x60:0xF0",
                                          "0:opl:0x80:0x77",
                                          "0:opl:0x23:0x01",
                                          "0:opl:0x43:0x00",
                                          "0:opl:0x63:0xF0",
                                          "0:opl:0x83:0x77",
                                          "0:opl:0xA0:0x98",
                                          "0:opl:0xB0:0x31",
                                          "48:opl:0xB0:0x11",
                                          "48:opl:0xA0:0x41",
                                          "0:opl:0xB0:0x32",
                                          "48:opl:0xB0:0x12",
                                          "0:opl:0x105:0x01",
                                          "0:opl:0xC0:0x30",
                                          "0:opl:0x1A0:0x50",
                                          "0:opl:0x1B0:0x2A",
                                          "48:1",
                                          "0:opl:0xA0:0x98",
                                          "0:opl:0xB0:0x31",
                                          "960:2",
                                          "0:end"};
// The held note begins at 2 s.
const long HELD_MS = 2000;

// FM music through the OPL in DOSBox, captured raw and as sound: the writes equal render's,
// in order and in time; /TEMPO changes their pace; STOP, and an unload while the music plays,
// key the voices off; SETVOL MUSIC 0,0 lowers the sound through the card's mixer.
TEST_F(Sb16Test, FmMusicReachesTheOplAndIsHeard) {
  REQUIRE_DOSBOX();
  REQUIRE_XCAPTURE();
  std::vector<std::string> make = {"make-sqx", "TUNE.SQX", "96"};
  make.insert(make.end(), FM_TUNE.begin(), FM_TUNE.end());
  ASSERT_TRUE(run_nimba(make));
  std::vector<std::string> lines = {"C:\\NIMBA>N0.TXT"};
  auto add = [&lines](const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  };
  add(xcapture::pause_point(0));
  add({"C:\\MUSIC /DEBUG /START:TUNE>U0.TXT",
       // About 3.8 s: the held note sounds from 2 s on.
       "C:\\SBPROBE watch:0x34:70>W0.TXT", "C:\\MIXCTL SETVOL MUSIC 0,0>M0.TXT",
       "C:\\SBPROBE watch:0x34:20>W1.TXT", "C:\\MIXCTL SETVOL MUSIC 192,192>M1.TXT",
       "C:\\SBPROBE watch:0x34:12>W2.TXT", "C:\\MUSIC /DEBUG /STOP>U1.TXT",
       "C:\\SBPROBE watch:0x34:20>W3.TXT"});
  add(xcapture::pause_point(1));
  // The second play is ended by an unload while its held note sounds.
  add({"C:\\MUSIC /DEBUG /START:TUNE /TEMPO:200>U2.TXT", "C:\\SBPROBE watch:0x34:30>W4.TXT",
       "C:\\NIMBA unload>N1.TXT"});
  add(xcapture::pause_point(2));
  const std::vector<std::vector<std::string>> keys = {
      {xcapture::OPL_CAPTURE_KEY, xcapture::WAV_CAPTURE_KEY},
      {xcapture::OPL_CAPTURE_KEY, xcapture::WAV_CAPTURE_KEY, xcapture::OPL_CAPTURE_KEY},
      {xcapture::OPL_CAPTURE_KEY}};
  ASSERT_EQ(xcapture::run(folder, lines, keys, SESSION_SECONDS, "[mixer]\nnosound=true\n"), "");
  for (const char* file : {"U0.TXT", "U1.TXT", "U2.TXT"}) {
    EXPECT_EQ(read(file), "") << file;
  }
  std::vector<std::string> dro = xcapture::captures(folder, ".dro");
  std::vector<std::string> wav = xcapture::captures(folder, ".wav");
  ASSERT_EQ(dro.size(), 2u);
  ASSERT_EQ(wav.size(), 1u);

  // The first play: what render says up to the held note, then the key-offs of STOP.
  std::vector<OplWrite> dump;
  std::vector<OplWrite> played = from_first_key_on(dro_writes(dro[0]), &dump);
  std::vector<OplWrite> before;
  std::vector<OplWrite> expected;
  for (const OplWrite& write : as_captured(rendered_writes(folder, "TUNE.SQX", {}), &before)) {
    if (write.ms <= HELD_MS) {
      expected.push_back(write);
    }
  }
  expected.push_back({-1, 0x0B0, 0x11});
  expected.push_back({-1, 0x1B0, 0x0A});
  ASSERT_EQ(played.size(), expected.size()) << shown(played) << "---\n" << shown(expected);
  for (size_t i = 0; i < played.size(); i++) {
    EXPECT_EQ(played[i].reg, expected[i].reg) << i << "\n" << shown(played);
    EXPECT_EQ(played[i].value, expected[i].value) << i << "\n" << shown(played);
    // In time within about a tick of the music (10.4 ms) and the capture's millisecond.
    if (expected[i].ms >= 0) {
      EXPECT_NEAR(played[i].ms, expected[i].ms, 15) << i << "\n" << shown(played);
    }
  }
  // STOP came after the held note began.
  EXPECT_GT(played.back().ms, HELD_MS + 1000);
  // What was written before the first key-on is in the capture's dump of the registers.
  for (const OplWrite& write : before) {
    if (write.value != 0) {
      bool dumped = false;
      for (const OplWrite& held : dump) {
        dumped = dumped || (held.reg == write.reg && held.value == write.value);
      }
      EXPECT_TRUE(dumped) << shown({write});
    }
  }

  // At TEMPO 200 the notes come twice as fast, as render --tempo 200 says.
  std::vector<OplWrite> fast_dump;
  std::vector<OplWrite> fast = from_first_key_on(dro_writes(dro[1]), &fast_dump);
  std::vector<OplWrite> fast_before;
  std::vector<OplWrite> fast_expected;
  for (const OplWrite& write :
       as_captured(rendered_writes(folder, "TUNE.SQX", {"--tempo", "200"}), &fast_before)) {
    if (write.reg == 0x0B0 && write.ms <= HELD_MS / 2) {
      fast_expected.push_back(write);
    }
  }
  std::vector<OplWrite> fast_keys;
  for (const OplWrite& write : fast) {
    if (write.reg == 0x0B0) {
      fast_keys.push_back(write);
    }
  }
  ASSERT_GE(fast_keys.size(), fast_expected.size()) << shown(fast);
  ASSERT_EQ(fast_expected.size(), 5u) << shown(fast_expected);
  for (size_t i = 0; i < fast_expected.size(); i++) {
    EXPECT_EQ(fast_keys[i].value, fast_expected[i].value) << i << "\n" << shown(fast);
    EXPECT_NEAR(fast_keys[i].ms, fast_expected[i].ms, 10) << i << "\n" << shown(fast);
  }
  EXPECT_NEAR(fast_keys[4].ms, 1000, 10);
  // The unload keyed the held note off, in both register sets, after it began.
  ASSERT_GE(fast.size(), 2u);
  EXPECT_EQ(fast[fast.size() - 2].reg, 0x0B0) << shown(fast);
  EXPECT_EQ(fast[fast.size() - 2].value, 0x11) << shown(fast);
  EXPECT_EQ(fast.back().reg, 0x1B0) << shown(fast);
  EXPECT_EQ(fast.back().value, 0x0A) << shown(fast);
  EXPECT_GT(fast.back().ms, 1000 + 200) << shown(fast);

  // The sound: the held note is loud, SETVOL MUSIC 0,0 lowers it by far more than 20 dB for
  // about a second, SETVOL MUSIC 192,192 brings it back, and STOP ends it.
  double step = 0;
  std::vector<double> levels = wav_levels(wav[0], &step);
  ASSERT_GT(levels.size(), 100u);
  double loudest = *std::max_element(levels.begin(), levels.end());
  ASSERT_GT(loudest, 500.0);
  // Runs of windows, loud (above a third of the loudest), quiet (below a 30th) or between.
  std::vector<std::pair<char, size_t>> runs;
  for (double level : levels) {
    char kind = level > loudest / 3 ? 'L' : level < loudest / 30 ? 'q' : '-';
    if (runs.empty() || runs.back().first != kind) {
      runs.push_back({kind, 0});
    }
    runs.back().second++;
  }
  std::string shape;
  for (const auto& run : runs) {
    shape += run.first + std::to_string(run.second) + " ";
  }
  // The held note, at least 1.2 s loud, then a quiet second, then loud again, then quiet.
  bool found = false;
  for (size_t i = 0; i + 4 < runs.size() && !found; i++) {
    size_t at = i;
    if (runs[at].first != 'L' || runs[at].second * step < 1.2) {
      continue;
    }
    at++;
    if (runs[at].first == '-') {
      at++;
    }
    if (runs[at].first != 'q' || runs[at].second * step < 0.6) {
      continue;
    }
    at++;
    if (runs[at].first == '-') {
      at++;
    }
    found = at < runs.size() && runs[at].first == 'L' && runs[at].second * step >= 0.3;
  }
  EXPECT_TRUE(found) << shape;
  EXPECT_EQ(runs.back().first, 'q') << shape;
  EXPECT_EQ(read("N1.TXT"), "NIMBA removed from vector 0x80\n");
}

}  // namespace

namespace {

// Music that starts at any moment of the driver's timer plays its later events at their time.
// Plays started close before a BIOS tick, while the timer still runs at the BIOS rate, are
// served across the tick: each must still reach its second marker 100 ms after its PLAY call (and
// after the part of the call before the timer goes fast, at most the call's own time), not up
// to a BIOS tick (55 ms) early. Many OPL writes at the start make the call long enough to
// straddle the tick; the plays come ever earlier before it.
TEST_F(Sb16Test, MusicStartedAtAnyMomentKeepsItsTime) {
  REQUIRE_DOSBOX();
  std::vector<std::string> words = {"make-sqx", "STARTS.SQX", "1000", "0:1"};
  for (int i = 0; i < 100; i++) {
    words.push_back("0:opl:0x20:" + std::to_string(i & 0x3F));
  }
  words.insert(words.end(), {"100:2", "100:end"});
  ASSERT_TRUE(run_nimba(words));
  const int PLAYS = 40;
  const std::vector<std::string> lines = {
      "C:\\NIMBA>N0.TXT",
      "C:\\MUSIC /DEBUG /START:STARTS /STOP>U0.TXT",
      "C:\\SBPROBE starts:" + std::to_string(PLAYS) + ":40>P0.TXT",
  };
  ASSERT_EQ(dosbox::run(folder, lines, SESSION_SECONDS), "");
  EXPECT_EQ(read("U0.TXT"), "");
  std::istringstream text(read("P0.TXT"));
  std::string line;
  int plays = 0;
  while (std::getline(text, line)) {
    unsigned long play = 0, call = 0, tenths = 0;
    ASSERT_EQ(sscanf(line.c_str(), "start %lu: %lu clocks, %lu", &play, &call, &tenths), 3) << line;
    double ms = tenths / 10.0;
    double call_ms = call * 1000.0 / 1193180;
    EXPECT_GE(ms, 99.0) << line;
    EXPECT_LE(ms, 101.0 + call_ms) << line;
    plays++;
  }
  EXPECT_EQ(plays, PLAYS) << read("P0.TXT");
}

// A tune for the FM synthesizer: two channels, three programs, a drum, about 2.5 s.
const std::string FM_SONG_NOTES =
    "0, 0, Header, 0, 1, 96\n"
    "1, 0, Start_track\n"
    "1, 0, Program_c, 0, 0\n"
    "1, 0, Program_c, 1, 48\n"
    "1, 0, Note_on_c, 0, 60, 100\n"
    "1, 48, Note_off_c, 0, 60, 0\n"
    "1, 48, Note_on_c, 1, 64, 110\n"
    "1, 96, Note_on_c, 9, 38, 120\n"
    "1, 120, Note_off_c, 9, 38, 0\n"
    "1, 144, Note_off_c, 1, 64, 0\n"
    "1, 144, Program_c, 0, 80\n"
    "1, 144, Note_on_c, 0, 67, 90\n"
    "1, 192, Pitch_bend_c, 0, 12000\n"
    "1, 240, Note_off_c, 0, 67, 0\n";
const std::string FM_SONG_CSV = FM_SONG_NOTES + "1, 240, End_track\n0, 0, End_of_file\n";

// The tune with a chord held from 1.5 s to 12.5 s over its end, for a STOP while it sounds.
const std::string HELD_SONG_CSV = FM_SONG_NOTES +
                                  "1, 288, Note_on_c, 0, 72, 100\n"
                                  "1, 288, Note_on_c, 1, 76, 100\n"
                                  "1, 288, Note_on_c, 2, 79, 100\n"
                                  "1, 2400, Note_off_c, 0, 72, 0\n"
                                  "1, 2400, Note_off_c, 1, 76, 0\n"
                                  "1, 2400, Note_off_c, 2, 79, 0\n"
                                  "1, 2400, End_track\n"
                                  "0, 0, End_of_file\n";
const long CHORD_MS = 1500;

// The voices keyed on after `writes`.
std::vector<int> keyed_on(const std::vector<OplWrite>& writes) {
  std::vector<int> b0(18, 0);
  for (const OplWrite& write : writes) {
    int low = write.reg & 0xFF;
    if (low >= 0xB0 && low <= 0xB8) {
      b0[(write.reg >> 8) * 9 + low - 0xB0] = write.value;
    }
  }
  std::vector<int> on;
  for (int voice = 0; voice < 18; voice++) {
    if (b0[voice] & 0x20) {
      on.push_back(voice);
    }
  }
  return on;
}

// The writes before `ms`.
std::vector<OplWrite> until(const std::vector<OplWrite>& writes, long ms) {
  std::vector<OplWrite> part;
  for (const OplWrite& write : writes) {
    if (write.ms < ms) {
      part.push_back(write);
    }
  }
  return part;
}

// The writes from `ms` on, without their times, sorted: what STOP wrote, in whatever order.
std::string tail_from(const std::vector<OplWrite>& writes, long ms) {
  std::vector<std::string> lines;
  for (const OplWrite& write : writes) {
    if (write.ms >= ms) {
      lines.push_back(shown({{0, write.reg, write.value}}));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) {
    text += line;
  }
  return text;
}

// A MIDI file played live by NIMBA.COM with `--midi fm`, through the FM synthesizer on the OPL
// and captured raw (DRO 2.0): the writes are what `nimba render --fm` prints for it, in order
// and within 15 ms, up to STOP, which keys every sounding voice off and leaves none on. The same
// file converted to SQX and played gives the same writes, and its STOP the same key-offs.
TEST_F(Sb16Test, MidiMusicPlayedLiveOnTheOplIsWhatRenderSays) {
  REQUIRE_DOSBOX();
  REQUIRE_XCAPTURE();
  ASSERT_TRUE(make_midi(folder, "HELD.MID", HELD_SONG_CSV));
  ASSERT_TRUE(run_nimba({"make-sqx", "--from", "HELD.MID", "HELD.SQX"}));
  ASSERT_LE(read("HELD.SQX").size(), 4096u);
  std::vector<std::string> lines = {"C:\\NIMBA --midi fm>N0.TXT", "C:\\NIMBA status>N1.TXT"};
  auto add = [&lines](const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  };
  add(xcapture::pause_point(0));
  // About 3.8 s: the chord sounds from 1.5 s on.
  add({"C:\\MUSIC /DEBUG /START:HELD.MID>U0.TXT", "C:\\SBPROBE watch:0x34:70>W0.TXT",
       "C:\\MUSIC /DEBUG /STOP>U1.TXT", "C:\\SBPROBE watch:0x34:10>W1.TXT"});
  add(xcapture::pause_point(1));
  add({"C:\\MUSIC /DEBUG /START:HELD.SQX>U2.TXT", "C:\\SBPROBE watch:0x34:70>W2.TXT",
       "C:\\MUSIC /DEBUG /STOP>U3.TXT", "C:\\SBPROBE watch:0x34:10>W3.TXT"});
  add(xcapture::pause_point(2));
  add({"C:\\NIMBA unload>N2.TXT"});
  const std::vector<std::vector<std::string>> keys = {
      {xcapture::OPL_CAPTURE_KEY},
      {xcapture::OPL_CAPTURE_KEY, xcapture::OPL_CAPTURE_KEY},
      {xcapture::OPL_CAPTURE_KEY}};
  ASSERT_EQ(xcapture::run(folder, lines, keys, SESSION_SECONDS, "[mixer]\nnosound=true\n"), "");
  EXPECT_NE(read("N1.TXT").find("midi device: fm "), std::string::npos) << read("N1.TXT");
  for (const char* file : {"U0.TXT", "U1.TXT", "U2.TXT", "U3.TXT"}) {
    EXPECT_EQ(read(file), "") << file;
  }
  std::vector<std::string> dro = xcapture::captures(folder, ".dro");
  ASSERT_EQ(dro.size(), 2u);

  std::vector<OplWrite> dump;
  std::vector<OplWrite> live = from_first_key_on(dro_writes(dro[0]), &dump);
  std::vector<OplWrite> sqx_dump;
  std::vector<OplWrite> converted = from_first_key_on(dro_writes(dro[1]), &sqx_dump);
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(converted.empty());
  // STOP came while the chord sounded, long after it began: everything before it is render's.
  long stop_ms = live.back().ms;
  ASSERT_GT(stop_ms, CHORD_MS + 1000) << shown(live);
  std::vector<OplWrite> expected =
      until(as_captured_after_load(rendered_writes(folder, "HELD.MID", {"--fm"})), stop_ms - 100);
  std::vector<OplWrite> played = until(live, stop_ms - 100);
  ASSERT_EQ(played.size(), expected.size()) << shown(played) << "---\n" << shown(expected);
  for (size_t i = 0; i < played.size(); i++) {
    EXPECT_EQ(played[i].reg, expected[i].reg) << i << "\n" << shown(played);
    EXPECT_EQ(played[i].value, expected[i].value) << i << "\n" << shown(played);
    EXPECT_NEAR(played[i].ms, expected[i].ms, 15) << i << "\n" << shown(played);
  }
  // The chord's three voices sounded until STOP, which keyed them off: none is left on.
  EXPECT_EQ(keyed_on(played).size(), 3u) << shown(played);
  EXPECT_TRUE(keyed_on(live).empty()) << shown(live);
  EXPECT_NE(tail_from(live, stop_ms - 100), "");

  // The converted music: the same writes, and its STOP the same key-offs. Its capture began with
  // the registers as the first play left them, and records only the writes that change one: so
  // are the first play's writes taken here.
  long sqx_stop_ms = converted.back().ms;
  std::vector<OplWrite> sqx_played = until(converted, sqx_stop_ms - 100);
  std::vector<int> registers(0x200, 0);
  for (const OplWrite& write : sqx_dump) {
    registers[write.reg] = write.value;
  }
  std::vector<OplWrite> changing;
  for (const OplWrite& write : live) {
    if (registers[write.reg] != write.value || &write == &live.front()) {
      changing.push_back(write);
    }
    registers[write.reg] = write.value;
  }
  played = until(changing, stop_ms - 100);
  ASSERT_EQ(sqx_played.size(), played.size()) << shown(sqx_played) << "---\n" << shown(played);
  for (size_t i = 0; i < played.size(); i++) {
    EXPECT_EQ(sqx_played[i].reg, played[i].reg) << i << "\n" << shown(sqx_played);
    EXPECT_EQ(sqx_played[i].value, played[i].value) << i << "\n" << shown(sqx_played);
    EXPECT_NEAR(sqx_played[i].ms, played[i].ms, 15) << i << "\n" << shown(sqx_played);
  }
  EXPECT_EQ(tail_from(converted, sqx_stop_ms - 100), tail_from(changing, stop_ms - 100));
  EXPECT_TRUE(keyed_on(converted).empty()) << shown(converted);
  EXPECT_EQ(read("N2.TXT"), "NIMBA removed from vector 0x80\n");
}

// A scale played live by NIMBA.COM with `--midi fm` and captured as sound (DOSBox's WAV): each
// note, two each of three programs, is heard at its MIDI pitch within 5 cents, 600 ms after the
// one before.
TEST_F(Sb16Test, MidiScalePlayedLiveOnTheOplIsHeardInTune) {
  REQUIRE_DOSBOX();
  REQUIRE_XCAPTURE();
  // A tick a millisecond: 500 a beat at 120 beats a minute. Notes of 400 ms, 600 ms apart.
  const int SCALE[] = {60, 62, 64, 65, 67, 69};
  const long STEP_MS = 600;
  // Two notes each of a piano, a nylon guitar and a flute.
  const int PROGRAMS[] = {0, 24, 73};
  std::string csv = "0, 0, Header, 0, 1, 500\n1, 0, Start_track\n";
  long ms = 300;
  for (size_t i = 0; i < sizeof SCALE / sizeof SCALE[0]; i++) {
    int note = SCALE[i];
    if (i % 2 == 0) {
      csv += "1, " + std::to_string(ms - 100) + ", Program_c, 0, " +
             std::to_string(PROGRAMS[i / 2]) + "\n";
    }
    csv += "1, " + std::to_string(ms) + ", Note_on_c, 0, " + std::to_string(note) + ", 110\n";
    csv += "1, " + std::to_string(ms + 400) + ", Note_off_c, 0, " + std::to_string(note) + ", 0\n";
    ms += STEP_MS;
  }
  csv += "1, " + std::to_string(ms) + ", End_track\n0, 0, End_of_file\n";
  ASSERT_TRUE(make_midi(folder, "SCALE.MID", csv));
  std::vector<std::string> lines = {"C:\\NIMBA --midi fm>N0.TXT"};
  auto add = [&lines](const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  };
  add(xcapture::pause_point(0));
  // About 4.4 s: the scale ends at 3.9 s.
  add({"C:\\MUSIC /DEBUG /START:SCALE.MID>U0.TXT", "C:\\SBPROBE watch:0x34:80>W0.TXT"});
  add(xcapture::pause_point(1));
  add({"C:\\NIMBA unload>N1.TXT"});
  const std::vector<std::vector<std::string>> keys = {{xcapture::WAV_CAPTURE_KEY},
                                                      {xcapture::WAV_CAPTURE_KEY}};
  ASSERT_EQ(xcapture::run(folder, lines, keys, SESSION_SECONDS, "[mixer]\nnosound=true\n"), "");
  EXPECT_EQ(read("U0.TXT"), "");
  std::vector<std::string> wavs = xcapture::captures(folder, ".wav");
  ASSERT_EQ(wavs.size(), 1u);
  test_support::Wav wav;
  ASSERT_EQ(test_support::read_wav(test_support::read_file(wavs[0]), &wav), "");
  // The first note begins where the sound first comes above a tenth of its loudest (5 ms steps).
  double loudest = 0;
  for (double at = 0; at * wav.rate / 1000 < wav.left.size(); at += 5) {
    loudest = std::max(loudest, test_support::rms(wav.left, wav.rate, at, at + 5));
  }
  ASSERT_GT(loudest, 500.0);
  double start = 0;
  while (test_support::rms(wav.left, wav.rate, start, start + 5) < loudest / 10) {
    start += 5;
  }
  for (size_t i = 0; i < sizeof SCALE / sizeof SCALE[0]; i++) {
    double from = start + static_cast<double>(i * STEP_MS) + 60;
    double heard = test_support::fundamental(wav.left, wav.rate, from, from + 250);
    double wanted = test_support::note_frequency(SCALE[i]);
    EXPECT_NEAR(test_support::cents_from(heard, wanted), 0, 5)
        << "note " << SCALE[i] << ": " << heard << " Hz for " << wanted << " Hz";
  }
}

// A MIDI file converted to SQX, played by NIMBA.COM in DOSBox and captured raw (DRO 2.0): the
// capture converted back into an SQX file holds the writes the capture holds, at their times,
// and those are the converted music's, in order and within 15 ms.
TEST_F(Sb16Test, AnOplCaptureOfConvertedMusicConvertsBackToTheSameWrites) {
  REQUIRE_DOSBOX();
  REQUIRE_XCAPTURE();
  // Made from TUNE.MID, so that MUSIC's /START:SONG finds the SQX file alone.
  ASSERT_TRUE(make_midi(folder, "TUNE.MID", FM_SONG_CSV));
  ASSERT_TRUE(run_nimba({"make-sqx", "--from", "TUNE.MID", "SONG.SQX"}));
  ASSERT_LE(read("SONG.SQX").size(), 4096u);
  std::vector<std::string> lines = {"C:\\NIMBA>N0.TXT"};
  auto add = [&lines](const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  };
  add(xcapture::pause_point(0));
  // About 3.8 s: the song and its release.
  add({"C:\\MUSIC /DEBUG /START:SONG>U0.TXT", "C:\\SBPROBE watch:0x34:70>W0.TXT"});
  add(xcapture::pause_point(1));
  add({"C:\\NIMBA unload>N1.TXT"});
  const std::vector<std::vector<std::string>> keys = {{xcapture::OPL_CAPTURE_KEY},
                                                      {xcapture::OPL_CAPTURE_KEY}};
  ASSERT_EQ(xcapture::run(folder, lines, keys, SESSION_SECONDS, "[mixer]\nnosound=true\n"), "");
  EXPECT_EQ(read("U0.TXT"), "");
  std::vector<std::string> dro = xcapture::captures(folder, ".dro");
  ASSERT_EQ(dro.size(), 1u);
  ASSERT_TRUE(run_nimba({"make-sqx", "--from", dro[0], "BACK.SQX", "--rate", "1000"}));

  std::vector<OplWrite> dump;
  std::vector<OplWrite> captured = from_first_key_on(dro_writes(dro[0]), &dump);
  std::vector<OplWrite> back_dump;
  std::vector<OplWrite> back =
      from_first_key_on(rendered_writes(folder, "BACK.SQX", {}), &back_dump);
  EXPECT_EQ(shown(back), shown(captured));
  EXPECT_EQ(shown(back_dump), shown(dump));

  std::vector<OplWrite> expected = as_captured_after_load(rendered_writes(folder, "SONG.SQX", {}));
  ASSERT_EQ(back.size(), expected.size()) << shown(back) << "---\n" << shown(expected);
  for (size_t i = 0; i < back.size(); i++) {
    EXPECT_EQ(back[i].reg, expected[i].reg) << i << "\n" << shown(back);
    EXPECT_EQ(back[i].value, expected[i].value) << i << "\n" << shown(back);
    EXPECT_NEAR(back[i].ms, expected[i].ms, 15) << i << "\n" << shown(back);
  }
}

}  // namespace

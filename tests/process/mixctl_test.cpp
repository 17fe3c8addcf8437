// MIXCTL run as a user runs it, against the stand-in driver that `nimba` controls.
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mixctl_texts.h"
#include "support/process.h"

namespace {

using process::describe;
using process::Result;
using process::Sandbox;
using Words = std::vector<std::string>;

const std::string BANNER = expected::MIXCTL_BANNER;
const std::string USAGE = expected::MIXCTL_USAGE;

// The line that ends every successful GET: a backspace and the line end.
const std::string GET_END = "\x08\n";

// One GET row of a source with left and right levels, every column shown.
std::string row(const char* name, int left, int right, int panning_at, bool fading) {
  char text[96];
  char pan[16] = "";
  if (panning_at >= 0) {
    snprintf(pan, sizeof pan, "(%d) ", panning_at);
  }
  snprintf(text, sizeof text, "%-6s - L:%-3d R:%-3d PAN:%-3s %sFADE:%-3s\n", name, left, right,
           panning_at >= 0 ? "ON" : "OFF", pan, fading ? "ON" : "OFF");
  return text;
}

// The microphone has one level and neither PAN nor FADE columns. The blank after the padded number
// belongs to the expected text, so level 12 is followed by two blanks.
std::string mic_row(int level) {
  char text[32];
  snprintf(text, sizeof text, "Mic    - V:%-3d \n", level);
  return text;
}

// A fresh sandbox whose stand-in is loaded with all sub-drivers.
class Mixctl : public testing::Test {
 protected:
  void SetUp() override { nimba({"load"}); }

  Result mixctl(const Words& words) const { return box_.run("mixctl", words); }

  // A `nimba` command that must succeed.
  void nimba(const Words& words) const {
    Result result = box_.run("nimba", words);
    ASSERT_EQ(result.status, 0) << "nimba " << words[0] << "\n" << describe(result);
  }

  // Output is compared as a whole, so a missing or an extra line fails too. Standard error is not
  // compared here.
  void expect_run(const Words& words, const std::string& out, int status) const {
    Result result = mixctl(words);
    EXPECT_EQ(result.out, out) << describe(result);
    EXPECT_EQ(result.status, status) << describe(result);
  }

  Sandbox box_;
};

struct StartCase {
  const char* label;
  Words setup;  // one nimba command run before, or empty
  Words words;
  std::string out;
  int status;
};

TEST_F(Mixctl, StartUpSwitchesAndDriverChecks) {
  // Help is answered before the driver is looked for, so it gives status 0 even after an unload,
  // while /Q alone still reports the absent driver through status 1. Status 2 means that some
  // command failed, though the others ran: BASS is refused, its "1" is then read as a command of
  // its own, and STOP still takes effect.
  const StartCase cases[] = {
      {"no words", {}, {}, BANNER + USAGE, 0},
      {"/h", {}, {"/h"}, BANNER + USAGE, 0},
      {"/? after a command", {}, {"SETVOL", "MASTER", "10", "/?"}, BANNER + USAGE, 0},
      {"/H without a driver", {"unload"}, {"/H"}, BANNER + USAGE, 0},
      {"/q with /h", {}, {"/q", "/h"}, "", 0},
      {"/q alone", {}, {"/q"}, "", 0},
      {"/Q without a driver", {"unload"}, {"/Q"}, "", 1},
      {"driver absent",
       {"unload"},
       {"GET"},
       BANNER + "Error 0100 - NIMBA not loaded into memory\n",
       1},
      {"mixer left out",
       {"load", "--without", "aux"},
       {"GET"},
       BANNER + "Error 0900 - Auxiliary driver not loaded\n",
       1},
      {"mixer left out, quiet", {"load", "--without", "aux"}, {"/q", "GET"}, "", 1},
      {"bad command", {}, {"Volume"}, BANNER + "Error 0200 - Bad command: 'Volume'\n", 2},
      {"/quiet is no switch", {}, {"/quiet"}, BANNER + "Error 0200 - Bad command: '/quiet'\n", 2},
      {"failure among successes",
       {},
       {"SETVOL", "CD", "7", "SETVOL", "BASS", "1", "STOP"},
       BANNER + "CD volume set to: 7,7\nError 0400 - Bad keyword: 'BASS'\n"
                "Error 0200 - Bad command: '1'\nAll fading/panning stopped\n",
       2},
      {"every command succeeds",
       {},
       {"SETVOL", "CD", "7", "STOP"},
       BANNER + "CD volume set to: 7,7\nAll fading/panning stopped\n",
       0},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Loading again undoes the unload or the left-out sub-driver of the case before, so the order
    // of the cases doesn't matter.
    nimba({"load"});
    if (!c.setup.empty()) {
      nimba(c.setup);
    }
    expect_run(c.words, c.out, c.status);
  }
}

TEST_F(Mixctl, SetVolumesThenGetThemInALaterRun) {
  // One number sets both sides, ",100" keeps the left level at 150 and changes the right, and MIC
  // takes only the first of its two numbers. Commands and sources are accepted in either case. The
  // reply for LINE repeats the 300 as given, not the level that is kept.
  expect_run({"SETVOL", "MASTER", "200",    "SETVOL", "voice",  "10,20",  "SetVol",
              "MUSIC",  "150,90", "SETVOL", "MUSIC",  ",100",   "SETVOL", "CD",
              "0",      "SETVOL", "LINE",   "300,20", "SETVOL", "MIC",    "12,40"},
             BANNER +
                 "MASTER volume set to: 200,200\n"
                 "VOICE volume set to: 10,20\n"
                 "MUSIC volume set to: 150,90\n"
                 "MUSIC volume set to: 150,100\n"
                 "CD volume set to: 0,0\n"
                 "LINE volume set to: 300,20\n"
                 "MIC volume set to: 12\n",
             0);
  // LINE keeps only the low byte of 300, which is 44.
  expect_run({"GET"},
             BANNER + row("Master", 200, 200, -1, false) + row("Voice", 10, 20, -1, false) +
                 row("Music", 150, 100, -1, false) + row("CD", 0, 0, -1, false) +
                 row("Line", 44, 20, -1, false) + mic_row(12) + GET_END,
             0);
  // Naming a column drops the others from the row. MIC has no PAN column, so its GET prints no row
  // but still its end line.
  expect_run({"GET", "MUSIC", "VOLUME", "GET", "MIC", "PAN"},
             BANNER + "Music  - L:150 R:100 \n" + GET_END + GET_END, 0);
}

// The Music row's levels from GET MUSIC VOLUME FADE.
struct MusicRow {
  // Minus one is below every level, so a row that can't be found fails the checks for levels above
  // 0.
  int left = -1;
  int right = -1;
  bool fading = false;
};

MusicRow music_row(const Result& result) {
  MusicRow parsed;
  size_t at = result.out.find("Music  - ");
  char fade[4] = "";
  // A blank in the format matches any run of blanks, so the padding after shorter numbers does no
  // harm. %3s leaves room in fade[4] for the final null.
  if (at != std::string::npos && sscanf(result.out.c_str() + at, "Music  - L:%d R:%d FADE:%3s",
                                        &parsed.left, &parsed.right, fade) == 3) {
    parsed.fading = std::string(fade) == "ON";
  }
  return parsed;
}

TEST_F(Mixctl, FadeMovesWithTimeAndEndsIdle) {
  expect_run({"SETVOL", "MUSIC", "200,100", "FADE", "MUSIC", "ENDVOL", "0,0", "DURATION", "20000",
              "YOYO", "OFF", "START"},
             BANNER +
                 "MUSIC volume set to: 200,100\n"
                 "MUSIC FADE: FROM 200,100 TO 0,0, DURATION 20.00 sec, REPEAT 1, YOYO OFF\n"
                 "Fading/panning action started\n",
             0);
  nimba({"advance", "10000"});
  Result half = mixctl({"GET", "MUSIC", "VOLUME", "FADE"});
  MusicRow middle = music_row(half);
  EXPECT_TRUE(middle.fading) << describe(half);
  // Only the range is checked, not an exact level half way.
  EXPECT_GT(middle.left, 0) << describe(half);
  EXPECT_LT(middle.left, 200) << describe(half);
  EXPECT_GT(middle.right, 0) << describe(half);
  EXPECT_LT(middle.right, 100) << describe(half);
  // Left goes from 200 to 0 in the time right goes from 100 to 0, so left stays the higher until
  // both arrive.
  EXPECT_GT(middle.left, middle.right) << "both sides move at their own pace";

  // Together the two advances make 21000, past the fade's 20000, so it has ended by itself and
  // STOP finds nothing to stop.
  nimba({"advance", "11000"});
  expect_run({"GET", "MUSIC"}, BANNER + row("Music", 0, 0, -1, false) + GET_END, 0);
  expect_run({"STOP", "MUSIC"}, BANNER + "Error 0800 - Source currently not fading/panning\n", 2);
}

TEST_F(Mixctl, PanMovesOnlyThePosition) {
  expect_run({"SETVOL", "VOICE", "50,60", "PAN", "VOICE", "BEGINPOS", "0", "ENDPOS", "200",
              "DURATION", "20000", "YOYO", "OFF", "START"},
             BANNER +
                 "VOICE volume set to: 50,60\n"
                 "VOICE PAN: FROM 0 TO 200, DURATION 20.00 sec, REPEAT 1, YOYO OFF\n"
                 "Fading/panning action started\n",
             0);
  nimba({"advance", "10000"});
  Result half = mixctl({"GET", "VOICE"});
  int position = -1;
  size_t at = half.out.find("PAN:ON  (");
  // This has to stop the test, because npos can't serve as an offset into the output below.
  ASSERT_NE(at, std::string::npos) << describe(half);
  ASSERT_EQ(sscanf(half.out.c_str() + at, "PAN:ON  (%d)", &position), 1);
  EXPECT_GT(position, 0);
  EXPECT_LT(position, 200);
  // The position read above goes back into the expected row, which shows that the levels are still
  // 50 and 60 while the pan runs.
  EXPECT_EQ(half.out, BANNER + row("Voice", 50, 60, position, false) + GET_END);
  // The first STOP ends the pan and the second finds the source idle; that one error is enough for
  // status 2.
  expect_run({"STOP", "VOICE", "STOP", "VOICE"},
             BANNER + "VOICE PAN stopped\nError 0800 - Source currently not fading/panning\n", 2);
}

struct RefusalCase {
  const char* label;
  Words setup;  // a nimba command, or empty
  Words words;
  std::string out;
};

TEST_F(Mixctl, RefusalsAreReportedAndTheRunGoesOn) {
  // A fail setup names a driver function, by name or number, then the error it returns and how
  // often, once if not given. Error 19 comes out as 0519. In the first case only the first SETVOL
  // is refused and 50 is set; in the busy case GET gives up before reading its source, so MUSIC is
  // taken for a command.
  const RefusalCase cases[] = {
      {"volume refused once",
       {"fail", "AUX_SET_VOLUME", "19"},
       {"SETVOL", "MASTER", "100", "SETVOL", "MASTER", "50"},
       "Error 0519 - NIMBA driver: Can't set volume while fading/panning source\n"
       "MASTER volume set to: 50,50\n"},
      {"by number, twice",
       {"fail", "0x0413", "22", "2"},
       {"PAUSE", "PAUSE"},
       "Error 0522 - NIMBA driver: Couldn't pause fade/pan\n"
       "Error 0522 - NIMBA driver: Couldn't pause fade/pan\n"},
      {"busy",
       {"fail", "AUX_GET_VOLUME", "1"},
       {"GET", "MUSIC"},
       "Error 0501 - NIMBA driver: NIMBA currently busy\n"
       "Error 0200 - Bad command: 'MUSIC'\n"},
      {"nothing to start", {}, {"START"}, "Error 0520 - NIMBA driver: Couldn't start fade/pan\n"},
      {"volume of a fading source",
       {},
       {"SETVOL", "LINE", "30,40", "FADE", "LINE", "DURATION", "30000", "START", "SETVOL", "LINE",
        "5"},
       "LINE volume set to: 30,40\n"
       "LINE FADE: FROM 30,40 TO 255,255, DURATION 30.00 sec, REPEAT 1, YOYO ON\n"
       "Fading/panning action started\n"
       "Error 0519 - NIMBA driver: Can't set volume while fading/panning source\n"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    nimba({"load"});
    if (!c.setup.empty()) {
      nimba(c.setup);
    }
    expect_run(c.words, BANNER + c.out, 2);
  }
}

TEST_F(Mixctl, RunsAtOnceLoseNoUpdate) {
  const char* sources[] = {"MASTER", "VOICE", "MUSIC", "CD", "LINE"};
  const int rounds = 15;
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // moved meanwhile.
  std::vector<Result> results(5);
  std::vector<std::thread> runs;
  for (int s = 0; s < 5; s++) {
    // The source number is captured by value because the loop changes it while the threads run;
    // what is captured by reference lives until the joins below.
    runs.emplace_back([&, s] {
      Words words;
      for (int round = 1; round <= rounds; round++) {
        // Each source has its own range of levels, so a value that lands on the wrong source
        // shows. The highest pair is 95,195 for LINE in round 15, still within a byte.
        words.insert(words.end(),
                     {"SETVOL", sources[s],
                      std::to_string(s * 20 + round) + "," + std::to_string(s * 20 + round + 100)});
      }
      results[s] = mixctl(words);
    });
  }
  for (std::thread& run : runs) {
    run.join();
  }
  for (const Result& result : results) {
    EXPECT_EQ(result.status, 0) << describe(result);
  }
  // One GET with several sources prints a row for each and a single end line.
  Result get = mixctl({"GET", "MASTER", "VOICE", "MUSIC", "CD", "LINE", "VOLUME"});
  std::string expected = BANNER;
  const char* names[] = {"Master", "Voice", "Music", "CD", "Line"};
  for (int s = 0; s < 5; s++) {
    char text[64];
    // Only the last round may remain: MASTER 15,115, VOICE 35,135 and so on. An older level here
    // would mean that one run wrote over another's update.
    snprintf(text, sizeof text, "%-6s - L:%-3d R:%-3d \n", names[s], s * 20 + rounds,
             s * 20 + rounds + 100);
    expected += text;
  }
  EXPECT_EQ(get.out, expected + GET_END);
}

TEST_F(Mixctl, DamagedStateFileIsLeftAlone) {
  const std::string damaged = "this is no state file of the stand-in\n";
  box_.write_file(box_.state_path(), damaged);
  // The banner comes before the driver is looked for; nothing follows it.
  const std::pair<Words, std::string> cases[] = {
      {{"GET"}, BANNER}, {{"SETVOL", "MASTER", "1"}, BANNER}, {{"/q", "STOP"}, ""}};
  // The file is damaged once for all three cases, which works because each round checks that it is
  // unchanged, even after SETVOL. Status 3 sets this apart from an absent driver (1) and a failed
  // command (2).
  for (const auto& [words, out] : cases) {
    Result result = mixctl(words);
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_EQ(result.out, out) << describe(result);
    EXPECT_NE(result.err.find(box_.state_path()), std::string::npos)
        << "the message names the file\n"
        << describe(result);
    EXPECT_EQ(box_.read_file(box_.state_path()), damaged);
  }
}

}  // namespace

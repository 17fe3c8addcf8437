// MUSIC run as a user runs it, against the stand-in driver, with music files that `nimba` makes.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using process::describe;
using process::Input;
using process::Result;
using process::Sandbox;
using Words = std::vector<std::string>;

// Checks the output and exit status of whole MUSIC runs, each a process of its own. What one run
// leaves for the next is kept in the state of the test's sandbox, so a later MUSIC, `nimba` or
// `mixctl` command acts on music that an earlier one started. A test sends option words through
// expect_run, then asks expect_playing or `nimba status` what came of them. Tests that try several
// cases in a loop usually load the driver again before each one, because music left playing would
// make the next start fail.
const std::string M1001 = "Error M1001: NIMBA not yet installed.\n";
const std::string M1002 = "Error M1002: Music file not found.\n";
const std::string M1003 = "Error M1003: Music file couldn't be loaded.\n";
const std::string M1004_FM = "Error M1004: NIMBA not installed for FM commands.\n";
const std::string M1004_MIDI = "Error M1004: NIMBA not installed for MIDI commands.\n";
const std::string M1005_FM = "Error M1005: FM buffer not allocated.\n";
const std::string M1005_MIDI = "Error M1005: MIDI buffer not allocated.\n";
const std::string M1006_FM = "Error M1006: Command not allowed for FM music.\n";
const std::string M1006_MIDI = "Error M1006: Command not allowed for MIDI music.\n";
const std::string M1007 = "Error M1007: Bad MIDI format specified.\n";
const std::string M1008 = "Error M1008: Music process already active.\n";
const std::string M1009 = "Error M1009: No music previously loaded.\n";
const std::string M1010 = "Error M1010: Music process not active.\n";

// The music files of every test, at 100 ticks a second (SQX) or 96 ticks a half-second quarter
// note (MIDI): LONG plays for a minute and a half and passes marker 1 at 0.3 s, marker 2 at
// 30.3 s and marker 3 at 60.3 s; SHORT passes marker 1 at 0.2 s and ends at 30.2 s; BRIEF
// (MIDI) ends at 50 s. The tests that wait for a marker or an end move the driver's clock on
// (`nimba advance`) instead of waiting for the time to pass.
const int LONG_MARKER_3_MS = 60300;
// The step by which the clock moves while MUSIC waits.
const int CLOCK_STEP_MS = 500;

// GoogleTest builds a new Music object for each test, so files, state and playing music do not
// carry over from one test to another.
class Music : public testing::Test {
 protected:
  void SetUp() override {
    nimba({"load"});
    // The number before each colon counts ticks from the event before it, not from the start: 30,
    // then 3000, then 3000 ticks of 10 ms put the markers at 0.3 s, 30.3 s and 60.3 s, and the end
    // 3000 ticks later at 90.3 s.
    nimba({"make-sqx", "LONG.SQX", "100", "30:1", "3000:2", "3000:3", "3000:end"});
    nimba({"make-sqx", "SHORT.SQX", "100", "20:1", "3000:end"});
    // 96000 ticks are 1000 quarter notes of half a second, so SONG lasts 500 s and is still
    // playing wherever a test looks at it.
    nimba({"make-midi", "SONG.MID", "0:note", "96000:off"});
    nimba({"make-midi", "BRIEF.MID", "0:note", "9600:off"});
    // The name says MIDI but the content does not, so this file is found and then refused with
    // M1003 instead of M1002.
    box_.write_file("NOTMUSIC.MID", "RIFF, no music in here");
  }

  Result music(const Words& words, const Input& input = Input()) const {
    return box_.run("music", words, input);
  }

  // Runs MUSIC while the driver's clock is moved on beside it, CLOCK_STEP_MS at a time, until
  // MUSIC ends: a wait ends by the driver's clock, however busy the machine is.
  Result music_as_the_clock_moves(const Words& words, const Input& input = Input()) const {
    // Written by this thread and read by the clock thread, hence atomic.
    std::atomic<bool> ended{false};
    std::thread clock([this, &ended] {
      while (!ended) {
        box_.run("nimba", {"advance", std::to_string(CLOCK_STEP_MS)});
      }
    });
    Result result = music(words, input);
    // This has to come before the join: the clock thread loops until it sees the flag, so joining
    // first would hang. The join in turn has to come before the return, since the thread holds a
    // reference to `ended`.
    ended = true;
    clock.join();
    return result;
  }

  // The line of `nimba status` that begins with `key`, or "".
  std::string status_line(const std::string& key) const {
    std::string out = box_.run("nimba", {"status"}).out;
    // The line break in front of `key` ties the match to the start of a line; it also means that
    // the very first line of the output is never found.
    size_t at = out.find("\n" + key);
    // `at` is the line break before the line, so the text starts at `at + 1`. With "x\nfm music:
    // a\n", `at` is 1 and the next break is at 13, which gives 13 - 1 - 1 = 11 characters: "fm
    // music: a".
    return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  }

  // A `nimba` command that must succeed.
  void nimba(const Words& words) const {
    Result result = box_.run("nimba", words);
    // ASSERT_EQ leaves only this helper, which is why it returns void; the calling test records
    // the failure and goes on. `words` must hold at least the command's name.
    ASSERT_EQ(result.status, 0) << "nimba " << words[0] << "\n" << describe(result);
  }

  // The output must match exactly, so an empty `out` also proves that no error was printed after
  // /DEBUG.
  void expect_run(const Words& words, const std::string& out, int status) const {
    Result result = music(words);
    EXPECT_EQ(result.out, out) << describe(result);
    EXPECT_EQ(result.status, status) << describe(result);
  }

  // Which music plays, as MUSIC's own refusals tell: FM music refuses MIDIFMT, MIDI music
  // refuses REPEAT, and WAIT reports M1010 when no FM music is active.
  void expect_playing(const char* kind) const {
    std::string want = kind;
    // XYZ is not a valid format, so an answer is expected in every state: M1006 while FM music
    // plays, otherwise M1007.
    Result midi_check = music({"/DEBUG", "/MIDIFMT:XYZ"});
    // FM music accepts this option silently, so the check is not a pure look: it sends a repeat
    // count of 1 to the music that plays.
    Result fm_check = music({"/DEBUG", "/REPEAT:1"});
    if (want == "FM") {
      EXPECT_EQ(midi_check.out, M1006_FM) << describe(midi_check);
      EXPECT_EQ(fm_check.out, "") << describe(fm_check);
    } else if (want == "MIDI") {
      EXPECT_EQ(fm_check.out, M1006_MIDI) << describe(fm_check);
      EXPECT_EQ(midi_check.out, M1007) << describe(midi_check);
    } else {
      // M1007 rules out FM music but would come with MIDI music too. The WAIT below settles that,
      // as MIDI music would answer it with M1006 instead of M1010.
      EXPECT_EQ(midi_check.out, M1007) << describe(midi_check);
      EXPECT_EQ(music({"/DEBUG", "/WAIT:1"}).out, M1010);
    }
  }

  Sandbox box_;
};

// Uses the steady clock, which a change of the system time does not move.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST_F(Music, StartsEachKindOfFileOnItsSide) {
  struct Case {
    const char* label;
    Words words;
    const char* playing;
  };
  const Case cases[] = {
      {"SQX by its name", {"/START:LONG.SQX"}, "FM"},
      {"completed with .SQX", {"/start:long"}, "FM"},
      {"MIDI by PLAY", {"/PLAY:song"}, "MIDI"},
      {"completed with .MID first", {"/DEBUG", "/START:SONG"}, "MIDI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from a fresh driver: the music of the case before still plays, and a start on top of
    // it would end with status 2.
    nimba({"load"});
    expect_run(c.words, "", 0);
    expect_playing(c.playing);
  }
}

TEST_F(Music, FileNamesFollowDosRules) {
  ASSERT_EQ(mkdir((box_.folder() + "/Songs").c_str(), 0755), 0);
  // The case on disk differs from the case asked for below. Linux tells the two apart, so MUSIC
  // itself has to match the names without regard to case.
  box_.write_file("Songs/Long.Sqx", box_.read_file("LONG.SQX"));
  box_.write_file("bare", box_.read_file("SONG.MID"));
  struct Case {
    const char* label;
    Words words;
    std::string out;
    int status;
    const char* playing;
  };
  // "bare" holds MIDI data and is found by its plain name. BARE.MID is not cut back to BARE, so it
  // ends in M1002. In both failing cases nothing may be playing afterwards.
  const Case cases[] = {
      {"folder and name in any case", {"/DEBUG", "/START:songs\\long"}, "", 0, "FM"},
      {"a file without extension", {"/DEBUG", "/START:BARE"}, "", 0, "MIDI"},
      {"an extension is tried alone", {"/DEBUG", "/START:BARE.MID"}, M1002, 2, ""},
      {"content decides the side", {"/DEBUG", "/START:NOTMUSIC"}, M1003, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    nimba({"load"});
    expect_run(c.words, c.out, c.status);
    expect_playing(c.playing);
  }
}

// On Linux "/" separates folders as "\\" does, so a name behind "./" or "../" is completed too.
TEST_F(Music, SlashNamesAreCompletedOnLinux) {
  ASSERT_EQ(mkdir((box_.folder() + "/songs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((box_.folder() + "/work").c_str(), 0755), 0);
  box_.write_file("songs/tune.sqx", box_.read_file("LONG.SQX"));
  struct Case {
    const char* label;
    std::string folder;  // where MUSIC runs
    Words words;
    const char* loaded;  // the name in the FM music line of `nimba status`
  };
  // The status shows the completed name in upper case, whatever the case on disk, with the leading
  // "./" or "../" kept.
  const Case cases[] = {
      {"this folder", box_.folder(), {"/DEBUG", "/START:./long"}, "fm music: ./LONG.SQX, "},
      {"a sister folder",
       box_.folder() + "/work",
       {"/DEBUG", "/START:../songs/tune"},
       "fm music: ../SONGS/TUNE.SQX, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    nimba({"load"});
    // The command is built by hand so that MUSIC can run in the folder of the case.
    process::Command command;
    command.program = process::built_program("music");
    command.words = c.words;
    command.folder = c.folder;
    // Points MUSIC at the sandbox's state, which the `nimba status` below reads; without it the
    // two would not be sure to share a driver.
    command.environment = {process::state_entry(box_.state_path())};
    Result result = process::run(command);
    EXPECT_EQ(result.out, "") << describe(result);
    EXPECT_EQ(result.status, 0) << describe(result);
    Result status = box_.run("nimba", {"status"});
    EXPECT_NE(status.out.find(c.loaded), std::string::npos) << status.out;
    expect_playing("FM");
  }
}

TEST_F(Music, ErrorsShowOnlyAfterDebug) {
  struct Case {
    const char* label;
    Words load;  // options of `nimba load`
    Words words;
    std::string out;
    int status;
  };
  // Options take effect from left to right, and an error does not stop the ones after it. With FM
  // left out, START and TEMPO each print M1004; with MIDI music, WAIT, TEMPO, TRANSPOSE and REPEAT
  // are each refused, which makes four lines, while MIDIFMT:EXT passes. For FM music only MIDIFMT
  // is refused, hence a single line. A hidden error still sets status 2.
  const Case cases[] = {
      {"silent by default", {}, {"/START:MISSING"}, "", 2},
      {"DEBUG after the error", {}, {"/START:MISSING", "/DEBUG"}, "", 2},
      {"DEBUG first", {}, {"/debug", "/START:MISSING"}, M1002, 2},
      {"words without a slash and unknown options", {}, {"START:X", "/STA:X", "/", "/:X"}, "", 0},
      {"no words", {}, {}, "", 0},
      {"restart with nothing loaded", {}, {"/DEBUG", "/START"}, M1009, 2},
      {"wait with nothing playing", {}, {"/DEBUG", "/WAIT:1"}, M1010, 2},
      {"bad MIDI format", {}, {"/DEBUG", "/MIDIFMT:GE", "/MIDIFMT:BAS"}, M1007, 2},
      {"FM left out",
       {"--without", "fm"},
       {"/DEBUG", "/START:LONG", "/TEMPO:100"},
       M1004_FM + M1004_FM,
       2},
      {"MIDI left out", {"--without", "midi"}, {"/DEBUG", "/START:SONG.MID"}, M1004_MIDI, 2},
      {"no FM buffer", {"--no-buffer", "fm"}, {"/DEBUG", "/START:LONG"}, M1005_FM, 2},
      {"no MIDI buffer", {"--no-buffer", "midi"}, {"/DEBUG", "/PLAY:SONG"}, M1005_MIDI, 2},
      {"refused for FM music",
       {},
       {"/START:LONG", "/DEBUG", "/MIDIFMT:GEN", "/TEMPO:120", "/TRANSPOSE:2", "/REPEAT:3"},
       M1006_FM,
       2},
      {"refused for MIDI music",
       {},
       {"/START:SONG", "/DEBUG", "/WAIT:1", "/TEMPO:120", "/TRANSPOSE:2", "/REPEAT:3",
        "/MIDIFMT:EXT"},
       M1006_MIDI + M1006_MIDI + M1006_MIDI + M1006_MIDI,
       2},
      {"every option allowed after a stop",
       {},
       {"/START:SONG", "/STOP", "/DEBUG", "/TEMPO:120", "/MIDIFMT:BASIC"},
       "",
       0},
      {"already active", {}, {"/START:LONG", "/DEBUG", "/START:LONG"}, M1008, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Words load = {"load"};
    // The case's options follow the command's name, as in `nimba load --without fm`. Loading also
    // clears the music of the case before.
    load.insert(load.end(), c.load.begin(), c.load.end());
    nimba(load);
    expect_run(c.words, c.out, c.status);
  }
}

TEST_F(Music, WithoutTheDriverNothingIsPrinted) {
  nimba({"unload"});
  expect_run({"/DEBUG", "/START:LONG"}, "", 1);
  // With the driver loaded, a run without words ends with status 0, so the 1 here comes from the
  // missing driver alone.
  expect_run({}, "", 1);
}

TEST_F(Music, LaterRunsActOnTheMusicOfAnEarlierOne) {
  expect_run({"/START:LONG"}, "", 0);
  expect_playing("FM");
  // Paused music still counts as active, so the check after this gives the same answers as while
  // it plays.
  expect_run({"/PAUSE"}, "", 0);
  expect_playing("FM");
  expect_run({"/CONTINUE", "/STOP"}, "", 0);
  expect_playing("");
  // START without a name plays the music loaded last, even after a stop. M1009 would mean that
  // nothing had been loaded.
  expect_run({"/DEBUG", "/START"}, "", 0);
  expect_playing("FM");
  expect_run({"/STOP", "/DEBUG", "/START:SONG"}, "", 0);
  expect_playing("MIDI");
  // The value after STOP does not keep it from stopping: otherwise PLAY would meet active music
  // and the status would be 2, not 0. PLAY then restarts SONG, the last music loaded.
  expect_run({"/STOP:NOW", "/PLAY"}, "", 0);
  expect_playing("MIDI");
}

TEST_F(Music, WaitEndsAtTheMarker) {
  // Keys other than ESC are read and thrown away; they do not end the wait.
  Result result = music_as_the_clock_moves({"/START:LONG", "/WAIT:2"}, Input{"q\r ", 0, false});
  EXPECT_EQ(result.out, "") << describe(result);
  EXPECT_EQ(result.status, 0) << describe(result);
  // Marker 2 passed and marker 3, 30 s of the driver's clock later, not.
  std::string line = status_line("fm music:");
  EXPECT_NE(line.find(", playing, "), std::string::npos) << line;
  // The last 10 characters are exactly the length of ", marker 2", so the marker must close the
  // line.
  EXPECT_EQ(line.substr(line.size() - 10), ", marker 2") << line;
  expect_playing("FM");
}

TEST_F(Music, WaitEndsWhenTheMusicEnds) {
  // Standard input at its end: no key, and the wait goes on until the music is over.
  Result result = music_as_the_clock_moves({"/START:SHORT", "/WAIT:7"});
  EXPECT_EQ(result.out, "") << describe(result);
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_NE(status_line("fm music:").find(", ended, "), std::string::npos);
  expect_playing("");
  // WAIT without a number must not stop at marker 1, 0.2 s in: the music would then still be
  // active at the check below.
  result = music_as_the_clock_moves({"/DEBUG", "/START:SHORT", "/WAIT"});
  EXPECT_EQ(result.out, "") << describe(result);
  EXPECT_EQ(result.status, 0) << describe(result);
  expect_playing("");
}

TEST_F(Music, MidiMusicEndsByItself) {
  expect_run({"/PLAY:BRIEF"}, "", 0);
  expect_playing("MIDI");
  // Ten seconds past BRIEF's end at 50 s.
  nimba({"advance", "60000"});
  expect_playing("");
  // Music that ended by itself stays loaded and can be started again without a name.
  expect_run({"/DEBUG", "/START"}, "", 0);
  expect_playing("MIDI");
}

TEST_F(Music, EscapeEndsTheWait) {
  expect_run({"/START:LONG"}, "", 0);
  auto start = std::chrono::steady_clock::now();
  // "a" and "b" must be passed over; "\x1b" is ESC, the key that ends the wait.
  Result result = music({"/WAIT:3"}, Input{"ab\x1b", 300, true});
  double elapsed = ms_since(start);
  EXPECT_EQ(result.out, "") << describe(result);
  EXPECT_EQ(result.status, 0) << describe(result);
  // The tenth taken off allows for small differences in timing.
  EXPECT_GE(elapsed, 300 * 0.9) << "the wait held until the keys came";
  // A wait as long as this could have ended at marker 3 instead of by the key. The clock is not
  // moved on in this test.
  EXPECT_LT(elapsed, LONG_MARKER_3_MS);
  expect_playing("FM");
}

TEST_F(Music, OnATerminalEscapeCountsAtOnceAndShowsNothing) {
  expect_run({"/START:LONG"}, "", 0);
  Input keys;
  keys.bytes = "ab\x1b";
  keys.delay_ms = 500;
  keys.terminal = true;
  auto start = std::chrono::steady_clock::now();
  // The bytes hold no line end. A terminal in its usual line mode would keep them back until one
  // came, so the wait ends early only if MUSIC switches that mode off.
  Result result = music({"/WAIT:3"}, keys);
  EXPECT_LT(ms_since(start), LONG_MARKER_3_MS) << "ESC needs no line end";
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(result.out, "") << describe(result);
  EXPECT_EQ(result.echoed, "") << "keys are read without echo";
  EXPECT_TRUE(result.terminal_restored);
}

TEST_F(Music, AnInterruptedWaitGivesTheTerminalBack) {
  expect_run({"/START:LONG"}, "", 0);
  // One start serves the whole list, as a signal ends the waiting run but not the music, which the
  // check after the loop confirms.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN}) {
    SCOPED_TRACE(strsignal(signal_number));
    Input interrupt;
    interrupt.delay_ms = 500;
    interrupt.terminal = true;
    interrupt.signal_number = signal_number;
    Result result = music({"/WAIT:3"}, interrupt);
    // The status follows the shell's convention for a command ended by a signal: SIGINT, number 2,
    // gives 130 and SIGTERM, number 15, gives 143.
    EXPECT_EQ(result.status, 128 + signal_number) << describe(result);
    EXPECT_TRUE(result.terminal_restored);
  }
  expect_playing("FM");
}

TEST_F(Music, FmControlsReachTheFmDriver) {
  // At a base rate of 100 ticks a second, 40 % asks for 40, which the lower limit of 48 raises.
  struct Case {
    const char* option;
    std::string shown;  // in the FM music line of `nimba status`
  };
  // TRANSPOSE:20 is cut to 12. TEMPO is a percentage of the file's 100 ticks a second: 200 gives
  // 1193180 / 200 = 5965, and 40, raised to 48, gives 24857, both rounded down. The comma that
  // ends each text keeps a longer number, such as "repeat 30", from matching.
  const Case cases[] = {
      {"/TRANSPOSE:20", "transpose 12,"},
      {"/TRANSPOSE:-5", "transpose -5,"},
      {"/REPEAT:3", "repeat 3,"},
      {"/TEMPO:200", "divisor " + std::to_string(1193180 / 200) + ","},
      {"/TEMPO:40", "divisor " + std::to_string(1193180 / 48) + ","},
  };
  // All cases act on this one start, so their settings add up; each case looks only at the field
  // it changed.
  expect_run({"/START:LONG"}, "", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    expect_run({"/DEBUG", c.option}, "", 0);
    Result status = box_.run("nimba", {"status"});
    size_t line = status.out.find("fm play:");
    // Has to stop the test here, as the substr below throws when it is given npos as its start.
    ASSERT_NE(line, std::string::npos) << describe(status);
    std::string fm_line = status.out.substr(line, status.out.find('\n', line) - line);
    EXPECT_NE(fm_line.find(c.shown), std::string::npos) << fm_line;
  }
}

TEST_F(Music, AFadeActsOnTheMusicThatPlays) {
  expect_run({"/START:SONG"}, "", 0);
  Result fade = box_.run("mixctl", {"/q", "SETVOL", "MUSIC", "200,200", "FADE", "MUSIC", "ENDVOL",
                                    "0,0", "DURATION", "20000", "YOYO", "OFF", "START"});
  EXPECT_EQ(fade.status, 0) << describe(fade);
  // Halfway through the 20 s fade from 200 to 0. The checks below ask only for a level strictly
  // between the two, equal on both sides, and not for an exact value.
  nimba({"advance", "10000"});
  expect_playing("MIDI");
  Result get = box_.run("mixctl", {"GET", "MUSIC"});
  int left = -1, right = -1;
  size_t at = get.out.find("Music  - ");
  ASSERT_NE(at, std::string::npos) << describe(get);
  // Both numbers must be read, or the comparisons below would work on the -1 they start with.
  ASSERT_EQ(sscanf(get.out.c_str() + at, "Music  - L:%d R:%d", &left, &right), 2);
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 200);
  EXPECT_EQ(left, right);
  EXPECT_NE(get.out.find("FADE:ON"), std::string::npos) << describe(get);
  // Makes 21 s in all, one more than the fade lasts, so the level must have reached 0 and the fade
  // must be off.
  nimba({"advance", "11000"});
  Result after = box_.run("mixctl", {"GET", "MUSIC", "VOLUME", "FADE"});
  EXPECT_NE(after.out.find("Music  - L:0   R:0   FADE:OFF"), std::string::npos) << describe(after);
}

TEST_F(Music, DamagedStateFileIsLeftAlone) {
  const std::string damaged = "NIMBA? not this one\n";
  box_.write_file(box_.state_path(), damaged);
  Result result = music({"/DEBUG", "/START:LONG"});
  // Status 3 sets an unreadable state apart from a driver that is not loaded, which gives 1. The
  // message goes to standard error and names the file, even though /DEBUG was given.
  EXPECT_EQ(result.status, 3) << describe(result);
  EXPECT_EQ(result.out, "") << describe(result);
  EXPECT_NE(result.err.find(box_.state_path()), std::string::npos) << describe(result);
  // The file must be the same byte for byte: a run that cannot read the state must not replace it
  // with a new one.
  EXPECT_EQ(box_.read_file(box_.state_path()), damaged);
}

}  // namespace

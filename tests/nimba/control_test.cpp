// The `nimba` control program as a user runs it, with a private state file.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"

namespace {

using process::Result;
using test_support::read_file;

// Runs the nimba control program as a process of its own, with the music and mixctl programs
// beside it, and judges them by exit status, output and the state file. The programs share the
// driver's state through that file, so a test sets a scene with one command and reads it back from
// a later status. Each test gets a new sandbox and so starts without the state of another. Real
// time moves the music and the fades on as well as the advance command, so checks on moving things
// compare a prefix or a range, or use long durations.
class Control : public ::testing::Test {
 protected:
  Result run(const std::vector<std::string>& words) { return box_.run("nimba", words); }

  // The status line that begins with `key`, without its line end; empty when none does.
  std::string line_of(const std::string& key) {
    // Each call starts a new status process, so the line shows the state at that moment, after
    // everything run before it.
    std::istringstream lines(run({"status"}).out);
    std::string line;
    while (std::getline(lines, line)) {
      // Searching at position 0 alone makes this a test of the beginning, so a key that appears
      // further along a line does not match.
      if (line.rfind(key, 0) == 0) {
        return line;
      }
    }
    return "";
  }

  // Must stay declared before the two members below: members are initialised in order of
  // declaration, and both are taken from the sandbox.
  process::Sandbox box_;
  const std::string& folder = box_.folder();
  const std::string state = box_.state_path();
};

struct BadWordsCase {
  std::vector<std::string> words;
  // A part of the error text that must appear; the rest of the text is free.
  const char* message;
};

TEST_F(Control, BadWordsGiveStatus2AndAMessage) {
  // Several values lie just outside a range: vector 0x100 does not fit in a byte, and 70000 does
  // not fit in 16 bits.
  const BadWordsCase cases[] = {
      {{}, "Usage: nimba"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"load", "--vector", "0x100"}, "bad vector '0x100'"},
      {{"load", "--vector"}, "'--vector' needs a value"},
      {{"load", "--without", "bass"}, "bad sub-driver 'bass'"},
      {{"load", "--no-buffer", "aux"}, "bad music side 'aux'"},
      {{"load", "now"}, "unknown word 'now' after load"},
      {{"load", "--midi", "gm"}, "bad MIDI device 'gm' (mpu or fm)"},
      {{"load", "--bank"}, "'--bank' needs a value"},
      {{"unload", "now"}, "unknown word 'now' after unload"},
      {{"status", "all"}, "unknown word 'all' after status"},
      {{"reset", "hard"}, "unknown word 'hard' after reset"},
      {{"fail", "NO_SUCH", "1"}, "unknown function 'NO_SUCH'"},
      {{"fail", "AUX_SET_VOLUME", "x"}, "bad detail 'x'"},
      {{"fail", "AUX_SET_VOLUME", "19", "70000"}, "bad count '70000'"},
      {{"fail", "AUX_SET_VOLUME"}, "fail takes FUNCTION DETAIL [COUNT]"},
      {{"advance", "-5"}, "bad milliseconds '-5'"},
      {{"advance"}, "advance takes MS"},
      {{"make-sqx", "f.sqx", "70000"}, "bad rate '70000'"},
      {{"make-sqx", "f.sqx", "96", "5"}, "bad event '5'"},
      {{"make-midi", "f.mid", "1:boom"}, "bad event 'boom'"},
      {{"make-midi", "f.mid", "--smpte", "25"}, "bad SMPTE timing '25'"},
  };
  for (const BadWordsCase& c : cases) {
    Result result = run(c.words);
    // The first row has no words, and reading words[0] of an empty vector would be undefined.
    std::string shown = c.words.empty() ? "(none)" : c.words[0];
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << ": " << result.err;
    // The message belongs on the error stream; nothing may reach a reader of the normal output.
    EXPECT_EQ(result.out, "") << shown;
  }
}

TEST_F(Control, HelpExplainsEveryCommand) {
  Result result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* command :
       {"status", "load [--vector N]", "unload", "reset", "fail FUNCTION DETAIL [COUNT]",
        "advance MS", "make-sqx", "make-midi", "NIMBA_STATE"}) {
    EXPECT_NE(result.out.find(command), std::string::npos) << command;
  }
}

// The lines of `text` wider than 80 columns, each with its width; empty when all fit.
std::string wide_lines(const std::string& text) {
  std::istringstream lines(text);
  std::string wide;
  for (std::string line; std::getline(lines, line);) {
    // A line of exactly 80 passes. The width is counted in bytes, so a character stored in several
    // bytes counts as several columns.
    if (line.size() > 80) {
      wide += std::to_string(line.size()) + ": " + line + "\n";
    }
  }
  return wide;
}

TEST_F(Control, HelpFitsEightyColumns) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"help", "functions"}}) {
    Result result = run(words);
    EXPECT_EQ(result.status, 0) << words.back();
    EXPECT_NE(result.out, "") << words.back();
    EXPECT_EQ(wide_lines(result.out), "") << words.back();
  }
  // Without words the usage text is an error: it goes to the error stream with status 2, so its
  // width is checked there and not in the output.
  Result bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("Usage: nimba"), std::string::npos) << bare.err;
  EXPECT_EQ(wide_lines(bare.err), "");
}

TEST_F(Control, HelpListsTheFunctionsThatFailTakes) {
  Result help = run({"help", "functions"});
  ASSERT_EQ(help.status, 0) << help.err;
  // Each entry is a name and its number: NAME 0xNNNN.
  std::istringstream words(help.out);
  std::vector<std::pair<std::string, std::string>> listed;
  std::string previous;
  // The loop's step stores the word just handled, so when a number comes up, `previous` still
  // holds the name in front of it.
  for (std::string word; words >> word; previous = word) {
    // 0x and four digits make 6 characters, which keeps other words of the help text out of the
    // list.
    if (word.rfind("0x", 0) == 0 && word.size() == 6) {
      listed.emplace_back(previous, word);
    }
  }
  // Without these known names, a list that came out empty would let the loop below pass without
  // testing anything.
  for (const char* name :
       {"GET_INSTALLED_DRIVERS", "FM_STATUS", "AUX_SET_VOLUME", "MIDI_SET_FORMAT"}) {
    bool found = false;
    for (const auto& entry : listed) {
      found = found || entry.first == name;
    }
    EXPECT_TRUE(found) << name << " in:\n" << help.out;
  }
  for (const auto& entry : listed) {
    // No count is given, and the status must then show "1 more call", so 1 is the default.
    ASSERT_EQ(run({"fail", entry.first, "7"}).status, 0) << entry.first;
    std::string number = entry.second.substr(2);
    EXPECT_EQ(line_of("failure:"),
              "failure: " + entry.first + " (0x" + number + ") detail 7, 1 more call");
    // Count 0 takes the pending failure back, so the next name starts with none scheduled.
    ASSERT_EQ(run({"fail", entry.first, "7", "0"}).status, 0) << entry.first;
  }
}

TEST_F(Control, StatusFitsEightyColumns) {
  std::string tune = folder + "/TUNE.SQX";
  std::string song = folder + "/SONG.MID";
  // At 240 ticks a second the first event is due after 250 seconds, so the music is still playing
  // after the 130 seconds advanced below.
  ASSERT_EQ(run({"make-sqx", tune, "240", "60000:65534", "0:end"}).status, 0);
  ASSERT_EQ(run({"make-midi", song, "0:note", "60000:off"}).status, 0);
  Result music = box_.run("music", {"/START:TUNE", "/START:SONG", "/TRANSPOSE:-12", "/REPEAT:999"});
  ASSERT_EQ(music.status, 0) << process::describe(music);
  // The largest values are chosen to make the status lines as long as they get here: three-digit
  // volumes and positions, and five-digit durations.
  Result mixctl = box_.run(
      "mixctl",
      {"/q",       "SETVOL", "MASTER", "255", "FADE", "MASTER",   "ENDVOL", "255,255", "DURATION",
       "65535",    "REPEAT", "999",    "PAN", "LINE", "BEGINPOS", "255",    "ENDPOS",  "255",
       "DURATION", "65535",  "REPEAT", "999", "YOYO", "OFF",      "START"});
  ASSERT_EQ(mixctl.status, 0) << process::describe(mixctl);
  ASSERT_EQ(run({"fail", "AUX_GET_ACTION_STATE", "65535", "65535"}).status, 0);
  // Past the first 65535 ms run and just short of 131070 ms, the end of the second, so the pan is
  // still running and its line shows the run part too.
  ASSERT_EQ(run({"advance", "130000"}).status, 0);
  Result result = run({"status"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("action Line: 255 to 255, 65535 ms, repeat 999, yoyo off, run "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("fm play: rate 240,"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("midi file: format 0,"), std::string::npos) << result.out;
  // The state file's line holds a path of the machine's choosing.
  std::string shown = result.out.substr(result.out.find('\n') + 1);
  EXPECT_EQ(wide_lines(shown), "") << result.out;
}

TEST_F(Control, StatusOfAFreshDriver) {
  // Nothing was loaded before: the first command to run sets up a loaded driver with default
  // options and writes its state file.
  Result result = run({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const char* line :
       {"driver: loaded\n", "vector: 0x9A\n", "installed: FM AUX MIDI\n",
        "source Master: volume 192,192 pan 128 action none\n", "source Mic: level 192\n",
        "fm buffer: 4096 bytes\n", "fm music: none\n", "midi buffer: 4096 bytes\n",
        "failure: none\n", "clock offset: 0 ms\n"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "in:\n" << result.out;
  }
  EXPECT_FALSE(read_file(state).empty()) << "the state file was created";
}

// MUSIC answers every refused load with one message; the status tells why.
TEST_F(Control, StatusNamesTheReasonOfTheLastRefusal) {
  EXPECT_EQ(line_of("last refusal:"), "last refusal: none");
  // The length is given because the text holds zero bytes, which would otherwise end the string
  // after "MThd".
  std::string header = std::string("MThd\0\0\0\6\0\1", 10);
  struct RefusalCase {
    const char* name;
    std::string file;
    const char* line;
  };
  // The damaged file is 10 + 15 = 25 bytes long. Its track announces 3 bytes, a delay of 0, 0x90
  // and 0x3C, so the note breaks off before its velocity, at byte 25. In the other file the track
  // count 0x01 0x01 is 257, one more than the limit.
  const RefusalCase cases[] = {
      {"damaged", header + std::string("\0\1\0\x60MTrk\0\0\0\3\0\x90\x3C", 15),
       "last refusal: midi load, file damaged at byte 25"},
      {"too many tracks", header + std::string("\x01\x01\0\x60", 4),
       "last refusal: midi load, 257 tracks, at most 256"},
  };
  for (const RefusalCase& c : cases) {
    box_.write_file("BAD.MID", c.file);
    Result music = box_.run("music", {"/START:BAD.MID"});
    EXPECT_NE(music.status, 0) << c.name;
    EXPECT_EQ(line_of("last refusal:"), c.line) << c.name;
  }
}

TEST_F(Control, LoadUnloadAndResetKeepTheirOptions) {
  // The MIDI buffer is expected to be gone as well, although the words remove just the FM one: a
  // side left out of the load has no buffer.
  ASSERT_EQ(run({"load", "--vector", "0x85", "--without", "midi", "--no-buffer", "fm"}).status, 0);
  EXPECT_EQ(line_of("vector:"), "vector: 0x85");
  EXPECT_EQ(line_of("installed:"), "installed: FM AUX");
  EXPECT_EQ(line_of("fm buffer:"), "fm buffer: none");
  EXPECT_EQ(line_of("midi buffer:"), "midi buffer: none");
  ASSERT_EQ(run({"unload"}).status, 0);
  EXPECT_EQ(line_of("driver:"), "driver: not loaded");
  // A failure can be scheduled while the driver is not loaded. It is set here to show that the
  // reset clears it.
  ASSERT_EQ(run({"fail", "AUX_START", "20"}).status, 0);
  // A reset loads the driver again with the options of the last load, even after an unload.
  ASSERT_EQ(run({"reset"}).status, 0);
  EXPECT_EQ(line_of("driver:"), "driver: loaded");
  EXPECT_EQ(line_of("vector:"), "vector: 0x85");
  EXPECT_EQ(line_of("installed:"), "installed: FM AUX");
  EXPECT_EQ(line_of("failure:"), "failure: none") << "a reset forgets pending failures";
  // A load does not build on the earlier options: MIDI is back because no word leaves it out. The
  // vector 7 is read as decimal and shown as two hex digits.
  ASSERT_EQ(run({"load", "--vector", "7"}).status, 0);
  EXPECT_EQ(line_of("vector:"), "vector: 0x07");
  EXPECT_EQ(line_of("installed:"), "installed: FM AUX MIDI");
}

struct FailCase {
  std::vector<std::string> words;
  const char* shown;
};

TEST_F(Control, FailSchedulesByNameOrNumber) {
  // Names are taken in either case and numbers in decimal or hex, so 0x14 shows as detail 20. A
  // number without a known name is accepted and shown bare, whereas an unknown name is refused.
  const FailCase cases[] = {
      {{"fail", "AUX_SET_VOLUME", "19"}, "failure: AUX_SET_VOLUME (0x0401) detail 19, 1 more call"},
      {{"fail", "aux_start", "0x14", "3"}, "failure: AUX_START (0x0411) detail 20, 3 more calls"},
      {{"fail", "0x0410", "5", "2"}, "failure: AUX_DEFINE_ACTION (0x0410) detail 5, 2 more calls"},
      {{"fail", "0x0999", "2"}, "failure: 0x0999 detail 2, 1 more call"},
  };
  for (const FailCase& c : cases) {
    // Clears the failure of the row before, so the line found below can come from this row alone.
    ASSERT_EQ(run({"reset"}).status, 0);
    Result result = run(c.words);
    EXPECT_EQ(result.status, 0) << c.shown << result.err;
    EXPECT_EQ(line_of("failure:"), c.shown);
  }
  ASSERT_EQ(run({"fail", "0x0999", "2", "0"}).status, 0);
  EXPECT_EQ(line_of("failure:"), "failure: none") << "count 0 cancels";
}

TEST_F(Control, ConcurrentAdvancesAllCount) {
  const int RUNS = 16;
  std::vector<std::thread> runs;
  // Sized before the threads start and not resized later, so each thread can write its own element
  // without a lock. The -1 stays visible if a run gives no status.
  std::vector<int> statuses(RUNS, -1);
  for (int i = 0; i < RUNS; i++) {
    runs.emplace_back([this, &statuses, i] { statuses[i] = run({"advance", "25"}).status; });
  }
  for (std::thread& each : runs) {
    // All threads must have ended before their statuses are read and before the clock is looked
    // at.
    each.join();
  }
  for (int i = 0; i < RUNS; i++) {
    EXPECT_EQ(statuses[i], 0) << "run " << i;
  }
  // 16 runs of 25 ms make 400 ms. Two runs that read the same old state would lose one step, and
  // the sum would come out smaller.
  EXPECT_EQ(line_of("clock offset:"), "clock offset: " + std::to_string(RUNS * 25) + " ms");
}

TEST_F(Control, DamagedStateFileIsRefusedAndKept) {
  const std::string foreign = "not a state file at all\n";
  box_.write_file(state, foreign);
  // One command that reads and two that change the state: all must stop with status 3 and leave
  // the foreign bytes as they are.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"status"}, {"advance", "5"}, {"fail", "FM_PLAY", "1"}}) {
    Result result = run(words);
    EXPECT_EQ(result.status, 3) << words[0];
    EXPECT_NE(result.err.find("state file '" + state + "'"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(state), foreign) << words[0];
  }
  // A load sets up a state of its own and keeps the one it replaced.
  Result load = run({"load"});
  EXPECT_EQ(load.status, 0) << process::describe(load);
  // The old content moves to a name beside the state file, so replacing it does not destroy a file
  // that was something else.
  EXPECT_EQ(read_file(state + ".refused"), foreign);
  EXPECT_EQ(run({"status"}).status, 0);
}

TEST_F(Control, StatusShowsAFadeOfMixctlMovingWithTheClock) {
  // A long fade: the real time the test takes moves it on by a fraction of a step only.
  Result mixctl = box_.run("mixctl", {"SETVOL", "MUSIC", "0", "FADE", "MUSIC", "ENDVOL", "200",
                                      "DURATION", "60000", "YOYO", "OFF", "START"});
  ASSERT_EQ(mixctl.status, 0) << process::describe(mixctl);
  ASSERT_EQ(run({"advance", "30000"}).status, 0);
  std::string moving = line_of("source Music:");
  // Half the fade by the clock's step: 100, and one more for each 300 ms the test took.
  unsigned left = 0, right = 0;
  ASSERT_EQ(sscanf(moving.c_str(), "source Music: volume %u,%u", &left, &right), 2) << moving;
  // The upper limit leaves room for a slow machine: 130 would be reached 30 * 300 = 9000 ms after
  // the half.
  EXPECT_TRUE(left >= 100 && left < 130 && right == left) << moving;
  EXPECT_NE(moving.find("action fade running"), std::string::npos) << moving;
  std::string action = line_of("action Music:");
  // The comparison ends at "run 1 at " because the position behind it depends on how long the test
  // took.
  EXPECT_EQ(action.rfind("action Music: to 200,200, 60000 ms, repeat 1, yoyo off, run 1 at ", 0),
            0u)
      << action;
  // The two steps add up to the full 60000 ms. The fade then rests on its end value, and the
  // action goes from running back to defined, without the run part in its line.
  ASSERT_EQ(run({"advance", "30000"}).status, 0);
  EXPECT_EQ(line_of("source Music:"), "source Music: volume 200,200 pan 128 action fade defined");
  EXPECT_EQ(line_of("action Music:"), "action Music: to 200,200, 60000 ms, repeat 1, yoyo off");
}

TEST_F(Control, StatusShowsTheMusicThatMusicStarted) {
  std::string tune = folder + "/TUNE.SQX";
  // A marker after one second, the end a minute later: the test's own time changes nothing.
  ASSERT_EQ(run({"make-sqx", tune, "100", "100:1", "6000:0"}).status, 0);
  Result music = box_.run("music", {"/START:TUNE"});
  ASSERT_EQ(music.status, 0) << process::describe(music);
  // Between the marker, due after about 1000 ms, and the end, due after about 61 seconds.
  ASSERT_EQ(run({"advance", "1500"}).status, 0);
  std::string playing = line_of("fm music:");
  // 24 bytes are the 16-byte header and two events of 4 bytes.
  EXPECT_EQ(playing.rfind("fm music: TUNE.SQX, 24 bytes, playing, ", 0), 0u) << playing;
  EXPECT_NE(playing.find(", marker 1"), std::string::npos) << playing;
  // The divisor is the PC timer's clock of about 1193182 Hz divided by the rate: 1193182 / 100 =
  // 11931.8, cut to 11931.
  EXPECT_EQ(line_of("fm play:"),
            "fm play: rate 100, divisor 11931, transpose 0, repeat 0, repeats left 0");
  ASSERT_EQ(run({"advance", "60000"}).status, 0);
  std::string ended = line_of("fm music:");
  // Ended by itself, its time stopped at the end event: tick 6100 of 11931 timer clocks.
  EXPECT_EQ(ended.rfind("fm music: TUNE.SQX, 24 bytes, ended, 60996 ms, ", 0), 0u) << ended;
  // The music is started anew and stopped within one run, so the status must tell a stop by
  // command from an end reached by itself.
  Result stop = box_.run("music", {"/START:TUNE", "/STOP"});
  ASSERT_EQ(stop.status, 0) << process::describe(stop);
  std::string stopped = line_of("fm music:");
  EXPECT_EQ(stopped.rfind("fm music: TUNE.SQX, 24 bytes, stopped, ", 0), 0u) << stopped;
}

// `load --midi fm` puts MIDI music on the OPL, as status says (a reset keeps it, a plain load
// goes back to the MIDI device); MUSIC then refuses FM music while MIDI music plays there, with
// its "already active", and plays it once the MIDI music stopped.
TEST_F(Control, MidiOnTheOplKeepsFmMusicOut) {
  std::string tune = folder + "/TUNE.SQX";
  std::string song = folder + "/SONG.MID";
  ASSERT_EQ(run({"make-sqx", tune, "100", "100:1", "6000:0"}).status, 0);
  ASSERT_EQ(run({"make-midi", song, "0:note", "3840:off"}).status, 0);
  EXPECT_EQ(line_of("midi device:"), "midi device: mpu (the MPU-401)");
  ASSERT_EQ(run({"load", "--midi", "FM"}).status, 0);
  EXPECT_EQ(line_of("midi device:"), "midi device: fm (the FM synthesizer on the OPL)");
  ASSERT_EQ(run({"reset"}).status, 0);
  EXPECT_EQ(line_of("midi device:"), "midi device: fm (the FM synthesizer on the OPL)");
  Result midi = box_.run("music", {"/START:SONG.MID"});
  ASSERT_EQ(midi.status, 0) << process::describe(midi);
  // The error text is looked for in the normal output, with /DEBUG given first as in the other
  // checks of messages.
  Result refused = box_.run("music", {"/DEBUG", "/START:TUNE"});
  EXPECT_NE(refused.out.find("Error M1008: Music process already active."), std::string::npos)
      << process::describe(refused);
  // The refusal must also leave no trace of the tune: it is not even shown as loaded.
  EXPECT_EQ(line_of("fm music:"), "fm music: none");
  // The words are handled in order, so the stop frees the synthesizer before the start asks for it
  // in the same run.
  Result after = box_.run("music", {"/STOP", "/START:TUNE"});
  EXPECT_EQ(after.status, 0) << process::describe(after);
  EXPECT_EQ(line_of("fm music:").rfind("fm music: TUNE.SQX, 24 bytes, playing, ", 0), 0u)
      << line_of("fm music:");
  ASSERT_EQ(run({"load"}).status, 0);
  EXPECT_EQ(line_of("midi device:"), "midi device: mpu (the MPU-401)");
}

using test_support::little;

TEST_F(Control, MakeSqxWritesTheLayout) {
  std::string file = folder + "/tune.sqx";
  // Events are DELAY:CODE, in decimal or hex, and "end" stands for code 0.
  ASSERT_EQ(run({"make-sqx", file, "96", "48:1", "0x30:0x102", "10:end"}).status, 0);
  // The header takes 4 + 8 + 2 + 2 = 16 bytes with the rate at offset 12. Each event follows as
  // two little-endian words, the delay first and stored as given, not summed up: 0x30 is written
  // as 48.
  std::string expected = "SQXD" + std::string(8, '\0') + little(96, 2) + std::string(2, '\0') +
                         little(48, 2) + little(1, 2) + little(48, 2) + little(0x102, 2) +
                         little(10, 2) + little(0, 2);
  EXPECT_EQ(read_file(file), expected);
}

TEST_F(Control, MakeMidiWritesTracksWithRunningStatus) {
  std::string file = folder + "/song.mid";
  // "track" closes the first track and opens the second. With --no-end neither track gets an end
  // event, so the lengths below count just the events named.
  ASSERT_EQ(run({"make-midi", file, "--division", "120", "0:tempo:400000", "track", "0:note",
                 "200:note", "0x81:off", "--no-end"})
                .status,
            0);
  // The tempo is written in three bytes with the highest first: 0x061A80 is 400000.
  std::string track0 = std::string("\x00\xFF\x51\x03\x06\x1A\x80", 7);
  // Delays are split into groups of 7 bits, with the high bit set on all but the last: 200 = 1 *
  // 128 + 72 gives 0x81 0x48, and 0x81 = 129 gives 0x81 0x01. The second note leaves out its 0x90,
  // since the status is the same as before, while the note off needs its own 0x80. The track has 4
  // + 4 + 5 = 13 bytes, 0x0D.
  std::string track1 = std::string("\x00\x90\x3C\x64", 4) + std::string("\x81\x48\x3C\x64", 4) +
                       std::string("\x81\x01\x80\x3C\x40", 5);
  // Two tracks make it format 1, and the division 0x78 is 120.
  std::string expected = std::string("MThd\x00\x00\x00\x06\x00\x01\x00\x02\x00\x78", 14) +
                         std::string("MTrk\x00\x00\x00\x07", 8) + track0 +
                         std::string("MTrk\x00\x00\x00\x0D", 8) + track1;
  EXPECT_EQ(read_file(file), expected);

  ASSERT_EQ(run({"make-midi", file, "--smpte", "25:40", "10:sysex"}).status, 0);
  // A single track gives format 0. SMPTE timing stores the frame rate as a negative byte, -25 =
  // 0xE7, followed by 40 = 0x28 ticks per frame. Without --no-end the end event FF 2F 00 is added
  // with delay 0, which brings the track to 6 + 4 = 10 bytes.
  std::string smpte = std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\xE7\x28", 14) +
                      std::string("MTrk\x00\x00\x00\x0A", 8) +
                      std::string("\x0A\xF0\x03\x7E\x01\xF7\x00\xFF\x2F\x00", 10);
  EXPECT_EQ(read_file(file), smpte);
}

}  // namespace

// `nimba render` against an independent reader: MIDI files made at test time by Debian's
// csvmidi and abc2midi from sources written here, read by python3-mido (through
// music/midi_reference.py); every message's bytes equal, its time and the end within 1 ms. And
// the model's own clock agreeing with render: music plays until render's end and no longer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/required.h"

namespace {

using process::Result;

const char* const PYTHON = "/usr/bin/python3";
const char* const CSVMIDI = "/usr/bin/csvmidi";
const char* const ABC2MIDI = "/usr/bin/abc2midi";

// One line of output: its time in ms and the rest of it.
struct Item {
  double ms;
  std::string what;
};

std::vector<Item> items_of(const std::string& text) {
  std::vector<Item> items;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    items.push_back({atof(line.substr(0, blank).c_str()),
                     blank == std::string::npos ? "" : line.substr(blank + 1)});
  }
  return items;
}

// Render's items against the reference's: the same items in the same order, each at the same
// millisecond (render gives whole milliseconds, the reference exact ones).
void expect_same(const std::string& rendered, const std::string& reference,
                 const std::string& name) {
  std::vector<Item> got = items_of(rendered);
  std::vector<Item> want = items_of(reference);
  ASSERT_GT(want.size(), 1u) << name << ": the reference read nothing\n" << reference;
  ASSERT_EQ(got.size(), want.size()) << name << "\nrender:\n"
                                     << rendered << "\nreference:\n"
                                     << reference;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].what, want[i].what) << name << " item " << i;
    EXPECT_LT(got[i].ms - want[i].ms, 0.001) << name << " item " << i << ": " << want[i].what;
    EXPECT_LT(want[i].ms - got[i].ms, 1.0) << name << " item " << i << ": " << want[i].what;
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    for (const char* tool : {PYTHON, CSVMIDI, ABC2MIDI}) {
      if (access(tool, X_OK) != 0) {
        missing += std::string(missing.empty() ? "" : ", ") + tool + " is missing";
      }
    }
    REQUIRE_TOOLS(missing, "run scripts/setup test");
  }

  // Runs a tool in the sandbox's folder; it must succeed.
  void tool(const std::string& program, const std::vector<std::string>& words) {
    process::Command command;
    command.program = program;
    command.words = words;
    command.folder = box_.folder();
    Result result = process::run(command);
    ASSERT_EQ(result.status, 0) << program << "\n" << process::describe(result);
  }

  std::string reference(const std::string& file) {
    process::Command command;
    command.program = PYTHON;
    command.words = {std::string(SOURCE_DIR) + "/tests/process/music/midi_reference.py", file};
    command.folder = box_.folder();
    Result result = process::run(command);
    EXPECT_EQ(result.status, 0) << process::describe(result);
    return result.out;
  }

  std::string render(const std::vector<std::string>& words) {
    Result result = box_.run("nimba", words);
    EXPECT_EQ(result.status, 0) << process::describe(result);
    return result.out;
  }

  // A MIDI file from a CSV source by csvmidi, rendered and read by the reference.
  void compare_csv(const std::string& name, const std::string& csv) {
    box_.write_file(name + ".csv", csv);
    tool(CSVMIDI, {"-z", name + ".csv", name + ".mid"});
    expect_same(render({"render", name + ".mid"}), reference(name + ".mid"), name);
  }

  process::Sandbox box_;
};

// CSV records, "TRACK, TIME, TYPE, ..." each.
std::string record(int track, long time, const std::string& rest) {
  return std::to_string(track) + ", " + std::to_string(time) + ", " + rest + "\n";
}

std::string header(int format, int tracks, long division) {
  return record(0, 0,
                "Header, " + std::to_string(format) + ", " + std::to_string(tracks) + ", " +
                    std::to_string(division));
}

const std::string END_OF_FILE = "0, 0, End_of_file\n";

// A track of notes on `channel`: `count` notes of `length` ticks, one every `step` ticks from
// `start`, two of them at once now and then; tempo changes at `tempo_every`-th notes (0: none).
std::string note_track(int track, int channel, long start, long step, long length, int count,
                       int tempo_every, long tempo_base) {
  std::string csv = record(track, 0, "Start_track");
  long time = start;
  for (int i = 0; i < count; i++) {
    int note = 48 + (i * 7 + channel * 5) % 36;
    if (tempo_every != 0 && i % tempo_every == 0) {
      csv += record(track, time, "Tempo, " + std::to_string(tempo_base + 13331L * (i % 9)));
    }
    std::string on = "Note_on_c, " + std::to_string(channel) + ", " + std::to_string(note);
    std::string off = "Note_off_c, " + std::to_string(channel) + ", " + std::to_string(note);
    csv += record(track, time, on + ", " + std::to_string(40 + i % 80));
    if (i % 5 == 0) {
      csv += record(track, time, "Control_c, " + std::to_string(channel) + ", 7, 90");
    }
    csv += record(track, time + length, off + ", 0");
    time += step;
  }
  csv += record(track, time + length, "End_track");
  return csv;
}

TEST_F(Render, ManyTempoChangesSpreadOverTracks) {
  // 40 tempo changes in three of four tracks, notes everywhere, running status, pitch bends,
  // program changes and a SysEx message.
  std::string csv = header(1, 4, 480);
  csv += record(1, 0, "Start_track") + record(1, 0, "Tempo, 600000");
  for (int i = 1; i <= 20; i++) {
    csv += record(1, i * 311L, "Tempo, " + std::to_string(300000 + 29989L * i));
  }
  csv += record(1, 7000, "End_track");
  csv += note_track(2, 0, 0, 173, 160, 60, 6, 410000);
  csv += note_track(3, 1, 55, 241, 90, 40, 4, 520000);
  csv += record(4, 0, "Start_track") + record(4, 0, "Program_c, 2, 19");
  for (int i = 0; i < 30; i++) {
    csv += record(4, 100L + i * 97, "Pitch_bend_c, 2, " + std::to_string(8192 + i * 211));
  }
  csv += record(4, 3000, "System_exclusive, 5, 126, 127, 9, 1, 247");
  csv += record(4, 3001, "Channel_aftertouch_c, 2, 33");
  csv += record(4, 9000, "End_track") + END_OF_FILE;
  compare_csv("TEMPOS", csv);
  // csvmidi wrote the 30 pitch bends in a row with running status: their status byte once.
  std::string file = box_.read_file("TEMPOS.mid");
  EXPECT_LT(std::count(file.begin(), file.end(), '\xE2'), 5);
}

TEST_F(Render, WrittenOutRitardando) {
  std::string csv = header(1, 2, 96);
  csv += record(1, 0, "Start_track");
  for (int i = 0; i < 24; i++) {
    csv += record(1, i * 96L, "Tempo, " + std::to_string(500000 + 40000L * i));
  }
  csv += record(1, 24 * 96, "End_track");
  csv += note_track(2, 3, 0, 48, 40, 48, 0, 0) + END_OF_FILE;
  compare_csv("RITARD", csv);
}

TEST_F(Render, SmpteDivisions) {
  // 25 frames of 40 ticks and 29.97 frames of 80 ticks (the division word as csvmidi takes
  // it); their tempo events do not time anything.
  for (long division : {0xE728L, 0xE350L}) {
    std::string csv = header(1, 2, division);
    csv += record(1, 0, "Start_track") + record(1, 0, "Tempo, 250000") +
           record(1, 1000, "Tempo, 900000") + record(1, 5000, "End_track");
    csv += note_track(2, 4, 7, 333, 200, 15, 0, 0) + END_OF_FILE;
    compare_csv("SMPTE" + std::to_string(division & 0xFF), csv);
  }
}

TEST_F(Render, Format2PlaysItsPatternsOneAfterAnother) {
  std::string csv = header(2, 3, 192);
  csv += note_track(1, 0, 0, 192, 96, 8, 3, 400000);
  csv += note_track(2, 1, 96, 100, 50, 10, 0, 0);  // the first tempo again
  csv += note_track(3, 2, 0, 64, 64, 6, 2, 700000) + END_OF_FILE;
  compare_csv("PATTERNS", csv);
}

TEST_F(Render, BytesAfterTheLastTrackAreIgnored) {
  std::string csv = header(0, 1, 120) + note_track(1, 9, 0, 30, 20, 12, 5, 450000) + END_OF_FILE;
  box_.write_file("PADDED.csv", csv);
  tool(CSVMIDI, {"-z", "PADDED.csv", "PADDED.mid"});
  std::string padded = box_.read_file("PADDED.mid") + "\x1A\x1A\x1A" + std::string(13, '\0');
  box_.write_file("PADDED.mid", padded);
  expect_same(render({"render", "PADDED.mid"}), reference("PADDED.mid"), "PADDED");
}

TEST_F(Render, AbcTunesWithVoicesAndTempoChanges) {
  const std::string tunes[] = {
      // Two voices, the tempo changing at bar lines and inside a bar.
      "X:1\nT:Slowing down\nM:4/4\nL:1/8\nQ:1/4=120\nK:G\nV:1\n"
      "GABc dedB|[Q:1/4=100]dcAF G4|[Q:1/4=80]GABc [Q:1/4=70]dedB|[Q:1/4=60]dcAF G4|]\n"
      "V:2\nG,4 D,4|D,4 G,4|G,4 D,4|D,4 G,4|]\n",
      // Three voices, triplets, ties and a tempo change in every bar.
      "X:2\nT:Rallentando\nM:3/4\nL:1/8\nQ:1/4=132\nK:Dm\nV:1\n"
      "(3DEF A2 d2|[Q:1/4=124]c2 A2 F2|[Q:1/4=116]G2 E2 C2|[Q:1/4=108]D6-|"
      "[Q:1/4=100]D2 F2 A2|[Q:1/4=92]d2 c2 B2|[Q:1/4=84]A2 G2 E2|[Q:1/4=76]D6|]\n"
      "V:2\nD,6|F,6|C,6|D,6|D,6|B,,6|A,,6|D,6|]\n"
      "V:3\nz2 A,2 A,2|z2 F,2 F,2|z2 G,2 G,2|z2 F,2 F,2|z2 A,2 A,2|z2 G,2 G,2|z2 E,2 E,2|F,6|]\n",
  };
  for (size_t i = 0; i < sizeof tunes / sizeof tunes[0]; i++) {
    std::string name = "TUNE" + std::to_string(i + 1);
    box_.write_file(name + ".abc", tunes[i]);
    tool(ABC2MIDI, {name + ".abc", "-o", name + ".mid"});
    expect_same(render({"render", name + ".mid"}), reference(name + ".mid"), name);
  }
}

// The last line's time: render's end.
long end_of(const std::string& rendered) {
  std::vector<Item> items = items_of(rendered);
  return items.empty() || items.back().what != "end" ? -1 : static_cast<long>(items.back().ms);
}

std::string line_of(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key);
  size_t end = text.find('\n', at + 1);
  return at == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
}

TEST_F(Render, TheDriversClockAgreesWithRender) {
  // MIDI of 1000 s: playing half way, ended at render's end with the time stopped there.
  std::string csv = header(1, 2, 96) + record(1, 0, "Start_track") +
                    record(1, 100, "Tempo, 16000000") + record(1, 6100, "End_track") +
                    note_track(2, 0, 0, 10, 5, 10, 0, 0) + END_OF_FILE;
  box_.write_file("LONG.csv", csv);
  tool(CSVMIDI, {"-z", "LONG.csv", "LONG.mid"});
  long end = end_of(render({"render", "LONG.mid"}));
  ASSERT_GT(end, 600000);
  ASSERT_EQ(box_.run("music", {"/START:LONG.MID"}).status, 0);
  ASSERT_EQ(box_.run("nimba", {"advance", std::to_string(end / 2)}).status, 0);
  std::string status = box_.run("nimba", {"status"}).out;
  EXPECT_EQ(line_of(status, "midi music:").rfind("midi music: LONG.MID, ", 0), 0u) << status;
  EXPECT_NE(line_of(status, "midi music:").find(", playing, "), std::string::npos) << status;
  ASSERT_EQ(box_.run("nimba", {"advance", std::to_string(end)}).status, 0);
  status = box_.run("nimba", {"status"}).out;
  EXPECT_NE(line_of(status, "midi music:")
                .find(", ended, " + std::to_string(end) + " ms of " + std::to_string(end)),
            std::string::npos)
      << status;

  // FM: markers and OPL writes; the status shows render's marker, then the end.
  ASSERT_EQ(box_.run("nimba", {"make-sqx", "FM.SQX", "96", "0:opl:0x20:0x01", "96:7",
                               "0:opl:0xA0:0x98", "60000:opl:0xB0:0x31", "30000:9", "30000:end"})
                .status,
            0);
  // (A tempo would take effect a moment after the start, as MUSIC sends it; render sets it at
  // the start. The repeat count times nothing until the end.)
  std::string rendered = render({"render", "FM.SQX", "--repeat", "1"});
  std::vector<Item> items = items_of(rendered);
  ASSERT_EQ(items.size(), 11u) << rendered;
  EXPECT_EQ(items[1].what, "marker 7");
  EXPECT_EQ(items[4].what, "marker 9");
  EXPECT_EQ(items[6].what, "marker 7") << "the second pass";
  long fm_end = end_of(rendered);
  ASSERT_EQ(box_.run("music", {"/START:FM", "/REPEAT:1"}).status, 0);
  // Marker 9 stands for 312 s of the music.
  ASSERT_EQ(
      box_.run("nimba", {"advance", std::to_string(static_cast<long>(items[4].ms) + 1000)}).status,
      0);
  status = box_.run("nimba", {"status"}).out;
  EXPECT_NE(line_of(status, "fm music:").find(", playing, "), std::string::npos) << status;
  EXPECT_NE(line_of(status, "fm music:").find("marker 9"), std::string::npos) << status;
  ASSERT_EQ(box_.run("nimba", {"advance", std::to_string(fm_end)}).status, 0);
  status = box_.run("nimba", {"status"}).out;
  EXPECT_EQ(line_of(status, "fm music:")
                .rfind("fm music: FM.SQX, 52 bytes, ended, " + std::to_string(fm_end) + " ms, ", 0),
            0u)
      << status;
}

TEST_F(Render, SqxItemsTempoTransposeAndRefusals) {
  ASSERT_EQ(box_.run("nimba", {"make-sqx", "T.SQX", "100", "0:opl:0x105:0x21", "0:opl:0xA3:0x98",
                               "100:opl:0xB3:0x31", "50:3", "0:end"})
                .status,
            0);
  EXPECT_EQ(render({"render", "T.SQX"}),
            "0 opl 105 21\n0 opl 0a3 98\n1000 opl 0b3 31\n1500 marker 3\n1500 end\n");
  // 150 % of 100 ticks a second, an octave down: A0 alone goes down with block 0 (the number
  // halves), then with its B0 the block goes from 4 to 3.
  EXPECT_EQ(render({"render", "T.SQX", "--tempo", "150", "--transpose", "-12"}),
            "0 opl 105 21\n0 opl 0a3 4c\n667 opl 0a3 98\n667 opl 0b3 2d\n1000 marker 3\n"
            "1000 end\n");
  const std::vector<std::vector<std::string>> refused = {
      {"render"},
      {"render", "T.SQX", "--tempo"},
      {"render", "T.SQX", "--transpose", "13"},
      {"render", "T.SQX", "--speed", "2"},
      {"make-sqx", "B.SQX", "100", "0:opl:0x200:1"},
      {"make-sqx", "B.SQX", "100", "0:opl:0x20:256"},
      {"make-sqx", "B.SQX", "100", "0:opl:0x20"},
      {"make-sqx", "B.SQX", "100", "0:65535"},
  };
  for (const auto& words : refused) {
    Result result = box_.run("nimba", words);
    EXPECT_EQ(result.status, 2) << words.back() << "\n" << process::describe(result);
  }
  box_.write_file("BAD.MID", "MThd");
  Result bad = box_.run("nimba", {"render", "BAD.MID"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "nimba: 'BAD.MID' is damaged (detail 15)\n");
  Result missing = box_.run("nimba", {"render", "NONE.SQX"});
  EXPECT_EQ(missing.err, "nimba: 'NONE.SQX' cannot be opened (detail 10)\n");
  // render leaves the driver's own state alone: it is never created.
  EXPECT_EQ(access(box_.state_path().c_str(), F_OK), -1);
}

}  // namespace

// What the FM music tests share: MIDI files written as Debian's csvmidi takes them (one track,
// a tick a millisecond), `nimba` run in a sandbox, and its OPL writes read back.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/required.h"

namespace fm_test {

const char* const CSVMIDI = "/usr/bin/csvmidi";

// One MIDI track of events at times in milliseconds (division 500 at the first tempo, 120
// beats a minute: a tick lasts 1 ms), in csvmidi's words ("Note_on_c, 0, 60, 100").
class Song {
 public:
  void at(long ms, const std::string& event) { events_.push_back({ms, events_.size(), event}); }
  void note(long ms, long length, int channel, int note, int velocity = 100) {
    std::string key = std::to_string(channel) + ", " + std::to_string(note);
    at(ms, "Note_on_c, " + key + ", " + std::to_string(velocity));
    at(ms + length, "Note_off_c, " + key + ", 0");
  }
  void program(long ms, int channel, int program) {
    at(ms, "Program_c, " + std::to_string(channel) + ", " + std::to_string(program));
  }
  void control(long ms, int channel, int controller, int value) {
    at(ms, "Control_c, " + std::to_string(channel) + ", " + std::to_string(controller) + ", " +
               std::to_string(value));
  }
  void bend(long ms, int channel, int value) {
    at(ms, "Pitch_bend_c, " + std::to_string(channel) + ", " + std::to_string(value));
  }
  void marker(long ms, const std::string& text) { at(ms, "Marker_t, \"" + text + "\""); }

  std::string csv() const {
    std::vector<Event> sorted = events_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Event& a, const Event& b) { return a.ms < b.ms; });
    long last = sorted.empty() ? 0 : sorted.back().ms;
    std::string text = "0, 0, Header, 0, 1, 500\n1, 0, Start_track\n";
    for (const Event& event : sorted) {
      text += "1, " + std::to_string(event.ms) + ", " + event.text + "\n";
    }
    return text + "1, " + std::to_string(last) + ", End_track\n0, 0, End_of_file\n";
  }

 private:
  struct Event {
    long ms;
    size_t order;
    std::string text;
  };
  std::vector<Event> events_;
};

// One line of `nimba render`: its time and what it is ("opl 0b0 31", "marker 1", "end").
struct Item {
  long ms;
  std::string what;
};

inline std::vector<Item> items_of(const std::string& text) {
  std::vector<Item> items;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    items.push_back({atol(line.substr(0, blank).c_str()), line.substr(blank + 1)});
  }
  return items;
}

class FmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS(access(CSVMIDI, X_OK) == 0 ? "" : std::string(CSVMIDI) + " is missing",
                  "run scripts/setup test");
  }

  // `nimba WORDS`, which must succeed; its standard output.
  std::string nimba(const std::vector<std::string>& words) {
    process::Result result = box_.run("nimba", words);
    EXPECT_EQ(result.status, 0) << process::describe(result);
    EXPECT_EQ(result.err, "") << process::describe(result);
    return result.out;
  }

  // The MIDI file `name` of `song`, by csvmidi.
  void write_midi(const std::string& name, const Song& song) {
    box_.write_file(name + ".csv", song.csv());
    process::Command command;
    command.program = CSVMIDI;
    command.words = {name + ".csv", name};
    command.folder = box_.folder();
    process::Result result = process::run(command);
    ASSERT_EQ(result.status, 0) << process::describe(result);
  }

  process::Sandbox box_;
};

}  // namespace fm_test

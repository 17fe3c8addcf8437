// Runs programs for the tests: the built ones as a user would (words, standard input, a private
// state file and working folder), and any other with its words, folder and environment; gives
// back what they printed and how they ended.
#pragma once

#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace process {

// How a run ended and what it printed.
struct Result {
  std::string out;
  std::string err;
  int status;  // the exit status, or 128 + the signal that ended it
  // With Input::terminal: what the terminal showed (its echo), and whether echo and line
  // editing were on again once the program had ended.
  std::string echoed;
  bool terminal_restored = false;
};

// What the run reads on standard input: `bytes`, written after `delay_ms`; the input ends
// afterwards unless `keep_open` (then it ends when the program does). With `terminal` standard
// input is a pseudo-terminal in its usual mode (echo, line editing) instead of a pipe, and it
// stays open. A non-zero `signal_number` is sent to the program right after the bytes.
struct Input {
  std::string bytes;
  int delay_ms = 0;
  bool keep_open = false;
  bool terminal = false;
  int signal_number = 0;
};

// One program to run: its path, its words, the folder it runs in and environment entries
// (NAME=VALUE) that replace or add to this process's own. A run that takes longer than
// `limit_ms` is killed (its status then tells the signal).
struct Command {
  std::string program;
  std::vector<std::string> words;
  std::string folder;
  std::vector<std::string> environment;
  int limit_ms = 60000;
};

// Runs `command` with `input` on its standard input.
Result run(const Command& command, const Input& input = Input());

// The path of the built program `name`: in $BIN_DIR, which the build's test set-up names.
std::string built_program(const std::string& name);

// The state file's entry for the environment: NIMBA_STATE=`path`.
std::string state_entry(const std::string& path);

// A folder of its own with the stand-in's state file in it; every run works there.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Runs $BIN_DIR/`program` (or `program` itself, when it is an absolute path) with `words` in
  // the folder, NIMBA_STATE naming the state file.
  Result run(const std::string& program, const std::vector<std::string>& words,
             const Input& input = Input()) const;

  const std::string& folder() const { return folder_.path(); }
  std::string state_path() const { return folder_.file("state"); }

  // A file's bytes, and writing a file in the folder.
  std::string read_file(const std::string& name) const;
  void write_file(const std::string& name, const std::string& bytes) const;

 private:
  test_support::TempFolder folder_;
};

// A result shown for a failure message: status, then both outputs with escapes.
std::string describe(const Result& result);

}  // namespace process

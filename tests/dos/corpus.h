// The scenario corpus of tests/corpus: its file format, and running a scenario file on the Linux
// programs and on the DOS programs in DOSBox.
//
// A corpus file holds scenarios. Each begins with "scenario NAME" and runs its steps in order in
// a folder of its own, with no driver loaded at the start:
//   nimba WORDS...            the stand-in driver's control (load, unload, reset, fail, advance),
//                             `nimba` on Linux, NIMBA.COM on DOS; it must end with status 0
//   file NAME make-sqx|make-midi ARGS...   a music file written by `nimba make-...`
//   bytes NAME HEX...         a file of the given bytes
//   keys CODE...              keys (decimal character codes) for the next run: its standard
//                             input on Linux, the BIOS keyboard buffer on DOS
//   run mixctl|music WORDS... one run of a program, followed by the lines it must print, each
//                             written "> TEXT" (">" alone for an empty line), and by
//                             "status N", its exit status
// In TEXT, "\b" stands for a backspace, "\s" for a blank (lines may not end with a blank in the
// file), "\\" for a backslash and a final "\c" for no line end. Lines starting with "#" and
// empty lines are comments.
#pragma once

#include <string>
#include <vector>

namespace corpus {

struct Step {
  enum Kind { NIMBA, FILE_MADE, BYTES, KEYS, RUN } kind;
  int line;                        // in the corpus file
  std::vector<std::string> words;  // the words after the step's keyword
  std::string expected;            // RUN: the output
  int status = 0;                  // RUN: the exit status
};

struct Scenario {
  std::string name;
  int line;
  std::vector<Step> steps;
};

// Reads a corpus file; gives "" or the first error as "FILE:LINE: what".
std::string parse(const std::string& path, std::vector<Scenario>* scenarios);

// The .txt files of `folder`, sorted.
std::vector<std::string> files_in(const std::string& folder);

// Runs every scenario on the Linux programs in `bin_dir`; each mismatch is one entry.
std::vector<std::string> run_linux(const std::vector<Scenario>& scenarios,
                                   const std::string& bin_dir);

// Runs every scenario in one DOSBox session on the .COM files in `dos_dir` (the music files are
// made with the Linux `nimba` of `bin_dir`); each mismatch is one entry.
std::vector<std::string> run_dos(const std::vector<Scenario>& scenarios, const std::string& bin_dir,
                                 const std::string& dos_dir);

}  // namespace corpus

// The transcripts of a guide (a Markdown file), and running them: the ```console blocks on the
// Linux programs, the blocks of DOS prompts on the DOS programs in DOSBox.
//
// A ```console block is a Linux transcript: its "$ " lines are commands, the lines under each are
// what it prints (standard output and standard error). A fenced block whose first line begins
// with the DOS prompt "C:\>" is a DOS transcript: the rest of each such line is a command, the
// lines under it what it prints. In both, a line "..." stands for any number of lines left out;
// a printed line is compared as a terminal shows it: a backspace moves back one place, and blanks
// at its end do not show. A block of any other kind
// with a "$ " or "C:\>" line in it is an error, so that no transcript goes unchecked.
//
// The transcripts of one guide run in order: what one leaves (the driver's state, files), the
// next one finds. On Linux each runs in a bash of its own, in a private folder with a private
// state file and home, the built programs first on the PATH, and the wall clock held still, so
// that the stand-in driver's clock moves only by `nimba advance`. On DOS all of a guide's
// transcripts run in one DOSBox session, in a folder with the DOS programs and the DOS package's
// sample tune; an EXIT, which leaves DOSBox, ends its transcript and is not run.
#pragma once

#include <string>
#include <vector>

namespace guide {

struct Command {
  int line;                           // in the guide
  std::string text;                   // as typed, without the prompt
  std::vector<std::string> expected;  // the lines shown under it
};

struct Transcript {
  enum System { LINUX, DOS } system;
  int line;  // of the block's opening fence
  std::vector<Command> commands;
};

// The transcripts of the guide `text`, read from `name`; gives "" or the first error as
// "NAME:LINE: what".
std::string parse(const std::string& name, const std::string& text,
                  std::vector<Transcript>* transcripts);

// Whether `printed` (LF line ends) shows as the lines `expected`, "..." lines matching any number
// of lines.
bool matches(const std::vector<std::string>& expected, const std::string& printed);

// The lines, each with a line end.
std::string joined(const std::vector<std::string>& lines);

// Where the Linux transcripts find what they run.
struct LinuxSetup {
  std::string bin_dir;     // the built mixctl, music and nimba
  std::string held_clock;  // the library that holds the wall clock still (LD_PRELOAD)
  bool keep = true;        // whether the folder is kept after a mismatch, for a look at it
};

// Runs the Linux transcripts of guide `name` in order; each mismatch is one entry.
std::vector<std::string> run_linux(const std::string& name,
                                   const std::vector<Transcript>& transcripts,
                                   const LinuxSetup& setup);

// Where the DOS transcripts find what they run.
struct DosSetup {
  std::string dos_dir;  // the built .COM files
  std::string tune;     // the DOS package's sample tune, TUNE.SQX
  bool keep = true;     // whether the session's folder is kept after a mismatch
};

// Runs the DOS transcripts of guide `name` in one DOSBox session; each mismatch is one entry.
std::vector<std::string> run_dos(const std::string& name,
                                 const std::vector<Transcript>& transcripts, const DosSetup& setup);

}  // namespace guide

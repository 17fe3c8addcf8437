// The scenario corpus: parsing, and running it on Linux and in DOSBox.
#include "dos/corpus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "dos/dosbox.h"
#include "support/process.h"
#include "support/temp_folder.h"

namespace corpus {

namespace {

using dosbox::copy_file;

// A Linux run that takes longer than this has hung (a wait that nothing ends).
const int RUN_SECONDS = 30;
// One DOSBox session for a whole corpus file.
const int SESSION_SECONDS = 120;
// DOSBox's shell hands a program at most 126 characters after its name.
const size_t TAIL_MAX = 126;

// Words part at any run of blanks or tabs, so join() gives them back with single blanks; an empty
// text gives no words.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    words.push_back(word);
  }
  return words;
}

// Starts at index `from`, so `from` = 1 leaves out a program or file name. A `from` at or past the
// end gives "": join({"mixctl"}, 1) is empty.
std::string join(const std::vector<std::string>& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); i++) {
    text += (i > from ? " " : "") + words[i];
  }
  return text;
}

// The text of a "> TEXT" line with its escapes resolved; false on a bad escape.
bool unescape(const std::string& text, std::string* out, bool* line_end) {
  *line_end = true;
  // Appends to *out without clearing it, so the caller passes an empty string. On a bad escape
  // *out keeps what was read up to there.
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // A lone backslash at the end of the text escapes nothing and counts as an error.
    if (i + 1 >= text.size()) {
      return false;
    }
    // Steps over the escape letter, so that the loop does not copy it as text. "a\sb" therefore
    // gives the three characters "a b".
    char c = text[++i];
    if (c == 'b') {
      *out += '\b';
    } else if (c == 's') {
      *out += ' ';
    } else if (c == '\\') {
      *out += '\\';
    } else if (c == 'c' && i + 1 == text.size()) {
      *line_end = false;
    } else {
      // Lands here for unknown letters and also for a "\c" that is not the last thing in the text,
      // since text after it would contradict the missing line end.
      return false;
    }
  }
  return true;
}

// Output as a failure message shows it: control characters escaped.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The real line break after the visible \n keeps a long output readable line by line in the
    // message.
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == ' ') {
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// What one Linux run leaves for compare(): the captured output and how the process ended.
struct Outcome {
  std::string out;
  int status;  // the exit status, or 128 + the signal that ended it (a run that hung is killed)
};

// Runs `argv` in `folder` with the stand-in's state there, `input` on its standard input.
Outcome run_process(const std::string& folder, const std::vector<std::string>& argv,
                    const std::string& input) {
  // argv[0] is the program, so `argv` must not be empty. Calls with the same `folder` share one
  // state entry, which is how a nimba step affects the mixctl or music run after it.
  process::Command command;
  command.program = argv[0];
  command.words.assign(argv.begin() + 1, argv.end());
  command.folder = folder;
  command.environment = {process::state_entry(folder + "/state")};
  command.limit_ms = RUN_SECONDS * 1000;
  process::Input keys;
  keys.bytes = input;
  process::Result result = process::run(command, keys);
  return {result.out, result.status};
}

// Reads hex words from index `from` on: "1F" becomes byte 31. The file is opened in binary mode so
// the bytes go out unchanged.
bool write_bytes(const std::string& path, const std::vector<std::string>& hex, size_t from) {
  std::string bytes;
  for (size_t i = from; i < hex.size(); i++) {
    bytes += static_cast<char>(strtoul(hex[i].c_str(), nullptr, 16));
  }
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Decimal codes become one byte each: {"65", "13"} gives "A" and a carriage return. run_dos() does
// not use this, it hands the codes to PUTKEYS as text.
std::string keys_of(const std::vector<std::string>& codes) {
  std::string bytes;
  for (const std::string& code : codes) {
    bytes += static_cast<char>(atoi(code.c_str()));
  }
  return bytes;
}

std::string where(const Scenario& scenario, const Step& step) {
  return scenario.name + " (line " + std::to_string(step.line) + ")";
}

// Makes the scenario's files in `folder`; "" or what went wrong.
std::string make_files(const Scenario& scenario, const std::string& folder,
                       const std::string& bin_dir) {
  // Goes through all steps before any other step runs, so a file exists from the start of the
  // scenario even when its step stands after a run. The first failure ends the work.
  for (const Step& step : scenario.steps) {
    if (step.kind == Step::FILE_MADE) {
      // The corpus line names the file first, but nimba wants the command first: "file A.MID
      // make-midi X" runs `nimba make-midi A.MID X`. parse() has made sure that both words exist.
      std::vector<std::string> argv = {bin_dir + "/nimba", step.words[1], step.words[0]};
      argv.insert(argv.end(), step.words.begin() + 2, step.words.end());
      Outcome made = run_process(folder, argv, "");
      if (made.status != 0) {
        return where(scenario, step) + ": nimba " + step.words[1] + " failed";
      }
    } else if (step.kind == Step::BYTES &&
               !write_bytes(folder + "/" + step.words[0], step.words, 1)) {
      return where(scenario, step) + ": cannot write " + step.words[0];
    }
  }
  return "";
}

// Compares one run's output (CR LF already read as LF) and status with the step's.
void compare(const Scenario& scenario, const Step& step, const std::string& system,
             const std::string& out, int status, std::vector<std::string>* errors) {
  // Output and status are checked independently, so one run can add two entries.
  if (out != step.expected) {
    errors->push_back(where(scenario, step) + ", " + system + ": run " + join(step.words, 0) +
                      "\nprinted:\n" + shown(out) + "\nexpected:\n" + shown(step.expected));
  }
  // On DOS the status comes from read_status(), which tells 0 to 15 apart, gives 16 for anything
  // higher and -1 for an unreadable file. A status that is to match exactly on both systems has to
  // lie in 0 to 15.
  if (status != step.status) {
    errors->push_back(where(scenario, step) + ", " + system + ": run " + join(step.words, 0) +
                      " ended with status " + std::to_string(status) + ", expected " +
                      std::to_string(step.status));
  }
}

// Works on its own copy of the text. The cast to unsigned char is needed because toupper() is
// undefined for negative values other than EOF.
std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

// Reads line by line with two pieces of state: `run`, the run that output lines belong to, and
// `status_seen`, false from a run until its status line. It stops at the first error, and the
// scenarios read before it stay in *scenarios.
std::string parse(const std::string& path, std::vector<Scenario>* scenarios) {
  std::ifstream in(path);
  if (!in) {
    return path + ": cannot be read";
  }
  std::string line;
  int number = 0;
  Step* run = nullptr;  // the run whose output lines and status follow
  // Starts true because no run is waiting for its status yet.
  bool status_seen = true;
  // Captures `number` by reference, so a message names the line being read at the time of the
  // call.
  auto error = [&](const std::string& what) {
    return path + ":" + std::to_string(number) + ": " + what;
  };
  while (std::getline(in, line)) {
    number++;
    // Checked before comments are skipped, so it holds for those lines too. A blank at the end
    // would be invisible in the file, yet part of the expected output.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      return error("line ends with a blank (write \\s)");
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // Output lines are handled before the split into words, which would lose the blanks inside the
    // text.
    if (line[0] == '>') {
      if (run == nullptr || status_seen) {
        return error("output line outside a run");
      }
      std::string text;
      bool line_end;
      if (line.size() > 1 && line[1] != ' ') {
        return error("write \"> TEXT\"");
      }
      // Drops the "> " in front. A bare ">" has no text and, with the line end added below,
      // expects one empty line.
      if (!unescape(line.size() > 2 ? line.substr(2) : "", &text, &line_end)) {
        return error("bad escape");
      }
      // Lines add up in order: "> a" and then "> b\c" expect "a\nb". A run without output lines
      // expects no output at all.
      run->expected += text + (line_end ? "\n" : "");
      continue;
    }
    std::vector<std::string> words = split(line);
    std::string keyword = words[0];
    words.erase(words.begin());
    if (keyword == "scenario") {
      if (!status_seen) {
        return error("the run before has no status");
      }
      if (words.size() != 1) {
        return error("scenario takes one name");
      }
      scenarios->push_back({words[0], number, {}});
      // The next scenario has no run yet. This also drops a pointer into the steps of the scenario
      // before.
      run = nullptr;
      continue;
    }
    if (scenarios->empty()) {
      return error("step before the first scenario");
    }
    if (keyword == "status") {
      // A second status for the same run is refused too, because the first one has set
      // status_seen.
      if (run == nullptr || status_seen || words.size() != 1) {
        return error("status belongs after a run and takes one number");
      }
      run->status = atoi(words[0].c_str());
      status_seen = true;
      continue;
    }
    // Output lines and the status were dealt with above, so any other step reaching this point
    // while a run is open means that its status was left out.
    if (!status_seen) {
      return error("the run before has no status");
    }
    // The kind is a placeholder until the keyword is known; an unknown keyword returns before the
    // step is stored.
    Step step{Step::NIMBA, number, words, "", 0};
    if (keyword == "nimba") {
      step.kind = Step::NIMBA;
    } else if (keyword == "file") {
      // Only the name and the make command are checked here; whether the remaining arguments suit
      // nimba shows when make_files() runs it.
      if (words.size() < 2 || (words[1] != "make-sqx" && words[1] != "make-midi")) {
        return error("file takes NAME make-sqx|make-midi ARGS");
      }
      step.kind = Step::FILE_MADE;
    } else if (keyword == "bytes") {
      if (words.empty()) {
        return error("bytes takes NAME HEX...");
      }
      step.kind = Step::BYTES;
    } else if (keyword == "keys") {
      step.kind = Step::KEYS;
    } else if (keyword == "run") {
      if (words.empty() || (words[0] != "mixctl" && words[0] != "music")) {
        return error("run takes mixctl or music and its words");
      }
      // Built the way run_dos() writes the command, with the blank after the program name counted.
      // The words and the blanks between them can thus take 125 characters: 1 + 125 = 126.
      std::string tail = " " + join(words, 1);
      if (tail.size() > TAIL_MAX) {
        return error("the command line is longer than DOS allows");
      }
      // DOS's shell would take these characters as redirections or a pipe. They are refused for
      // both systems, so that one corpus line means the same on each.
      if (tail.find_first_of("<>|") != std::string::npos) {
        return error("DOS cannot pass <, > or | to a program");
      }
      step.kind = Step::RUN;
      // From here on, only output lines, comments and empty lines may come before the status line.
      status_seen = false;
    } else {
      return error("unknown step '" + keyword + "'");
    }
    scenarios->back().steps.push_back(step);
    // Must point at the stored copy, not at the local `step`, and be set after the push_back,
    // which can move the steps in memory. Any other kind of step closes the run to further output
    // lines.
    run = step.kind == Step::RUN ? &scenarios->back().steps.back() : nullptr;
  }
  // The loop notices a missing status only at a following step or scenario, so the end of the file
  // needs its own check.
  if (!status_seen) {
    return path + ": the last run has no status";
  }
  return "";
}

// A folder that cannot be opened gives an empty list, the same as a folder without .txt files.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return files;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // More than four characters, so that a file called just ".txt" is left out and a name remains
    // once the extension is cut off.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
      files.push_back(folder + "/" + name);
    }
  }
  closedir(dir);
  // readdir() promises no order; sorting keeps the order of the tests the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> run_linux(const std::vector<Scenario>& scenarios,
                                   const std::string& bin_dir) {
  std::vector<std::string> errors;
  for (const Scenario& scenario : scenarios) {
    test_support::TempFolder temp("corpus-linux");
    const std::string& folder = temp.path();
    // Remembered so that the end of the loop can tell whether this scenario added errors.
    size_t before = errors.size();
    std::string made = make_files(scenario, folder, bin_dir);
    if (!made.empty()) {
      errors.push_back(made);
      continue;
    }
    // A missing state file stands for a loaded driver: every scenario starts without one.
    Outcome unloaded = run_process(folder, {bin_dir + "/nimba", "unload"}, "");
    if (unloaded.status != 0) {
      errors.push_back(scenario.name + ": nimba unload ended with status " +
                       std::to_string(unloaded.status));
      continue;
    }
    // Holds the keys for the next run. A second keys step before that run replaces the first
    // instead of adding to it.
    std::string keys;
    for (const Step& step : scenario.steps) {
      if (step.kind == Step::NIMBA) {
        std::vector<std::string> argv = {bin_dir + "/nimba"};
        argv.insert(argv.end(), step.words.begin(), step.words.end());
        Outcome outcome = run_process(folder, argv, "");
        // A failed nimba step is noted and the scenario goes on, so mismatches reported after it
        // may be its consequences.
        if (outcome.status != 0) {
          errors.push_back(where(scenario, step) + ", Linux: nimba " + join(step.words, 0) +
                           " ended with status " + std::to_string(outcome.status));
        }
      } else if (step.kind == Step::KEYS) {
        keys = keys_of(step.words);
      } else if (step.kind == Step::RUN) {
        std::vector<std::string> argv = {bin_dir + "/" + step.words[0]};
        argv.insert(argv.end(), step.words.begin() + 1, step.words.end());
        Outcome outcome = run_process(folder, argv, keys);
        // Keys serve one run; a later run without a keys step of its own gets empty input.
        keys.clear();
        compare(scenario, step, "Linux", outcome.out, outcome.status, &errors);
      }
    }
    // Keeps the folder of a failed scenario for inspection and names it once, in that scenario's
    // last entry.
    if (errors.size() != before) {
      temp.keep();
      errors.back() += "\n(the scenario's folder: " + folder + ")";
    }
  }
  return errors;
}

// Works in two passes around one session: the first writes the batch lines of all scenarios, the
// second reads the files they left. Both derive folder and file names from the same scenario and
// step positions, so a change to the naming must be made in both.
std::vector<std::string> run_dos(const std::vector<Scenario>& scenarios, const std::string& bin_dir,
                                 const std::string& dos_dir) {
  std::vector<std::string> errors;
  test_support::TempFolder temp("corpus-dos");
  const std::string& session = temp.path();
  // All four programs are tried before giving up, so one test run lists everything that is not
  // built.
  for (const char* program : {"MIXCTL.COM", "MUSIC.COM", "NIMBA.COM", "PUTKEYS.COM"}) {
    if (!copy_file(dos_dir + "/" + program, session + "/" + program)) {
      errors.push_back(dos_dir + "/" + program + " is not built");
    }
  }
  if (!errors.empty()) {
    return errors;
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < scenarios.size(); i++) {
    const Scenario& scenario = scenarios[i];
    // Numbered folders such as S1 and S2 fit DOS's short file names, whatever the scenario is
    // called.
    std::string name = "S" + std::to_string(i + 1);
    std::string folder = session + "/" + name;
    mkdir(folder.c_str(), 0755);
    std::string made = make_files(scenario, folder, bin_dir);
    if (!made.empty()) {
      errors.push_back(made);
      continue;
    }
    lines.push_back("CD \\" + name);
    std::string keys;
    for (size_t j = 0; j < scenario.steps.size(); j++) {
      const Step& step = scenario.steps[j];
      // Counts all steps, not just runs, so file names stay distinct within the folder. If step 3
      // is a run, it leaves K3.TXT, O3.TXT and S3.TXT; if it is a nimba step, N3.TXT and T3.TXT.
      std::string n = std::to_string(j + 1);
      if (step.kind == Step::NIMBA) {
        lines.push_back("C:\\NIMBA.COM " + join(step.words, 0) + ">N" + n + ".TXT");
        // Has to follow the program directly, as another program in between would replace its exit
        // status.
        for (const std::string& line : dosbox::save_status("T" + n + ".TXT")) {
          lines.push_back(line);
        }
      } else if (step.kind == Step::KEYS) {
        // Starts with a blank so that it can be put right after the program's name. Without keys
        // it stays empty and PUTKEYS gets no codes.
        keys = " " + join(step.words, 0);
      } else if (step.kind == Step::RUN) {
        // PUTKEYS first empties the keyboard buffer, then puts this run's keys into it.
        lines.push_back("C:\\PUTKEYS.COM" + keys + ">K" + n + ".TXT");
        keys.clear();
        lines.push_back("C:\\" + upper(step.words[0]) + ".COM " + join(step.words, 1) + ">O" + n +
                        ".TXT");
        // Saves the status of mixctl or music, not that of PUTKEYS, which ran before it.
        for (const std::string& line : dosbox::save_status("S" + n + ".TXT")) {
          lines.push_back(line);
        }
      }
    }
    // The next scenario starts without a driver again.
    lines.push_back("C:\\NIMBA.COM unload>UNLOAD.TXT");
    // Back to the root, where the session's folder is mounted, before the next scenario's CD.
    lines.push_back("CD \\");
  }
  // Nothing is compared when the session failed, since its result files may be missing or cut
  // short.
  std::string failure = dosbox::run(session, lines, SESSION_SECONDS);
  if (!failure.empty()) {
    errors.push_back(failure);
    return errors;
  }
  for (size_t i = 0; i < scenarios.size(); i++) {
    const Scenario& scenario = scenarios[i];
    std::string folder = session + "/S" + std::to_string(i + 1) + "/";
    for (size_t j = 0; j < scenario.steps.size(); j++) {
      const Step& step = scenario.steps[j];
      std::string n = std::to_string(j + 1);
      if (step.kind == Step::NIMBA) {
        // An unreadable status file gives -1, so a step that left no status is reported as well.
        int status = dosbox::read_status(folder + "T" + n + ".TXT");
        if (status != 0) {
          errors.push_back(where(scenario, step) + ", DOS: NIMBA " + join(step.words, 0) +
                           " ended with status " + std::to_string(status) + ": " +
                           dosbox::read_file(folder + "N" + n + ".TXT", true));
        }
      } else if (step.kind == Step::RUN) {
        // Read twice to check the line ends: "a\r\nb\r\n" has 6 bytes raw and 4 converted, and 4 +
        // 2 line ends is 6. A bare "a\n" has 2 bytes both ways, and 2 + 1 does not match.
        std::string raw = dosbox::read_file(folder + "O" + n + ".TXT", false);
        std::string out = dosbox::read_file(folder + "O" + n + ".TXT", true);
        // Every line end went out as CR LF.
        if (raw.size() !=
            out.size() + static_cast<size_t>(std::count(out.begin(), out.end(), '\n'))) {
          errors.push_back(where(scenario, step) + ", DOS: not every line ends with CR LF:\n" +
                           shown(raw));
        }
        compare(scenario, step, "DOS", out, dosbox::read_status(folder + "S" + n + ".TXT"),
                &errors);
      }
    }
  }
  // There is one folder for the whole session, so it is kept and named once, after the last error
  // of any scenario.
  if (!errors.empty()) {
    temp.keep();
    errors.back() += "\n(the session's folder: " + session + ")";
  }
  return errors;
}

}  // namespace corpus

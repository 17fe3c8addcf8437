// Headless DOSBox sessions for the tests.
#include "dos/dosbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/process.h"

namespace dosbox {

namespace {

// save_status() tests each value up to this one, and read_status() gives one more, 16, for "high".
const int HIGHEST_EXACT_STATUS = 15;
// The marker that the batch file writes last; prepare() and finished() must agree on its name.
const char* const DONE_FILE = "DONE.TXT";

}  // namespace

// The first folder with a match wins, as in a shell. Empty PATH entries are skipped, not read as
// the current folder.
std::string find_on_path(const std::string& tool) {
  const char* path = getenv("PATH");
  if (path == nullptr) {
    return "";
  }
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + tool).c_str(), X_OK) == 0) {
      return folder + "/" + tool;
    }
  }
  return "";
}

using test_support::write_file;

// Names the first missing tool only.
std::string missing_tools() {
  for (const char* tool : {"dosbox", "timeout"}) {
    if (find_on_path(tool).empty()) {
      return std::string("no '") + tool + "' on the PATH";
    }
  }
  return "";
}

std::string prepare(const std::string& folder, const std::vector<std::string>& lines,
                    const std::string& config) {
  std::string batch = "@echo off\r\n";
  for (const std::string& line : lines) {
    batch += line + "\r\n";
  }
  // Comes after the caller's lines, so the marker appears only if the shell got through them.
  batch += std::string("echo done>C:\\") + DONE_FILE + "\r\n";
  // A marker left by an earlier session in the same folder would make finished() true at once.
  unlink((folder + "/" + DONE_FILE).c_str());
  // Fixed cycles keep a session short and its speed the same on every machine; no memory
  // managers, so that the resident driver's blocks lie in plain conventional memory.
  std::string conf =
      "[sdl]\noutput=surface\n"
      "[cpu]\ncore=normal\ncycles=fixed 200000\n"
      "[dos]\nxms=false\nems=false\numb=false\n" +
      config + "[autoexec]\nmount c \"" + folder + "\"\nc:\ncall RUN.BAT\nexit\n";
  // In the settings, `config` follows the runner's own sections so that it can override them, and
  // precedes [autoexec], whose lines are run as commands. `call` brings the shell back from
  // RUN.BAT to reach `exit`, which closes DOSBox.
  if (!write_file(folder + "/RUN.BAT", batch) || !write_file(folder + "/dosbox.conf", conf)) {
    return "cannot write the batch file into " + folder;
  }
  return "";
}

bool finished(const std::string& folder) {
  return !read_file(folder + "/" + DONE_FILE, true).empty();
}

std::string run(const std::string& folder, const std::vector<std::string>& lines, int seconds,
                const std::string& config) {
  std::string prepared = prepare(folder, lines, config);
  if (!prepared.empty()) {
    return prepared;
  }
  process::Command command;
  command.program = find_on_path("timeout");
  // `timeout` ends DOSBox after `seconds` and, with -k 2, kills it 2 seconds later if it is still
  // there.
  command.words = {"-k",    "2",          std::to_string(seconds), find_on_path("dosbox"),
                   "-conf", "dosbox.conf"};
  command.folder = folder;
  command.environment = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
  // Longer than timeout's own limits, so that those act first: for 120 seconds, the end comes at
  // 120, the kill at 122 and this limit at 130.
  command.limit_ms = (seconds + 10) * 1000;
  process::Result session = process::run(command);
  // Written before the checks, so the log is there when a message points to it.
  write_file(folder + "/dosbox.log", session.out + session.err);
  // 124 is timeout's own status for a time limit reached; 137 is 128 + 9, an end by the kill
  // signal.
  if (session.status == 124 || session.status == 137 || session.status == 128 + 9) {
    return "the DOSBox session timed out after " + std::to_string(seconds) + " s";
  }
  // DOSBox can also end early without running out of time, so only the marker shows that the batch
  // file was completed.
  if (!finished(folder)) {
    return "the DOSBox session ended before the end of its batch file (see " + folder +
           "/dosbox.log)";
  }
  return "";
}

std::vector<std::string> save_status(const std::string& file) {
  // IF ERRORLEVEL n holds for n or more: the exact status is n and not n + 1. DOSBox's shell
  // opens a redirection even when the IF fails, so the status goes through a variable.
  std::vector<std::string> lines = {"set STATUS=high"};
  // For status 3, "if errorlevel 3 if not errorlevel 4" holds for n = 3 alone and sets STATUS=3. A
  // status of 16 or more fits no line and leaves "high".
  for (int n = 0; n <= HIGHEST_EXACT_STATUS; n++) {
    lines.push_back("if errorlevel " + std::to_string(n) + " if not errorlevel " +
                    std::to_string(n + 1) + " set STATUS=" + std::to_string(n));
  }
  lines.push_back("echo status %STATUS%>" + file);
  return lines;
}

int read_status(const std::string& path) {
  std::string text = read_file(path, true);
  if (text.rfind("status ", 0) != 0) {
    return -1;
  }
  std::string value = text.substr(7);
  // The echoed line ends with a line break, which would fail the digit check below.
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
    value.pop_back();
  }
  if (value == "high") {
    return HIGHEST_EXACT_STATUS + 1;
  }
  // Checked first because atoi() would turn a text without digits into 0, which reads as success.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return atoi(value.c_str());
}

std::string read_file(const std::string& path, bool crlf_to_lf) {
  std::string text = test_support::read_file(path);
  if (!crlf_to_lf) {
    return text;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // Drops a CR only right before an LF; a CR on its own is program output and stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string folder_of(const char* variable, const char* built_in) {
  const char* set = getenv(variable);
  return set != nullptr && set[0] != '\0' ? set : built_in;
}

bool copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in && out;
}

}  // namespace dosbox

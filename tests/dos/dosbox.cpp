// Headless DOSBox sessions for the tests.
#include "tests/dos/dosbox.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace dosbox {

namespace {

const int HIGHEST_EXACT_STATUS = 15;
const char* const DONE_FILE = "DONE.TXT";

bool on_path(const std::string& tool) {
  const char* path = getenv("PATH");
  if (path == nullptr) {
    return false;
  }
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + tool).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

std::string missing_tools() {
  for (const char* tool : {"dosbox", "timeout"}) {
    if (!on_path(tool)) {
      return std::string("no '") + tool + "' on the PATH";
    }
  }
  return "";
}

bool in_ci() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string run(const std::string& folder, const std::vector<std::string>& lines, int seconds) {
  std::string batch = "@echo off\r\n";
  for (const std::string& line : lines) {
    batch += line + "\r\n";
  }
  batch += std::string("echo done>C:\\") + DONE_FILE + "\r\n";
  unlink((folder + "/" + DONE_FILE).c_str());
  // Fixed cycles keep a session short and its speed the same on every machine; no memory
  // managers, so that the resident driver's blocks lie in plain conventional memory.
  std::string conf =
      "[sdl]\noutput=surface\n"
      "[cpu]\ncore=normal\ncycles=fixed 200000\n"
      "[dos]\nxms=false\nems=false\numb=false\n"
      "[autoexec]\nmount c \"" +
      folder + "\"\nc:\ncall RUN.BAT\nexit\n";
  if (!write_file(folder + "/RUN.BAT", batch) || !write_file(folder + "/dosbox.conf", conf)) {
    return "cannot write the batch file into " + folder;
  }
  std::string command =
      "cd '" + folder + "' && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -k 2 " +
      std::to_string(seconds) + " dosbox -conf dosbox.conf >dosbox.log 2>&1 </dev/null";
  int status = system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) {
    return "dosbox could not be run";
  }
  if (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137) {
    return "the DOSBox session timed out after " + std::to_string(seconds) + " s";
  }
  if (read_file(folder + "/" + DONE_FILE, true).empty()) {
    return "the DOSBox session ended before the end of its batch file (see " + folder +
           "/dosbox.log)";
  }
  return "";
}

std::vector<std::string> save_status(const std::string& file) {
  // IF ERRORLEVEL n holds for n or more: the exact status is n and not n + 1. DOSBox's shell
  // opens a redirection even when the IF fails, so the status goes through a variable.
  std::vector<std::string> lines = {"set STATUS=high"};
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
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
    value.pop_back();
  }
  if (value == "high") {
    return HIGHEST_EXACT_STATUS + 1;
  }
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return atoi(value.c_str());
}

std::string read_file(const std::string& path, bool crlf_to_lf) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  if (!crlf_to_lf) {
    return text;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string make_folder(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

void remove_folder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      remove_folder(path);
    } else {
      unlink(path.c_str());
    }
  }
  closedir(dir);
  rmdir(folder.c_str());
}

}  // namespace dosbox

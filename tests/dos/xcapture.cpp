// DOSBox in an Xvfb display, driven through its hotkeys.
#include "dos/xcapture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "dos/dosbox.h"
#include "support/process.h"

// Runs a batch file in DOSBox on an X server of its own and presses keys at its pause points. run
// starts Xvfb, waits for its socket and starts DOSBox under timeout; at each point it waits for
// the marker file that pause_point's first line writes, then sends the keys. The server is stopped
// only after the session has ended, since DOSBox draws on it. captures lists what the hotkeys left
// behind.
extern char** environ;

namespace xcapture {

const char* const OPL_CAPTURE_KEY = "ctrl+alt+F7";
const char* const WAV_CAPTURE_KEY = "ctrl+F6";

namespace {

// Display numbers tried, from a start that differs between processes.
const int FIRST_DISPLAY = 200;
const int DISPLAYS = 400;
const int POLL_MS = 50;

void sleep_ms(int ms) {
  // nanosleep takes less than a whole second in its second field: 1500 ms becomes 1 s and
  // 500000000 ns.
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Starts `argv` in `folder` with `environment` added, its output into `log`; the process id,
// or -1.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& folder, const std::string& log) {
  // The added entries come before the inherited ones, so a lookup that takes the first match finds
  // the new DISPLAY.
  std::vector<std::string> entries(environment);
  for (char** entry = environ; *entry != nullptr; entry++) {
    entries.push_back(*entry);
  }
  // These pointers lead into the strings of `argv` and `entries`, so neither may change before
  // execve; both arrays must end with a null pointer.
  std::vector<char*> args;
  for (const std::string& word : argv) {
    args.push_back(const_cast<char*>(word.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : entries) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) {
      _exit(126);
    }
    FILE* out = fopen(log.c_str(), "w");
    if (out != nullptr) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    // execve does not search the PATH, so the first word must be a path already; it returns only
    // on failure.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `ms` for `pid` to end; true when it did.
bool wait_for(pid_t pid, int ms) {
  for (int waited = 0; waited <= ms; waited += POLL_MS) {
    int status;
    // Success also reaps the child, so its id must not be waited for or signalled afterwards.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return true;
    }
    sleep_ms(POLL_MS);
  }
  return false;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  // SIGTERM gets about 3 seconds to work; after SIGKILL the wait blocks until the child is reaped.
  if (!wait_for(pid, 3000)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// xdotool with `words` on `display`; its output, "" on failure.
std::string xdotool(const std::string& display, const std::vector<std::string>& words) {
  process::Command command;
  command.program = dosbox::find_on_path("xdotool");
  command.words = words;
  command.environment = {"DISPLAY=" + display};
  command.limit_ms = 10000;
  process::Result result = process::run(command);
  return result.status == 0 ? result.out : "";
}

}  // namespace

std::string missing_tools() {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (dosbox::find_on_path(tool).empty()) {
      return std::string("no '") + tool + "' on the PATH";
    }
  }
  return "";
}

std::vector<std::string> pause_point(int n) {
  return {"echo r>R" + std::to_string(n) + ".TXT", "pause>nul"};
}

std::string run(const std::string& folder, const std::vector<std::string>& lines,
                const std::vector<std::vector<std::string>>& keys, int seconds,
                const std::string& config) {
  mkdir((folder + "/cap").c_str(), 0755);
  // A marker left by an earlier run would make its pause point look reached at once.
  for (size_t n = 0; n < keys.size(); n++) {
    unlink((folder + "/R" + std::to_string(n) + ".TXT").c_str());
  }
  std::string prepared =
      dosbox::prepare(folder, lines, "[dosbox]\ncaptures=" + folder + "/cap\n" + config);
  if (!prepared.empty()) {
    return prepared;
  }
  // A display of its own: the first free number from one that this process picks.
  int number = -1;
  for (int i = 0; i < DISPLAYS && number < 0; i++) {
    // Process id 1000 starts at 200 + 1000 % 400 = 400 and goes on to 401; after 599 the numbers
    // wrap to 200.
    int candidate = FIRST_DISPLAY + (getpid() + i) % DISPLAYS;
    if (!exists("/tmp/.X" + std::to_string(candidate) + "-lock")) {
      number = candidate;
    }
  }
  if (number < 0) {
    return "no free X display number";
  }
  std::string display = ":" + std::to_string(number);
  // Without -noreset DOSBox's SDL fails to open the display about one time in four.
  pid_t server = start({dosbox::find_on_path("Xvfb"), display, "-noreset", "-nolisten", "tcp",
                        "-screen", "0", "640x480x24"},
                       {}, folder, folder + "/xvfb.log");
  std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  // The socket file appears when the server starts to listen; DOSBox started before that could
  // find no display.
  for (int waited = 0; !exists(socket) && waited < 20000; waited += POLL_MS) {
    sleep_ms(POLL_MS);
  }
  if (server < 0 || !exists(socket)) {
    if (server > 0) {
      stop(server);
    }
    return "Xvfb did not start on " + display;
  }
  pid_t session =
      start({dosbox::find_on_path("timeout"), "-k", "2", std::to_string(seconds),
             dosbox::find_on_path("dosbox"), "-conf", "dosbox.conf"},
            {"DISPLAY=" + display, "SDL_AUDIODRIVER=dummy"}, folder, folder + "/dosbox.log");
  std::string failure;
  std::string window;
  int deadline_ms = seconds * 1000;
  // One time budget for all pause points: what the first uses up is missing for the later ones.
  int waited = 0;
  for (size_t n = 0; n < keys.size() && failure.empty(); n++) {
    std::string marker = folder + "/R" + std::to_string(n) + ".TXT";
    while (!exists(marker) && waited < deadline_ms) {
      sleep_ms(POLL_MS);
      waited += POLL_MS;
    }
    if (!exists(marker)) {
      failure = "the session never reached pause point " + std::to_string(n);
      break;
    }
    // The window is looked up until it is found, then its id serves the later points too; of
    // several matches the first line counts.
    while (window.empty() && waited < deadline_ms) {
      std::string found = xdotool(display, {"search", "--class", "dosbox"});
      window = found.substr(0, found.find('\n'));
      if (window.empty()) {
        sleep_ms(POLL_MS);
        waited += POLL_MS;
      }
    }
    // Each key on its own, a moment apart, so that DOSBox sees each one.
    for (const std::string& key : keys[n]) {
      xdotool(display, {"key", "--window", window, key});
      sleep_ms(300);
    }
    // The space ends PAUSE, so it must follow the hotkeys, which act while the batch file stands
    // still.
    xdotool(display, {"key", "--window", window, "space"});
  }
  // With 60 seconds and 20000 ms waited this allows 43 s; the least is 4 s, which leaves room for
  // timeout's own kill after 2 s.
  if (!wait_for(session, std::max(deadline_ms - waited, 1000) + 3000)) {
    stop(session);
    if (failure.empty()) {
      failure = "the DOSBox session timed out after " + std::to_string(seconds) + " s";
    }
  }
  stop(server);
  // An earlier failure is kept, as it lies closer to the cause.
  if (failure.empty() && !dosbox::finished(folder)) {
    failure =
        "the DOSBox session ended before the end of its batch file (see " + folder + "/dosbox.log)";
  }
  return failure;
}

std::vector<std::string> captures(const std::string& folder, const std::string& extension) {
  std::vector<std::string> files;
  DIR* dir = opendir((folder + "/cap").c_str());
  if (dir == nullptr) {
    return files;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The name must be longer than the extension, which also keeps the subtraction below from
    // wrapping; a file called just ".wav" is left out.
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      files.push_back(folder + "/cap/" + name);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace xcapture

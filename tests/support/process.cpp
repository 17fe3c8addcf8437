// Runs programs with fork and exec, feeding standard input and collecting both outputs.
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts a program in a child process, then runs one poll loop that feeds its standard input and
// drains both outputs side by side. Sandbox::run only builds a Command, with the private folder
// and state entry, for the free run(). There the arguments, environment and descriptors are ready
// before the fork, the loop lasts until both outputs reach end of file, and only then is the child
// waited for and its status decoded. System calls that fail during set-up throw through check().
extern char** environ;

namespace process {

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void check(bool ok, const char* what) {
  // The message takes errno as it stands now, so the checked call must come directly before.
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
  }
}

}  // namespace

std::string built_program(const std::string& name) {
  const char* dir = getenv("BIN_DIR");
  if (dir == nullptr) {
    throw std::runtime_error("BIN_DIR is not set");
  }
  return std::string(dir) + "/" + name;
}

std::string state_entry(const std::string& path) {
  return "NIMBA_STATE=" + path;
}

Sandbox::Sandbox() : folder_("process-test") {
  check(!folder_.path().empty(), "mkdtemp");
}

std::string Sandbox::read_file(const std::string& name) const {
  return test_support::read_file(name[0] == '/' ? name : folder_.file(name));
}

void Sandbox::write_file(const std::string& name, const std::string& bytes) const {
  test_support::write_file(name[0] == '/' ? name : folder_.file(name), bytes);
}

Result Sandbox::run(const std::string& program, const std::vector<std::string>& words,
                    const Input& input) const {
  Command command;
  command.program = program[0] == '/' ? program : built_program(program);
  command.words = words;
  command.folder = folder_.path();
  command.environment = {state_entry(state_path())};
  return process::run(command, input);
}

Result run(const Command& command, const Input& input) {
  // Everything the child needs is made before the fork: after it only exec-safe calls follow.
  const std::string& path = command.program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& word : command.words) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; entry++) {
    bool replaced = false;
    for (const std::string& given : command.environment) {
      // The compared length includes the '=': for NIMBA_STATE=/x it is 12, so an inherited
      // NIMBA_STATE_OLD=1 is kept. Each given entry must therefore contain an '='.
      size_t name = given.find('=') + 1;
      replaced = replaced || strncmp(*entry, given.c_str(), name) == 0;
    }
    if (!replaced) {
      environment.push_back(*entry);
    }
  }
  environment.insert(environment.end(), command.environment.begin(), command.environment.end());
  std::vector<char*> envp;
  // envp points into these strings, so `environment` must not change from here until the exec.
  for (std::string& entry : environment) {
    envp.push_back(&entry[0]);
  }
  envp.push_back(nullptr);
  const char* folder = command.folder.empty() ? "." : command.folder.c_str();

  // Standard input: in[0] is the child's end, in[1] the end this side writes to.
  int in[2], out[2], err[2];
  if (input.terminal) {
    in[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(in[1] >= 0 && grantpt(in[1]) == 0 && unlockpt(in[1]) == 0, "pseudo-terminal");
    in[0] = open(ptsname(in[1]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(in[0] >= 0, "pseudo-terminal");
  } else {
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // stop it from ever seeing end of file. The dup2 copies at 0, 1 and 2 do not carry the flag
    // and survive the exec.
    check(pipe2(in, O_CLOEXEC) == 0, "pipe");
  }
  check(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");
  pid_t child = fork();
  check(child >= 0, "fork");
  if (child == 0) {
    setsid();
    if (chdir(folder) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      // Status 125 means the folder or the descriptors could not be set up, 126 below that the
      // exec itself failed. _exit skips the parent's exit handlers and buffered output, which the
      // fork duplicated.
      _exit(125);
    }
    execve(path.c_str(), argv.data(), envp.data());
    _exit(126);
  }
  // A terminal's own end stays open here, to read its mode after the run.
  int terminal = input.terminal ? in[0] : -1;
  if (!input.terminal) {
    close(in[0]);
  }
  // With this side's write ends closed, the reads below reach end of file once the child's side
  // has closed its own.
  close(out[1]);
  close(err[1]);
  // Writing to a program that has stopped reading then fails with EPIPE instead of ending the test
  // process. The setting is process-wide and stays after the run.
  signal(SIGPIPE, SIG_IGN);

  Result result;
  long long start = now_ms();
  size_t written = 0;
  bool input_open = true;
  int out_fd = out[0];
  int err_fd = err[0];
  bool killed = false;
  bool signalled = false;
  while (out_fd >= 0 || err_fd >= 0) {
    long long elapsed = now_ms() - start;
    // Empty input satisfies this as soon as the delay is over. The condition can hold in many
    // rounds when the input stays open, hence the `signalled` guard.
    if (input_open && elapsed >= input.delay_ms && written == input.bytes.size()) {
      if (input.signal_number != 0 && !signalled) {
        kill(child, input.signal_number);
        signalled = true;
      }
      if (!input.keep_open && !input.terminal) {
        close(in[1]);
        input_open = false;
      }
    }
    bool want_write = input_open && elapsed >= input.delay_ms && written < input.bytes.size();
    struct pollfd fds[3];
    int count = 0;
    if (out_fd >= 0) {
      fds[count++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      fds[count++] = {err_fd, POLLIN, 0};
    }
    if (want_write) {
      fds[count++] = {in[1], POLLOUT, 0};
    }
    // Waking at least every 50 ms lets a silent program still meet its time limit. During the
    // delay the wait is what remains of it: 200 ms with 30 elapsed gives 170.
    int timeout = 50;
    if (input_open && elapsed < input.delay_ms) {
      timeout = static_cast<int>(input.delay_ms - elapsed);
    }
    if (elapsed > command.limit_ms && !killed) {
      kill(child, SIGKILL);
      // The loop goes on after the kill, so output already in the pipes is still collected.
      killed = true;
    }
    // An interrupted poll leaves each revents at the 0 set above, so the loop below skips every
    // entry and the next round polls again.
    if (poll(fds, count, timeout) < 0 && errno != EINTR) {
      check(false, "poll");
    }
    for (int i = 0; i < count; i++) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == in[1]) {
        ssize_t sent = write(in[1], input.bytes.data() + written, input.bytes.size() - written);
        if (sent > 0) {
          // A write may take only part of the bytes; the next round continues from here.
          written += sent;
        } else {
          written = input.bytes.size();  // the program no longer reads
        }
        continue;
      }
      char chunk[4096];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(chunk, got);
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (terminal >= 0) {
    struct termios mode;
    // Both flags must be set; echo alone does not count as restored. The mode is read through the
    // program's end of the terminal, which is why that end was kept open.
    result.terminal_restored =
        tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
    // Whatever the terminal echoed is waiting on this side's end.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    char chunk[256];
    ssize_t got;
    while ((got = read(in[1], chunk, sizeof chunk)) > 0) {
      result.echoed.append(chunk, got);
    }
    close(terminal);
  }
  // Still open here after keep_open, with a terminal, or when the outputs ended before the input
  // was finished.
  if (input_open) {
    close(in[1]);
  }
  return result;
}

std::string describe(const Result& result) {
  auto escape = [](const std::string& text) {
    std::string shown;
    // Unsigned, so that byte 0xC3 prints as \xC3 and is not sign-extended to a negative value. A
    // newline is shown as \n and also breaks the line, which keeps long output readable.
    for (unsigned char c : text) {
      if (c == '\n') {
        shown += "\\n\n";
      } else if (c < 0x20 || c >= 0x7F) {
        char code[8];
        snprintf(code, sizeof code, "\\x%02X", c);
        shown += code;
      } else {
        shown += static_cast<char>(c);
      }
    }
    return shown;
  };
  return "status " + std::to_string(result.status) + "\n--- stdout:\n" + escape(result.out) +
         "\n--- stderr:\n" + escape(result.err);
}

}  // namespace process

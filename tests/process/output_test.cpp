// What the programs print when their standard output cannot take it, and when a signal ends a
// run while some of it waits to be written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using process::describe;
using process::Result;
using process::Sandbox;
using Words = std::vector<std::string>;

// `program` with `words` run by the shell with standard output on /dev/full.
Result run_to_full_device(const Sandbox& box, const std::string& program, const Words& words) {
  std::string line = "exec \"$0\"";
  for (size_t i = 0; i < words.size(); i++) {
    line += " \"$" + std::to_string(i + 1) + "\"";
  }
  line += " >/dev/full";
  process::Command command;
  command.program = "/bin/sh";
  command.words = {"-c", line, process::built_program(program)};
  command.words.insert(command.words.end(), words.begin(), words.end());
  command.folder = box.folder();
  command.environment = {process::state_entry(box.state_path())};
  return process::run(command);
}

TEST(Output, AFailedWriteToStandardOutputEndsWithStatus74) {
  Sandbox box;
  ASSERT_EQ(box.run("nimba", {"load"}).status, 0);
  ASSERT_EQ(box.run("nimba", {"make-sqx", "TUNE.SQX", "100", "10:1", "0:end"}).status, 0);
  const struct {
    const char* program;
    Words words;
  } cases[] = {
      {"nimba", {"status"}},
      {"nimba", {"help"}},
      {"nimba", {"help", "functions"}},
      {"nimba", {"--help"}},
      {"nimba", {"render", "TUNE.SQX"}},
      {"mixctl", {"GET"}},
      {"music", {"/DEBUG", "/WAIT:7"}},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.program) + " " + c.words[0];
    Result result = run_to_full_device(box, c.program, c.words);
    EXPECT_EQ(result.status, 74) << label << "\n" << describe(result);
    EXPECT_EQ(result.err, std::string(c.program) + ": cannot write to standard output\n") << label;
  }
}

// Whether process `pid` waits to write to its standard output, as /proc shows the system call
// it is in: the write itself, or the poll before it (mixctl's only poll).
bool waiting_to_write(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, first;
  file >> number >> first;
  return (number == std::to_string(SYS_write) && first == "0x1") ||
         number == std::to_string(SYS_ppoll);
}

// Whether the pipe read at `fd` holds bytes.
bool holds_bytes(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// MIXCTL with many changes, each followed by a look, on a pipe that nobody reads until the
// signal has been sent: once its first output has come (the rest of what it printed is then
// still on its way), or once it waits in a write to a pipe of one page that is full. What
// reaches the reader must be what it printed, up to the end of some line, with the lines of
// every change made before the last one.
TEST(Output, ASignalKeepsEveryLinePrintedBeforeIt) {
  const int CHANGES = 1000;
  Words words;
  for (int i = 1; i <= CHANGES; i++) {
    words.insert(words.end(), {"SETVOL", "MUSIC", std::to_string(i), "GET", "MUSIC", "VOLUME"});
  }
  Sandbox box;
  ASSERT_EQ(box.run("nimba", {"load"}).status, 0);
  const std::string whole = box.run("mixctl", words).out;
  ASSERT_GT(whole.size(), 3u * 4096) << "more than a small pipe and a buffer hold";
  const std::string program = process::built_program("mixctl");
  const std::string state = process::state_entry(box.state_path());
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (std::string& word : words) {
    argv.push_back(&word[0]);
  }
  argv.push_back(nullptr);

  for (bool full_pipe : {false, true}) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) +
                   (full_pipe ? ", waiting to write" : ", running"));
      // A run that ended before the signal came (a busy machine can be that slow to send it)
      // shows nothing: it runs again.
      std::string got;
      int status = 0;
      for (int attempt = 0; attempt < 20; attempt++) {
        ASSERT_EQ(box.run("nimba", {"load"}).status, 0);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        if (full_pipe) {
          fcntl(out[1], F_SETPIPE_SZ, 4096);
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          if (chdir(box.folder().c_str()) != 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
              putenv(const_cast<char*>(state.c_str())) != 0) {
            _exit(125);
          }
          signal(signal_number, SIG_DFL);
          execv(program.c_str(), argv.data());
          _exit(126);
        }
        close(out[1]);
        // Bytes on the pipe wake the wait at once, so the signal lands while the rest runs.
        bool ready = false;
        for (int tries = 0; tries < 20000 && !ready; tries++) {
          ready = full_pipe ? waiting_to_write(child) : holds_bytes(out[0]);
          if (!ready) {
            struct pollfd readable = {out[0], POLLIN, 0};
            poll(&readable, full_pipe ? 0 : 1, 1);
          }
        }
        EXPECT_TRUE(ready);
        kill(child, signal_number);
        got.clear();
        char chunk[4096];
        ssize_t count;
        while ((count = read(out[0], chunk, sizeof chunk)) > 0) {
          got.append(chunk, count);
        }
        close(out[0]);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          break;
        }
      }
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;

      // The changes made: the level that the last one set.
      Result get = box.run("mixctl", {"GET", "MUSIC", "VOLUME"});
      size_t at = get.out.find("L:");
      ASSERT_NE(at, std::string::npos) << describe(get);
      int made = atoi(get.out.c_str() + at + 2);
      ASSERT_GT(made, 1);
      ASSERT_LT(made, CHANGES) << "the run was ended by the signal";
      size_t last_change = whole.find("MUSIC volume set to: " + std::to_string(made) + "," +
                                      std::to_string(made) + "\n");
      ASSERT_NE(last_change, std::string::npos);
      ASSERT_FALSE(got.empty());
      size_t same = 0;
      while (same < got.size() && same < whole.size() && got[same] == whole[same]) {
        same++;
      }
      EXPECT_EQ(same, got.size()) << "what it printed, in order, none twice; of " << got.size()
                                  << " bytes the first " << same << " are right";
      EXPECT_EQ(got.back(), '\n') << "cut at a line";
      EXPECT_GE(got.size(), last_change) << "the lines of the changes before change " << made;
    }
  }
}

}  // namespace

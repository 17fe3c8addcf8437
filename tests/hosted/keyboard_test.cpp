// The keyboard: bytes on a pipe, the end of input, and the terminal mode around a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosted.h"
#include "platform.h"

namespace {

// A pipe whose read end is the key source.
class PipeKeys : public testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    source_ = KeySource{ends[0], -1, false, false};
    writer_ = ends[1];
  }
  void TearDown() override {
    close(source_.fd);
    if (writer_ >= 0) {
      close(writer_);
    }
  }
  void type(const char* bytes, size_t count) {
    ASSERT_EQ(write(writer_, bytes, count), static_cast<ssize_t>(count));
  }
  void end_input() {
    close(writer_);
    writer_ = -1;
  }
  // How long `checks` key checks take, in milliseconds, and whether any found a key.
  double time_checks(int checks, bool* found) {
    auto start = std::chrono::steady_clock::now();
    *found = false;
    for (int i = 0; i < checks; i++) {
      *found = key_source_waiting(&source_, KEY_POLL_MS) || *found;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }

  KeySource source_;
  int writer_;
};

TEST_F(PipeKeys, EachByteIsOneKeyAndCheckingDoesNotTakeIt) {
  type("a\x1b\0", 3);
  EXPECT_TRUE(key_source_waiting(&source_, KEY_POLL_MS));
  EXPECT_TRUE(key_source_waiting(&source_, KEY_POLL_MS)) << "a check leaves the key waiting";
  EXPECT_EQ(key_source_read(&source_), 'a');
  EXPECT_TRUE(key_source_waiting(&source_, KEY_POLL_MS));
  EXPECT_EQ(key_source_read(&source_), 27);
  EXPECT_EQ(key_source_read(&source_), 0) << "a key read without a check first";
  bool found;
  time_checks(1, &found);
  EXPECT_FALSE(found) << "every byte was taken";
}

TEST_F(PipeKeys, NoByteYetWaitsAFewMillisecondsAndFindsNone) {
  bool found;
  double elapsed = time_checks(20, &found);
  EXPECT_FALSE(found);
  EXPECT_GE(elapsed, 20 * KEY_POLL_MS * 0.9) << "each check waits instead of spinning";
  type("k", 1);
  EXPECT_TRUE(key_source_waiting(&source_, KEY_POLL_MS)) << "a byte that comes later counts";
  EXPECT_EQ(key_source_read(&source_), 'k');
}

TEST_F(PipeKeys, EndOfInputIsNoKeyAndDoesNotSpin) {
  type("x", 1);
  end_input();
  EXPECT_TRUE(key_source_waiting(&source_, KEY_POLL_MS)) << "bytes before the end still count";
  EXPECT_EQ(key_source_read(&source_), 'x');
  bool found;
  double elapsed = time_checks(20, &found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(source_.ended);
  EXPECT_GE(elapsed, 20 * KEY_POLL_MS * 0.9) << "after the end each check still sleeps";
  EXPECT_EQ(key_source_read(&source_), 0);
}

TEST(KeySources, AClosedDescriptorIsTheEndOfInput) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  KeySource null_input = {fd, -1, false, false};
  EXPECT_FALSE(key_source_waiting(&null_input, KEY_POLL_MS));
  EXPECT_TRUE(null_input.ended) << "/dev/null";
  close(fd);
  KeySource closed = {fd, -1, false, false};
  EXPECT_FALSE(key_source_waiting(&closed, KEY_POLL_MS));
  EXPECT_TRUE(closed.ended) << "a descriptor that is not open";
}

// The master side of a new pseudo-terminal whose terminal side may be opened, or -1.
int new_master() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
    close(master);
    return -1;
  }
  return master;
}

// A new pseudo-terminal: its master side goes to *master; gives its terminal side, or -1.
int open_pseudo_terminal(int* master) {
  *master = new_master();
  return *master < 0 ? -1 : open(ptsname(*master), O_RDWR | O_NOCTTY);
}

// In a child: a session of its own whose controlling terminal is the terminal side of
// `master`, its group in the foreground; gives that side, or -1.
int lead_session_on(int master) {
  setsid();
  return open(ptsname(master), O_RDWR);
}

// A pseudo-terminal in raw mode whose terminal side is a key source, as standard input is
// when MUSIC runs at a terminal.
class TerminalKeys : public testing::Test {
 protected:
  void SetUp() override {
    int terminal = open_pseudo_terminal(&master_);
    ASSERT_GE(terminal, 0);
    struct termios mode;
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
    source_ = KeySource{terminal, -1, false, true};
  }
  void TearDown() override {
    close(source_.fd);
    close(master_);
  }
  // Types `bytes` as one burst and gives the keys read until none is left.
  std::vector<int> keys_of(const std::string& bytes) {
    EXPECT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<int> keys;
    while (key_source_waiting(&source_, 20)) {
      keys.push_back(key_source_read(&source_));
    }
    return keys;
  }

  int master_;
  KeySource source_;
};

TEST_F(TerminalKeys, OnlyEscapeAloneIsEscape) {
  const struct {
    const char* label;
    std::string bytes;
    std::vector<int> keys;
  } cases[] = {
      {"ESC alone", "\x1b", {27}},
      {"arrow up", "\x1b[A", {0}},
      {"F1", "\x1bOP", {0}},
      {"F5 with parameters", "\x1b[15~", {0}},
      {"arrow down", "\x1b[B", {0}},
      {"ESC, then a letter", "\x1bx", {27, 'x'}},
      {"plain keys", "ab", {'a', 'b'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_of(c.bytes), c.keys) << c.label;
  }
  EXPECT_EQ(keys_of(std::string("\x1b[D") + "q"), (std::vector<int>{0, 'q'}))
      << "the key after a sequence stays a key of its own";
}

// A child process whose standard input is a pseudo-terminal checks for a key once, reports
// whether echo and line editing went off, and then ends as the case says; afterwards the
// terminal must have its old mode back.
struct EndCase {
  const char* label;
  int signal_number;  // 0: the child ends with exit(0)
};

const EndCase END_CASES[] = {
    {"exit", 0},        {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGPIPE", SIGPIPE},
};

TEST(Terminal, ModeIsRestoredHoweverTheRunEnds) {
  for (const EndCase& c : END_CASES) {
    int master;
    int terminal = open_pseudo_terminal(&master);
    ASSERT_GE(terminal, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(terminal, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    int report[2];
    ASSERT_EQ(pipe(report), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setsid();
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's default action would write one
      dup2(terminal, STDIN_FILENO);
      plat_key_waiting();
      struct termios during;
      char mode = 'E';
      if (tcgetattr(STDIN_FILENO, &during) == 0) {
        mode = (during.c_lflag & (ECHO | ICANON)) == 0 ? 'R' : 'C';
      }
      if (write(report[1], &mode, 1) != 1 || c.signal_number == 0) {
        exit(0);
      }
      for (;;) {
        pause();
      }
    }
    char mode = 0;
    EXPECT_EQ(read(report[0], &mode, 1), 1) << c.label;
    EXPECT_EQ(mode, 'R') << c.label << ": no echo, no line editing during the run";
    if (c.signal_number != 0) {
      kill(child, c.signal_number);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.signal_number == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
          << c.label << ": the signal's own ending";
    }
    struct termios after;
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), before.c_lflag & (ECHO | ICANON)) << c.label;
    close(report[0]);
    close(report[1]);
    close(terminal);
    close(master);
  }
}

// A run in the background of its own terminal must neither stop (as touching the terminal would
// make it) nor change the terminal's mode, and finds no key.
TEST(Terminal, ARunInTheBackgroundLeavesTheTerminalAlone) {
  int master = new_master();
  ASSERT_GE(master, 0);
  ASSERT_EQ(write(master, "x", 1), 1);
  int report[2];
  ASSERT_EQ(pipe(report), 0);

  pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    int terminal = lead_session_on(master);
    if (terminal < 0) {
      _exit(3);
    }
    pid_t run = fork();
    if (run == 0) {
      setpgid(0, 0);
      dup2(terminal, STDIN_FILENO);
      int found = plat_key_waiting() + plat_key_waiting();
      struct termios mode;
      char seen = 'E';
      if (tcgetattr(STDIN_FILENO, &mode) == 0) {
        seen = (mode.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON) && found == 0 ? 'K' : 'T';
      }
      if (write(report[1], &seen, 1) != 1) {
        _exit(4);
      }
      _exit(0);
    }
    int status = 0;
    if (waitpid(run, &status, WUNTRACED) != run || WIFSTOPPED(status)) {
      kill(run, SIGKILL);
      _exit(2);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (2: the run was stopped)";
  char seen = 0;
  close(report[1]);
  EXPECT_EQ(read(report[0], &seen, 1), 1);
  EXPECT_EQ(seen, 'K') << "T: the mode changed or a key was found";
  close(report[0]);
  close(master);
}

// Whether the terminal at `fd` has echo and line editing on (`cooked`) or off, within `ms`: the
// run sets its mode at its own pace.
bool mode_becomes(int fd, bool cooked, int ms) {
  for (int waited = 0; waited <= ms; waited++) {
    struct termios mode;
    if (tcgetattr(fd, &mode) == 0 &&
        ((mode.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON)) == cooked) {
      return true;
    }
    poll(nullptr, 0, 1);
  }
  return false;
}

// A run waiting for a key at its terminal, in the foreground of a session whose leader steers
// it as a shell would: stopped from the terminal (SIGTSTP) it gives the terminal its mode back,
// continued (SIGCONT) it takes its own again, and the key it then gets is not echoed.
TEST(Terminal, AStopGivesTheModeBackAndAContinueTakesItAgain) {
  int master = new_master();
  ASSERT_GE(master, 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);

  pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    int terminal = lead_session_on(master);
    if (terminal < 0) {
      _exit(10);
    }
    pid_t run = fork();
    if (run == 0) {
      setpgid(0, 0);
      char start;
      if (read(go[0], &start, 1) != 1) {
        _exit(20);
      }
      dup2(terminal, STDIN_FILENO);
      while (!plat_key_waiting()) {
      }
      struct termios mode;
      bool raw = tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & (ECHO | ICANON)) == 0;
      _exit(plat_read_key() == 'x' && raw ? 0 : 21);
    }
    setpgid(run, run);
    if (tcsetpgrp(terminal, run) != 0 || write(go[1], "g", 1) != 1) {
      _exit(11);
    }
    int code = 0;
    int status = 0;
    if (!mode_becomes(terminal, false, 5000)) {
      code = 12;  // the run never set its mode
    } else if (kill(run, SIGTSTP) != 0 || waitpid(run, &status, WUNTRACED) != run ||
               !WIFSTOPPED(status)) {
      code = 13;  // not stopped
    } else if (!mode_becomes(terminal, true, 0)) {
      code = 14;  // stopped with the terminal left raw
    } else if (kill(run, SIGCONT) != 0 || !mode_becomes(terminal, false, 5000)) {
      code = 15;  // continued without its mode
    }
    if (code != 0) {
      kill(run, SIGKILL);
      waitpid(run, &status, 0);
      _exit(code);
    }
    if (write(master, "x", 1) != 1 || waitpid(run, &status, 0) != run) {
      _exit(16);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 17);
  }
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "12: no mode set, 13: not stopped, 14: stopped raw, 15: continued cooked, 21: the key";
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[16];
  EXPECT_LE(read(master, echoed, sizeof echoed), 0) << "the key was echoed";
  close(go[0]);
  close(go[1]);
  close(master);
}

}  // namespace

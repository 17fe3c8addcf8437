// The keyboard for MUSIC's wait: a key is a byte on standard input, a terminal or a pipe.
//
// On a terminal the first key check switches off echo and line editing, so a key counts at
// once and does not show; the old mode comes back at exit and when any catchable signal ends
// the run, which then ends as that signal would have ended it.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "driver_bridge.h"
#include "hosted.h"
#include "platform.h"

namespace {

KeySource standard_input = {STDIN_FILENO, -1, false, false};
bool keyboard_ready = false;

struct termios saved_mode;
volatile sig_atomic_t mode_changed = 0;

// The catchable signals whose default action ends the program; the real-time signals too. The
// first ones are faults of the program itself: after the terminal is restored they strike again
// at once, as before.
const int FAULT_SIGNALS[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
const int ENDING_SIGNALS[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2,
                              SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                              SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

// What each signal did before this program took it over, to hand it back.
struct sigaction previous_actions[NSIG];

// How long the bytes of one key sequence may lie apart.
const int SEQUENCE_GAP_MS = 3;

void sleep_ms(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void restore_terminal() {
  if (mode_changed) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    mode_changed = 0;
  }
}

bool is_fault(int signal_number) {
  for (int fault : FAULT_SIGNALS) {
    if (fault == signal_number) {
      return true;
    }
  }
  return false;
}

// Only async-signal-safe calls: tcsetattr, sigaction, raise. The signal is blocked while this
// runs, so the one raised again arrives when it returns, with the old action back in place; a
// fault arrives again by itself when the faulting instruction runs again.
void restore_and_raise(int signal_number) {
  restore_terminal();
  sigaction(signal_number, &previous_actions[signal_number], nullptr);
  if (!is_fault(signal_number)) {
    raise(signal_number);
  }
}

// Takes over `signal_number` unless it is ignored: a run started to ignore it (nohup) goes on
// ignoring it.
void take_over(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = restore_and_raise;
  sigemptyset(&action.sa_mask);
  struct sigaction* before = &previous_actions[signal_number];
  if (sigaction(signal_number, nullptr, before) == 0 && before->sa_handler != SIG_IGN) {
    sigaction(signal_number, &action, nullptr);
  }
}

// Once per run, before the first check: a terminal goes into no-echo, non-canonical mode. A
// run in the background of its terminal has no keyboard: touching the terminal would stop it.
void prepare_keyboard() {
  keyboard_ready = true;
  if (!isatty(STDIN_FILENO)) {
    return;
  }
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground > 0 && foreground != getpgrp()) {
    standard_input.ended = true;
    return;
  }
  if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) {
    return;
  }
  standard_input.terminal = true;
  struct termios mode = saved_mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;

  atexit(restore_terminal);
  for (int signal_number : FAULT_SIGNALS) {
    take_over(signal_number);
  }
  for (int signal_number : ENDING_SIGNALS) {
    take_over(signal_number);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) {
    take_over(signal_number);
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) {
    mode_changed = 1;
  }
}

// One byte, or -1 when none comes within `timeout_ms` or the input ends.
int read_byte_within(int fd, int timeout_ms) {
  struct pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) <= 0) {
    return -1;
  }
  unsigned char byte;
  ssize_t got;
  do {
    got = read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 ? byte : -1;
}

// After an ESC from a terminal: the rest of a key sequence is taken, and the whole is key 0;
// an ESC alone stays 27, and a byte that follows it but begins no sequence is kept as the next
// key.
int finish_escape(KeySource* source) {
  int second = read_byte_within(source->fd, SEQUENCE_GAP_MS);
  if (second != '[' && second != 'O') {
    source->next = second;
    return 27;
  }
  // ESC O and one byte; ESC [ with parameters up to a final byte from 0x40 to 0x7E.
  for (int i = 0; i < 16; i++) {
    int byte = read_byte_within(source->fd, SEQUENCE_GAP_MS);
    if (byte < 0 || second == 'O' || (byte >= 0x40 && byte <= 0x7E)) {
      break;
    }
  }
  return 0;
}

}  // namespace

bool key_source_waiting(KeySource* source, int timeout_ms) {
  if (source->pending >= 0) {
    return true;
  }
  if (source->next >= 0) {
    source->pending = source->next;
    source->next = -1;
    return true;
  }
  if (source->ended && source->wake < 0) {
    sleep_ms(timeout_ms);
    return false;
  }
  struct pollfd ready[2] = {{source->fd, POLLIN, 0}, {source->wake, POLLIN, 0}};
  int answer = source->ended ? poll(ready + 1, 1, timeout_ms) : poll(ready, 2, timeout_ms);
  if (answer < 0) {
    if (errno != EINTR) {
      source->ended = true;
    }
    return false;
  }
  if (source->wake >= 0 && (ready[1].revents & POLLIN) != 0) {
    char drained[4096];
    while (read(source->wake, drained, sizeof drained) > 0) {
    }
  }
  if (answer == 0 || source->ended || ready[0].revents == 0) {
    return false;
  }
  if ((ready[0].revents & POLLNVAL) != 0) {
    source->ended = true;
    return false;
  }
  // Readable (or hung up): only reading tells a byte from the end of input.
  unsigned char byte;
  ssize_t got;
  do {
    got = read(source->fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) {
    source->pending = byte == 27 && source->terminal ? finish_escape(source) : byte;
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false;
  }
  source->ended = true;
  return false;
}

int key_source_read(KeySource* source) {
  // A key is normally taken after a check found it; without one, this waits for the next.
  while (source->pending < 0) {
    if (source->ended && source->next < 0) {
      return 0;
    }
    key_source_waiting(source, KEY_POLL_MS);
  }
  int key = source->pending;
  source->pending = -1;
  return key;
}

int plat_key_waiting(void) {
  if (!keyboard_ready) {
    prepare_keyboard();
  }
  // What was printed reaches its reader before the program waits, so a signal that ends the
  // wait loses nothing (output to a file or pipe is kept in a buffer until then).
  fflush(stdout);
  // A wait for the FM music sleeps until its next event, which is when FM_STATUS can change by
  // itself, or until another program changes the driver.
  int timeout = KEY_POLL_MS;
  int quiet = standin_fm_quiet_ms();
  standard_input.wake = standin_change_fd();
  if (quiet >= 0 && standard_input.wake >= 0) {
    timeout = quiet >= KEY_WAIT_MAX_MS ? KEY_WAIT_MAX_MS : quiet + 1;
    timeout = timeout < KEY_POLL_MS ? KEY_POLL_MS : timeout;
  }
  return key_source_waiting(&standard_input, timeout) ? 1 : 0;
}

int plat_read_key(void) {
  if (!keyboard_ready) {
    prepare_keyboard();
  }
  return key_source_read(&standard_input);
}

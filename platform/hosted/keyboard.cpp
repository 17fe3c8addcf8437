// The keyboard for MUSIC's wait: a key is a byte on standard input, a terminal or a pipe.
//
// On a terminal the first key check switches off echo and line editing, so a key counts at
// once and does not show; the old mode comes back at exit and when any catchable signal ends
// the run, which then ends as that signal would have ended it. A stop from the terminal (SIGTSTP)
// gives the old mode back while the run is stopped; SIGCONT sets the run's mode again.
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

// The terminal's mode before the run, and the run's own; `mode_changed` while the run's is set.
struct termios saved_mode;
struct termios run_mode;
volatile sig_atomic_t mode_changed = 0;

// The faults of the program itself: after the terminal is restored they strike again at once,
// as before.
const int FAULT_SIGNALS[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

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

// Whether the run's process group has the terminal, so that setting its mode does not stop it.
bool in_foreground() {
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground <= 0 || foreground == getpgrp();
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
  if (is_fault(signal_number)) {
    sigaction(signal_number, &previous_actions[signal_number], nullptr);
  } else {
    hosted_end_as_before(signal_number, previous_actions);
  }
}

// SIGCONT: the run's mode again, unless the run goes on in the background.
void set_run_mode(int) {
  int saved_errno = errno;
  if (!mode_changed && in_foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &run_mode) == 0) {
    mode_changed = 1;
  }
  errno = saved_errno;
}

// SIGTSTP: the terminal's mode back, then the stop itself, as the signal's default action does
// it. Once continued the run goes on in here, with its mode set again (by SIGCONT, or here when
// the stop did not happen: a group that no shell controls is not stopped), and takes the signal
// over again.
void restore_and_stop(int signal_number) {
  int saved_errno = errno;
  restore_terminal();
  struct sigaction mine;
  sigaction(signal_number, &previous_actions[signal_number], &mine);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signal_number);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  sigaction(signal_number, &mine, nullptr);
  set_run_mode(SIGCONT);
  errno = saved_errno;
}

// Once per run, before the first check: a terminal goes into no-echo, non-canonical mode. A
// run in the background of its terminal has no keyboard: touching the terminal would stop it.
void prepare_keyboard() {
  keyboard_ready = true;
  if (!isatty(STDIN_FILENO)) {
    return;
  }
  if (!in_foreground()) {
    standard_input.ended = true;
    return;
  }
  if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) {
    return;
  }
  standard_input.terminal = true;
  run_mode = saved_mode;
  run_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  run_mode.c_cc[VMIN] = 1;
  run_mode.c_cc[VTIME] = 0;

  atexit(restore_terminal);
  for (int signal_number : FAULT_SIGNALS) {
    hosted_take_over(signal_number, restore_and_raise, &previous_actions[signal_number]);
  }
  hosted_take_over_ending(restore_and_raise, previous_actions);
  hosted_take_over(SIGTSTP, restore_and_stop, &previous_actions[SIGTSTP]);
  hosted_take_over(SIGCONT, set_run_mode, &previous_actions[SIGCONT]);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &run_mode) == 0) {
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
  // What was printed, and what the driver calls changed, reach others before the program waits.
  console_flush();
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
  // The read may wait for a key: the output and the driver's changes go out first.
  console_flush();
  return key_source_read(&standard_input);
}

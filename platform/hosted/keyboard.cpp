// The keyboard for MUSIC's wait: a key is a byte on standard input, a terminal or a pipe.
//
// On a terminal the first key check switches off echo and line editing, so a key counts at
// once and does not show; the old mode comes back at exit and when the run is ended by SIGINT,
// SIGTERM or SIGHUP, which are then raised again with their default action.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

KeySource standard_input = {STDIN_FILENO, -1, false};
bool keyboard_ready = false;

struct termios saved_mode;
volatile sig_atomic_t mode_changed = 0;

const int RESTORED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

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

// Only async-signal-safe calls: tcsetattr, signal, raise.
void restore_and_raise(int signal_number) {
  restore_terminal();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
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
  struct termios mode = saved_mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;

  atexit(restore_terminal);
  for (int signal_number : RESTORED_SIGNALS) {
    struct sigaction action = {};
    action.sa_handler = restore_and_raise;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) {
    mode_changed = 1;
  }
}

}  // namespace

bool key_source_waiting(KeySource* source, int timeout_ms) {
  if (source->pending >= 0) {
    return true;
  }
  if (source->ended) {
    sleep_ms(timeout_ms);
    return false;
  }
  struct pollfd ready = {source->fd, POLLIN, 0};
  int answer = poll(&ready, 1, timeout_ms);
  if (answer < 0) {
    if (errno != EINTR) {
      source->ended = true;
    }
    return false;
  }
  if (answer == 0) {
    return false;
  }
  if ((ready.revents & POLLNVAL) != 0) {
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
    source->pending = byte;
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false;
  }
  source->ended = true;
  return false;
}

int key_source_read(KeySource* source) {
  if (source->pending >= 0) {
    int key = source->pending;
    source->pending = -1;
    return key;
  }
  if (source->ended) {
    return 0;
  }
  unsigned char byte;
  ssize_t got;
  do {
    got = read(source->fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) {
    source->ended = true;
    return 0;
  }
  return byte;
}

int plat_key_waiting(void) {
  if (!keyboard_ready) {
    prepare_keyboard();
  }
  return key_source_waiting(&standard_input, KEY_POLL_MS) ? 1 : 0;
}

int plat_read_key(void) {
  if (!keyboard_ready) {
    prepare_keyboard();
  }
  return key_source_read(&standard_input);
}

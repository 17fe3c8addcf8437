// Console output on standard output. The text goes into a buffer of the runtime's own and is
// written out when the next text does not fit, before each key check, at exit, and when a signal
// ends the program: its handler writes what the buffer holds, so every line printed before the
// signal reaches the reader. The buffer is not stdio's, because a handler may only write(2) it.
// The driver's run of calls held (driver_bridge.h) is written before any output goes out; a
// signal that ends the program before that leaves the driver as it was, and its handler writes
// only what was printed before the run began.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "driver_bridge.h"
#include "hosted.h"
#include "platform.h"

namespace {

const int CONSOLE_BUFFER_SIZE = 4096;
char held[CONSOLE_BUFFER_SIZE];
// Bytes `sent` to `filled` of the buffer are printed and not yet written. Each moves by one store
// after the bytes are in place, so a handler finds whole texts whenever it comes.
volatile sig_atomic_t filled = 0;
volatile sig_atomic_t sent = 0;
// Where the text printed after the driver's unwritten run begins, or -1.
volatile sig_atomic_t unsettled_from = -1;
bool failed = false;  // a write to standard output failed
bool prepared = false;
struct sigaction previous_actions[NSIG];

// Writes what the buffer holds; false when a write fails (what is left is then dropped). Each
// write runs with every signal blocked, and `sent` moves on before any can come: a signal that
// ends the program comes only while this waits for the output to take more (or between texts),
// and its handler writes on from where this stood, sending no byte twice. Only system calls
// and stores: the handler calls this too, with every signal blocked already.
bool write_held() {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  bool written = true;
  while (sent < filled) {
    struct pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
    if (ppoll(&ready, 1, nullptr, &before) < 0 && errno != EINTR) {
      written = false;
      break;
    }
    // At most PIPE_BUF bytes at a time: a pipe with room takes them whole, without waiting.
    size_t part = static_cast<size_t>(filled - sent);
    ssize_t count = write(STDOUT_FILENO, held + sent, part < PIPE_BUF ? part : PIPE_BUF);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (count <= 0) {
      written = false;
      break;
    }
    sent += static_cast<sig_atomic_t>(count);
  }
  // Emptied in this order, the buffer shows a handler nothing to write in between.
  filled = 0;
  sent = 0;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return written;
}

void flush_at_exit() {
  console_flush();
}

// A signal that ends the program: what was printed goes out first, but for what came after
// calls that the signal leaves unwritten.
void write_and_end(int signal_number) {
  if (unsettled_from >= 0 && unsettled_from < filled) {
    filled = unsettled_from;
  }
  write_held();
  hosted_end_as_before(signal_number, previous_actions);
}

// Keeps `length` bytes for writing; a text that does not fit behind what is held goes into an
// empty buffer, so the buffer holds whole texts (only one longer than the buffer is split).
void hold(const char* text, size_t length) {
  if (!prepared) {
    prepared = true;
    atexit(flush_at_exit);
    hosted_take_over_ending(write_and_end, previous_actions);
  }
  if (length > static_cast<size_t>(CONSOLE_BUFFER_SIZE - filled)) {
    console_flush();
  }
  if (unsettled_from < 0 && standin_unsettled()) {
    unsettled_from = filled;
  }
  while (length > 0) {
    size_t part = static_cast<size_t>(CONSOLE_BUFFER_SIZE - filled);
    part = part < length ? part : length;
    memcpy(held + filled, text, part);
    filled += static_cast<sig_atomic_t>(part);
    text += part;
    length -= part;
    if (length > 0) {
      console_flush();
    }
  }
}

}  // namespace

bool console_flush(void) {
  // What the program's calls changed is written before anything printed after them is seen.
  standin_settle();
  unsettled_from = -1;
  if (!write_held()) {
    failed = true;
  }
  return !failed;
}

void plat_printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
    hold(text, static_cast<size_t>(length));
  } else if (length >= 0) {
    char* longer = nullptr;
    if (vasprintf(&longer, format, again) >= 0) {
      hold(longer, static_cast<size_t>(length));
      free(longer);
    }
  }
  va_end(again);
}

void plat_snprintf(char* buffer, size_t size, const char* format, ...) {
  if (size == 0) {
    return;
  }
  va_list args;
  va_start(args, format);
  // vsnprintf cuts what does not fit and always ends the text with a zero byte.
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

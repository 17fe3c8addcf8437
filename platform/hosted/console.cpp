// Console output on standard output. The text goes into a buffer of the runtime's own and is
// written out when the next text does not fit (its ended lines), before each key check, at exit,
// and when a signal ends the program: its handler writes the lines the buffer holds, so every
// line printed before the signal reaches the reader, and the output ends at a line. The buffer is
// not stdio's, because a handler may only write(2) it. The driver's run of calls held
// (driver_bridge.h) is written before any output goes out; a signal that ends the program before
// that leaves the driver as it was, and its handler writes only what was printed before the run
// began.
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

// What write_held writes: all that is held; its whole lines, or all where one line fills it (to
// make room); its whole lines only (a signal's handler: a line not ended is dropped).
enum Held { HELD_ALL, HELD_LINES_FOR_ROOM, HELD_LINES };

// Writes what the buffer holds; false when a write fails (what is left is then dropped). Each
// write runs with every signal blocked, and `sent` moves on before any can come: a signal that
// ends the program comes only while this waits for the output to take more (or between texts),
// and its handler writes on from where this stood, sending no byte twice. Only system calls
// and stores: the handler calls this too, with every signal blocked already.
bool write_held(Held what = HELD_ALL) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  // A line not ended yet stays held for the texts that end it: what is written ends at a line,
  // and so does what a signal's handler writes after it.
  sig_atomic_t end = filled;
  if (what != HELD_ALL) {
    while (end > sent && held[end - 1] != '\n') {
      end--;
    }
    if (end == sent && what == HELD_LINES_FOR_ROOM) {
      end = filled;  // one line fills the buffer: it goes out as it is
    }
  }
  sig_atomic_t rest = filled - end;
  filled = end;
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
  if (written && rest > 0) {
    memmove(held, held + end, static_cast<size_t>(rest));
    filled = rest;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return written;
}

void flush_at_exit() {
  console_flush();
}

// A signal that ends the program: the lines printed go out first, but for what came after
// calls that the signal leaves unwritten.
void write_and_end(int signal_number) {
  if (unsettled_from >= 0 && unsettled_from < filled) {
    filled = unsettled_from;
  }
  write_held(HELD_LINES);
  hosted_end_as_before(signal_number, previous_actions);
}

// Writes what is held, after what the program's calls changed: before anything printed after
// them is seen. A signal waits while the run is written and the text after it marked settled:
// the handler then either drops that text with the run unwritten, or writes it with the run
// written.
bool flush_held(Held what) {
  if (standin_unsettled()) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    standin_settle();
    unsettled_from = -1;
    sigprocmask(SIG_SETMASK, &before, nullptr);
  } else {
    standin_settle();  // the shared lock of a run of looks
  }
  unsettled_from = -1;
  if (!write_held(what)) {
    failed = true;
  }
  return !failed;
}

// Keeps `length` bytes for writing; a text that does not fit behind what is held goes in after
// the held lines are written, so the buffer holds whole texts (only one longer than the room
// left is split).
void hold(const char* text, size_t length) {
  if (!prepared) {
    prepared = true;
    atexit(flush_at_exit);
    hosted_take_over_ending(write_and_end, previous_actions);
  }
  if (length > static_cast<size_t>(CONSOLE_BUFFER_SIZE - filled)) {
    flush_held(HELD_LINES_FOR_ROOM);
  }
  if (unsettled_from < 0 && standin_unsettled()) {
    // The text after the run begins with the line this text goes into, so that a signal's
    // handler cuts what it writes at the end of a line.
    sig_atomic_t from = filled;
    while (from > sent && held[from - 1] != '\n') {
      from--;
    }
    unsettled_from = from;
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
  return flush_held(HELD_ALL);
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

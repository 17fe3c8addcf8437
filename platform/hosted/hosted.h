// The hosted platform's own pieces behind platform.h, for its unit tests and its start-up.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// The program's simulated data segment: plat_data_segment() gives it, and near addresses that
// plat_near_address hands out are offsets in it.
const uint16_t HOSTED_DATA_SEGMENT = 0x1000;

// Each distinct object pointer handed to plat_near_address gets one window of NEAR_WINDOW bytes
// in the data segment, the first at NEAR_FIRST_OFFSET; NEAR_SLOTS windows in all. A window shows
// the object's bytes, as many as the program said it has, at most NEAR_WINDOW; the rest of the
// window, offsets below the first window and past the last read as zero bytes.
const uint16_t NEAR_FIRST_OFFSET = 0x1000;
const uint16_t NEAR_WINDOW = 0x0100;
const int NEAR_SLOTS = 64;

// Exit statuses of the platform itself, distinct from the programs' own (0, 1, 2) and from the
// stand-in's damaged state file (3).
const int EXIT_PLATFORM_FAULT = 70;  // a far call to no known entry, or the near table full
const int EXIT_OUTPUT_FAILED = 74;   // standard output could not be written

// The name of the running program for messages on standard error ("mixctl", "music").
extern const char* hosted_program_name;

// Writes the driver's held run of calls (driver_bridge.h), then what plat_printf holds; false
// once any write to standard output has failed. What is held goes out by itself when the buffer
// fills, before a key check or read, at exit and when a signal ends the program (then only what
// was printed before a run that the signal leaves unwritten).
bool console_flush(void);

// Takes over `signal_number` with `handler` unless it is ignored: a run started to ignore it
// (under nohup) goes on ignoring it. What it did before goes to *previous; true when taken.
bool hosted_take_over(int signal_number, void (*handler)(int), struct sigaction* previous);

// Takes over, as hosted_take_over does, every catchable signal whose default action ends the
// program, the faults aside: SIGHUP, SIGINT, SIGQUIT, SIGTERM and the rest, the real-time
// signals too. What each did before goes to previous[signal].
void hosted_take_over_ending(void (*handler)(int), struct sigaction previous[NSIG]);

// For a handler of a signal that ends the program: gives `signal_number` back what it did
// before and raises it again. Blocked while the handler runs, it arrives when the handler
// returns, and ends the program as it would have (or reaches the handler that was there before).
void hosted_end_as_before(int signal_number, const struct sigaction previous[NSIG]);

// Reads one byte of the program's own objects at `offset` of the data segment; false when the
// offset lies in no window that plat_near_address handed out.
bool near_read_byte(uint16_t offset, uint8_t* byte);

// Finds the file that the DOS-style `name` means on this file system: components separated by
// "\" or "/" (a leading one makes the path absolute), each matched to a directory entry without
// regard to the case of ASCII letters; a last component ending in a bare "." names the file
// without extension. Among entries equal but for case an exact match wins, else the first in
// byte order. Only a file that is not a directory counts as the last component. Writes the host
// path into `path` (of `size` bytes) and returns true when found; false when not found or when
// the path does not fit.
bool resolve_dos_name(const char* name, char* path, size_t size);

// One byte source for the keyboard: a key is a byte ready on `fd`. A byte that the check found
// is kept in `pending` until it is read; once the end of input is seen, no key ever waits again.
struct KeySource {
  int fd;
  int pending;    // the key found by the last check, or -1
  bool ended;     // the end of input was seen (or the descriptor is unusable)
  bool terminal;  // a terminal: a key sequence beginning with ESC is one key, not ESC
  int next = -1;  // a byte read ahead after a lone ESC, the key after it; or -1
  int wake = -1;  // a descriptor whose readiness ends a wait early (then drained), or -1
};

// Whether a byte is ready, waiting at most `timeout_ms` milliseconds for one; after the end of
// input it sleeps `timeout_ms` and answers false, so a polling loop does not spin. A wait ends
// early, with false, when `wake` becomes readable.
bool key_source_waiting(KeySource* source, int timeout_ms);

// On a terminal, the keys that send a sequence beginning with ESC "[" or ESC "O" (arrows,
// function keys) count as one key of code 0, as the extended keys of a PC keyboard begin with 0:
// only ESC pressed alone is 27.

// The next key (blocking until one comes); 0 when the input has ended.
int key_source_read(KeySource* source);

// How long plat_key_waiting waits for a byte before it answers that none is there; while FM
// music plays, until its next event is due instead, but at most KEY_WAIT_MAX_MS, and no longer
// than until the driver's state changes.
const int KEY_POLL_MS = 9;
const int KEY_WAIT_MAX_MS = 1000;

// The Linux stand-in driver's state file: where it lives, how it is read and how one driver call
// updates it as one transaction that no other process can interleave with.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "nimba/nimba.h"

// Everything the file holds: the driver, and the clock offset that `nimba advance` moves on.
struct HostedState {
  int64_t clock_offset_ms;
  NimbaState nimba;
};

// Exit status of every program that finds the state file damaged, foreign or unreadable.
const int STATE_EXIT_STATUS = 3;

// The file named by NIMBA_STATE, else $XDG_STATE_HOME/nimba/state, else
// $HOME/.local/state/nimba/state. Empty (and *error set) when none can be named.
std::string state_file_path(std::string* error);

// Outcome of reading the file.
enum StateRead { STATE_READ_OK, STATE_READ_MISSING, STATE_READ_BAD };

// Reads and checks the file at `path` without locking. STATE_READ_BAD sets *error to a
// message naming the file and what is wrong with it.
StateRead state_file_read(const std::string& path, HostedState* state, std::string* error);

// Writes `state` to `path` through a temporary file in the same folder and a rename.
bool state_file_write(const std::string& path, const HostedState& state, std::string* error);

// A freshly loaded driver with default options and no clock offset.
void state_fresh(HostedState* state);

// One transaction: takes the exclusive lock beside the file, reads it into *state (a fresh state
// when the file is missing), runs `apply`, writes the file when its bytes changed, unlocks. A bad
// file or a failing read or write prints a message on standard error and ends the process with
// STATE_EXIT_STATUS; the file is then left as it was.
void state_update(HostedState* state, const std::function<void(HostedState*)>& apply);

// Reads the state for looking only; a missing file is created as by state_update.
void state_load(HostedState* state);

// The clock of the stand-in: CLOCK_REALTIME in milliseconds plus `offset_ms`.
int64_t state_clock_ms(int64_t offset_ms);

// The clock offset that nimba_now_ms() adds; state_update and state_load set it from the file.
extern int64_t state_clock_offset_ms;

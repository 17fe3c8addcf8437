// The Linux stand-in driver's state file: where it lives, how its bytes are checked, and how one
// driver call reads it and writes it back only when the call changed more than the time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nimba.h"

// Everything the file holds: the driver, the clock offset that `nimba advance` moves on, and
// the numbers of the music's copies kept beside it (music_store.h).
struct HostedState {
  int64_t clock_offset_ms;
  uint32_t midi_copy;  // STATE.midi.N holds the MIDI stream that the driver keeps; 0: none
  uint32_t fm_copy;    // STATE.fm.N holds the SQX file that the driver keeps; 0: none
  NimbaState nimba;
};

// Each layout the state file's body has had, oldest first: its version and the fingerprint of
// HostedState's layout (state_layout.h) it had. A change of the layout adds a row with the next
// version; no row is ever edited. The last row is the version written and read. (Versions 1
// and 2 came before the fingerprint.)
struct StateLayout {
  uint32_t version;
  uint64_t fingerprint;
};
constexpr StateLayout STATE_LAYOUTS[] = {
    {3, 2736967421914173897ULL},    // the layout the model had since version 2
    {4, 822072140938523614ULL},     // the number of the MIDI copy the state names
    {5, 11665740707076519930ULL},   // the MIDI sequencer's count of markers
    {6, 2002528054925971589ULL},    // the MIDI sequencer's next due time
    {7, 17134294098025577265ULL},   // the MIDI device, the OPL3 flag and the FM synthesizer
    {8, 10811932990230635444ULL},   // the MIDI stream in place of the sequencer, the SQX copy, the
                                    // last refusal
    {9, 17393541913221062216ULL},   // the MIDI stream's second kept status byte
    {10, 17589925792461701093ULL},  // the MIDI merge's progress, for a file played as it is
};
constexpr size_t STATE_LAYOUT_COUNT = sizeof STATE_LAYOUTS / sizeof STATE_LAYOUTS[0];
constexpr uint32_t STATE_VERSION = STATE_LAYOUTS[STATE_LAYOUT_COUNT - 1].version;

// Exit status of every program that finds the state file damaged, foreign or unreadable, or
// cannot write it.
const int STATE_EXIT_STATUS = 3;

// The clock offset stays within 0 and this (about 285 000 years).
const int64_t STATE_OFFSET_MAX = int64_t(1) << 53;

// A state file: a header of 24 bytes, then the HostedState as it lies in memory.
const size_t STATE_HEADER_SIZE = 24;
const size_t STATE_FILE_SIZE = STATE_HEADER_SIZE + sizeof(HostedState);

// The file's bytes for `state`.
void state_encode(const HostedState* state, uint8_t bytes[STATE_FILE_SIZE]);

// Checks the `size` bytes of a state file: its header, its checksum and every field against its
// limits. When all is well the state goes to *state and the result is null; otherwise the
// result says what is wrong ("is empty", "is damaged (bad checksum)", ...) and *state is left
// as it was.
const char* state_decode(const uint8_t* bytes, size_t size, HostedState* state);

// The name of the first field of `state` that lies outside its limits ("fm.event"), or null
// when every field is within them.
const char* state_check(const HostedState* state);

// The file named by NIMBA_STATE, else $XDG_STATE_HOME/nimba/state, else
// $HOME/.local/state/nimba/state; null when none can be named (or the name is too long).
const char* state_file_path(void);

// That file's name as the transaction under way was given it (outside a transaction, as named
// now): what the stand-in keeps beside the state is named after it, in its folder, also when it
// is a symbolic link and the state lies where the link leads.
const char* state_file_given_path(void);

// What a call does to the state: it runs on the state brought up to the clock. Through
// state_call it may run a second time, on a fresher state, when another program changed the
// file meanwhile, so it sets its results in `context` rather than adding to them.
typedef void (*StateApply)(HostedState* state, void* context);

// One transaction for a call that mostly only looks. Reads the file under a shared lock (a
// missing file is a freshly loaded driver), brings a loaded driver up to the clock and runs
// `apply` (when not null). When that changed nothing but what the time changes, nothing is
// written; otherwise the file is read again under the exclusive lock (the call runs again when
// another program changed it meanwhile) and written: into the spare beside it (the state
// before, kept as STATE.spare) exchanged with the file, else through a temporary file and a
// rename.
// *state is the state afterwards. A bad file or a failing read or write prints a message on
// standard error and ends the process with STATE_EXIT_STATUS; the file is then left as it was.
// So does a state file, a link to it or a lock that belongs to another user (root's aside: a
// state root keeps may be read, but it is written by root alone), and a lock that another
// program holds for ten seconds (after one second of waiting a message says so). Files are made
// only beside the name given, and only this user's own are ever removed.
void state_call(HostedState* state, StateApply apply, void* context);

// The same for a call that changes the state or what lies beside it: under the exclusive lock
// from the start, so `apply` runs once.
void state_change(HostedState* state, StateApply apply, void* context);

// The same for a call that sets up the whole state afresh (`nimba load`, `nimba reset`): a state
// whose contents are refused is kept beside the file as STATE.refused, with a message on
// standard error, and `apply` runs on a fresh driver instead.
void state_replace(HostedState* state, StateApply apply, void* context);

// From now on this process holds its runs of calls (mixctl and music do; `nimba` does not): see
// state_run.
void state_hold_runs(void);

// A driver call of a program: as state_call (a `look`) or state_change does it. Once runs are
// held (state_hold_runs), the first call that takes the exclusive lock keeps it: it and every
// call after it run on the state kept in this process, one after another at their own moments,
// and nothing is written until state_settle writes the whole run once and lets the lock go. The
// program settles before anything it does can be seen or waited on (output, a wait, its end), so
// that another program sees all of a run or none of it; a run killed before it settles leaves
// the state as it was, as if its calls had not happened. A failure of the state file drops the
// run unwritten. Looks before such a call likewise keep the shared lock to the same points, and
// answer from the state read at the first of them.
void state_run(HostedState* state, StateApply apply, void* context, bool look);

// Whether a run is held and not yet written.
bool state_unsettled(void);

// Writes what the held run changed (as a transaction writes a call's change) and lets the lock
// go; nothing when no run is held. Also at exit.
void state_settle(void);

// How a write exchanges two names, each keeping its file (renameat2 with RENAME_EXCHANGE): 0, or
// -1 with errno. Tests put one in its place that refuses.
extern int (*state_exchange)(const char* first, const char* second);

// The music that the Linux stand-in keeps beside its state file, each as the copy that the state
// names: the SQX file of the FM side as STATE.fm.N (N the state's fm_copy) and the MIDI side's
// stream as STATE.midi.N (N its midi_copy). The MIDI file itself, which a load reads only while
// it merges its tracks, stays in this process's memory.
#pragma once

#include <stdint.h>

#include "state_file.h"

// The state that the call under way works on: its copies are the ones read, and music kept now
// is numbered in it. Another process may have replaced the state or a copy meanwhile: the next
// read checks that the copy this process reads is still the one the state names, and opens the
// state's afresh when not. The state file's transactions call it before each look at a state,
// and a null state outside them.
void music_store_attach(HostedState* state);

// While `held`, the state file's lock stays held across this process's calls (a run of them):
// no other process can change the copies meanwhile, so each is checked against its file once.
void music_store_hold_copies(bool held);

// Whether the name `suffix` after the state file's name is a file of the store that `state`
// does not use: a temporary file, a copy of another number, or the single MIDI copy an older
// version kept. The state file's writer removes these once the state is written.
bool music_store_is_stale(const char* suffix, const HostedState* state);

// The name after the state file's name that a stale copy of the store's, named by `suffix`, is
// kept under as the spare (the next copy of its kind is written over it in place, so that no
// file is freed and none made): ".midi.spare" for ".midi.N"; null when `suffix` names no copy.
// The state file's writer renames a stale copy there when no file has that name, else removes
// it.
const char* music_store_spare_of(const char* suffix);

// The bytes of a copy that another process kept read at once: the players read their music
// forward, a few bytes at a time, and a look reads about what it plays.
const uint32_t MUSIC_WINDOW_SIZE = 8192;

// The bytes this process has read of the kept copies so far.
uint64_t music_store_bytes_read(void);

// From now on this process keeps its music in its own memory instead, apart from the state
// file's, and leaves the copies beside it alone (for `nimba render`).
void music_store_keep_in_memory(void);

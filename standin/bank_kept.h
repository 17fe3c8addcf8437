// The bank that the model's FM synthesizer plays with on Linux (nimba_bank_get): the driver's,
// which `nimba load --bank FILE` keeps beside the state file as STATE.bank, or one that `nimba
// render` and `make-sqx --from` choose for themselves. Plain C library calls only, since mixctl
// and music play MIDI music on the OPL too.
#pragma once

#include "bank.h"

// The file that holds the driver's bank: the state file's path as it was named, with ".bank"
// added; null when the path is too long.
const char* bank_kept_path(void);

// Whether `path` is a plain file of this user's own (not a link): the only kind used, replaced
// or removed.
bool bank_kept_own(const char* path);

// From bank_kept_play_with on, the synthesizer plays with `bank` (the built-in one when null);
// from bank_kept_play_driver's on, and at first, with the driver's (STATE.bank, read again when
// it changed), else the built-in one.
void bank_kept_play_with(const Bank* bank);
void bank_kept_play_driver(void);

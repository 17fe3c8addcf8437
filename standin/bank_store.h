// The bank that `nimba load --bank FILE` gives the Linux stand-in, kept beside the state file
// as STATE.bank (a copy of the bank file), as NIMBA.COM keeps it with the music data.
#pragma once

#include <string>

// The file that holds it: the real state file's path with ".bank" added.
std::string bank_store_path(void);

// Keeps `bytes` (a bank file that bank_load accepted) as the driver's bank, through a temporary
// file renamed over STATE.bank; false when that cannot be written. Call it inside a state
// transaction.
bool bank_store_keep(const std::string& bytes);

// The driver has the built-in bank again: STATE.bank is removed.
void bank_store_remove(void);

// Whether the driver keeps a bank of its own.
bool bank_store_held(void);

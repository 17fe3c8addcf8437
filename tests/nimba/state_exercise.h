// What the programs do with a state that the loader accepted, gathered in one place for the
// tests that forge state files: the mutation test in CI and the libFuzzer entry for long runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "state_file.h"

// Runs every driver function (with a spread of register values), every entry function, the
// clock moving on by steps short and long, and the status report, each on a copy of `state`.
// Under the sanitizers a field that leads the model astray shows as a fault.
void exercise_state(const HostedState& state);

// Forges a file from `body` (the bytes of a HostedState; cut or padded with zeros to its size)
// with a header and checksum that hold, so that only the check of the fields stands between it
// and the model; runs an accepted state through exercise_state. Gives whether it was accepted.
bool load_forged_body(const uint8_t* body, size_t size);

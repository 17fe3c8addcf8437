// Where the music players' output goes on Linux: a receiver a program may set.
#pragma once

#include <stdint.h>

#include "nimba.h"

// Receives each item the output hooks of nimba.h are handed, with the same arguments; MIDI a
// byte at a time, `first` 1 on the first byte of each message.
struct MusicOutput {
  void (*midi)(uint8_t byte, uint16_t first, uint32_t ms);
  void (*opl)(uint16_t reg, uint8_t value, uint32_t ms);
  void (*marker)(uint16_t marker, uint32_t ms);
};

// The receiver of the output, or null: the output is dropped.
extern const MusicOutput* music_output;

// The model's steps in this process: each item handed to the output hooks and each read of the
// kept MIDI file counts one. It wraps; only differences are used.
extern uint32_t model_steps;

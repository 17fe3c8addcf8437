// The commands of `nimba` that write music files: make-sqx and make-midi.
#pragma once

#include <string>

// make-sqx FILE RATE [DELAY:CODE]... and make-midi FILE [OPTIONS] [ITEM]...: the words after the
// command; the result is the exit status.
int cmd_make_sqx(int count, char** words);
int cmd_make_midi(int count, char** words);

// Reports bad words on standard error with the hint to the help text; NIMBA_EXIT_BAD_WORDS.
// The control program defines it.
int control_bad_words(const std::string& message);

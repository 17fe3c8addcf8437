// Text helpers shared by both programs: the core uses no C library.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The number of characters before the terminating zero.
size_t text_length(const char* text);

// Copies `source` into `dest` of `size` bytes, cut to size - 1 characters; always terminated.
void text_copy(char* dest, const char* source, size_t size);

// The letters a to z as A to Z; every other byte unchanged.
char upper_char(char c);

// Upper-cases `text` in place (only a to z change).
void text_upper(char* text);

// Compares at most `limit` characters, letters A to Z equal to a to z, every other byte exactly.
// Stops early at a zero byte on either side: equal then only when both end at the same place.
// Returns 1 when equal, 0 when not.
int text_equal_folded(const char* a, const char* b, size_t limit);

// The index of `word` in a name table ending with an empty entry, whole words compared with
// letters A to Z equal to a to z; -1 when no entry matches.
int text_lookup(const char* const* table, const char* word);

// The command words shared by `nimba` and NIMBA.COM: numbers, name tables, the options of a
// load, the words of `fail` and the scheduling of failures.
#include "words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"

namespace {

// Words as the programs get them: a modifiable list.
struct Words {
  // Copies the words, then points at the copies' first characters. The pointers go into this
  // object's own strings, so `text` must not change afterwards, and a copied Words would still
  // point into the object it was copied from.
  explicit Words(const std::vector<std::string>& list) : text(list) {
    for (std::string& word : text) {
      pointers.push_back(&word[0]);
    }
  }
  int count() const { return static_cast<int>(pointers.size()); }
  // With an empty list the count is 0 and the pointer may be null, so nothing may be read through
  // it.
  char** list() { return pointers.data(); }
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

// One word, the largest value allowed for it, and the result. `value` is compared only where
// `valid` is true; the refused rows just fill it with 0.
struct NumberCase {
  const char* word;
  uint32_t limit;
  bool valid;
  uint32_t value;
};

TEST(Words, NumbersAreDecimalOrHexWithinTheLimit) {
  // Limits are tried from both sides: "255" passes with limit 255 and "256" does not. "4294967296"
  // is one more than 32 bits hold and "99999999999999999999" is more than 64 bits hold, so a
  // parser that let the sum wrap could take either for a small number.
  const NumberCase cases[] = {
      {"0", 0, true, 0},
      {"255", 255, true, 255},
      {"256", 255, false, 0},
      {"0x1F", 0xFF, true, 0x1F},
      {"0X1f", 0xFF, true, 0x1F},
      {"0xFFFF", 0xFFFF, true, 0xFFFF},
      {"0x10000", 0xFFFF, false, 0},
      {"2147483647", 0x7FFFFFFF, true, 0x7FFFFFFF},
      {"2147483648", 0x7FFFFFFF, false, 0},
      {"4294967295", 0xFFFFFFFF, true, 0xFFFFFFFF},
      {"4294967296", 0xFFFFFFFF, false, 0},
      {"99999999999999999999", 0xFFFFFFFF, false, 0},
      {"7", 5, false, 0},
      {"0xF", 9, false, 0},
      {"007", 7, true, 7},
      {"", 10, false, 0},
      {"0x", 10, false, 0},
      {"1F", 0xFF, false, 0},
      {"-1", 0xFF, false, 0},
      {"+1", 0xFF, false, 0},
      {"1 ", 0xFF, false, 0},
  };
  for (const NumberCase& c : cases) {
    // A marker that no valid row expects: it shows a success that stored nothing as well as a
    // refusal that stored something.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(words_number(c.word, c.limit, &value), c.valid) << "'" << c.word << "'";
    if (c.valid) {
      EXPECT_EQ(value, c.value) << "'" << c.word << "'";
    } else {
      EXPECT_EQ(value, 0xDEADBEEF) << "'" << c.word << "' left the value alone";
    }
  }
}

struct LoadCase {
  const char* name;
  std::vector<std::string> words;
  // Handed to the parser as the smallest vector it may accept: with 0x60, "0x80" passes and "0x5F"
  // is refused.
  uint16_t lowest_vector;
  LoadWordsError error;
  // The word the parser blames, empty on success: the option itself when its value is missing, the
  // value when that is what is wrong.
  const char* fault;
  uint16_t vector;  // 0 for the default, unnamed
  uint16_t installed;
  uint16_t buffers;
};

TEST(Words, LoadOptions) {
  // The masks expected when no option takes anything away. Buffers have no AUX bit, which is why
  // `--no-buffer aux` is refused while `--without aux` is accepted.
  const uint16_t ALL = MASK_FM | MASK_AUX | MASK_MIDI;
  const uint16_t BOTH = MASK_FM | MASK_MIDI;
  const LoadCase cases[] = {
      // clang-format off
      {"none", {}, 0, LOAD_WORDS_OK, "", 0, ALL, BOTH},
      {"vector", {"--vector", "0x80"}, 0x60, LOAD_WORDS_OK, "", 0x80, ALL, BOTH},
      {"vector 0 from 0", {"--vector", "0"}, 0, LOAD_WORDS_OK, "", 0, ALL, BOTH},
      {"options in any case", {"--VECTOR", "200", "--Without", "AUX", "--NO-BUFFER", "Midi"}, 0,
       LOAD_WORDS_OK, "", 200, MASK_FM | MASK_MIDI, MASK_FM},
      {"every sub-driver out", {"--without", "fm", "--without", "aux", "--without", "midi"}, 0,
       LOAD_WORDS_OK, "", 0, 0, BOTH},
      {"no buffers", {"--no-buffer", "fm", "--no-buffer", "midi"}, 0, LOAD_WORDS_OK, "", 0, ALL, 0},
      {"vector below the lowest", {"--vector", "0x5F"}, 0x60, LOAD_WORDS_BAD_VECTOR, "0x5F", 0, 0, 0},
      {"vector above 0xFF", {"--vector", "256"}, 0, LOAD_WORDS_BAD_VECTOR, "256", 0, 0, 0},
      {"vector not a number", {"--vector", "high"}, 0, LOAD_WORDS_BAD_VECTOR, "high", 0, 0, 0},
      {"vector without value", {"--without", "fm", "--vector"}, 0, LOAD_WORDS_NO_VALUE, "--vector",
       0, 0, 0},
      {"without without value", {"--without"}, 0, LOAD_WORDS_NO_VALUE, "--without", 0, 0, 0},
      {"no-buffer without value", {"--no-buffer"}, 0, LOAD_WORDS_NO_VALUE, "--no-buffer", 0, 0, 0},
      {"unknown sub-driver", {"--without", "cd"}, 0, LOAD_WORDS_BAD_SUB_DRIVER, "cd", 0, 0, 0},
      {"aux has no buffer", {"--no-buffer", "aux"}, 0, LOAD_WORDS_BAD_SIDE, "aux", 0, 0, 0},
      {"unknown side", {"--no-buffer", "cd"}, 0, LOAD_WORDS_BAD_SIDE, "cd", 0, 0, 0},
      {"unknown word", {"--without", "fm", "--quiet"}, 0, LOAD_WORDS_UNKNOWN, "--quiet", 0, 0, 0},
      {"value alone", {"fm"}, 0, LOAD_WORDS_UNKNOWN, "fm", 0, 0, 0},
      // clang-format on
  };
  for (const LoadCase& c : cases) {
    Words words(c.words);
    LoadWords load;
    EXPECT_EQ(words_parse_load(words.count(), words.list(), c.lowest_vector, &load), c.error)
        << c.name;
    EXPECT_EQ(std::string(load.fault), c.fault) << c.name;
    // A refused row states only its error and fault; its vector and masks are fillers, so they are
    // not compared.
    if (c.error != LOAD_WORDS_OK) {
      continue;
    }
    // A vector of 0 in a row can mean "not named" or a real `--vector 0`, so the row's words
    // decide. Only the two spellings used in the table are recognised; a row with another one,
    // such as `--Vector`, needs it added here.
    bool named = false;
    for (const std::string& word : c.words) {
      named = named || word == "--vector" || word == "--VECTOR";
    }
    EXPECT_EQ(load.vector_given, named) << c.name;
    EXPECT_EQ(load.options.vector, named ? c.vector : DEFAULT_VECTOR) << c.name;
    EXPECT_EQ(load.options.installed, c.installed) << c.name;
    EXPECT_EQ(load.options.buffers, c.buffers) << c.name;
  }
}

// `failure` lists function, detail and count, and is compared only in rows that expect
// FAIL_WORDS_OK.
struct FailCase {
  const char* name;
  std::vector<std::string> words;
  FailWordsError error;
  const char* fault;
  NimbaFailure failure;
};

TEST(Words, FailWords) {
  const FailCase cases[] = {
      {"name and detail", {"AUX_SET_VOLUME", "19"}, FAIL_WORDS_OK, "", {AUX_SET_VOLUME, 19, 1}},
      {"name in any case with count",
       {"aux_start", "0x14", "3"},
       FAIL_WORDS_OK,
       "",
       {AUX_START, 0x14, 3}},
      {"number the driver does not know", {"0x0999", "2", "0"}, FAIL_WORDS_OK, "", {0x0999, 2, 0}},
      {"largest values", {"65535", "0xFFFF", "65535"}, FAIL_WORDS_OK, "", {0xFFFF, 0xFFFF, 0xFFFF}},
      {"no words", {}, FAIL_WORDS_COUNT, "", {0, 0, 0}},
      {"function alone", {"AUX_START"}, FAIL_WORDS_COUNT, "AUX_START", {0, 0, 0}},
      {"four words", {"AUX_START", "1", "2", "3"}, FAIL_WORDS_COUNT, "AUX_START", {0, 0, 0}},
      {"unknown name", {"NO_SUCH", "1"}, FAIL_WORDS_FUNCTION, "NO_SUCH", {0, 0, 0}},
      {"function too large", {"0x10000", "1"}, FAIL_WORDS_FUNCTION, "0x10000", {0, 0, 0}},
      {"bad detail", {"FM_PLAY", "x"}, FAIL_WORDS_DETAIL, "x", {0, 0, 0}},
      {"detail too large", {"FM_PLAY", "65536"}, FAIL_WORDS_DETAIL, "65536", {0, 0, 0}},
      {"bad count", {"FM_PLAY", "1", "70000"}, FAIL_WORDS_CALLS, "70000", {0, 0, 0}},
  };
  for (const FailCase& c : cases) {
    Words words(c.words);
    FailWords fail;
    EXPECT_EQ(words_parse_fail(words.count(), words.list(), &fail), c.error) << c.name;
    EXPECT_EQ(std::string(fail.fault), c.fault) << c.name;
    if (c.error == FAIL_WORDS_OK) {
      EXPECT_EQ(fail.failure.function, c.failure.function) << c.name;
      EXPECT_EQ(fail.failure.detail, c.failure.detail) << c.name;
      // The count is optional: `AUX_SET_VOLUME 19` gives 1. A written 0 is kept as 0, which
      // words_schedule_failure takes as a cancellation.
      EXPECT_EQ(fail.failure.count, c.failure.count) << c.name;
    }
  }
}

// The pending failures of the state, as (function, detail, count) of the slots that count.
std::vector<std::vector<uint16_t>> pending(const NimbaState& state) {
  // The list keeps the order of the slots, so comparing two lists also checks which slot comes
  // before which.
  std::vector<std::vector<uint16_t>> list;
  for (const NimbaFailure& failure : state.failures) {
    if (failure.count != 0) {
      list.push_back({failure.function, failure.detail, failure.count});
    }
  }
  return list;
}

// The steps build on one state, so their order matters: replace, cancel, fill every slot, then try
// what a full table still allows.
TEST(Words, FailuresReplaceCancelAndFillEightSlots) {
  NimbaState state = {};
  ASSERT_TRUE(words_schedule_failure(&state, {AUX_START, 20, 1}));
  ASSERT_TRUE(words_schedule_failure(&state, {FM_PLAY, 18, 2}));
  // Replaces detail 20, count 1 with 21 and 4 in the slot already held, so AUX_START still comes
  // before FM_PLAY below.
  EXPECT_TRUE(words_schedule_failure(&state, {AUX_START, 21, 4})) << "the same function";
  EXPECT_EQ(pending(state),
            (std::vector<std::vector<uint16_t>>{{AUX_START, 21, 4}, {FM_PLAY, 18, 2}}));
  EXPECT_TRUE(words_schedule_failure(&state, {AUX_START, 0, 0})) << "count 0 cancels";
  EXPECT_EQ(pending(state), (std::vector<std::vector<uint16_t>>{{FM_PLAY, 18, 2}}));

  // FM_PLAY is still pending here. The loop runs on the number of pending failures, not a fixed
  // number of calls, because a `function` equal to FM_PLAY would replace that entry without
  // filling another slot.
  for (uint16_t function = 1; pending(state).size() < FAILURE_SLOTS; function++) {
    ASSERT_TRUE(words_schedule_failure(&state, {function, 1, 1})) << function;
  }
  // Taken before the refused and the empty request, to show that neither disturbs a slot.
  std::vector<std::vector<uint16_t>> full = pending(state);
  // 0x0999 lies far above the small numbers the loop used, so it is a new function and would need
  // a slot of its own.
  EXPECT_FALSE(words_schedule_failure(&state, {0x0999, 2, 1})) << "a ninth function";
  EXPECT_TRUE(words_schedule_failure(&state, {0x0999, 2, 0})) << "cancelling none needs no room";
  EXPECT_EQ(pending(state), full) << "nothing changed";
  // FM_PLAY has held a slot since the start, so even a full table takes its new detail and count,
  // and the number pending stays the same.
  EXPECT_TRUE(words_schedule_failure(&state, {FM_PLAY, 9, 1})) << "replacing needs no room";
  EXPECT_EQ(pending(state).size(), FAILURE_SLOTS);
}

}  // namespace

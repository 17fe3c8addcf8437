// The argument scanner on its own: numbers, level pairs, keywords and the table search.
#include <cstring>
#include <string>
#include <vector>

#include "mixctl/mixer_model.h"

namespace mixtest {
namespace {

// A modifiable word list of one word (or none) with arg_cursor on its first slot.
class ScannerTest : public testing::Test {
 protected:
  // Writable, because the scanner upper-cases words in place. At most 63 characters are copied in,
  // so the last byte stays zero and ends the string.
  char word[64] = {};
  char* list[2] = {nullptr, nullptr};

  // The known message text and the zero error code let a test tell what the parser itself wrote.
  void on_word(const char* text) {
    std::strncpy(word, text, sizeof word - 1);
    list[0] = word;
    arg_cursor = list;
    std::strcpy(msg_buf, "untouched");
    err_code = 0;
  }
  void at_end() {
    list[0] = nullptr;
    arg_cursor = list;
    std::strcpy(msg_buf, "untouched");
    err_code = 0;
  }
};

// The result is the low 16 bits taken as signed: 40000 - 65536 = -25536, 65541 - 65536 = 5, and
// 100000000 leaves 57600, which is -7936. A 0x prefix or a final H selects hex. Reading stops at
// the first character that is no digit, so 12AB gives 12 and "1fz h" gives 31.
TEST_F(ScannerTest, NumbersInEveryNotation) {
  struct Case {
    const char* word;
    int16_t value;
  };
  const std::vector<Case> cases = {
      {"31", 31},
      {"0x1f", 31},
      {"0X1F", 31},
      {"1FH", 31},
      {"1fh", 31},
      {"-5", -5},
      {"+7", 7},
      {"FFFFH", -1},
      {"7FFFH", 32767},
      {"8000H", -32768},
      {"1FFFFH", -1},
      {"0x-1f", -31},
      {"0x+10", 16},
      {"-0x10h", -16},
      {"0x0x1f", 31},
      {"0H", 0},
      {"-32768", -32768},
      {"-32769", 32767},
      {"40000", -25536},
      {"65541", 5},
      {"12AB", 12},
      {"12.5", 12},
      {"007", 7},
      {"1fz h", 31},
      {"0xag", 10},
      // "0X" before a character that is no hex digit: the 0 is the number.
      {"-0xh", 0},
      {"0x0xg", 0},
      {"100000000", -7936},
  };
  for (const Case& c : cases) {
    on_word(c.word);
    int16_t value = 1234;
    EXPECT_EQ(parse_number(&value, &err_code, msg_buf), 0) << c.word;
    EXPECT_EQ(value, c.value) << c.word;
    // The message keeps the typed case while the list entry is upper-cased, so the copy has to be
    // taken before the word is changed.
    EXPECT_STREQ(msg_buf, c.word) << "the word as typed";
    EXPECT_EQ(arg_cursor, list) << "the cursor stays on " << c.word;
    std::string upper = c.word;
    for (char& ch : upper) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_STREQ(list[0], upper.c_str()) << "upper-cased in place";
  }
}

// A failed parse leaves the caller's value alone, which the 1234 shows. Letters are digits in hex
// words alone, so abc fails. An empty word is a bad number and not an end of line.
TEST_F(ScannerTest, WordsWithoutDigitsAreBadNumbers) {
  for (const char* text : {"abc", "H", "0X", "0x", "-", "+H", "", "x12", "G0H"}) {
    on_word(text);
    int16_t value = 1234;
    EXPECT_EQ(parse_number(&value, &err_code, msg_buf), 1) << text;
    EXPECT_EQ(err_code, ERR_BAD_NUMBER) << text;
    EXPECT_EQ(value, 1234) << text;
    EXPECT_STREQ(msg_buf, text);
  }
}

// A null slot ends the line for all three parsers, and none of them changes its result. They
// differ in the message: parse_number empties it, while parse_level_pair leaves it, so at_end has
// to set the known text again in between.
TEST_F(ScannerTest, NoWordIsEndOfLine) {
  at_end();
  int16_t value = 1234;
  EXPECT_EQ(parse_number(&value, &err_code, msg_buf), 1);
  EXPECT_EQ(err_code, ERR_END_OF_LINE);
  EXPECT_EQ(value, 1234);
  EXPECT_STREQ(msg_buf, "");

  at_end();
  level_left = 11;
  level_right = 22;
  EXPECT_EQ(parse_level_pair(&err_code, msg_buf), 1);
  EXPECT_EQ(err_code, ERR_END_OF_LINE);
  EXPECT_STREQ(msg_buf, "untouched");
  EXPECT_EQ(level_left, 11);
  EXPECT_EQ(level_right, 22);

  at_end();
  last_index = 3;
  EXPECT_EQ(parse_keyword(source_names, &err_code, msg_buf), 1);
  EXPECT_EQ(err_code, ERR_END_OF_LINE);
  EXPECT_EQ(last_index, 3);
  EXPECT_EQ(arg_cursor, list);
}

// One readable side is enough for success. An empty side, or a bad left one before a good right
// one, keeps its earlier level, and a number without a comma sets both. The cursor stays on its
// slot, but the slot's pointer moves past the comma: 200,100 leaves 100. When both sides fail the
// message names the right one, already upper-cased, so abc,def reports DEF while a lone abc is
// reported as typed.
TEST_F(ScannerTest, LevelPairs) {
  struct Case {
    const char* word;
    uint16_t result;
    int16_t left;
    int16_t right;
    const char* rest;  // the current word afterwards
    uint16_t err;      // checked on failure
    const char* msg;   // checked on failure
  };
  // Both levels start at 11 and 22.
  const std::vector<Case> cases = {
      {"200", 0, 200, 200, "200", 0, nullptr},
      {"200,100", 0, 200, 100, "100", 0, nullptr},
      {",100", 0, 11, 100, "100", 0, nullptr},
      {"200,", 0, 200, 22, "", 0, nullptr},
      {"10,20,30", 0, 10, 20, "20,30", 0, nullptr},
      {"x,100", 0, 11, 100, "100", 0, nullptr},
      {"0x10,1fh", 0, 16, 31, "1FH", 0, nullptr},
      {"-1,-2", 0, -1, -2, "-2", 0, nullptr},
      {"abc,def", 1, 11, 22, "DEF", ERR_BAD_NUMBER, "DEF"},
      {",", 1, 11, 22, "", ERR_BAD_NUMBER, ""},
      {"abc", 1, 11, 22, "ABC", ERR_BAD_NUMBER, "abc"},
      {"abc,", 1, 11, 22, "", ERR_BAD_NUMBER, ""},
  };
  for (const Case& c : cases) {
    on_word(c.word);
    level_left = 11;
    level_right = 22;
    EXPECT_EQ(parse_level_pair(&err_code, msg_buf), c.result) << c.word;
    EXPECT_EQ(level_left, c.left) << c.word;
    EXPECT_EQ(level_right, c.right) << c.word;
    EXPECT_EQ(arg_cursor, list) << c.word;
    ASSERT_NE(list[0], nullptr);
    EXPECT_STREQ(list[0], c.rest) << c.word;
    if (c.result != 0) {
      EXPECT_EQ(err_code, c.err) << c.word;
      EXPECT_STREQ(msg_buf, c.msg) << c.word;
    }
  }
}

// Unlike the number parsers, parse_keyword moves the cursor on even when nothing matches, so the
// caller cannot read the word again. The whole word must match: Mast and Masters both give -1.
TEST_F(ScannerTest, KeywordsAreConsumedFoundOrNot) {
  struct Case {
    const char* const* table;
    const char* word;
    int16_t index;
  };
  const std::vector<Case> cases = {
      {source_names, "master", 0},   {source_names, "MASTER", 0},   {source_names, "Master", 0},
      {source_names, "voice", 1},    {source_names, "MUSIC", 2},    {source_names, "cd", 3},
      {source_names, "LiNe", 4},     {source_names, "mic", 5},      {effect_names, "fade", 0},
      {effect_names, "PAN", 1},      {effect_names, "volume", 2},   {on_off_names, "OFF", 0},
      {on_off_names, "on", 1},       {source_names, "Speaker", -1}, {source_names, "Mast", -1},
      {source_names, "Masters", -1}, {on_off_names, "maybe", -1},   {effect_names, "", -1},
  };
  for (const Case& c : cases) {
    on_word(c.word);
    // No case expects 99, so a hit and the -1 of a miss must both have been written by this call.
    last_index = 99;
    uint16_t result = parse_keyword(c.table, &err_code, msg_buf);
    EXPECT_EQ(last_index, c.index) << c.word;
    EXPECT_EQ(arg_cursor, list + 1) << c.word;
    if (c.index < 0) {
      EXPECT_EQ(result, 1) << c.word;
      EXPECT_EQ(err_code, ERR_BAD_KEYWORD) << c.word;
      EXPECT_STREQ(msg_buf, c.word);
    } else {
      EXPECT_EQ(result, 0) << c.word;
      EXPECT_STREQ(msg_buf, "untouched") << c.word;
    }
  }
}

// The search takes the word directly, without the cursor, and returns its position in the table or
// -1. Case is ignored, but a prefix such as Sto or a longer word such as GETS does not match.
TEST_F(ScannerTest, CommandTableSearch) {
  const std::vector<std::pair<const char*, int16_t>> cases = {
      {"get", 0},  {"SETVOL", 1}, {"pan", 2},      {"Fade", 3},  {"START", 4},
      {"stop", 5}, {"pause", 6},  {"continue", 7}, {"/Q", 8},    {"/q", 8},
      {"Sto", -1}, {"", -1},      {"/quiet", -1},  {"GETS", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup_keyword(command_table, c.first), c.second) << c.first;
  }
}

}  // namespace
}  // namespace mixtest

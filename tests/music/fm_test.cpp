// TEMPO, TRANSPOSE and REPEAT: what reaches the FM music driver's entry point.
#include "music_fixture.h"

namespace music_test {
namespace {

using Steps = std::vector<std::string>;

// The interval timer's input clock, of which the divisor is a fraction.
const uint32_t CLOCK = 1193180;
// Lies outside 0 to 65535, so it cannot be mistaken for a value that was sent: REPEAT:-1 sends
// 0xFFFF, which is 65535 as an int. This is why expected values are int and not uint16_t.
const int NOTHING_SENT = -1;

// The one far call a case made: into the entry NIMBA handed out, with `function` in BX.
void expect_entry_call(uint16_t function, int value) {
  // `function` is not looked at in this case, since there is no call to compare it with.
  if (value == NOTHING_SENT) {
    EXPECT_TRUE(fake::far_calls.empty());
    return;
  }
  // Stops this helper before it indexes an empty list; the calling test carries on with its next
  // row.
  ASSERT_EQ(fake::far_calls.size(), 1u);
  const fake::FarCall& call = fake::far_calls[0];
  EXPECT_EQ(call.entry.segment, ENTRY.segment);
  EXPECT_EQ(call.entry.offset, ENTRY.offset);
  EXPECT_EQ(call.in.bx, function);
  EXPECT_EQ(call.in.ax, static_cast<uint16_t>(value));
}

// The rate is base * percent / 100, held within 48 to 240, and the divisor is the clock over that
// rate, rounded down. At 125 % the rate is 120; at 10 % it is 9, raised to 48. For 683 the product
// is 65568, which 16 bits would cut to 32 and so send the slowest rate instead of 240. -50 is read
// as 65486 and also ends at 240.
TEST_F(MusicTest, TempoSendsTheDivisorOfTheClampedRate) {
  // Base rate 96 ticks per second at 100 %.
  const struct {
    const char* value;
    int divisor;
  } cases[] = {
      {"100", CLOCK / 96},  {"50", CLOCK / 48},   {"10", CLOCK / 48},   {"300", CLOCK / 240},
      {"900", CLOCK / 240}, {"683", CLOCK / 240}, {"-50", CLOCK / 240}, {"65535", CLOCK / 240},
      {"125", CLOCK / 120}, {"0", NOTHING_SENT},  {"", NOTHING_SENT},   {"ABC", NOTHING_SENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("/TEMPO:") + c.value);
    SetUp();
    EXPECT_EQ(run({"/DEBUG", std::string("/TEMPO:") + c.value}), 0);
    // Both queries are made even for a tempo of 0, which sends nothing and still counts as
    // success.
    EXPECT_EQ(steps(), (Steps{"GET_FM_ENTRY", "GET_MUSIC_BUFFER 0"}));
    expect_entry_call(ENTRY_SET_DIVISOR, c.divisor);
    EXPECT_EQ(fake::output, "");
  }
}

// With a base of 100 the percentage equals the rate, so the last rows step across both limits: 47
// is raised to 48, 241 lowered to 240, and the limits themselves are allowed.
TEST_F(MusicTest, TempoReadsTheBaseRateAsALittleEndianWordAtByte12) {
  const struct {
    uint16_t base_rate;
    const char* value;
    int divisor;
  } cases[] = {
      {0x0102, "50", CLOCK / 129},  // a big-endian reading would give 513 and so 240
      {200, "100", CLOCK / 200},   {200, "23", CLOCK / 48},  // 46 is below the limit
      {0, "100", CLOCK / 48},      {100, "47", CLOCK / 48},   {100, "48", CLOCK / 48},
      {100, "49", CLOCK / 49},     {100, "239", CLOCK / 239}, {100, "240", CLOCK / 240},
      {100, "241", CLOCK / 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.base_rate) + " at " + c.value);
    SetUp();
    // Has to follow SetUp, which puts the base rate back to 96.
    set_base_rate(c.base_rate);
    run({std::string("/TEMPO:") + c.value});
    expect_entry_call(ENTRY_SET_DIVISOR, c.divisor);
  }
}

TEST_F(MusicTest, TempoWithoutFmBufferSendsNothing) {
  // A zero CX is how GET_MUSIC_BUFFER says there is no buffer. The entry has already been fetched
  // by then, so both queries appear in the log.
  nimba.fm_buffer_cx = 0;
  EXPECT_EQ(run({"/DEBUG", "/TEMPO:100"}), 2);
  EXPECT_EQ(fake::output, "Error M1005: FM buffer not allocated.\n");
  EXPECT_EQ(steps(), (Steps{"GET_FM_ENTRY", "GET_MUSIC_BUFFER 0"}));
  expect_entry_call(ENTRY_SET_DIVISOR, NOTHING_SENT);
}

TEST_F(MusicTest, RefusedEntryStopsEveryFmControl) {
  const struct { const char* word; } cases[] = {{"/TEMPO:100"}, {"/TRANSPOSE:3"}, {"/REPEAT:2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    SetUp();
    // The script still fills in the entry address and only sets the carry flag, so the flag alone
    // must stop the handler. TEMPO does not go on to ask for the buffer.
    nimba.entry_refused = true;
    EXPECT_EQ(run({"/DEBUG", c.word}), 2);
    EXPECT_EQ(fake::output, "Error M1004: NIMBA not installed for FM commands.\n");
    EXPECT_EQ(steps(), (Steps{"GET_FM_ENTRY"}));
    EXPECT_TRUE(fake::far_calls.empty());
  }
}

// TRANSPOSE takes its number as signed 16 bits and holds it within -12 to 12: 65535 is -1 and
// passes, while 32768 and 40000 are negative and end at -12, or 0xFFF4. REPEAT is sent without a
// limit, so 70000 arrives as 4464. Unlike TEMPO, both send a missing value as 0.
TEST_F(MusicTest, TransposeAndRepeatSendTheirValues) {
  const struct {
    const char* word;
    uint16_t function;
    int value;
  } cases[] = {
      {"/TRANSPOSE:20", ENTRY_TRANSPOSE, 12},
      {"/TRANSPOSE:-20", ENTRY_TRANSPOSE, 0xFFF4},
      {"/TRANSPOSE:12", ENTRY_TRANSPOSE, 12},
      {"/TRANSPOSE:-12", ENTRY_TRANSPOSE, 0xFFF4},
      {"/TRANSPOSE:13", ENTRY_TRANSPOSE, 12},
      {"/TRANSPOSE:-13", ENTRY_TRANSPOSE, 0xFFF4},
      {"/TRANSPOSE:-3", ENTRY_TRANSPOSE, 0xFFFD},
      {"/TRANSPOSE:65535", ENTRY_TRANSPOSE, 0xFFFF},
      {"/TRANSPOSE:32768", ENTRY_TRANSPOSE, 0xFFF4},
      {"/TRANSPOSE:40000", ENTRY_TRANSPOSE, 0xFFF4},
      {"/TRANSPOSE", ENTRY_TRANSPOSE, 0},
      {"/REPEAT:-1", ENTRY_SET_REPEAT, 0xFFFF},
      {"/REPEAT:3", ENTRY_SET_REPEAT, 3},
      {"/REPEAT:70000", ENTRY_SET_REPEAT, 70000 - 65536},
      {"/REPEAT", ENTRY_SET_REPEAT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    SetUp();
    EXPECT_EQ(run({"/DEBUG", c.word}), 0);
    EXPECT_EQ(steps(), (Steps{"GET_FM_ENTRY"}));
    expect_entry_call(c.function, c.value);
  }
}

}  // namespace
}  // namespace music_test

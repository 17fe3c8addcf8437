// NIMBA.COM's resident host against a model of the machine: the model's clock from the BIOS tick
// count across midnight, the MIDI file in a DOS memory block up to its last bytes, and a MIDI
// file loaded and played through the driver interrupt and the timer to the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card.h"
#include "card/fake_ports.h"
#include "driver.h"
#include "nimba.h"
#include "nimba_host.h"
#include "nimbacom/fake_dos.h"
#include "support/bytes.h"

namespace {

using test_support::big;
using test_support::quantity;

// A blank machine, and the host as the install part leaves it: the clock started at the BIOS
// count of now, no MIDI file, no card.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_dos::reset();
    fake_ports::reset();
    nimba_host = NimbaHost();
    nimba_card = Card();
    start_clock();
  }

  static void start_clock() {
    nimba_host.last_ticks = fake_dos::ticks();
    nimba_host.elapsed_ticks = 0;
    nimba_host.clock_offset_ms = 0;
  }
};

// The clock read twice, `first` and then `second` BIOS ticks after it was started at the count
// `start`, the timer's input clocks at `clocks` at the second reading.
struct ClockCase {
  const char* name;
  uint32_t start;
  uint32_t first;
  uint32_t second;
  uint32_t clocks;
  bool midnight;  // the BIOS count passes midnight on the way
  uint32_t ms;    // the second reading
};

const ClockCase CLOCK_CASES[] = {
    {"one tick across midnight", 0x1800AF, 0, 1, 0, true, 54},
    {"midnight between the readings", 0x1800A0, 10, 10, 0, true, 1098},
    {"midnight before the first reading", 0x1800AC, 10, 10, 0, true, 1098},
    {"to the last tick of the day", 0, 0, 0x1800AF, 0, false, 86399942},
    {"a day less a tick, across midnight", 100, 0, 0x1800AF, 0, true, 86399942},
    {"a tick and a half across midnight", 0x1800AF, 0, 1, 0x8000, true, 82},
};

TEST_F(HostTest, TheClockCountsOnAcrossMidnight) {
  for (const ClockCase& c : CLOCK_CASES) {
    SCOPED_TRACE(c.name);
    fake_dos::reset();
    fake_dos::set_ticks(c.start);
    start_clock();
    fake_dos::tick(c.first);
    nimba_now_ms();
    fake_dos::tick(c.second);
    nimba_timer_clocks = c.clocks;
    uint32_t ms = nimba_now_ms();
    // What the case stands on: the BIOS count went back to 0 (and raised its flag) or did not.
    ASSERT_EQ(fake_dos::midnight_flag(), c.midnight);
    ASSERT_EQ(fake_dos::ticks(), (c.start + c.first + c.second) % fake_dos::TICKS_PER_DAY);
    EXPECT_EQ(ms, c.ms);
  }
}

// A begin's size, and the paragraphs asked of DOS for it (none: refused before DOS is asked).
struct SizeCase {
  uint32_t size;
  std::vector<uint16_t> asked;
  uint16_t detail;
};

TEST_F(HostTest, TheBlockHoldsTheFileToItsLastByte) {
  const SizeCase cases[] = {
      {0, {}, DETAIL_NO_MEMORY},
      {1, {1}, 0},
      {16, {1}, 0},
      {17, {2}, 0},
      {0x10000, {0x1000}, 0},
      {0x10001, {0x1001}, 0},
      {0xFFFF0, {0xFFFF}, DETAIL_NO_MEMORY},  // more than the machine has free
      {0xFFFF1, {}, DETAIL_NO_MEMORY},        // more than one DOS block holds
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.size);
    fake_dos::reset();
    EXPECT_EQ(nimba_midi_file_begin(c.size), c.detail);
    EXPECT_EQ(fake_dos::requests, c.asked);
    EXPECT_EQ(nimba_midi_file_keep(), c.detail);
    nimba_midi_file_release();
  }
}

TEST_F(HostTest, TheBlockBelongsToTheResidentProgramUntilItIsLetGo) {
  ASSERT_EQ(nimba_midi_file_begin(100), 0);
  ASSERT_EQ(fake_dos::blocks.size(), 1u);
  uint16_t first = fake_dos::blocks[0].segment;
  EXPECT_EQ(fake_dos::blocks[0].owner, fake_dos::RESIDENT_SEGMENT);
  EXPECT_EQ(fake_dos::psp, fake_dos::CALLER_PSP);
  // A second file lets the first one's block go.
  ASSERT_EQ(nimba_midi_file_begin(200), 0);
  EXPECT_EQ(fake_dos::freed, std::vector<uint16_t>{first});
  ASSERT_EQ(fake_dos::blocks.size(), 1u);
  EXPECT_EQ(fake_dos::blocks[0].owner, fake_dos::RESIDENT_SEGMENT);
  uint16_t second = fake_dos::blocks[0].segment;
  nimba_midi_file_release();
  nimba_midi_file_release();
  EXPECT_EQ(fake_dos::freed, (std::vector<uint16_t>{first, second}));
  EXPECT_TRUE(fake_dos::blocks.empty());
  EXPECT_EQ(nimba_midi_file_keep(), DETAIL_NO_MEMORY);
  uint8_t byte;
  EXPECT_FALSE(nimba_midi_file_get(0, &byte, 1));
}

// Byte `offset` of the test's file: different for every offset in a paragraph, in a segment
// and from one 64 KiB to the next.
uint8_t file_byte(uint32_t offset) {
  return static_cast<uint8_t>(offset * 7 + (offset >> 8) * 3 + (offset >> 16) * 101);
}

std::string file_bytes(uint32_t offset, uint32_t count) {
  std::string bytes;
  for (uint32_t i = 0; i < count; i++) {
    bytes += static_cast<char>(file_byte(offset + i));
  }
  return bytes;
}

// A read of the file kept in a block of 0x1001 paragraphs: its end is the block's end.
struct ReadCase {
  const char* name;
  uint32_t offset;
  uint16_t count;
  bool served;
};

const uint32_t KEPT_SIZE = 0x10010;

const ReadCase READ_CASES[] = {
    {"the first bytes", 0, 4, true},
    {"across a paragraph", 14, 4, true},
    {"across the first 64 KiB", 0xFFFE, 4, true},
    {"the last byte of the first 64 KiB", 0xFFFF, 1, true},
    {"a whole paragraph from the first 64 KiB on", 0x10000, 16, true},
    {"the last byte", KEPT_SIZE - 1, 1, true},
    {"the last four bytes", KEPT_SIZE - 4, 4, true},
    {"one byte beyond the end", KEPT_SIZE - 3, 4, false},
    {"from the end", KEPT_SIZE, 1, false},
    {"far beyond the end", 0xFFFFFFF0, 32, false},
};

TEST_F(HostTest, ReadsOfTheKeptFileEndAtTheBlocksEnd) {
  ASSERT_EQ(nimba_midi_file_begin(KEPT_SIZE), 0);
  // Handed over as the model does, 32 bytes at a time.
  for (uint32_t offset = 0; offset < KEPT_SIZE; offset += 32) {
    std::string piece = file_bytes(offset, 32 < KEPT_SIZE - offset ? 32 : KEPT_SIZE - offset);
    nimba_midi_file_put(offset, reinterpret_cast<const uint8_t*>(piece.data()),
                        static_cast<uint16_t>(piece.size()));
  }
  ASSERT_EQ(nimba_midi_file_keep(), 0);
  for (const ReadCase& c : READ_CASES) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.count, '\xEE');
    bool served = nimba_midi_file_get(c.offset, reinterpret_cast<uint8_t*>(&bytes[0]), c.count);
    EXPECT_EQ(served, c.served);
    if (c.served) {
      EXPECT_EQ(bytes, file_bytes(c.offset, c.count));
    }
  }
}

TEST_F(HostTest, APieceBeyondTheBlocksEndIsNotWritten) {
  ASSERT_EQ(nimba_midi_file_begin(32), 0);
  uint16_t segment = fake_dos::blocks[0].segment;
  const FarAddress after = {static_cast<uint16_t>(segment + 2), 0};
  fake_dos::poke(after, "after");
  const uint8_t piece[4] = {1, 2, 3, 4};
  nimba_midi_file_put(28, piece, 4);  // the block's last four bytes
  nimba_midi_file_put(30, piece, 4);  // two of them beyond it
  EXPECT_EQ(fake_dos::peek({segment, 28}, 4), std::string("\1\2\3\4", 4));
  EXPECT_EQ(fake_dos::peek(after, 5), "after");
}

// A format 0 file of KEPT_SIZE bytes: a text long enough that the note-on after it begins on
// the last byte of the first 64 KiB, then its note-off a quarter note (500 ms) later, a short
// text and the track's end, which are the block's last bytes.
std::string long_midi_file() {
  const uint32_t text = 0xFFFF - 29;
  std::string track = std::string("\0\xFF\x01", 3) + quantity(text) + std::string(text, 'x') +
                      std::string("\0\x90\x3C\x64\x60\x80\x3C\0", 8) +
                      std::string("\0\xFF\x01\x02", 4) + "ok" + std::string("\0\xFF\x2F\0", 4);
  return "MThd" + big(6, 4) + big(0, 2) + big(1, 2) + big(96, 2) + "MTrk" +
         big(static_cast<uint32_t>(track.size()), 4) + track;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Serves driver function `function` as the interrupt stub hands it over, the caller's data at
// CALLER_DS; gives the carry.
const uint16_t CALLER_DS = 0x2100;
const uint16_t NAME_OFFSET = 0x0200;

uint16_t interrupt(uint16_t function, uint16_t ax) {
  nimba_stub_regs = NimbaRegs();
  nimba_stub_regs.ax = ax;
  nimba_stub_regs.bx = function;
  nimba_stub_regs.ds = CALLER_DS;
  stub_kind = STUB_INTERRUPT;
  nimba_resident_call();
  return nimba_stub_regs.carry;
}

TEST_F(HostTest, AMidiFileLongerThan64KiBPlaysToTheCardFromItsBlock) {
  std::string file = long_midi_file();
  ASSERT_EQ(file.size(), KEPT_SIZE);
  ASSERT_EQ(file.substr(0xFFFF, 3), "\x90\x3C\x64");
  fake_dos::files["LONG.MID"] = file;
  fake_dos::poke({CALLER_DS, NAME_OFFSET}, std::string("LONG.MID", 9));
  NimbaOptions options = nimba_default_options();
  nimba_load(&nimba_state, &options);
  card_find(&nimba_card, "A220 I7 D1 H5 T6");
  ASSERT_TRUE(nimba_card.has_mpu);

  ASSERT_EQ(interrupt(MIDI_LOAD, NAME_OFFSET), 0) << "detail " << nimba_stub_regs.ax;
  ASSERT_EQ(fake_dos::blocks.size(), 1u);
  EXPECT_EQ(fake_dos::peek({fake_dos::blocks[0].segment, 0}, 4), "MThd");
  ASSERT_EQ(interrupt(MIDI_PLAY, 0), 0);
  EXPECT_EQ(nimba_timer_divisor, MIDI_DIVISOR);
  std::string midi = fake_ports::midi_bytes();
  EXPECT_TRUE(ends_with(midi, "90 3c 64")) << midi;
  // Ten BIOS ticks are 549 ms: the note-off, read from the block's last paragraph, is due.
  fake_dos::tick(10);
  nimba_timer_tick();
  midi = fake_ports::midi_bytes();
  EXPECT_TRUE(ends_with(midi, "90 3c 64 80 3c 00")) << midi;
  EXPECT_EQ(nimba_state.midi.phase, PHASE_NONE) << "the music played to its end";
  EXPECT_EQ(nimba_timer_divisor, PIT_BIOS_DIVISOR);
}

}  // namespace

namespace {

// The bank of NIMBA --bank lies in a block of its own, its instruments one after another:
// every one, the last too, reads back whole across the paragraphs it spans; without a block the
// host keeps none and the built-in bank plays.
TEST_F(HostTest, TheBanksInstrumentsReadFromItsBlock) {
  BankInstrument instrument;
  EXPECT_FALSE(nimba_bank_get(0, &instrument));
  std::string instruments;
  for (uint16_t i = 0; i < BANK_INSTRUMENTS; i++) {
    for (uint16_t b = 0; b < BANK_INSTRUMENT_SIZE; b++) {
      instruments.push_back(static_cast<char>((i * 7 + b * 13) & 0xFF));
    }
  }
  nimba_host.bank_segment = 0x4321;
  fake_dos::poke({0x4321, 0}, instruments);
  for (uint16_t i = 0; i < BANK_INSTRUMENTS; i++) {
    ASSERT_TRUE(nimba_bank_get(i, &instrument)) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&instrument), BANK_INSTRUMENT_SIZE),
              instruments.substr(i * BANK_INSTRUMENT_SIZE, BANK_INSTRUMENT_SIZE))
        << i;
  }
  EXPECT_FALSE(nimba_bank_get(BANK_INSTRUMENTS, &instrument));
}

}  // namespace

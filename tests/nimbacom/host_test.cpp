// NIMBA.COM's resident host against a model of the machine: the model's clock from the BIOS tick
// count across midnight, the MIDI file in a DOS memory block up to its last bytes, and a MIDI
// file loaded and played through the driver interrupt and the timer to the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card.h"
#include "card/fake_ports.h"
#include "driver.h"
#include "host_dos.h"
#include "music_file.h"
#include "nimba.h"
#include "nimba_host.h"
#include "nimbacom/fake_dos.h"
#include "support/bytes.h"

namespace {

using test_support::big;
using test_support::little;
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

// A begin's size, the paragraphs asked of DOS for it (none: refused before DOS is asked) and
// the free bytes a refusal names.
struct SizeCase {
  uint32_t size;
  std::vector<uint16_t> asked;
  uint16_t detail;
  uint32_t free;
};

TEST_F(HostTest, TheBlockHoldsTheFileToItsLastByte) {
  const uint32_t all_free = (fake_dos::FREE_END - fake_dos::FREE_FIRST) * 16UL;
  const SizeCase cases[] = {
      {0, {1}, 0, 0},
      {1, {1}, 0, 0},
      {16, {1}, 0, 0},
      {17, {2}, 0, 0},
      {0x10000, {0x1000}, 0, 0},
      {0x10001, {0x1001}, 0, 0},
      {0xFFFF0, {0xFFFF}, DETAIL_NO_MEMORY, all_free},  // more than the machine has free
      {0xFFFF1, {}, DETAIL_NO_MEMORY, 0},               // more than one DOS block holds
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.size);
    fake_dos::reset();
    uint32_t free = 1;
    EXPECT_EQ(nimba_keep_begin(KEEP_FILE, c.size, &free), c.detail);
    EXPECT_EQ(free, c.free);
    EXPECT_EQ(fake_dos::requests, c.asked);
    EXPECT_EQ(nimba_keep_finish(KEEP_FILE), c.detail);
    nimba_keep_release(KEEP_FILE);
  }
}

TEST_F(HostTest, TheBlockBelongsToTheResidentProgramUntilItIsLetGo) {
  uint32_t free;
  ASSERT_EQ(nimba_keep_begin(KEEP_FILE, 100, &free), 0);
  ASSERT_EQ(fake_dos::blocks.size(), 1u);
  uint16_t first = fake_dos::blocks[0].segment;
  EXPECT_EQ(fake_dos::blocks[0].owner, fake_dos::RESIDENT_SEGMENT);
  EXPECT_EQ(fake_dos::psp, fake_dos::CALLER_PSP);
  // A second file lets the first one's block go.
  ASSERT_EQ(nimba_keep_begin(KEEP_FILE, 200, &free), 0);
  EXPECT_EQ(fake_dos::freed, std::vector<uint16_t>{first});
  ASSERT_EQ(fake_dos::blocks.size(), 1u);
  EXPECT_EQ(fake_dos::blocks[0].owner, fake_dos::RESIDENT_SEGMENT);
  uint16_t second = fake_dos::blocks[0].segment;
  nimba_keep_release(KEEP_FILE);
  nimba_keep_release(KEEP_FILE);
  EXPECT_EQ(fake_dos::freed, (std::vector<uint16_t>{first, second}));
  EXPECT_TRUE(fake_dos::blocks.empty());
  EXPECT_EQ(nimba_keep_finish(KEEP_FILE), DETAIL_NO_MEMORY);
  uint8_t byte;
  EXPECT_FALSE(nimba_keep_get(KEEP_FILE, 0, &byte, 1));
  EXPECT_EQ(nimba_keep_ready(KEEP_FILE, 0, 1), KEEP_GONE);
}

// Where a kind of music goes with what the machine has: extended memory (XMS), expanded memory
// (EMS), an upper memory block; the DOS strategy and link asked for, and put back after.
struct PlaceCase {
  const char* name;
  bool xms;
  bool ems;
  bool upper;
  uint16_t kind;
  uint16_t place;
  bool at_top;  // a conventional block at the top of the free memory
};

TEST_F(HostTest, MusicLivesWhereItLeavesTheMostConventionalMemory) {
  const PlaceCase cases[] = {
      {"midi stream, XMS", true, false, true, KEEP_MIDI, PLACE_XMS, false},
      {"fm file, XMS", true, false, false, KEEP_FM, PLACE_XMS, false},
      {"the midi file a load reads, XMS", true, false, true, KEEP_FILE, PLACE_XMS, false},
      {"XMS before EMS", true, true, true, KEEP_MIDI, PLACE_XMS, false},
      {"midi stream, EMS", false, true, true, KEEP_MIDI, PLACE_EMS, false},
      {"fm file, EMS", false, true, false, KEEP_FM, PLACE_EMS, false},
      {"the midi file a load reads, EMS", false, true, true, KEEP_FILE, PLACE_EMS, false},
      {"midi stream, upper memory", false, false, true, KEEP_MIDI, PLACE_UPPER, false},
      {"fm file, upper memory", false, false, true, KEEP_FM, PLACE_UPPER, false},
      {"the midi file a load reads stays low", false, false, true, KEEP_FILE, PLACE_LOW, false},
      {"midi stream, conventional memory from its top", false, false, false, KEEP_MIDI, PLACE_LOW,
       true},
      {"fm file, conventional memory from its top", false, false, false, KEEP_FM, PLACE_LOW, true},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_dos::reset();
    nimba_host = NimbaHost();
    fake_dos::upper = c.upper;
    fake_dos::xms_free_kb = 4096;
    nimba_host.xms_hooked = c.xms ? 1 : 0;
    fake_dos::ems_free_pages = 256;
    nimba_host.ems_hooked = c.ems ? 1 : 0;
    nimba_host.ems_frame = fake_dos::EMS_FRAME;
    fake_dos::strategy = 0x80;
    fake_dos::umb_link = 1;
    uint32_t free;
    ASSERT_EQ(nimba_keep_begin(c.kind, 5000, &free), 0);
    EXPECT_EQ(nimba_host.kept[c.kind].place, c.place);
    EXPECT_EQ(fake_dos::strategy, 0x80);
    EXPECT_EQ(fake_dos::umb_link, 1);
    if (c.place == PLACE_XMS || c.place == PLACE_EMS) {
      EXPECT_EQ(fake_dos::xms_blocks.size(), c.place == PLACE_XMS ? 1u : 0u);
      EXPECT_EQ(fake_dos::ems_handles.size(), c.place == PLACE_EMS ? 1u : 0u);
      EXPECT_TRUE(fake_dos::blocks.empty());
    } else {
      ASSERT_EQ(fake_dos::blocks.size(), 1u);
      const fake_dos::Block& block = fake_dos::blocks[0];
      EXPECT_EQ(block.owner, fake_dos::RESIDENT_SEGMENT);
      EXPECT_EQ(block.paragraphs, (5000 + 15) / 16);
      EXPECT_EQ(block.segment >= fake_dos::UPPER_FIRST, c.place == PLACE_UPPER);
      EXPECT_EQ(block.segment + block.paragraphs == fake_dos::FREE_END, c.at_top);
    }
    // What is put comes back, and letting it go frees it.
    const std::string piece = "a piece of music";
    nimba_keep_put(c.kind, 4990, reinterpret_cast<const uint8_t*>(piece.data()), 10);
    std::string back(10, '\0');
    ASSERT_EQ(nimba_keep_ready(c.kind, 4990, 10), KEEP_READY);
    ASSERT_TRUE(nimba_keep_get(c.kind, 4990, reinterpret_cast<uint8_t*>(&back[0]), 10));
    EXPECT_EQ(back, piece.substr(0, 10));
    nimba_keep_release(c.kind);
    EXPECT_TRUE(fake_dos::blocks.empty());
    EXPECT_TRUE(fake_dos::xms_blocks.empty());
    EXPECT_TRUE(fake_dos::ems_handles.empty());
  }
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
    {"across a 16 KiB page", 0x3FFE, 4, true},
    {"the last bytes of a 16 KiB page", 0x7FFC, 4, true},
    {"across the first 64 KiB", 0xFFFE, 4, true},
    {"the last byte of the first 64 KiB", 0xFFFF, 1, true},
    {"a whole paragraph from the first 64 KiB on", 0x10000, 16, true},
    {"the last byte", KEPT_SIZE - 1, 1, true},
    {"the last four bytes", KEPT_SIZE - 4, 4, true},
    {"one byte beyond the end", KEPT_SIZE - 3, 4, false},
    {"from the end", KEPT_SIZE, 1, false},
    {"far beyond the end", 0xFFFFFFF0, 32, false},
};

TEST_F(HostTest, ReadsOfTheKeptFileEndAtItsEnd) {
  // In a DOS block, in extended memory and in expanded memory.
  for (uint16_t place : {PLACE_LOW, PLACE_XMS, PLACE_EMS}) {
    SCOPED_TRACE(place == PLACE_LOW ? "DOS block" : place == PLACE_XMS ? "XMS" : "EMS");
    fake_dos::reset();
    nimba_host = NimbaHost();
    nimba_host.xms_hooked = place == PLACE_XMS ? 1 : 0;
    nimba_host.ems_hooked = place == PLACE_EMS ? 1 : 0;
    nimba_host.ems_frame = fake_dos::EMS_FRAME;
    fake_dos::xms_free_kb = 1024;
    fake_dos::ems_free_pages = 64;
    uint32_t free;
    ASSERT_EQ(nimba_keep_begin(KEEP_FILE, KEPT_SIZE, &free), 0);
    ASSERT_EQ(nimba_host.kept[KEEP_FILE].place, place);
    // Handed over as the model does, 32 bytes at a time.
    for (uint32_t offset = 0; offset < KEPT_SIZE; offset += 32) {
      std::string piece = file_bytes(offset, 32 < KEPT_SIZE - offset ? 32 : KEPT_SIZE - offset);
      nimba_keep_put(KEEP_FILE, offset, reinterpret_cast<const uint8_t*>(piece.data()),
                     static_cast<uint16_t>(piece.size()));
    }
    ASSERT_EQ(nimba_keep_finish(KEEP_FILE), 0);
    for (const ReadCase& c : READ_CASES) {
      SCOPED_TRACE(c.name);
      std::string bytes(c.count, '\xEE');
      bool served =
          nimba_keep_get(KEEP_FILE, c.offset, reinterpret_cast<uint8_t*>(&bytes[0]), c.count);
      EXPECT_EQ(served, c.served);
      if (c.served) {
        EXPECT_EQ(bytes, file_bytes(c.offset, c.count));
      }
    }
  }
}

TEST_F(HostTest, APieceBeyondTheBlocksEndIsNotWritten) {
  uint32_t free;
  ASSERT_EQ(nimba_keep_begin(KEEP_FILE, 32, &free), 0);
  uint16_t segment = fake_dos::blocks[0].segment;
  const FarAddress after = {static_cast<uint16_t>(segment + 2), 0};
  fake_dos::poke(after, "after");
  const uint8_t piece[4] = {1, 2, 3, 4};
  nimba_keep_put(KEEP_FILE, 28, piece, 4);  // the block's last four bytes
  nimba_keep_put(KEEP_FILE, 30, piece, 4);  // two of them beyond it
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
  // The file was let go once merged; its stream lies at the top of conventional memory.
  ASSERT_EQ(fake_dos::blocks.size(), 1u);
  EXPECT_EQ(fake_dos::blocks[0].segment + fake_dos::blocks[0].paragraphs, fake_dos::FREE_END);
  EXPECT_EQ(nimba_host.kept[KEEP_MIDI].place, PLACE_LOW);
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

// Music kept in extended or expanded memory plays from the timer through the resident window,
// which the timer refills only while no program is inside that memory's driver; a driver call
// refills it at any time. A program that mapped a page of its own into the EMS page frame finds
// it there as it left it.
struct DriverCase {
  const char* name;
  uint16_t place;
  uint16_t* busy;                // the count of callers inside the driver
  std::vector<uint16_t>* calls;  // the calls made of the driver
};

TEST_F(HostTest, TheTimerReachesKeptMusicOnlyWhileNoCallerIsInItsDriver) {
  // A note every 12 ticks (62 ms), far more than one window holds.
  std::string track;
  for (int n = 0; n < 400; n++) {
    track += std::string(1, n == 0 ? 0 : 12) + (n == 0 ? "\x90" : "") +
             static_cast<char>(0x30 + n % 24) + static_cast<char>(n % 2 == 0 ? 0x64 : 0);
  }
  track += std::string("\0\xFF\x2F\0", 4);
  const std::string file = "MThd" + big(6, 4) + big(0, 2) + big(1, 2) + big(96, 2) + "MTrk" +
                           big(static_cast<uint32_t>(track.size()), 4) + track;
  const DriverCase cases[] = {
      {"XMS", PLACE_XMS, &nimba_xms_busy, &fake_dos::xms_calls},
      {"EMS", PLACE_EMS, &nimba_ems_busy, &fake_dos::ems_calls},
  };
  for (const DriverCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_dos::reset();
    fake_ports::reset();
    nimba_host = NimbaHost();
    start_clock();
    fake_dos::files["KEPT.MID"] = file;
    fake_dos::poke({CALLER_DS, NAME_OFFSET}, std::string("KEPT.MID", 9));
    fake_dos::xms_free_kb = 1024;
    fake_dos::ems_free_pages = 64;
    NimbaOptions options = nimba_default_options();
    nimba_load(&nimba_state, &options);
    nimba_host.xms_hooked = c.place == PLACE_XMS ? 1 : 0;
    nimba_host.ems_hooked = c.place == PLACE_EMS ? 1 : 0;
    nimba_host.ems_frame = fake_dos::EMS_FRAME;
    card_find(&nimba_card, "A220 I7 D1 H5 T6");
    ASSERT_EQ(interrupt(MIDI_LOAD, NAME_OFFSET), 0) << "detail " << nimba_stub_regs.ax;
    ASSERT_EQ(nimba_host.kept[KEEP_MIDI].place, c.place);
    ASSERT_EQ(interrupt(MIDI_PLAY, 0), 0);
    // The program's own page of expanded memory, mapped at the frame's first page.
    EmsRegs regs = {0x4300, 1, 0};
    ems_call(&regs);
    ASSERT_EQ(regs.ax >> 8, 0);
    regs = {0x4400, 0, regs.dx};
    ems_call(&regs);
    const std::string mine = "the program's own page";
    fake_dos::poke({fake_dos::EMS_FRAME, 0}, mine);
    // A program is inside the driver: ten seconds of ticks send only what the player's copy of
    // the window held (256 bytes of stream, each record's message whole), and the master volume.
    *c.busy = 1;
    size_t calls = c.calls->size();
    for (int i = 0; i < 182; i++) {
      fake_dos::tick(1);
      nimba_timer_tick();
    }
    EXPECT_EQ(c.calls->size(), calls) << "no call of the driver from the timer";
    std::string held = fake_ports::midi_bytes();
    EXPECT_LE(held.size(), (256u + 8) * 3);
    EXPECT_EQ(nimba_state.midi.phase, PHASE_RUNNING);
    // The refill the timer could not make is due at once: no tick is skipped past it.
    EXPECT_EQ(nimba_timer_wait, 0u);
    // Out of it, the next tick refills the window and the music catches up.
    *c.busy = 0;
    fake_dos::tick(1);
    nimba_timer_tick();
    EXPECT_GT(c.calls->size(), calls);
    EXPECT_GT(fake_ports::midi_bytes().size(), held.size() + 100);
    EXPECT_EQ(fake_dos::peek({fake_dos::EMS_FRAME, 0}, static_cast<uint16_t>(mine.size())), mine);
  }
}

// What the PIT does with counts that nimba_stub.S writes: a write of channel 0's count alone
// gives the period after the one that runs. The interrupts of `clocks` input clocks of the
// timer as the stub takes them: the period that ended counted, the count written last loaded,
// the model brought up to the clock at the due interrupt (or, with `every`, at each
// interrupt), else the period after the one that runs written as the rest of the wait (at most
// nimba_timer_cap) or the model's rate; the BIOS's tick each 65536 clocks. Gives, for each
// interrupt that wrote to a port other than the PIT's, the input clocks at it and its writes;
// *runs: the interrupts that ran the model, *interrupts: all of them.
std::vector<std::string> run_timer(uint64_t clocks, bool every, uint32_t* runs,
                                   uint32_t* interrupts) {
  std::vector<std::string> writes;
  *runs = 0;
  *interrupts = 0;
  uint64_t at = 0;
  while (at < clocks) {
    at += nimba_timer_divisor;
    ++*interrupts;
    nimba_timer_clocks += nimba_timer_divisor;
    nimba_timer_divisor = nimba_timer_next;
    size_t from = fake_ports::accesses().size();
    if (nimba_timer_wait != 0 && !every) {
      nimba_timer_wait -= nimba_timer_divisor;
      uint32_t next = nimba_timer_wait == 0                ? nimba_timer_rate
                      : nimba_timer_wait < nimba_timer_cap ? nimba_timer_wait
                                                           : nimba_timer_cap;
      if (next != nimba_timer_next) {
        pit_next_count(next);
        nimba_timer_next = next;
      }
    } else {
      nimba_timer_tick();
      ++*runs;
      if (every) {
        // Every tick an interrupt, at the model's rate.
        nimba_timer_wait = 0;
        nimba_timer_next = nimba_timer_rate;
      }
    }
    std::string written;
    for (size_t i = from; i < fake_ports::accesses().size(); i++) {
      const fake_ports::Access& access = fake_ports::accesses()[i];
      if (access.write && access.port != 0x40 && access.port != 0x43) {
        written += " " + std::to_string(access.port) + "=" + std::to_string(access.value);
      }
    }
    if (!written.empty()) {
      writes.push_back(std::to_string(at) + ":" + written);
    }
    if (nimba_timer_clocks >= 0x10000) {
      nimba_timer_clocks -= 0x10000;
      fake_dos::tick(1);
    }
  }
  return writes;
}

// While music plays, the timer runs the model only at the ticks when something is due: each
// OPL write and MIDI message goes out at the same tick as when every tick ran it, most
// interrupts cost only their counting in the stub, and FM music's fast ticks on the way to the
// due one come in periods of up to 5 ms, not an interrupt each. The BIOS clock counts the same.
TEST_F(HostTest, TheTimerRunsTheModelOnlyWhenSomethingIsDue) {
  // FM at 2000 ticks a second, an OPL write every 64 ticks with some closer; a MIDI file of two
  // tracks with notes 100 ms apart and a tempo change.
  std::string sqx = "SQXD" + std::string(8, '\0') + little(2000, 2) + std::string(2, '\0');
  for (int i = 0; i < 40; i++) {
    sqx += little(i % 5 == 0 ? 3 : 64, 2) + little(SQX_OPL, 2) + little(0xA0 + i % 9, 2) +
           little(static_cast<uint32_t>(i), 2);
  }
  sqx += little(10, 2) + little(0, 2);
  std::string track = std::string("\0\x90\x3C\x64", 4);
  for (int i = 0; i < 30; i++) {
    track += quantity(19) + std::string(i % 2 ? "\x3C\x64" : "\x3C\x00", 2);
  }
  track += std::string("\0\xFF\x51\x03\x03\xD0\x90", 7);
  for (int i = 0; i < 10; i++) {
    track += quantity(38) + std::string(i % 2 ? "\x40\x64" : "\x40\x00", 2);
  }
  track += std::string("\0\xFF\x2F\0", 4);
  std::string other = quantity(7) + std::string("\xC1\x05", 2) + quantity(500) +
                      std::string("\x91\x30\x50", 3) + std::string("\0\xFF\x2F\0", 4);
  std::string midi = "MThd" + big(6, 4) + big(1, 2) + big(2, 2) + big(96, 2) + "MTrk" +
                     big(static_cast<uint32_t>(track.size()), 4) + track + "MTrk" +
                     big(static_cast<uint32_t>(other.size()), 4) + other;
  const struct {
    const char* name;
    bool fm;
    bool midi;
    uint32_t seconds;
    uint32_t fewer;  // the interrupts of every tick over those taken
  } cases[] = {
      {"fm", true, false, 2, 4},
      {"midi", false, true, 5, 1},
      {"fm and midi", true, true, 6, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> writes[2];
    uint32_t runs[2];
    uint32_t interrupts[2];
    uint32_t bios_ticks[2];
    for (int every = 0; every < 2; every++) {
      SetUp();
      fake_dos::files["T.SQX"] = sqx;
      fake_dos::files["T.MID"] = midi;
      fake_dos::poke({CALLER_DS, NAME_OFFSET}, std::string("T.SQX\0T.MID", 12));
      NimbaOptions options = nimba_default_options();
      nimba_load(&nimba_state, &options);
      card_find(&nimba_card, "A220 I7 D1 H5 T6");
      ASSERT_TRUE(nimba_card.opl != OPL_NONE && nimba_card.has_mpu);
      if (c.fm) {
        ASSERT_EQ(interrupt(FM_LOAD, NAME_OFFSET), 0) << c.name;
        ASSERT_EQ(interrupt(FM_PLAY, 0), 0) << c.name;
      }
      if (c.midi) {
        ASSERT_EQ(interrupt(MIDI_LOAD, NAME_OFFSET + 6), 0) << c.name;
        ASSERT_EQ(interrupt(MIDI_PLAY, 0), 0) << c.name;
      }
      uint32_t start = fake_dos::ticks();
      writes[every] = run_timer(static_cast<uint64_t>(c.seconds) * TIMER_CLOCK, every == 1,
                                &runs[every], &interrupts[every]);
      bios_ticks[every] = fake_dos::ticks() - start;
      EXPECT_EQ(nimba_state.fm.phase | nimba_state.midi.phase, PHASE_NONE) << c.name;
    }
    EXPECT_EQ(writes[0], writes[1]) << c.name;
    EXPECT_GE(writes[0].size(), 40u) << c.name;
    // One run per tick that wrote, and a few more: for the tempo change, the music's end.
    EXPECT_LE(runs[0], writes[0].size() + 3) << c.name << ": " << runs[0] << " of " << runs[1];
    EXPECT_EQ(runs[1], interrupts[1]) << c.name;
    EXPECT_EQ(bios_ticks[0], bios_ticks[1]) << c.name;
    // FM music's 2000 ticks a second come in periods of up to 5 ms; MIDI music's ticks are
    // that long already.
    if (c.fewer > 1) {
      EXPECT_LT(interrupts[0] * c.fewer, interrupts[1]) << c.name;
    } else {
      EXPECT_EQ(interrupts[0], interrupts[1]) << c.name;
    }
  }
}

// Sixteen channels whose notes come at the same ticks, 23 ticks (120 ms) apart, as a file that
// sends 130 messages a second, each channel's notes on a track of its own (`tracks`) or all on
// one track: each channel's messages need their status byte in the stream, so a record is four
// bytes (its time, the status and two data bytes). On one track the file is as large, so its
// stream is smaller; on sixteen, where each track's own running status leaves its status
// byte out, the stream would be larger than the file.
std::string turns_midi(int pairs, bool tracks) {
  if (tracks) {
    return test_support::turns_midi(pairs, 23);
  }
  std::string one;
  for (int p = 0; p < 2 * pairs; p++) {
    for (int t = 0; t < 16; t++) {
      one += test_support::bytes_of(
          {t == 0 ? 23 : 0, 0x90 | t, 36 + (p / 2 + t) % 48, p % 2 == 0 ? 0x64 : 0});
    }
  }
  return test_support::midi(0, 96, {one + test_support::end_of_track(0)});
}

// What the load keeps of a file, and what reaching it costs the player: the stream, read from
// the host a record at a time, not a byte at a time; or the file itself, merged as the music
// plays, where its stream would be larger, read an event at a time.
struct ReadsCase {
  const char* name;
  bool tracks;
  bool upper;            // an upper memory block is free
  uint16_t kind;         // what the host keeps: KEEP_MIDI or KEEP_FILE
  uint16_t place;        // and where
  uint32_t start_reads;  // reads of the file's header and its tracks' first delta times at PLAY
};

const ReadsCase READS_CASES[] = {
    {"one track: the stream", false, false, KEEP_MIDI, PLACE_LOW, 0},
    {"sixteen tracks: the file", true, false, KEEP_FILE, PLACE_LOW, 4 + 16 * 3},
    {"sixteen tracks: the file in upper memory", true, true, KEEP_FILE, PLACE_UPPER, 4 + 16 * 3},
};

// While a file of 640 messages plays from conventional memory to its end, the host reads far
// memory about once for each message and once more at each run of the model, for the record it
// stops before; the file is kept as it is where its stream would be larger, where music lives:
// in upper memory, else at the top of conventional memory, in one block no larger than the
// file, owned by the resident program. All play the same bytes.
TEST_F(HostTest, ThePlayerReadsEachRecordOrEventInOneRead) {
  std::vector<std::string> played;
  for (const ReadsCase& c : READS_CASES) {
    SetUp();
    fake_dos::upper = c.upper;
    std::string file = turns_midi(20, c.tracks);
    fake_dos::files["TURNS.MID"] = file;
    fake_dos::poke({CALLER_DS, NAME_OFFSET}, std::string("TURNS.MID", 10));
    NimbaOptions options = nimba_default_options();
    nimba_load(&nimba_state, &options);
    card_find(&nimba_card, "A220 I7 D1 H5 T6");
    ASSERT_EQ(interrupt(MIDI_LOAD, NAME_OFFSET), 0) << c.name << ": detail " << nimba_stub_regs.ax;
    ASSERT_EQ(nimba_host.kept[c.kind].place, c.place) << c.name;
    EXPECT_EQ(nimba_host.kept[KEEP_MIDI + KEEP_FILE - c.kind].place, PLACE_NONE) << c.name;
    ASSERT_EQ(fake_dos::blocks.size(), 1u) << c.name;
    const fake_dos::Block& block = fake_dos::blocks[0];
    if (c.upper) {
      EXPECT_GE(block.segment, fake_dos::UPPER_FIRST) << c.name;
    } else {
      EXPECT_EQ(block.segment + block.paragraphs, fake_dos::FREE_END) << c.name;
    }
    EXPECT_EQ(block.owner, fake_dos::RESIDENT_SEGMENT) << c.name;
    EXPECT_LE(block.paragraphs * 16u, file.size() + 15) << c.name;
    fake_dos::far_reads = 0;
    ASSERT_EQ(interrupt(MIDI_PLAY, 0), 0) << c.name;
    uint32_t runs = 1;
    while (nimba_state.midi.phase == PHASE_RUNNING && runs < 1000) {
      fake_dos::tick(1);
      nimba_timer_tick();
      runs++;
    }
    EXPECT_EQ(nimba_state.midi.phase, PHASE_NONE) << c.name << ": the music played to its end";
    // Each message three bytes, after the master volume's eight (the words are "xx" and a
    // blank).
    played.push_back(fake_ports::midi_bytes());
    size_t bytes = (played.back().size() + 1) / 3;
    size_t messages = (bytes - 8) / 3;
    ASSERT_EQ(messages, 16u * 20 * 2) << c.name;
    EXPECT_LE(fake_dos::far_reads, messages + runs + 8 + c.start_reads) << c.name;
  }
  for (size_t i = 1; i < played.size(); i++) {
    EXPECT_EQ(played[i], played[0]) << READS_CASES[i].name;
  }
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

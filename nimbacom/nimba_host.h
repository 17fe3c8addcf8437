// NIMBA.COM: what the resident part keeps and what the install part reaches in it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "card.h"
#include "driver.h"
#include "nimba.h"
#include "nimba_stub_layout.h"
#include "platform.h"

// Where a part of NIMBA lives: nowhere, conventional memory, upper memory, extended memory
// (through the XMS driver), expanded memory (through the EMS driver).
const uint16_t PLACE_NONE = 0;
const uint16_t PLACE_LOW = 1;
const uint16_t PLACE_UPPER = 2;
const uint16_t PLACE_XMS = 3;
const uint16_t PLACE_EMS = 4;
// Upper memory begins above the 640 KiB of conventional memory.
const uint16_t UPPER_SEGMENT = 0xA000;

// One kind of music that the host keeps (KEEP_FM, KEEP_MIDI, KEEP_FILE).
struct NimbaKept {
  uint16_t place;
  uint16_t handle;  // the XMS or EMS handle, or the DOS block's segment
  uint32_t size;    // bytes kept
};

// The resident host's own state beside the model's: the clock, the vector it took over, where
// it lives, where the music lives and the memory that holds the bank of `NIMBA --bank`.
struct NimbaHost {
  uint32_t last_ticks;       // the BIOS tick count at the clock's last reading
  uint32_t elapsed_ticks;    // BIOS ticks counted since the load
  uint32_t clock_offset_ms;  // added by "NIMBA advance"
  uint32_t clock_rest;       // at the last reading, the part of a millisecond past it, in
                             // 1/TIMER_CLOCK ms
  FarAddress old_vector;     // the handler the vector had before the load
  uint16_t place;            // the resident part's: PLACE_LOW or PLACE_UPPER
  uint16_t paragraphs;       // its size
  uint16_t bank_segment;     // the DOS memory block that holds the bank's instruments, 0 when none
  // The XMS driver, used only while nimba_xms_hook counts its callers: the address to call it
  // at (offset, then segment), the place of the jump that leads through the hook and the five
  // bytes it replaced there.
  uint16_t xms_hooked;
  uint16_t xms_driver[2];
  uint16_t xms_jump[2];
  uint8_t xms_bytes[6];
  // The EMS driver, used only where there is no XMS driver and while nimba_ems_hook counts its
  // callers on int 67h: set once hooked, and the segment of its page frame.
  uint16_t ems_hooked;
  uint16_t ems_frame;
  NimbaKept kept[KEEP_KINDS];
};

// The resident windows through which the players read music kept in extended memory: one for
// the FM side's file, one for the MIDI side's stream (and while a MIDI load runs, for its file).
const uint16_t WINDOW_BYTES = 256;
struct NimbaWindow {
  uint16_t kind;   // what it holds bytes of
  uint16_t count;  // how many, from `at` on; 0 when it holds none
  uint32_t at;
  uint8_t bytes[WINDOW_BYTES];
};

// All three live in the resident part; a second NIMBA.COM finds them at the same offsets in
// the resident copy's segment, since both copies are the same program.
extern NimbaState nimba_state;
extern NimbaHost nimba_host;
extern Card nimba_card;
extern NimbaWindow nimba_windows[2];

// The entry stubs of the resident part: the driver interrupt, the FM music driver's entry and,
// while a card is driven, the timer interrupt.
extern "C" void nimba_interrupt_stub(void);
extern "C" void nimba_entry_stub(void);
extern "C" void nimba_timer_stub(void);

// The XMS driver's entry leads here once hooked (nimba_stub.S): a call counts in nimba_xms_busy
// while it runs in the driver, which the hook reaches at nimba_xms_next (offset, segment).
extern "C" void nimba_xms_hook(void);
extern "C" uint16_t nimba_xms_busy;
extern "C" uint16_t nimba_xms_next[2];
// The same for the EMS driver: int 67h leads to nimba_ems_hook once hooked, which counts a call
// in nimba_ems_busy while it runs in the handler that the vector had before (nimba_ems_next:
// offset, segment).
extern "C" void nimba_ems_hook(void);
extern "C" uint16_t nimba_ems_busy;
extern "C" uint16_t nimba_ems_next[2];

// Non-zero while a call is served or a control program holds the resident state: calls are
// then refused as busy and the timer leaves the model alone.
extern "C" uint16_t nimba_stub_busy;
// The timer's state (see nimba_stub.S): the PIT count of the period that runs, its input clocks
// counted since the BIOS handler last ran, and the handler the timer vector had before the load
// (offset, then segment, as a far call reads it).
extern "C" uint32_t nimba_timer_divisor;
extern "C" uint32_t nimba_timer_clocks;
extern "C" uint16_t nimba_timer_old[2];
// The count the PIT loads at the end of the period that runs; the input clocks from then until
// the interrupt that next brings the model up to the clock (0: that one does), which the stub
// counts down; the rate the model wants (the PIT divisor of card_timer_divisor); and the longest
// period the stub gives the PIT on the way to the due interrupt.
extern "C" uint32_t nimba_timer_next;
extern "C" uint32_t nimba_timer_wait;
extern "C" uint32_t nimba_timer_rate;
extern "C" uint32_t nimba_timer_cap;

// Allocates a DOS block of `paragraphs` for this resident program under DOS strategy
// `strategy`, with upper memory linked into the chain (`link` 1) or not, both put back after;
// when it fails, *free_bytes is at least what the largest block there holds.
const uint16_t NIMBA_STRATEGY_UPPER = 0x41;  // upper memory only, best fit
bool nimba_allocate(uint16_t strategy, uint16_t link, uint16_t paragraphs, uint16_t* segment,
                    uint32_t* free_bytes);

// Gives the PC timer the rate `divisor` (2..0x10000), started at once unless it runs at that
// rate already, and counts its interrupts by it from now on.
void nimba_set_timer(uint32_t divisor);

// What the driver interrupt's and the FM entry's stubs call: the model serves the call in
// nimba_stub_regs (which stub ran: stub_kind), then the card follows the model.
extern "C" void nimba_resident_call(void);

// The timer interrupt's work: the model brought up to the clock, the card to the model.
extern "C" void nimba_timer_tick(void);

// What the stubs (nimba_stub.S) fill in before they call into C++: the caller's registers and
// data segment, and which stub ran.
extern "C" NimbaRegs nimba_stub_regs;
extern "C" uint16_t stub_kind;
const uint16_t STUB_INTERRUPT = STUB_KIND_INTERRUPT;
const uint16_t STUB_ENTRY = STUB_KIND_ENTRY;

// The stubs store and load the registers at the layout's offsets and OR the low byte of `carry`
// into the flags image.
static_assert(offsetof(NimbaRegs, ax) == STUB_REGS_AX, "AX where nimba_stub.S keeps it");
static_assert(offsetof(NimbaRegs, bx) == STUB_REGS_BX, "BX where nimba_stub.S keeps it");
static_assert(offsetof(NimbaRegs, cx) == STUB_REGS_CX, "CX where nimba_stub.S keeps it");
static_assert(offsetof(NimbaRegs, dx) == STUB_REGS_DX, "DX where nimba_stub.S keeps it");
static_assert(offsetof(NimbaRegs, si) == STUB_REGS_SI, "SI where nimba_stub.S keeps it");
static_assert(offsetof(NimbaRegs, di) == STUB_REGS_DI, "DI where nimba_stub.S keeps it");
static_assert(offsetof(NimbaRegs, ds) == STUB_REGS_DS, "DS where nimba_stub.S keeps it");
static_assert(offsetof(NimbaRegs, carry) == STUB_REGS_CARRY && sizeof(NimbaRegs{}.carry) == 2,
              "the carry word where nimba_stub.S reads it");
static_assert(sizeof(NimbaRegs) == STUB_REGS_SIZE,
              "nimba_stub_regs as large as nimba_stub.S makes it");
static_assert(sizeof stub_kind == 2, "nimba_stub.S writes stub_kind as a word");

// nimba_header.S puts the signature behind a 3-byte jump at the start of the program, at 0x100,
// and nimba.ld checks that it lands at 0x103: where the locator looks for it.
static_assert(SIGNATURE_OFFSET == 0x0103, "nimba_header.S and nimba.ld place the signature");

// The end of the resident part: everything below this offset stays in memory.
extern "C" char __resident_end[];

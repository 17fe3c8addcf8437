// NIMBA.COM: what the resident part keeps and what the install part reaches in it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "card.h"
#include "driver.h"
#include "nimba.h"
#include "nimba_stub_layout.h"
#include "platform.h"

// The resident host's own state beside the model's: the clock, the vector it took over and the
// memory that holds the MIDI file and the bank of `NIMBA --bank`.
struct NimbaHost {
  uint32_t last_ticks;       // the BIOS tick count at the clock's last reading
  uint32_t elapsed_ticks;    // BIOS ticks counted since the load
  uint32_t clock_offset_ms;  // added by "NIMBA advance"
  uint32_t clock_rest;       // at the last reading, the part of a millisecond past it, in
                             // 1/TIMER_CLOCK ms
  FarAddress old_vector;     // the handler the vector had before the load
  uint16_t file_segment;     // the DOS memory block that holds the MIDI file, 0 when none
  uint16_t file_paragraphs;  // its size in 16-byte paragraphs
  uint16_t bank_segment;     // the DOS memory block that holds the bank's instruments, 0 when none
  uint16_t reserved;
};

// All three live in the resident part; a second NIMBA.COM finds them at the same offsets in
// the resident copy's segment, since both copies are the same program.
extern NimbaState nimba_state;
extern NimbaHost nimba_host;
extern Card nimba_card;

// The entry stubs of the resident part: the driver interrupt, the FM music driver's entry and,
// while a card is driven, the timer interrupt.
extern "C" void nimba_interrupt_stub(void);
extern "C" void nimba_entry_stub(void);
extern "C" void nimba_timer_stub(void);

// Non-zero while a call is served or a control program holds the resident state: calls are
// then refused as busy and the timer leaves the model alone.
extern "C" uint16_t nimba_stub_busy;
// The timer's state (see nimba_stub.S): the PIT divisor in force, its input clocks counted
// since the BIOS handler last ran, and the handler the timer vector had before the load
// (offset, then segment, as a far call reads it).
extern "C" uint32_t nimba_timer_divisor;
extern "C" uint32_t nimba_timer_clocks;
extern "C" uint16_t nimba_timer_old[2];
// The timer interrupts that only count before the next one brings the model up to the clock;
// the timer stub counts it down.
extern "C" uint16_t nimba_timer_idle;

// Gives the PC timer `divisor` (1..0x10000) and counts its interrupts by it from now on.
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

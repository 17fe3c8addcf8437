// The resident part of NIMBA.COM around the model: the model's host hooks (a clock from the
// BIOS tick count and the timer's input clocks, far addresses in this segment, the music
// players' output, the memory of the MIDI file), the call from the entry stubs, and the timer's
// work while a card is driven.
#include "card.h"
#include "driver.h"
#include "host_dos.h"
#include "nimba.h"
#include "nimba_host.h"
#include "ports.h"

NimbaState nimba_state;
NimbaHost nimba_host;
Card nimba_card;

namespace {

// The BIOS clock: 1193180 / 65536 ticks a second, counted from midnight, 0x1800B0 a day.
const uint32_t TICKS_PER_DAY = 0x1800B0;
const uint32_t MS_PER_TICK_SCALED = 65536000;  // milliseconds per tick times TIMER_CLOCK

// The timer interrupts before the one by which the card's next work is due, measured from the
// clock's last reading, at this interrupt.
uint16_t idle_ticks(void) {
  uint32_t due = card_due_ms(&nimba_state);
  if (due == 0) {
    return 0;
  }
  // The input clocks until then: (due * TIMER_CLOCK - rest) / 1000, rounded down.
  uint32_t clocks =
      mul_div(due - 1, TIMER_CLOCK, TIMER_CLOCK - nimba_host.clock_rest, 1000, nullptr);
  uint32_t divisor = nimba_timer_divisor;
  uint32_t ticks = clocks / divisor + (clocks % divisor != 0 ? 1 : 0);
  if (ticks == 0) {
    return 0;
  }
  return ticks > 0x10000 ? 0xFFFF : static_cast<uint16_t>(ticks - 1);
}

// The card follows the model after every call and every timer tick; the timer ticks on at the
// rate the model wants, and after a tick brings the model up to the clock only at the tick when
// something is due. After a call the next tick does (the clock may have moved on meanwhile).
void follow_model(bool at_tick) {
  if (!nimba_card.present) {
    return;
  }
  card_update(&nimba_card, &nimba_state);
  nimba_set_timer(card_timer_divisor(&nimba_state));
  nimba_timer_idle = at_tick ? idle_ticks() : 0;
}

}  // namespace

uint32_t nimba_now_ms(void) {
  // The tick count and the input clocks counted since it last moved, read together.
  uint16_t held = port_hold_interrupts();
  uint32_t ticks = dos_bios_ticks();
  uint32_t clocks = nimba_timer_clocks;
  port_release_interrupts(held);
  // The count goes back to 0 at midnight.
  uint32_t delta = ticks >= nimba_host.last_ticks ? ticks - nimba_host.last_ticks
                                                  : ticks + TICKS_PER_DAY - nimba_host.last_ticks;
  nimba_host.last_ticks = ticks;
  nimba_host.elapsed_ticks += delta;
  // Milliseconds = (ticks * 65536 + clocks) * 1000 / TIMER_CLOCK.
  uint32_t elapsed_ms = mul_div(nimba_host.elapsed_ticks, MS_PER_TICK_SCALED, clocks * 1000,
                                TIMER_CLOCK, &nimba_host.clock_rest);
  return elapsed_ms + nimba_host.clock_offset_ms;
}

FarAddress nimba_far_address(const void* object) {
  return {dos_code_segment(), dos_offset(object)};
}

FarAddress nimba_entry_address(void) {
  return {dos_code_segment(), dos_offset(reinterpret_cast<const void*>(&nimba_entry_stub))};
}

// The music players' output goes to the card as it comes due (without a card, nowhere).
void nimba_midi_out(uint8_t byte, uint16_t first, uint32_t) {
  card_midi(&nimba_card, &nimba_state, byte, first);
}

void nimba_opl_out(uint16_t reg, uint8_t value, uint32_t) {
  card_opl(&nimba_card, reg, value);
}

// Markers are the model's own: FM_STATUS reports them.
void nimba_marker_out(uint16_t, uint32_t) {}

// The MIDI file lives in a DOS memory block of its own. The block must belong to this resident
// program, not to the program that made the load call, or DOS frees it when that one ends: the
// allocation runs with this program's PSP in force.
uint16_t nimba_midi_file_begin(uint32_t size) {
  nimba_midi_file_release();
  uint32_t paragraphs = (size + 15) >> 4;
  if (paragraphs == 0 || paragraphs > 0xFFFF) {
    return DETAIL_NO_MEMORY;
  }
  uint16_t caller = dos_current_psp();
  dos_set_psp(dos_code_segment());
  uint16_t segment;
  bool allocated = dos_allocate(static_cast<uint16_t>(paragraphs), &segment);
  dos_set_psp(caller);
  if (!allocated) {
    return DETAIL_NO_MEMORY;
  }
  nimba_host.file_segment = segment;
  nimba_host.file_paragraphs = static_cast<uint16_t>(paragraphs);
  return 0;
}

// The far address of byte `offset` of the block, when `count` bytes from there lie inside it.
static bool file_address(uint32_t offset, uint16_t count, FarAddress* at) {
  uint32_t size = static_cast<uint32_t>(nimba_host.file_paragraphs) << 4;
  if (nimba_host.file_segment == 0 || offset > size || count > size - offset) {
    return false;
  }
  at->segment = static_cast<uint16_t>(nimba_host.file_segment + (offset >> 4));
  at->offset = static_cast<uint16_t>(offset & 15);
  return true;
}

void nimba_midi_file_put(uint32_t offset, const uint8_t* bytes, uint16_t count) {
  FarAddress at;
  if (file_address(offset, count, &at)) {
    dos_write_far(at, bytes, count);
  }
}

uint16_t nimba_midi_file_keep(void) {
  return nimba_host.file_segment != 0 ? 0 : DETAIL_NO_MEMORY;
}

bool nimba_midi_file_get(uint32_t offset, uint8_t* bytes, uint16_t count) {
  FarAddress at;
  if (!file_address(offset, count, &at)) {
    return false;
  }
  plat_read_far(at, bytes, count);
  return true;
}

void nimba_midi_file_release(void) {
  if (nimba_host.file_segment != 0) {
    dos_free_block(nimba_host.file_segment);
    nimba_host.file_segment = 0;
    nimba_host.file_paragraphs = 0;
  }
}

// The bank of `NIMBA --bank` lies in a DOS memory block of its own: its instruments one after
// another, as the file holds them.
bool nimba_bank_get(uint16_t index, BankInstrument* instrument) {
  if (nimba_host.bank_segment == 0 || index >= BANK_INSTRUMENTS) {
    return false;
  }
  uint16_t offset = static_cast<uint16_t>(index * BANK_INSTRUMENT_SIZE);
  plat_read_far({static_cast<uint16_t>(nimba_host.bank_segment + (offset >> 4)),
                 static_cast<uint16_t>(offset & 15)},
                instrument, BANK_INSTRUMENT_SIZE);
  return true;
}

void nimba_set_timer(uint32_t divisor) {
  if (divisor == nimba_timer_divisor) {
    return;
  }
  uint16_t held = port_hold_interrupts();
  // The clock counts whole periods of the timer: its last reading lagged by the part of the
  // BIOS period that had passed, and what was started then counts from that reading. The new
  // divisor starts a new period now and drops that part, so the lag stays; a BIOS tick that
  // came since the reading would make it up and bring everything started up to one tick
  // (55 ms) early. Leaving the BIOS rate (the one divisor of 65536: card_timer_divisor gives no
  // larger one), such a tick is not counted.
  if (nimba_timer_divisor >> 16) {
    nimba_host.last_ticks = dos_bios_ticks();
  }
  pit_set_divisor(divisor);
  nimba_timer_divisor = divisor;
  port_release_interrupts(held);
}

extern "C" void nimba_resident_call(void) {
  if (stub_kind == STUB_INTERRUPT) {
    nimba_interrupt(&nimba_state, &nimba_stub_regs);
  } else {
    nimba_fm_entry(&nimba_state, &nimba_stub_regs);
  }
  follow_model(false);
}

extern "C" void nimba_timer_tick(void) {
  nimba_sync(&nimba_state);
  follow_model(true);
}

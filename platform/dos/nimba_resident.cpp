// The resident part of NIMBA.COM around the model: the model's host hooks (a clock from the
// BIOS tick count, far addresses in this segment, the music players' output) and the call from
// the entry stubs.
#include "driver/driver.h"
#include "nimba/nimba.h"
#include "platform/dos/dos.h"
#include "platform/dos/nimba_host.h"

NimbaState nimba_state;
NimbaHost nimba_host;

namespace {

// The BIOS clock: 1193180 / 65536 ticks a second, counted from midnight, 0x1800B0 a day.
const uint32_t TICKS_PER_DAY = 0x1800B0;
const uint32_t MS_PER_TICK_SCALED = 65536000;  // milliseconds per tick times TIMER_CLOCK

}  // namespace

uint32_t nimba_now_ms(void) {
  uint32_t ticks = dos_bios_ticks();
  // The count goes back to 0 at midnight.
  uint32_t delta = ticks >= nimba_host.last_ticks ? ticks - nimba_host.last_ticks
                                                  : ticks + TICKS_PER_DAY - nimba_host.last_ticks;
  nimba_host.last_ticks = ticks;
  nimba_host.elapsed_ms +=
      mul_div(delta, MS_PER_TICK_SCALED, nimba_host.tick_rest, TIMER_CLOCK, &nimba_host.tick_rest);
  return nimba_host.elapsed_ms + nimba_host.clock_offset_ms;
}

FarAddress nimba_far_address(const void* object) {
  return {dos_code_segment(), dos_offset(object)};
}

FarAddress nimba_entry_address(void) {
  return {dos_code_segment(), dos_offset(reinterpret_cast<const void*>(&nimba_entry_stub))};
}

// The music players' output: nothing here drives a card, so it goes nowhere.
void nimba_midi_out(uint8_t, uint16_t, uint32_t) {}

void nimba_opl_out(uint16_t, uint8_t, uint32_t) {}

void nimba_marker_out(uint16_t, uint32_t) {}

extern "C" void nimba_resident_call(void) {
  if (stub_kind == STUB_INTERRUPT) {
    nimba_interrupt(&nimba_state, &nimba_stub_regs);
  } else {
    nimba_fm_entry(&nimba_state, &nimba_stub_regs);
  }
}

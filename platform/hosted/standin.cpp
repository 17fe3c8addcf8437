// The stand-in driver on Linux: the model runs in-process on the state kept in the state file,
// one transaction per driver call, and shows itself in a small simulated memory map.
#include "platform/hosted/standin.h"

#include <memory>

#include "nimba/nimba.h"
#include "platform/hosted/state_file.h"

namespace {

// The simulated memory map: the driver's segment with its signature, handler and FM entry, and
// one segment per music buffer.
const uint16_t DRIVER_SEGMENT = 0xD000;
const uint16_t HANDLER_OFFSET = 0x0200;
const uint16_t ENTRY_OFFSET = 0x0300;
const uint16_t DRIVER_SIZE = 0x0400;
const uint16_t FM_BUFFER_SEGMENT = 0xD100;
const uint16_t MIDI_BUFFER_SEGMENT = 0xD200;
const char SIGNATURE[] = "NIMBA";

// The state as this process last read it, for the reads that need no transaction.
std::unique_ptr<HostedState> cache;

HostedState* cached() {
  if (!cache) {
    cache.reset(new HostedState());
    state_load(cache.get());
  }
  return cache.get();
}

uint32_t linear(FarAddress at) {
  return (uint32_t(at.segment) << 4) + at.offset;
}

// The byte at `address` of the region starting at `segment` of `size` bytes, if inside.
bool in_region(uint32_t address, uint16_t segment, uint32_t size, uint32_t* index) {
  uint32_t start = uint32_t(segment) << 4;
  if (address < start || address >= start + size) {
    return false;
  }
  *index = address - start;
  return true;
}

}  // namespace

FarAddress nimba_far_address(const void* object) {
  const NimbaState* state = &cached()->nimba;
  if (object == state->midi_buffer) {
    return FarAddress{MIDI_BUFFER_SEGMENT, 0};
  }
  return FarAddress{FM_BUFFER_SEGMENT, 0};
}

FarAddress nimba_entry_address(void) {
  return FarAddress{DRIVER_SEGMENT, ENTRY_OFFSET};
}

bool standin_read_vector(uint8_t vector, FarAddress* handler) {
  const NimbaState* state = &cached()->nimba;
  if (!state->loaded || state->vector != vector) {
    return false;
  }
  *handler = FarAddress{DRIVER_SEGMENT, HANDLER_OFFSET};
  return true;
}

bool standin_read_far(FarAddress at, uint8_t* byte) {
  const NimbaState* state = &cached()->nimba;
  if (!state->loaded) {
    return false;
  }
  uint32_t address = linear(at);
  uint32_t index;
  if (in_region(address, DRIVER_SEGMENT, DRIVER_SIZE, &index)) {
    uint32_t from = SIGNATURE_OFFSET;
    *byte = index >= from && index < from + sizeof SIGNATURE - 1
                ? static_cast<uint8_t>(SIGNATURE[index - from])
                : 0;
    return true;
  }
  if (state->fm.allocated && in_region(address, FM_BUFFER_SEGMENT, FM_BUFFER_SIZE, &index)) {
    *byte = state->fm_buffer[index];
    return true;
  }
  if (state->midi.allocated && in_region(address, MIDI_BUFFER_SEGMENT, MIDI_BUFFER_SIZE, &index)) {
    *byte = state->midi_buffer[index];
    return true;
  }
  return false;
}

void standin_interrupt(DriverRegs* regs, uint16_t caller_ds) {
  cached();
  state_update(cache.get(), [regs, caller_ds](HostedState* state) {
    if (!state->nimba.loaded) {
      // Nothing hooks the vector: the call comes back as it went, refused.
      regs->cflag = 1;
      return;
    }
    NimbaRegs call = {regs->ax, regs->bx, regs->cx, regs->dx, regs->si, regs->di, caller_ds, 0};
    nimba_interrupt(&state->nimba, &call);
    regs->ax = call.ax;
    regs->bx = call.bx;
    regs->cx = call.cx;
    regs->dx = call.dx;
    regs->si = call.si;
    regs->di = call.di;
    regs->cflag = call.carry;
  });
}

bool standin_far_call(FarAddress entry, DriverRegs* regs) {
  if (linear(entry) != linear(nimba_entry_address())) {
    return false;
  }
  cached();
  bool reached = false;
  state_update(cache.get(), [regs, &reached](HostedState* state) {
    if (!state->nimba.loaded) {
      return;
    }
    reached = true;
    NimbaRegs call = {regs->ax, regs->bx, regs->cx, regs->dx, regs->si, regs->di, 0, 0};
    nimba_fm_entry(&state->nimba, &call);
  });
  return reached;
}

// The stand-in driver on Linux: the model runs in-process on the state kept in the state file,
// one transaction per driver call, or per run of calls where the program holds them, and shows
// itself in a small simulated memory map.
#include "driver_bridge.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "driver.h"
#include "music_store.h"
#include "nimba.h"
#include "state_file.h"

namespace {

// The simulated memory map: the driver's segment with its signature, handler and FM entry, and
// one segment per music buffer.
const uint16_t DRIVER_SEGMENT = 0xD000;
const uint16_t HANDLER_OFFSET = 0x0200;
const uint16_t ENTRY_OFFSET = 0x0300;
const uint16_t DRIVER_SIZE = 0x0400;
const uint16_t FM_BUFFER_SEGMENT = 0xD100;
const uint16_t MIDI_BUFFER_SEGMENT = 0xD200;

// The state as this process last read it, for the reads that need no transaction.
HostedState cache;
bool cache_read = false;

// The state a driver call works on while it runs, for the model's questions about addresses.
const NimbaState* calling = nullptr;

HostedState* cached() {
  if (!cache_read) {
    state_run(&cache, nullptr, nullptr, true);
    cache_read = true;
  }
  return &cache;
}

// One call into the driver: the registers handed in, and what comes back. A transaction may
// run it twice, so the answer is always made afresh from `in`.
struct DriverCall {
  DriverRegs in;
  uint16_t caller_ds;
  DriverRegs out;
  bool reached;
};

void interrupt_call(HostedState* state, void* context) {
  DriverCall* call = static_cast<DriverCall*>(context);
  call->out = call->in;
  if (!state->nimba.loaded) {
    // Nothing hooks the vector: the call comes back as it went, refused.
    call->out.cflag = 1;
    return;
  }
  const DriverRegs& in = call->in;
  NimbaRegs regs = {in.ax, in.bx, in.cx, in.dx, in.si, in.di, call->caller_ds, 0};
  calling = &state->nimba;
  nimba_interrupt(&state->nimba, &regs);
  calling = nullptr;
  call->out.ax = regs.ax;
  call->out.bx = regs.bx;
  call->out.cx = regs.cx;
  call->out.dx = regs.dx;
  call->out.si = regs.si;
  call->out.di = regs.di;
  call->out.cflag = regs.carry;
}

void entry_call(HostedState* state, void* context) {
  DriverCall* call = static_cast<DriverCall*>(context);
  call->reached = state->nimba.loaded != 0;
  if (call->reached) {
    const DriverRegs& in = call->in;
    NimbaRegs regs = {in.ax, in.bx, in.cx, in.dx, in.si, in.di, 0, 0};
    calling = &state->nimba;
    nimba_fm_entry(&state->nimba, &regs);
    calling = nullptr;
  }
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
  const NimbaState* state = calling != nullptr ? calling : &cached()->nimba;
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
    *byte = index >= from && index < from + NIMBA_SIGNATURE_LENGTH
                ? static_cast<uint8_t>(NIMBA_SIGNATURE[index - from])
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
  DriverCall call = {*regs, caller_ds, *regs, false};
  // A look (the catalogue says which) changes nothing but what a scheduled failure counts, so it
  // reads under the shared lock.
  state_run(&cache, interrupt_call, &call, function_is_look(regs->bx));
  cache_read = true;
  *regs = call.out;
}

bool standin_far_call(FarAddress entry, DriverRegs* regs) {
  if (linear(entry) != linear(nimba_entry_address())) {
    return false;
  }
  DriverCall call = {*regs, 0, *regs, false};
  state_run(&cache, entry_call, &call, false);
  cache_read = true;
  return call.reached;
}

void standin_hold_runs(void) {
  state_hold_runs();
}

bool standin_unsettled(void) {
  return state_unsettled();
}

void standin_settle(void) {
  state_settle();
}

int standin_fm_quiet_ms(void) {
  // The next event lies in the SQX copy that the state names: the state as read last is the
  // music store's while the question is answered, as during a call.
  HostedState* state = cached();
  music_store_attach(state);
  uint32_t due = music_fm_due_ms(&state->nimba);
  music_store_attach(nullptr);
  const uint32_t LONGEST = 0x7FFFFFFF;
  return due == NIMBA_NEVER ? -1 : static_cast<int>(due < LONGEST ? due : LONGEST);
}

int standin_change_fd(void) {
  static int fd = -2;
  if (fd == -2) {
    // Every write of the state is a rename into its folder: where a symbolic link leads.
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    char folder[PATH_MAX];
    char real[PATH_MAX];
    const char* given = state_file_given_path();
    const char* file = realpath(given, real) != nullptr ? real : given;
    const char* slash = strrchr(file, '/');
    size_t length = slash == nullptr ? 0 : slash == file ? 1 : static_cast<size_t>(slash - file);
    if (length == 0) {
      folder[length++] = '.';
    } else {
      memcpy(folder, file, length);
    }
    folder[length] = '\0';
    const uint32_t events = IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    if (fd >= 0 && inotify_add_watch(fd, folder, events) < 0) {
      close(fd);
      fd = -1;
    }
  }
  return fd;
}

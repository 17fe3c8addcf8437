// The simulated real-mode view: interrupt vectors, far memory, the program's data segment and
// the calls into the stand-in driver.
//
// The program's own objects are not in a real segment: each object pointer handed to
// plat_near_address gets a window of NEAR_WINDOW bytes at a stable offset of
// HOSTED_DATA_SEGMENT, and far reads inside a window read the object's bytes one by one, as
// many as the program said it has. A reader may ask for more than the object holds (the
// stand-in reads a name as a block of its longest length); the bytes past the object's end,
// past the window, or in no window read as zero.
#include <stdio.h>
#include <stdlib.h>

#include "driver.h"
#include "driver_bridge.h"
#include "hosted.h"
#include "platform.h"

namespace {

// The objects handed out so far, in order; slot i is the window at
// NEAR_FIRST_OFFSET + i * NEAR_WINDOW, showing `size` bytes from `start`.
struct NearObject {
  const unsigned char* start;
  uint16_t size;
};
NearObject near_objects[NEAR_SLOTS];
int near_count = 0;

}  // namespace

const char* hosted_program_name = "program";

bool near_read_byte(uint16_t offset, uint8_t* byte) {
  if (offset < NEAR_FIRST_OFFSET) {
    return false;
  }
  unsigned slot = (offset - NEAR_FIRST_OFFSET) / NEAR_WINDOW;
  unsigned inside = (offset - NEAR_FIRST_OFFSET) % NEAR_WINDOW;
  if (slot >= static_cast<unsigned>(near_count) || inside >= near_objects[slot].size) {
    return false;
  }
  *byte = near_objects[slot].start[inside];
  return true;
}

uint16_t plat_near_address(const void* object, uint16_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(object);
  uint16_t shown = size < NEAR_WINDOW ? size : NEAR_WINDOW;
  for (int slot = 0; slot < near_count; slot++) {
    if (near_objects[slot].start == bytes) {
      near_objects[slot].size = shown;  // the object as it is handed over now
      return static_cast<uint16_t>(NEAR_FIRST_OFFSET + slot * NEAR_WINDOW);
    }
  }
  if (near_count == NEAR_SLOTS) {
    // More distinct objects than the simulated data segment has windows for: handing out a
    // shared offset would let the driver read the wrong object.
    console_flush();
    fprintf(stderr, "%s: more than %d objects handed to the driver\n", hosted_program_name,
            NEAR_SLOTS);
    exit(EXIT_PLATFORM_FAULT);
  }
  near_objects[near_count].start = bytes;
  near_objects[near_count].size = shown;
  return static_cast<uint16_t>(NEAR_FIRST_OFFSET + near_count++ * NEAR_WINDOW);
}

uint16_t plat_data_segment(void) {
  return HOSTED_DATA_SEGMENT;
}

// Every vector the stand-in does not hook leads to 0000:0000, as in a DOS box.
FarAddress plat_read_vector(uint8_t vector) {
  FarAddress handler = {0, 0};
  if (!standin_read_vector(vector, &handler)) {
    handler.segment = 0;
    handler.offset = 0;
  }
  return handler;
}

void plat_read_far(FarAddress at, void* dest, uint16_t count) {
  uint8_t* out = static_cast<uint8_t*>(dest);
  for (uint16_t i = 0; i < count; i++) {
    // The offset wraps within the segment, as a real-mode address does.
    FarAddress byte_at = {at.segment, static_cast<uint16_t>(at.offset + i)};
    uint8_t byte = 0;
    if (byte_at.segment == HOSTED_DATA_SEGMENT && near_read_byte(byte_at.offset, &byte)) {
      out[i] = byte;
    } else if (standin_read_far(byte_at, &byte)) {
      out[i] = byte;
    } else {
      out[i] = 0;
    }
  }
}

// An interrupt that nothing hooks leads to an IRET: registers unchanged, carry clear.
void plat_driver_interrupt(uint8_t vector, DriverRegs* regs) {
  FarAddress handler;
  if (standin_read_vector(vector, &handler)) {
    standin_interrupt(regs, HOSTED_DATA_SEGMENT);
  } else {
    regs->cflag = 0;
  }
}

void plat_far_call(FarAddress entry, DriverRegs* regs) {
  if (!standin_far_call(entry, regs)) {
    // On DOS this would jump into whatever lies there; here the run ends plainly instead.
    console_flush();
    fprintf(stderr, "%s: far call to %04X:%04X, where no driver entry point is\n",
            hosted_program_name, entry.segment, entry.offset);
    exit(EXIT_PLATFORM_FAULT);
  }
}

// Driver access: finding NIMBA and the one gate through which every request goes.
#include "driver.h"

#include "text.h"

DriverRegs driver_regs;
uint16_t driver_vector;

const uint16_t FIRST_VECTOR = 0x80;
const uint16_t END_VECTOR = 0xC0;
const uint16_t SIGNATURE_MAX = 16;

int find_driver(const char* signature, uint16_t length) {
  char found[SIGNATURE_MAX];
  if (length > SIGNATURE_MAX) {
    length = SIGNATURE_MAX;
  }
  for (driver_vector = FIRST_VECTOR; driver_vector < END_VECTOR; driver_vector++) {
    FarAddress handler = plat_read_vector(static_cast<uint8_t>(driver_vector));
    // Only the handler's segment counts; the signature sits at a fixed offset in it.
    FarAddress at = {handler.segment, SIGNATURE_OFFSET};
    plat_read_far(at, found, length);
    if (text_equal_folded(found, signature, length)) {
      return 1;
    }
  }
  return 0;
}

uint16_t call_driver(uint16_t function) {
  driver_regs.bx = function;
  plat_driver_interrupt(static_cast<uint8_t>(driver_vector), &driver_regs);
  return driver_regs.ax;
}

int aux_call(uint16_t function, uint16_t* err_code) {
  call_driver(function);
  if (driver_regs.cflag) {
    // Class 5 in the high byte, which is or-ed in and not cleared; NIMBA's detail stays low.
    *err_code = static_cast<uint16_t>(driver_regs.ax | 0x0500);
    return 1;
  }
  return 0;
}

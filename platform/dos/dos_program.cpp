// The platform operations on DOS that only a running program uses, never NIMBA.COM's resident
// part: interrupt vectors, the driver interrupt and the far call, console output and the exit,
// the keyboard.
#include "dos.h"
#include "driver.h"

namespace {

// The far address that call_far jumps through, offset first and segment second as lcallw reads
// it; a fixed place, so that the asm reaches it while every general register carries an input.
uint16_t far_target[2];

// Enters far_target like an interrupt handler: the flags pushed, interrupts off, a far call. The
// routine returns with IRET (or RETF 2), so the carry flag it leaves is the one seen here.
void call_far(DriverRegs* regs) {
  uint16_t ax = regs->ax;
  uint16_t bx = regs->bx;
  uint16_t cx = regs->cx;
  uint16_t dx = regs->dx;
  uint16_t si = regs->si;
  uint16_t di = regs->di;
  uint8_t carry;
  asm volatile(
      "pushl %%ebp\n\t"
      "pushw %%es\n\t"
      "pushfw\n\t"
      "cli\n\t"
      "lcallw *%[target]\n\t"
      "popw %%es\n\t"
      "popl %%ebp"
      : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si), "+D"(di), "=@ccc"(carry)
      : [target] "m"(far_target)
      : "memory");
  regs->ax = ax;
  regs->bx = bx;
  regs->cx = cx;
  regs->dx = dx;
  regs->si = si;
  regs->di = di;
  regs->cflag = carry ? 1 : 0;
}

}  // namespace

FarAddress plat_read_vector(uint8_t vector) {
  FarAddress handler;
  plat_read_far({0, static_cast<uint16_t>(vector * 4)}, &handler.offset, 2);
  plat_read_far({0, static_cast<uint16_t>(vector * 4 + 2)}, &handler.segment, 2);
  return handler;
}

void plat_driver_interrupt(uint8_t vector, DriverRegs* regs) {
  FarAddress handler = plat_read_vector(vector);
  far_target[0] = handler.offset;
  far_target[1] = handler.segment;
  call_far(regs);
}

void plat_far_call(FarAddress entry, DriverRegs* regs) {
  far_target[0] = entry.offset;
  far_target[1] = entry.segment;
  call_far(regs);
}

uint16_t plat_near_address(const void* object, uint16_t) {
  return dos_offset(object);
}

uint16_t plat_data_segment(void) {
  uint16_t segment;
  asm("movw %%ds, %0" : "=r"(segment));
  return segment;
}

void dos_set_vector(uint8_t vector, FarAddress handler) {
  asm volatile(
      "pushw %%ds\n\t"
      "movw %w[segment], %%ds\n\t"
      "int $0x21\n\t"
      "popw %%ds"
      :
      : "a"(static_cast<uint16_t>(0x2500 | vector)),
        "d"(handler.offset), [segment] "b"(handler.segment)
      : "memory");
}

bool dos_find_xms(uint16_t* entry) {
  uint16_t ax = 0x4300;
  asm volatile("int $0x2F" : "+a"(ax) : : "cc");
  if ((ax & 0xFF) != 0x80) {
    return false;
  }
  uint16_t offset;
  uint16_t segment;
  ax = 0x4310;
  asm volatile("pushw %%es\n\tint $0x2F\n\tmovw %%es, %%dx\n\tpopw %%es"
               : "+a"(ax), "=b"(offset), "=d"(segment)
               :
               : "cc", "memory");
  entry[0] = offset;
  entry[1] = segment;
  return true;
}

bool dos_find_ems(uint16_t* frame) {
  FarAddress handler = plat_read_vector(0x67);
  char name[8];
  plat_read_far({handler.segment, 0x0A}, name, sizeof name);
  const char expected[] = "EMMXXXX0";
  for (uint16_t i = 0; i < sizeof name; i++) {
    if (name[i] != expected[i]) {
      return false;
    }
  }
  EmsRegs regs = {0x4000, 0, 0};
  ems_call(&regs);
  if ((regs.ax >> 8) != 0) {
    return false;
  }
  regs = {0x4600, 0, 0};
  ems_call(&regs);
  if ((regs.ax >> 8) != 0 || (regs.ax & 0xFF) < 0x40) {
    return false;
  }
  regs = {0x4100, 0, 0};
  ems_call(&regs);
  *frame = regs.bx;
  return (regs.ax >> 8) == 0;
}

uint16_t dos_first_memory_block(void) {
  uint16_t segment;
  uint16_t offset;
  // int 21h AH=52h: ES:BX the list of lists; the word before it holds the first block.
  asm volatile(
      "pushw %%es\n\t"
      "int $0x21\n\t"
      "movw %%es, %%dx\n\t"
      "popw %%es"
      : "=d"(segment), "=b"(offset)
      : "a"(static_cast<uint16_t>(0x5200))
      : "memory", "cc");
  uint16_t first;
  plat_read_far({segment, static_cast<uint16_t>(offset - 2)}, &first, sizeof first);
  return first;
}

int dos_write(uint16_t handle, const char* data, uint16_t count) {
  uint16_t ax = 0x4000;
  uint8_t carry;
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(carry)
               : "b"(handle), "c"(count), "d"(dos_offset(data))
               : "memory");
  return carry ? -1 : ax;
}

void dos_exit(uint8_t status) {
  asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x4C00 | status)));
  __builtin_unreachable();
}

int plat_key_waiting(void) {
  uint16_t ax = 0x0100;
  uint8_t none;
  // int 16h AH=01h: the zero flag is set when no key waits; the key is left in the buffer.
  asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "memory");
  return none ? 0 : 1;
}

int plat_read_key(void) {
  uint16_t ax = 0x0000;
  asm volatile("int $0x16" : "+a"(ax) : : "memory", "cc");
  return ax & 0xFF;
}

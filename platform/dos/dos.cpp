// The platform operations on DOS: interrupt vectors, far memory, the driver interrupt and the far
// call, files, the keyboard.
#include "platform/dos/dos.h"

#include "driver/driver.h"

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

void plat_read_far(FarAddress at, void* dest, uint16_t count) {
  uint16_t source = at.offset;
  uint16_t target = dos_offset(dest);
  // ES:DI is the destination in the program's own segment, whatever ES held.
  asm volatile(
      "pushw %%es\n\t"
      "pushw %%ds\n\t"
      "pushw %%ds\n\t"
      "popw %%es\n\t"
      "movw %w[segment], %%ds\n\t"
      "rep movsb\n\t"
      "popw %%ds\n\t"
      "popw %%es"
      : "+S"(source), "+D"(target), "+c"(count)
      : [segment] "r"(at.segment)
      : "memory");
}

void dos_write_far(FarAddress at, const void* source, uint16_t count) {
  uint16_t from = dos_offset(source);
  uint16_t target = at.offset;
  asm volatile(
      "pushw %%es\n\t"
      "movw %w[segment], %%es\n\t"
      "rep movsb\n\t"
      "popw %%es"
      : "+S"(from), "+D"(target), "+c"(count)
      : [segment] "r"(at.segment)
      : "memory");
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

uint16_t dos_offset(const void* object) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object));
}

uint16_t plat_near_address(const void* object, uint16_t) {
  return dos_offset(object);
}

uint16_t plat_data_segment(void) {
  uint16_t segment;
  asm("movw %%ds, %0" : "=r"(segment));
  return segment;
}

uint16_t dos_code_segment(void) {
  uint16_t segment;
  asm("movw %%cs, %0" : "=r"(segment));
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

uint32_t dos_bios_ticks(void) {
  uint32_t ticks;
  plat_read_far({0x0040, 0x006C}, &ticks, 4);
  return ticks;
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

bool dos_allocate(uint16_t paragraphs, uint16_t* segment) {
  uint16_t ax = 0x4800;
  uint16_t bx = paragraphs;
  uint8_t carry;
  asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(carry) : : "memory");
  *segment = ax;
  return !carry;
}

void dos_free_block(uint16_t segment) {
  uint16_t ax = 0x4900;
  asm volatile("pushw %%es\n\tmovw %w[segment], %%es\n\tint $0x21\n\tpopw %%es"
               : "+a"(ax)
               : [segment] "r"(segment)
               : "memory", "cc");
}

uint16_t dos_current_psp(void) {
  uint16_t ax = 0x5100;
  uint16_t psp;
  asm volatile("int $0x21" : "+a"(ax), "=b"(psp) : : "cc");
  return psp;
}

void dos_set_psp(uint16_t psp) {
  uint16_t ax = 0x5000;
  asm volatile("int $0x21" : "+a"(ax) : "b"(psp) : "memory", "cc");
}

void dos_exit(uint8_t status) {
  asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x4C00 | status)));
  __builtin_unreachable();
}

int plat_file_open(const char* name) {
  uint16_t ax = 0x3D00;  // open for reading
  uint8_t carry;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(carry) : "d"(dos_offset(name)) : "memory");
  return carry ? -1 : ax;
}

int plat_file_read(int handle, void* buffer, uint16_t count) {
  uint16_t ax = 0x3F00;
  uint8_t carry;
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(carry)
               : "b"(static_cast<uint16_t>(handle)), "c"(count), "d"(dos_offset(buffer))
               : "memory");
  return carry ? -1 : ax;
}

void plat_file_close(int handle) {
  uint16_t ax = 0x3E00;
  asm volatile("int $0x21" : "+a"(ax) : "b"(static_cast<uint16_t>(handle)) : "memory", "cc");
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

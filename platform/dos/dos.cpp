// The DOS services that NIMBA.COM's resident part uses as well as the programs: far memory, the
// program's segment, the BIOS clock, memory blocks and the PSP, files. What only a running
// program uses is in dos_program.cpp, which stays out of the resident part.
#include "dos.h"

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

uint32_t dos_bios_ticks(void) {
  // One 32-bit read, which the timer interrupt cannot split.
  uint32_t ticks;
  asm volatile(
      "pushw %%es\n\t"
      "movw $0x0040, %%ax\n\t"
      "movw %%ax, %%es\n\t"
      "movl %%es:0x006C, %%eax\n\t"
      "popw %%es"
      : "=a"(ticks)
      :
      : "memory");
  return ticks;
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

uint16_t dos_strategy(void) {
  uint16_t ax = 0x5800;
  asm volatile("int $0x21" : "+a"(ax) : : "cc");
  return ax;
}

void dos_set_strategy(uint16_t strategy) {
  uint16_t ax = 0x5801;
  asm volatile("int $0x21" : "+a"(ax) : "b"(strategy) : "memory", "cc");
}

uint16_t dos_umb_link(void) {
  uint16_t ax = 0x5802;
  asm volatile("int $0x21" : "+a"(ax) : : "cc");
  return ax & 0xFF;
}

void dos_set_umb_link(uint16_t link) {
  uint16_t ax = 0x5803;
  asm volatile("int $0x21" : "+a"(ax) : "b"(link) : "memory", "cc");
}

uint16_t dos_largest_block(void) {
  uint16_t ax = 0x4800;
  uint16_t bx = 0xFFFF;
  asm volatile("int $0x21" : "+a"(ax), "+b"(bx) : : "memory", "cc");
  return bx;
}

void xms_call(const uint16_t* entry, XmsRegs* regs) {
  uint16_t ax = regs->ax;
  uint16_t bx = regs->bx;
  uint16_t dx = regs->dx;
  uint16_t si = regs->si;
  // The far pointer is read through DI; the driver may change CX, SI and DI.
  asm volatile(
      "pushw %%bp\n\t"
      "lcallw *(%%di)\n\t"
      "popw %%bp"
      : "+a"(ax), "+b"(bx), "+d"(dx), "+D"(entry), "+S"(si)
      :
      : "cx", "memory", "cc");
  regs->ax = ax;
  regs->bx = bx;
  regs->dx = dx;
}

void ems_call(EmsRegs* regs) {
  uint16_t ax = regs->ax;
  uint16_t bx = regs->bx;
  uint16_t dx = regs->dx;
  asm volatile("int $0x67" : "+a"(ax), "+b"(bx), "+d"(dx) : : "memory", "cc");
  regs->ax = ax;
  regs->bx = bx;
  regs->dx = dx;
}

// A name such as NUL, CON or AUX.SQX opens a DOS device, whose reads may wait for ever (for the
// keyboard, for a serial line): such a name counts as not found. The device information of the
// handle (int 21h AX=4400h, which does not fail on a handle just opened) has bit 7 set for a
// device.
int plat_file_open(const char* name) {
  uint16_t ax = 0x3D00;  // open for reading
  uint8_t carry;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(carry) : "d"(dos_offset(name)) : "memory");
  if (carry) {
    return -1;
  }
  uint16_t handle = ax;
  uint16_t info;
  ax = 0x4400;
  asm volatile("int $0x21" : "+a"(ax), "=d"(info) : "b"(handle) : "memory", "cc");
  if ((info & 0x80) != 0) {
    plat_file_close(handle);
    return -1;
  }
  return handle;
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

int plat_is_separator(char c) {
  return c == '\\' ? 1 : 0;
}

void plat_file_close(int handle) {
  uint16_t ax = 0x3E00;
  asm volatile("int $0x21" : "+a"(ax) : "b"(static_cast<uint16_t>(handle)) : "memory", "cc");
}

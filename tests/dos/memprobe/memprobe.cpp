// A DOS program for the memory tests: each command-line word names one look or one exercise,
// and the results are printed for the host to compare.
//   free      the largest block DOS could allocate now (int 21h AH=48h with BX=FFFFh), in bytes
//   entry     the first five bytes at the XMS driver's entry
//   xms:N     calls the XMS driver (a move of 16 bytes out of and back into a block of its own)
//             over and over for N BIOS ticks, then prints how often; without an XMS driver it
//             waits as long
//   ems:N     maps a page of its own into the EMS page frame over and over for N BIOS ticks
//             (int 67h AH=44h), checking after each call that the frame shows its page, then
//             prints how often it called and whether its page was always there; without an EMS
//             driver it waits as long
//   wait:N    waits N BIOS ticks
#include "dos.h"
#include "driver.h"
#include "platform.h"
#include "text.h"

namespace {

void print_free(void) {
  uint16_t ax = 0x4800;
  uint16_t bx = 0xFFFF;
  asm volatile("int $0x21" : "+a"(ax), "+b"(bx) : : "memory", "cc");
  plat_printf("free %lu\n", static_cast<unsigned long>(bx) << 4);
}

void print_entry(void) {
  uint16_t entry[2];
  if (!dos_find_xms(entry)) {
    plat_printf("no xms\n");
    return;
  }
  uint8_t bytes[5];
  plat_read_far({entry[1], entry[0]}, bytes, sizeof bytes);
  plat_printf("entry %02x %02x %02x %02x %02x\n", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]);
}

// Calls the XMS driver: DX when it answers AX = 1, else 0.
uint16_t xms(const uint16_t* entry, uint16_t ax, uint16_t dx, uint16_t si) {
  XmsRegs regs = {ax, 0, dx, si};
  xms_call(entry, &regs);
  return regs.ax == 1 ? regs.dx : 0;
}

uint8_t buffer[16];

uint32_t number(const char* text) {
  uint32_t value = 0;
  for (const char* c = text; *c >= '0' && *c <= '9'; c++) {
    value = value * 10 + static_cast<uint32_t>(*c - '0');
  }
  return value;
}

void wait_ticks(uint32_t ticks) {
  uint32_t start = dos_bios_ticks();
  while (dos_bios_ticks() - start < ticks) {
  }
  plat_printf("waited\n");
}

void exercise_xms(uint32_t ticks) {
  uint16_t entry[2];
  if (!dos_find_xms(entry)) {
    plat_printf("no xms\n");
    wait_ticks(ticks);
    return;
  }
  uint16_t handle = xms(entry, 0x0900, 1, 0);
  if (handle == 0) {
    plat_printf("no xms block\n");
    return;
  }
  uint32_t near = (static_cast<uint32_t>(plat_data_segment()) << 16) | dos_offset(buffer);
  XmsMove out = {sizeof buffer, 0, near, handle, 0};
  XmsMove in = {sizeof buffer, handle, 0, 0, near};
  uint32_t start = dos_bios_ticks();
  uint32_t calls = 0;
  while (dos_bios_ticks() - start < ticks) {
    xms(entry, 0x0B00, 0, dos_offset(&out));
    xms(entry, 0x0B00, 0, dos_offset(&in));
    calls += 2;
  }
  xms(entry, 0x0A00, handle, 0);
  plat_printf("xms calls %s\n", calls > 1000 ? "many" : "few");
}

// Calls the EMS driver: its status (AH).
uint8_t ems(uint16_t ax, uint16_t* bx, uint16_t* dx) {
  EmsRegs regs = {ax, *bx, *dx};
  ems_call(&regs);
  *bx = regs.bx;
  *dx = regs.dx;
  return static_cast<uint8_t>(regs.ax >> 8);
}

void exercise_ems(uint32_t ticks) {
  uint16_t frame;
  if (!dos_find_ems(&frame)) {
    plat_printf("no ems\n");
    wait_ticks(ticks);
    return;
  }
  uint16_t pages = 1;
  uint16_t handle = 0;
  if (ems(0x4300, &pages, &handle) != 0) {
    plat_printf("no ems page\n");
    return;
  }
  uint16_t page = 0;
  ems(0x4400, &page, &handle);
  const char mine[] = "MEMPROBE";
  dos_write_far({frame, 0}, mine, sizeof mine);
  uint32_t start = dos_bios_ticks();
  uint32_t calls = 0;
  uint32_t lost = 0;
  while (dos_bios_ticks() - start < ticks) {
    page = 0;
    ems(0x4400, &page, &handle);
    calls++;
    char there[sizeof mine];
    plat_read_far({frame, 0}, there, sizeof there);
    lost += text_equal_folded(there, mine, sizeof mine) ? 0 : 1;
  }
  ems(0x4500, &page, &handle);
  plat_printf("ems calls %s\n", calls > 1000 ? "many" : "few");
  plat_printf(lost == 0 ? "ems page kept\n" : "ems page lost %lu times\n",
              static_cast<unsigned long>(lost));
}

}  // namespace

int program_main(int count, char** words) {
  for (int i = 0; i < count; i++) {
    const char* word = words[i];
    if (text_equal_folded(word, "free", 5)) {
      print_free();
    } else if (text_equal_folded(word, "entry", 6)) {
      print_entry();
    } else if (text_equal_folded(word, "xms:", 4)) {
      exercise_xms(number(word + 4));
    } else if (text_equal_folded(word, "ems:", 4)) {
      exercise_ems(number(word + 4));
    } else if (text_equal_folded(word, "wait:", 5)) {
      wait_ticks(number(word + 5));
    } else {
      plat_printf("unknown %s\n", word);
    }
  }
  return 0;
}

// A model of the machine for NIMBA.COM's resident host on Linux: the DOS calls of host_dos.h, the
// platform's far reads and files, and the variables of the entry stubs. Real-mode memory is one
// megabyte in which an offset wraps within its segment; the BIOS tick count and midnight flag
// live in it where the BIOS keeps them; DOS hands out memory blocks from a free area and records
// which PSP owns each.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform.h"

namespace fake_dos {

// The resident program's segment (its PSP), the PSP of the program that made the call, and the
// free memory DOS allocates blocks from: 0x3000 up to the top of conventional memory.
const uint16_t RESIDENT_SEGMENT = 0x1000;
const uint16_t CALLER_PSP = 0x2000;
const uint16_t FREE_FIRST = 0x3000;
const uint16_t FREE_END = 0xA000;
// The upper memory block DOS allocates from under a strategy that asks for upper memory, while
// `upper` is set.
const uint16_t UPPER_FIRST = 0xD000;
const uint16_t UPPER_END = 0xDFFF;

// The BIOS's day: ticks from midnight to midnight.
const uint32_t TICKS_PER_DAY = 0x1800B0;

// One DOS memory block.
struct Block {
  uint16_t segment;
  uint16_t paragraphs;
  uint16_t owner;  // the PSP in force when it was allocated
};

// Back to a blank machine: memory zeroed, the clock at midnight, no blocks, the caller's PSP in
// force, no files, nothing asked.
void reset();

// Bytes of real-mode memory at `at`, as the processor's string moves reach them.
std::string peek(FarAddress at, uint16_t count);
void poke(FarAddress at, const std::string& bytes);

// Sets the BIOS tick count (below TICKS_PER_DAY) and clears the midnight flag.
void set_ticks(uint32_t ticks);
// `count` timer interrupts as the BIOS counts them: one tick each, back to 0 and the midnight
// flag set where the day ends.
void tick(uint32_t count);
uint32_t ticks();
bool midnight_flag();

// The blocks allocated and not freed, the sizes asked of DOS (in paragraphs, granted or not),
// the segments handed to dos_free_block, and the PSP in force.
extern std::vector<Block> blocks;
extern std::vector<uint16_t> requests;
extern std::vector<uint16_t> freed;
extern uint16_t psp;
// DOS's allocation strategy and upper memory link (both start at 0), and whether there is an
// upper memory block.
extern uint16_t strategy;
extern uint16_t umb_link;
extern bool upper;

// The XMS driver: its blocks by handle, and the calls made of it (the function numbers).
extern std::map<uint16_t, std::string> xms_blocks;
extern std::vector<uint16_t> xms_calls;
// The kilobytes of extended memory free.
extern uint32_t xms_free_kb;

// The EMS driver: its page frame at EMS_FRAME (four 16 KiB pages), the pages of each handle,
// the calls made of it (the function numbers) and the pages free. What a physical page shows
// is the logical page mapped there: a map writes the frame's bytes back to the page that was
// mapped before and shows the new one.
const uint16_t EMS_FRAME = 0xE000;
extern std::map<uint16_t, std::string> ems_handles;
extern std::vector<uint16_t> ems_calls;
extern uint16_t ems_free_pages;
// The calls of plat_read_far since the last reset.
extern uint32_t far_reads;

// Files the host can open: name -> contents.
extern std::map<std::string, std::string> files;

}  // namespace fake_dos

// The machine model behind NIMBA.COM's resident host in its tests.
#include "nimbacom/fake_dos.h"

#include "host_dos.h"
#include "nimba_host.h"
#include "support/bytes.h"

namespace fake_dos {

std::vector<Block> blocks;
std::vector<uint16_t> requests;
std::vector<uint16_t> freed;
uint16_t psp = CALLER_PSP;
std::map<std::string, std::string> files;

namespace {

// Where the BIOS keeps its tick count (a double word) and its midnight flag (a byte).
const FarAddress TICKS_AT = {0x0040, 0x006C};
const FarAddress MIDNIGHT_AT = {0x0040, 0x0070};

std::vector<uint8_t> memory(0x100000);

struct OpenFile {
  std::string contents;
  size_t position;
};
std::map<int, OpenFile> open_files;
int next_handle = 5;

// The physical address of byte `i` from `at`: the offset wraps at 64 KiB, the address at 1 MiB.
uint32_t address(FarAddress at, uint16_t i) {
  uint16_t offset = static_cast<uint16_t>(at.offset + i);
  return ((static_cast<uint32_t>(at.segment) << 4) + offset) & 0xFFFFF;
}

uint32_t read_double(FarAddress at) {
  std::string bytes = peek(at, 4);
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) {
    value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  }
  return value;
}

}  // namespace

void reset() {
  memory.assign(memory.size(), 0);
  blocks.clear();
  requests.clear();
  freed.clear();
  psp = CALLER_PSP;
  files.clear();
  open_files.clear();
  nimba_timer_divisor = PIT_BIOS_DIVISOR;
  nimba_timer_clocks = 0;
  nimba_timer_idle = 0;
}

std::string peek(FarAddress at, uint16_t count) {
  std::string bytes;
  for (uint16_t i = 0; i < count; i++) {
    bytes += static_cast<char>(memory[address(at, i)]);
  }
  return bytes;
}

void poke(FarAddress at, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    memory[address(at, static_cast<uint16_t>(i))] = static_cast<uint8_t>(bytes[i]);
  }
}

void set_ticks(uint32_t ticks) {
  poke(TICKS_AT, test_support::little(ticks, 4));
  poke(MIDNIGHT_AT, std::string(1, '\0'));
}

void tick(uint32_t count) {
  for (; count > 0; count--) {
    uint32_t next = read_double(TICKS_AT) + 1;
    if (next == TICKS_PER_DAY) {
      next = 0;
      poke(MIDNIGHT_AT, std::string(1, '\1'));
    }
    poke(TICKS_AT, test_support::little(next, 4));
  }
}

uint32_t ticks() {
  return read_double(TICKS_AT);
}

bool midnight_flag() {
  return peek(MIDNIGHT_AT, 1)[0] != 0;
}

}  // namespace fake_dos

using namespace fake_dos;

uint16_t dos_code_segment(void) {
  return RESIDENT_SEGMENT;
}

// The host's objects are not in a real-mode segment here; no test follows these offsets.
uint16_t dos_offset(const void* object) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object));
}

uint32_t dos_bios_ticks(void) {
  return fake_dos::ticks();
}

void dos_write_far(FarAddress at, const void* source, uint16_t count) {
  poke(at, std::string(static_cast<const char*>(source), count));
}

void plat_read_far(FarAddress at, void* dest, uint16_t count) {
  std::string bytes = peek(at, count);
  bytes.copy(static_cast<char*>(dest), count);
}

// The first gap in the free area that holds the block.
bool dos_allocate(uint16_t paragraphs, uint16_t* segment) {
  requests.push_back(paragraphs);
  uint32_t start = FREE_FIRST;
  for (;;) {
    const Block* in_the_way = nullptr;
    for (const Block& block : blocks) {
      if (block.segment < start + paragraphs && start < block.segment + block.paragraphs) {
        in_the_way = &block;
      }
    }
    if (in_the_way == nullptr) {
      break;
    }
    start = in_the_way->segment + in_the_way->paragraphs;
  }
  if (start + paragraphs > FREE_END) {
    return false;
  }
  *segment = static_cast<uint16_t>(start);
  blocks.push_back({*segment, paragraphs, psp});
  return true;
}

void dos_free_block(uint16_t segment) {
  freed.push_back(segment);
  for (size_t i = 0; i < blocks.size(); i++) {
    if (blocks[i].segment == segment) {
      blocks.erase(blocks.begin() + static_cast<long>(i));
      return;
    }
  }
}

uint16_t dos_current_psp(void) {
  return psp;
}

void dos_set_psp(uint16_t given) {
  psp = given;
}

int plat_file_open(const char* name) {
  auto found = files.find(name);
  if (found == files.end()) {
    return -1;
  }
  open_files[next_handle] = {found->second, 0};
  return next_handle++;
}

int plat_file_read(int handle, void* buffer, uint16_t count) {
  auto found = open_files.find(handle);
  if (found == open_files.end()) {
    return -1;
  }
  OpenFile& file = found->second;
  size_t got = file.contents.copy(static_cast<char*>(buffer), count, file.position);
  file.position += got;
  return static_cast<int>(got);
}

void plat_file_close(int handle) {
  open_files.erase(handle);
}

// The variables of the entry stubs (nimba_stub.S); reset() leaves the timer's as the install
// part does: the PIT at the BIOS rate, no input clocks counted.
extern "C" {
NimbaRegs nimba_stub_regs;
uint16_t stub_kind;
uint16_t nimba_stub_busy;
uint32_t nimba_timer_divisor;
uint32_t nimba_timer_clocks;
uint16_t nimba_timer_old[2];
uint16_t nimba_timer_idle;

void nimba_entry_stub(void) {}
}

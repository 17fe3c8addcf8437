// The machine model behind NIMBA.COM's resident host in its tests.
#include "nimbacom/fake_dos.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host_dos.h"
#include "nimba_host.h"
#include "support/bytes.h"

namespace fake_dos {

std::vector<Block> blocks;
std::vector<uint16_t> requests;
std::vector<uint16_t> freed;
uint16_t psp = CALLER_PSP;
uint16_t strategy = 0;
uint16_t umb_link = 0;
bool upper = false;
std::map<uint16_t, std::string> xms_blocks;
std::vector<uint16_t> xms_calls;
uint32_t xms_free_kb = 0;
std::map<uint16_t, std::string> ems_handles;
std::vector<uint16_t> ems_calls;
uint16_t ems_free_pages = 0;
std::map<std::string, std::string> files;
uint32_t far_reads = 0;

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

// The logical page that each physical page of the EMS page frame shows (handle 0: none), and
// the maps saved by handle.
struct Mapping {
  uint16_t handle;
  uint16_t page;
};
const uint16_t EMS_PAGE = 0x4000;
std::vector<Mapping> ems_mapping(4);
std::map<uint16_t, std::vector<Mapping>> ems_saved;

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
  strategy = 0;
  umb_link = 0;
  upper = false;
  xms_blocks.clear();
  xms_calls.clear();
  xms_free_kb = 0;
  far_reads = 0;
  nimba_xms_busy = 0;
  ems_handles.clear();
  ems_calls.clear();
  ems_free_pages = 0;
  ems_mapping.assign(4, Mapping{0, 0});
  ems_saved.clear();
  nimba_ems_busy = 0;
  files.clear();
  open_files.clear();
  nimba_timer_divisor = PIT_BIOS_DIVISOR;
  nimba_timer_next = PIT_BIOS_DIVISOR;
  nimba_timer_wait = 0;
  nimba_timer_rate = PIT_BIOS_DIVISOR;
  nimba_timer_cap = PIT_BIOS_DIVISOR;
  nimba_timer_clocks = 0;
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

// The host's objects are not in a real-mode segment here: each offset handed out stands for the
// object it was asked for, which the XMS driver's moves follow.
namespace {
std::map<uint16_t, const void*> objects;
uint16_t next_offset = 0;
}  // namespace

uint16_t dos_offset(const void* object) {
  next_offset = static_cast<uint16_t>(next_offset + 0x10);
  objects[next_offset] = object;
  return next_offset;
}

uint32_t dos_bios_ticks(void) {
  return fake_dos::ticks();
}

void dos_write_far(FarAddress at, const void* source, uint16_t count) {
  poke(at, std::string(static_cast<const char*>(source), count));
}

void plat_read_far(FarAddress at, void* dest, uint16_t count) {
  fake_dos::far_reads++;
  std::string bytes = peek(at, count);
  bytes.copy(static_cast<char*>(dest), count);
}

namespace {

// The gaps of the area from `first` to `end` that hold `paragraphs`: the lowest, or with
// `last` the highest; false when none does. *largest: the largest gap.
bool find_gap(uint16_t first, uint16_t end, uint16_t paragraphs, bool last, uint16_t* found,
              uint32_t* largest) {
  std::vector<std::pair<uint32_t, uint32_t>> taken;
  for (const fake_dos::Block& block : fake_dos::blocks) {
    if (block.segment >= first && block.segment < end) {
      taken.push_back({block.segment, block.segment + block.paragraphs});
    }
  }
  std::sort(taken.begin(), taken.end());
  bool any = false;
  *largest = 0;
  uint32_t start = first;
  taken.push_back({end, end});
  for (const auto& block : taken) {
    uint32_t gap = block.first - start;
    *largest = gap > *largest ? gap : *largest;
    if (gap >= paragraphs && (!any || last)) {
      *found = static_cast<uint16_t>(last ? block.first - paragraphs : start);
      any = true;
    }
    start = block.second;
  }
  return any;
}

}  // namespace

// A gap of the area the strategy names (upper memory only, or conventional memory only: the
// link does not matter here), the first one or, for last fit, the last one.
bool dos_allocate(uint16_t paragraphs, uint16_t* segment) {
  requests.push_back(paragraphs);
  uint32_t largest;
  bool in_upper = (strategy & 0x40) != 0;
  if (in_upper && !upper) {
    return false;
  }
  uint16_t first = in_upper ? UPPER_FIRST : FREE_FIRST;
  uint16_t end = in_upper ? UPPER_END : FREE_END;
  if (!find_gap(first, end, paragraphs, (strategy & 3) == 2, segment, &largest)) {
    return false;
  }
  blocks.push_back({*segment, paragraphs, psp});
  return true;
}

uint16_t dos_largest_block(void) {
  bool in_upper = (strategy & 0x40) != 0;
  uint16_t found;
  uint32_t largest = 0;
  if (!in_upper || upper) {
    find_gap(in_upper ? UPPER_FIRST : FREE_FIRST, in_upper ? UPPER_END : FREE_END, 0xFFFF, false,
             &found, &largest);
  }
  return static_cast<uint16_t>(largest);
}

uint16_t dos_strategy(void) {
  return strategy;
}

void dos_set_strategy(uint16_t given) {
  strategy = given;
}

uint16_t dos_umb_link(void) {
  return umb_link;
}

void dos_set_umb_link(uint16_t given) {
  umb_link = given;
}

// The XMS driver's functions that NIMBA calls: query (08h), allocate (09h), free (0Ah) and move
// (0Bh, whose length must be even; handle 0 is real-mode memory).
void xms_call(const uint16_t*, XmsRegs* regs) {
  uint16_t function = regs->ax >> 8;
  xms_calls.push_back(function);
  regs->ax = 0;
  if (function == 0x08) {
    regs->ax = static_cast<uint16_t>(xms_free_kb);
    regs->dx = static_cast<uint16_t>(xms_free_kb);
  } else if (function == 0x09 && regs->dx <= xms_free_kb) {
    uint16_t handle = static_cast<uint16_t>(xms_blocks.size() + 1);
    while (xms_blocks.count(handle) != 0) {
      handle++;
    }
    xms_blocks[handle] = std::string(static_cast<size_t>(regs->dx) * 1024, '\0');
    xms_free_kb -= regs->dx;
    regs->dx = handle;
    regs->ax = 1;
  } else if (function == 0x0A && xms_blocks.count(regs->dx) != 0) {
    xms_free_kb += static_cast<uint32_t>(xms_blocks[regs->dx].size() / 1024);
    xms_blocks.erase(regs->dx);
    regs->ax = 1;
  } else if (function == 0x0B) {
    std::string record(static_cast<const char*>(objects.at(regs->si)), 16);
    auto number = [&](int at, int count) {
      uint32_t value = 0;
      for (int i = count - 1; i >= 0; i--) {
        value = (value << 8) | static_cast<uint8_t>(record[at + i]);
      }
      return value;
    };
    uint32_t length = number(0, 4);
    uint16_t from = static_cast<uint16_t>(number(4, 2));
    uint32_t from_at = number(6, 4);
    uint16_t to = static_cast<uint16_t>(number(10, 2));
    uint32_t to_at = number(12, 4);
    // Real-mode memory in this program's segment is the host's object there.
    auto object = [](uint32_t pointer) {
      EXPECT_EQ(pointer >> 16, RESIDENT_SEGMENT);
      return static_cast<char*>(const_cast<void*>(objects.at(static_cast<uint16_t>(pointer))));
    };
    if (length % 2 != 0 || (from != 0 && xms_blocks.count(from) == 0) ||
        (to != 0 && xms_blocks.count(to) == 0) ||
        (from != 0 && from_at + length > xms_blocks[from].size()) ||
        (to != 0 && to_at + length > xms_blocks[to].size())) {
      return;
    }
    std::string bytes =
        from == 0 ? std::string(object(from_at), length) : xms_blocks[from].substr(from_at, length);
    if (to == 0) {
      bytes.copy(object(to_at), length);
    } else {
      xms_blocks[to].replace(to_at, length, bytes);
    }
    regs->ax = 1;
  }
}

namespace {

// Shows logical page `page` of `handle` (0: none) at physical page `physical`.
void ems_show(uint16_t physical, Mapping mapping) {
  const FarAddress frame = {static_cast<uint16_t>(EMS_FRAME + physical * (EMS_PAGE >> 4)), 0};
  Mapping& shown = ems_mapping[physical];
  if (shown.handle != 0 && ems_handles.count(shown.handle) != 0) {
    ems_handles[shown.handle].replace(shown.page * EMS_PAGE, EMS_PAGE, peek(frame, EMS_PAGE));
  }
  shown = mapping;
  poke(frame, mapping.handle != 0
                  ? ems_handles[mapping.handle].substr(mapping.page * EMS_PAGE, EMS_PAGE)
                  : std::string(EMS_PAGE, '\xFF'));
}

}  // namespace

// The EMS driver's functions that NIMBA calls: the pages free (42h), allocate (43h), map (44h),
// free (45h), save and restore the page map (47h, 48h); AH the status.
void ems_call(EmsRegs* regs) {
  uint16_t function = regs->ax >> 8;
  uint16_t handle = regs->dx;
  bool known = ems_handles.count(handle) != 0;
  ems_calls.push_back(function);
  uint8_t status = 0;
  if (function == 0x42) {
    regs->bx = ems_free_pages;
  } else if (function == 0x43) {
    if (regs->bx == 0 || regs->bx > ems_free_pages) {
      status = regs->bx == 0 ? 0x89 : 0x88;
    } else {
      uint16_t next = 1;
      while (ems_handles.count(next) != 0) {
        next++;
      }
      ems_handles[next] = std::string(static_cast<size_t>(regs->bx) * EMS_PAGE, '\0');
      ems_free_pages = static_cast<uint16_t>(ems_free_pages - regs->bx);
      regs->dx = next;
    }
  } else if (function == 0x44) {
    uint16_t physical = regs->ax & 0xFF;
    if (!known) {
      status = 0x83;
    } else if (physical >= 4) {
      status = 0x8B;
    } else if (static_cast<uint32_t>(regs->bx) * EMS_PAGE >= ems_handles[handle].size()) {
      status = 0x8A;
    } else {
      ems_show(physical, {handle, regs->bx});
    }
  } else if (function == 0x45) {
    if (!known) {
      status = 0x83;
    } else if (ems_saved.count(handle) != 0) {
      status = 0x86;
    } else {
      for (uint16_t physical = 0; physical < 4; physical++) {
        if (ems_mapping[physical].handle == handle) {
          ems_show(physical, {0, 0});
        }
      }
      ems_free_pages =
          static_cast<uint16_t>(ems_free_pages + ems_handles[handle].size() / EMS_PAGE);
      ems_handles.erase(handle);
    }
  } else if (function == 0x47) {
    status = !known ? 0x83 : ems_saved.count(handle) != 0 ? 0x8D : 0;
    if (status == 0) {
      ems_saved[handle] = ems_mapping;
    }
  } else if (function == 0x48) {
    status = !known ? 0x83 : ems_saved.count(handle) == 0 ? 0x8E : 0;
    if (status == 0) {
      std::vector<Mapping> saved = ems_saved[handle];
      ems_saved.erase(handle);
      for (uint16_t physical = 0; physical < 4; physical++) {
        ems_show(physical, saved[physical]);
      }
    }
  } else {
    status = 0x84;
  }
  regs->ax = static_cast<uint16_t>((status << 8) | (regs->ax & 0xFF));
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
uint16_t nimba_xms_busy;
uint16_t nimba_xms_next[2];
uint32_t nimba_timer_next;
uint32_t nimba_timer_wait;
uint32_t nimba_timer_rate;
uint32_t nimba_timer_cap;
uint16_t nimba_ems_busy;
uint16_t nimba_ems_next[2];

void nimba_entry_stub(void) {}
void nimba_xms_hook(void) {}
void nimba_ems_hook(void) {}
}

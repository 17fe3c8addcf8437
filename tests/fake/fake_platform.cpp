// A scripted platform for unit tests.
#include "fake/fake_platform.h"

#include <cstdio>
#include <cstring>

namespace fake {

// These globals are shared by every test in the program, so a test has to call reset before it
// relies on what they hold.
Driver driver;
std::vector<Call> calls;
std::vector<FarCall> far_calls;
std::string output;
std::map<std::string, std::string> files;
std::vector<std::string> opened;
bool slash_separates;
std::deque<int> keys;
int key_checks;
std::function<void()> on_key_check;

namespace {

const uint16_t DATA_SEGMENT = 0x2000;
const uint16_t FIRST_NEAR_OFFSET = 0x1000;
const uint16_t NEAR_STEP = 0x0100;

std::map<uint8_t, FarAddress> vectors;
// Keyed by linear address, so two segment and offset pairs that name the same byte share one
// entry. Bytes never poked have no entry and read as 0.
std::map<uint32_t, uint8_t> memory;
std::map<const void*, uint16_t> near_offsets;
std::map<uint16_t, uint16_t> near_sizes;  // offset -> size last handed over

// A handle is an index into handles. Closing only clears open and keeps the entry, so a number is
// not given out again before reset.
struct OpenFile {
  std::string contents;
  size_t position;
  bool open;
};
std::vector<OpenFile> handles;

// Segment times 16 plus offset: C000:0103 gives 0xC0103. The sum is not cut at 1 MB, so FFFF:FFFF
// gives 0x10FFEF.
uint32_t linear(FarAddress at) {
  return (uint32_t(at.segment) << 4) + at.offset;
}

}  // namespace

void reset() {
  driver = nullptr;
  slash_separates = false;
  calls.clear();
  far_calls.clear();
  output.clear();
  files.clear();
  opened.clear();
  keys.clear();
  key_checks = 0;
  on_key_check = nullptr;
  vectors.clear();
  memory.clear();
  near_offsets.clear();
  near_sizes.clear();
  handles.clear();
}

void set_vector(uint8_t vector, FarAddress handler) {
  vectors[vector] = handler;
}

// Counts on from the linear address, so a long text runs past offset 0xFFFF instead of wrapping to
// the segment's start. No terminator is added.
void poke(FarAddress at, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    memory[linear(at) + i] = static_cast<uint8_t>(bytes[i]);
  }
}

void install_driver(uint8_t vector, uint16_t segment) {
  set_vector(vector, FarAddress{segment, 0x0200});
  poke(FarAddress{segment, 0x0103}, "NIMBA");
}

const void* near_object(uint16_t offset) {
  for (const auto& entry : near_offsets) {
    if (entry.second == offset) {
      return entry.first;
    }
  }
  return nullptr;
}

uint16_t near_size(uint16_t offset) {
  auto it = near_sizes.find(offset);
  return it == near_sizes.end() ? 0 : it->second;
}

std::vector<uint16_t> functions() {
  std::vector<uint16_t> result;
  for (const Call& call : calls) {
    result.push_back(call.in.bx);
  }
  return result;
}

int run(int (*program)(int, char**), const std::vector<std::string>& words) {
  std::vector<std::vector<char>> storage;
  for (const std::string& word : words) {
    storage.emplace_back(word.begin(), word.end());
    storage.back().push_back('\0');
  }
  // The pointers are taken only once storage has stopped growing, and storage lives until the
  // program returns. The closing null is not counted in argc, as in a real argv.
  std::vector<char*> list;
  for (auto& word : storage) {
    list.push_back(word.data());
  }
  list.push_back(nullptr);
  return program(static_cast<int>(words.size()), list.data());
}

}  // namespace fake

using namespace fake;

FarAddress plat_read_vector(uint8_t vector) {
  auto it = vectors.find(vector);
  return it == vectors.end() ? FarAddress{0, 0} : it->second;
}

void plat_read_far(FarAddress at, void* dest, uint16_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(dest);
  for (uint16_t i = 0; i < count; i++) {
    auto it = memory.find(linear(at) + i);
    bytes[i] = it == memory.end() ? 0 : it->second;
  }
}

void plat_driver_interrupt(uint8_t vector, DriverRegs* regs) {
  Call call;
  call.vector = vector;
  call.in = *regs;
  // Cleared after the copy into call.in, so the record keeps the carry as the caller passed it,
  // and a driver that does nothing reports success.
  regs->cflag = 0;
  if (driver) {
    driver(*regs);
  }
  call.out = *regs;
  // Recorded after the driver has run, so a driver function that looks at calls sees only the
  // earlier ones.
  calls.push_back(call);
}

void plat_far_call(FarAddress entry, DriverRegs* regs) {
  far_calls.push_back(FarCall{entry, *regs});
}

// An object keeps its first offset for as long as the test runs, while its size follows the latest
// call. The first object gets 0x1000, the second 0x1100, the third 0x1200.
uint16_t plat_near_address(const void* object, uint16_t size) {
  auto it = near_offsets.find(object);
  uint16_t offset =
      it != near_offsets.end()
          ? it->second
          : static_cast<uint16_t>(FIRST_NEAR_OFFSET + near_offsets.size() * NEAR_STEP);
  near_offsets[object] = offset;
  near_sizes[offset] = size;
  return offset;
}

uint16_t plat_data_segment(void) {
  return DATA_SEGMENT;
}

void plat_printf(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  // Cuts the text of one call to 4095 characters, so longer output has to come from several calls.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  output += text;
}

void plat_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

int plat_file_open(const char* name) {
  // Noted before the lookup, so names that fail to open are listed too.
  opened.push_back(name);
  auto it = files.find(name);
  if (it == files.end()) {
    return -1;
  }
  // The handle gets its own copy of the contents, so changing files afterwards does not affect a
  // file already open.
  handles.push_back(OpenFile{it->second, 0, true});
  return static_cast<int>(handles.size() - 1);
}

int plat_file_read(int handle, void* buffer, uint16_t count) {
  if (handle < 0 || size_t(handle) >= handles.size() || !handles[handle].open) {
    return -1;
  }
  OpenFile& file = handles[handle];
  size_t left = file.contents.size() - file.position;
  // A short count is given near the end, then 0: with 10 bytes and a count of 4, the reads give 4,
  // 4, 2 and 0.
  size_t n = count < left ? count : left;
  memcpy(buffer, file.contents.data() + file.position, n);
  file.position += n;
  return static_cast<int>(n);
}

int plat_is_separator(char c) {
  return c == '\\' || (slash_separates && c == '/') ? 1 : 0;
}

void plat_file_close(int handle) {
  if (handle >= 0 && size_t(handle) < handles.size()) {
    handles[handle].open = false;
  }
}

int plat_key_waiting(void) {
  key_checks++;
  // Runs before keys is examined, so a key that the hook adds is already reported by this same
  // check.
  if (on_key_check) {
    on_key_check();
  }
  return keys.empty() ? 0 : 1;
}

int plat_read_key(void) {
  // Gives 0 at once when no key is scripted; it does not wait as a real keyboard read would.
  if (keys.empty()) {
    return 0;
  }
  int key = keys.front();
  keys.pop_front();
  return key;
}

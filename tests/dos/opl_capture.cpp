// Reading raw OPL captures and render's OPL writes, and modelling what a capture records.
#include "dos/opl_capture.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>

#include "support/process.h"
#include "support/temp_folder.h"

namespace opl_capture {

// One line per write, in milliseconds, three-digit hex register and two-digit hex value, so two
// lists can be compared as text.
std::string shown(const std::vector<OplWrite>& writes) {
  std::string text;
  for (const OplWrite& write : writes) {
    char line[32];
    snprintf(line, sizeof line, "%ld %03x %02x\n", write.ms, write.reg, write.value);
    text += line;
  }
  return text;
}

std::vector<OplWrite> dro_writes(const std::string& path) {
  std::string data = test_support::read_file(path);
  std::vector<OplWrite> writes;
  // The size test comes first because the header bytes up to 25 are read without any further
  // check.
  if (data.size() < 26 || data.compare(0, 8, "DBRAWOPL") != 0 || data[8] != 2 || data[10] != 0) {
    ADD_FAILURE() << path << " is no DRO 2.0 file";
    return writes;
  }
  auto byte = [&data](size_t at) { return static_cast<uint8_t>(data[at]); };
  uint32_t pairs =
      byte(12) | byte(13) << 8 | byte(14) << 16 | static_cast<uint32_t>(byte(15)) << 24;
  uint8_t short_delay = byte(23);
  uint8_t long_delay = byte(24);
  size_t map_length = byte(25);
  size_t at = 26 + map_length;
  long ms = 0;
  // A file cut short ends the loop early, whatever its pair count says. As the pairs lie behind
  // the map, entering the loop also proves that the whole map is there.
  for (uint32_t i = 0; i < pairs && at + 1 < data.size(); i++, at += 2) {
    uint8_t code = byte(at);
    uint8_t value = byte(at + 1);
    // Delay codes are tested before the map, so they never count as registers. Delays are stored
    // less one: a long 1 and a short 43 add 512 + 44 = 556 ms.
    if (code == short_delay) {
      ms += value + 1;
    } else if (code == long_delay) {
      ms += (value + 1) * 256L;
    } else if ((code & 0x7F) < map_length) {
      // The low seven bits index the map; the top bit picks the second register bank, at 0x100.
      writes.push_back({ms, byte(26 + (code & 0x7F)) | ((code & 0x80) ? 0x100 : 0), value});
    }
  }
  return writes;
}

std::vector<OplWrite> rendered_writes(const std::string& folder, const std::string& file,
                                      const std::vector<std::string>& words) {
  process::Command command;
  command.program = process::built_program("nimba");
  command.words = {"render", file};
  command.words.insert(command.words.end(), words.begin(), words.end());
  command.folder = folder;
  process::Result result = process::run(command);
  // A failed run is reported, but the lines it did print are still parsed and returned.
  EXPECT_EQ(result.status, 0) << process::describe(result);
  std::vector<OplWrite> writes;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    long ms;
    unsigned reg;
    unsigned value;
    if (sscanf(line.c_str(), "%ld opl %x %x", &ms, &reg, &value) == 3) {
      writes.push_back({ms, static_cast<int>(reg), static_cast<int>(value)});
    }
  }
  return writes;
}

bool is_key_on(const OplWrite& write) {
  // Masking with 0xFF takes both banks: 0x1B3 counts like 0x0B3. 0xBD is outside the range.
  return (write.reg & 0xFF) >= 0xB0 && (write.reg & 0xFF) <= 0xB8 && (write.value & 0x20);
}

std::vector<OplWrite> as_captured(const std::vector<OplWrite>& writes,
                                  std::vector<OplWrite>* before) {
  // No value equals -1, so the first write to a register always counts as a change, even a write
  // of 0.
  std::vector<int> registers(0x200, -1);
  std::vector<OplWrite> recorded;
  bool open = false;
  long start = 0;
  for (const OplWrite& write : writes) {
    if ((write.reg & 0xFF) == 0x04) {
      continue;
    }
    if (!open && is_key_on(write)) {
      open = true;
      start = write.ms;
    }
    if (!open) {
      before->push_back(write);
    } else if (registers[write.reg] != write.value) {
      recorded.push_back({write.ms - start, write.reg, write.value});
    }
    // Kept up before the opening too: a later write that repeats a value set in `before` is not
    // recorded.
    registers[write.reg] = write.value;
  }
  return recorded;
}

std::vector<OplWrite> as_captured_after_load(const std::vector<OplWrite>& writes) {
  std::vector<OplWrite> before;
  std::vector<OplWrite> expected;
  std::vector<OplWrite> recorded = as_captured(writes, &before);
  // Registers start at 0 here, not -1: a first write of 0 to an untouched register, which
  // as_captured records, is dropped.
  std::vector<int> registers(0x200, 0);
  for (const OplWrite& write : before) {
    registers[write.reg] = write.value;
  }
  for (const OplWrite& write : recorded) {
    if (registers[write.reg] != write.value) {
      expected.push_back(write);
    }
    registers[write.reg] = write.value;
  }
  return expected;
}

std::vector<OplWrite> from_first_key_on(const std::vector<OplWrite>& writes,
                                        std::vector<OplWrite>* dump) {
  std::vector<OplWrite> rest;
  long start = 0;
  for (const OplWrite& write : writes) {
    if ((write.reg & 0xFF) == 0x04) {
      continue;
    }
    // An empty `rest` means no key-on yet. Writes put in `dump` keep their own times; later ones
    // count from the key-on, so 500 and 520 become 0 and 20. Repeated values stay.
    if (rest.empty() && !is_key_on(write)) {
      dump->push_back(write);
      continue;
    }
    if (rest.empty()) {
      start = write.ms;
    }
    rest.push_back({write.ms - start, write.reg, write.value});
  }
  return rest;
}

}  // namespace opl_capture

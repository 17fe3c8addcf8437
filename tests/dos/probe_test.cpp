// The DOS platform layer in DOSBox: the probe program's checks against what the host computes.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "dos/dosbox.h"
#include "dos/probe/probe_cases.h"
#include "support/temp_folder.h"

namespace {

using dosbox::copy_file;

// One run of the probe: its command tail (keys put into the BIOS buffer before it, if any), the
// output and the exit status the host expects.
struct ProbeRun {
  const char* name;
  std::string keys;  // PUTKEYS words, or empty for no PUTKEYS run
  std::string tail;
  std::string expected;
  int status;
};

// The host's printf into `size` bytes.
std::string format_host_cut(size_t size, const char* format, ...) {
  std::vector<char> buffer(size);
  va_list args;
  va_start(args, format);
  vsnprintf(buffer.data(), size, format, args);
  va_end(args);
  return buffer.data();
}

const size_t ROOM = 256;

template <typename... Args>
std::string format_host(const char* format, Args... args) {
  return format_host_cut(ROOM, format, args...);
}

std::string expected_formats() {
  std::string text;
  for (const probe::NumberCase& c : probe::number_cases) {
    text += format_host(c.format, c.value, c.value) + "\n";
  }
  for (const probe::TextCase& c : probe::text_cases) {
    text += format_host(c.format, c.text, c.text) + "\n";
  }
  return text + "[" +
         format_host_cut(probe::cut_size, probe::cut_format, probe::cut_text, probe::cut_number) +
         "]\n";
}

// What the test handler of the probe does with the registers.
std::string expected_calls() {
  std::string text;
  for (const uint16_t* in : probe::call_inputs) {
    for (const char* label : {"int", "far"}) {
      text += format_host("%s %04X %04X DS %04X %04X %04X %u\n", label, (in[0] + 1) & 0xFFFF,
                          ~in[1] & 0xFFFF, in[3] ^ 0x5555, (in[4] * 2) & 0xFFFF,
                          (in[5] - 1) & 0xFFFF, in[0] & 1);
    }
  }
  return text + "vector hooked\n";
}

std::string expected_memory() {
  char text[16] = "abcdefghij";
  std::string out;
  memmove(text + 2, text, 5);
  out += std::string(text) + " ";
  memmove(text, text + 3, 5);
  out += std::string(text) + " ";
  memset(text, 'z', 3);
  return out + format_host("%s %d %d %d\n", text, 1, 1, 0);
}

// Bytes that text translation would change: CR, LF, ^Z, zero.
const std::string file_bytes = std::string("MThd\r\n\x1a\0\xff", 9) + "0123456789";

std::string expected_file() {
  std::string hex;
  for (unsigned char c : file_bytes) {
    hex += format_host("%02x", c);
  }
  return hex + format_host(" %d bytes, last read 0\n", static_cast<int>(file_bytes.size()));
}

std::string long_word(size_t length) {
  std::string word;
  for (size_t i = 0; i < length; i++) {
    word += static_cast<char>('a' + i % 26);
  }
  return word;
}

std::vector<ProbeRun> runs() {
  // "words " and a word that fill the command tail: the blank after the program's name counts,
  // and DOSBox's shell passes at most 126 characters (the CR after them ends the PSP's area).
  std::string longest = long_word(126 - 7);
  return {
      {"words", "", "words  alpha   BETA x", "4 words: [words] [alpha] [BETA] [x]\nend null\n", 0},
      {"no_words", "", "", "", 0},
      {"longest_tail", "", "words " + longest, "2 words: [words] [" + longest + "]\nend null\n", 0},
      {"formats", "", "format", expected_formats(), 0},
      {"vectors", "", "vector", "int21 set, int80 0000:0000\n", 0},
      {"calls", "", "calls", expected_calls(), 0},
      {"memory", "", "memory", expected_memory(), 0},
      {"files", "", "file:DATA.BIN file:data.bin file:NONE.BIN",
       expected_file() + expected_file() + "open NONE.BIN failed\n", 0},
      {"keys", "27 a 13 q", "keys", "key 27\nkey 97\nkey 13\nkey 113\nno key\n", 0},
      {"no_keys_after_flush", " ", "keys", "no key\n", 0},
      {"status_0", "", "exit:0", "", 0},
      {"status_1", "", "exit:1", "", 1},
      {"status_2", "", "exit:2", "", 2},
      {"status_15", "", "exit:15", "", 15},
      {"status_high", "", "exit:200", "", 16},
  };
}

// `name` in the folder that `variable` names, or in `folder` when it is not set.
std::string com_path(const char* variable, const char* folder, const char* name) {
  const char* set = getenv(variable);
  return std::string(set != nullptr ? set : folder) + "/" + name;
}

TEST(DosPlatform, ProbeInDosbox) {
  REQUIRE_DOSBOX();
  std::string probe = com_path("PROBE_DIR", PROBE_FOLDER, "PROBE.COM");
  std::string putkeys = com_path("DOS_DIR", DOS_FOLDER, "PUTKEYS.COM");
  test_support::TempFolder temp("dos-probe");
  const std::string& folder = temp.path();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(copy_file(probe, folder + "/PROBE.COM")) << probe << " is not built";
  ASSERT_TRUE(copy_file(putkeys, folder + "/PUTKEYS.COM")) << putkeys << " is not built";
  {
    std::ofstream data(folder + "/DATA.BIN", std::ios::binary);
    data << file_bytes;
  }

  std::vector<ProbeRun> cases = runs();
  std::vector<std::string> lines;
  for (size_t i = 0; i < cases.size(); i++) {
    // The first key run empties the BIOS buffer; a run with keys fills it anew.
    lines.push_back("C:\\PUTKEYS.COM" + (cases[i].keys.empty() ? "" : " " + cases[i].keys));
    // No blank before the redirection: it would count as part of the command tail.
    lines.push_back("C:\\PROBE.COM " + cases[i].tail + ">O" + std::to_string(i) + ".TXT");
    for (const std::string& line : dosbox::save_status("S" + std::to_string(i) + ".TXT")) {
      lines.push_back(line);
    }
  }
  std::string failure = dosbox::run(folder, lines, 60);
  ASSERT_EQ(failure, "");

  for (size_t i = 0; i < cases.size(); i++) {
    std::string base = folder + "/";
    std::string raw = dosbox::read_file(base + "O" + std::to_string(i) + ".TXT", false);
    std::string output = dosbox::read_file(base + "O" + std::to_string(i) + ".TXT", true);
    EXPECT_EQ(output, cases[i].expected) << cases[i].name;
    // Every line end went out as CR LF.
    EXPECT_EQ(raw.size(),
              output.size() + static_cast<size_t>(std::count(output.begin(), output.end(), '\n')))
        << cases[i].name;
    EXPECT_EQ(dosbox::read_status(base + "S" + std::to_string(i) + ".TXT"), cases[i].status)
        << cases[i].name;
  }
  if (HasFailure()) {
    temp.keep();
  }
}

}  // namespace

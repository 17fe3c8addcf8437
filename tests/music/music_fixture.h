// A scripted NIMBA on the fake platform for MUSIC's unit tests, and the fixture that runs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "driver.h"
#include "fake/fake_platform.h"
#include "music.h"

namespace music_test {

const uint8_t NIMBA_VECTOR = 0x9A;
const FarAddress FM_BUFFER = {0x3000, 0x0040};
const FarAddress MIDI_BUFFER = {0x3800, 0x0000};
const FarAddress ENTRY = {0x4000, 0x0123};
// Polls of FM_STATUS after which the script answers 0, so a wait that never ends fails a test
// instead of hanging it.
const int POLL_LIMIT = 10000;

// What the scripted NIMBA answers. Every call it gets is logged by name, with the input that
// matters: the selector of GET_MUSIC_BUFFER, the file name of a load, the format number.
struct Nimba {
  uint16_t installed = MASK_FM | MASK_AUX | MASK_MIDI;
  std::deque<uint16_t> active{0};  // answers of GET_ACTIVE_MUSIC in turn; the last one repeats
  uint16_t fm_buffer_cx = 1;
  uint16_t midi_buffer_cx = 1;
  bool entry_refused = false;
  uint16_t load_answer = 0;
  std::deque<uint16_t> status{0};  // answers of FM_STATUS in turn; the last one repeats
  std::vector<std::string> log;
  int polls = 0;

  static uint16_t next(std::deque<uint16_t>& answers) {
    uint16_t value = answers.front();
    if (answers.size() > 1) {
      answers.pop_front();
    }
    return value;
  }

  static std::string name_of(uint16_t function) {
    struct Name {
      uint16_t function;
      const char* name;
    };
    // Every function of the catalogue by its constant's name.
#define NIMBA_FUNCTION_NAME(name, number, sub_driver, reads_source, look) {name, #name},
    static const Name names[] = {NIMBA_FUNCTIONS(NIMBA_FUNCTION_NAME)};
#undef NIMBA_FUNCTION_NAME
    for (const Name& entry : names) {
      if (entry.function == function) {
        return entry.name;
      }
    }
    char text[16];
    snprintf(text, sizeof text, "0x%04X", function);
    return text;
  }

  void answer(DriverRegs& regs) {
    std::string entry = name_of(regs.bx);
    switch (regs.bx) {
      case GET_INSTALLED_DRIVERS:
        regs.ax = installed;
        break;
      case GET_ACTIVE_MUSIC:
        regs.ax = next(active);
        break;
      case GET_FM_ENTRY:
        regs.dx = ENTRY.segment;
        regs.ax = ENTRY.offset;
        regs.cflag = entry_refused ? 1 : 0;
        break;
      case GET_MUSIC_BUFFER: {
        entry += " " + std::to_string(regs.ax);
        bool midi = regs.ax == 4;
        regs.cx = midi ? midi_buffer_cx : fm_buffer_cx;
        regs.dx = midi ? MIDI_BUFFER.segment : FM_BUFFER.segment;
        regs.ax = midi ? MIDI_BUFFER.offset : FM_BUFFER.offset;
        break;
      }
      case FM_LOAD:
      case MIDI_LOAD: {
        const char* name = static_cast<const char*>(fake::near_object(regs.ax));
        entry += " " + std::string(name != nullptr ? name : "<no object>");
        regs.ax = load_answer;
        break;
      }
      case FM_STATUS:
        polls++;
        regs.ax = polls > POLL_LIMIT ? 0 : next(status);
        break;
      case MIDI_SET_FORMAT:
        entry += " " + std::to_string(regs.ax);
        break;
      default:
        break;
    }
    log.push_back(entry);
  }
};

// Each test starts on a blank fake machine with NIMBA installed and its answers scripted.
class MusicTest : public ::testing::Test {
 protected:
  Nimba nimba;

  // Also called again inside a test that loops over cases, for a fresh start per case.
  void SetUp() override {
    nimba = Nimba{};
    fake::reset();
    fake::install_driver(NIMBA_VECTOR);
    fake::driver = [this](DriverRegs& regs) { nimba.answer(regs); };
    // The FM buffer's base rate, a little-endian word at byte 12.
    set_base_rate(96);
  }

  void TearDown() override { fake::reset(); }

  static void set_base_rate(uint16_t rate) {
    std::string bytes = {static_cast<char>(rate & 0xFF), static_cast<char>(rate >> 8)};
    fake::poke(FarAddress{FM_BUFFER.segment, static_cast<uint16_t>(FM_BUFFER.offset + 12)}, bytes);
  }

  // Runs MUSIC with `words`; gives its exit status.
  int run(const std::vector<std::string>& words) { return fake::run(program_main, words); }

  // The calls after the two of start-up, which are checked on the way.
  std::vector<std::string> steps() {
    std::vector<std::string> start = {"GET_INSTALLED_DRIVERS", "GET_ACTIVE_MUSIC"};
    EXPECT_GE(nimba.log.size(), 2u);
    if (nimba.log.size() < 2) {
      return nimba.log;
    }
    EXPECT_EQ(std::vector<std::string>(nimba.log.begin(), nimba.log.begin() + 2), start);
    return std::vector<std::string>(nimba.log.begin() + 2, nimba.log.end());
  }

  // For calling a handler directly: the state a run has after start-up and "/DEBUG", its
  // informational messages off as in every run.
  static void direct(uint16_t active, uint16_t installed = MASK_FM | MASK_MIDI) {
    debug = 1;
    option_failed = 0;
    active_mask = active;
    installed_mask = installed;
    driver_regs = DriverRegs{};
  }

  // Puts `value` into option_text behind an option name, where the dispatcher leaves it, and
  // gives its place.
  static char* value_text(const std::string& value) {
    const char name[] = "OPT";
    memcpy(option_text, name, sizeof name);
    snprintf(option_text + sizeof name, sizeof option_text - sizeof name, "%s", value.c_str());
    return option_text + sizeof name;
  }
};

}  // namespace music_test

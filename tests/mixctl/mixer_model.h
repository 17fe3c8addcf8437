// A scripted mixer behind the fake platform for MIXCTL's unit tests: answers NIMBA's mixer
// functions from its own levels and action states, and can refuse any function.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "driver.h"
#include "fake/fake_platform.h"
#include "mixctl.h"
#include "mixctl_texts.h"

namespace mixtest {

const char* const BANNER = expected::MIXCTL_BANNER;
const uint8_t VECTOR = 0x9A;

// An ActionBlock as NIMBA read it during AUX_DEFINE_ACTION, with the far address it was given.
struct Defined {
  uint16_t segment;
  uint16_t offset;
  ActionBlock block;
};

struct Mixer {
  uint16_t installed = MASK_FM | MASK_AUX | MASK_MIDI;
  uint16_t volume[SOURCE_COUNT] = {};
  uint16_t state[SOURCE_COUNT] = {};
  uint16_t pan[SOURCE_COUNT] = {};
  std::map<uint16_t, uint16_t> refuse;  // function -> the AX of the refusal
  std::vector<Defined> defined;

  void answer(DriverRegs& regs) {
    auto refused = refuse.find(regs.bx);
    if (refused != refuse.end()) {
      regs.ax = refused->second;
      regs.cflag = 1;
      return;
    }
    uint16_t source = regs.ax < SOURCE_COUNT ? regs.ax : 0;
    switch (regs.bx) {
      case GET_INSTALLED_DRIVERS:
        regs.ax = installed;
        break;
      case AUX_GET_VOLUME:
        regs.ax = volume[source];
        break;
      case AUX_SET_VOLUME:
        volume[source] = regs.dx;
        break;
      case AUX_GET_ACTION_STATE:
        regs.ax = state[source];
        break;
      case AUX_GET_PAN_POSITION:
        regs.ax = pan[source];
        break;
      case AUX_DEFINE_ACTION: {
        const void* object = fake::near_object(regs.ax);
        EXPECT_NE(object, nullptr) << "AUX_DEFINE_ACTION got no block";
        if (object != nullptr) {
          defined.push_back(Defined{regs.dx, regs.ax, *static_cast<const ActionBlock*>(object)});
        }
        break;
      }
      default:
        break;
    }
  }
};

// Every test starts on a blank fake machine with NIMBA installed and the mixer above behind it.
inline std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// One command line: the calls it sends after the driver check, what it prints after the banner,
// and its exit status.
struct RunCase {
  std::vector<std::string> words;
  std::vector<uint16_t> calls;
  std::string output;
  int status;
};

class MixctlTest : public testing::Test {
 protected:
  Mixer mixer;
  int status = -1;

  void SetUp() override {
    mixer = Mixer{};
    fake::reset();
    fake::install_driver(VECTOR);
    fake::driver = [this](DriverRegs& regs) { mixer.answer(regs); };
  }

  // The sources as the examples take them: Master 192,192; Voice 128,128 panning at 64;
  // Music 150,100 fading; CD 0,0; Line 64,64; Mic level 5.
  void use_example_sources() {
    const uint16_t volumes[SOURCE_COUNT] = {0xC0C0, 0x8080, 0x9664, 0x0000, 0x4040, 5};
    for (uint16_t source = 0; source < SOURCE_COUNT; source++) {
      mixer.volume[source] = volumes[source];
    }
    mixer.state[1] = ACTION_PAN;
    mixer.pan[1] = 64;
    mixer.state[2] = ACTION_FADE;
  }

  void run(const std::vector<std::string>& words) { status = fake::run(program_main, words); }

  // Runs each case on a fresh mixer and checks its output, its calls and its status.
  void check_runs(const std::vector<RunCase>& cases) {
    for (const RunCase& c : cases) {
      SetUp();
      run(c.words);
      EXPECT_EQ(body(), c.output) << join(c.words);
      EXPECT_EQ(commands(), c.calls) << join(c.words);
      EXPECT_EQ(status, c.status) << join(c.words);
    }
  }

  // What was printed after the banner.
  std::string body() const {
    const std::string banner = BANNER;
    EXPECT_EQ(fake::output.substr(0, banner.size()), banner);
    return fake::output.size() < banner.size() ? "" : fake::output.substr(banner.size());
  }

  // The function numbers of the calls after the driver check.
  std::vector<uint16_t> commands() const {
    std::vector<uint16_t> all = fake::functions();
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.empty() ? 0 : all[0], GET_INSTALLED_DRIVERS);
    return all.empty() ? all : std::vector<uint16_t>(all.begin() + 1, all.end());
  }

  // The calls of one function, in order.
  std::vector<fake::Call> calls_of(uint16_t function) const {
    std::vector<fake::Call> found;
    for (const fake::Call& call : fake::calls) {
      if (call.in.bx == function) {
        found.push_back(call);
      }
    }
    return found;
  }
};

}  // namespace mixtest

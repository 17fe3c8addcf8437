// The Linux bridge and its state file, in-process: creation, damaged files, one transaction per
// call with several processes at once, and the simulated memory the programs see.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/driver.h"
#include "nimba/nimba.h"
#include "platform/hosted/standin.h"
#include "platform/hosted/state_file.h"
#include "tests/fake/fake_platform.h"

namespace {

const uint16_t CALLER_DS = 0x2000;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimba-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    path = folder + "/state";
    setenv("NIMBA_STATE", path.c_str(), 1);
    fake::reset();
  }

  void TearDown() override {
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  DriverRegs call(uint16_t function, uint16_t ax = 0, uint16_t dx = 0) {
    DriverRegs regs = {ax, function, 0, dx, 0, 0, 0};
    standin_interrupt(&regs, CALLER_DS);
    return regs;
  }

  HostedState load_state() {
    HostedState state;
    std::string error;
    EXPECT_EQ(state_file_read(path, &state, &error), STATE_READ_OK) << error;
    return state;
  }

  void update(const std::function<void(HostedState*)>& apply) {
    HostedState state;
    state_update(&state, apply);
  }

  std::string folder;
  std::string path;
};

TEST_F(StateFile, MissingFileIsCreatedWithTheDriverLoaded) {
  path = folder + "/deeper/still/state";
  setenv("NIMBA_STATE", path.c_str(), 1);
  DriverRegs regs = call(GET_INSTALLED_DRIVERS);
  EXPECT_EQ(regs.cflag, 0);
  EXPECT_EQ(regs.ax, MASK_FM | MASK_AUX | MASK_MIDI);
  HostedState state = load_state();
  EXPECT_EQ(state.nimba.loaded, 1);
  EXPECT_EQ(state.nimba.fm.allocated, 1);
  EXPECT_EQ(state.nimba.midi.allocated, 1);
  EXPECT_EQ(call(AUX_GET_VOLUME, 0).ax, reg_word(DEFAULT_LEVEL, DEFAULT_LEVEL));
}

// Sets or, given null, removes an environment variable.
void set_variable(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST_F(StateFile, DefaultPathFollowsTheEnvironment) {
  const char* names[] = {"XDG_STATE_HOME", "HOME"};
  std::string saved[2];
  bool had[2];
  for (int i = 0; i < 2; i++) {
    const char* value = getenv(names[i]);
    had[i] = value != nullptr;
    saved[i] = had[i] ? value : "";
  }
  std::string error;
  unsetenv("NIMBA_STATE");
  setenv("XDG_STATE_HOME", "/xdg/here", 1);
  EXPECT_EQ(state_file_path(&error), "/xdg/here/nimba/state");
  setenv("XDG_STATE_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(state_file_path(&error), "/home/someone/.local/state/nimba/state");
  unsetenv("HOME");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(state_file_path(&error), "");
  EXPECT_NE(error.find("NIMBA_STATE"), std::string::npos) << error;
  setenv("NIMBA_STATE", path.c_str(), 1);
  EXPECT_EQ(state_file_path(&error), path);
  for (int i = 0; i < 2; i++) {
    set_variable(names[i], had[i] ? saved[i].c_str() : nullptr);
  }
}

struct DamageCase {
  const char* name;
  std::string (*damage)(const std::string& good);
  const char* message;
};

std::string foreign(const std::string&) {
  return "just some text\n";
}
std::string empty(const std::string&) {
  return "";
}
std::string header_cut(const std::string& good) {
  return good.substr(0, 12);
}
std::string cut(const std::string& good) {
  return good.substr(0, good.size() - 1);
}
std::string longer(const std::string& good) {
  return good + "x";
}
std::string flipped(const std::string& good) {
  std::string bytes = good;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  return bytes;
}
std::string other_version(const std::string& good) {
  std::string bytes = good;
  bytes[8] = static_cast<char>(bytes[8] + 1);
  return bytes;
}

TEST_F(StateFile, DamagedFileEndsWithStatus3AndStaysAsItWas) {
  const DamageCase cases[] = {
      {"foreign", foreign, "is not a NIMBA state file"},
      {"empty", empty, "is not a NIMBA state file"},
      {"header cut", header_cut, "is too short to be a NIMBA state file"},
      {"cut", cut, "has the wrong size"},
      {"longer", longer, "has the wrong size"},
      {"flipped byte", flipped, "is damaged \\(bad checksum\\)"},
      {"other version", other_version, "has version 2, not 1"},
  };
  call(GET_INSTALLED_DRIVERS);
  const std::string good = read_file(path);
  ASSERT_FALSE(good.empty());
  for (const DamageCase& c : cases) {
    const std::string bad = c.damage(good);
    write_file(path, bad);
    std::string pattern = std::string("nimba: state file '") + path + "' " + c.message;
    EXPECT_EXIT(call(AUX_SET_VOLUME, 0, 0), ::testing::ExitedWithCode(STATE_EXIT_STATUS), pattern)
        << c.name;
    HostedState state;
    EXPECT_EXIT(state_load(&state), ::testing::ExitedWithCode(STATE_EXIT_STATUS), pattern)
        << c.name;
    EXPECT_EQ(read_file(path), bad) << c.name << ": the file must stay as it was";
  }
}

TEST_F(StateFile, UnchangedStateIsNotWrittenAgain) {
  update([](HostedState*) {});
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  update([](HostedState*) {});
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  update([](HostedState* state) { state->nimba.sources[0].volume = 7; });
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(load_state().nimba.sources[0].volume, 7);
}

TEST_F(StateFile, ConcurrentCallsLoseNoUpdate) {
  const int CHILDREN = 8;
  const int CALLS = 40;
  // Every call takes one from the scheduled failure's count, a read-modify-write of the file.
  update([&](HostedState* state) {
    state->nimba.failures[0] = NimbaFailure{AUX_SET_VOLUME, 19, CHILDREN * CALLS};
  });
  pid_t children[CHILDREN];
  for (int child = 0; child < CHILDREN; child++) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int refused = 0;
      for (int i = 0; i < CALLS; i++) {
        DriverRegs regs = {0, AUX_SET_VOLUME, 0, 0x1010, 0, 0, 0};
        standin_interrupt(&regs, CALLER_DS);
        refused += regs.cflag == 1 && regs.ax == 19;
      }
      _exit(refused == CALLS ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(load_state().nimba.failures[0].count, 0);
  DriverRegs after = call(AUX_SET_VOLUME, 0, 0x1010);
  EXPECT_EQ(after.cflag, 0);
}

TEST_F(StateFile, VectorAndSignatureFollowLoadAndUnload) {
  update([](HostedState* state) {
    NimbaOptions options = nimba_default_options();
    options.vector = 0x85;
    nimba_load(&state->nimba, &options);
  });
  call(GET_INSTALLED_DRIVERS);  // a call reloads what this process sees
  FarAddress handler;
  ASSERT_TRUE(standin_read_vector(0x85, &handler));
  EXPECT_FALSE(standin_read_vector(0x86, &handler));
  std::string signature;
  for (uint16_t i = 0; i < 5; i++) {
    uint8_t byte = 0;
    EXPECT_TRUE(standin_read_far(FarAddress{handler.segment, uint16_t(0x0103 + i)}, &byte));
    signature.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(signature, "NIMBA");
  uint8_t byte;
  EXPECT_FALSE(standin_read_far(FarAddress{0x1234, 0x0103}, &byte));

  update([](HostedState* state) { state->nimba.loaded = 0; });
  call(GET_INSTALLED_DRIVERS);
  EXPECT_FALSE(standin_read_vector(0x85, &handler));
  EXPECT_FALSE(standin_read_far(FarAddress{0xD000, 0x0103}, &byte));
}

TEST_F(StateFile, MusicBufferIsReadableWhereTheDriverSaysAndEntryIsReached) {
  std::string file = std::string("SQXD") + std::string(8, '\0') + "\x60" + std::string(3, '\0') +
                     "\x10" + std::string(1, '\0') + "\x01" + std::string(1, '\0');
  fake::files["TUNE.SQX"] = file;
  fake::poke(FarAddress{CALLER_DS, 0x0500}, std::string("TUNE.SQX\0", 9));
  DriverRegs loaded = call(FM_LOAD, 0x0500);
  ASSERT_EQ(loaded.ax, 0);
  DriverRegs buffer = call(GET_MUSIC_BUFFER, SIDE_SELECT_FM);
  ASSERT_NE(buffer.cx, 0);
  for (uint16_t i = 0; i < file.size(); i++) {
    uint8_t byte = 0;
    ASSERT_TRUE(standin_read_far(FarAddress{buffer.dx, uint16_t(buffer.ax + i)}, &byte)) << i;
    EXPECT_EQ(byte, static_cast<uint8_t>(file[i])) << i;
  }

  DriverRegs entry = call(GET_FM_ENTRY, SIDE_SELECT_FM);
  ASSERT_EQ(entry.cflag, 0);
  DriverRegs transpose = {static_cast<uint16_t>(-7), ENTRY_TRANSPOSE, 0, 0, 0, 0, 0};
  EXPECT_TRUE(standin_far_call(FarAddress{entry.dx, entry.ax}, &transpose));
  EXPECT_EQ(load_state().nimba.fm.transpose, -7);
  DriverRegs other = {0, ENTRY_TRANSPOSE, 0, 0, 0, 0, 0};
  EXPECT_FALSE(standin_far_call(FarAddress{entry.dx, uint16_t(entry.ax + 1)}, &other));
}

TEST_F(StateFile, ClockOffsetMovesTheDriversTime) {
  call(AUX_SET_VOLUME, 2, 0);
  fake::poke(FarAddress{0x3000, 0}, std::string("\x01\x00\x02\x00\x00\x00\x10\x27\x01\x00"
                                                "\x00\x00\xC8\xC8",
                                                14));
  ASSERT_EQ(call(AUX_DEFINE_ACTION, 0, 0x3000).cflag, 0);  // fade Music to 200,200 in 10 s
  ASSERT_EQ(call(AUX_START).cflag, 0);
  update([](HostedState* state) { state->clock_offset_ms += 5000; });
  uint16_t volume = call(AUX_GET_VOLUME, 2).ax;
  // Half of the fade by the offset, and at most a little more by the real time of the test.
  EXPECT_GE(reg_high(volume), 100);
  EXPECT_LE(reg_high(volume), 110);
}

}  // namespace

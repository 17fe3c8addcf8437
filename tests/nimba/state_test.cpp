// The Linux bridge and its state file, in-process: creation, damaged files, one transaction per
// call with several processes at once, and the simulated memory the programs see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "driver.h"
#include "driver_bridge.h"
#include "fake/fake_platform.h"
#include "music_file.h"
#include "music_output.h"
#include "music_store.h"
#include "nimba.h"
#include "nimba/model_call.h"
#include "nimba/state_exercise.h"
#include "nimba/test_time.h"
#include "state_file.h"
#include "support/bytes.h"
#include "support/temp_folder.h"

namespace {

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    folder = temp.path();
    path = temp.file("state");
    setenv("NIMBA_STATE", path.c_str(), 1);
    fake::reset();
  }

  DriverRegs call(uint16_t function, uint16_t ax = 0, uint16_t dx = 0) {
    DriverRegs regs = {ax, function, 0, dx, 0, 0, 0};
    standin_interrupt(&regs, CALLER_DS);
    return regs;
  }

  HostedState load_state() {
    HostedState state;
    std::string bytes = read_file(path);
    const char* problem =
        state_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &state);
    EXPECT_EQ(problem, nullptr) << problem;
    return state;
  }

  static void run_apply(HostedState* state, void* context) {
    (*static_cast<const std::function<void(HostedState*)>*>(context))(state);
  }

  void update(std::function<void(HostedState*)> apply) {
    HostedState state;
    state_call(&state, run_apply, &apply);
  }

  TempFolder temp{"nimba-state"};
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
  unsetenv("NIMBA_STATE");
  setenv("XDG_STATE_HOME", "/xdg/here", 1);
  EXPECT_STREQ(state_file_path(), "/xdg/here/nimba/state");
  setenv("XDG_STATE_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_STREQ(state_file_path(), "/home/someone/.local/state/nimba/state");
  unsetenv("HOME");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(state_file_path(), nullptr);
  HostedState state;
  EXPECT_EXIT(state_call(&state, nullptr, nullptr), ::testing::ExitedWithCode(STATE_EXIT_STATUS),
              "no state file: set NIMBA_STATE or HOME");
  setenv("NIMBA_STATE", std::string(5000, 'x').c_str(), 1);
  EXPECT_EQ(state_file_path(), nullptr) << "a name too long for the lock's and temporary's";
  setenv("NIMBA_STATE", path.c_str(), 1);
  EXPECT_EQ(state_file_path(), path);
  for (int i = 0; i < 2; i++) {
    set_variable(names[i], had[i] ? saved[i].c_str() : nullptr);
  }
}

struct DamageCase {
  const char* name;
  std::string (*damage)(const std::string& good);
  std::string message;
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
      {"empty", empty, "is empty"},
      {"header cut", header_cut, "is too short to be a NIMBA state file"},
      {"cut", cut, "has the wrong size"},
      {"longer", longer, "has the wrong size"},
      {"flipped byte", flipped, "is damaged \\(bad checksum\\)"},
      {"other version", other_version,
       "has version " + std::to_string(STATE_VERSION + 1) + ", not " +
           std::to_string(STATE_VERSION)},
  };
  call(GET_INSTALLED_DRIVERS);
  const std::string good = read_file(path);
  ASSERT_FALSE(good.empty());
  for (const DamageCase& c : cases) {
    const std::string bad = c.damage(good);
    write_file(path, bad);
    std::string pattern = std::string("nimba_state_test: state file '") + path + "' " + c.message;
    EXPECT_EXIT(call(AUX_SET_VOLUME, 0, 0), ::testing::ExitedWithCode(STATE_EXIT_STATUS), pattern)
        << c.name;
    HostedState state;
    EXPECT_EXIT(state_call(&state, nullptr, nullptr), ::testing::ExitedWithCode(STATE_EXIT_STATUS),
                pattern)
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

ino_t inode_of(const std::string& name) {
  struct stat info;
  return stat(name.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(StateFile, AHeldStateSeesEveryWriteWhileTwoFilesTakeTurns) {
  // Two writes make the state and its spare: from then on they take turns.
  update([](HostedState* state) { state->nimba.sources[0].volume = 1; });
  update([](HostedState* state) { state->nimba.sources[0].volume = 2; });
  ASSERT_NE(inode_of(path + ".spare"), 0u);
  for (uint8_t volume = 10; volume < 14; volume++) {
    SCOPED_TRACE(volume);
    // A look holds the state file as it reads it; another program then writes twice, so that
    // the file held is the state file again, written in place.
    HostedState state;
    state_call(&state, nullptr, nullptr);
    const ino_t held = inode_of(path);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HostedState changed;
      state_change(
          &changed, [](HostedState* s, void*) { s->nimba.sources[0].volume = 99; }, nullptr);
      state_change(
          &changed,
          [](HostedState* s, void* v) { s->nimba.sources[0].volume = *static_cast<uint8_t*>(v); },
          &volume);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(inode_of(path), held);
    state_call(&state, nullptr, nullptr);
    EXPECT_EQ(state.nimba.sources[0].volume, volume);
  }
}

// Counts the exchanges tried, and refuses each with `refusal`.
int refusal = 0;
int exchanges_tried = 0;
int refuse_exchange(const char*, const char*) {
  exchanges_tried++;
  errno = refusal;
  return -1;
}

TEST_F(StateFile, ARefusedExchangeFallsBackToARename) {
  // With a spare and without (a file system that refuses the exchange makes none).
  struct Case {
    const char* name;
    int refusal;
    bool spare;
  };
  const Case cases[] = {
      {"EINVAL", EINVAL, true}, {"ENOSYS", ENOSYS, false}, {"EXDEV", EXDEV, true}};
  int (*const exchange)(const char*, const char*) = state_exchange;
  uint8_t volume = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((path + ".spare").c_str());
    for (int write = 0; write < 2; write++, volume++) {
      update([&](HostedState* state) { state->nimba.sources[0].volume = volume; });
    }
    if (!c.spare) {
      ASSERT_EQ(unlink((path + ".spare").c_str()), 0);
    }
    refusal = c.refusal;
    exchanges_tried = 0;
    state_exchange = refuse_exchange;
    ino_t before = inode_of(path);
    for (int write = 0; write < 3; write++, volume++) {
      update([&](HostedState* state) { state->nimba.sources[0].volume = volume; });
      EXPECT_EQ(load_state().nimba.sources[0].volume, volume);
      ino_t after = inode_of(path);
      EXPECT_NE(after, before) << "a new file renamed into place";
      before = after;
    }
    state_exchange = exchange;
    // Into the spare and then through a temporary file, or through the latter alone.
    EXPECT_EQ(exchanges_tried, c.spare ? 6 : 3);
    EXPECT_EQ(read_file(path + ".spare").size(), c.spare ? STATE_FILE_SIZE : 0u);
  }
}

struct LagCase {
  const char* name;
  uint32_t lag_ms;  // since the state was written
  bool written;     // by a look
};

TEST_F(StateFile, ALookWritesBackAClockThatLagsFar) {
  const LagCase cases[] = {
      {"a second", 1000, false},
      {"just short of 2^30 ms", (1u << 30) - 1, false},
      // Long before the stored clock lags the 2^31 ms that the model reads as going back.
      {"2^30 ms", 1u << 30, true},
  };
  for (const LagCase& c : cases) {
    update([](HostedState* state) { state->nimba.sources[0].volume ^= 1; });
    const HostedState before = load_state();
    test_time::now_ms += c.lag_ms;
    EXPECT_EQ(call(AUX_GET_VOLUME, 0).cflag, 0) << c.name;
    EXPECT_EQ(load_state().nimba.last_ms - before.nimba.last_ms, c.written ? c.lag_ms : 0u)
        << c.name;
  }
}

// What `run` writes on standard error.
std::string stderr_of(const std::function<void()>& run) {
  fflush(stderr);
  FILE* file = tmpfile();
  int saved = dup(2);
  dup2(fileno(file), 2);
  run();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(file);
  for (int c = fgetc(file); c != EOF; c = fgetc(file)) {
    text.push_back(static_cast<char>(c));
  }
  fclose(file);
  return text;
}

// The state file's lock, held by another open file of this process, and let go once the waiting
// has gone on until `release_at_ms` (never when it is below 0).
int holder = -1;
int64_t release_at_ms = -1;

void release_when_due() {
  if (release_at_ms >= 0 && test_time::now_ms >= release_at_ms) {
    flock(holder, LOCK_UN);
  }
}

struct WaitCase {
  const char* name;
  int64_t release_after_ms;
  bool said;
};

TEST_F(StateFile, AHeldLockIsWaitedForTenSecondsAndSaidSoAfterOne) {
  call(GET_INSTALLED_DRIVERS);
  const std::string lock = path + ".lock";
  const std::string waiting =
      "nimba_state_test: waiting for lock file '" + lock + "', which another program holds\n";
  const WaitCase cases[] = {{"let go within a second", 990, false},
                            {"let go after a second", 1500, true},
                            {"let go just before ten seconds", 9990, true}};
  test_time::on_pause = release_when_due;
  for (const WaitCase& c : cases) {
    holder = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    release_at_ms = test_time::now_ms + c.release_after_ms;
    std::string said = stderr_of([&] { EXPECT_EQ(call(AUX_GET_VOLUME, 0).cflag, 0) << c.name; });
    EXPECT_EQ(said, c.said ? waiting : "") << c.name;
    close(holder);
  }
  holder = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  release_at_ms = -1;
  EXPECT_EXIT(call(AUX_GET_VOLUME, 0), ::testing::ExitedWithCode(STATE_EXIT_STATUS),
              "waiting for lock file '.*', which another program holds\n.*: gave up waiting for "
              "lock file '.*' after 10 s");
  close(holder);
  test_time::on_pause = nullptr;
}

TEST_F(StateFile, ConcurrentCallsLoseNoUpdate) {
  const int CHILDREN = 8;
  const int CALLS = 40;
  // Every call takes one from the scheduled failures' counts, a read-modify-write of the file:
  // for a change under the exclusive lock at once, for a look after it found the change.
  update([&](HostedState* state) {
    state->nimba.failures[0] = NimbaFailure{AUX_SET_VOLUME, 19, CHILDREN * CALLS / 2};
    state->nimba.failures[1] = NimbaFailure{AUX_GET_VOLUME, 19, CHILDREN * CALLS / 2};
  });
  pid_t children[CHILDREN];
  for (int child = 0; child < CHILDREN; child++) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int refused = 0;
      for (int i = 0; i < CALLS; i++) {
        uint16_t function = i % 2 == 0 ? AUX_SET_VOLUME : AUX_GET_VOLUME;
        DriverRegs regs = {0, function, 0, 0x1010, 0, 0, 0};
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
  EXPECT_EQ(load_state().nimba.failures[1].count, 0);
  EXPECT_EQ(call(AUX_SET_VOLUME, 0, 0x1010).cflag, 0);
  EXPECT_EQ(call(AUX_GET_VOLUME, 0).cflag, 0);
}

// The writer of a held run, a child that waits for a byte on `run_go` before its second change
// and the write.
int run_go = -1;
pid_t run_writer = -1;

// A pause of the look waiting for the run's lock: the run may go on, and the look waits until
// its writer has ended.
void let_the_run_end() {
  if (run_writer > 0) {
    char go = 'g';
    ASSERT_EQ(write(run_go, &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(run_writer, &status, 0), run_writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    run_writer = -1;
  }
}

// A run of calls held by another program: a child that holds its runs, makes the calls of
// `before`, says so, waits for the word to go on (let_the_run_end), makes the calls of `after`
// and ends with the run's write.
class OtherRun {
 public:
  OtherRun(const std::function<bool()>& before, const std::function<bool()>& after) {
    EXPECT_EQ(pipe(ready_), 0);
    EXPECT_EQ(pipe(go_), 0);
    run_writer = fork();
    EXPECT_GE(run_writer, 0);
    if (run_writer == 0) {
      close(go_[1]);
      standin_hold_runs();
      char byte = 'r';
      bool done =
          before() && write(ready_[1], &byte, 1) == 1 && read(go_[0], &byte, 1) == 1 && after();
      standin_settle();
      _exit(done ? 0 : 1);
    }
    close(go_[0]);
    close(ready_[1]);
    run_go = go_[1];
    char byte;
    EXPECT_EQ(read(ready_[0], &byte, 1), 1) << "the run's first calls are made";
  }

  ~OtherRun() {
    close(ready_[0]);
    close(go_[1]);
    if (run_writer > 0) {
      kill(run_writer, SIGKILL);
      waitpid(run_writer, nullptr, 0);
      run_writer = -1;
    }
  }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

TEST_F(StateFile, ALookDuringAHeldRunWaitsAndSeesAllOfIt) {
  ASSERT_EQ(call(AUX_SET_VOLUME, 0, 0x0101).cflag, 0);
  ASSERT_EQ(call(AUX_SET_VOLUME, 3, 0x0101).cflag, 0);
  const std::string before = read_file(path);
  OtherRun run([&] { return call(AUX_SET_VOLUME, 0, 0x2020).cflag == 0; },
               [&] { return call(AUX_SET_VOLUME, 3, 0x3030).cflag == 0; });
  EXPECT_TRUE(read_file(path) == before) << "nothing is written while the run is held";
  // The look waits for the run's lock; the run goes on meanwhile and ends with its write.
  test_time::on_pause = let_the_run_end;
  EXPECT_EQ(call(AUX_GET_VOLUME, 0).ax, 0x2020);
  test_time::on_pause = nullptr;
  EXPECT_EQ(run_writer, -1) << "the look waited for the run";
  EXPECT_EQ(call(AUX_GET_VOLUME, 3).ax, 0x3030);
}

TEST_F(StateFile, AChangeDuringARunOfLooksWaitsForItsEnd) {
  ASSERT_EQ(call(AUX_SET_VOLUME, 0, 0x0101).cflag, 0);
  // Both looks of the run answer from one reading.
  uint16_t first = 0;
  OtherRun run([&] { return (first = call(AUX_GET_VOLUME, 0).ax) != 0; },
               [&] { return call(AUX_GET_VOLUME, 0).ax == first; });
  test_time::on_pause = let_the_run_end;
  EXPECT_EQ(call(AUX_SET_VOLUME, 0, 0x4040).cflag, 0);
  test_time::on_pause = nullptr;
  EXPECT_EQ(run_writer, -1) << "the change waited for the looks";
  EXPECT_EQ(call(AUX_GET_VOLUME, 0).ax, 0x4040);
}

TEST_F(StateFile, ARunKilledBeforeItsWriteLeavesTheStateAsItWas) {
  ASSERT_EQ(call(AUX_SET_VOLUME, 0, 0x0101).cflag, 0);
  const std::string before = read_file(path);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    standin_hold_runs();
    call(AUX_SET_VOLUME, 0, 0x2020);
    call(AUX_SET_VOLUME, 3, 0x3030);
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(read_file(path) == before) << "the state file was written";
  // Its lock went with it.
  EXPECT_EQ(call(AUX_SET_VOLUME, 3, 0x0404).cflag, 0);
  EXPECT_EQ(call(AUX_GET_VOLUME, 0).ax, 0x0101);
  EXPECT_EQ(call(AUX_GET_VOLUME, 3).ax, 0x0404);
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
  // The clock is the time plus the offset: half of the fade by the offset, a quarter more by
  // the time.
  EXPECT_EQ(call(AUX_GET_VOLUME, 2).ax, reg_word(100, 100));
  test_time::now_ms += 2500;
  EXPECT_EQ(call(AUX_GET_VOLUME, 2).ax, reg_word(150, 150));
}

// A MIDI file of 16 tracks that play at once, each a note on and off every 48 ticks (0.25 s at
// 96 ticks a quarter), `pairs` times: as long as it plays, every track's cursor moves on through
// its own part of the file.
std::string many_tracks_midi(int pairs) {
  const int TRACKS = 16;
  std::string file("MThd\0\0\0\x06\0\x01\0\x10\0\x60", 14);
  for (int track = 0; track < TRACKS; track++) {
    std::string events;
    for (int pair = 0; pair < pairs; pair++) {
      char note = static_cast<char>(36 + pair % 48);
      events += pair == 0 ? std::string{'\x18', static_cast<char>(0x90 | track), note, '\x64'}
                          : std::string{'\x18', note, '\x64'};
      events += std::string{'\x18', note, '\0'};
    }
    events += std::string("\0\xFF\x2F\0", 4);
    uint32_t length = static_cast<uint32_t>(events.size());
    file += "MTrk";
    for (int shift = 24; shift >= 0; shift -= 8) {
      file += static_cast<char>(length >> shift);
    }
    file += events;
  }
  return file;
}

// However long music has played with nothing written, a look brings the state up to the clock
// once: it writes a checkpoint, so the next look replays only what came after it; and the kept
// MIDI stream is read once, whole, not block by block as the player moves on.
TEST_F(StateFile, ALookAfterALongPlayWritesACheckpointAndReadsTheFileOnce) {
  const int PAIRS = 1600;  // 400 s of music, 16 x 1600 x 2 messages
  fake::files["LONG.MID"] = many_tracks_midi(PAIRS);
  fake::poke(FarAddress{CALLER_DS, 0x0500}, std::string("LONG.MID\0", 9));
  ASSERT_EQ(call(MIDI_LOAD, 0x0500).ax, 0);
  ASSERT_EQ(call(MIDI_PLAY).cflag, 0);
  // 300 s on, written with the music where it stood.
  update([](HostedState* state) { state->clock_offset_ms += 300000; });
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  uint32_t steps = model_steps;
  uint64_t read = music_store_bytes_read();
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
  // Three quarters of the notes went by: each message counts as a step, and so does each read.
  EXPECT_GT(model_steps - steps, 16u * PAIRS * 2 * 3 / 4);
  EXPECT_LE(music_store_bytes_read() - read, fake::files["LONG.MID"].size());
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the long look wrote a checkpoint";
  EXPECT_GE(load_state().nimba.midi.played_ms, 300000u);

  // The looks after it each replay a few milliseconds of music at most.
  for (int look = 0; look < 10; look++) {
    steps = model_steps;
    EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
    EXPECT_LT(model_steps - steps, 300u) << "look " << look;
  }
  // Calls that move the clock on and looks between them: the music goes on from the copy this
  // process read.
  for (int second = 0; second < 10; second++) {
    update([](HostedState* state) { state->clock_offset_ms += 1000; });
    EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
  }
  EXPECT_LE(music_store_bytes_read() - read, fake::files["LONG.MID"].size());
}

// The copy this process reads is the one the state names: when another process kept a MIDI file
// of its own (a copy of another number), the looks read that copy where its music stands, a
// window at a time, never all of it at once, and the whole play reads it about once.
TEST_F(StateFile, AnotherProcessesLoadIsReadWhereItsMusicStands) {
  fake::files["OWN.MID"] = many_tracks_midi(40);
  fake::files["OTHER.MID"] = many_tracks_midi(400);
  fake::poke(FarAddress{CALLER_DS, 0x0500}, std::string("OWN.MID\0OTHER.MID\0", 19));
  ASSERT_EQ(call(MIDI_LOAD, 0x0500).ax, 0);
  ASSERT_EQ(call(MIDI_PLAY).cflag, 0);
  uint32_t own_copy = load_state().midi_copy;
  uint64_t read = music_store_bytes_read();
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
  EXPECT_EQ(music_store_bytes_read(), read) << "the process that kept the file reads none of it";

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool played =
        call(MIDI_STOP).cflag == 0 && call(MIDI_LOAD, 0x0508).ax == 0 && call(MIDI_PLAY).cflag == 0;
    _exit(played ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  uint32_t other_copy = load_state().midi_copy;
  ASSERT_NE(other_copy, own_copy);
  // The copy holds the stream that the other file's load made, several windows long.
  struct stat copy;
  ASSERT_EQ(stat((path + ".midi." + std::to_string(other_copy)).c_str(), &copy), 0);
  uint64_t copy_size = static_cast<uint64_t>(copy.st_size);
  ASSERT_GT(copy_size, 4u * MUSIC_WINDOW_SIZE);

  // At its start a look reads none: the state holds the player's copy of the stream's first
  // bytes, which the other process's play made.
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
  EXPECT_EQ(music_store_bytes_read() - read, 0u);
  // 20 s of its 100 s on, a look reads about a fifth of it: what it plays, and a window ahead.
  update([](HostedState* state) { state->clock_offset_ms += 20000; });
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
  uint64_t played = music_store_bytes_read() - read;
  EXPECT_GE(played, copy_size / 5 - MUSIC_WINDOW_SIZE);
  EXPECT_LE(played, copy_size / 5 + 2 * MUSIC_WINDOW_SIZE);
  // Its music is the one that plays, 100 s long, where the own file's 10 s have ended.
  for (int second = 0; second < 5; second++) {
    update([](HostedState* state) { state->clock_offset_ms += 1000; });
    EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
  }
  EXPECT_GE(load_state().nimba.midi.played_ms, 24000u);
  update([](HostedState* state) { state->clock_offset_ms += 100000; });
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, 0);
  // Played to its end, the copy has been read once but for those first bytes.
  EXPECT_LE(music_store_bytes_read() - read, copy_size);
  EXPECT_GE(music_store_bytes_read() - read, copy_size - 256);
}

// Loads `name_at` in a child process, as another program does, and plays it.
void load_elsewhere(uint16_t name_at) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DriverRegs stop = {0, MIDI_STOP, 0, 0, 0, 0, 0};
    DriverRegs load = {name_at, MIDI_LOAD, 0, 0, 0, 0, 0};
    DriverRegs play = {0, MIDI_PLAY, 0, 0, 0, 0, 0};
    standin_interrupt(&stop, CALLER_DS);
    standin_interrupt(&load, CALLER_DS);
    standin_interrupt(&play, CALLER_DS);
    _exit(load.ax == 0 && play.cflag == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Copies are written over the spare, a copy that an earlier state named: the file this process
// read as one copy can come back as another with other music in it, and is read afresh then.
TEST_F(StateFile, ACopyWrittenOverTheOneALookReadIsReadAfresh) {
  fake::files["TEN.MID"] = many_tracks_midi(40);
  fake::files["FIFTY.MID"] = many_tracks_midi(200);
  fake::poke(FarAddress{CALLER_DS, 0x0500}, std::string("TEN.MID\0FIFTY.MID\0", 19));
  load_elsewhere(0x0500);
  const std::string first = path + ".midi." + std::to_string(load_state().midi_copy);
  const ino_t read_before = inode_of(first);
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI) << "the ten seconds play, read from their copy";
  load_elsewhere(0x0500);
  load_elsewhere(0x0508);
  const std::string now = path + ".midi." + std::to_string(load_state().midi_copy);
  ASSERT_NE(now, first);
  ASSERT_EQ(inode_of(now), read_before) << "the fifty seconds went into the file read before";
  update([](HostedState* state) { state->clock_offset_ms += 30000; });
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI) << "30 s into the fifty seconds";
  update([](HostedState* state) { state->clock_offset_ms += 21000; });
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, 0);
}

// The stand-in's keeping grows with what is put, so a MIDI load merges the file's tracks once,
// writing the stream as it checks the events: the file is read about once (each byte the
// stand-in hands over in place, and each read of a chunk's header, is a step of the model), not
// once to measure the stream and once more to write it.
TEST_F(StateFile, AMidiLoadMergesTheFileOnce) {
  const std::string file = many_tracks_midi(400);
  fake::files["ONCE.MID"] = file;
  fake::poke(FarAddress{CALLER_DS, 0x0500}, std::string("ONCE.MID\0", 9));
  uint32_t steps = model_steps;
  ASSERT_EQ(call(MIDI_LOAD, 0x0500).ax, 0);
  EXPECT_LE(model_steps - steps, file.size() * 5 / 4);
  EXPECT_GE(model_steps - steps, file.size() * 3 / 4);
  // The stream it kept plays the whole file: 100 s of it.
  ASSERT_EQ(call(MIDI_PLAY).cflag, 0);
  update([](HostedState* state) { state->clock_offset_ms += 99000; });
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, MASK_MIDI);
  update([](HostedState* state) { state->clock_offset_ms += 2000; });
  EXPECT_EQ(call(GET_ACTIVE_MUSIC).ax, 0) << "the music played to its end";
}

// MUSIC's wait sleeps until the FM music's next event, read from the SQX copy that the state
// names also between calls: 3 s before marker 1, then 2 s, and never again once it has passed.
TEST_F(StateFile, TheWaitSleepsUntilTheNextFmEvent) {
  // 100 ticks a second: marker 1 after 3 s, the end 1 s later.
  fake::files["TUNE.SQX"] = "SQXD" + std::string(8, '\0') + test_support::little(100, 2) +
                            std::string(2, '\0') + test_support::little(300, 2) +
                            test_support::little(1, 2) + test_support::little(100, 2) +
                            test_support::little(0, 2);
  fake::poke(FarAddress{CALLER_DS, 0x0500}, std::string("TUNE.SQX\0", 9));
  ASSERT_EQ(call(FM_LOAD, 0x0500).ax, 0);
  ASSERT_EQ(call(FM_PLAY).cflag, 0);
  EXPECT_EQ(call(FM_STATUS).ax, 0x8000);
  EXPECT_NEAR(standin_fm_quiet_ms(), 3000, 1);
  test_time::now_ms += 1000;
  EXPECT_EQ(call(FM_STATUS).ax, 0x8000);
  EXPECT_NEAR(standin_fm_quiet_ms(), 2000, 1);
  test_time::now_ms += 2500;
  EXPECT_EQ(call(FM_STATUS).ax, 1);
  EXPECT_NEAR(standin_fm_quiet_ms(), 500, 1);
  test_time::now_ms += 1000;
  EXPECT_EQ(call(FM_STATUS).ax, 0);
  EXPECT_EQ(standin_fm_quiet_ms(), -1) << "no FM music plays";
}

// A driver with something everywhere: FM music playing part-way, MIDI music loaded and playing,
// a fade running and a pan defined, a failure scheduled.
class BusyState : public StateFile {
 protected:
  void SetUp() override {
    StateFile::SetUp();
    fake::files["TUNE.SQX"] = std::string("SQXD") + std::string(8, '\0') + "\x64" +
                              std::string(3, '\0') +
                              std::string(
                                  "\x0A\x00\x01\x00\x14\x00\x02\x00"
                                  "\x05\x00\x00\x00",
                                  12);
    fake::files["SONG.MID"] = std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x08", 22) +
                              std::string("\x00\x90\x3C\x64\x60\xFF\x2F\x00", 8);
    fake::poke(FarAddress{CALLER_DS, 0x0500}, std::string("TUNE.SQX\0SONG.MID\0", 18));
    ASSERT_EQ(call(FM_LOAD, 0x0500).ax, 0);
    ASSERT_EQ(call(FM_PLAY).cflag, 0);
    ASSERT_EQ(call(MIDI_LOAD, 0x0509).ax, 0);
    ASSERT_EQ(call(MIDI_PLAY).cflag, 0);
    fake::poke(FarAddress{0x3000, 0}, std::string("\x01\x00\x02\x00\x01\x00\x10\x27\x00\x00"
                                                  "\x00\x00\xC8\xC8",
                                                  14));
    ASSERT_EQ(call(AUX_DEFINE_ACTION, 0, 0x3000).cflag, 0);
    fake::poke(FarAddress{0x3000, 0}, std::string("\x02\x00\x04\x00\x00\x00\x64\x00\x03\x00"
                                                  "\x80\xFF\x7F\x00",
                                                  14));
    ASSERT_EQ(call(AUX_DEFINE_ACTION, 0, 0x3000).cflag, 0);
    ASSERT_EQ(call(AUX_START).cflag, 0);
    update([](HostedState* state) {
      state->nimba.failures[2] = NimbaFailure{AUX_GET_VOLUME, 3, 2};
      state->clock_offset_ms += 150;
    });
    good = load_state();
  }

  // The state file holding `state`, with a header and checksum that hold.
  void write_state(const HostedState& state) {
    uint8_t bytes[STATE_FILE_SIZE];
    state_encode(&state, bytes);
    write_file(path, std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
  }

  HostedState good;
};

struct ForgedCase {
  const char* field;
  void (*forge)(HostedState* state);
};

TEST_F(BusyState, ForgedFieldsAreRefusedBeforeUse) {
  const ForgedCase cases[] = {
      {"clock offset", [](HostedState* s) { s->clock_offset_ms = -1; }},
      {"loaded", [](HostedState* s) { s->nimba.loaded = 2; }},
      {"vector", [](HostedState* s) { s->nimba.vector = 0x100; }},
      {"installed", [](HostedState* s) { s->nimba.installed = 0x80; }},
      {"midi format", [](HostedState* s) { s->nimba.midi_format = 3; }},
      {"Mic level", [](HostedState* s) { s->nimba.sources[SOURCE_MIC].volume = 0x100; }},
      {"action phase", [](HostedState* s) { s->nimba.sources[1].action.phase = 4; }},
      {"action of Mic",
       [](HostedState* s) { s->nimba.sources[SOURCE_MIC].action = s->nimba.sources[2].action; }},
      {"action type", [](HostedState* s) { s->nimba.sources[2].action.type = 3; }},
      {"action run_ms", [](HostedState* s) { s->nimba.sources[2].action.run_ms = 20000; }},
      {"fm.allocated", [](HostedState* s) { s->nimba.fm.allocated = 0; }},
      {"fm.name", [](HostedState* s) { memset(s->nimba.fm.name, 'x', sizeof s->nimba.fm.name); }},
      {"midi.stored", [](HostedState* s) { s->nimba.midi.stored = MIDI_BUFFER_SIZE + 1; }},
      {"fm.events", [](HostedState* s) { s->nimba.fm.events = 60000; }},
      {"fm.event", [](HostedState* s) { s->nimba.fm.event = s->nimba.fm.events + 1; }},
      {"fm.divisor", [](HostedState* s) { s->nimba.fm.divisor = 0; }},
      {"fm.divisor", [](HostedState* s) { s->nimba.fm.divisor = TIMER_CLOCK + 1; }},
      {"fm.buffer",
       [](HostedState* s) {
         // The second event, marker 2 at 30 ticks, becomes an OPL write of register 200h (the
         // end event its second half).
         uint8_t* event = s->nimba.fm_buffer + SQX_HEADER_SIZE + SQX_EVENT_SIZE;
         event[2] = event[3] = 0xFF;
         event[4] = 0x00;
         event[5] = 0x02;
       }},
      {"fm.buffer",
       [](HostedState* s) {
         // The same write with a value of 100h.
         uint8_t* event = s->nimba.fm_buffer + SQX_HEADER_SIZE + SQX_EVENT_SIZE;
         event[2] = event[3] = 0xFF;
         event[7] = 0x01;
       }},
      {"fm.buffer",
       [](HostedState* s) {
         // The last event an OPL write without its second half.
         uint8_t* event = s->nimba.fm_buffer + SQX_HEADER_SIZE + 2 * SQX_EVENT_SIZE;
         event[2] = event[3] = 0xFF;
       }},
      {"fm.clock_rest", [](HostedState* s) { s->nimba.fm.clock_rest = 0xFFFFFFFF; }},
      {"fm.size",
       [](HostedState* s) {
         // Shorter than the SQX header.
         s->nimba.fm.size = 15;
         s->nimba.fm.stored = 15;
       }},
      {"midi.played_ms",
       [](HostedState* s) { s->nimba.midi.played_ms = s->nimba.midi.duration_ms + 1; }},
  };
  for (const ForgedCase& c : cases) {
    HostedState forged = good;
    c.forge(&forged);
    write_state(forged);
    const std::string bytes = read_file(path);
    std::string pattern = std::string("nimba_state_test: state file '") + path +
                          "' holds a value out of range \\(" + c.field + "\\)";
    EXPECT_EXIT(call(AUX_GET_VOLUME, 0), ::testing::ExitedWithCode(STATE_EXIT_STATUS), pattern)
        << c.field;
    EXPECT_EQ(read_file(path), bytes) << c.field << ": the file must stay as it was";
  }
  write_state(good);
  EXPECT_EQ(call(GET_INSTALLED_DRIVERS).cflag, 0) << "the state as the driver left it is good";
}

// Forged states by the thousand: a good state with a few words changed at random, and a
// checksum that holds. Each is refused or, when accepted, runs through every function and the
// status report; the sanitizers watch for a read or write out of place.
TEST_F(BusyState, MutatedStatesAreRefusedOrHandledSafely) {
  const int MUTATIONS = 3000;
  const uint16_t values[] = {0, 1, 2, 3, 4, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF};
  const size_t buffers_at = offsetof(HostedState, nimba) + offsetof(NimbaState, fm_buffer);
  std::mt19937 random(1221);
  int accepted = 0;
  for (int i = 0; i < MUTATIONS; i++) {
    HostedState forged = good;
    uint8_t* body = reinterpret_cast<uint8_t*>(&forged);
    int changes = 1 + random() % 4;
    for (int change = 0; change < changes; change++) {
      // Mostly the fields, sometimes the buffers the fields point into.
      size_t limit = random() % 5 == 0 ? sizeof forged - 1 : buffers_at - 1;
      size_t at = random() % limit;
      uint16_t value = random() % 2 ? values[random() % (sizeof values / sizeof values[0])]
                                    : static_cast<uint16_t>(random());
      memcpy(body + at, &value, sizeof value);
    }
    accepted += load_forged_body(body, sizeof forged) ? 1 : 0;
  }
  // Both ways are taken: the loader neither refuses everything nor lets everything through.
  EXPECT_GT(accepted, MUTATIONS / 10);
  EXPECT_LT(accepted, MUTATIONS);
}

}  // namespace

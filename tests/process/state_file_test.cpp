// The stand-in's state file against odd files and other users: planted links, FIFOs and devices,
// huge files, read-only folders, kept modes, temporary files of killed runs; and the programs'
// own output and music files around it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using process::describe;
using process::Input;
using process::Result;
using process::Sandbox;
using Words = std::vector<std::string>;

const char REMEDY[] = "; move it away or delete it, then run 'nimba load'\n";

class StateFile : public testing::Test {
 protected:
  void SetUp() override { nimba({"load"}); }

  Result run(const std::string& program, const Words& words, const Input& input = Input()) const {
    return box_.run(program, words, input);
  }

  void nimba(const Words& words) const {
    Result result = run("nimba", words);
    ASSERT_EQ(result.status, 0) << "nimba " << words[0] << "\n" << describe(result);
  }

  std::string in_box(const std::string& name) const { return box_.folder() + "/" + name; }

  bool exists(const std::string& name) const {
    struct stat info;
    return lstat(in_box(name).c_str(), &info) == 0;
  }

  // The line of `nimba status` that begins with `key`.
  std::string status_line(const std::string& key) const {
    Result status = run("nimba", {"status"});
    size_t at = status.out.find(key);
    if (at == std::string::npos) {
      return describe(status);
    }
    return status.out.substr(at, status.out.find('\n', at) - at);
  }

  // Names in the sandbox that begin with "state.tmp.".
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    DIR* folder = opendir(box_.folder().c_str());
    EXPECT_NE(folder, nullptr) << box_.folder();
    for (struct dirent* entry = folder != nullptr ? readdir(folder) : nullptr; entry != nullptr;
         entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name.rfind("state.tmp.", 0) == 0) {
        found.push_back(name);
      }
    }
    if (folder != nullptr) {
      closedir(folder);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  Sandbox box_;
};

TEST_F(StateFile, QueriesWriteNothing) {
  // A fade that runs and music that plays: their progress is computed, never stored, by a look.
  Result fade = run("mixctl", {"/q", "FADE", "MUSIC", "ENDVOL", "0", "DURATION", "60000", "START"});
  ASSERT_EQ(fade.status, 0) << describe(fade);
  nimba({"make-sqx", "TUNE.SQX", "100", "3000:1", "3000:end"});
  ASSERT_EQ(run("music", {"/START:TUNE"}).status, 0);
  struct stat before;
  ASSERT_EQ(stat(box_.state_path().c_str(), &before), 0);
  const std::string bytes = box_.read_file(box_.state_path());
  struct Look {
    Words words;
    int status;
  };
  const Look looks[] = {{{"mixctl", "GET"}, 0},
                        {{"nimba", "status"}, 0},
                        {{"music", "/DEBUG", "/MIDIFMT:1"}, 2}};  // refused: FM music plays
  for (const Look& look : looks) {
    Result result = run(look.words[0], Words(look.words.begin() + 1, look.words.end()));
    EXPECT_EQ(result.status, look.status) << describe(result);
  }
  struct stat after;
  ASSERT_EQ(stat(box_.state_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not replaced";
  EXPECT_EQ(box_.read_file(box_.state_path()), bytes);
  nimba({"advance", "30000"});
  std::string fm = status_line("fm music:");
  EXPECT_EQ(fm.substr(fm.size() < 10 ? 0 : fm.size() - 10), ", marker 1")
      << fm << ": the music went on all the same";
}

// Runs the built `program` with `words` in `folder`, NIMBA_STATE naming `state`: as the user
// nobody when this test runs as root (root may write any folder), else as the user it runs as.
Result run_unprivileged(const std::string& folder, const std::string& state,
                        const std::string& program, const Words& words) {
  process::Command command;
  command.program = process::built_program(program);
  command.words = words;
  if (geteuid() == 0) {
    command.words = {"--reuid=65534", "--regid=65534", "--clear-groups", command.program};
    command.words.insert(command.words.end(), words.begin(), words.end());
    command.program = "/usr/bin/setpriv";
  }
  command.folder = folder;
  command.environment = {process::state_entry(state)};
  return process::run(command);
}

TEST_F(StateFile, ReadOnlyFolderStillAnswersQueries) {
  // A folder this user may read but not write, with the state file and its lock in it.
  std::string folder = in_box("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string state = folder + "/state";
  auto run_here = [&](const std::string& program, const Words& words) {
    process::Command command;
    command.program = process::built_program(program);
    command.words = words;
    command.folder = box_.folder();
    command.environment = {process::state_entry(state)};
    return process::run(command);
  };
  Result load = run_here("nimba", {"load"});
  ASSERT_EQ(load.status, 0) << describe(load);
  Result set = run_here("mixctl", {"/q", "SETVOL", "MUSIC", "100,120"});
  ASSERT_EQ(set.status, 0) << describe(set);
  ASSERT_EQ(chmod(box_.folder().c_str(), 0755), 0);
  ASSERT_EQ(chmod((state + ".lock").c_str(), 0644), 0);
  ASSERT_EQ(chmod(state.c_str(), 0644), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);

  Result get = run_unprivileged(box_.folder(), state, "mixctl", {"GET", "MUSIC"});
  EXPECT_EQ(get.status, 0) << describe(get);
  EXPECT_NE(get.out.find("L:100 R:120"), std::string::npos) << describe(get);
  Result status = run_unprivileged(box_.folder(), state, "nimba", {"status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  EXPECT_NE(status.out.find("driver: loaded"), std::string::npos) << describe(status);

  // A change cannot be kept: it is refused plainly, and the file stays as it was.
  const std::string bytes = box_.read_file(state);
  Result change =
      run_unprivileged(box_.folder(), state, "mixctl", {"/q", "SETVOL", "MUSIC", "1,1"});
  EXPECT_EQ(change.status, 3) << describe(change);
  EXPECT_NE(change.err.find("mixctl: cannot write state file '" + state + "'"), std::string::npos)
      << describe(change);
  EXPECT_EQ(box_.read_file(state), bytes);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
}

TEST_F(StateFile, FileModeIsKept) {
  for (mode_t mode : {0600, 0640, 0664}) {
    ASSERT_EQ(chmod(box_.state_path().c_str(), mode), 0);
    Result result = run("mixctl", {"/q", "SETVOL", "CD", std::to_string(mode & 0xFF)});
    ASSERT_EQ(result.status, 0) << describe(result);
    struct stat info;
    ASSERT_EQ(stat(box_.state_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_NE(status_line("source CD:").find("volume " + std::to_string(mode & 0xFF)),
              std::string::npos);
  }
}

TEST_F(StateFile, NextWriterRemovesTemporariesOfKilledRuns) {
  box_.write_file("victim", "precious\n");
  box_.write_file("state.tmp.4242", "left by a killed run");
  box_.write_file("state.tmp.Xy7Qz1", "left by a killed run");
  box_.write_file("state.midi.tmp.4243", "left by a killed run loading MIDI music");
  ASSERT_EQ(symlink(in_box("victim").c_str(), in_box("state.tmp.999").c_str()), 0);
  box_.write_file("state.tmpfile", "not one of them");
  box_.write_file("other.tmp.1", "not one of them");
  // A look leaves them; a write removes them, and follows none of them.
  ASSERT_EQ(run("mixctl", {"GET"}).status, 0);
  EXPECT_EQ(temporaries().size(), 3u);
  EXPECT_TRUE(exists("state.midi.tmp.4243"));
  Result result = run("mixctl", {"/q", "SETVOL", "LINE", "77"});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(temporaries(), std::vector<std::string>());
  EXPECT_FALSE(exists("state.midi.tmp.4243"));
  EXPECT_EQ(box_.read_file("victim"), "precious\n");
  EXPECT_TRUE(exists("state.tmpfile"));
  EXPECT_TRUE(exists("other.tmp.1"));
  EXPECT_NE(status_line("source Line:").find("volume 77,77"), std::string::npos);
}

TEST_F(StateFile, LinkPlantedAtTheLockIsRefused) {
  box_.write_file("victim", "precious\n");
  struct Case {
    const char* name;
    const char* target;
  };
  const Case cases[] = {{"dangling", "made-by-the-link"}, {"to a file", "victim"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(in_box("state.lock").c_str());
    ASSERT_EQ(symlink(in_box(c.target).c_str(), in_box("state.lock").c_str()), 0);
    const std::string bytes = box_.read_file(box_.state_path());
    for (const Words& words : {Words{"mixctl", "GET"}, Words{"mixctl", "SETVOL", "CD", "5"}}) {
      Result result = run(words[0], Words(words.begin() + 1, words.end()));
      EXPECT_EQ(result.status, 3) << describe(result);
      EXPECT_EQ(result.err,
                "mixctl: lock file '" + box_.state_path() + ".lock' is a symbolic link" + REMEDY);
    }
    EXPECT_FALSE(exists("made-by-the-link"));
    EXPECT_EQ(box_.read_file("victim"), "precious\n");
    EXPECT_EQ(box_.read_file(box_.state_path()), bytes);
  }
}

TEST_F(StateFile, StateReachedThroughALinkUpdatesTheRealFile) {
  ASSERT_EQ(mkdir(in_box("real").c_str(), 0755), 0);
  ASSERT_EQ(rename(box_.state_path().c_str(), in_box("real/nimba-state").c_str()), 0);
  unlink(in_box("state.lock").c_str());
  ASSERT_EQ(symlink("real/nimba-state", box_.state_path().c_str()), 0);
  for (const char* level : {"11", "22"}) {
    Result result = run("mixctl", {"/q", "SETVOL", "VOICE", level});
    ASSERT_EQ(result.status, 0) << describe(result);
    struct stat info;
    ASSERT_EQ(lstat(box_.state_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
    EXPECT_NE(status_line("source Voice:").find(std::string("volume ") + level + ","),
              std::string::npos);
  }
  EXPECT_TRUE(exists("real/nimba-state.lock")) << "the lock lies beside the real file";
}

// `status` without what differs by the name used or the moment: the state file's line, and
// where the music has got to.
std::string timeless(const std::string& status) {
  std::string kept;
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    std::string line = status.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? status.size() : end + 1;
    if (line.rfind("state file:", 0) == 0) {
      continue;
    }
    size_t ms = line.find(" ms of ");
    if (ms != std::string::npos) {
      line = line.substr(0, line.rfind(", ", ms));
    }
    kept += line + "\n";
  }
  return kept;
}

TEST_F(StateFile, MidiMusicIsKeptBesideTheRealStateFile) {
  // The state in another folder, reached through a link in the sandbox.
  ASSERT_EQ(mkdir(in_box("real").c_str(), 0755), 0);
  ASSERT_EQ(rename(box_.state_path().c_str(), in_box("real/nimba-state").c_str()), 0);
  unlink(in_box("state.lock").c_str());
  ASSERT_EQ(symlink("real/nimba-state", box_.state_path().c_str()), 0);
  // Events through the first seconds, so that each move of the clock reads the kept file.
  nimba({"make-midi", "SONG.MID", "0:note", "96:off", "192:note", "288:off", "384:note",
         "30000:off"});
  Result start = run("music", {"/START:SONG.MID"});
  ASSERT_EQ(start.status, 0) << describe(start);
  const std::string song = box_.read_file("SONG.MID");
  // The file's merged stream, which holds its notes without the file's chunks.
  const std::string stream = box_.read_file("real/nimba-state.midi");
  EXPECT_FALSE(stream.empty());
  EXPECT_LT(stream.size(), song.size());
  EXPECT_FALSE(exists("state.midi")) << "nothing is kept beside the link";

  // The programs see one state and one MIDI file, whichever name reaches them.
  const std::string playing =
      "midi music: SONG.MID, " + std::to_string(song.size()) + " bytes, playing\n";
  process::Command real;
  real.program = process::built_program("nimba");
  real.folder = box_.folder();
  real.environment = {process::state_entry(in_box("real/nimba-state"))};
  for (bool advance_through_link : {false, true}) {
    SCOPED_TRACE(advance_through_link ? "advanced through the link" : "advanced by the real name");
    real.words = {"advance", "1000"};
    Result advance = advance_through_link ? run("nimba", {"advance", "1000"}) : process::run(real);
    ASSERT_EQ(advance.status, 0) << describe(advance);
    real.words = {"status"};
    Result through_real = process::run(real);
    Result through_link = run("nimba", {"status"});
    EXPECT_EQ(through_real.status, 0) << describe(through_real);
    EXPECT_EQ(through_link.status, 0) << describe(through_link);
    EXPECT_NE(timeless(through_real.out).find(playing), std::string::npos)
        << describe(through_real);
    EXPECT_EQ(timeless(through_link.out), timeless(through_real.out));
  }
}

TEST_F(StateFile, OnlyARegularFileIsRead) {
  ASSERT_EQ(unlink(box_.state_path().c_str()), 0);
  ASSERT_EQ(mkfifo(box_.state_path().c_str(), 0644), 0);
  const std::string fifo_message =
      "state file '" + box_.state_path() + "' is not a regular file" + REMEDY;
  for (const Words& words :
       {Words{"mixctl", "GET"}, Words{"music", "/STOP"}, Words{"nimba", "status"}}) {
    Result result = run(words[0], Words(words.begin() + 1, words.end()));
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_EQ(result.err, words[0] + ": " + fifo_message);
  }
  ASSERT_EQ(unlink(box_.state_path().c_str()), 0);

  // A device, through a link: refused before anything is made beside it.
  ASSERT_EQ(symlink("/dev/zero", box_.state_path().c_str()), 0);
  Result device = run("mixctl", {"GET"});
  EXPECT_EQ(device.status, 3) << describe(device);
  EXPECT_EQ(device.err,
            "mixctl: state file '/dev/zero' is not a regular file" + std::string(REMEDY));
  struct stat info;
  EXPECT_NE(lstat("/dev/zero.lock", &info), 0);
  ASSERT_EQ(unlink(box_.state_path().c_str()), 0);

  // A huge file: its size is seen before anything is read.
  nimba({"load"});
  int fd = open(box_.state_path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(1) << 33), 0);
  close(fd);
  Result huge = run("mixctl", {"GET"});
  EXPECT_EQ(huge.status, 3) << describe(huge);
  EXPECT_EQ(huge.err, "mixctl: state file '" + box_.state_path() + "' has the wrong size" +
                          std::string(REMEDY));
}

TEST_F(StateFile, MessagesNameTheProgramAndTheProblem) {
  struct Case {
    const char* program;
    Words words;
  };
  const Case cases[] = {{"mixctl", {"GET"}}, {"music", {"/DEBUG", "/STOP"}}, {"nimba", {"status"}}};
  box_.write_file(box_.state_path(), "");
  for (const Case& c : cases) {
    Result result = run(c.program, c.words);
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_EQ(result.err, std::string(c.program) + ": state file '" + box_.state_path() +
                              "' is empty" + REMEDY);
  }
  EXPECT_EQ(box_.read_file(box_.state_path()), "");
}

TEST_F(StateFile, LoadAndResetStartTheClockAfresh) {
  for (const char* command : {"load", "reset"}) {
    nimba({"advance", "5000"});
    EXPECT_EQ(status_line("clock offset:"), "clock offset: 5000 ms");
    nimba({command});
    EXPECT_EQ(status_line("clock offset:"), "clock offset: 0 ms") << command;
  }
}

TEST_F(StateFile, KilledRunsNeverLeaveAnUnreadableState) {
  std::string mixctl = process::built_program("mixctl");
  std::string nimba_path = process::built_program("nimba");
  std::mt19937 random(9);
  const int RUNS = 120;
  for (int i = 0; i < RUNS; i++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("NIMBA_STATE", box_.state_path().c_str(), 1);
      std::string level = std::to_string(i % 256);
      if (i % 3 == 0) {
        execl(nimba_path.c_str(), "nimba", "advance", "1", static_cast<char*>(nullptr));
      }
      execl(mixctl.c_str(), "mixctl", "/q", "SETVOL", "MASTER", level.c_str(), "FADE", "CD",
            "ENDVOL", "9", "START", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Anywhere from before its start to after its end: the kill lands where it lands.
    struct timespec pause = {0, static_cast<long>(random() % 4000) * 1000};
    nanosleep(&pause, nullptr);
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Result look = run("mixctl", {"/q", "GET"});
    ASSERT_EQ(look.status, 0) << "after run " << i << "\n" << describe(look);
  }
  Result result = run("mixctl", {"/q", "SETVOL", "MASTER", "1"});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(StateFile, AMusicFileThatIsNoRegularFileIsNotFound) {
  ASSERT_EQ(mkfifo(in_box("PIPE.SQX").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", in_box("ZERO.MID").c_str()), 0);
  for (const char* name : {"/START:PIPE.SQX", "/START:ZERO.MID"}) {
    Result result = run("music", {"/DEBUG", name});
    EXPECT_EQ(result.out, "Error M1002: Music file not found.\n") << describe(result);
    EXPECT_EQ(result.status, 2) << describe(result);
  }
}

TEST_F(StateFile, OutputBeforeAWaitSurvivesTheSignalThatEndsIt) {
  nimba({"make-sqx", "TUNE.SQX", "100", "3000:1", "3000:end"});
  ASSERT_EQ(run("music", {"/START:TUNE"}).status, 0);
  Input terminate;
  terminate.delay_ms = 300;
  terminate.keep_open = true;
  terminate.signal_number = SIGTERM;
  // Standard output is a pipe, so what MIXCTL prints is buffered until it is flushed.
  Result result = run("music", {"/DEBUG", "/MIDIFMT:XX", "/WAIT:9"}, terminate);
  EXPECT_EQ(result.status, 128 + SIGTERM) << describe(result);
  EXPECT_EQ(result.out, "Error M1006: Command not allowed for FM music.\n") << describe(result);
}

}  // namespace

namespace {

// The shared libraries that the program `name` of BIN_DIR asks for at start-up.
std::vector<std::string> needed_libraries(const std::string& name) {
  process::Command command;
  command.program = "/usr/bin/readelf";
  command.words = {"-d", process::built_program(name)};
  Result result = process::run(command);
  EXPECT_EQ(result.status, 0) << describe(result);
  std::vector<std::string> libraries;
  size_t at = 0;
  while (at < result.out.size()) {
    size_t end = result.out.find('\n', at);
    std::string text = result.out.substr(at, end == std::string::npos ? end : end - at);
    size_t open = text.find("(NEEDED)");
    size_t from = text.find('[');
    if (open != std::string::npos && from != std::string::npos) {
      libraries.push_back(text.substr(from + 1, text.find(']') - from - 1));
    }
    at = end == std::string::npos ? result.out.size() : end + 1;
  }
  return libraries;
}

TEST(StartUp, MixctlAndMusicLoadOnlyTheCLibrary) {
  for (const char* program : {"mixctl", "music"}) {
    std::vector<std::string> libraries = needed_libraries(program);
    for (const std::string& library : libraries) {
      if (library.rfind("libasan", 0) == 0) {
        GTEST_SKIP() << "the sanitizers' runtime brings its own libraries";
      }
    }
    EXPECT_EQ(libraries, std::vector<std::string>{"libc.so.6"}) << program;
  }
}

}  // namespace

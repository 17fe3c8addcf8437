// The stand-in's state file against odd files and other users: planted links, FIFOs and devices,
// huge files, read-only folders, kept modes, temporary files of killed runs; and the programs'
// own output and music files around it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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
// What a user can do about a state file whose contents are refused.
const char REFUSED_REMEDY[] = "; 'nimba load' or 'nimba reset' replaces it\n";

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

// Runs the built `program` (or `program` itself, when it is an absolute path) with `words` in
// `folder`, NIMBA_STATE naming `state`: as the user nobody when this test runs as root (root may
// write any folder), else as the user it runs as.
Result run_unprivileged(const std::string& folder, const std::string& state,
                        const std::string& program, const Words& words) {
  process::Command command;
  command.program = program[0] == '/' ? program : process::built_program(program);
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

const uid_t NOBODY = 65534;

// A folder that every user may write, with the sticky bit as /tmp has it, beside the sandbox's
// own state: root (the tests' user) keeps state files there, and the user nobody plants files.
class SharedFolder : public StateFile {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "another user's files need root to make";
    }
    StateFile::SetUp();
    ASSERT_EQ(chmod(box_.folder().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared().c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared().c_str(), 01777), 0);
  }

  std::string shared(const std::string& name = "") const {
    return in_box("shared") + (name.empty() ? "" : "/" + name);
  }

  // Runs `program` with `words` in the shared folder, the state file `state` there: as nobody,
  // or as root.
  Result as_nobody(const std::string& program, const Words& words,
                   const std::string& state = "state") const {
    return run_unprivileged(shared(), shared(state), program, words);
  }
  Result as_root(const std::string& program, const Words& words,
                 const std::string& state = "state") const {
    process::Command command;
    command.program = process::built_program(program);
    command.words = words;
    command.folder = shared();
    command.environment = {process::state_entry(shared(state))};
    return process::run(command);
  }

  // Plants files in the shared folder as nobody, by a shell command.
  void plant(const std::string& script) const {
    Result result = as_nobody("/bin/sh", {"-c", script});
    ASSERT_EQ(result.status, 0) << script << "\n" << describe(result);
  }

  // The owner of `name` in the shared folder (a link itself, not what it leads to); -1 when
  // there is none.
  long owner(const std::string& name) const {
    struct stat info;
    return lstat(shared(name).c_str(), &info) == 0 ? static_cast<long>(info.st_uid) : -1;
  }

  // The names in `folder`, sorted.
  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    for (struct dirent* entry = listing != nullptr ? readdir(listing) : nullptr; entry != nullptr;
         entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    if (listing != nullptr) {
      closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SharedFolder, ALinkOfAnotherUserIsRefusedAndNothingIsMadeBesideItsTarget) {
  box_.write_file("victim", "precious\n");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"to a file of root's", in_box("victim")},
                        {"to nowhere", in_box("made-by-the-link")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(shared("state").c_str());
    plant("ln -s '" + c.target + "' state");
    for (const Words& words :
         {Words{"mixctl", "GET"}, Words{"mixctl", "SETVOL", "CD", "5"}, Words{"nimba", "load"}}) {
      Result result = as_root(words[0], Words(words.begin() + 1, words.end()));
      EXPECT_EQ(result.status, 3) << describe(result);
      EXPECT_EQ(result.err, words[0] + ": state file '" + shared("state") +
                                "' is a symbolic link of another user" + REMEDY);
    }
    EXPECT_EQ(box_.read_file("victim"), "precious\n");
    EXPECT_EQ(names_in(box_.folder()),
              (std::vector<std::string>{"shared", "state", "state.lock", "victim"}));
    EXPECT_EQ(names_in(shared()), std::vector<std::string>{"state"});
  }
}

TEST_F(SharedFolder, FilesOfAnotherUserAreNeitherUsedNorRemovedNorRewritten) {
  // Root's state, and files of nobody's beside it named as the stand-in names its own.
  Result load = as_root("nimba", {"load"});
  ASSERT_EQ(load.status, 0) << describe(load);
  const std::vector<std::string> planted = {"state.tmp.4242", "state.midi.tmp.77", "state.midi.9",
                                            "state.midi", "state.refused"};
  for (const std::string& name : planted) {
    plant("printf mine > " + name);
  }
  // A spare of a state file's size, but nobody's.
  const std::string spare(box_.read_file(shared("state")).size(), '\0');
  plant("head -c " + std::to_string(spare.size()) + " /dev/zero > state.spare");
  for (const Words& words :
       {Words{"nimba", "make-midi", "SONG.MID", "0:note", "96:off"},
        Words{"mixctl", "/q", "SETVOL", "CD", "5"}, Words{"music", "/START:SONG.MID"}}) {
    Result change = as_root(words[0], Words(words.begin() + 1, words.end()));
    EXPECT_EQ(change.status, 0) << describe(change);
  }
  for (const std::string& name : planted) {
    EXPECT_EQ(owner(name), NOBODY) << name;
    EXPECT_EQ(box_.read_file(shared(name)), "mine") << name;
  }
  EXPECT_EQ(owner("state.spare"), NOBODY);
  EXPECT_TRUE(box_.read_file(shared("state.spare")) == spare) << "nobody's spare was written";
  EXPECT_EQ(owner("state"), 0);

  // A state file and a lock that nobody made are refused, and stay as they are.
  Result theirs = as_nobody("nimba", {"load"}, "theirs");
  ASSERT_EQ(theirs.status, 0) << describe(theirs);
  ASSERT_EQ(owner("theirs"), NOBODY);
  const std::string bytes = box_.read_file(shared("theirs"));
  load = as_root("nimba", {"load"}, "third");
  ASSERT_EQ(load.status, 0) << describe(load);
  ASSERT_EQ(unlink(shared("third.lock").c_str()), 0);
  plant(": > third.lock");
  struct Case {
    const char* state;
    std::string message;
  };
  const Case cases[] = {{"theirs", "state file '" + shared("theirs") + "'"},
                        {"third", "lock file '" + shared("third.lock") + "'"}};
  for (const Case& c : cases) {
    for (const Words& words : {Words{"mixctl", "GET"}, Words{"mixctl", "SETVOL", "CD", "5"},
                               Words{"nimba", "load"}, Words{"nimba", "reset"}}) {
      Result result = as_root(words[0], Words(words.begin() + 1, words.end()), c.state);
      EXPECT_EQ(result.status, 3) << describe(result);
      EXPECT_EQ(result.err, words[0] + ": " + c.message + " belongs to another user" + REMEDY);
    }
  }
  EXPECT_EQ(box_.read_file(shared("theirs")), bytes);
  EXPECT_EQ(owner("theirs"), NOBODY);
  EXPECT_EQ(owner("third.lock"), NOBODY);
}

TEST_F(SharedFolder, ALockHeldByAnotherUserIsWaitedForAndSaidSo) {
  Result load = as_root("nimba", {"load"});
  ASSERT_EQ(load.status, 0) << describe(load);
  int holder = open(shared("state.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // Nobody's look waits; once it says so, the lock is let go and the look goes on.
  std::string setpriv = "/usr/bin/setpriv";
  std::string mixctl = process::built_program("mixctl");
  std::string state = process::state_entry(shared("state"));
  std::vector<const char*> argv = {
      setpriv.c_str(), "--reuid=65534", "--regid=65534", "--clear-groups", mixctl.c_str(), "/q",
      "GET",           nullptr};
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  auto started = std::chrono::steady_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (dup2(err[1], 2) == 2 && putenv(const_cast<char*>(state.c_str())) == 0) {
      execv(setpriv.c_str(), const_cast<char* const*>(argv.data()));
    }
    _exit(127);
  }
  close(err[1]);
  // Its first line, or nothing after 20 s.
  std::string said;
  char buffer[256];
  ssize_t got = 1;
  struct pollfd waiting = {err[0], POLLIN, 0};
  while (said.find('\n') == std::string::npos && got > 0 && poll(&waiting, 1, 20000) == 1) {
    got = read(err[0], buffer, sizeof buffer);
    said.append(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  }
  long waited_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
  close(holder);
  if (said.empty()) {
    kill(child, SIGKILL);
  }
  while ((got = read(err[0], buffer, sizeof buffer)) > 0) {
    said.append(buffer, static_cast<size_t>(got));
  }
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
  EXPECT_EQ(said, "mixctl: waiting for lock file '" + shared("state.lock") +
                      "', which another program holds\n");
  EXPECT_GE(waited_ms, 1000) << "it waits a second before it says so";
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

// The inode of `path`; 0 when there is none.
ino_t inode_of(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(StateFile, WritesTakeTurnsBetweenTwoFilesAndFreeNone) {
  // The first write keeps the state it replaces as the spare; from then on each write goes into
  // the spare and swaps it with the state, so the same two files take turns.
  Result first = run("mixctl", {"/q", "SETVOL", "CD", "1"});
  ASSERT_EQ(first.status, 0) << describe(first);
  const ino_t state = inode_of(box_.state_path());
  const ino_t spare = inode_of(in_box("state.spare"));
  ASSERT_NE(spare, 0u) << "the replaced state is kept as the spare";
  ASSERT_NE(spare, state);
  for (int level = 2; level <= 7; level++) {
    SCOPED_TRACE(level);
    Result result = run("mixctl", {"/q", "SETVOL", "CD", std::to_string(level)});
    ASSERT_EQ(result.status, 0) << describe(result);
    bool odd = level % 2 != 0;
    EXPECT_EQ(inode_of(box_.state_path()), odd ? state : spare);
    EXPECT_EQ(inode_of(in_box("state.spare")), odd ? spare : state);
    EXPECT_NE(status_line("source CD:").find("volume " + std::to_string(level) + ","),
              std::string::npos);
  }
  EXPECT_EQ(box_.read_file(in_box("state.spare")).size(), box_.read_file(box_.state_path()).size());
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

// The writes of the state file while `run` runs: each puts a file in the name's place.
int state_writes_during(const std::string& folder, const std::function<void()>& run) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO), 0);
  run();
  int writes = 0;
  alignas(struct inotify_event) char events[8192];
  for (ssize_t got = read(watch, events, sizeof events); got > 0;
       got = read(watch, events, sizeof events)) {
    for (char* at = events; at < events + got;) {
      const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(at);
      writes += event->len > 0 && std::string(event->name) == "state";
      at += sizeof *event + event->len;
    }
  }
  close(watch);
  return writes;
}

TEST_F(StateFile, AProgramWritesTheStateOnceForAllItsCalls) {
  nimba({"make-midi", "A.MID", "0:note", "960:off"});
  nimba({"make-sqx", "B.SQX", "100", "300:1", "100:end"});
  ASSERT_EQ(run("music", {"/START:A.MID"}).status, 0);
  const Words runs[] = {
      {"music", "/STOP", "/START:A.MID"},
      {"music", "/PAUSE", "/CONTINUE", "/MIDIFMT:BASIC"},
      {"music", "/STOP", "/START:B.SQX", "/TEMPO:150", "/TRANSPOSE:2", "/REPEAT:3"},
      {"mixctl", "SETVOL", "MASTER", "1", "GET", "MASTER", "SETVOL", "CD", "2", "FADE", "LINE",
       "ENDVOL", "9", "START", "PAUSE", "GET"},
  };
  for (const Words& words : runs) {
    SCOPED_TRACE(words[0] + " " + words[1] + " " + words[2]);
    Result result;
    int writes = state_writes_during(
        box_.folder(), [&] { result = run(words[0], Words(words.begin() + 1, words.end())); });
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(writes, 1);
  }
  EXPECT_NE(status_line("source Line:").find("action fade paused"), std::string::npos);
}

TEST_F(StateFile, APlantedSpareIsNeverWrittenThrough) {
  // What a write could take for a spare, each of a state file's size where the size is not the
  // point: what it leads to or shares must stay as it was, and the write still succeeds.
  const std::string size = std::to_string(box_.read_file(box_.state_path()).size());
  struct Case {
    const char* name;
    std::string plant;    // a shell command run in the sandbox
    const char* witness;  // a name that shows the planted file's bytes afterwards
  };
  const Case cases[] = {
      {"a link", "head -c " + size + " /dev/zero > victim && ln -s victim state.spare", "victim"},
      {"two links", "head -c " + size + " /dev/zero > victim && ln victim state.spare", "victim"},
      {"the wrong size", "head -c 100 /dev/zero > state.spare && ln state.spare victim", nullptr},
      {"a FIFO", "mkfifo state.spare", nullptr},
  };
  int level = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(in_box("state.spare").c_str());
    unlink(in_box("victim").c_str());
    Result plant = run("/bin/sh", {"-c", c.plant});
    ASSERT_EQ(plant.status, 0) << describe(plant);
    // The wrong size alone: the file's second name is there to watch its bytes, and is dropped
    // from it again so that it has one link.
    std::string witness = c.witness != nullptr ? c.witness : "";
    int held = -1;
    if (c.witness == nullptr && exists("victim")) {
      held = open(in_box("victim").c_str(), O_RDONLY);
      ASSERT_GE(held, 0);
      ASSERT_EQ(unlink(in_box("victim").c_str()), 0);
    }
    const std::string before = witness.empty() ? "" : box_.read_file(in_box(witness));
    for (int write = 0; write < 2; write++, level++) {
      Result result = run("mixctl", {"/q", "SETVOL", "CD", std::to_string(level)});
      ASSERT_EQ(result.status, 0) << describe(result);
      EXPECT_NE(status_line("source CD:").find("volume " + std::to_string(level) + ","),
                std::string::npos);
    }
    if (!witness.empty()) {
      EXPECT_TRUE(box_.read_file(in_box(witness)) == before) << witness << " was written";
    }
    if (held >= 0) {
      char bytes[200];
      EXPECT_EQ(pread(held, bytes, sizeof bytes, 0), 100);
      EXPECT_EQ(std::string(bytes, 100), std::string(100, '\0'));
      close(held);
    }
  }
}

// The name of the MIDI copy that the state names now, from the folder's listing.
std::string midi_copy_in(const std::string& folder) {
  std::string found;
  DIR* listing = opendir(folder.c_str());
  for (struct dirent* entry = listing != nullptr ? readdir(listing) : nullptr; entry != nullptr;
       entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.rfind("state.midi.", 0) == 0 && name != "state.midi.spare") {
      found = found.empty() ? name : "more than one";
    }
  }
  if (listing != nullptr) {
    closedir(listing);
  }
  return found;
}

TEST_F(StateFile, EachMusicCopyIsWrittenOverTheLastAndNoneIsFreed) {
  // A long file and a short one in turns: from the second load on, the copy the last state named
  // is the spare, and the next copy is written over it, so the same two files take turns.
  nimba({"make-midi", "LONG.MID", "--format", "1", "0:note", "960:off", "track", "0:note",
         "960:off", "track", "0:note", "960:off"});
  nimba({"make-midi", "SHORT.MID", "0:note", "192:off"});
  const char* files[] = {"LONG.MID", "SHORT.MID"};
  const char* lengths[] = {"5000 ms", "1000 ms"};
  ino_t inodes[2] = {0, 0};
  for (int load = 0; load < 6; load++) {
    SCOPED_TRACE(load);
    Result result = run("music", {"/DEBUG", "/STOP", std::string("/START:") + files[load % 2]});
    ASSERT_EQ(result.status, 0) << describe(result);
    const std::string copy = midi_copy_in(box_.folder());
    const ino_t inode = inode_of(in_box(copy));
    if (load >= 2) {
      EXPECT_EQ(inode, inodes[load % 2]) << copy;
      EXPECT_EQ(inode_of(in_box("state.midi.spare")), inodes[(load + 1) % 2]);
    }
    inodes[load % 2] = inode;
    nimba({"advance", "10000"});
    std::string music = status_line("midi music:");
    EXPECT_NE(music.find(std::string(files[load % 2]) + ","), std::string::npos) << music;
    EXPECT_NE(music.find(std::string("ended, ") + lengths[load % 2]), std::string::npos) << music;
  }
  EXPECT_NE(inodes[0], inodes[1]);
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(StateFile, APlantedCopySpareIsNeverWrittenThrough) {
  nimba({"make-midi", "A.MID", "0:note", "192:off"});
  struct Case {
    const char* name;
    const char* plant;    // a shell command run in the sandbox
    const char* witness;  // a name that shows the planted file's bytes afterwards
  };
  const Case cases[] = {
      {"a link", "echo precious > victim && ln -s victim state.midi.spare", "victim"},
      {"a dangling link", "ln -s made-by-the-link state.midi.spare", nullptr},
      {"two links", "echo precious > victim && ln victim state.midi.spare", "victim"},
      {"a FIFO", "mkfifo state.midi.spare", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(in_box("state.midi.spare").c_str());
    unlink(in_box("victim").c_str());
    Result plant = run("/bin/sh", {"-c", c.plant});
    ASSERT_EQ(plant.status, 0) << describe(plant);
    for (int load = 0; load < 2; load++) {
      Result result = run("music", {"/DEBUG", "/STOP", "/START:A.MID"});
      ASSERT_EQ(result.status, 0) << describe(result);
      nimba({"advance", "2000"});
      EXPECT_NE(status_line("midi music:").find("ended, 1000 ms"), std::string::npos);
    }
    if (c.witness != nullptr) {
      EXPECT_EQ(box_.read_file(in_box(c.witness)), "precious\n");
    }
    EXPECT_FALSE(exists("made-by-the-link"));
    EXPECT_EQ(midi_copy_in(box_.folder()).rfind("state.midi.", 0), 0u);
  }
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

TEST_F(StateFile, StateReachedThroughALinkIsReplacedWhereItLeadsAndNothingIsMadeThere) {
  // The state in another folder, reached through a link in the sandbox.
  ASSERT_EQ(mkdir(in_box("real").c_str(), 0755), 0);
  ASSERT_EQ(rename(box_.state_path().c_str(), in_box("real/nimba-state").c_str()), 0);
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
  // MIDI music, with events through the first seconds, so that each move of the clock reads
  // the copy kept beside the link.
  nimba({"make-midi", "SONG.MID", "0:note", "96:off", "192:note", "288:off", "384:note",
         "30000:off"});
  Result start = run("music", {"/START:SONG.MID"});
  ASSERT_EQ(start.status, 0) << describe(start);
  const std::string song = box_.read_file("SONG.MID");
  // The file's merged stream, which holds its notes without the file's chunks, beside the link.
  const std::string stream = box_.read_file("state.midi.1");
  EXPECT_FALSE(stream.empty());
  EXPECT_LT(stream.size(), song.size());
  nimba({"advance", "1000"});
  EXPECT_EQ(
      status_line("midi music:")
          .rfind("midi music: SONG.MID, " + std::to_string(song.size()) + " bytes, playing", 0),
      0u)
      << status_line("midi music:");
  EXPECT_TRUE(exists("state.lock"));
  DIR* real = opendir(in_box("real").c_str());
  ASSERT_NE(real, nullptr);
  std::vector<std::string> there;
  for (struct dirent* entry = readdir(real); entry != nullptr; entry = readdir(real)) {
    there.push_back(entry->d_name);
  }
  closedir(real);
  std::sort(there.begin(), there.end());
  EXPECT_EQ(there, (std::vector<std::string>{".", "..", "nimba-state"}))
      << "nothing is made beside the file the link leads to";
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
                          std::string(REFUSED_REMEDY));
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
                              "' is empty" + REFUSED_REMEDY);
  }
  EXPECT_EQ(box_.read_file(box_.state_path()), "");
}

TEST_F(StateFile, LoadAndResetReplaceAStateThatIsRefused) {
  const std::string good = box_.read_file(box_.state_path());
  std::string other_version = good;
  other_version[8] = static_cast<char>(other_version[8] + 1);
  std::string damaged = good;
  damaged[good.size() / 2] = static_cast<char>(damaged[good.size() / 2] ^ 0x40);
  struct Case {
    std::string bytes;
    std::string problem;
  };
  const Case cases[] = {
      {"", "is empty"},
      {"some text\n", "is not a NIMBA state file (bad magic)"},
      {good.substr(0, good.size() - 1), "has the wrong size"},
      {other_version, "has version " + std::to_string(static_cast<uint8_t>(other_version[8])) +
                          ", not " + std::to_string(static_cast<uint8_t>(good[8]))},
      {damaged, "is damaged (bad checksum)"},
  };
  const std::string state = box_.state_path();
  for (const char* command : {"load", "reset"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.problem);
      box_.write_file(state, c.bytes);
      Result refused = run("mixctl", {"GET"});
      EXPECT_EQ(refused.status, 3) << describe(refused);
      EXPECT_EQ(refused.err, "mixctl: state file '" + state + "' " + c.problem + REFUSED_REMEDY);
      Result result = run("nimba", {command});
      EXPECT_EQ(result.status, 0) << describe(result);
      EXPECT_EQ(result.err, "nimba: state file '" + state + "' " + c.problem + "; kept as '" +
                                state + ".refused' and replaced\n");
      EXPECT_EQ(box_.read_file(state + ".refused"), c.bytes);
      EXPECT_EQ(status_line("driver:"), "driver: loaded");
    }
  }
}

TEST_F(StateFile, LoadAndResetStartTheClockAfresh) {
  for (const char* command : {"load", "reset"}) {
    nimba({"advance", "5000"});
    EXPECT_EQ(status_line("clock offset:"), "clock offset: 5000 ms");
    nimba({command});
    EXPECT_EQ(status_line("clock offset:"), "clock offset: 0 ms") << command;
  }
}

// Runs the built `program` with `words` in the sandbox and kills it `delay_us` after the fork:
// anywhere from before its start to after its end, the kill lands where it lands.
void run_and_kill(const Sandbox& box, const std::string& program, const Words& words,
                  long delay_us) {
  std::string path = process::built_program(program);
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& word : words) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  std::string state = process::state_entry(box.state_path());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (putenv(const_cast<char*>(state.c_str())) == 0 && chdir(box.folder().c_str()) == 0) {
      execv(path.c_str(), argv.data());
    }
    _exit(127);
  }
  struct timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  nanosleep(&pause, nullptr);
  kill(child, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(StateFile, KilledRunsNeverLeaveAnUnreadableState) {
  std::mt19937 random(9);
  const int RUNS = 120;
  for (int i = 0; i < RUNS; i++) {
    long delay_us = static_cast<long>(random() % 4000);
    if (i % 3 == 0) {
      run_and_kill(box_, "nimba", {"advance", "1"}, delay_us);
    } else {
      run_and_kill(
          box_, "mixctl",
          {"/q", "SETVOL", "MASTER", std::to_string(i % 256), "FADE", "CD", "ENDVOL", "9", "START"},
          delay_us);
    }
    Result look = run("mixctl", {"/q", "GET"});
    ASSERT_EQ(look.status, 0) << "after run " << i << "\n" << describe(look);
  }
  Result result = run("mixctl", {"/q", "SETVOL", "MASTER", "1"});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(StateFile, KilledMidiLoadsLeaveTheCopyTheirStateNames) {
  // Two files that cannot pass for each other: A of one track ends after 1 s, B of two tracks
  // plays for 3 s.
  nimba({"make-midi", "A.MID", "0:note", "192:off"});
  nimba({"make-midi", "B.MID", "--format", "1", "0:note", "576:off", "track", "0:note", "576:off"});
  const std::string sizes[] = {std::to_string(box_.read_file("A.MID").size()),
                               std::to_string(box_.read_file("B.MID").size())};
  const std::string ends[] = {"midi music: A.MID, " + sizes[0] + " bytes, ended, 1000 ms of 1000",
                              "midi music: B.MID, " + sizes[1] + " bytes, playing, "};
  // How long a load takes when nothing stops it: the kills land anywhere up to twice that.
  auto started = std::chrono::steady_clock::now();
  const int WHOLE = 5;
  for (int i = 0; i < WHOLE; i++) {
    Result load = run("music", {"/DEBUG", "/STOP", i % 2 == 0 ? "/START:A.MID" : "/START:B.MID"});
    ASSERT_EQ(load.status, 0) << describe(load);
  }
  long whole_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count() /
                                    WHOLE);
  std::mt19937 random(18);
  const int KILLS = 500;
  for (int i = 0; i < KILLS; i++) {
    run_and_kill(box_, "music", {"/STOP", i % 2 == 0 ? "/START:A.MID" : "/START:B.MID"},
                 static_cast<long>(random() % (2 * whole_us + 1)));
    // Whichever file the state names, its copy is that file: played again from the start, it
    // lasts as long as that file does.
    Result restart = run("music", {"/DEBUG", "/START"});
    ASSERT_EQ(restart.status, 0) << "after kill " << i << "\n" << describe(restart);
    nimba({"advance", "2000"});
    std::string music = status_line("midi music:");
    ASSERT_TRUE(music == ends[0] || music.rfind(ends[1], 0) == 0)
        << "after kill " << i << ": " << music;
  }
}

TEST_F(StateFile, WhatARunPrintsAfterItsCallsIsSeenOnlyOnceTheyAreWritten) {
  // A change, then looks that print long after it: a signal that ends the run anywhere shows
  // the change's line only when the change was written.
  Words words = {"SETVOL", "MASTER", ""};
  for (int i = 0; i < 80; i++) {
    words.insert(words.end(), {"GET", "MASTER"});
  }
  // How long a run takes when nothing stops it: the signals land anywhere up to twice that.
  words[2] = "9";
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run("mixctl", words).status, 0);
  long whole_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count());
  std::mt19937 random(21);
  int shown = 0;
  int hidden = 0;
  for (int i = 0; i < 120; i++) {
    const std::string level = std::to_string(10 + i);
    words[2] = level;
    Input terminate;
    terminate.delay_ms = static_cast<int>(random() % (2 * whole_ms + 1));
    terminate.signal_number = SIGTERM;
    Result result = run("mixctl", words, terminate);
    bool said = result.out.find("MASTER volume set to: " + level + ",") != std::string::npos;
    Result look = run("mixctl", {"GET", "MASTER"});
    bool written = look.out.find("L:" + level + " ") != std::string::npos;
    if (said) {
      EXPECT_TRUE(written) << "run " << i << " said so, but the state has\n" << describe(look);
    }
    shown += said;
    hidden += !written;
  }
  EXPECT_GT(shown, 0);
  EXPECT_GT(hidden, 0);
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

// `nimba status` runs as often as a look of mixctl: loading the shared C++ runtime (and the
// libraries that the OPL3 emulator brings) would cost it more than all the rest.
TEST(StartUp, NimbaLoadsNoCxxRuntime) {
  std::vector<std::string> libraries = needed_libraries("nimba");
  for (const std::string& library : libraries) {
    if (library.rfind("libasan", 0) == 0) {
      GTEST_SKIP() << "the sanitizers' runtime brings its own libraries";
    }
    // The C library, its mathematics, and the loader itself, which is always there.
    EXPECT_TRUE(library == "libc.so.6" || library == "libm.so.6" ||
                library.rfind("ld-linux", 0) == 0)
        << library;
  }
}

}  // namespace

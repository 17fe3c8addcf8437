// The Linux stand-in driver's state file and its clock.
#include "platform/hosted/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Keeps the driver's state in one checksummed file shared by processes. state_update does the
// changing: under a lock it reads the file, lets the caller's function alter the state in memory,
// and replaces the file by rename if any byte differs. state_load only reads, without the lock,
// and falls back on state_update when there is no file yet. Both copy the state's clock offset
// into this global, which nimba_now_ms adds to the system clock, so the offset is right only after
// one of them has run.
int64_t state_clock_offset_ms;

namespace {

const char STATE_MAGIC[8] = {'N', 'I', 'M', 'B', 'A', 'S', 'T', '1'};
const uint32_t STATE_VERSION = 1;

// The file: this header, then the HostedState as it lies in memory.
struct StateHeader {
  // The body is raw memory, so its layout is part of the format. A changed size is refused through
  // body_size, but fields rearranged within the same size are caught only if STATE_VERSION is
  // raised.
  char magic[8];
  uint32_t version;
  uint32_t body_size;
  uint32_t checksum;  // FNV-1a of the body
  uint32_t reserved;
};

uint32_t checksum(const uint8_t* bytes, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; i++) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return hash;
}

// Zeroing the header first keeps `reserved` at 0, so equal states give equal bytes; state_update
// relies on this to detect changes. Padding inside the state is compared and checksummed too.
std::vector<uint8_t> serialize(const HostedState& state) {
  StateHeader header;
  memset(&header, 0, sizeof header);
  memcpy(header.magic, STATE_MAGIC, sizeof header.magic);
  header.version = STATE_VERSION;
  header.body_size = sizeof state;
  header.checksum = checksum(reinterpret_cast<const uint8_t*>(&state), sizeof state);
  std::vector<uint8_t> bytes(sizeof header + sizeof state);
  memcpy(bytes.data(), &header, sizeof header);
  memcpy(bytes.data() + sizeof header, &state, sizeof state);
  return bytes;
}

// "/a/b/state" gives "/a/b", "/state" gives "/", and a bare "state" gives ".".
std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `folder` and the folders above it that are missing.
bool make_folders(const std::string& folder) {
  // Starting at 1 skips the leading slash, which would otherwise give an empty name. "/a/b" tries
  // "/a", then "/a/b"; folders that already exist count as success.
  for (size_t at = 1; at <= folder.size(); at++) {
    if (at == folder.size() || folder[at] == '/') {
      std::string part = folder.substr(0, at);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "nimba: %s\n", message.c_str());
  exit(STATE_EXIT_STATUS);
}

std::string path_or_fail() {
  std::string error;
  std::string path = state_file_path(&error);
  if (path.empty()) {
    fail(error);
  }
  return path;
}

bool read_all(int fd, std::vector<uint8_t>* bytes) {
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
}

// write may take fewer bytes than asked, so the loop goes on from `done` until all are out.
bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

std::string remedy() {
  return "; move it away or delete it, then run 'nimba load'";
}

}  // namespace

std::string state_file_path(std::string* error) {
  const char* named = getenv("NIMBA_STATE");
  if (named != nullptr && named[0] != '\0') {
    return named;
  }
  const char* xdg = getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is passed over and HOME is tried; an empty NIMBA_STATE counts as
  // unset.
  if (xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/nimba/state";
  }
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/state/nimba/state";
  }
  *error = "no state file: set NIMBA_STATE or HOME";
  return "";
}

StateRead state_file_read(const std::string& path, HostedState* state, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return STATE_READ_MISSING;
    }
    *error = "cannot read state file '" + path + "': " + strerror(errno);
    return STATE_READ_BAD;
  }
  std::vector<uint8_t> bytes;
  bool read_ok = read_all(fd, &bytes);
  close(fd);
  if (!read_ok) {
    *error = "cannot read state file '" + path + "': " + strerror(errno);
    return STATE_READ_BAD;
  }
  StateHeader header;
  std::string problem;
  // The magic comes first, so a foreign file is reported as such whatever its length. Fewer than 8
  // bytes is bad magic; 8 to 23 bytes with the right magic is too short for the 24-byte header.
  if (bytes.size() < sizeof STATE_MAGIC || memcmp(bytes.data(), STATE_MAGIC, sizeof STATE_MAGIC)) {
    problem = "is not a NIMBA state file (bad magic)";
  } else if (bytes.size() < sizeof header) {
    problem = "is too short to be a NIMBA state file";
  } else {
    memcpy(&header, bytes.data(), sizeof header);
    if (header.version != STATE_VERSION) {
      problem = "has version " + std::to_string(header.version) + ", not " +
                std::to_string(STATE_VERSION);
    } else if (header.body_size != sizeof *state || bytes.size() != sizeof header + sizeof *state) {
      problem = "has the wrong size";
    } else if (checksum(bytes.data() + sizeof header, sizeof *state) != header.checksum) {
      problem = "is damaged (bad checksum)";
    }
  }
  if (!problem.empty()) {
    *error = "state file '" + path + "' " + problem + remedy();
    return STATE_READ_BAD;
  }
  // Reached only when all checks pass; on any other result *state keeps its former content.
  memcpy(state, bytes.data() + sizeof header, sizeof *state);
  return STATE_READ_OK;
}

bool state_file_write(const std::string& path, const HostedState& state, std::string* error) {
  // The process id keeps two processes from sharing a temporary file. Readers see either the old
  // file or the new one, never a half-written one.
  std::string temp = path + ".tmp." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot write state file '" + temp + "': " + strerror(errno);
    return false;
  }
  bool written = write_all(fd, serialize(state));
  // close and unlink may change errno, so the first failure's value is kept for the message. A
  // failing close counts as a failed write and prevents the rename.
  int saved = errno;
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    if (written) {
      saved = errno;
    }
    unlink(temp.c_str());
    *error = "cannot write state file '" + path + "': " + strerror(saved);
    return false;
  }
  return true;
}

void state_fresh(HostedState* state) {
  // Clears padding as well, so no stray memory reaches the file or its checksum.
  memset(state, 0, sizeof *state);
  state_clock_offset_ms = 0;
  NimbaOptions options = nimba_default_options();
  nimba_load(&state->nimba, &options);
}

void state_update(HostedState* state, const std::function<void(HostedState*)>& apply) {
  std::string path = path_or_fail();
  // The lock has a file of its own because the rename replaces the state file: a lock on that
  // would stay with the old one.
  std::string lock_path = path + ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0 && errno == ENOENT) {
    // The first use: the folder of the file may not exist yet.
    if (!make_folders(folder_of(path))) {
      fail("cannot create the folder of state file '" + path + "': " + strerror(errno));
    }
    lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }
  if (lock < 0) {
    fail("cannot open lock file '" + lock_path + "': " + strerror(errno));
  }
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      fail("cannot lock '" + lock_path + "': " + strerror(errno));
    }
  }
  std::string error;
  std::vector<uint8_t> before;
  switch (state_file_read(path, state, &error)) {
    case STATE_READ_OK:
      before = serialize(*state);
      // Set before `apply`, so that clock reads inside it use the file's offset; set again
      // afterwards because `apply` may move it.
      state_clock_offset_ms = state->clock_offset_ms;
      break;
    case STATE_READ_MISSING:
      state_fresh(state);
      break;
    case STATE_READ_BAD:
      fail(error);
  }
  apply(state);
  state_clock_offset_ms = state->clock_offset_ms;
  // With no file at the start, `before` is empty and differs from any state, so a fresh state is
  // written even if `apply` does nothing.
  if (serialize(*state) != before && !state_file_write(path, *state, &error)) {
    fail(error);
  }
  // Closing the descriptor releases the lock. Where fail() ends the process earlier, the kernel
  // does so.
  close(lock);
}

void state_load(HostedState* state) {
  std::string path = path_or_fail();
  std::string error;
  switch (state_file_read(path, state, &error)) {
    case STATE_READ_OK:
      state_clock_offset_ms = state->clock_offset_ms;
      return;
    case STATE_READ_MISSING:
      // The empty function changes nothing; the call is made to create the file under the lock. If
      // another process has created it meanwhile, that one is read instead.
      state_update(state, [](HostedState*) {});
      return;
    case STATE_READ_BAD:
      fail(error);
  }
}

int64_t state_clock_ms(int64_t offset_ms) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // 5 s and 250000000 ns with an offset of 1000 give 5000 + 250 + 1000 = 6250.
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + offset_ms;
}

uint32_t nimba_now_ms(void) {
  // Keeps the low 32 bits, so the value wraps to 0 about every 49.7 days.
  return static_cast<uint32_t>(state_clock_ms(state_clock_offset_ms));
}

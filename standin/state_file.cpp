// The Linux stand-in driver's state file: checked reads, one transaction per call under a lock
// beside the file, and writes that no planted file or link can redirect.
#include "state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "music_output.h"
#include "music_store.h"

namespace {

const char STATE_MAGIC[8] = {'N', 'I', 'M', 'B', 'A', 'S', 'T', '1'};
const uint32_t STATE_VERSION = 2;

struct StateHeader {
  char magic[8];
  uint32_t version;
  uint32_t body_size;
  uint64_t checksum;  // of the body, see checksum()
};
static_assert(sizeof(StateHeader) == STATE_HEADER_SIZE, "the header has its fixed size");

const size_t PATH_SIZE = 4096;

// What a user can do about a file that is not a good state file.
const char REMEDY[] = "; move it away or delete it, then run 'nimba load'";

// A loaded driver whose stored clock lags this far behind is written back even by a call that
// changes nothing else, so that the time between two writes never reaches the 2^31 ms that the
// model reads as its clock going back.
const uint32_t CLOCK_REFRESH_MS = 0x40000000UL;

// A look whose bringing up to the clock took more of the model's steps than this (see
// model_steps) writes the state back as a checkpoint, so that however long music plays with
// nothing else written, the next look replays only what came after it.
const uint32_t CHECKPOINT_STEPS = 1024;

// Over 64-bit words: each step (xor, multiply by an odd number, fold the high half into the low)
// can be undone, so a change in any one word always changes the sum.
uint64_t checksum(const uint8_t* bytes, size_t size) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    memcpy(&word, bytes + at, sizeof word);
    hash = (hash ^ word) * 0x100000001B3ULL;
    hash ^= hash >> 32;
  }
  for (; at < size; at++) {
    hash = (hash ^ bytes[at]) * 0x100000001B3ULL;
  }
  return hash;
}

[[noreturn]] void fail(const char* format, ...) {
  fprintf(stderr, "%s: ", program_invocation_short_name);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(STATE_EXIT_STATUS);
}

// The names one transaction works with: the file (a symbolic link resolved), its lock beside it,
// its folder and its last component.
struct StatePaths {
  char file[PATH_SIZE];
  char lock[PATH_SIZE];
  char folder[PATH_SIZE];
  const char* base;
  bool found;  // the file exists; `info` is its status
  struct stat info;
};

// `first` and `second` joined into `out`; false when they do not fit.
bool join(char* out, const char* first, const char* second) {
  size_t first_length = strlen(first);
  size_t second_length = strlen(second);
  if (first_length + second_length >= PATH_SIZE) {
    return false;
  }
  memmove(out, first, first_length);
  memcpy(out + first_length, second, second_length + 1);
  return true;
}

void resolve_paths(StatePaths* paths) {
  const char* named = state_file_path();
  if (named == nullptr) {
    fail("no state file: set NIMBA_STATE or HOME (to a name of at most %zu bytes)", PATH_SIZE - 16);
  }
  struct stat& info = paths->info;
  bool& found = paths->found;
  found = lstat(named, &info) == 0;
  if (found && S_ISLNK(info.st_mode)) {
    // Resolved once: the real file is read and replaced, the link stays.
    char real[PATH_MAX];
    if (realpath(named, real) == nullptr) {
      fail("state file '%s' is a symbolic link that leads to no file (%s)", named, strerror(errno));
    }
    if (strlen(real) + 16 >= PATH_SIZE) {
      fail("state file '%s' leads to a name too long", named);
    }
    join(paths->file, real, "");
    found = stat(paths->file, &info) == 0;
  } else {
    join(paths->file, named, "");
  }
  // Nothing is made beside a file that is no state file at all (a device, a FIFO).
  if (found && !S_ISREG(info.st_mode)) {
    fail("state file '%s' is not a regular file%s", paths->file, REMEDY);
  }
  // state_file_path's limit leaves room for the lock's and the temporary file's suffixes.
  join(paths->lock, paths->file, ".lock");
  const char* slash = strrchr(paths->file, '/');
  if (slash == nullptr) {
    join(paths->folder, ".", "");
    paths->base = paths->file;
  } else {
    size_t length = slash == paths->file ? 1 : static_cast<size_t>(slash - paths->file);
    memcpy(paths->folder, paths->file, length);
    paths->folder[length] = '\0';
    paths->base = slash + 1;
  }
}

// Creates `folder` and the folders above it that are missing.
bool make_folders(const char* folder) {
  char part[PATH_SIZE];
  size_t length = strlen(folder);
  for (size_t at = 1; at <= length; at++) {
    if (at == length || folder[at] == '/') {
      memcpy(part, folder, at);
      part[at] = '\0';
      if (mkdir(part, 0777) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

// The lock file stays open for the process's later calls; a child made by fork opens its own,
// since a lock belongs to the open file that the parent shares with it.
int lock_fd = -1;
char lock_path[PATH_SIZE];
int lock_errno = 0;  // why the lock file could not be opened, when lock_fd is -1
bool fork_watched = false;

// In a child after fork: the parent's lock file is no longer this process's to lock.
void forget_lock(void) {
  if (lock_fd >= 0) {
    close(lock_fd);
    lock_fd = -1;
  }
}

int open_lock(const StatePaths& paths) {
  if (lock_fd >= 0 && strcmp(lock_path, paths.lock) == 0) {
    return lock_fd;
  }
  if (!fork_watched) {
    pthread_atfork(nullptr, nullptr, forget_lock);
    fork_watched = true;
  }
  forget_lock();
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = open(paths.lock, O_RDWR | O_CREAT | flags, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The first use: the folder of the file may not exist yet.
    if (!make_folders(paths.folder)) {
      fail("cannot create the folder of state file '%s': %s", paths.file, strerror(errno));
    }
    fd = open(paths.lock, O_RDWR | O_CREAT | flags, 0666);
  }
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A folder or lock file that this user may not write: a lock for reading still works, and
    // without a lock file reads are still whole, since every write is a rename.
    int denied = errno;
    fd = open(paths.lock, O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT) {
      errno = denied;
    }
  }
  if (fd < 0 && errno == ELOOP) {
    fail("lock file '%s' is a symbolic link%s", paths.lock, REMEDY);
  }
  lock_errno = fd < 0 ? errno : 0;
  struct stat info;
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    fail("lock file '%s' is not a regular file%s", paths.lock, REMEDY);
  }
  lock_fd = fd;
  join(lock_path, paths.lock, "");
  return fd;
}

void take_lock(const StatePaths& paths, int fd, int how) {
  while (fd >= 0 && flock(fd, how) != 0) {
    if (errno != EINTR) {
      fail("cannot lock '%s': %s", paths.lock, strerror(errno));
    }
  }
}

// The file as read: its bytes (one more than a state file has, to tell a longer one), its size
// and its status; `missing` when there is none.
struct FileImage {
  bool missing;
  size_t size;
  struct stat info;
  uint8_t bytes[STATE_FILE_SIZE + 1];
};

// The state file last read by a look, kept open so that its inode cannot be reused while this
// process still counts on it.
int held_fd = -1;
char held_path[PATH_SIZE];

// Reads the file into `image`; with `hold` its descriptor stays open as held_fd.
void read_file(const StatePaths& paths, FileImage* image, bool hold) {
  image->missing = false;
  image->size = 0;
  // Not blocking: a FIFO put in the file's place must not hang the program in open().
  int fd = open(paths.file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      image->missing = true;
      return;
    }
    fail("cannot read state file '%s': %s", paths.file, strerror(errno));
  }
  if (fstat(fd, &image->info) != 0) {
    fail("cannot read state file '%s': %s", paths.file, strerror(errno));
  }
  if (!S_ISREG(image->info.st_mode)) {
    fail("state file '%s' is not a regular file%s", paths.file, REMEDY);
  }
  // The size decides how much is read, at most one byte more than a state file has.
  size_t want = image->info.st_size > static_cast<off_t>(STATE_FILE_SIZE)
                    ? STATE_FILE_SIZE + 1
                    : static_cast<size_t>(image->info.st_size);
  while (image->size < want) {
    ssize_t got = read(fd, image->bytes + image->size, want - image->size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      fail("cannot read state file '%s': %s", paths.file, strerror(errno));
    }
    if (got == 0) {
      break;
    }
    image->size += static_cast<size_t>(got);
  }
  if (!hold) {
    close(fd);
    return;
  }
  if (held_fd >= 0) {
    close(held_fd);
  }
  held_fd = fd;
  join(held_path, paths.file, "");
}

// Whether the file is still the one held, unchanged: the same inode (which cannot have been
// reused while held), size and times. Every writer of this program replaces the file by a
// rename, so a write always shows as another inode.
bool still_held(const StatePaths& paths, const FileImage& image) {
  const struct stat& now = paths.info;
  const struct stat& then = image.info;
  return held_fd >= 0 && paths.found && !image.missing && strcmp(held_path, paths.file) == 0 &&
         now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

bool same_image(const FileImage& a, const FileImage& b) {
  return a.missing == b.missing && a.size == b.size && memcmp(a.bytes, b.bytes, a.size) == 0;
}

// Removes what killed runs left: temporary files beside the state file. Only a writer holding
// the exclusive lock calls this, after its call is done, and only such a writer makes them, so
// none is in use.
void remove_stale_temporaries(const StatePaths& paths) {
  // The state's own, and those of the MIDI file kept beside it (STATE.midi).
  char prefixes[2][PATH_SIZE];
  join(prefixes[0], paths.base, ".tmp.");
  join(prefixes[1], paths.base, ".midi.tmp.");
  DIR* folder = opendir(paths.folder);
  if (folder == nullptr) {
    return;
  }
  for (struct dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
    for (const char* prefix : prefixes) {
      size_t length = strlen(prefix);
      if (strncmp(entry->d_name, prefix, length) == 0 && entry->d_name[length] != '\0') {
        unlinkat(dirfd(folder), entry->d_name, 0);
      }
    }
  }
  closedir(folder);
}

bool write_all(int fd, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, bytes + done, size - done);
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

// Writes `state` through a new temporary file in the same folder, created exclusively (so no
// planted file or link is followed), with the mode of the file it replaces, then renamed over
// it. On failure nothing has changed; the result says so and errno why.
bool write_file(const StatePaths& paths, const FileImage& before, const HostedState* state) {
  remove_stale_temporaries(paths);
  char temp[PATH_SIZE];
  join(temp, paths.file, ".tmp.XXXXXX");
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  mode_t mode;
  if (before.missing) {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    mode = before.info.st_mode & 07777;
    if (before.info.st_uid != geteuid() || before.info.st_gid != getegid()) {
      // Only a privileged writer can keep another owner; anyone else makes the file theirs.
      if (fchown(fd, before.info.st_uid, before.info.st_gid) != 0) {
        errno = 0;
      }
    }
  }
  static uint8_t bytes[STATE_FILE_SIZE];
  state_encode(state, bytes);
  bool done = fchmod(fd, mode) == 0 && write_all(fd, bytes, sizeof bytes);
  int saved = errno;
  if (close(fd) != 0 && done) {
    done = false;
    saved = errno;
  }
  if (done && rename(temp, paths.file) != 0) {
    done = false;
    saved = errno;
  }
  if (!done) {
    unlink(temp);
    errno = saved;
  }
  return done;
}

// The clock of the transaction under way: the real time read once at its start, plus the clock
// offset of the state being worked on.
int64_t frozen_real_ms = 0;
const HostedState* clock_state = nullptr;

int64_t real_time_ms() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The state of `image`, a fresh driver when the file is missing; a bad file ends the program.
void decode_image(const StatePaths& paths, const FileImage& image, HostedState* state) {
  if (image.missing) {
    memset(state, 0, sizeof *state);
    clock_state = state;
    NimbaOptions options = nimba_default_options();
    nimba_load(&state->nimba, &options);
    return;
  }
  const char* problem = state_decode(image.bytes, image.size, state);
  if (problem != nullptr) {
    fail("state file '%s' %s%s", paths.file, problem, REMEDY);
  }
}

// The model's steps that the last call's bringing up to the clock took.
uint32_t sync_steps = 0;

// Runs one call on the state as read: brought up to the clock into *synced, then the call's
// work on a copy of that in *done.
void run_call(const HostedState& read, HostedState* synced, HostedState* done, StateApply apply,
              void* context) {
  // The MIDI file kept beside the state belongs to the state as read now.
  music_store_forget();
  *synced = read;
  clock_state = synced;
  uint32_t steps = model_steps;
  if (synced->nimba.loaded) {
    nimba_sync(&synced->nimba);
  }
  sync_steps = model_steps - steps;
  *done = *synced;
  clock_state = done;
  if (apply != nullptr) {
    apply(done, context);
  }
}

// Whether the call changed more than the time does; a missing file is always written.
bool must_write(const FileImage& image, const HostedState& synced, const HostedState& done) {
  return image.missing || memcmp(&done, &synced, sizeof done) != 0;
}

// Whether a state that changed only with the time is better written back: its stored clock has
// fallen far behind, or bringing it up to the clock took many steps (a checkpoint).
bool worth_writing_back(const HostedState& read, const HostedState& synced) {
  return read.nimba.loaded && (synced.nimba.last_ms - read.nimba.last_ms >= CLOCK_REFRESH_MS ||
                               sync_steps >= CHECKPOINT_STEPS);
}

// The names of the transaction under way, while `paths_held`.
StatePaths current_paths;
bool paths_held = false;

// One transaction. A look first reads under the shared lock, and takes the exclusive one only
// when the call turns out to change more than the time; a change takes it at once, so that what
// a call does beside the state (the MIDI file kept next to it) happens under it only.
void transaction(HostedState* state, StateApply apply, void* context, bool look_first) {
  StatePaths& paths = current_paths;
  static FileImage first;
  static FileImage second;
  // The state of the last look, as read and checked then; valid while its file is held.
  static HostedState held;
  static HostedState reread;
  static HostedState synced;
  resolve_paths(&paths);
  paths_held = true;
  int lock = open_lock(paths);
  const HostedState* read = &held;
  bool fresh = true;  // the exclusive lock is held and the file must be read again
  if (look_first) {
    take_lock(paths, lock, LOCK_SH);
    frozen_real_ms = real_time_ms();
    if (!still_held(paths, first)) {
      read_file(paths, &first, true);
      decode_image(paths, first, &held);
    }
    run_call(held, &synced, state, apply, context);
    if (!must_write(first, synced, *state) && (lock < 0 || !worth_writing_back(held, synced))) {
      take_lock(paths, lock, LOCK_UN);
      clock_state = nullptr;
      paths_held = false;
      return;
    }
    if (lock < 0) {
      fail("cannot open lock file '%s': %s", paths.lock, strerror(lock_errno));
    }
    // From shared to exclusive: another writer may come in between, so the file is read again
    // and, when it changed, the call runs again on what it holds now.
    take_lock(paths, lock, LOCK_EX);
    read_file(paths, &second, false);
    fresh = !same_image(first, second);
  } else {
    if (lock < 0) {
      fail("cannot open lock file '%s': %s", paths.lock, strerror(lock_errno));
    }
    take_lock(paths, lock, LOCK_EX);
    read_file(paths, &second, false);
  }
  if (fresh) {
    frozen_real_ms = real_time_ms();
    decode_image(paths, second, &reread);
    read = &reread;
    run_call(reread, &synced, state, apply, context);
  }
  bool needed = must_write(second, synced, *state);
  // Writing back a lagging clock or a checkpoint alone is a courtesy that may fail.
  if ((needed || worth_writing_back(*read, synced)) && !write_file(paths, second, state) &&
      needed) {
    fail("cannot write state file '%s': %s", paths.file, strerror(errno));
  }
  take_lock(paths, lock, LOCK_UN);
  clock_state = nullptr;
  paths_held = false;
}

}  // namespace

const char* state_file_real_path(void) {
  if (!paths_held) {
    resolve_paths(&current_paths);
  }
  return current_paths.file;
}

void state_encode(const HostedState* state, uint8_t bytes[STATE_FILE_SIZE]) {
  StateHeader header;
  memset(&header, 0, sizeof header);
  memcpy(header.magic, STATE_MAGIC, sizeof header.magic);
  header.version = STATE_VERSION;
  header.body_size = sizeof *state;
  memcpy(bytes + sizeof header, state, sizeof *state);
  header.checksum = checksum(bytes + sizeof header, sizeof *state);
  memcpy(bytes, &header, sizeof header);
}

const char* state_decode(const uint8_t* bytes, size_t size, HostedState* state) {
  static char problem[96];
  StateHeader header;
  if (size == 0) {
    return "is empty";
  }
  if (memcmp(bytes, STATE_MAGIC, size < sizeof STATE_MAGIC ? size : sizeof STATE_MAGIC) != 0) {
    return "is not a NIMBA state file (bad magic)";
  }
  if (size < sizeof header) {
    return "is too short to be a NIMBA state file";
  }
  memcpy(&header, bytes, sizeof header);
  if (header.version != STATE_VERSION) {
    snprintf(problem, sizeof problem, "has version %u, not %u", header.version, STATE_VERSION);
    return problem;
  }
  if (header.body_size != sizeof *state || size != STATE_FILE_SIZE) {
    return "has the wrong size";
  }
  if (checksum(bytes + sizeof header, sizeof *state) != header.checksum) {
    return "is damaged (bad checksum)";
  }
  static HostedState candidate;
  memcpy(&candidate, bytes + sizeof header, sizeof candidate);
  const char* field = state_check(&candidate);
  if (field != nullptr) {
    snprintf(problem, sizeof problem, "holds a value out of range (%s)", field);
    return problem;
  }
  *state = candidate;
  return nullptr;
}

const char* state_file_path(void) {
  // Short enough that the lock's and the temporary file's suffixes still fit.
  static char path[PATH_SIZE - 16];
  const char* named = getenv("NIMBA_STATE");
  const char* xdg = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  size_t fits;
  if (named != nullptr && named[0] != '\0') {
    fits = static_cast<size_t>(snprintf(path, sizeof path, "%s", named));
  } else if (xdg != nullptr && xdg[0] == '/') {
    fits = static_cast<size_t>(snprintf(path, sizeof path, "%s/nimba/state", xdg));
  } else if (home != nullptr && home[0] != '\0') {
    fits = static_cast<size_t>(snprintf(path, sizeof path, "%s/.local/state/nimba/state", home));
  } else {
    return nullptr;
  }
  return fits < sizeof path ? path : nullptr;
}

void state_call(HostedState* state, StateApply apply, void* context) {
  transaction(state, apply, context, true);
}

void state_change(HostedState* state, StateApply apply, void* context) {
  transaction(state, apply, context, false);
}

uint32_t nimba_now_ms(void) {
  int64_t now =
      clock_state != nullptr ? frozen_real_ms + clock_state->clock_offset_ms : real_time_ms();
  return static_cast<uint32_t>(static_cast<uint64_t>(now));
}

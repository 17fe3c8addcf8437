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
#include <unistd.h>

#include "clock.h"
#include "music_output.h"
#include "music_store.h"
#include "state_layout.h"
#include "system_time.h"

namespace {

const char STATE_MAGIC[8] = {'N', 'I', 'M', 'B', 'A', 'S', 'T', '1'};

// The versions only rise, each with a layout of its own, and the last is the layout stored.
constexpr bool layouts_in_order() {
  for (size_t i = 1; i < STATE_LAYOUT_COUNT; i++) {
    if (STATE_LAYOUTS[i].version <= STATE_LAYOUTS[i - 1].version) {
      return false;
    }
    for (size_t j = 0; j < i; j++) {
      if (STATE_LAYOUTS[i].fingerprint == STATE_LAYOUTS[j].fingerprint) {
        return false;
      }
    }
  }
  return true;
}
static_assert(layouts_in_order(), "STATE_LAYOUTS: each row has a higher version and a new layout");
static_assert(state_layout::Check<state_layout::Layout<HostedState>::fingerprint,
                                  STATE_LAYOUTS[STATE_LAYOUT_COUNT - 1].fingerprint>::holds,
              "the layout stored is the one recorded for STATE_VERSION");

struct StateHeader {
  char magic[8];
  uint32_t version;
  uint32_t body_size;
  uint64_t checksum;  // of the body, see checksum()
};
static_assert(sizeof(StateHeader) == STATE_HEADER_SIZE, "the header has its fixed size");

const size_t PATH_SIZE = 4096;

// What a user can do about a file that is not a good state file, and about one whose contents
// are refused.
const char REMEDY[] = "; move it away or delete it, then run 'nimba load'";
const char REFUSED_REMEDY[] = "; 'nimba load' or 'nimba reset' replaces it";

// A wait for the lock says so after the first of these, and gives up after the second; it tries
// again after each pause.
const uint32_t LOCK_SAY_MS = 1000;
const uint32_t LOCK_GIVE_UP_MS = 10000;
const uint32_t LOCK_PAUSE_MS = 10;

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

void forget_run(void);

[[noreturn]] void fail(const char* format, ...) {
  // What a held run changed is dropped: the file stays as it was.
  forget_run();
  fprintf(stderr, "%s: ", program_invocation_short_name);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(STATE_EXIT_STATUS);
}

// The names one transaction works with: the file's name as given, the file (a symbolic link
// resolved), and beside the name given its lock, its folder and its last component.
struct StatePaths {
  char given[PATH_SIZE];
  char file[PATH_SIZE];
  char lock[PATH_SIZE];
  char folder[PATH_SIZE];
  const char* base;
  bool found;  // the file exists; `info` is its status
  struct stat info;
};

// Whether a file of this owner may be trusted: this user's own, or root's.
bool trusted(const struct stat& info) {
  return info.st_uid == geteuid() || info.st_uid == 0;
}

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
  join(paths->given, named, "");
  struct stat& info = paths->info;
  bool& found = paths->found;
  found = lstat(named, &info) == 0;
  if (found && S_ISLNK(info.st_mode)) {
    // Another user's link could lead anywhere, where nothing may be read or made.
    if (!trusted(info)) {
      fail("state file '%s' is a symbolic link of another user%s", named, REMEDY);
    }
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
  if (found && !trusted(info)) {
    fail("state file '%s' belongs to another user%s", paths->file, REMEDY);
  }
  // state_file_path's limit leaves room for the lock's and the temporary file's suffixes.
  join(paths->lock, paths->given, ".lock");
  const char* slash = strrchr(paths->given, '/');
  if (slash == nullptr) {
    join(paths->folder, ".", "");
    paths->base = paths->given;
  } else {
    size_t length = slash == paths->given ? 1 : static_cast<size_t>(slash - paths->given);
    memcpy(paths->folder, paths->given, length);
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

// The file as read: its bytes (one more than a state file has, to tell a longer one), its size
// and its status; `missing` when there is none.
struct FileImage {
  bool missing;
  size_t size;
  struct stat info;
  uint8_t bytes[STATE_FILE_SIZE + 1];
};

// Everything the state file's code keeps in this process, across its calls and within one.
struct StateFileVariables {
  // The lock file stays open for the process's later calls; a child made by fork opens its
  // own, since a lock belongs to the open file that the parent shares with it.
  int lock_fd = -1;
  char lock_path[PATH_SIZE];
  int lock_errno = 0;  // why the lock file could not be opened, when lock_fd is -1
  bool fork_watched = false;
  // The state file last read by a look, kept open so that its inode cannot be reused while this
  // process still counts on it: the file as read then, and its state as checked then.
  int held_fd = -1;
  char held_path[PATH_SIZE];
  FileImage held_image;
  HostedState held;
  // The transaction under way: its names (while `paths_held`), the file as read under the
  // exclusive lock, its state, and the state brought up to the clock.
  StatePaths paths;
  bool paths_held = false;
  FileImage image;
  HostedState reread;
  HostedState synced;
  // The model's steps that the last call's bringing up to the clock took.
  uint32_t sync_steps = 0;
  // A program's run of calls held under the exclusive lock (state_run): from the call that took
  // the lock on, the calls run on `run_state`, and state_settle writes it once. `image` is the
  // file as read when the lock was taken; `run_needed` whether a call changed more than the
  // time, `run_worth` whether the state is worth writing back all the same.
  bool holding_runs = false;
  bool holding = false;
  // A run of looks under the shared lock, before any call of the run takes the exclusive one:
  // the lock stays held and the looks answer from the state read at the first (`held`).
  bool sharing = false;
  bool run_needed = false;
  bool run_worth = false;
  bool run_own = false;
  bool settle_at_exit = false;
  HostedState run_state;
  // Room for one step at a time: the bytes to write, a state being checked, what is wrong with
  // a file, and the state file's name.
  uint8_t bytes[STATE_FILE_SIZE];
  HostedState candidate;
  char problem[96];
  char path[PATH_SIZE - 16];  // short enough that the lock's and temporaries' suffixes fit
  char spare_name[PATH_SIZE];
};

StateFileVariables vars;

// Drops the run held, unwritten; its lock goes with the process or with the next unlock.
void forget_run(void) {
  vars.holding = false;
  vars.sharing = false;
  music_store_hold_copies(false);
}

// In a child after fork: the parent's lock file is no longer this process's to lock, nor its
// held run this process's to write.
void forget_lock(void) {
  forget_run();
  if (vars.lock_fd >= 0) {
    close(vars.lock_fd);
    vars.lock_fd = -1;
  }
}

int open_lock(const StatePaths& paths) {
  if (vars.lock_fd >= 0 && strcmp(vars.lock_path, paths.lock) == 0) {
    return vars.lock_fd;
  }
  if (!vars.fork_watched) {
    pthread_atfork(nullptr, nullptr, forget_lock);
    vars.fork_watched = true;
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
    // without a lock file reads are still whole, since every write puts a whole file in place
    // by a rename or an exchange (only a read that outlasts two writes could meet the file it
    // opened being written again as the spare).
    int denied = errno;
    fd = open(paths.lock, O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT) {
      errno = denied;
    }
  }
  if (fd < 0 && errno == ELOOP) {
    fail("lock file '%s' is a symbolic link%s", paths.lock, REMEDY);
  }
  vars.lock_errno = fd < 0 ? errno : 0;
  struct stat info;
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    fail("lock file '%s' is not a regular file%s", paths.lock, REMEDY);
  }
  // Another user's lock is theirs to hold for as long as they like.
  if (fd >= 0 && !trusted(info)) {
    fail("lock file '%s' belongs to another user%s", paths.lock, REMEDY);
  }
  vars.lock_fd = fd;
  join(vars.lock_path, paths.lock, "");
  return fd;
}

// Takes the lock `how` (or lets it go), waiting for another program that holds it: after a
// while with a message, and not for ever.
void take_lock(const StatePaths& paths, int fd, int how) {
  int64_t start = system_steady_ms();
  bool said = false;
  while (fd >= 0 && flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      fail("cannot lock '%s': %s", paths.lock, strerror(errno));
    }
    int64_t waited = system_steady_ms() - start;
    if (waited >= LOCK_GIVE_UP_MS) {
      fail("gave up waiting for lock file '%s' after %u s", paths.lock, LOCK_GIVE_UP_MS / 1000);
    }
    if (!said && waited >= LOCK_SAY_MS) {
      fprintf(stderr, "%s: waiting for lock file '%s', which another program holds\n",
              program_invocation_short_name, paths.lock);
      said = true;
    }
    system_pause_ms(LOCK_PAUSE_MS);
  }
}

// Reads the file into `image`; with `hold` its descriptor stays open as the one held.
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
  if (vars.held_fd >= 0) {
    close(vars.held_fd);
  }
  vars.held_fd = fd;
  join(vars.held_path, paths.file, "");
}

// Whether the file is still the one held, unchanged: the same inode (which cannot have been
// reused while held), size, times and header. A writer replaces the file by a rename, or
// exchanges it with the spare, the state before the last, which it wrote in place: so the held
// inode may come back as the state file with other contents, and the times (in ns, but only as
// fine as the kernel's clock ticks) and the header's checksum of the body tell that apart. Only
// a writer under the exclusive lock writes the spare, and the caller holds the shared one.
bool still_held(const StatePaths& paths, const FileImage& image) {
  const struct stat& now = paths.info;
  const struct stat& then = image.info;
  uint8_t header[STATE_HEADER_SIZE];
  return vars.held_fd >= 0 && paths.found && !image.missing &&
         strcmp(vars.held_path, paths.file) == 0 && now.st_dev == then.st_dev &&
         now.st_ino == then.st_ino && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec &&
         image.size >= sizeof header &&
         pread(vars.held_fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         memcmp(header, image.bytes, sizeof header) == 0;
}

bool same_image(const FileImage& a, const FileImage& b) {
  return a.missing == b.missing && a.size == b.size && memcmp(a.bytes, b.bytes, a.size) == 0;
}

// Removes what killed runs and earlier states left beside the name given: this user's own
// temporary files, and copies of the music that `state`, the state just written, does not name
// (one of each kind is kept as its spare instead, see music_store_spare_of). Only a writer holding
// the exclusive lock calls this, after its state has replaced the last, and only such a writer
// makes them, so none is in use.
void remove_stale_files(const StatePaths& paths, const HostedState* state) {
  size_t length = strlen(paths.base);
  DIR* folder = opendir(paths.folder);
  if (folder == nullptr) {
    return;
  }
  for (struct dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
    if (strncmp(entry->d_name, paths.base, length) != 0) {
      continue;
    }
    const char* suffix = entry->d_name + length;
    bool stale = (strncmp(suffix, ".tmp.", 5) == 0 && suffix[5] != '\0') ||
                 music_store_is_stale(suffix, state);
    struct stat info;
    if (!stale || fstatat(dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_uid != geteuid()) {
      continue;
    }
    // A copy of the music becomes the spare that the next copy is written over, unless a file
    // has that name already.
    const char* spare = music_store_spare_of(suffix);
    if (spare != nullptr && S_ISREG(info.st_mode) && join(vars.spare_name, paths.base, spare) &&
        renameat2(dirfd(folder), entry->d_name, dirfd(folder), vars.spare_name, RENAME_NOREPLACE) ==
            0) {
      continue;
    }
    unlinkat(dirfd(folder), entry->d_name, 0);
  }
  closedir(folder);
}

// Writes `size` bytes at the start of the file `fd`.
bool pwrite_all(int fd, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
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

// The mode a state written in place of `before` gets: that file's, or the default for a new one.
mode_t mode_after(const FileImage& before) {
  if (!before.missing) {
    return before.info.st_mode & 07777;
  }
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Gives `fd`, whose status is `info`, the mode `mode` and the group of the file `before` that it
// replaces (where this user may keep it: the file is this user's own).
bool take_mode(int fd, const struct stat& info, const FileImage& before, mode_t mode) {
  if (!before.missing && info.st_gid != before.info.st_gid &&
      fchown(fd, static_cast<uid_t>(-1), before.info.st_gid) != 0) {
    errno = 0;
  }
  return (info.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

int exchange_names(const char* first, const char* second) {
  return renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}

// Writes the bytes of vars.bytes over the spare, the state that an earlier write replaced, and
// exchanges it with the state file, so that no file is freed and none is made. Only a spare that
// is this user's regular file, of one link and a state file's size, is written (opened without
// following a link or making anything); a torn one is harmless, since it is written whole before
// every exchange. False when there is no such spare or the exchange fails: the state file is
// then as it was.
bool write_spare(const StatePaths& paths, const FileImage& before, const char* spare) {
  if (before.missing) {
    return false;
  }
  int fd = open(spare, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  struct stat info;
  bool done = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
              info.st_nlink == 1 && info.st_size == static_cast<off_t>(STATE_FILE_SIZE) &&
              take_mode(fd, info, before, mode_after(before)) &&
              pwrite_all(fd, vars.bytes, sizeof vars.bytes);
  if (close(fd) != 0) {
    done = false;
  }
  return done && state_exchange(spare, paths.file) == 0;
}

// Puts the file written at `temp` in the state file's place: exchanged with it, and the state
// it replaces renamed to the spare (over a spare that is this user's own, never over another
// user's file; else it is removed). A run killed in between leaves the old state as a temporary
// file, which the next writer removes. Where the exchange fails (a file system without it:
// EINVAL, ENOSYS, EXDEV), a rename, which frees the old state.
bool put_in_place(const StatePaths& paths, const FileImage& before, const char* temp,
                  const char* spare) {
  if (before.missing || state_exchange(temp, paths.file) != 0) {
    return rename(temp, paths.file) == 0;
  }
  struct stat info;
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, spare, RENAME_NOREPLACE) != 0 &&
      !(errno == EEXIST && lstat(spare, &info) == 0 && info.st_uid == geteuid() &&
        rename(temp, spare) == 0)) {
    unlink(temp);
  }
  return true;
}

// Writes `state` in the state file's place, with the mode of the file it replaces: into the
// spare (write_spare), else into a new temporary file beside the name given, created
// exclusively (so no planted file or link is followed), put in place by put_in_place; then
// removes what is stale beside it. On failure the state has not changed; the result says so
// and errno why.
bool write_file(const StatePaths& paths, const FileImage& before, const HostedState* state) {
  char spare[PATH_SIZE];
  join(spare, paths.given, ".spare");
  state_encode(state, vars.bytes);
  if (write_spare(paths, before, spare)) {
    remove_stale_files(paths, state);
    return true;
  }
  char temp[PATH_SIZE];
  join(temp, paths.given, ".tmp.XXXXXX");
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info;
  bool done = fstat(fd, &info) == 0 && take_mode(fd, info, before, mode_after(before)) &&
              pwrite_all(fd, vars.bytes, sizeof vars.bytes);
  int saved = errno;
  if (close(fd) != 0 && done) {
    done = false;
    saved = errno;
  }
  if (done && !put_in_place(paths, before, temp, spare)) {
    done = false;
    saved = errno;
  }
  if (!done) {
    unlink(temp);
    errno = saved;
    return false;
  }
  remove_stale_files(paths, state);
  return true;
}

// Moves a refused state file aside, beside the name given, as STATE.refused (which a file of
// another user's there prevents), and says so; the file is then missing.
void keep_refused(StatePaths* paths, FileImage* image, const char* problem) {
  char refused[PATH_SIZE];
  join(refused, paths->given, ".refused");
  struct stat info;
  if (lstat(refused, &info) == 0 && info.st_uid != geteuid()) {
    fail("cannot keep state file '%s' as '%s': that belongs to another user", paths->file, refused);
  }
  if (rename(paths->file, refused) != 0) {
    fail("cannot keep state file '%s' as '%s': %s", paths->file, refused, strerror(errno));
  }
  fprintf(stderr, "%s: state file '%s' %s; kept as '%s' and replaced\n",
          program_invocation_short_name, paths->file, problem, refused);
  paths->found = false;
  image->missing = true;
}

// The state of `image`, a fresh driver when the file is missing. A file whose contents are
// refused ends the program, or with `replace` is kept aside and counts as missing.
void decode_image(StatePaths* paths, FileImage* image, HostedState* state, bool replace) {
  const char* problem = image->missing ? nullptr : state_decode(image->bytes, image->size, state);
  if (problem != nullptr && !replace) {
    fail("state file '%s' %s%s", paths->file, problem, REFUSED_REMEDY);
  }
  if (problem != nullptr) {
    keep_refused(paths, image, problem);
  }
  if (image->missing) {
    memset(state, 0, sizeof *state);
    clock_follow(state);
    music_store_attach(state);
    NimbaOptions options = nimba_default_options();
    nimba_load(&state->nimba, &options);
  }
}

// Runs one call on the state as read: brought up to the clock into *synced, then the call's
// work on a copy of that in *done.
void run_call(const HostedState& read, HostedState* synced, HostedState* done, StateApply apply,
              void* context) {
  // The MIDI file kept beside the state belongs to the state as read now.
  *synced = read;
  music_store_attach(synced);
  clock_follow(synced);
  uint32_t steps = model_steps;
  if (synced->nimba.loaded) {
    nimba_sync(&synced->nimba);
  }
  vars.sync_steps = model_steps - steps;
  *done = *synced;
  music_store_attach(done);
  clock_follow(done);
  if (apply != nullptr) {
    apply(done, context);
  }
}

// Whether the call changed more than the time does; a missing file is always written.
bool must_write(const FileImage& image, const HostedState& synced, const HostedState& done) {
  return image.missing || memcmp(&done, &synced, sizeof done) != 0;
}

// The clock and the MIDI file's copy follow no state once a transaction is over.
void end_transaction() {
  clock_follow(nullptr);
  music_store_attach(nullptr);
  vars.paths_held = false;
}

// Whether a state that changed only with the time is better written back: its stored clock has
// fallen far behind, or bringing it up to the clock took many steps (a checkpoint).
bool worth_writing_back(const HostedState& read, const HostedState& synced) {
  return read.nimba.loaded && (synced.nimba.last_ms - read.nimba.last_ms >= CLOCK_REFRESH_MS ||
                               vars.sync_steps >= CHECKPOINT_STEPS);
}

void settle_run_at_exit() {
  state_settle();
}

// From now on the calls run on `state`, held under the exclusive lock that the transaction took,
// until state_settle (at the latest at exit).
void begin_run(bool needed, bool worth, bool own, const HostedState& state) {
  vars.holding = true;
  music_store_hold_copies(true);
  vars.run_needed = needed;
  vars.run_worth = worth;
  vars.run_own = own;
  vars.run_state = state;
  if (!vars.settle_at_exit) {
    vars.settle_at_exit = true;
    atexit(settle_run_at_exit);
  }
  // The transaction's names stay, for what the calls keep beside the state.
  clock_follow(nullptr);
  music_store_attach(nullptr);
}

// A call of a held run: on the state the run's calls left, at its own moment, nothing read.
void held_call(HostedState* state, StateApply apply, void* context) {
  clock_begin();
  vars.reread = vars.run_state;
  run_call(vars.reread, &vars.synced, &vars.run_state, apply, context);
  bool needed = must_write(vars.image, vars.synced, vars.run_state);
  if (needed && !vars.run_own) {
    fail("cannot write state file '%s': it belongs to another user", vars.paths.file);
  }
  vars.run_needed = vars.run_needed || needed;
  *state = vars.run_state;
  clock_follow(nullptr);
  music_store_attach(nullptr);
}

// A look of a run of looks under the shared lock kept: on the state read at the run's first
// look, brought up to this call's moment. False, with nothing kept, when it must write.
bool shared_look(HostedState* state, StateApply apply, void* context) {
  clock_begin();
  run_call(vars.held, &vars.synced, state, apply, context);
  bool answered = !must_write(vars.held_image, vars.synced, *state) &&
                  !worth_writing_back(vars.held, vars.synced);
  clock_follow(nullptr);
  music_store_attach(nullptr);
  return answered;
}

// Lets the shared lock of a run of looks go.
void end_sharing() {
  vars.sharing = false;
  music_store_hold_copies(false);
  take_lock(vars.paths, vars.lock_fd, LOCK_UN);
  end_transaction();
}

// One transaction. A look first reads under the shared lock, and takes the exclusive one only
// when the call turns out to change more than the time; a change takes it at once, so that what
// a call does beside the state (the MIDI file kept next to it) happens under it only.
// With `replace`, a refused state is kept aside and the call runs on a fresh driver.
void transaction(HostedState* state, StateApply apply, void* context, bool look_first, bool replace,
                 bool hold) {
  if (vars.holding) {
    held_call(state, apply, context);
    return;
  }
  if (vars.sharing) {
    if (look_first && shared_look(state, apply, context)) {
      return;
    }
    // A call that writes ends the looks' run, and runs as a transaction of its own.
    end_sharing();
  }
  StatePaths& paths = vars.paths;
  FileImage& first = vars.held_image;
  FileImage& second = vars.image;
  HostedState& held = vars.held;
  HostedState& synced = vars.synced;
  resolve_paths(&paths);
  vars.paths_held = true;
  int lock = open_lock(paths);
  const HostedState* read = &held;
  bool fresh = true;  // the exclusive lock is held and the file must be read again
  if (look_first) {
    take_lock(paths, lock, LOCK_SH);
    clock_begin();
    if (!still_held(paths, first)) {
      read_file(paths, &first, true);
      decode_image(&paths, &first, &held, false);
    }
    run_call(held, &synced, state, apply, context);
    if (!must_write(first, synced, *state) && (lock < 0 || !worth_writing_back(held, synced))) {
      if (hold && lock >= 0) {
        // The looks that follow answer from this reading, under the lock kept.
        vars.sharing = true;
        music_store_hold_copies(true);
        clock_follow(nullptr);
        music_store_attach(nullptr);
        return;
      }
      take_lock(paths, lock, LOCK_UN);
      end_transaction();
      return;
    }
    if (lock < 0) {
      fail("cannot open lock file '%s': %s", paths.lock, strerror(vars.lock_errno));
    }
    // From shared to exclusive: another writer may come in between, so the file is read again
    // and, when it changed, the call runs again on what it holds now.
    take_lock(paths, lock, LOCK_EX);
    read_file(paths, &second, false);
    fresh = !same_image(first, second);
  } else {
    if (lock < 0) {
      fail("cannot open lock file '%s': %s", paths.lock, strerror(vars.lock_errno));
    }
    take_lock(paths, lock, LOCK_EX);
    read_file(paths, &second, false);
  }
  if (fresh) {
    clock_begin();
    decode_image(&paths, &second, &vars.reread, replace);
    read = &vars.reread;
    run_call(vars.reread, &synced, state, apply, context);
  }
  bool needed = must_write(second, synced, *state);
  // A state that root keeps is for root alone to write. Writing back a lagging clock or a
  // checkpoint alone is a courtesy that may fail.
  bool own = second.missing || second.info.st_uid == geteuid();
  if (needed && !own) {
    fail("cannot write state file '%s': it belongs to another user", paths.file);
  }
  if (hold) {
    // The lock stays held and the state kept here for the program's next calls.
    begin_run(needed, worth_writing_back(*read, synced), own, *state);
    return;
  }
  if (own && (needed || worth_writing_back(*read, synced)) && !write_file(paths, second, state) &&
      needed) {
    fail("cannot write state file '%s': %s", paths.file, strerror(errno));
  }
  take_lock(paths, lock, LOCK_UN);
  end_transaction();
}

}  // namespace

int (*state_exchange)(const char* first, const char* second) = exchange_names;

const char* state_file_given_path(void) {
  if (!vars.paths_held) {
    resolve_paths(&vars.paths);
  }
  return vars.paths.given;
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
  char* problem = vars.problem;
  const size_t problem_size = sizeof vars.problem;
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
    snprintf(problem, problem_size, "has version %u, not %u", header.version, STATE_VERSION);
    return problem;
  }
  if (header.body_size != sizeof *state || size != STATE_FILE_SIZE) {
    return "has the wrong size";
  }
  if (checksum(bytes + sizeof header, sizeof *state) != header.checksum) {
    return "is damaged (bad checksum)";
  }
  HostedState& candidate = vars.candidate;
  memcpy(&candidate, bytes + sizeof header, sizeof candidate);
  const char* field = state_check(&candidate);
  if (field != nullptr) {
    snprintf(problem, problem_size, "holds a value out of range (%s)", field);
    return problem;
  }
  *state = candidate;
  return nullptr;
}

const char* state_file_path(void) {
  char* path = vars.path;
  const size_t path_size = sizeof vars.path;
  const char* named = getenv("NIMBA_STATE");
  const char* xdg = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  size_t fits;
  if (named != nullptr && named[0] != '\0') {
    fits = static_cast<size_t>(snprintf(path, path_size, "%s", named));
  } else if (xdg != nullptr && xdg[0] == '/') {
    fits = static_cast<size_t>(snprintf(path, path_size, "%s/nimba/state", xdg));
  } else if (home != nullptr && home[0] != '\0') {
    fits = static_cast<size_t>(snprintf(path, path_size, "%s/.local/state/nimba/state", home));
  } else {
    return nullptr;
  }
  return fits < path_size ? path : nullptr;
}

void state_call(HostedState* state, StateApply apply, void* context) {
  transaction(state, apply, context, true, false, false);
}

void state_change(HostedState* state, StateApply apply, void* context) {
  transaction(state, apply, context, false, false, false);
}

void state_replace(HostedState* state, StateApply apply, void* context) {
  transaction(state, apply, context, false, true, false);
}

void state_hold_runs(void) {
  vars.holding_runs = true;
}

void state_run(HostedState* state, StateApply apply, void* context, bool look) {
  transaction(state, apply, context, look, false, vars.holding_runs);
}

bool state_unsettled(void) {
  return vars.holding;
}

void state_settle(void) {
  if (vars.sharing) {
    end_sharing();
  }
  if (!vars.holding) {
    return;
  }
  // Whatever happens from here on, the run is over: a failing write ends the program.
  vars.holding = false;
  music_store_hold_copies(false);
  const StatePaths& paths = vars.paths;
  if (vars.run_own && (vars.run_needed || vars.run_worth) &&
      !write_file(paths, vars.image, &vars.run_state) && vars.run_needed) {
    fail("cannot write state file '%s': %s", paths.file, strerror(errno));
  }
  take_lock(paths, vars.lock_fd, LOCK_UN);
  end_transaction();
}

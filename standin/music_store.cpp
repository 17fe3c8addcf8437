// The Linux host's keeping of the music: the SQX file and the MIDI stream are each written, in one
// go once gathered in memory, over the kind's spare beside the state file (the copy an earlier
// state named, used only when it is this user's regular file of one link, never through a link)
// or else to a temporary file created new, and renamed to a copy of a new number; the process
// that wrote it keeps what it wrote, any other reads the copy a window at a time, where the music
// stands, so that a look reads only the stretch it plays and a whole play reads the copy about
// once. The state names each copy by its number, and the copy it named before stays until the
// new state has replaced the old one (the state file's writer then makes it the spare, or removes
// it), so that a process killed at any moment leaves a state whose copies are there. They change
// only inside a state transaction, under the state file's lock. The MIDI file itself, which a
// load reads only while it merges its tracks, stays in this process's memory.
#include "music_store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "music_output.h"
#include "nimba.h"

namespace {

// Numbers tried for a new copy when one is taken by a file left behind.
const uint32_t NUMBER_TRIES = 64;

// The size of the pieces that the model reads and puts most of the time.
const uint16_t PIECE = 32;

// The room that music of a size not told at the start gets first (see nimba_keep_begin).
const uint32_t FIRST_ROOM = 256 * 1024;

// How much longer than what is written over it the spare may stay.
const uint32_t SPARE_SLACK = 1024 * 1024;

const uint32_t WINDOW_SIZE = MUSIC_WINDOW_SIZE;

// One kind of kept music.
struct Kept {
  // Of the copies, the temporary files and the spare beside the state file; null: kept in
  // memory only.
  const char* copy_suffix;
  const char* temp_suffix;
  const char* spare_suffix;
  // The copy being written: its temporary file, or the spare written over in place.
  char* temp_path;  // of TEMP_PATH_SIZE bytes
  int temp_fd;
  bool temp_is_spare;
  // The number of the copy that a release in this process let go: the next copy is numbered
  // after it, so that the spare, that copy's file, never comes back under the number it had.
  uint32_t released;
  // The copy as this process reads it (of number `read_number`, `copy_size` bytes), with the
  // status of the file it came from: whole in `copy` when this process wrote it, else read
  // through the window, which holds `window_size` bytes from `window_at`. A copy is only ever
  // made by a rename to a name no file has, so another inode means another file; the
  // descriptor stays open so that the inode cannot be reused meanwhile.
  int read_fd;
  uint32_t read_number;
  struct stat read_info;
  uint8_t* copy;
  uint32_t copy_size;
  uint32_t window_at;
  uint32_t window_size;
  uint8_t* window;    // of WINDOW_SIZE bytes
  bool copy_checked;  // the copy was found unchanged since the state was attached
  // What is being kept, gathered here and written to its copy in one go when it is complete;
  // or kept here for good instead (music_store_keep_in_memory, and the MIDI file): the bytes
  // put so far, in room for `memory_room`, which grows as they come.
  uint8_t* memory;
  uint32_t memory_size;
  uint32_t memory_room;
};

// Room for each kind's window and the name of its file being written, apart from the store, so
// that they cost nothing until used (the store itself is set up before the program starts).
const size_t TEMP_PATH_SIZE = PATH_MAX + 32;
uint8_t windows[KEEP_KINDS][WINDOW_SIZE];
char names[KEEP_KINDS][TEMP_PATH_SIZE];
char copy_name[TEMP_PATH_SIZE];

// Everything the store keeps in this process.
struct MusicStore {
  // The state of the call under way, null outside a transaction.
  HostedState* state = nullptr;
  bool in_memory = false;
  // The state file's lock is held across calls: no other process changes the copies meanwhile.
  bool copies_held = false;
  Kept kept[KEEP_KINDS] = {
      {".fm.",
       ".fm.tmp.",
       ".fm.spare",
       names[KEEP_FM],
       -1,
       false,
       0,
       -1,
       0,
       {},
       nullptr,
       0,
       0,
       0,
       windows[KEEP_FM],
       false,
       nullptr,
       0,
       0},
      {".midi.",
       ".midi.tmp.",
       ".midi.spare",
       names[KEEP_MIDI],
       -1,
       false,
       0,
       -1,
       0,
       {},
       nullptr,
       0,
       0,
       0,
       windows[KEEP_MIDI],
       false,
       nullptr,
       0,
       0},
      {nullptr,
       nullptr,
       nullptr,
       names[KEEP_FILE],
       -1,
       false,
       0,
       -1,
       0,
       {},
       nullptr,
       0,
       0,
       0,
       windows[KEEP_FILE],
       false,
       nullptr,
       0,
       0},
  };
  uint64_t bytes_read = 0;
};

MusicStore store;

Kept* kind_of(uint16_t kind) {
  return kind < KEEP_KINDS ? &store.kept[kind] : nullptr;
}

bool is_memory(const Kept* k) {
  return store.in_memory || k->copy_suffix == nullptr;
}

// The number of the state's copy of `k`, or null outside a transaction.
uint32_t* number_of(const Kept* k) {
  if (store.state == nullptr) {
    return nullptr;
  }
  return k == &store.kept[KEEP_FM] ? &store.state->fm_copy : &store.state->midi_copy;
}

// The name of copy `number` of `k` beside the state file; null when it is too long.
const char* copy_path(const Kept* k, uint32_t number) {
  int length = snprintf(copy_name, sizeof copy_name, "%s%s%u", state_file_given_path(),
                        k->copy_suffix, number);
  return length < int(sizeof copy_name) ? copy_name : nullptr;
}

void drop_copy(Kept* k) {
  if (k->read_fd >= 0) {
    close(k->read_fd);
    k->read_fd = -1;
  }
  free(k->copy);
  k->copy = nullptr;
  k->copy_size = 0;
  k->window_size = 0;
  k->copy_checked = false;
}

void drop_memory(Kept* k) {
  free(k->memory);
  k->memory = nullptr;
  k->memory_size = 0;
  k->memory_room = 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Makes sure the copy of `k` this process reads is the state's copy beside the state file,
// opening it afresh when it is not; false when there is no such file to read.
bool check_copy(Kept* k) {
  uint32_t* own = number_of(k);
  uint32_t number = own != nullptr ? *own : 0;
  if (number == 0) {
    return false;
  }
  if (k->copy_checked && k->read_number == number) {
    return k->read_fd >= 0;
  }
  const char* path = copy_path(k, number);
  struct stat now;
  if (path == nullptr || lstat(path, &now) != 0) {
    drop_copy(k);
    return false;
  }
  if (k->read_fd >= 0 && k->read_number == number && same_file(now, k->read_info)) {
    k->copy_checked = true;
    return true;
  }
  drop_copy(k);
  k->read_number = number;
  k->read_fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (k->read_fd < 0 || fstat(k->read_fd, &k->read_info) != 0 || !S_ISREG(k->read_info.st_mode) ||
      k->read_info.st_size > 0xFFFFFFFF) {
    drop_copy(k);
    return false;
  }
  k->copy_size = static_cast<uint32_t>(k->read_info.st_size);
  k->copy_checked = true;
  return true;
}

// Reads `count` bytes of the open copy of `k` at `offset` into `bytes`; false when the file
// holds fewer (it was cut behind the driver's back).
bool read_at(Kept* k, uint32_t offset, uint8_t* bytes, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t got = pread(k->read_fd, bytes + done, count - done, off_t(offset) + done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<uint32_t>(got);
    store.bytes_read += static_cast<uint64_t>(got);
  }
  return true;
}

// The `count` bytes of the copy of `k` at `offset`, which lie inside it: from the copy in
// memory, else from the window, which moves on to start where they leave it (at `offset` when
// they are not in it), so that reads in order read each byte of the copy once.
bool copy_bytes(Kept* k, uint32_t offset, uint8_t* bytes, uint16_t count) {
  if (k->copy != nullptr) {
    memcpy(bytes, k->copy + offset, count);
    return true;
  }
  if (count > WINDOW_SIZE) {
    return read_at(k, offset, bytes, count);
  }
  if (offset >= k->window_at && offset - k->window_at < k->window_size) {
    uint32_t held = k->window_size - (offset - k->window_at);
    uint16_t part = held < count ? static_cast<uint16_t>(held) : count;
    const uint8_t* from = k->window + (offset - k->window_at);
    // The players read mostly one byte at a time.
    if (part == 1) {
      bytes[0] = from[0];
    } else {
      memcpy(bytes, from, part);
    }
    if (part == count) {
      return true;
    }
    bytes += part;
    offset += part;
    count = static_cast<uint16_t>(count - part);
  }
  uint32_t left = k->copy_size - offset;
  k->window_at = offset;
  k->window_size = 0;
  uint32_t size = left < WINDOW_SIZE ? left : WINDOW_SIZE;
  if (!read_at(k, offset, k->window, size)) {
    return false;
  }
  k->window_size = size;
  memcpy(bytes, k->window, count);
  return true;
}

// Keeps what was just written through `fd` as copy `number` of `k` as this process's copy, not
// read back.
void adopt_written(Kept* k, int fd, uint32_t number) {
  drop_copy(k);
  k->read_fd = fd;
  if (fstat(k->read_fd, &k->read_info) != 0) {
    drop_copy(k);
    return;
  }
  k->read_number = number;
  k->copy = k->memory;
  k->copy_size = k->memory_size;
  k->copy_checked = true;
  k->memory = nullptr;
  k->memory_size = 0;
  k->memory_room = 0;
}

// Gives up the copy being written: a temporary file is removed, the spare stays the spare.
void drop_temp(Kept* k) {
  if (k->temp_fd >= 0) {
    close(k->temp_fd);
    if (!k->temp_is_spare) {
      unlink(k->temp_path);
    }
    k->temp_fd = -1;
  }
}

// The spare of `k` beside the state file, a copy that an earlier state named, opened to be
// written over in place when it is this user's regular file of one link (opened without
// following a link or making anything); -1 when there is none such.
int open_spare(Kept* k) {
  int length =
      snprintf(k->temp_path, TEMP_PATH_SIZE, "%s%s", state_file_given_path(), k->spare_suffix);
  if (length >= int(TEMP_PATH_SIZE)) {
    return -1;
  }
  int fd = open(k->temp_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat info;
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
                  info.st_nlink != 1)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Writes the `size` bytes of `bytes` at the start of `fd`; where it is the spare, cuts what it
// holds beyond them only when that is more than they are and more than SPARE_SLACK bytes (a cut
// frees blocks, which costs more than a longer copy; readers go no further than the stream's end).
bool write_copy(Kept* k, int fd, const uint8_t* bytes, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    ssize_t written = pwrite(fd, bytes + done, size - done, off_t(done));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    done += static_cast<uint32_t>(written);
  }
  struct stat info;
  if (!k->temp_is_spare || fstat(fd, &info) != 0) {
    return !k->temp_is_spare;
  }
  off_t beyond = info.st_size - off_t(size);
  return beyond <= off_t(size) || beyond <= off_t(SPARE_SLACK) || ftruncate(fd, off_t(size)) == 0;
}

// Renames the complete temporary file of `k` to a copy of a number no file has yet, after the
// state's own: never over the copy that the state file names now, nor over any other file. The
// number, or 0 when none could be given.
uint32_t rename_to_new_copy(Kept* k, uint32_t after) {
  uint32_t number = after;
  for (uint32_t i = 0; i < NUMBER_TRIES; i++) {
    number = number == 0xFFFFFFFFUL ? 1 : number + 1;
    const char* path = copy_path(k, number);
    if (path == nullptr) {
      return 0;
    }
    int done = renameat2(AT_FDCWD, k->temp_path, AT_FDCWD, path, RENAME_NOREPLACE);
    if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without that rename: a new link fails the same way on a name taken.
      done = link(k->temp_path, path);
      if (done == 0) {
        unlink(k->temp_path);
      }
    }
    if (done == 0) {
      return number;
    }
    if (errno != EEXIST) {
      return 0;
    }
  }
  return 0;
}

// Whether `text` is a number in decimal digits.
bool decimal(const char* text) {
  for (const char* at = text; *at != '\0'; at++) {
    if (*at < '0' || *at > '9') {
      return false;
    }
  }
  return *text != '\0';
}

// Whether `suffix` names a temporary file of `k`, or a copy of another number than `own`.
bool stale_of(const Kept* k, const char* suffix, uint32_t own) {
  size_t temp_length = strlen(k->temp_suffix);
  size_t copy_length = strlen(k->copy_suffix);
  if (strncmp(suffix, k->temp_suffix, temp_length) == 0) {
    return suffix[temp_length] != '\0';
  }
  char mine[32];
  snprintf(mine, sizeof mine, "%s%u", k->copy_suffix, own);
  return strncmp(suffix, k->copy_suffix, copy_length) == 0 && decimal(suffix + copy_length) &&
         strcmp(suffix, mine) != 0;
}

}  // namespace

void music_store_attach(HostedState* state) {
  store.state = state;
  for (Kept& k : store.kept) {
    k.copy_checked = k.copy_checked && store.copies_held;
  }
}

void music_store_hold_copies(bool held) {
  store.copies_held = held;
  for (Kept& k : store.kept) {
    k.copy_checked = k.copy_checked && held;
  }
}

const char* music_store_spare_of(const char* suffix) {
  for (uint16_t kind = 0; kind < KEEP_KINDS; kind++) {
    const Kept& k = store.kept[kind];
    size_t length = k.copy_suffix != nullptr ? strlen(k.copy_suffix) : 0;
    if (length > 0 && strncmp(suffix, k.copy_suffix, length) == 0 && decimal(suffix + length)) {
      return k.spare_suffix;
    }
  }
  return nullptr;
}

bool music_store_is_stale(const char* suffix, const HostedState* state) {
  return strcmp(suffix, ".midi") == 0 || stale_of(&store.kept[KEEP_FM], suffix, state->fm_copy) ||
         stale_of(&store.kept[KEEP_MIDI], suffix, state->midi_copy);
}

uint64_t music_store_bytes_read(void) {
  return store.bytes_read;
}

void music_store_keep_in_memory(void) {
  store.in_memory = true;
}

uint16_t nimba_keep_begin(uint16_t kind, uint32_t size, uint32_t* free_bytes) {
  *free_bytes = 0;
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return DETAIL_NO_MEMORY;
  }
  nimba_keep_release(kind);
  // The pieces are gathered in memory, and written to the copy in one go when it is complete.
  // The room is ample (the size is a first guess, and a MIDI stream may be larger than its
  // file): pages that no piece reaches are never touched, where growing would copy the whole.
  uint32_t room = size == 0 ? FIRST_ROOM : size <= 0x7FFFFFFFUL ? size * 2 : size;
  k->memory = static_cast<uint8_t*>(malloc(room));
  k->memory_size = 0;
  k->memory_room = k->memory != nullptr ? room : 0;
  if (is_memory(k) || k->memory == nullptr) {
    return k->memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  if (store.state == nullptr) {
    return DETAIL_NO_MEMORY;
  }
  // The spare is written over where there is one, so that no file is made and none freed.
  k->temp_fd = open_spare(k);
  k->temp_is_spare = k->temp_fd >= 0;
  if (k->temp_is_spare) {
    return 0;
  }
  int length =
      snprintf(k->temp_path, TEMP_PATH_SIZE, "%s%sXXXXXX", state_file_given_path(), k->temp_suffix);
  if (length >= int(TEMP_PATH_SIZE)) {
    return DETAIL_NO_MEMORY;
  }
  // A name of its own, made new: nothing planted there is followed or replaced.
  k->temp_fd = mkostemp(k->temp_path, O_CLOEXEC);
  return k->temp_fd < 0 ? DETAIL_NO_MEMORY : 0;
}

bool nimba_keep_grows(void) {
  return true;
}

bool nimba_keep_file_on(void) {
  // The stand-in keeps the stream: its keeping grows, and the load merges once.
  return false;
}

const uint8_t* nimba_keep_view(uint16_t kind, uint32_t size) {
  // Only what is kept in memory is at hand; handing it over reads it, a step a byte.
  Kept* k = kind_of(kind);
  if (k == nullptr || !is_memory(k) || k->memory == nullptr || size > k->memory_size) {
    return nullptr;
  }
  model_steps += size;
  return k->memory;
}

void nimba_keep_put(uint16_t kind, uint32_t offset, const uint8_t* bytes, uint16_t count) {
  Kept* k = kind_of(kind);
  if (k == nullptr || k->memory == nullptr || offset > 0xFFFFFFFFUL - count) {
    return;
  }
  uint32_t end = offset + count;
  if (end > k->memory_room) {
    // The room doubles, so that a stream put in pieces is copied a few times at most.
    uint32_t room = k->memory_room <= 0x7FFFFFFFUL ? k->memory_room * 2 : 0xFFFFFFFFUL;
    room = room < end ? end : room;
    uint8_t* grown = static_cast<uint8_t*>(realloc(k->memory, room));
    if (grown == nullptr) {
      // What cannot be kept whole is not kept: the finish fails.
      drop_memory(k);
      return;
    }
    k->memory = grown;
    k->memory_room = room;
  }
  if (offset > k->memory_size) {
    memset(k->memory + k->memory_size, 0, offset - k->memory_size);
  }
  // The model puts its pieces 32 bytes at a time: a copy of a size known here takes no call.
  if (count == PIECE) {
    memcpy(k->memory + offset, bytes, PIECE);
  } else {
    memcpy(k->memory + offset, bytes, count);
  }
  k->memory_size = end > k->memory_size ? end : k->memory_size;
}

uint16_t nimba_keep_finish(uint16_t kind) {
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return DETAIL_NO_MEMORY;
  }
  if (is_memory(k)) {
    return k->memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  uint32_t* own = number_of(k);
  if (k->temp_fd < 0 || own == nullptr) {
    drop_temp(k);
    drop_memory(k);
    return DETAIL_NO_MEMORY;
  }
  bool kept = k->memory != nullptr && write_copy(k, k->temp_fd, k->memory, k->memory_size);
  int fd = k->temp_fd;
  uint32_t number = kept ? rename_to_new_copy(k, *own != 0 ? *own : k->released) : 0;
  if (number == 0) {
    drop_temp(k);
    drop_copy(k);
  } else {
    k->temp_fd = -1;
    *own = number;
    // What was written is this process's copy from now on, not read back.
    adopt_written(k, fd, number);
  }
  drop_memory(k);
  return number != 0 ? 0 : DETAIL_NO_MEMORY;
}

uint16_t nimba_keep_ready(uint16_t kind, uint32_t, uint16_t) {
  // Everything is at hand at any time: only a copy that is gone cannot be read.
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return KEEP_GONE;
  }
  if (is_memory(k)) {
    return k->memory != nullptr ? KEEP_READY : KEEP_GONE;
  }
  return check_copy(k) ? KEEP_READY : KEEP_GONE;
}

bool nimba_keep_get(uint16_t kind, uint32_t offset, uint8_t* bytes, uint16_t count) {
  model_steps++;
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return false;
  }
  if (is_memory(k)) {
    if (k->memory == nullptr || offset > k->memory_size || count > k->memory_size - offset) {
      return false;
    }
    // A load's merge reads its file mostly one byte at a time.
    if (count == 1) {
      bytes[0] = k->memory[offset];
    } else {
      memcpy(bytes, k->memory + offset, count);
    }
    return true;
  }
  if (!check_copy(k) || offset > k->copy_size || count > k->copy_size - offset) {
    return false;
  }
  return copy_bytes(k, offset, bytes, count);
}

void nimba_keep_release(uint16_t kind) {
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return;
  }
  drop_memory(k);
  if (is_memory(k)) {
    return;
  }
  drop_temp(k);
  // The copy itself stays until the state that no longer names it has been written.
  uint32_t* own = number_of(k);
  if (own != nullptr) {
    k->released = *own != 0 ? *own : k->released;
    *own = 0;
  }
  drop_copy(k);
}

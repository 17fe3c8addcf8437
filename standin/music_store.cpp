// The Linux host's keeping of the MIDI file: gathered in memory while it is loaded, written in one
// go to a temporary file beside the state file (created new, never through a link) and renamed
// to a copy of a new number; the process that wrote it keeps what it wrote, any other reads the
// copy whole, once, when the music first needs it. The state names its copy by that number, and
// the copy it named before stays until the new state has replaced the old one (the state file's
// writer removes it then), so that a process killed at any moment leaves a state whose copy is
// there. It changes only inside a state transaction, under the state file's lock.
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

// Everything the store keeps in this process.
struct MusicStore {
  // The state of the call under way, null outside a transaction.
  HostedState* state = nullptr;
  // The copy being written: its temporary file.
  char temp_path[PATH_MAX + 32];
  int temp_fd = -1;
  // The copy as this process read it (of number `read_number`): the whole of it, read once,
  // with the status of the file it came from. A copy is only ever made by a rename to a name
  // no file has, so another inode means another file; the descriptor stays open so that the
  // inode cannot be reused meanwhile.
  int read_fd = -1;
  uint32_t read_number = 0;
  struct stat read_info;
  uint8_t* copy = nullptr;
  uint32_t copy_size = 0;
  bool copy_checked = false;  // the copy was found unchanged since the state was attached
  uint64_t bytes_read = 0;
  // The file as it is loaded, gathered here and written to its copy in one go when it is kept;
  // or kept here for good instead (`in_memory`, music_store_keep_in_memory).
  bool in_memory = false;
  uint8_t* memory = nullptr;
  uint32_t memory_size = 0;
  // Room for the name of a copy.
  char path[PATH_MAX + 32];
};

MusicStore store;

const char COPY_SUFFIX[] = ".midi.";
const char TEMP_SUFFIX[] = ".midi.tmp.";

// The name of copy `number` beside the state file; null when it is too long.
const char* copy_path(uint32_t number) {
  int length = snprintf(store.path, sizeof store.path, "%s%s%u", state_file_given_path(),
                        COPY_SUFFIX, number);
  return length < int(sizeof store.path) ? store.path : nullptr;
}

void drop_copy(void) {
  if (store.read_fd >= 0) {
    close(store.read_fd);
    store.read_fd = -1;
  }
  free(store.copy);
  store.copy = nullptr;
  store.copy_size = 0;
  store.copy_checked = false;
}

void drop_memory(void) {
  free(store.memory);
  store.memory = nullptr;
  store.memory_size = 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Makes sure the copy in memory is that of the copy `number` beside the state file, reading the
// whole file when it is not; false when there is no such file to read.
bool check_copy(uint32_t number) {
  if (store.copy_checked && store.read_number == number) {
    return store.copy != nullptr;
  }
  const char* path = copy_path(number);
  struct stat now;
  if (path == nullptr || lstat(path, &now) != 0) {
    drop_copy();
    return false;
  }
  if (store.copy != nullptr && store.read_number == number && same_file(now, store.read_info)) {
    store.copy_checked = true;
    return true;
  }
  drop_copy();
  store.read_number = number;
  store.read_fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (store.read_fd < 0 || fstat(store.read_fd, &store.read_info) != 0 ||
      !S_ISREG(store.read_info.st_mode) || store.read_info.st_size > 0xFFFFFFFF) {
    drop_copy();
    return false;
  }
  uint32_t size = static_cast<uint32_t>(store.read_info.st_size);
  store.copy = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
  uint32_t done = 0;
  while (store.copy != nullptr && done < size) {
    ssize_t got = pread(store.read_fd, store.copy + done, size - done, done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<uint32_t>(got);
    store.bytes_read += static_cast<uint64_t>(got);
  }
  if (store.copy == nullptr || done != size) {
    drop_copy();
    return false;
  }
  store.copy_size = size;
  store.copy_checked = true;
  return true;
}

// Keeps the file just written as copy `number` as this process's copy of it, not read back.
void adopt_written(uint32_t number) {
  drop_copy();
  const char* path = copy_path(number);
  store.read_fd =
      path == nullptr ? -1 : open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (store.read_fd < 0 || fstat(store.read_fd, &store.read_info) != 0) {
    drop_copy();
    return;
  }
  store.read_number = number;
  store.copy = store.memory;
  store.copy_size = store.memory_size;
  store.copy_checked = true;
  store.memory = nullptr;
  store.memory_size = 0;
}

void drop_temp(void) {
  if (store.temp_fd >= 0) {
    close(store.temp_fd);
    unlink(store.temp_path);
    store.temp_fd = -1;
  }
}

// Renames the complete temporary file to a copy of a number no file has yet, after the state's
// own: never over the copy that the state file names now, nor over any other file. The number,
// or 0 when none could be given.
uint32_t rename_to_new_copy(uint32_t after) {
  uint32_t number = after;
  for (uint32_t i = 0; i < NUMBER_TRIES; i++) {
    number = number == 0xFFFFFFFFUL ? 1 : number + 1;
    const char* path = copy_path(number);
    if (path == nullptr) {
      return 0;
    }
    int done = renameat2(AT_FDCWD, store.temp_path, AT_FDCWD, path, RENAME_NOREPLACE);
    if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without that rename: a new link fails the same way on a name taken.
      done = link(store.temp_path, path);
      if (done == 0) {
        unlink(store.temp_path);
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

}  // namespace

void music_store_attach(HostedState* state) {
  store.state = state;
  store.copy_checked = false;
}

bool music_store_is_stale(const char* suffix, const HostedState* state) {
  size_t temp_length = sizeof TEMP_SUFFIX - 1;
  size_t copy_length = sizeof COPY_SUFFIX - 1;
  if (strcmp(suffix, ".midi") == 0) {
    return true;
  }
  if (strncmp(suffix, TEMP_SUFFIX, temp_length) == 0) {
    return suffix[temp_length] != '\0';
  }
  char own[32];
  snprintf(own, sizeof own, "%s%u", COPY_SUFFIX, state->midi_copy);
  return strncmp(suffix, COPY_SUFFIX, copy_length) == 0 && decimal(suffix + copy_length) &&
         strcmp(suffix, own) != 0;
}

uint64_t music_store_bytes_read(void) {
  return store.bytes_read;
}

void music_store_keep_in_memory(void) {
  store.in_memory = true;
}

uint16_t nimba_midi_file_begin(uint32_t size) {
  nimba_midi_file_release();
  // The pieces are gathered in memory, and written to the copy in one go when it is kept.
  store.memory = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
  store.memory_size = store.memory != nullptr ? size : 0;
  if (store.in_memory || store.memory == nullptr) {
    return store.memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  int length = snprintf(store.temp_path, sizeof store.temp_path, "%s%sXXXXXX",
                        state_file_given_path(), TEMP_SUFFIX);
  if (store.state == nullptr || length >= int(sizeof store.temp_path)) {
    return DETAIL_NO_MEMORY;
  }
  // A name of its own, made new: nothing planted there is followed or replaced.
  store.temp_fd = mkostemp(store.temp_path, O_CLOEXEC);
  return store.temp_fd < 0 ? DETAIL_NO_MEMORY : 0;
}

void nimba_midi_file_put(uint32_t offset, const uint8_t* bytes, uint16_t count) {
  if (store.memory != nullptr && offset <= store.memory_size &&
      count <= store.memory_size - offset) {
    memcpy(store.memory + offset, bytes, count);
  }
}

uint16_t nimba_midi_file_keep(void) {
  if (store.in_memory) {
    return store.memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  if (store.temp_fd < 0) {
    return DETAIL_NO_MEMORY;
  }
  uint32_t done = 0;
  while (done < store.memory_size) {
    ssize_t written = write(store.temp_fd, store.memory + done, store.memory_size - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;
    }
    done += static_cast<uint32_t>(written);
  }
  bool closed = close(store.temp_fd) == 0;
  bool kept = closed && done == store.memory_size;
  store.temp_fd = -1;
  uint32_t number = kept ? rename_to_new_copy(store.state->midi_copy) : 0;
  if (number == 0) {
    unlink(store.temp_path);
    drop_copy();
  } else {
    store.state->midi_copy = number;
    // What was written is this process's copy of the file from now on, not read back.
    adopt_written(number);
  }
  drop_memory();
  return number != 0 ? 0 : DETAIL_NO_MEMORY;
}

bool nimba_midi_file_get(uint32_t offset, uint8_t* bytes, uint16_t count) {
  model_steps++;
  uint32_t number = store.state != nullptr ? store.state->midi_copy : 0;
  const uint8_t* from = store.in_memory                     ? store.memory
                        : number != 0 && check_copy(number) ? store.copy
                                                            : nullptr;
  uint32_t size = store.in_memory ? store.memory_size : store.copy_size;
  if (from == nullptr || offset > size || count > size - offset) {
    return false;
  }
  // The sequencer reads mostly one byte at a time.
  if (count == 1) {
    bytes[0] = from[offset];
  } else {
    memcpy(bytes, from + offset, count);
  }
  return true;
}

void nimba_midi_file_release(void) {
  drop_memory();
  if (store.in_memory) {
    return;
  }
  drop_temp();
  // The copy itself stays until the state that no longer names it has been written.
  if (store.state != nullptr) {
    store.state->midi_copy = 0;
  }
  drop_copy();
}

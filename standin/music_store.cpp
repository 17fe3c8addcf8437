// The Linux host's keeping of the MIDI file: gathered in memory while it is loaded, written in one
// go to a temporary file in the state file's folder (created new, never through a link) and
// renamed over STATE.midi; the process that wrote it keeps what it wrote, any other reads it whole,
// once, when the music first needs it. It changes only inside a state transaction, under the
// state file's lock, so it always belongs to the state beside it.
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
#include "state_file.h"

namespace {

char store_path[PATH_MAX + 32];
char temp_path[PATH_MAX + 64];
int temp_fd = -1;

// The kept file as this process read it: the whole of it, read once, with the status of the
// file it came from. Every writer replaces the file by a rename, so another inode means another
// file; the descriptor stays open so that the inode cannot be reused meanwhile.
int read_fd = -1;
struct stat read_info;
uint8_t* copy = nullptr;
uint32_t copy_size = 0;
bool copy_checked = false;  // the file was found unchanged since the transaction began
uint64_t bytes_read = 0;

void drop_copy() {
  if (read_fd >= 0) {
    close(read_fd);
    read_fd = -1;
  }
  free(copy);
  copy = nullptr;
  copy_size = 0;
  copy_checked = false;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Makes sure the copy is the kept file's, reading the whole file when it is not; false when
// there is no file to read.
bool check_copy() {
  if (copy_checked) {
    return copy != nullptr;
  }
  const char* path = music_store_path();
  struct stat now;
  if (path == nullptr || stat(path, &now) != 0) {
    drop_copy();
    return false;
  }
  if (copy != nullptr && same_file(now, read_info)) {
    copy_checked = true;
    return true;
  }
  drop_copy();
  read_fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (read_fd < 0 || fstat(read_fd, &read_info) != 0 || !S_ISREG(read_info.st_mode) ||
      read_info.st_size > 0xFFFFFFFF) {
    drop_copy();
    return false;
  }
  uint32_t size = static_cast<uint32_t>(read_info.st_size);
  copy = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
  uint32_t done = 0;
  while (copy != nullptr && done < size) {
    ssize_t got = pread(read_fd, copy + done, size - done, done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<uint32_t>(got);
    bytes_read += static_cast<uint64_t>(got);
  }
  if (copy == nullptr || done != size) {
    drop_copy();
    return false;
  }
  copy_size = size;
  copy_checked = true;
  return true;
}

// The file in this process's memory instead (music_store_keep_in_memory).
bool in_memory = false;
uint8_t* memory = nullptr;
uint32_t memory_size = 0;

void drop_temp() {
  if (temp_fd >= 0) {
    close(temp_fd);
    unlink(temp_path);
    temp_fd = -1;
  }
}

}  // namespace

const char* music_store_path(void) {
  const char* path = state_file_real_path();
  if (snprintf(store_path, sizeof store_path, "%s.midi", path) >= int(sizeof store_path)) {
    return nullptr;
  }
  return store_path;
}

void music_store_forget(void) {
  copy_checked = false;
}

uint64_t music_store_bytes_read(void) {
  return bytes_read;
}

void music_store_keep_in_memory(void) {
  in_memory = true;
}

uint16_t nimba_midi_file_begin(uint32_t size) {
  nimba_midi_file_release();
  // The pieces are gathered in memory, and written to the file in one go when it is kept.
  memory = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
  memory_size = memory != nullptr ? size : 0;
  if (in_memory || memory == nullptr) {
    return memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  const char* path = music_store_path();
  if (path == nullptr) {
    return DETAIL_NO_MEMORY;
  }
  snprintf(temp_path, sizeof temp_path, "%s.tmp.%ld", path, static_cast<long>(getpid()));
  // A file of that name is what a process of the same number left behind.
  unlink(temp_path);
  temp_fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return temp_fd < 0 ? DETAIL_NO_MEMORY : 0;
}

void nimba_midi_file_put(uint32_t offset, const uint8_t* bytes, uint16_t count) {
  if (memory != nullptr && offset <= memory_size && count <= memory_size - offset) {
    memcpy(memory + offset, bytes, count);
  }
}

uint16_t nimba_midi_file_keep(void) {
  if (in_memory) {
    return memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  if (temp_fd < 0) {
    return DETAIL_NO_MEMORY;
  }
  uint32_t done = 0;
  while (done < memory_size) {
    ssize_t written = write(temp_fd, memory + done, memory_size - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;
    }
    done += static_cast<uint32_t>(written);
  }
  bool kept = done == memory_size && close(temp_fd) == 0;
  temp_fd = -1;
  const char* path = music_store_path();
  kept = kept && path != nullptr && rename(temp_path, path) == 0;
  if (!kept) {
    unlink(temp_path);
  }
  drop_copy();
  // What was written is this process's copy of the file from now on, not read back.
  if (kept) {
    read_fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (read_fd >= 0 && fstat(read_fd, &read_info) == 0) {
      copy = memory;
      copy_size = memory_size;
      copy_checked = true;
      memory = nullptr;
      memory_size = 0;
    }
  }
  free(memory);
  memory = nullptr;
  memory_size = 0;
  return kept ? 0 : DETAIL_NO_MEMORY;
}

bool nimba_midi_file_get(uint32_t offset, uint8_t* bytes, uint16_t count) {
  model_steps++;
  const uint8_t* from = in_memory ? memory : check_copy() ? copy : nullptr;
  uint32_t size = in_memory ? memory_size : copy_size;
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
  free(memory);
  memory = nullptr;
  memory_size = 0;
  if (in_memory) {
    return;
  }
  drop_temp();
  const char* path = music_store_path();
  if (path != nullptr) {
    unlink(path);
  }
  drop_copy();
}

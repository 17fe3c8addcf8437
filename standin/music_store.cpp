// The Linux host's keeping of the music: the SQX file (STATE.fm) and the MIDI stream
// (STATE.midi) are each written to a temporary file in the state file's folder (created new,
// never through a link) and renamed over their name once complete, and read back in blocks
// while the music plays. They change only inside a state transaction, under the state file's
// lock, so they always belong to the state beside them. The MIDI file itself, which a load reads
// only while it merges its tracks, stays in this process's memory.
#include "music_store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nimba.h"
#include "state_file.h"

namespace {

const uint32_t BLOCK_SIZE = 4096;

// One kind of kept music.
struct Kept {
  const char* suffix;  // of the file beside the state file; null: kept in memory only
  char path[PATH_MAX + 32];
  char temp_path[PATH_MAX + 64];
  int temp_fd;
  bool temp_failed;
  int read_fd;
  uint8_t block[BLOCK_SIZE];
  uint32_t block_at;
  uint32_t block_count;  // bytes of the file in `block`; 0 when nothing is read
  // In this process's memory instead (music_store_keep_in_memory, and the MIDI file).
  uint8_t* memory;
  uint32_t memory_size;
};

Kept kept[KEEP_KINDS] = {{".fm", {}, {}, -1, false, -1, {}, 0, 0, nullptr, 0},
                         {".midi", {}, {}, -1, false, -1, {}, 0, 0, nullptr, 0},
                         {nullptr, {}, {}, -1, false, -1, {}, 0, 0, nullptr, 0}};
bool in_memory = false;

Kept* kind_of(uint16_t kind) {
  return kind < KEEP_KINDS ? &kept[kind] : nullptr;
}

bool is_memory(const Kept* k) {
  return in_memory || k->suffix == nullptr;
}

const char* path_of(Kept* k) {
  const char* path = state_file_real_path();
  if (snprintf(k->path, sizeof k->path, "%s%s", path, k->suffix) >= int(sizeof k->path)) {
    return nullptr;
  }
  return k->path;
}

void drop_temp(Kept* k) {
  if (k->temp_fd >= 0) {
    close(k->temp_fd);
    unlink(k->temp_path);
    k->temp_fd = -1;
  }
}

void forget(Kept* k) {
  if (k->read_fd >= 0) {
    close(k->read_fd);
    k->read_fd = -1;
  }
  k->block_count = 0;
}

// Opens the kept file for reading, when it is not open yet.
bool open_kept(Kept* k) {
  if (k->read_fd < 0) {
    const char* path = path_of(k);
    k->read_fd = path == nullptr ? -1 : open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  return k->read_fd >= 0;
}

}  // namespace

const char* music_store_path(void) {
  return path_of(&kept[KEEP_MIDI]);
}

void music_store_forget(void) {
  for (Kept& k : kept) {
    forget(&k);
  }
}

void music_store_keep_in_memory(void) {
  in_memory = true;
}

uint16_t nimba_keep_begin(uint16_t kind, uint32_t size, uint32_t* free_bytes) {
  *free_bytes = 0;
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return DETAIL_NO_MEMORY;
  }
  nimba_keep_release(kind);
  if (is_memory(k)) {
    k->memory = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
    k->memory_size = k->memory != nullptr ? size : 0;
    return k->memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  const char* path = path_of(k);
  if (path == nullptr) {
    return DETAIL_NO_MEMORY;
  }
  // Named like the state file's own temporary files, which a writer removes when a killed run
  // left them.
  snprintf(k->temp_path, sizeof k->temp_path, "%s.tmp%s.%ld", state_file_real_path(), k->suffix,
           static_cast<long>(getpid()));
  // A file of that name is what a process of the same number left behind.
  unlink(k->temp_path);
  k->temp_fd = open(k->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  k->temp_failed = false;
  return k->temp_fd < 0 ? DETAIL_NO_MEMORY : 0;
}

void nimba_keep_put(uint16_t kind, uint32_t offset, const uint8_t* bytes, uint16_t count) {
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return;
  }
  if (is_memory(k)) {
    if (k->memory != nullptr && offset <= k->memory_size && count <= k->memory_size - offset) {
      memcpy(k->memory + offset, bytes, count);
    }
    return;
  }
  while (k->temp_fd >= 0 && !k->temp_failed && count > 0) {
    ssize_t written = pwrite(k->temp_fd, bytes, count, offset);
    if (written <= 0) {
      k->temp_failed = true;
      break;
    }
    bytes += written;
    offset += static_cast<uint32_t>(written);
    count = static_cast<uint16_t>(count - written);
  }
}

uint16_t nimba_keep_finish(uint16_t kind) {
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return DETAIL_NO_MEMORY;
  }
  if (is_memory(k)) {
    return k->memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  if (k->temp_fd < 0) {
    return DETAIL_NO_MEMORY;
  }
  bool done = !k->temp_failed && close(k->temp_fd) == 0;
  k->temp_fd = -1;
  const char* path = path_of(k);
  done = done && path != nullptr && rename(k->temp_path, path) == 0;
  if (!done) {
    unlink(k->temp_path);
  }
  forget(k);
  return done ? 0 : DETAIL_NO_MEMORY;
}

uint16_t nimba_keep_ready(uint16_t kind, uint32_t, uint16_t) {
  // Everything is at hand at any time: only a file that is gone cannot be read.
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return KEEP_GONE;
  }
  if (is_memory(k)) {
    return k->memory != nullptr ? KEEP_READY : KEEP_GONE;
  }
  return open_kept(k) ? KEEP_READY : KEEP_GONE;
}

bool nimba_keep_get(uint16_t kind, uint32_t offset, uint8_t* bytes, uint16_t count) {
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return false;
  }
  if (is_memory(k)) {
    if (k->memory == nullptr || offset > k->memory_size || count > k->memory_size - offset) {
      return false;
    }
    memcpy(bytes, k->memory + offset, count);
    return true;
  }
  while (count > 0) {
    if (offset < k->block_at || offset >= k->block_at + k->block_count) {
      if (!open_kept(k)) {
        return false;
      }
      k->block_at = offset - offset % BLOCK_SIZE;
      ssize_t got = pread(k->read_fd, k->block, BLOCK_SIZE, k->block_at);
      k->block_count = got > 0 ? static_cast<uint32_t>(got) : 0;
      if (offset >= k->block_at + k->block_count) {
        return false;
      }
    }
    uint32_t from = offset - k->block_at;
    uint32_t part = k->block_count - from < count ? k->block_count - from : count;
    memcpy(bytes, k->block + from, part);
    bytes += part;
    offset += part;
    count = static_cast<uint16_t>(count - part);
  }
  return true;
}

void nimba_keep_release(uint16_t kind) {
  Kept* k = kind_of(kind);
  if (k == nullptr) {
    return;
  }
  if (is_memory(k)) {
    free(k->memory);
    k->memory = nullptr;
    k->memory_size = 0;
    return;
  }
  drop_temp(k);
  const char* path = path_of(k);
  if (path != nullptr) {
    unlink(path);
  }
  forget(k);
}

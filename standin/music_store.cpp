// The Linux host's keeping of the music: the SQX file and the MIDI stream are each written to a
// temporary file beside the state file (created new, never through a link), renamed to a copy
// of a new number once complete, and read back in blocks while the music plays. The state names
// each copy by its number, and the copy it named before stays until the new state has replaced
// the old one (the state file's writer removes it then), so that a process killed at any moment
// leaves a state whose copies are there. They change only inside a state transaction, under the
// state file's lock. The MIDI file itself, which a load reads only while it merges its tracks,
// stays in this process's memory.
#include "music_store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nimba.h"

namespace {

const uint32_t BLOCK_SIZE = 4096;

// Numbers tried for a new copy when one is taken by a file left behind.
const uint32_t NUMBER_TRIES = 64;

// One kind of kept music.
struct Kept {
  // Of the copies and the temporary files beside the state file; null: kept in memory only.
  const char* copy_suffix;
  const char* temp_suffix;
  // The copy being written: its temporary file, and whether a write to it failed.
  char temp_path[PATH_MAX + 32];
  int temp_fd;
  bool temp_failed;
  // The copy being read (of number `read_number`), and the block of it last read.
  int read_fd;
  uint32_t read_number;
  uint8_t block[BLOCK_SIZE];
  uint32_t block_at;
  uint32_t block_count;  // bytes of the file in `block`; 0 when nothing is read
  // In this process's memory instead (music_store_keep_in_memory, and the MIDI file).
  uint8_t* memory;
  uint32_t memory_size;
};

// Everything the store keeps in this process.
struct MusicStore {
  // The state of the call under way, null outside a transaction.
  HostedState* state = nullptr;
  bool in_memory = false;
  Kept kept[KEEP_KINDS] = {
      {".fm.", ".fm.tmp.", {}, -1, false, -1, 0, {}, 0, 0, nullptr, 0},
      {".midi.", ".midi.tmp.", {}, -1, false, -1, 0, {}, 0, 0, nullptr, 0},
      {nullptr, nullptr, {}, -1, false, -1, 0, {}, 0, 0, nullptr, 0},
  };
  // Room for the name of a copy.
  char path[PATH_MAX + 32];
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
  int length = snprintf(store.path, sizeof store.path, "%s%s%u", state_file_given_path(),
                        k->copy_suffix, number);
  return length < int(sizeof store.path) ? store.path : nullptr;
}

void forget_read(Kept* k) {
  if (k->read_fd >= 0) {
    close(k->read_fd);
    k->read_fd = -1;
  }
  k->block_count = 0;
}

void drop_temp(Kept* k) {
  if (k->temp_fd >= 0) {
    close(k->temp_fd);
    unlink(k->temp_path);
    k->temp_fd = -1;
  }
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

// Opens the state's copy of `k` for reading, when it is not open yet.
bool open_copy(Kept* k) {
  uint32_t* number = number_of(k);
  if (number == nullptr || *number == 0) {
    return false;
  }
  if (k->read_fd >= 0 && k->read_number != *number) {
    forget_read(k);
  }
  if (k->read_fd < 0) {
    const char* path = copy_path(k, *number);
    k->read_fd = path == nullptr ? -1 : open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    k->read_number = *number;
  }
  return k->read_fd >= 0;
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
    forget_read(&k);
  }
}

bool music_store_is_stale(const char* suffix, const HostedState* state) {
  return strcmp(suffix, ".midi") == 0 || stale_of(&store.kept[KEEP_FM], suffix, state->fm_copy) ||
         stale_of(&store.kept[KEEP_MIDI], suffix, state->midi_copy);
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
  if (is_memory(k)) {
    k->memory = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
    k->memory_size = k->memory != nullptr ? size : 0;
    return k->memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  int length = snprintf(k->temp_path, sizeof k->temp_path, "%s%sXXXXXX", state_file_given_path(),
                        k->temp_suffix);
  if (store.state == nullptr || length >= int(sizeof k->temp_path)) {
    return DETAIL_NO_MEMORY;
  }
  // A name of its own, made new: nothing planted there is followed or replaced.
  k->temp_fd = mkostemp(k->temp_path, O_CLOEXEC);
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
  uint32_t* own = number_of(k);
  if (k->temp_fd < 0 || own == nullptr) {
    drop_temp(k);
    return DETAIL_NO_MEMORY;
  }
  bool kept = !k->temp_failed && close(k->temp_fd) == 0;
  k->temp_fd = -1;
  uint32_t number = kept ? rename_to_new_copy(k, *own) : 0;
  if (number == 0) {
    unlink(k->temp_path);
  } else {
    *own = number;
  }
  forget_read(k);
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
  return open_copy(k) ? KEEP_READY : KEEP_GONE;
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
  if (!open_copy(k)) {
    return false;
  }
  while (count > 0) {
    if (offset < k->block_at || offset >= k->block_at + k->block_count) {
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
  // The copy itself stays until the state that no longer names it has been written.
  uint32_t* own = number_of(k);
  if (own != nullptr) {
    *own = 0;
  }
  forget_read(k);
}

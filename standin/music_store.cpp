// The Linux host's keeping of the MIDI file: written to a temporary file beside the state file
// (created new, never through a link), renamed to a copy of a new number once it is complete,
// and read back in blocks while the music plays. The state names its copy by that number, and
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
#include <unistd.h>

#include "nimba.h"

namespace {

const uint32_t BLOCK_SIZE = 4096;

// Numbers tried for a new copy when one is taken by a file left behind.
const uint32_t NUMBER_TRIES = 64;

// Everything the store keeps in this process.
struct MusicStore {
  // The state of the call under way, null outside a transaction.
  HostedState* state = nullptr;
  // The copy being written: its temporary file, and whether a write to it failed.
  char temp_path[PATH_MAX + 32];
  int temp_fd = -1;
  bool temp_failed = false;
  // The copy being read (of number `read_number`), and the block of it last read.
  int read_fd = -1;
  uint32_t read_number = 0;
  uint8_t block[BLOCK_SIZE];
  uint32_t block_at = 0;
  uint32_t block_count = 0;  // bytes of the file in `block`; 0 when nothing is read
  // The file in this process's memory instead (music_store_keep_in_memory).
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

void forget_read(void) {
  if (store.read_fd >= 0) {
    close(store.read_fd);
    store.read_fd = -1;
  }
  store.block_count = 0;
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
  forget_read();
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

void music_store_keep_in_memory(void) {
  store.in_memory = true;
}

uint16_t nimba_midi_file_begin(uint32_t size) {
  nimba_midi_file_release();
  if (store.in_memory) {
    store.memory = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
    store.memory_size = store.memory != nullptr ? size : 0;
    return store.memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  int length = snprintf(store.temp_path, sizeof store.temp_path, "%s%sXXXXXX",
                        state_file_given_path(), TEMP_SUFFIX);
  if (store.state == nullptr || length >= int(sizeof store.temp_path)) {
    return DETAIL_NO_MEMORY;
  }
  // A name of its own, made new: nothing planted there is followed or replaced.
  store.temp_fd = mkostemp(store.temp_path, O_CLOEXEC);
  store.temp_failed = false;
  return store.temp_fd < 0 ? DETAIL_NO_MEMORY : 0;
}

void nimba_midi_file_put(uint32_t offset, const uint8_t* bytes, uint16_t count) {
  if (store.in_memory) {
    if (offset <= store.memory_size && count <= store.memory_size - offset) {
      memcpy(store.memory + offset, bytes, count);
    }
    return;
  }
  while (store.temp_fd >= 0 && !store.temp_failed && count > 0) {
    ssize_t written = pwrite(store.temp_fd, bytes, count, offset);
    if (written <= 0) {
      store.temp_failed = true;
      break;
    }
    bytes += written;
    offset += static_cast<uint32_t>(written);
    count = static_cast<uint16_t>(count - written);
  }
}

uint16_t nimba_midi_file_keep(void) {
  if (store.in_memory) {
    return store.memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  if (store.temp_fd < 0) {
    return DETAIL_NO_MEMORY;
  }
  bool kept = !store.temp_failed && close(store.temp_fd) == 0;
  store.temp_fd = -1;
  uint32_t number = kept ? rename_to_new_copy(store.state->midi_copy) : 0;
  if (number == 0) {
    unlink(store.temp_path);
  } else {
    store.state->midi_copy = number;
  }
  forget_read();
  return number != 0 ? 0 : DETAIL_NO_MEMORY;
}

bool nimba_midi_file_get(uint32_t offset, uint8_t* bytes, uint16_t count) {
  if (store.in_memory) {
    if (store.memory == nullptr || offset > store.memory_size ||
        count > store.memory_size - offset) {
      return false;
    }
    memcpy(bytes, store.memory + offset, count);
    return true;
  }
  uint32_t number = store.state != nullptr ? store.state->midi_copy : 0;
  if (number == 0) {
    return false;
  }
  if (store.read_fd >= 0 && store.read_number != number) {
    forget_read();
  }
  while (count > 0) {
    if (offset < store.block_at || offset >= store.block_at + store.block_count) {
      if (store.read_fd < 0) {
        const char* path = copy_path(number);
        store.read_fd = path == nullptr ? -1 : open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        store.read_number = number;
        if (store.read_fd < 0) {
          return false;
        }
      }
      store.block_at = offset - offset % BLOCK_SIZE;
      ssize_t got = pread(store.read_fd, store.block, BLOCK_SIZE, store.block_at);
      store.block_count = got > 0 ? static_cast<uint32_t>(got) : 0;
      if (offset >= store.block_at + store.block_count) {
        return false;
      }
    }
    uint32_t from = offset - store.block_at;
    uint32_t part = store.block_count - from < count ? store.block_count - from : count;
    memcpy(bytes, store.block + from, part);
    bytes += part;
    offset += part;
    count = static_cast<uint16_t>(count - part);
  }
  return true;
}

void nimba_midi_file_release(void) {
  if (store.in_memory) {
    free(store.memory);
    store.memory = nullptr;
    store.memory_size = 0;
    return;
  }
  drop_temp();
  // The copy itself stays until the state that no longer names it has been written.
  if (store.state != nullptr) {
    store.state->midi_copy = 0;
  }
  forget_read();
}

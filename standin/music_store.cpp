// The Linux host's keeping of the MIDI file: written to a temporary file in the state file's
// folder (created new, never through a link) and renamed over STATE.midi once it is complete,
// read back in blocks while the music plays. It changes only inside a state transaction, under
// the state file's lock, so it always belongs to the state beside it.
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

char store_path[PATH_MAX + 32];
char temp_path[PATH_MAX + 64];
int temp_fd = -1;
bool temp_failed = false;

int read_fd = -1;
uint8_t block[BLOCK_SIZE];
uint32_t block_at = 0;
uint32_t block_count = 0;  // bytes of the file in `block`; 0 when nothing is read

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
  if (read_fd >= 0) {
    close(read_fd);
    read_fd = -1;
  }
  block_count = 0;
}

void music_store_keep_in_memory(void) {
  in_memory = true;
}

uint16_t nimba_midi_file_begin(uint32_t size) {
  nimba_midi_file_release();
  if (in_memory) {
    memory = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
    memory_size = memory != nullptr ? size : 0;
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
  temp_failed = false;
  return temp_fd < 0 ? DETAIL_NO_MEMORY : 0;
}

void nimba_midi_file_put(uint32_t offset, const uint8_t* bytes, uint16_t count) {
  if (in_memory) {
    if (offset <= memory_size && count <= memory_size - offset) {
      memcpy(memory + offset, bytes, count);
    }
    return;
  }
  while (temp_fd >= 0 && !temp_failed && count > 0) {
    ssize_t written = pwrite(temp_fd, bytes, count, offset);
    if (written <= 0) {
      temp_failed = true;
      break;
    }
    bytes += written;
    offset += static_cast<uint32_t>(written);
    count = static_cast<uint16_t>(count - written);
  }
}

uint16_t nimba_midi_file_keep(void) {
  if (in_memory) {
    return memory != nullptr ? 0 : DETAIL_NO_MEMORY;
  }
  if (temp_fd < 0) {
    return DETAIL_NO_MEMORY;
  }
  bool kept = !temp_failed && close(temp_fd) == 0;
  temp_fd = -1;
  const char* path = music_store_path();
  kept = kept && path != nullptr && rename(temp_path, path) == 0;
  if (!kept) {
    unlink(temp_path);
  }
  music_store_forget();
  return kept ? 0 : DETAIL_NO_MEMORY;
}

bool nimba_midi_file_get(uint32_t offset, uint8_t* bytes, uint16_t count) {
  if (in_memory) {
    if (memory == nullptr || offset > memory_size || count > memory_size - offset) {
      return false;
    }
    memcpy(bytes, memory + offset, count);
    return true;
  }
  while (count > 0) {
    if (offset < block_at || offset >= block_at + block_count) {
      if (read_fd < 0) {
        const char* path = music_store_path();
        read_fd = path == nullptr ? -1 : open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (read_fd < 0) {
          return false;
        }
      }
      block_at = offset - offset % BLOCK_SIZE;
      ssize_t got = pread(read_fd, block, BLOCK_SIZE, block_at);
      block_count = got > 0 ? static_cast<uint32_t>(got) : 0;
      if (offset >= block_at + block_count) {
        return false;
      }
    }
    uint32_t from = offset - block_at;
    uint32_t part = block_count - from < count ? block_count - from : count;
    memcpy(bytes, block + from, part);
    bytes += part;
    offset += part;
    count = static_cast<uint16_t>(count - part);
  }
  return true;
}

void nimba_midi_file_release(void) {
  if (in_memory) {
    free(memory);
    memory = nullptr;
    memory_size = 0;
    return;
  }
  drop_temp();
  const char* path = music_store_path();
  if (path != nullptr) {
    unlink(path);
  }
  music_store_forget();
}

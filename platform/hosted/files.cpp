// Files by DOS-style names on a file system where case matters; read-only, never written.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosted.h"
#include "platform.h"
#include "text.h"

namespace {

const int HANDLE_COUNT = 8;
const size_t PATH_SIZE = 4096;
const size_t COMPONENT_SIZE = 256;

// The open files: a host descriptor per handle, -1 when free.
int handles[HANDLE_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1};

// What each handle read ahead: the callers read small pieces (32 bytes at a time), so each
// handle reads the file in large blocks and hands them out from here.
const size_t READ_AHEAD = 65536;
const size_t PIECE = 32;
struct ReadAhead {
  uint8_t bytes[READ_AHEAD];
  size_t at;
  size_t count;
};
ReadAhead read_ahead[HANDLE_COUNT];

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// Appends `name` to `path`, with a "/" between unless `path` is empty or ends in one; false when
// it does not fit.
bool append(char* path, size_t size, const char* name) {
  size_t length = strlen(path);
  size_t extra = strlen(name) + (length > 0 && path[length - 1] != '/' ? 1 : 0);
  if (length + extra + 1 > size) {
    return false;
  }
  if (length > 0 && path[length - 1] != '/') {
    path[length++] = '/';
  }
  strcpy(path + length, name);
  return true;
}

// Whether `path` plus "/" plus `entry` names a directory (true) or another kind of file.
bool entry_kind_fits(const char* path, const char* entry, bool want_directory) {
  char full[PATH_SIZE];
  full[0] = 0;
  if (!append(full, sizeof full, path) || !append(full, sizeof full, entry)) {
    return false;
  }
  struct stat info;
  if (stat(full, &info) != 0) {
    return false;
  }
  return S_ISDIR(info.st_mode) == want_directory;
}

// Finds the entry of directory `path` that equals `component` but for case and is of the kind
// wanted; copies its name into `found`. An exact match wins, else the first in byte order, so
// the choice does not depend on the order in which the directory lists its entries.
bool match_entry(const char* path, const char* component, bool want_directory, char* found) {
  // An entry spelled exactly as given wins over the others: when there is one, no listing is
  // needed.
  if (strlen(component) < COMPONENT_SIZE && entry_kind_fits(path, component, want_directory)) {
    strcpy(found, component);
    return true;
  }
  DIR* directory = opendir(path[0] != 0 ? path : ".");
  if (directory == nullptr) {
    return false;
  }
  bool have = false;
  bool exact = false;
  for (struct dirent* entry = readdir(directory); entry != nullptr && !exact;
       entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strlen(name) >= COMPONENT_SIZE || !text_equal_folded(name, component, COMPONENT_SIZE) ||
        !entry_kind_fits(path, name, want_directory)) {
      continue;
    }
    if (strcmp(name, component) == 0) {
      exact = true;
    } else if (have && strcmp(name, found) >= 0) {
      continue;
    }
    strcpy(found, name);
    have = true;
  }
  closedir(directory);
  return have;
}

}  // namespace

bool resolve_dos_name(const char* name, char* path, size_t size) {
  // The path found so far: "/" for an absolute name, empty (the working directory) otherwise.
  char current[PATH_SIZE];
  const char* rest = name;
  strcpy(current, is_separator(*rest) ? "/" : "");

  bool any = false;
  while (*rest != 0) {
    while (is_separator(*rest)) {
      rest++;
    }
    if (*rest == 0) {
      // A name ending in a separator names a directory, never a file.
      return false;
    }
    char component[COMPONENT_SIZE];
    size_t length = 0;
    while (rest[length] != 0 && !is_separator(rest[length])) {
      if (length + 1 >= sizeof component) {
        return false;
      }
      component[length] = rest[length];
      length++;
    }
    component[length] = 0;
    rest += length;
    bool last = *rest == 0;
    any = true;

    if (strcmp(component, ".") == 0 || strcmp(component, "..") == 0) {
      if (last || !append(current, sizeof current, component)) {
        return false;
      }
      continue;
    }
    if (last && length > 1 && component[length - 1] == '.') {
      // A bare "." at the end names the file without extension.
      component[length - 1] = 0;
    }
    char found[COMPONENT_SIZE];
    if (!match_entry(current, component, !last, found) || !append(current, sizeof current, found)) {
      return false;
    }
  }
  if (!any || strlen(current) + 1 > size) {
    return false;
  }
  strcpy(path, current);
  return true;
}

int plat_file_open(const char* name) {
  int handle = 0;
  while (handle < HANDLE_COUNT && handles[handle] >= 0) {
    handle++;
  }
  if (handle == HANDLE_COUNT) {
    return -1;
  }
  char path[PATH_SIZE];
  if (!resolve_dos_name(name, path, sizeof path)) {
    return -1;
  }
  // Only a regular file is music: a FIFO or a device would block or never end. Opening does
  // not wait for a FIFO's writer, and the kind is checked on what was opened.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  handles[handle] = fd;
  read_ahead[handle].at = 0;
  read_ahead[handle].count = 0;
  return handle;
}

int plat_file_read(int handle, void* buffer, uint16_t count) {
  if (handle < 0 || handle >= HANDLE_COUNT || handles[handle] < 0) {
    return -1;
  }
  ReadAhead& ahead = read_ahead[handle];
  if (ahead.at == ahead.count) {
    ssize_t got;
    do {
      got = read(handles[handle], ahead.bytes, sizeof ahead.bytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return -1;
    }
    ahead.at = 0;
    ahead.count = static_cast<size_t>(got);
  }
  size_t part = ahead.count - ahead.at < count ? ahead.count - ahead.at : count;
  // The callers read 32 bytes at a time: a copy of a size known here takes no call.
  if (part == PIECE) {
    memcpy(buffer, ahead.bytes + ahead.at, PIECE);
  } else {
    memcpy(buffer, ahead.bytes + ahead.at, part);
  }
  ahead.at += part;
  return static_cast<int>(part);
}

void plat_file_close(int handle) {
  if (handle < 0 || handle >= HANDLE_COUNT || handles[handle] < 0) {
    return;
  }
  close(handles[handle]);
  handles[handle] = -1;
}

int plat_is_separator(char c) {
  return is_separator(c) ? 1 : 0;
}

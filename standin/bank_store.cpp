// The Linux stand-in's bank file, beside the state file as it was named (never beside a link's
// target); it changes only inside a state transaction, under the state file's lock, like the kept
// MIDI file, and only a plain file of the user's own is used, replaced or removed.
#include "bank_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bank_kept.h"
#include "state_file.h"

namespace {

bool own_file(const std::string& path) {
  return bank_kept_own(path.c_str());
}

// Whether nothing is at `path`.
bool nothing_at(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

std::string bank_store_path(void) {
  const char* path = bank_kept_path();
  return path != nullptr ? path : std::string(state_file_given_path()) + ".bank";
}

bool bank_store_keep(const std::string& bytes) {
  std::string path = bank_store_path();
  if (!own_file(path) && !nothing_at(path)) {
    return false;
  }
  // A name of its own, made new: nothing planted there is followed or replaced.
  std::string temp = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  bool kept = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  kept = close(fd) == 0 && kept;
  kept = kept && rename(temp.c_str(), path.c_str()) == 0;
  if (!kept) {
    unlink(temp.c_str());
  }
  return kept;
}

void bank_store_remove(void) {
  std::string path = bank_store_path();
  if (own_file(path)) {
    unlink(path.c_str());
  }
}

bool bank_store_held(void) {
  return own_file(bank_store_path());
}

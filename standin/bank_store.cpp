// The Linux stand-in's bank file, beside the state file; it changes only inside a state
// transaction, under the state file's lock, like the kept MIDI file.
#include "bank_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state_file.h"

std::string bank_store_path(void) {
  return std::string(state_file_real_path()) + ".bank";
}

bool bank_store_keep(const std::string& bytes) {
  std::string path = bank_store_path();
  std::string temp = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
  unlink(temp.c_str());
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
  unlink(bank_store_path().c_str());
}

bool bank_store_held(void) {
  struct stat info;
  return lstat(bank_store_path().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

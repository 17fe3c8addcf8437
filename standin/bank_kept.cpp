// The driver's bank as the model's FM synthesizer reads it on Linux: STATE.bank, read once and
// again whenever it is another file or changed, or the bank a command chose for itself.
#include "bank_kept.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimba.h"
#include "state_file.h"

namespace {

// The bank chosen by bank_kept_play_with, while `chosen`; the driver's as last read, with the
// file it was read from.
bool chosen = false;
const Bank* chosen_bank = nullptr;
Bank kept;
bool kept_read = false;
struct stat kept_info;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The driver's bank; null when it keeps none, or STATE.bank cannot be read (changed behind the
// driver's back: the built-in bank plays then).
const Bank* driver_bank(void) {
  const char* path = bank_kept_path();
  struct stat info;
  if (path == nullptr || !bank_kept_own(path) || stat(path, &info) != 0) {
    return nullptr;
  }
  if (!kept_read || !same_file(info, kept_info)) {
    uint16_t index = 0;
    kept_read = bank_load(path, &kept, nullptr, &index) == BANK_OK;
    kept_info = info;
  }
  return kept_read ? &kept : nullptr;
}

}  // namespace

const char* bank_kept_path(void) {
  static char path[PATH_MAX];
  int length = snprintf(path, sizeof path, "%s.bank", state_file_given_path());
  return length > 0 && static_cast<size_t>(length) < sizeof path ? path : nullptr;
}

bool bank_kept_own(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

void bank_kept_play_with(const Bank* bank) {
  chosen = true;
  chosen_bank = bank;
}

void bank_kept_play_driver(void) {
  chosen = false;
}

bool nimba_bank_get(uint16_t index, BankInstrument* instrument) {
  const Bank* bank = chosen ? chosen_bank : driver_bank();
  if (bank == nullptr || index >= BANK_INSTRUMENTS) {
    return false;
  }
  *instrument = bank->instruments[index];
  return true;
}

// Fetching Debian's freedoom package into the build folder, under a lock so that tests running
// at once fetch it once, and reading the lumps of its WAD files.
#include "support/freedoom.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"
#include "support/temp_folder.h"

namespace test_support {

namespace {

// Reads four bytes, lowest first, by folding them in from the highest down: 10 02 00 00 gives
// 0x210. The caller must make sure that `at + 3` is inside `bytes`.
uint32_t little(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) {
    // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the higher
    // bits.
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// The WAD's directory: each lump's name, offset and size.
struct Lump {
  std::string name;
  uint32_t offset;
  uint32_t size;
};

std::vector<Lump> directory(const std::string& wad) {
  std::vector<Lump> lumps;
  if (wad.size() < 12 || (wad.compare(0, 4, "IWAD") != 0 && wad.compare(0, 4, "PWAD") != 0)) {
    return lumps;
  }
  uint32_t count = little(wad, 4);
  uint32_t at = little(wad, 8);
  for (uint32_t i = 0; i < count && at + 16 * (i + 1) <= wad.size(); i++) {
    size_t entry = at + 16 * i;
    std::string name = wad.substr(entry + 8, 8);
    // Short names are padded with zero bytes; an eight-letter name has none, so `find` gives
    // `npos` and the whole name stays.
    name = name.substr(0, name.find('\0'));
    uint32_t offset = little(wad, entry);
    uint32_t size = little(wad, entry + 4);
    // Subtracting avoids the 32-bit wrap of `offset + size`. In a 100-byte WAD, offset 90 with
    // size 20 fails, as 20 > 10, and the entry is dropped.
    if (offset <= wad.size() && size <= wad.size() - offset) {
      lumps.push_back({name, offset, size});
    }
  }
  return lumps;
}

}  // namespace

std::string freedoom_wad(const std::string& name, std::string* problem) {
  const std::string cache = FREEDOOM_CACHE;
  const std::string path = cache + "/usr/share/games/doom/" + name;
  mkdir(cache.c_str(), 0755);
  int lock = open((cache + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *problem = "cannot lock " + cache + "/.lock";
    return "";
  }
  // Read only once the lock is held, so a test that waited finds the copy another one unpacked.
  std::string wad = read_file(path);
  if (wad.empty()) {
    TempFolder download("freedoom-download");
    process::Command fetch;
    fetch.program = "/usr/bin/apt-get";
    fetch.words = {"download", "-qq", "freedoom"};
    fetch.folder = download.path();
    fetch.limit_ms = 240000;
    process::Result got = process::run(fetch);
    process::Command unpack;
    unpack.program = "/bin/sh";
    unpack.words = {"-c", "dpkg-deb -x freedoom_*.deb '" + cache + "'"};
    unpack.folder = download.path();
    // A failed download skips unpacking and passes on its own result, so the message describes the
    // step that failed.
    process::Result unpacked = got.status == 0 ? process::run(unpack) : got;
    wad = read_file(path);
    if (wad.empty()) {
      *problem = "Debian's freedoom package could not be fetched (apt-get download freedoom): " +
                 process::describe(unpacked);
    }
  }
  close(lock);
  return wad;
}

// The first lump of that name wins; a missing lump and an empty one both give "".
std::string wad_lump(const std::string& wad, const std::string& name) {
  for (const Lump& lump : directory(wad)) {
    if (lump.name == name) {
      return wad.substr(lump.offset, lump.size);
    }
  }
  return "";
}

// Names come in directory order, with duplicates kept.
std::vector<std::string> wad_lumps(const std::string& wad, const std::string& prefix) {
  std::vector<std::string> names;
  for (const Lump& lump : directory(wad)) {
    if (lump.name.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(lump.name);
    }
  }
  return names;
}

}  // namespace test_support

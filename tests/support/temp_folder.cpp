// Temporary folders for the tests, removed through the file system's own calls.
#include "support/temp_folder.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace test_support {

// Makes a uniquely named folder and deletes it again when the object goes, with plain helpers to
// read and write whole files. mkdtemp fills in the name inside the buffer, so path_ is set only on
// success, and the destructor leaves an empty path alone.
TempFolder::TempFolder(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) {
    path_ = buffer.data();
  }
}

TempFolder::~TempFolder() {
  if (!path_.empty() && !kept_) {
    remove_tree(path_);
  }
}

void remove_tree(const std::string& path) {
  struct stat info;
  // lstat looks at a link itself, so a link to a folder goes to unlink below. A path that does not
  // exist is silently accepted.
  if (lstat(path.c_str(), &info) != 0) {
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    // A folder that cannot be read (its mode taken away by a test) is opened up first.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
          // The contents go first, since rmdir only removes an empty folder.
          remove_tree(path + "/" + name);
        }
      }
      closedir(dir);
    }
    if (rmdir(path.c_str()) != 0) {
      perror(path.c_str());
    }
  } else if (unlink(path.c_str()) != 0) {
    perror(path.c_str());
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a late write error still shows in the result.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace test_support
